import { describe, expect, it } from "vitest";
import { decodeBase32 } from "./base32";
import { newOtpItem, type OtpItem } from "./otp_item";
import { formatOtpauthUri, parseOtpauthUri, tryParseOtpauthUri } from "./otpauth_uri";

const NOW = 0;
const S = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"; // 20 bytes
const parse = (u: string) => parseOtpauthUri(u, NOW);

describe("parseOtpauthUri", () => {
  it("reads a full TOTP URI", () => {
    const { item, warnings } = parse(
      `  otpauth://totp/ACME%20Co:john.doe%40example.com?secret=${S}&issuer=ACME+Co&algorithm=sha-256&digits=8&period=60&image=x#frag `,
    );
    expect(item).toMatchObject({
      type: "totp", issuer: "ACME Co", account: "john.doe@example.com", algorithm: "SHA256", digits: 8, period: 60,
    });
    expect(item.secret).toEqual(decodeBase32(S));
    expect(warnings).toEqual([]);
    expect(tryParseOtpauthUri(`otpauth://totp/x?secret=${S}`, NOW)).toMatchObject({ ok: true, warnings: [], item: { account: "x" } });
  });

  it.each([
    ["otpauth://totp/Acme:bob", "MISSING_SECRET", "Missing secret"],
    ["otpauth://totp/Acme:bob?secret=+", "MISSING_SECRET", "Missing secret"],
    ["otpauth://totp/Acme:bob?secret=", "MISSING_SECRET", "Missing secret"],
    ["otpauth://totp/x?secret=JBSW1Y3D", "INVALID_BASE32", "Invalid base32 character"],
    ["otpauth://totp/x?secret=JBSWY3DPE", "INVALID_BASE32", "Invalid base32 length"],
    ["otpauth://totp/x?secret=JB%3DSWY3DP", "INVALID_BASE32", "Misplaced base32 padding"],
    ["otpauth://totp/x?secret=JBSWY3DP", "SECRET_TOO_SHORT", "Secret must be at least 10 bytes"],
    [`otpauth://totp/x?secret=${S}&digits=9`, "INVALID_DIGITS", "Digits must be between 6 and 8"],
    [`otpauth://totp/x?secret=${S}&digits=5`, "INVALID_DIGITS", "Digits must be between 6 and 8"],
    [`otpauth://totp/x?secret=${S}&digits=6.0`, "INVALID_DIGITS", "Invalid numeric parameter"],
    [`otpauth://totp/x?secret=${S}&digits=-6`, "INVALID_DIGITS", "Invalid numeric parameter"],
    [`otpauth://totp/x?secret=${S}&period=14`, "INVALID_PERIOD", "Period must be between 15 and 300 s"],
    [`otpauth://totp/x?secret=${S}&period=301`, "INVALID_PERIOD", "Period must be between 15 and 300 s"],
    [`otpauth://totp/x?secret=${S}&period=3O`, "INVALID_PERIOD", "Invalid numeric parameter"],
    [`otpauth://totp/x?secret=${S}&algorithm=MD5`, "UNSUPPORTED_ALGORITHM", "Unsupported algorithm"],
    [`otpauth://totp/x?secret=${S}&algorithm=SHA--256`, "UNSUPPORTED_ALGORITHM", "Unsupported algorithm"],
    [`otpauth://hotp/x?secret=${S}`, "MISSING_COUNTER", "HOTP URI without counter"],
    [`otpauth://hotp/x?secret=${S}&counter=`, "MISSING_COUNTER", "HOTP URI without counter"],
    [`otpauth://hotp/x?secret=${S}&counter=-1`, "MISSING_COUNTER", "Invalid numeric parameter"],
    [`otpauth://hotp/x?secret=${S}&counter=9007199254740993`, "MISSING_COUNTER", "HOTP counter must be a non-negative integer"],
    [`otpauth://yubi/x?secret=${S}`, "UNSUPPORTED_TYPE", "Unsupported OTP type"],
    [`otpauth:/totp/x?secret=${S}`, "UNSUPPORTED_SCHEME", "Not a URI"],
    [`JBSWY3DPEHPK3PXP`, "UNSUPPORTED_SCHEME", "Not a URI"],
    [`https://totp/x?secret=${S}`, "UNSUPPORTED_SCHEME", "Unsupported URI scheme"],
    ["steam://%20", "MISSING_SECRET", "Missing secret"],
  ])("refuses %s: %s %s", (uri, code, message) => {
    expect(() => parse(uri)).toThrow(expect.objectContaining({ name: "OtpError", code, message }));
    expect(tryParseOtpauthUri(uri, NOW)).toEqual({ ok: false, error: { code, message } });
  });

  it.each([
    // label, issuer parameter, issuer, account, mismatch warning
    ["Acme:bob", undefined, "Acme", "bob", false],
    ["Acme%3Abob", undefined, "Acme", "bob", false],
    ["Acme%3A%20bob%20", undefined, "Acme", "bob", false],
    [" Acme : bob ", undefined, "Acme", "bob", false],
    ["Acme:a%3Ab", undefined, "Acme", "a:b", false],
    ["bob%40x.org", undefined, "", "bob@x.org", false],
    ["a+b", undefined, "", "a+b", false],
    ["", undefined, "", "", false],
    [":bob", undefined, "", "bob", false],
    ["Acme:bob", "Acme", "Acme", "bob", false],
    ["Acme:bob", "Other%20Inc", "Other Inc", "bob", true],
    ["Acme:bob", "+", "Acme", "bob", false],
    ["bob", "Acme", "Acme", "bob", false],
    ["100%25:ok", undefined, "100%", "ok", false],
    ["bad%E0:ok", undefined, "bad%E0", "ok", false],
  ])("label %j with issuer %j reads as %j / %j", (label, iss, issuer, account, mismatch) => {
    const q = iss === undefined ? "" : `&issuer=${iss}`;
    const r = parse(`otpauth://totp/${label}?secret=${S}${q}`);
    expect(r.item).toMatchObject({ issuer, account });
    expect(r.warnings).toEqual(
      mismatch ? [{ code: "ISSUER_MISMATCH", message: "Label issuer differs from issuer parameter; using the parameter" }] : [],
    );
  });

  it("takes the first occurrence of a parameter and compares names without case", () => {
    const r = parse(`otpauth://TOTP/x?DIGITS=8&digits=7&Secret=${S}&secret=AAAA&&flag`);
    expect(r.item.digits).toBe(8);
    expect(r.item.secret).toEqual(decodeBase32(S));
  });

  it("reads HOTP with its counter", () => {
    const r = parse(`otpauth://hotp/x?secret=${S}&counter=0042`);
    expect(r.item).toMatchObject({ type: "hotp", counter: 42 });
  });

  it("makes a Steam item from the encoder whatever the other parameters say", () => {
    const r = parse(`otpauth://totp/Steam:gamer?secret=${S}&digits=8&period=60&algorithm=SHA512&encoder=STEAM`);
    expect(r.item).toMatchObject({ type: "steam", issuer: "Steam", account: "gamer", digits: 5, period: 30, algorithm: "SHA1" });
    expect(parse(`otpauth://steam/gamer?secret=${S}`).item).toMatchObject({ type: "steam", issuer: "Steam", account: "gamer" });
  });

  it("reads the steam:// form", () => {
    const r = parse(`steam://${S}`);
    expect(r.item).toMatchObject({ type: "steam", issuer: "Steam", account: "" });
    expect(r.item.secret).toEqual(decodeBase32(S));
  });

  it("puts the label warning before the validation warnings", () => {
    const r = parse("otpauth://totp/A:b?secret=JBSWY3DPEHPK3PXP&issuer=B");
    expect(r.warnings.map((w) => w.code)).toEqual(["ISSUER_MISMATCH", "WEAK_SECRET"]);
  });

  it("lets other errors pass through tryParseOtpauthUri", () => {
    expect(() => tryParseOtpauthUri(null as unknown as string)).toThrow(TypeError);
  });
});

describe("formatOtpauthUri", () => {
  const secret = decodeBase32(S);
  const mk = (p: Partial<OtpItem>) => newOtpItem({ secret, ...p }, NOW);

  it.each([
    [mk({ issuer: "ACME Co", account: "john@x.org" }),
      `otpauth://totp/ACME%20Co:john%40x.org?secret=${S}&issuer=ACME%20Co&algorithm=SHA1&digits=6&period=30`],
    [mk({ type: "hotp", account: "bob", counter: 7, algorithm: "SHA512", digits: 8 }),
      `otpauth://hotp/bob?secret=${S}&algorithm=SHA512&digits=8&counter=7`],
    [mk({ account: "a:b" }), `otpauth://totp/:a%3Ab?secret=${S}&algorithm=SHA1&digits=6&period=30`],
    [mk({ type: "steam", account: "gamer" }), `otpauth://totp/Steam:gamer?secret=${S}&issuer=Steam&digits=5&encoder=steam`],
  ])("writes %#", (item, uri) => {
    expect(formatOtpauthUri(item)).toBe(uri);
  });

  it.each([
    mk({ issuer: "ACME Co", account: "john@x.org", algorithm: "SHA256", digits: 7, period: 45 }),
    mk({ account: "a:b" }),
    mk({ issuer: "Is:suer", account: "x:y & z?#%" }),
    mk({ issuer: "Ünïcode", account: "名前" }),
    mk({ type: "hotp", counter: 2 ** 40 }),
    mk({ type: "steam", account: "gamer" }),
  ])("reads back what it writes (%#)", (item) => {
    const back = parse(formatOtpauthUri(item)).item;
    for (const k of ["type", "issuer", "account", "algorithm", "digits", "period", "counter"] as const) {
      if (k === "counter" && item.type !== "hotp") continue;
      expect(back[k], k).toEqual(item[k]);
    }
    expect(back.secret).toEqual(item.secret);
  });

  it("validates first", () => {
    expect(() => formatOtpauthUri(mk({ digits: 4 }))).toThrow(expect.objectContaining({ code: "INVALID_DIGITS" }));
  });
});
