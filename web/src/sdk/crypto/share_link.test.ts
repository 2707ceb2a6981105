import { createHash, createHmac, hkdfSync } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode } from "./base64url";
import { utf8Decode } from "./bytes";
import { openBlob } from "./envelope";
import { unpadRecord } from "./padding";
import {
  authTokenHash,
  loginSharePayload,
  maskOtpShareCodes,
  newShareKdf,
  newShareLinkKeys,
  otpShareCodesKey,
  otpSharePayload,
  sealLoginShare,
  sealOtpShare,
  shareLinkKeys,
  shareLinkUrl,
} from "./share_link";
import { initCrypto } from "./sodium";

const linkKey = Uint8Array.from({ length: 32 }, (_, i) => i * 2);
const shareId = "AAECAwQFBgcICQoLDA0ODw";
const err = (code: string, message: string) => expect.objectContaining({ code, message });
const hk = (ikm: Uint8Array, info: string) => new Uint8Array(hkdfSync("sha256", ikm, new Uint8Array(0), info, 32));

function openShare(encKey: Uint8Array, blob: Uint8Array, version: string): unknown {
  const plain = openBlob(encKey, blob, { purpose: 16, context: ["tavimoro/share-link", shareId, version] });
  expect(plain.length % 256).toBe(0);
  return JSON.parse(utf8Decode(unpadRecord(plain, 256)));
}

describe("share links", () => {
  beforeAll(initCrypto);

  it("keys without a passphrase come straight from the link key", () => {
    const { encKey, authToken } = shareLinkKeys(linkKey);
    expect(encKey).toEqual(hk(linkKey, "tavimoro/v1/share-link/enc"));
    expect(authToken).toEqual(hk(linkKey, "tavimoro/v1/share-link/auth"));
    expect(authTokenHash(authToken)).toBe(createHash("sha256").update(authToken).digest("base64url"));
    expect(linkKey).toEqual(Uint8Array.from({ length: 32 }, (_, i) => i * 2));
  });

  it("a passphrase changes both keys; empty passphrases and unknown versions are refused", () => {
    const kdf = newShareKdf();
    expect(kdf.kdfVersion).toBe(1);
    expect(base64urlDecode(kdf.salt)).toHaveLength(16);
    const plain = shareLinkKeys(linkKey);
    const guarded = shareLinkKeys(linkKey, { passphrase: "abre sésamo", kdf });
    expect(guarded.encKey).not.toEqual(plain.encKey);
    expect(guarded.authToken).not.toEqual(plain.authToken);
    expect(() => shareLinkKeys(linkKey, { passphrase: "", kdf })).toThrow(err("INVALID_INPUT", "empty passphrase"));
    expect(() => shareLinkKeys(linkKey, { passphrase: "x", kdf: { ...kdf, kdfVersion: 9 } })).toThrow(err("KDF_UNKNOWN_VERSION", "unknown kdfVersion"));
  });

  it("the link holds the key only in its fragment", () => {
    const keys = newShareLinkKeys();
    expect(keys.shareId).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(shareLinkUrl("https://app.example.com//", shareId, linkKey)).toBe(`https://app.example.com/s/${shareId}#${base64urlEncode(linkKey)}`);
    expect(() => shareLinkUrl("https://a", "short", linkKey)).toThrow(err("INVALID_INPUT", "invalid shareId"));
    expect(() => shareLinkUrl("https://a", shareId + "=", linkKey)).toThrow(err("INVALID_INPUT", "invalid shareId"));
  });

  it("a login share keeps only what the viewer shows", () => {
    const urls = ["", ...Array.from({ length: 24 }, (_, i) => `https://s${i}.example`), 7];
    const fields = [
      { name: "pin", value: "1234", secret: true },
      { name: "no value" },
      { name: "n", value: 5 },
      { name: "note", value: "x", secret: "yes" },
    ];
    const payload = loginSharePayload({ title: "Banco", username: 5, password: "pw", urls, notes: "", kind: "wallet", fields, totp: "SECRET" });
    expect(payload).toEqual({
      v: 1,
      title: "Banco",
      username: "",
      password: "pw",
      urls: urls.slice(1, 21),
      fields: [
        { name: "pin", value: "1234", secret: true },
        { name: "note", value: "x", secret: false },
      ],
    });
    expect(loginSharePayload({ kind: "card", notes: "n", fields: [{ name: 1, value: "v" }] })).toEqual({ v: 1, title: "", username: "", password: "", urls: [], notes: "n", kind: "card" });
    expect(loginSharePayload({ fields: Array.from({ length: 40 }, (_, i) => ({ name: `f${i}`, value: "v" })) }).fields).toHaveLength(30);
    const { encKey } = shareLinkKeys(linkKey);
    expect(openShare(encKey, sealLoginShare(encKey, shareId, { title: "Banco", password: "pw" }), "1")).toEqual({ v: 1, title: "Banco", username: "", password: "pw", urls: [] });
  });

  it("a shared login above 12,288 padded bytes is refused", () => {
    const { encKey } = shareLinkKeys(linkKey);
    const overhead = '{"notes":"","password":"","title":"","urls":[],"username":"","v":1}'.length;
    // 12,287 bytes of JSON pad to 12,288; one more needs another block.
    expect(() => sealLoginShare(encKey, shareId, { notes: "x".repeat(12_287 - overhead) })).not.toThrow();
    expect(() => sealLoginShare(encKey, shareId, { notes: "x".repeat(12_288 - overhead) })).toThrow(err("ITEM_TOO_LARGE", "shared login too large"));
  });

  it.each<[string, object, object | string]>([
    ["a TOTP item", { issuer: "Banco", account: "ana", type: "totp", digits: 6, period: 30 }, { type: "totp", digits: 6, period: 30 }],
    ["an HOTP item, written as totp", { issuer: "B", account: "a", type: "hotp", digits: 8, period: 30 }, { type: "totp", digits: 8 }],
    ["a Steam item, five digits whatever it says", { issuer: "Steam", account: "a", type: "steam", digits: 9, period: 30 }, { type: "steam", digits: 5 }],
    ["long names, cut by code points", { issuer: "😀".repeat(250), account: 7, type: "totp", digits: 6, period: 30 }, { issuer: "😀".repeat(200), account: "" }],
    ["4 digits", { type: "totp", digits: 4, period: 30 }, "invalid digits"],
    ["9 digits", { type: "totp", digits: 9, period: 30 }, "invalid digits"],
    ["a period of 14", { type: "totp", digits: 6, period: 14 }, "invalid period"],
    ["a period of 301", { type: "steam", period: 301 }, "invalid period"],
  ])("OTP share payload of %s", (_name, item, expected) => {
    if (typeof expected === "string") {
      expect(() => otpSharePayload(item)).toThrow(err("INVALID_INPUT", expected));
      return;
    }
    const payload = otpSharePayload(item);
    expect(payload).toMatchObject({ v: 1, kind: "otp", ...expected });
    const { encKey } = shareLinkKeys(linkKey);
    expect(openShare(encKey, sealOtpShare(encKey, shareId, item), "otp-1")).toEqual(payload);
  });

  describe("masked codes", () => {
    const { encKey } = { encKey: hk(linkKey, "tavimoro/v1/share-link/enc") };
    const codesKey = hk(encKey, "tavimoro/v1/share-link/otp-codes");

    /** The viewer's side, written from the format alone with node's HMAC. */
    function unmask(masked: string, i: number, startStep: number): { value: number; check: boolean } {
      const bytes = Buffer.from(masked, "base64url").subarray(8 * i, 8 * i + 8);
      const step = Buffer.alloc(8);
      step.writeBigUInt64BE(BigInt(startStep + i));
      const mac = createHmac("sha256", codesKey).update(Buffer.concat([Buffer.from(shareId, "utf8"), step])).digest();
      return { value: (bytes.readUInt32BE(0) ^ mac.readUInt32BE(0)) >>> 0, check: bytes.subarray(4).equals(mac.subarray(4, 8)) };
    }

    it("the codes key comes from the encryption key", () => {
      expect(otpShareCodesKey(encKey)).toEqual(codesKey);
    });

    it("decimal codes unmask to their numbers with an independent HMAC", () => {
      const start = 2 ** 40 + 3;
      const masked = maskOtpShareCodes(codesKey, shareId, start, ["012345", "99999999", "00000"], "totp");
      expect(Buffer.from(masked, "base64url")).toHaveLength(24);
      expect([0, 1, 2].map((i) => unmask(masked, i, start))).toEqual([
        { value: 12345, check: true },
        { value: 99999999, check: true },
        { value: 0, check: true },
      ]);
      expect(unmask(masked, 0, start + 1).check).toBe(false);
    });

    it.each([
      ["22222", 0],
      ["32222", 1],
      ["23222", 26],
      ["YYYYY", 26 ** 5 - 1],
    ])("Steam code %s has the value %i", (code, value) => {
      expect(unmask(maskOtpShareCodes(codesKey, shareId, 0, [code], "steam"), 0, 0).value).toBe(value);
    });

    it.each<[string, number, string[], string, string]>([
      ["a negative step", -1, ["12345"], "totp", "invalid step"],
      ["a fractional step", 1.5, ["12345"], "totp", "invalid step"],
      ["a step beyond 2^53", Number.MAX_SAFE_INTEGER, ["12345", "12345"], "totp", "invalid step"],
      ["a Steam code with a vowel", 0, ["2222A"], "steam", "invalid steam code"],
      ["a Steam code of 6 characters", 0, ["222222"], "steam", "invalid steam code"],
      ["a 4-digit code", 0, ["1234"], "totp", "invalid code"],
      ["a 9-digit code", 0, ["123456789"], "totp", "invalid code"],
      ["letters in a decimal code", 0, ["12a45"], "totp", "invalid code"],
    ])("refuses %s", (_name, step, codes, type, message) => {
      expect(() => maskOtpShareCodes(codesKey, shareId, step, codes, type)).toThrow(err("INVALID_INPUT", message));
    });
  });
});
