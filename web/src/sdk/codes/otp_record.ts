import { decodeBase32, encodeBase32 } from "./base32";
import { OtpError } from "./otp_error";
import { isoTime, validateOtpItem, type OtpItem } from "./otp_item";

/** Keys of the stored item that the item itself carries; anything else is kept in `extra`. */
const OWN_KEYS = new Set([
  "schema", "type", "issuer", "account", "secret", "algorithm", "digits", "period", "counter", "iconId",
  "tags", "notes", "domains", "mobileOnly", "createdAt", "updatedAt", "folderId", "updatedByDevice",
]);

export type OtpRecord = Record<string, unknown> & { schema: 1 };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The plaintext object of an item; unknown keys written by newer clients go back unchanged. */
export function encodeOtpRecord(item: OtpItem): OtpRecord {
  const out: Record<string, unknown> = { ...(item.extra ?? {}) };
  Object.assign(out, {
    schema: item.schema,
    type: item.type,
    issuer: item.issuer,
    account: item.account,
    secret: encodeBase32(item.secret),
    algorithm: item.algorithm,
    digits: item.digits,
    period: item.period,
    counter: item.counter,
    iconId: item.iconId,
    tags: [...item.tags],
    notes: item.notes,
    domains: [...item.domains],
    mobileOnly: item.mobileOnly,
    createdAt: item.createdAt,
    updatedAt: item.updatedAt,
  });
  if (item.folderId !== undefined) out.folderId = item.folderId;
  return out as OtpRecord;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown, d: number): number => (typeof v === "number" ? v : d);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function decodeOtpRecord(record: unknown): OtpItem {
  if (!isObject(record)) throw new OtpError("INVALID_ITEM", "Item is not an object");
  if (record.schema !== 1) throw new OtpError("INVALID_ITEM", "Unknown item schema");
  if (typeof record.secret !== "string") throw new OtpError("MISSING_SECRET", "Missing secret");
  const extra: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(record)) if (!OWN_KEYS.has(k) && v !== undefined) extra[k] = v;
  const secret = decodeBase32(record.secret);
  const item: OtpItem = {
    schema: 1,
    type: text(record.type) as OtpItem["type"],
    issuer: text(record.issuer),
    account: text(record.account),
    secret,
    algorithm: text(record.algorithm) as OtpItem["algorithm"],
    digits: num(record.digits, 6),
    period: num(record.period, 30),
    counter: num(record.counter, 0),
    iconId: typeof record.iconId === "string" ? record.iconId : null,
    tags: texts(record.tags),
    notes: text(record.notes),
    domains: texts(record.domains),
    mobileOnly: record.mobileOnly === true,
    createdAt: text(record.createdAt),
    updatedAt: text(record.updatedAt),
  };
  const f = record.folderId;
  if (f === null || (typeof f === "string" && f !== "")) item.folderId = f;
  if (Object.keys(extra).length > 0) item.extra = extra;
  try {
    return validateOtpItem(item).item;
  } catch (e) {
    secret.fill(0);
    throw e;
  }
}

/** A copy placed in a folder (null: the root); `updatedAt` moves only when a time is given. */
export function withFolder(item: OtpItem, folderId: string | null, at?: Date | number): OtpItem {
  const copy: OtpItem = { ...item, folderId };
  if (at !== undefined) copy.updatedAt = isoTime(at);
  return copy;
}
