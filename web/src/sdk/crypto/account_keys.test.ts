import { execFileSync } from "node:child_process";
import { hkdfSync } from "node:crypto";
import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { deriveAccountKeys, deriveAuthKey, deriveMasterKey, deriveWrapKey, encodeAuthKey, wipeAccountKeys } from "./account_keys";
import { base64urlDecode } from "./base64url";
import { toHex, utf8Encode } from "./bytes";
import { initCrypto } from "./sodium";

const SALT_TEXT = "account-salt-016";
const salt = utf8Encode(SALT_TEXT);
const secretKey = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);

function argon2Cli(password: string): Buffer {
  const out = execFileSync("argon2", [SALT_TEXT, "-id", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"], {
    input: utf8Encode(password),
  });
  return Buffer.from(out.toString().trim(), "hex");
}

// node:crypto's HKDF as the independent reference.
const refHkdf = (ikm: Uint8Array, info: string, s: Uint8Array) =>
  toHex(new Uint8Array(hkdfSync("sha256", ikm, s, info, 32)));

describe("account keys", () => {
  beforeAll(initCrypto);

  it("version 1: the master key is the password key; auth and wrap use the v1 labels", () => {
    const pwKey = argon2Cli("correct horse");
    const keys = deriveAccountKeys("correct horse", salt, { kdfVersion: 1 }, secretKey);
    expect(toHex(keys.masterKey)).toBe(toHex(pwKey));
    expect(toHex(keys.authKey)).toBe(refHkdf(pwKey, "tavimoro/v1/auth", new Uint8Array(0)));
    expect(toHex(keys.wrapKey)).toBe(refHkdf(pwKey, "tavimoro/v1/wrap", new Uint8Array(0)));
  });

  it("version 2 mixes in the Secret Key and uses the v2 labels", () => {
    const pwKey = argon2Cli("correct horse");
    const skPart = Buffer.from(refHkdf(secretKey, "tavimoro/v2/secret-key", salt), "hex");
    const master = Buffer.from(refHkdf(Buffer.concat([pwKey, skPart]), "tavimoro/v2/master", salt), "hex");
    const keys = deriveAccountKeys("correct horse", salt, { kdfVersion: 2, memLimitBytes: 67108864 }, secretKey);
    expect(toHex(keys.masterKey)).toBe(toHex(master));
    expect(toHex(keys.authKey)).toBe(refHkdf(master, "tavimoro/v2/auth", new Uint8Array(0)));
    expect(toHex(keys.wrapKey)).toBe(refHkdf(master, "tavimoro/v2/wrap", new Uint8Array(0)));

    wipeAccountKeys(keys);
    expect([...keys.masterKey, ...keys.authKey, ...keys.wrapKey].every((b) => b === 0)).toBe(true);
  });

  it("version 2 refuses a missing or malformed Secret Key before the password hash runs", () => {
    const spy = vi.spyOn(sodium, "crypto_pwhash");
    try {
      expect(() => deriveMasterKey("pw", salt, { kdfVersion: 2 })).toThrow(
        expect.objectContaining({ code: "SECRET_KEY_REQUIRED", message: "this account needs its Secret Key" }),
      );
      expect(() => deriveAccountKeys("pw", salt, { kdfVersion: 2 }, new Uint8Array(15))).toThrow(
        expect.objectContaining({ code: "INVALID_INPUT", message: "secretKey must be 16 bytes" }),
      );
      expect(() => deriveMasterKey("pw", new Uint8Array(8), { kdfVersion: 2 }, secretKey)).toThrow(
        expect.objectContaining({ code: "INVALID_INPUT", message: "salt must be 16 bytes" }),
      );
      expect(spy).not.toHaveBeenCalled();
    } finally {
      spy.mockRestore();
    }
  });

  it("auth and wrap keys differ by version and by label, and default to version 1", () => {
    const master = Uint8Array.from({ length: 32 }, (_, i) => i);
    const derived = [deriveAuthKey(master, 1), deriveWrapKey(master, 1), deriveAuthKey(master, 2), deriveWrapKey(master, 2)];
    expect(new Set(derived.map(toHex)).size).toBe(4);
    expect(deriveAuthKey(master)).toEqual(derived[0]);
    expect(deriveWrapKey(master)).toEqual(derived[1]);
    expect(() => deriveAuthKey(new Uint8Array(16))).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message: "masterKey must be 32 bytes" }),
    );
    expect(() => deriveWrapKey(master, 9)).toThrow(expect.objectContaining({ code: "KDF_UNKNOWN_VERSION" }));
  });

  it("encodeAuthKey gives base64url of exactly 32 bytes", () => {
    const auth = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
    const text = encodeAuthKey(auth);
    expect(text).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(base64urlDecode(text)).toEqual(auth);
    expect(() => encodeAuthKey(new Uint8Array(31))).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message: "authKey must be 32 bytes" }),
    );
  });
});
