import { decodeBase32, encodeBase32 } from "./base32";
import { OtpError, type Warning } from "./otp_error";
import {
  isOtpAlgorithm,
  newOtpItem,
  STEAM_ISSUER,
  validateOtpItem,
  type OtpItem,
  type OtpItemInit,
  type OtpType,
  type Validated,
} from "./otp_item";

const URI_RE = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)(?:\/([^?#]*))?(?:\?([^#]*))?(?:#[\s\S]*)?$/;
const DIGITS_RE = /^[0-9]+$/;

/** Percent-decoding that leaves text it cannot decode as it stands. */
function percentDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

function formDecode(s: string): string {
  return percentDecode(s.replace(/\+/g, " "));
}

function parseQuery(query: string): Map<string, string> {
  const params = new Map<string, string>();
  for (const part of query.split("&")) {
    if (part === "") continue;
    const eq = part.indexOf("=");
    const name = formDecode(eq < 0 ? part : part.slice(0, eq)).toLowerCase();
    const value = eq < 0 ? "" : formDecode(part.slice(eq + 1));
    if (!params.has(name)) params.set(name, value);
  }
  return params;
}

function splitLabel(raw: string): { issuer: string; account: string } {
  const split = (s: string, decode: boolean) => {
    const i = s.indexOf(":");
    const d = (t: string) => (decode ? percentDecode(t) : t);
    if (i < 0) return { issuer: "", account: d(s).trim() };
    return { issuer: d(s.slice(0, i)).trim(), account: d(s.slice(i + 1)).trim() };
  };
  // A colon written as %3A still separates issuer and account.
  return raw.includes(":") ? split(raw, true) : split(percentDecode(raw), false);
}

function finish(init: OtpItemInit, now: Date | number, pre: Warning[]): Validated<OtpItem> {
  const item = newOtpItem(init, now);
  try {
    const v = validateOtpItem(item);
    return { item: v.item, warnings: [...pre, ...v.warnings] };
  } catch (e) {
    item.secret.fill(0);
    throw e;
  }
}

function numericParam(v: string | undefined, fallback: number, code: string): number {
  if (v === undefined || v === "") return fallback;
  if (!DIGITS_RE.test(v)) throw new OtpError(code, "Invalid numeric parameter");
  return Number(v);
}

export function parseOtpauthUri(text: string, now: Date | number = Date.now()): Validated<OtpItem> {
  const m = URI_RE.exec(text.trim());
  if (!m) throw new OtpError("UNSUPPORTED_SCHEME", "Not a URI");
  const scheme = (m[1] ?? "").toLowerCase();
  const authority = m[2] ?? "";
  const label = m[3] ?? "";
  const query = m[4] ?? "";

  if (scheme === "steam") {
    const s = percentDecode(authority);
    if (s.trim() === "") throw new OtpError("MISSING_SECRET", "Missing secret");
    return finish({ type: "steam", issuer: STEAM_ISSUER, account: "", secret: decodeBase32(s) }, now, []);
  }
  if (scheme !== "otpauth") throw new OtpError("UNSUPPORTED_SCHEME", "Unsupported URI scheme");

  const params = parseQuery(query);
  const host = authority.toLowerCase();
  let type: OtpType;
  if (host === "totp") type = (params.get("encoder") ?? "").toLowerCase() === "steam" ? "steam" : "totp";
  else if (host === "hotp" || host === "steam") type = host;
  else throw new OtpError("UNSUPPORTED_TYPE", "Unsupported OTP type");

  const fromLabel = splitLabel(label);
  let issuer = fromLabel.issuer;
  const warnings: Warning[] = [];
  const issuerParam = params.get("issuer");
  if (issuerParam !== undefined && issuerParam.trim() !== "") {
    issuer = issuerParam.trim();
    if (fromLabel.issuer !== "" && fromLabel.issuer !== issuer) {
      warnings.push({
        code: "ISSUER_MISMATCH",
        message: "Label issuer differs from issuer parameter; using the parameter",
      });
    }
  }

  const secretText = params.get("secret");
  if (secretText === undefined || secretText.trim() === "") throw new OtpError("MISSING_SECRET", "Missing secret");
  const secret = decodeBase32(secretText);

  try {
    if (type === "steam") {
      return finish({ type, issuer: issuer || STEAM_ISSUER, account: fromLabel.account, secret }, now, warnings);
    }
    const algText = params.get("algorithm") ?? "";
    const algorithm = algText === "" ? "SHA1" : algText.toUpperCase().replace("-", "");
    if (!isOtpAlgorithm(algorithm)) throw new OtpError("UNSUPPORTED_ALGORITHM", "Unsupported algorithm");
    const digits = numericParam(params.get("digits"), 6, "INVALID_DIGITS");
    const period = numericParam(params.get("period"), 30, "INVALID_PERIOD");
    let counter = 0;
    if (type === "hotp") {
      const c = params.get("counter");
      if (c === undefined || c === "") throw new OtpError("MISSING_COUNTER", "HOTP URI without counter");
      counter = numericParam(c, 0, "MISSING_COUNTER");
    }
    const init = { type, issuer, account: fromLabel.account, secret, algorithm, digits, period, counter };
    return finish(init, now, warnings);
  } catch (e) {
    secret.fill(0);
    throw e;
  }
}

export type TryParseResult =
  | { ok: true; item: OtpItem; warnings: Warning[] }
  | { ok: false; error: { code: string; message: string } };

export function tryParseOtpauthUri(text: string, now: Date | number = Date.now()): TryParseResult {
  try {
    const r = parseOtpauthUri(text, now);
    return { ok: true, item: r.item, warnings: r.warnings };
  } catch (e) {
    if (e instanceof OtpError) return { ok: false, error: { code: e.code, message: e.message } };
    throw e;
  }
}

function labelOf(issuer: string, account: string): string {
  const acc = encodeURIComponent(account);
  if (issuer !== "") return `${encodeURIComponent(issuer)}:${acc}`;
  // A leading colon keeps a reader from taking part of the account for an issuer.
  return account.includes(":") ? `:${acc}` : acc;
}

export function formatOtpauthUri(item: OtpItem): string {
  const { item: it } = validateOtpItem(item);
  const secret = encodeBase32(it.secret);
  if (it.type === "steam") {
    return `otpauth://totp/${labelOf(STEAM_ISSUER, it.account)}?secret=${secret}&issuer=Steam&digits=5&encoder=steam`;
  }
  const params = [`secret=${secret}`];
  if (it.issuer !== "") params.push(`issuer=${encodeURIComponent(it.issuer)}`);
  params.push(`algorithm=${it.algorithm}`, `digits=${it.digits}`);
  params.push(it.type === "hotp" ? `counter=${it.counter}` : `period=${it.period}`);
  return `otpauth://${it.type}/${labelOf(it.issuer, it.account)}?${params.join("&")}`;
}
