import { beforeAll, describe, expect, it } from "vitest";
import { sealBox } from "./auth_box";
import { encodeContext } from "./context";
import {
  newDeviceUnlockKey,
  openDeviceUnlockKey,
  presenceMessage,
  sealDeviceUnlockKey,
  unwrapForDeviceUnlock,
  wrapForDeviceUnlock,
  type DeviceUnlockContext,
} from "./device_unlock";
import { newIdentity, type Identity } from "./identity";
import { boxKeyPair } from "./sealed_box";
import { initCrypto } from "./sodium";

const ctx: DeviceUnlockContext = { userId: "u1", requestId: "req-1", requesterDeviceId: "dev-2", scope: "codes" };
const err = (code: string, message: string) => expect.objectContaining({ code, message });
let account: Identity;

describe("unlock from another device", () => {
  beforeAll(async () => {
    await initCrypto();
    account = newIdentity(3);
  });

  it("the requester opens the device-unlock key and with it its local wrap key", () => {
    const wrapKey = newDeviceUnlockKey();
    const unlockKey = newDeviceUnlockKey();
    const local = wrapForDeviceUnlock(unlockKey, wrapKey, { userId: "u1", deviceId: "dev-2" });
    const eph = boxKeyPair();
    const box = sealDeviceUnlockKey(account, eph.publicKey, ctx, unlockKey);
    const approver = { x25519PublicKey: account.x25519PublicKey, identityVersion: 3 };
    const opened = openDeviceUnlockKey(eph, approver, ctx, box);
    expect(opened).toEqual(unlockKey);
    expect(unwrapForDeviceUnlock(opened, local, { userId: "u1", deviceId: "dev-2" })).toEqual(wrapKey);
    expect(() => unwrapForDeviceUnlock(opened, local, { userId: "u1", deviceId: "dev-3" })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  it.each<[string, Partial<DeviceUnlockContext>, number]>([
    ["another request", { requestId: "req-2" }, 3],
    ["another requester device", { requesterDeviceId: "dev-9" }, 3],
    ["a wider scope", { scope: "codes+passwords" }, 3],
    ["another approver identity version", {}, 4],
  ])("does not open for %s", (_name, change, version) => {
    const eph = boxKeyPair();
    const box = sealDeviceUnlockKey(account, eph.publicKey, ctx, newDeviceUnlockKey());
    expect(() => openDeviceUnlockKey(eph, { x25519PublicKey: account.x25519PublicKey, identityVersion: version }, { ...ctx, ...change }, box)).toThrow(
      err("AUTH_FAILED", "blob authentication failed"),
    );
  });

  it("refuses a boxed key of the wrong length and bad arguments", () => {
    const eph = boxKeyPair();
    const context = ["tavimoro/device-unlock", "u1", "req-1", "dev-2", "codes", "3"];
    const box = sealBox({
      senderX25519SecretKey: account.x25519SecretKey,
      senderX25519PublicKey: account.x25519PublicKey,
      recipientX25519PublicKey: eph.publicKey,
      purpose: 5,
      context,
      plaintext: new Uint8Array(16),
    });
    const approver = { x25519PublicKey: account.x25519PublicKey, identityVersion: 3 };
    expect(() => openDeviceUnlockKey(eph, approver, ctx, box)).toThrow(err("PAYLOAD_MISMATCH", "device unlock key has wrong length"));
    expect(() => sealDeviceUnlockKey(account, new Uint8Array(31), ctx, newDeviceUnlockKey())).toThrow(err("INVALID_INPUT", "epk must be 32 bytes"));
    expect(() => sealDeviceUnlockKey(account, eph.publicKey, ctx, new Uint8Array(8))).toThrow(err("INVALID_INPUT", "deviceUnlockKey must be 32 bytes"));
    expect(() => sealDeviceUnlockKey(account, eph.publicKey, { ...ctx, scope: "all" as never }, newDeviceUnlockKey())).toThrow(err("INVALID_INPUT", "unknown scope"));
    expect(() => wrapForDeviceUnlock(new Uint8Array(16), new Uint8Array(32), { userId: "u", deviceId: "d" })).toThrow(err("INVALID_INPUT", "deviceUnlockKey must be 32 bytes"));
  });

  it("the presence message is the six-field context the native presence key signs", () => {
    const input = { userId: "u1", deviceId: "dev-1", purpose: "approve-unlock", requestId: "req-1", challenge: "c" };
    expect(presenceMessage(input)).toEqual(encodeContext(["tavimoro/v1/device-presence", "u1", "dev-1", "approve-unlock", "req-1", "c"]));
  });
});
