import { describe, expect, it } from "vitest";
import { formatSecretKey, newSecretKey, parseSecretKey, secretKeyLast4 } from "./secret_key";
import { initCrypto } from "./sodium";

const ZERO = new Uint8Array(16);
const ONES = new Uint8Array(16).fill(255);
const SAMPLE = Uint8Array.from({ length: 16 }, (_, i) => i * 17 + 3);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("formatSecretKey", () => {
  it.each([
    [ZERO, "Q2-000000-00000-00000-00000-000000"],
    [ONES, "Q2-7ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ*"],
  ])("writes the prefix and 6-5-5-5-6 groups", (bytes, text) => {
    expect(formatSecretKey(bytes)).toBe(text);
  });

  it("round-trips fresh keys and shows the last three digits and check symbol", async () => {
    await initCrypto();
    for (let i = 0; i < 20; i++) {
      const key = newSecretKey();
      const text = formatSecretKey(key);
      expect(text).toMatch(/^Q2-[0-9A-HJKMNP-TV-Z]{6}(-[0-9A-HJKMNP-TV-Z]{5}){3}-[0-9A-HJKMNP-TV-Z]{5}[0-9A-HJKMNP-TV-Z*~$=U]$/);
      expect(parseSecretKey(text)).toEqual(key);
      expect(secretKeyLast4(key)).toBe(text.replace(/-/g, "").slice(-4));
    }
    expect(secretKeyLast4(ONES)).toBe("ZZZ*");
  });

  it("takes exactly 16 bytes", () => {
    expect(() => formatSecretKey(new Uint8Array(17))).toThrow(err("INVALID_INPUT", "secretKey must be 16 bytes"));
    expect(() => secretKeyLast4(new Uint8Array(0))).toThrow(err("INVALID_INPUT", "secretKey must be 16 bytes"));
  });
});

describe("parseSecretKey", () => {
  const text = formatSecretKey(SAMPLE);
  const bare = text.slice(3).replace(/-/g, "");
  const withZeros = "Q2-000000-00000-00000-00000-000000";

  it.each([
    ["as formatted", text],
    ["lower case with blanks", text.toLowerCase().replace(/-/g, " ")],
    ["without the prefix", bare],
    ["without the prefix, grouped freely", `${bare.slice(0, 3)}-${bare.slice(3, 20)}  ${bare.slice(20)}`],
    ["with en and em dashes, underscores and dots", text.replace("-", "\u2013").replace("-", "\u2014").replace("-", "_").replace("-", ".")],
    ["with tabs, newlines and runs of separators", `\t${text.replace(/-/g, " -\n ")} `],
  ])("reads the key %s", (_name, input) => {
    expect(parseSecretKey(input)).toEqual(SAMPLE);
  });

  it("reads O as zero and I or l as one", () => {
    expect(parseSecretKey(withZeros.replace(/0/g, "O"))).toEqual(ZERO);
    const one = formatSecretKey(Uint8Array.from([...new Uint8Array(15), 1]));
    expect(one.endsWith("011")).toBe(true);
    expect(parseSecretKey(one.slice(0, -2) + "lI")).toEqual(parseSecretKey(one));
  });

  const flipLast = (t: string) => t.slice(0, -1) + (t.endsWith("0") ? "1" : "0");
  it.each([
    ["another format digit", text.replace("Q2", "Q3"), "SECRET_KEY_VERSION", "Secret Key from a newer version"],
    ["format digit 1", text.replace("Q2", "q1"), "SECRET_KEY_VERSION", "Secret Key from a newer version"],
    ["a newer version with a typo as well", flipLast(text.replace("Q2", "Q9")), "SECRET_KEY_VERSION", "Secret Key from a newer version"],
    ["another letter before the digit", text.replace("Q2", "X2"), "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["Q before a letter", text.replace("Q2", "QA"), "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["a wrong last character", flipLast(text), "SECRET_KEY_CHECKSUM", "Secret Key has a typo"],
    ["a U among the digits", "U" + bare.slice(1), "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["a value of 2^128 or more", "8" + "0".repeat(25) + "0", "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["a missing character", bare.slice(1), "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["an extra character", bare + "0", "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["the prefix alone", "Q2-", "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["a character outside the alphabet", "#" + bare.slice(1), "SECRET_KEY_FORMAT", "not a Secret Key"],
    ["the empty text", "", "SECRET_KEY_FORMAT", "not a Secret Key"],
  ])("refuses %s", (_name, input, code, message) => {
    expect(() => parseSecretKey(input)).toThrow(err(code, message));
  });

  it("refuses what is not text", () => {
    expect(() => parseSecretKey(42 as unknown as string)).toThrow(err("SECRET_KEY_FORMAT", "not a Secret Key"));
  });
});
