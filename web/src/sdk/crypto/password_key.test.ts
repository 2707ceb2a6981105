import { execFileSync } from "node:child_process";
import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { toHex, utf8Encode } from "./bytes";
import { derivePasswordKey } from "./password_key";
import { initCrypto } from "./sodium";

const SALT_TEXT = "morvalen-salt-16";

/** The reference implementation's command-line tool; it hashes stdin as raw bytes. */
function argon2Cli(password: Uint8Array, saltText: string): string {
  return execFileSync("argon2", [saltText, "-id", "-v", "13", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"], {
    input: password,
  })
    .toString()
    .trim();
}

describe("derivePasswordKey", () => {
  beforeAll(initCrypto);

  it("equals the argon2 tool's Argon2id over the NFKC form of the password", () => {
    // Combining accent, a ligature and a superscript: NFC alone would leave the last two.
    const typed = "Cafe\u0301 \ufb01x\u00b2";
    const normalised = "Caf\u00e9 fix2";
    expect(typed.normalize("NFKC")).toBe(normalised);
    const salt = utf8Encode(SALT_TEXT);
    const key = derivePasswordKey(typed, salt, { kdfVersion: 1 });
    expect(toHex(key)).toBe(argon2Cli(utf8Encode(normalised), SALT_TEXT));

    // The same through the library's wrappers, for builds that hide the raw module.
    const holder = sodium as unknown as { libsodium: unknown };
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      expect(toHex(derivePasswordKey(normalised, salt, { kdfVersion: 1, memLimitBytes: 67108864 }))).toBe(toHex(key));
    } finally {
      holder.libsodium = saved;
    }
  });

  it.each([
    ["a short salt", new Uint8Array(15), "salt must be 16 bytes"],
    ["a long salt", new Uint8Array(17), "salt must be 16 bytes"],
    ["a salt that is text", SALT_TEXT, "salt must be a Uint8Array"],
  ])("refuses %s", (_name, salt, message) => {
    expect(() => derivePasswordKey("pw", salt as Uint8Array, { kdfVersion: 1 })).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message }),
    );
  });

  it("checks the parameters first", () => {
    expect(() => derivePasswordKey("pw", new Uint8Array(3), { kdfVersion: 1, opsLimit: 1 })).toThrow(
      expect.objectContaining({ code: "KDF_PARAMS_BELOW_FLOOR" }),
    );
  });
});
