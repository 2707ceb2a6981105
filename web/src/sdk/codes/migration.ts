import { OtpError, type Warning } from "./otp_error";
import { newOtpItem, validateOtpItem, type OtpAlgorithm, type OtpItem, type OtpType } from "./otp_item";
import { lastBytes, lastVarint, ProtoWriter, readProtoFields, type ProtoField } from "./protobuf";
import { decodeBase64, decodeUtf8, encodeBase64 } from "./text_encodings";

export interface EntryError {
  code: string;
  message: string;
  index: number;
}

export interface MigrationPayload {
  batchIndex: number;
  batchSize: number;
  /** Exact 64-bit value; negative ids are common and must not pass through a float. */
  batchId: bigint;
  version: number;
  items: OtpItem[];
  warnings: Warning[];
  errors: EntryError[];
}

const MIGRATION_RE = /^otpauth-migration:\/\/offline(?:\?([\s\S]*))?$/i;

const ALGORITHMS: Record<string, OtpAlgorithm> = { "0": "SHA1", "1": "SHA1", "2": "SHA256", "3": "SHA512" };
const DIGITS: Record<string, number> = { "0": 6, "1": 6, "2": 8 };
const TYPES: Record<string, OtpType> = { "1": "hotp", "2": "totp" };

function corrupt(message: string): OtpError {
  return new OtpError("CORRUPT_PAYLOAD", message);
}

function payloadOf(query: string): Uint8Array {
  let data: string | undefined;
  for (const part of query.split("&")) {
    const eq = part.indexOf("=");
    if (eq <= 0 || part.slice(0, eq) !== "data") continue;
    try {
      data = decodeURIComponent(part.slice(eq + 1));
    } catch {
      throw corrupt("Invalid URL encoding");
    }
  }
  if (data === undefined) throw corrupt("Missing data parameter");
  return decodeBase64(data);
}

/** The signed 64-bit reading of a varint, as int32 and int64 fields are written. */
function signed(v: bigint): bigint {
  return BigInt.asIntN(64, v);
}

function readAccount(bytes: Uint8Array, i: number, now: Date | number): OtpItem {
  const f = readProtoFields(bytes);
  const secretView = lastBytes(f, 1);
  if (!secretView || secretView.length === 0) throw new OtpError("MISSING_SECRET", `Entry ${i} has no secret`);
  const nameBytes = lastBytes(f, 2);
  const issuerBytes = lastBytes(f, 3);
  let name = nameBytes ? decodeUtf8(nameBytes) : "";
  let issuer = issuerBytes ? decodeUtf8(issuerBytes) : "";

  const algorithm = ALGORITHMS[(lastVarint(f, 4) ?? 0n).toString()];
  if (!algorithm) throw new OtpError("UNSUPPORTED_ALGORITHM", `Entry ${i} uses an unsupported algorithm`);
  const digits = DIGITS[(lastVarint(f, 5) ?? 0n).toString()];
  if (digits === undefined) throw new OtpError("INVALID_DIGITS", `Entry ${i} has unsupported digits`);
  const type = TYPES[(lastVarint(f, 6) ?? 2n).toString()];
  if (!type) throw new OtpError("UNSUPPORTED_TYPE", `Entry ${i} has unsupported type`);
  // Beyond 2^53 the number is not a safe integer, so validation refuses it rather than rounding.
  const counter = type === "hotp" ? Number(signed(lastVarint(f, 7) ?? 0n)) : 0;

  const colon = name.indexOf(":");
  if (colon >= 0) {
    const prefix = name.slice(0, colon).trim();
    if (issuer === "") issuer = prefix;
    if (prefix === issuer) name = name.slice(colon + 1).trim();
  }
  const secret = secretView.slice();
  const item = newOtpItem({ type, issuer, account: name, secret, algorithm, digits, period: 30, counter }, now);
  try {
    return validateOtpItem(item).item;
  } catch (e) {
    secret.fill(0);
    throw e;
  }
}

/** Reads an authenticator migration URI ("otpauth-migration://offline?data=…"). */
export function decodeMigrationPayload(text: string, now: Date | number = Date.now()): MigrationPayload {
  const m = MIGRATION_RE.exec(text.trim());
  if (!m) throw new OtpError("INVALID_FORMAT", "Not an otpauth-migration URI");
  const payload = payloadOf(m[1] ?? "");
  const items: OtpItem[] = [];
  try {
    const fields = readProtoFields(payload);
    const accounts = fields.filter((x): x is ProtoField & { wire: 2 } => x.field === 1 && x.wire === 2);
    if (accounts.length === 0) throw corrupt("Migration payload has no accounts");
    const errors: EntryError[] = [];
    accounts.forEach((acc, i) => {
      try {
        items.push(readAccount(acc.value, i, now));
      } catch (e) {
        if (!(e instanceof OtpError) || e.code === "CORRUPT_PAYLOAD") throw e;
        errors.push({ code: e.code, message: e.message, index: i });
      }
    });
    const version = Number(signed(lastVarint(fields, 2) ?? 0n));
    const batchSize = Number(signed(lastVarint(fields, 3) ?? 1n));
    const batchIndex = Number(signed(lastVarint(fields, 4) ?? 0n));
    const batchId = signed(lastVarint(fields, 5) ?? 0n);
    if (batchSize < 1 || batchIndex < 0 || batchIndex >= batchSize) throw corrupt("Invalid batch index");
    return { batchIndex, batchSize, batchId, version, items, warnings: [], errors };
  } catch (e) {
    for (const it of items) it.secret.fill(0);
    throw e;
  } finally {
    payload.fill(0);
  }
}

export interface MigrationBatchInfo {
  version?: number;
  batchSize?: number;
  batchIndex?: number;
  batchId?: bigint;
}

const ALGORITHM_CODES: Record<OtpAlgorithm, number> = { SHA1: 1, SHA256: 2, SHA512: 3 };

/** Writes items as one migration URI. Only what the format can carry is accepted. */
export function encodeMigrationPayload(items: OtpItem[], info: MigrationBatchInfo = {}): string {
  const w = new ProtoWriter();
  for (const item of items) {
    const it = validateOtpItem(item).item;
    if (it.type === "steam") throw new OtpError("UNSUPPORTED_TYPE", "Unsupported OTP type");
    if (it.digits !== 6 && it.digits !== 8) throw new OtpError("INVALID_DIGITS", "Digits must be 6 or 8");
    if (it.type === "totp" && it.period !== 30) throw new OtpError("INVALID_PERIOD", "Period must be 30 s");
    const name = it.issuer !== "" && it.account !== "" ? `${it.issuer}:${it.account}` : it.account;
    const acc = new ProtoWriter()
      .bytes(1, it.secret)
      .bytes(2, new TextEncoder().encode(name))
      .bytes(3, new TextEncoder().encode(it.issuer))
      .uint(4, ALGORITHM_CODES[it.algorithm])
      .uint(5, it.digits === 8 ? 2 : 1)
      .uint(6, it.type === "hotp" ? 1 : 2);
    if (it.type === "hotp") acc.uint(7, it.counter);
    const accBytes = acc.finish();
    w.bytes(1, accBytes);
    accBytes.fill(0);
  }
  w.uint(2, info.version ?? 1)
    .uint(3, info.batchSize ?? 1)
    .uint(4, info.batchIndex ?? 0)
    .uint(5, info.batchId ?? 0n);
  const bytes = w.finish();
  const data = encodeBase64(bytes);
  bytes.fill(0);
  return `otpauth-migration://offline?data=${encodeURIComponent(data)}`;
}
