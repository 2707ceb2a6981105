import { describe, expect, it } from "vitest";
import { canonicalJson } from "../crypto/index";
import { newOtpItem } from "./otp_item";
import { decodeOtpRecord, encodeOtpRecord, withFolder } from "./otp_record";

const secret = Uint8Array.from({ length: 20 }, (_, i) => i);
const stored = {
  schema: 1, type: "totp", issuer: "Acme", account: "bob", secret: "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT",
  algorithm: "SHA1", digits: 6, period: 30, counter: 0, iconId: null, tags: ["work"], notes: "", domains: ["acme.com"],
  mobileOnly: false, createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-02T00:00:00.000Z",
  updatedByDevice: "dev1", futureField: { nested: [1, 2] }, colorHint: null,
};

describe("OTP item records", () => {
  it("keeps keys of a newer client through an edit and save", () => {
    const item = decodeOtpRecord(stored);
    expect(item.secret).toEqual(secret);
    expect(item.extra).toEqual({ futureField: { nested: [1, 2] }, colorHint: null });
    const edited = { ...item, notes: "edited" };
    const { updatedByDevice: _, ...withoutDevice } = stored;
    expect(encodeOtpRecord(edited)).toEqual({ ...withoutDevice, notes: "edited" });
    // Writable as canonical JSON as it stands.
    expect(() => canonicalJson(encodeOtpRecord(edited))).not.toThrow();
  });

  it("reads loose values leniently", () => {
    const item = decodeOtpRecord({
      schema: 1, type: "hotp", algorithm: "SHA256", secret: "aaaq eaye audaocaj bifqydiob4ibceqt", issuer: 5, digits: "8", period: null,
      counter: "3", iconId: 7, tags: ["a", 1, null, "b"], domains: "x", mobileOnly: "true", folderId: "",
    });
    expect(item).toMatchObject({
      type: "hotp", issuer: "", account: "", digits: 6, period: 30, counter: 0, iconId: null, tags: ["a", "b"],
      domains: [], mobileOnly: false, createdAt: "", updatedAt: "",
    });
    expect("folderId" in item).toBe(false);
    expect(decodeOtpRecord({ ...stored, folderId: null }).folderId).toBeNull();
    expect(decodeOtpRecord({ ...stored, folderId: "f1" }).folderId).toBe("f1");
  });

  it.each([
    [[], "INVALID_ITEM", "Item is not an object"],
    ["x", "INVALID_ITEM", "Item is not an object"],
    [{ ...stored, schema: 2 }, "INVALID_ITEM", "Unknown item schema"],
    [{ ...stored, secret: undefined }, "MISSING_SECRET", "Missing secret"],
    [{ ...stored, secret: "AAAA1" }, "INVALID_BASE32", "Invalid base32 character"],
    [{ ...stored, secret: "AAAQEAYEAUDA" }, "SECRET_TOO_SHORT", "Secret must be at least 10 bytes"],
    [{ ...stored, type: 1 }, "UNSUPPORTED_TYPE", "Unsupported OTP type"],
    [{ ...stored, algorithm: "sha1" }, "UNSUPPORTED_ALGORITHM", "Unsupported algorithm"],
  ])("refuses %#: %s %s", (rec, code, message) => {
    expect(() => decodeOtpRecord(rec)).toThrow(expect.objectContaining({ name: "OtpError", code, message }));
  });

  it("writes folderId only when the item has one", () => {
    const item = newOtpItem({ secret }, 0);
    expect("folderId" in encodeOtpRecord(item)).toBe(false);
    expect(encodeOtpRecord(withFolder(item, null)).folderId).toBeNull();
    const moved = withFolder(item, "f1", Date.UTC(2026, 1, 1));
    expect(moved).toMatchObject({ folderId: "f1", updatedAt: "2026-02-01T00:00:00.000Z" });
    expect(withFolder(item, "f2").updatedAt).toBe(item.updatedAt);
    expect(decodeOtpRecord(encodeOtpRecord(moved))).toEqual(moved);
  });
});
