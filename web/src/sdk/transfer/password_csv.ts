import { readCsv } from "./csv";
import { cut, firstHost, folderPathOf, importUrls, rowWarnings, truthy, type ImportRow, type ImportWarning, type SkippedRow } from "./import_row";
import type { LoginUrl } from "../passwords/login_urls";

export type CsvSource = "chrome" | "bitwarden" | "onepassword" | "lastpass" | "generic";

export const CSV_SOURCES: readonly { source: CsvSource; label: string; columns: readonly string[] }[] = [
  { source: "chrome", label: "Chrome / Edge", columns: ["name", "url", "username", "password", "note"] },
  {
    source: "bitwarden",
    label: "Bitwarden",
    columns: ["folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri", "login_username", "login_password", "login_totp"],
  },
  { source: "onepassword", label: "1Password", columns: ["title", "url", "username", "password", "otpauth", "favorite", "archived", "tags", "notes"] },
  { source: "lastpass", label: "LastPass", columns: ["url", "username", "password", "totp", "extra", "name", "grouping", "fav"] },
  { source: "generic", label: "CSV genérico", columns: [] },
];

export const BITWARDEN_COLUMNS = CSV_SOURCES[1]!.columns;

export type MappingKey = "title" | "url" | "username" | "password" | "notes" | "totp" | "folder";
/** Column index for each field of a generic file. */
export type CsvMapping = Partial<Record<MappingKey, number>>;

const columnsOf = (s: CsvSource) => CSV_SOURCES.find((x) => x.source === s)!.columns;

/** The source a header belongs to; the fuller formats are tried before Chrome's four columns. */
export function detectCsvSource(header: readonly string[]): CsvSource {
  const have = new Set(header.map((h) => h.trim().toLowerCase()));
  for (const s of ["bitwarden", "onepassword", "lastpass"] as const) if (columnsOf(s).every((c) => have.has(c))) return s;
  if (["name", "url", "username", "password"].every((c) => have.has(c))) return "chrome";
  return "generic";
}

const URL_BREAK = /\r\n|\r|\n|,(?=\s*[a-z][a-z0-9+.-]*:\/\/)/i;
const REGEX_CHARS = /[\^$*+?()[\]{}|\\]/g;
const REGEX_CHAR = /[\^$*+?()[\]{}|\\]/;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/** A URL cell: one address per line, or several full addresses separated by commas. */
export function splitUrlCell(cell: string): string[] {
  return cell.split(URL_BREAK).map((s) => s.trim()).filter((s) => s !== "");
}

/** Addresses of a Bitwarden cell; a pattern without a scheme becomes a host rule. */
function bitwardenUrls(cell: string): { urls: LoginUrl[]; converted: boolean } {
  let converted = false;
  const urls: LoginUrl[] = [];
  for (const u of splitUrlCell(cell)) {
    const pattern = !HAS_SCHEME.test(u) && REGEX_CHAR.test(u);
    converted ||= pattern;
    const one = importUrls([pattern ? u.replace(REGEX_CHARS, "") : u], pattern ? "host" : "base-domain")[0];
    if (one && !urls.some((x) => x.url === one.url)) urls.push(one);
    if (urls.length === 20) break;
  }
  return { urls, converted };
}

export interface CsvReadResult {
  format: CsvSource;
  header: string[];
  rows: ImportRow[];
  skipped: SkippedRow[];
}

interface Cells {
  title: string;
  urlCell: string;
  username: string;
  password: string;
  notes: string;
  totp: string;
  folderPath: string[];
  favorite: boolean;
  tags: string[];
  reprompt: boolean;
}

const tagList = (text: string) =>
  text
    .split(/[;,]/)
    .map((t) => cut(t.trim(), 50))
    .filter((t) => t !== "")
    .slice(0, 50);

/** Reads a password CSV of a known source, or a generic one through a column mapping. */
export function readPasswordCsv(text: string, options: { format?: CsvSource; mapping?: CsvMapping } = {}): CsvReadResult {
  const read = readCsv(text);
  // A header that cannot be read leaves no columns to go by.
  const headerBroken = read.invalid.length > 0 && (read.records.length === 0 || read.invalid[0]!.line < read.records[0]!.line);
  const [first, ...data] = headerBroken ? [] : read.records;
  const head = first?.cells ?? [];
  const header = head.map((h) => h.trim().toLowerCase());
  const format = options.format ?? detectCsvSource(header);
  const result: CsvReadResult = { format, header: head, rows: [], skipped: [] };
  if (headerBroken) {
    result.skipped = read.invalid.map((x) => ({ row: x.line, reason: "invalid" }));
    return result;
  }
  // Records whose quoting is broken are reported by their line; the others are read.
  const invalid = read.invalid.map((x) => ({ row: x.line, reason: "invalid" as const }));
  if (format === "generic" && !options.mapping) {
    result.skipped = invalid;
    return result;
  }
  const index = new Map<string, number>();
  header.forEach((h, i) => {
    if (!index.has(h)) index.set(h, i);
  });
  data.forEach(({ cells, line: row }) => {
    const col = (name: string) => {
      const at = index.get(name);
      return at === undefined ? "" : (cells[at] ?? "");
    };
    const mapped = (key: MappingKey) => {
      const at = options.mapping?.[key];
      return at === undefined || at < 0 ? "" : (cells[at] ?? "");
    };
    let c: Cells;
    let urls: LoginUrl[] | null = null;
    const extra: ImportWarning[] = [];
    const base = { folderPath: [] as string[], favorite: false, tags: [] as string[], reprompt: false, totp: "" };
    switch (format) {
      case "chrome":
        c = { ...base, title: col("name"), urlCell: col("url"), username: col("username"), password: col("password"), notes: index.has("note") ? col("note") : col("notes") };
        break;
      case "bitwarden": {
        if (col("type").trim().toLowerCase() !== "login") {
          result.skipped.push({ row, reason: "not-login" });
          return;
        }
        c = {
          title: col("name"),
          urlCell: col("login_uri"),
          username: col("login_username"),
          password: col("login_password"),
          notes: col("notes"),
          totp: col("login_totp"),
          folderPath: folderPathOf(col("folder"), /\//),
          favorite: truthy(col("favorite")),
          tags: [],
          reprompt: truthy(col("reprompt")),
        };
        const b = bitwardenUrls(c.urlCell);
        urls = b.urls;
        if (b.converted) extra.push("regex-converted");
        break;
      }
      case "onepassword":
        if (truthy(col("archived"))) {
          result.skipped.push({ row, reason: "archived" });
          return;
        }
        c = { ...base, title: col("title"), urlCell: col("url"), username: col("username"), password: col("password"), notes: col("notes"), totp: col("otpauth"), favorite: truthy(col("favorite")), tags: tagList(col("tags")) };
        break;
      case "lastpass":
        if (col("url").trim() === "http://sn") {
          result.skipped.push({ row, reason: "secure-note" });
          return;
        }
        c = { ...base, title: col("name"), urlCell: col("url"), username: col("username"), password: col("password"), notes: col("extra"), totp: col("totp"), folderPath: folderPathOf(col("grouping"), /[\\/]/), favorite: truthy(col("fav")) };
        break;
      default:
        c = { ...base, title: mapped("title"), urlCell: mapped("url"), username: mapped("username"), password: mapped("password"), notes: mapped("notes"), totp: mapped("totp"), folderPath: folderPathOf(mapped("folder"), /\//) };
    }
    urls ??= importUrls(splitUrlCell(c.urlCell));
    let title = cut(c.title.trim(), 200);
    if (title === "") title = cut(firstHost(urls) || c.username.trim(), 200);
    if (title === "" && c.password === "") {
      result.skipped.push({ row, reason: "empty" });
      return;
    }
    const totp = c.totp.trim() === "" ? null : c.totp.trim();
    result.rows.push({
      row,
      title,
      username: c.username,
      password: c.password,
      urls,
      notes: c.notes,
      totp,
      folderPath: c.folderPath,
      favorite: c.favorite,
      tags: c.tags,
      reprompt: c.reprompt,
      warnings: rowWarnings(urls, totp, extra),
    });
  });
  if (invalid.length > 0) result.skipped = [...result.skipped, ...invalid].sort((a, b) => a.row - b.row);
  return result;
}
