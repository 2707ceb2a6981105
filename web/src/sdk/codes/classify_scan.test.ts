import { describe, expect, it } from "vitest";

import { classifyScan } from "./classify_scan";
import { encodeMigrationPayload } from "./migration";
import { newOtpItem } from "./otp_item";

const secret = () => new Uint8Array(Array.from({ length: 10 }, (_, i) => i + 1));

describe("classifying a scanned text", () => {
  it.each([
    ["  otpauth://totp/GitHub:ana?secret=JBSWY3DPEHPK3PXP&issuer=GitHub  ", "otpauth"],
    ["OTPAUTH://totp/x?secret=JBSWY3DPEHPK3PXP", "otpauth"],
    ["otpauth://totp/x?secret=", "invalid:MISSING_SECRET"],
    ["otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", "invalid:UNSUPPORTED_ALGORITHM"],
    ["otpauth://totp/x?secret=NOT*BASE32", "invalid:INVALID_BASE32"],
    ["otpauth-migration://offline?data=A", "invalid:CORRUPT_PAYLOAD"],
    ["https://github.com/login", "url"],
    ["HTTP://example.com", "url"],
    ["httpsx://example.com", "invalid:UNSUPPORTED_SCHEME"],
    ["WIFI:S:casa;T:WPA;P:secreto;;", "invalid:UNSUPPORTED_SCHEME"],
  ])("%j is %s", (text, want) => {
    const got = classifyScan(text);
    expect(got.kind === "invalid" ? `invalid:${got.code}` : got.kind).toBe(want);
  });

  it("reads an authenticator export's batch and leaves no secret behind", () => {
    const text = encodeMigrationPayload([newOtpItem({ type: "totp", issuer: "A", account: "a", secret: secret() })], { batchIndex: 1, batchSize: 3 });
    const got = classifyScan(text);
    expect(got).toEqual({ kind: "migration", text, batchIndex: 1, batchSize: 3 });
  });

  it("a web address is kept as read, never followed", () => {
    expect(classifyScan(" https://phish.example/?u=1 ")).toEqual({ kind: "url", address: "https://phish.example/?u=1" });
  });
});
