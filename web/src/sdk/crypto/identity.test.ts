import { beforeAll, describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { sealBlob } from "./envelope";
import { peer } from "./fixtures/peer_client";
import {
  disposeIdentity,
  identityFromSecrets,
  identitySecrets,
  newIdentity,
  publicIdentity,
  unwrapIdentity,
  wrapIdentity,
} from "./identity";
import { initCrypto } from "./sodium";

const wrapKey = Uint8Array.from({ length: 32 }, (_, i) => i + 3);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("identities", () => {
  beforeAll(initCrypto);

  it("rebuilds the same four keys from its secrets, as an independent client does", () => {
    const id = newIdentity(4);
    const secrets = identitySecrets(id);
    expect(secrets).toHaveLength(64);
    const again = identityFromSecrets(secrets, 4);
    expect(again).toEqual(id);
    const [theirs] = peer<{ x25519: string; ed25519: string }>([{ op: "identity", secrets: toHex(secrets) }]);
    expect(theirs).toEqual({ x25519: toHex(id.x25519PublicKey), ed25519: toHex(id.ed25519PublicKey) });
    expect(ed25519Verify(id.ed25519PublicKey, secrets, ed25519Sign(again.ed25519SecretKey, secrets))).toBe(true);
  });

  it("wraps under the wrap key bound to user and version", () => {
    const id = newIdentity(2);
    const blob = wrapIdentity(wrapKey, id, "user-a");
    expect(blob[2]).toBe(3);
    expect(unwrapIdentity(wrapKey, blob, "user-a", 2)).toEqual(id);
    expect(() => unwrapIdentity(wrapKey, blob, "user-b", 2)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    expect(() => unwrapIdentity(wrapKey, blob, "user-a", 3)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    expect(() => unwrapIdentity(new Uint8Array(32), blob, "user-a", 2)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  it("refuses a wrapped identity of the wrong length", () => {
    const blob = sealBlob(wrapKey, new Uint8Array(32), { purpose: 3, keyEpoch: 0, context: ["tavimoro/identity", "u", "1"] });
    expect(() => unwrapIdentity(wrapKey, blob, "u", 1)).toThrow(err("PAYLOAD_MISMATCH", "wrapped identity has wrong length"));
  });

  it("public identity holds copies; dispose wipes both secret keys", () => {
    const id = newIdentity();
    expect(id.identityVersion).toBe(1);
    const pub = publicIdentity(id, "u1");
    expect(pub).toEqual({ userId: "u1", identityVersion: 1, x25519PublicKey: id.x25519PublicKey, ed25519PublicKey: id.ed25519PublicKey });
    disposeIdentity(id);
    disposeIdentity(undefined);
    expect(id.x25519SecretKey.every((b) => b === 0) && id.ed25519SecretKey.every((b) => b === 0)).toBe(true);
    expect(pub.ed25519PublicKey.some((b) => b !== 0)).toBe(true);
  });

  it.each([0, -1, 1.5, Number.NaN])("refuses identityVersion %s", (v) => {
    expect(() => newIdentity(v)).toThrow(err("INVALID_INPUT", "identityVersion must be >= 1"));
  });

  it("refuses secrets that are not 64 bytes", () => {
    expect(() => identityFromSecrets(new Uint8Array(63), 1)).toThrow(err("INVALID_INPUT", "identity secrets must be 64 bytes"));
  });
});
