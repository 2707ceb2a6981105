// What a scanned, read or pasted QR text is: an account link, an authenticator export, a web
// address (never opened) or nothing usable.
import { decodeMigrationPayload } from "./migration";
import { isOtpError, type Warning } from "./otp_error";
import type { OtpItem } from "./otp_item";
import { tryParseOtpauthUri } from "./otpauth_uri";

export type ScanClass =
  | { kind: "migration"; text: string; batchIndex: number; batchSize: number }
  | { kind: "otpauth"; item: OtpItem; warnings: Warning[] }
  | { kind: "url"; address: string }
  | { kind: "invalid"; code: string };

/** The caller owns a returned item's secret and wipes it when done. */
export function classifyScan(text: string, now: Date | number = Date.now()): ScanClass {
  const t = text.trim();
  if (/^otpauth-migration:/i.test(t)) {
    try {
      const payload = decodeMigrationPayload(t, now);
      for (const it of payload.items) it.secret.fill(0);
      return { kind: "migration", text: t, batchIndex: payload.batchIndex, batchSize: payload.batchSize };
    } catch (e) {
      return { kind: "invalid", code: isOtpError(e) ? e.code : "CORRUPT_PAYLOAD" };
    }
  }
  if (/^otpauth:/i.test(t)) {
    const parsed = tryParseOtpauthUri(t, now);
    return parsed.ok ? { kind: "otpauth", item: parsed.item, warnings: parsed.warnings } : { kind: "invalid", code: parsed.error.code };
  }
  if (/^https?:\/\//i.test(t)) return { kind: "url", address: t };
  return { kind: "invalid", code: "UNSUPPORTED_SCHEME" };
}
