import { beforeAll, describe, expect, it } from "vitest";
import { sealBox } from "./auth_box";
import { base64urlEncode } from "./base64url";
import { utf8Encode } from "./bytes";
import { openSigninPayload, sealSigninPayload, type DeviceSigninContext, type DeviceSigninPayload } from "./device_signin";
import { newIdentity, type Identity } from "./identity";
import { boxKeyPair, type BoxKeyPair } from "./sealed_box";
import { initCrypto } from "./sodium";

const wrapKey = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const root = Uint8Array.from({ length: 32 }, (_, i) => 64 + i);
const codes: DeviceSigninContext = { userId: "u1", requestId: "r1", requesterDeviceId: "d9", expiresAt: "2026-12-15T21:00:00Z", scope: "codes" };
const both: DeviceSigninContext = { ...codes, scope: "codes+passwords" };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

let account: Identity;
let eph: BoxKeyPair;

/** A box with any plaintext, as a faulty or hostile approver could send. */
function rawBox(context: DeviceSigninContext, text: string): Uint8Array {
  return sealBox({
    senderX25519SecretKey: account.x25519SecretKey,
    senderX25519PublicKey: account.x25519PublicKey,
    recipientX25519PublicKey: eph.publicKey,
    purpose: 5,
    context: ["tavimoro/device-signin", context.userId, context.requestId, context.requesterDeviceId, context.expiresAt, context.scope],
    plaintext: utf8Encode(text),
  });
}

describe("sign-in payload", () => {
  beforeAll(async () => {
    await initCrypto();
    account = newIdentity();
    eph = boxKeyPair();
  });

  it.each<[string, DeviceSigninContext, DeviceSigninPayload]>([
    ["codes only", codes, { userId: "u1", wrapKey, kdfVersion: 2 }],
    ["with the Secret Key", codes, { userId: "u1", wrapKey, kdfVersion: 2, secretKey: "A3-XXXX", secretKeyVersion: 4 }],
    ["with the passwords space", both, { userId: "u1", wrapKey, kdfVersion: 1, space: { root, spaceId: "s1" } }],
  ])("round trip %s", (_name, context, payload) => {
    const blob = sealSigninPayload(account, eph.publicKey, context, payload);
    expect(openSigninPayload(eph, account.x25519PublicKey, context, blob)).toEqual(payload);
    expect(() => openSigninPayload(eph, account.x25519PublicKey, { ...context, expiresAt: "2026-12-15T21:00:01Z" }, blob)).toThrow(
      err("AUTH_FAILED", "blob authentication failed"),
    );
  });

  it.each<[string, DeviceSigninContext, DeviceSigninPayload, string]>([
    ["another user", codes, { userId: "u2", wrapKey, kdfVersion: 1 }, "payload user mismatch"],
    ["scope codes with a space", codes, { userId: "u1", wrapKey, kdfVersion: 1, space: { root, spaceId: "s" } }, "scope and space must agree"],
    ["scope codes+passwords without a space", both, { userId: "u1", wrapKey, kdfVersion: 1 }, "scope and space must agree"],
    ["a short space root", both, { userId: "u1", wrapKey, kdfVersion: 1, space: { root: new Uint8Array(31), spaceId: "s" } }, "space root must be 32 bytes"],
    ["a short wrap key", codes, { userId: "u1", wrapKey: new Uint8Array(16), kdfVersion: 1 }, "wrapKey must be 32 bytes"],
  ])("the approver refuses %s", (_name, context, payload, message) => {
    expect(() => sealSigninPayload(account, eph.publicKey, context, payload)).toThrow(err("INVALID_INPUT", message));
  });

  const wk = base64urlEncode(wrapKey);
  const rt = base64urlEncode(root);
  it.each<[string, DeviceSigninContext, string, string]>([
    ["not an object", codes, "[1]", "device sign-in payload malformed"],
    ["schema 2", codes, `{"kdfVersion":1,"schema":2,"userId":"u1","wrapKey":"${wk}"}`, "device sign-in payload malformed"],
    ["another user", codes, `{"kdfVersion":1,"schema":1,"userId":"u2","wrapKey":"${wk}"}`, "device sign-in payload malformed"],
    ["kdfVersion as text", codes, `{"kdfVersion":"1","schema":1,"userId":"u1","wrapKey":"${wk}"}`, "device sign-in payload malformed"],
    ["a 16-byte wrap key", codes, `{"kdfVersion":1,"schema":1,"userId":"u1","wrapKey":"${base64urlEncode(new Uint8Array(16))}"}`, "wrapKey length"],
    ["scope codes carrying a space", codes, `{"kdfVersion":1,"schema":1,"space":{"root":"${rt}","spaceId":"s"},"userId":"u1","wrapKey":"${wk}"}`, "scope and space disagree"],
    ["scope codes+passwords without a space", both, `{"kdfVersion":1,"schema":1,"userId":"u1","wrapKey":"${wk}"}`, "scope and space disagree"],
    ["a space without spaceId", both, `{"kdfVersion":1,"schema":1,"space":{"root":"${rt}"},"userId":"u1","wrapKey":"${wk}"}`, "space malformed"],
    ["a short space root", both, `{"kdfVersion":1,"schema":1,"space":{"root":"${wk.slice(0, 40)}","spaceId":"s"},"userId":"u1","wrapKey":"${wk}"}`, "space root length"],
    ["not JSON", codes, "{", "plaintext is not valid JSON"],
  ])("the requester refuses a payload with %s", (_name, context, text, message) => {
    expect(() => openSigninPayload(eph, account.x25519PublicKey, context, rawBox(context, text))).toThrow(err("PAYLOAD_MISMATCH", message));
  });
});
