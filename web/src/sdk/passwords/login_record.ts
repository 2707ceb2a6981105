import { canonicalJsonBytes, CryptoError, loginBuckets } from "../crypto";
import { codePointLength } from "../codes/folder";
import { MATCH_RULES, normalizeLoginUrl, type LoginUrl } from "./login_urls";

export type LoginKind = "apiKey" | "note" | "card" | "identity" | "sshKey";
export const LOGIN_KINDS: readonly LoginKind[] = ["apiKey", "note", "card", "identity", "sshKey"];

export interface LoginField {
  name: string;
  value: string;
  kind: "text" | "hidden";
}
export type LoginTotp = null | { mode: "linked"; vaultId: string; itemId: string } | { mode: "embedded"; uri: string };
export interface HistoryEntry {
  password: string;
  changedAt: string;
}
export interface AttachmentRef {
  id: string;
  name: string;
  mime: string;
  size: number;
  fileKey: string;
}
export interface HealthIgnore {
  v: 1;
  issues: ("weak" | "reused" | "exposed")[];
  pw: string;
  at: string;
}

export interface LoginRecord {
  schema: number;
  type: "login";
  kind?: LoginKind;
  title: string;
  username: string;
  password: string;
  urls: LoginUrl[];
  notes: string;
  fields: LoginField[];
  totp: LoginTotp;
  passwordHistory: HistoryEntry[];
  passwordChangedAt: string | null;
  folderId: string | null;
  tags: string[];
  favorite: boolean;
  mobileOnly: boolean;
  reprompt: boolean;
  icon: null | { kind: "monogram" | "bundled" | "site"; ref: string };
  androidApps: { package: string; certSha256: string }[];
  attachments?: AttachmentRef[];
  healthIgnore?: HealthIgnore;
  deleted?: boolean;
  createdAt: string;
  updatedAt: string;
  deviceId: string;
  /** Members this client does not know, written back unchanged. */
  extra: Record<string, unknown>;
}

export const LoginLimits = {
  title: 200,
  username: 512,
  password: 1024,
  urls: 20,
  url: 2048,
  fields: 30,
  fieldName: 100,
  fieldValue: 1024,
  notes: 4000,
  tags: 50,
  tag: 50,
  androidApps: 20,
  historyDefault: 10,
  historyMin: 1,
  historyMax: 20,
} as const;

export class LoginValidationError extends Error {
  override readonly name = "LoginValidationError";
  readonly code = "INVALID_LOGIN";
  constructor(readonly field: string) {
    super(`INVALID_LOGIN: ${field}`);
  }
}

type Body = Record<string, unknown>;
const KNOWN = [
  "schema", "type", "kind", "title", "username", "password", "urls", "notes", "fields", "totp", "passwordHistory", "passwordChangedAt",
  "folderId", "tags", "favorite", "mobileOnly", "reprompt", "icon", "androidApps", "attachments", "healthIgnore", "deleted", "createdAt",
  "updatedAt", "deviceId",
] as const;
const KNOWN_SET: ReadonlySet<string> = new Set(KNOWN);

const isObj = (v: unknown): v is Body => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const within = (v: unknown, max: number): boolean => isText(v) && codePointLength(v) <= max;
const listOf = (v: unknown, max: number, item: (x: unknown) => boolean): boolean => Array.isArray(v) && v.length <= max && v.every(item);
const CONTROL = /[\u0000-\u001f\u007f]/;
const B64URL = /^[A-Za-z0-9_-]+$/;
const HEALTH_ISSUES = ["weak", "reused", "exposed"];

export function isLoginKind(v: unknown): v is LoginKind {
  return LOGIN_KINDS.includes(v as LoginKind);
}

function validAttachment(a: unknown): boolean {
  if (!isObj(a)) return false;
  const { id, name, mime, size, fileKey } = a;
  return (
    isText(id) && id.length === 22 && B64URL.test(id) &&
    isText(name) && name !== "" && !CONTROL.test(name) && new TextEncoder().encode(name).length <= 200 &&
    isText(mime) && !CONTROL.test(mime) && codePointLength(mime) <= 100 &&
    typeof size === "number" && Number.isInteger(size) && size >= 0 && size <= 26_214_400 &&
    isText(fileKey) && fileKey.length === 43 && B64URL.test(fileKey)
  );
}

export function validAttachments(v: unknown): v is AttachmentRef[] {
  return listOf(v, 10, validAttachment) && new Set((v as AttachmentRef[]).map((a) => a.id)).size === (v as unknown[]).length;
}

export function validHealthIgnore(v: unknown): v is HealthIgnore {
  if (!isObj(v) || v.v !== 1 || !within(v.pw, 64) || !isText(v.at)) return false;
  const issues = v.issues;
  return Array.isArray(issues) && issues.length > 0 && issues.every((i) => HEALTH_ISSUES.includes(i as string)) && new Set(issues).size === issues.length;
}

function validTotp(v: unknown): boolean {
  if (v === null) return true;
  if (!isObj(v)) return false;
  if (v.mode === "linked") return isText(v.vaultId) && v.vaultId !== "" && isText(v.itemId) && v.itemId !== "";
  return v.mode === "embedded" && isText(v.uri) && v.uri.toLowerCase().startsWith("otpauth://");
}

const checks: [keyof LoginRecord, (v: unknown, r: LoginRecord) => boolean][] = [
  ["schema", (v) => typeof v === "number" && Number.isInteger(v) && v >= 1],
  ["type", (v) => v === "login"],
  ["kind", (v) => v === undefined || isLoginKind(v)],
  ["title", (v) => isText(v) && v.trim() !== "" && codePointLength(v) <= LoginLimits.title],
  ["username", (v) => within(v, LoginLimits.username)],
  ["password", (v) => within(v, LoginLimits.password)],
  ["urls", (v) => listOf(v, LoginLimits.urls, (u) => isObj(u) && within(u.url, LoginLimits.url) && MATCH_RULES.includes(u.match as LoginUrl["match"]))],
  ["notes", (v) => within(v, LoginLimits.notes)],
  ["fields", (v) => listOf(v, LoginLimits.fields, (f) => isObj(f) && within(f.name, LoginLimits.fieldName) && within(f.value, LoginLimits.fieldValue) && (f.kind === "text" || f.kind === "hidden"))],
  ["totp", validTotp],
  ["passwordHistory", (v) => listOf(v, LoginLimits.historyMax, (h) => isObj(h) && within(h.password, LoginLimits.password) && isText(h.changedAt))],
  ["passwordChangedAt", (v) => v === null || isText(v)],
  ["folderId", (v) => v === null || isText(v)],
  ["tags", (v) => listOf(v, LoginLimits.tags, (t) => within(t, LoginLimits.tag))],
  ["favorite", (v) => typeof v === "boolean"],
  ["mobileOnly", (v) => typeof v === "boolean"],
  ["reprompt", (v) => typeof v === "boolean"],
  ["icon", (v) => v === null || (isObj(v) && ["monogram", "bundled", "site"].includes(v.kind as string) && isText(v.ref))],
  ["androidApps", (v) => listOf(v, LoginLimits.androidApps, (a) => isObj(a) && isText(a.package) && isText(a.certSha256))],
  ["attachments", (v) => v === undefined || validAttachments(v)],
  ["healthIgnore", (v) => v === undefined || validHealthIgnore(v)],
  ["createdAt", isText],
  ["updatedAt", isText],
  ["deviceId", isText],
];

/** Throws `LoginValidationError` naming the first field that breaks its rule. */
export function validateLogin(record: LoginRecord): LoginRecord {
  if (!isObj(record)) throw new LoginValidationError("root");
  for (const [field, ok] of checks) if (!ok(record[field], record)) throw new LoginValidationError(field);
  return record;
}

const textOr = (v: unknown): string => (isText(v) ? v : "");
const listOr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** Reads a decrypted login: unknown members and failed optional members are kept aside in `extra`. */
export function parseLoginRecord(value: unknown): LoginRecord {
  if (!isObj(value)) throw new LoginValidationError("root");
  const extra: Body = {};
  for (const [k, v] of Object.entries(value)) if (!KNOWN_SET.has(k)) extra[k] = v;
  const rec: LoginRecord = {
    schema: typeof value.schema === "number" ? value.schema : 0,
    type: value.type as "login",
    title: textOr(value.title),
    username: textOr(value.username),
    password: textOr(value.password),
    urls: listOr(value.urls),
    notes: textOr(value.notes),
    fields: listOr(value.fields),
    totp: value.totp === undefined ? null : (value.totp as LoginTotp),
    passwordHistory: listOr(value.passwordHistory),
    passwordChangedAt: isText(value.passwordChangedAt) ? value.passwordChangedAt : null,
    folderId: isText(value.folderId) ? value.folderId : null,
    tags: listOr(value.tags),
    favorite: value.favorite === true,
    mobileOnly: value.mobileOnly === true,
    reprompt: value.reprompt === true,
    icon: isObj(value.icon) ? (value.icon as LoginRecord["icon"]) : null,
    androidApps: listOr(value.androidApps),
    createdAt: textOr(value.createdAt),
    updatedAt: textOr(value.updatedAt),
    deviceId: textOr(value.deviceId),
    extra,
  };
  if (value.deleted === true) rec.deleted = true;
  const optional: [string, (v: unknown) => boolean][] = [
    ["kind", isLoginKind],
    ["attachments", validAttachments],
    ["healthIgnore", validHealthIgnore],
  ];
  for (const [k, ok] of optional) {
    if (!(k in value)) continue;
    if (ok(value[k])) (rec as unknown as Body)[k] = value[k];
    else extra[k] = value[k];
  }
  return validateLogin(rec);
}

/** The plaintext a login is sealed as: unknown members first, the known ones over them. */
export function loginPlaintext(record: LoginRecord): Body {
  const { extra, ...known } = record;
  const out: Body = { ...extra };
  for (const [k, v] of Object.entries(known)) if (v !== undefined) out[k] = v;
  return out;
}

export interface LoginInput {
  kind?: LoginKind;
  title: string;
  username?: string;
  password?: string;
  urls?: LoginUrl[];
  notes?: string;
  fields?: LoginField[];
  totp?: LoginTotp;
  folderId?: string | null;
  tags?: string[];
  favorite?: boolean;
  mobileOnly?: boolean;
  reprompt?: boolean;
  icon?: LoginRecord["icon"];
  androidApps?: LoginRecord["androidApps"];
  attachments?: AttachmentRef[];
}

export type LoginChanges = Partial<Omit<LoginInput, "kind">> & { kind?: LoginKind; healthIgnore?: HealthIgnore; passwordHistory?: HistoryEntry[] };

const normalizeUrls = (urls: readonly LoginUrl[]): LoginUrl[] => urls.map((u) => ({ ...u, url: normalizeLoginUrl(String(u?.url ?? "")) }));

export function newLoginRecord(input: LoginInput, deviceId: string, at: string): LoginRecord {
  const rec: LoginRecord = {
    schema: 1,
    type: "login",
    title: input.title,
    username: input.username ?? "",
    password: input.password ?? "",
    urls: normalizeUrls(input.urls ?? []),
    notes: input.notes ?? "",
    fields: input.fields ?? [],
    totp: input.totp ?? null,
    passwordHistory: [],
    passwordChangedAt: input.password ? at : null,
    folderId: input.folderId ?? null,
    tags: input.tags ?? [],
    favorite: input.favorite ?? false,
    mobileOnly: input.mobileOnly ?? false,
    reprompt: input.reprompt ?? false,
    icon: input.icon ?? null,
    androidApps: input.androidApps ?? [],
    createdAt: at,
    updatedAt: at,
    deviceId,
    extra: {},
  };
  if (input.kind !== undefined) rec.kind = input.kind;
  if (input.attachments && input.attachments.length > 0) rec.attachments = input.attachments;
  return validateLogin(rec);
}

/** The per-item history limit: 1..20, 10 when unset or not a number. */
export function historyLimit(limit: unknown): number {
  if (typeof limit !== "number" || !Number.isFinite(limit)) return LoginLimits.historyDefault;
  return Math.min(LoginLimits.historyMax, Math.max(LoginLimits.historyMin, Math.floor(limit)));
}

export function applyLoginChanges(record: LoginRecord, changes: LoginChanges, deviceId: string, at: string, limit?: number): LoginRecord {
  const next: LoginRecord = { ...record, extra: { ...record.extra } };
  for (const [k, v] of Object.entries(changes)) if (v !== undefined && k !== "extra") (next as unknown as Body)[k] = v;
  if (changes.urls !== undefined) next.urls = normalizeUrls(changes.urls);
  next.updatedAt = at;
  next.deviceId = deviceId;
  const max = historyLimit(limit);
  if (changes.password !== undefined && changes.password !== record.password) {
    const history = [...(changes.passwordHistory ?? record.passwordHistory)];
    if (record.password !== "") history.unshift({ password: record.password, changedAt: record.passwordChangedAt ?? record.updatedAt });
    next.passwordHistory = history.slice(0, max);
    next.passwordChangedAt = at;
    delete next.healthIgnore;
  } else {
    next.passwordHistory = next.passwordHistory.slice(0, max);
  }
  if (next.attachments && next.attachments.length === 0) delete next.attachments;
  return validateLogin(next);
}

export function clearLoginHistory(record: LoginRecord, deviceId: string, at: string): LoginRecord {
  return { ...record, passwordHistory: [], updatedAt: at, deviceId };
}

/** A deleted login: no secrets, no files, only what the service needs to order it. */
export function loginTombstone(record: LoginRecord, deviceId: string, at: string): LoginRecord {
  const { attachments: _files, ...rest } = record;
  return { ...rest, deleted: true, password: "", notes: "", fields: [], passwordHistory: [], updatedAt: at, deviceId };
}

/** Drops the oldest history entries until the sealed record fits; never its data. */
export function fitLoginSize(record: LoginRecord, blobMax: number): LoginRecord {
  const top = Math.max(...loginBuckets(blobMax));
  let rec = record;
  for (;;) {
    // The bucket keeps one byte of padding.
    if (canonicalJsonBytes(loginPlaintext(rec)).length + 1 <= top) return rec;
    if (rec.passwordHistory.length === 0) throw new CryptoError("ITEM_TOO_LARGE", "El elemento es demasiado grande");
    rec = { ...rec, passwordHistory: rec.passwordHistory.slice(0, -1) };
  }
}
