import type { LoginField, LoginKind } from "../passwords/login_record";
import { normalizeLoginUrl, urlParts, type LoginUrl } from "../passwords/login_urls";

export type ImportWarning = "http" | "totp" | "regex-converted";
export type SkipReason = "not-login" | "archived" | "secure-note" | "empty" | "invalid";

export interface ImportAttachment {
  name: string;
  entry: string;
  size?: number;
}

/** One login as a reader found it, before it is written. */
export interface ImportRow {
  row: number;
  title: string;
  username: string;
  password: string;
  urls: LoginUrl[];
  notes: string;
  totp: string | null;
  folderPath: string[];
  favorite: boolean;
  tags: string[];
  reprompt: boolean;
  warnings: ImportWarning[];
  kind?: LoginKind;
  fields?: LoginField[];
  attachments?: ImportAttachment[];
}

export interface SkippedRow {
  row: number;
  reason: SkipReason;
}

/** The first `max` code points of a text. */
export function cut(text: string, max: number): string {
  if (text.length <= max) return text;
  let out = "";
  let n = 0;
  for (const ch of text) {
    if (n++ === max) break;
    out += ch;
  }
  return out;
}

const TRUTHY = new Set(["1", "true", "yes", "sí", "si", "x"]);
export const truthy = (text: string): boolean => TRUTHY.has(text.trim().toLowerCase());

/** At most three trimmed, non-empty folder names. */
export function folderPathOf(text: string, separators: RegExp): string[] {
  return text
    .split(separators)
    .map((s) => s.trim())
    .filter((s) => s !== "")
    .slice(0, 3);
}

/** Distinct, trimmed, normalised addresses matched by site, at most 20. */
export function importUrls(list: readonly string[], match: LoginUrl["match"] = "base-domain"): LoginUrl[] {
  const out: LoginUrl[] = [];
  const seen = new Set<string>();
  for (const raw of list) {
    const url = normalizeLoginUrl(raw.trim());
    if (url === "" || seen.has(url)) continue;
    seen.add(url);
    out.push({ url, match });
    if (out.length === 20) break;
  }
  return out;
}

export const firstHost = (urls: readonly LoginUrl[]): string => {
  for (const u of urls) {
    const p = urlParts(u.url);
    if (p) return p.hostname;
  }
  return "";
};

/** The "http" and "totp" warnings a row earns from its addresses and code. */
export function rowWarnings(urls: readonly LoginUrl[], totp: string | null, extra: ImportWarning[] = []): ImportWarning[] {
  const w: ImportWarning[] = [];
  if (urls.some((u) => u.url.toLowerCase().startsWith("http://"))) w.push("http");
  if (totp) w.push("totp");
  for (const x of extra) if (!w.includes(x)) w.push(x);
  return w;
}
