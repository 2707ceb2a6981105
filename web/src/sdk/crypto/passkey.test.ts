import { createHash, hkdfSync } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { passkeyKey, passkeyPrfInput, unwrapWrapKeyWithPasskey, wrapWrapKeyForPasskey } from "./passkey";
import { initCrypto } from "./sodium";

const prf = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
const wrapKey = Uint8Array.from({ length: 32 }, (_, i) => i * 3);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("passkey wrap", () => {
  beforeAll(initCrypto);

  it("PRF input and key derivation agree with node's SHA-256 and HKDF", () => {
    expect(Buffer.from(passkeyPrfInput())).toEqual(createHash("sha256").update("tavimoro/v1/passkey-prf").digest());
    const expected = Buffer.from(hkdfSync("sha256", prf, new Uint8Array(0), "tavimoro/v1/passkey-wrap", 32));
    expect(Buffer.from(passkeyKey(prf))).toEqual(expected);
    expect(() => passkeyKey(new Uint8Array(31))).toThrow(err("INVALID_INPUT", "prfOutput must be 32 bytes"));
  });

  it("a wrap made under keysVersion 3 does not open under 4 or another credential", () => {
    const key = passkeyKey(prf);
    const place = { userId: "u", credentialId: "cred-1", keysVersion: 3 };
    const blob = wrapWrapKeyForPasskey(key, wrapKey, place);
    expect(blob[2]).toBe(12);
    expect(unwrapWrapKeyWithPasskey(key, blob, place)).toEqual(wrapKey);
    for (const other of [{ ...place, keysVersion: 4 }, { ...place, credentialId: "cred-2" }, { ...place, userId: "v" }]) {
      expect(() => unwrapWrapKeyWithPasskey(key, blob, other)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
    expect(() => wrapWrapKeyForPasskey(key, new Uint8Array(16), place)).toThrow(err("INVALID_INPUT", "wrapKey must be 32 bytes"));
  });
});
