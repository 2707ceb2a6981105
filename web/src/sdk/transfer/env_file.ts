// `.env` files: each variable becomes an API-key login.
import { cut, type ImportRow } from "./import_row";

export type EnvIssueReason = "no-equals" | "invalid-name" | "unterminated" | "empty" | "too-long" | "duplicate";

export interface EnvEntry {
  name: string;
  value: string;
  line: number;
}
export interface EnvIssue {
  line: number;
  name?: string;
  reason: EnvIssueReason;
}
export interface EnvFileResult {
  entries: EnvEntry[];
  issues: EnvIssue[];
}

/** What the import page shows after "Línea {n}" for each issue. */
export const ENV_ISSUE_TEXTS: Readonly<Record<EnvIssueReason, string>> = {
  "no-equals": "no tiene «=»",
  "invalid-name": "el nombre no es válido",
  unterminated: "falta cerrar las comillas",
  empty: "está vacía",
  "too-long": "supera 1024 caracteres",
  duplicate: "se repite más abajo; se usa el último valor",
};

const NAME = /^[A-Za-z_][A-Za-z0-9_.-]*$/;
const ESCAPES: Record<string, string> = { n: "\n", r: "\r", t: "\t", '"': '"', "\\": "\\" };

/** The end of a quoted value starting after the opening quote at `from`, or -1. */
function closingQuote(text: string, from: number, quote: string): number {
  for (let i = from; i < text.length; i++) {
    const ch = text[i];
    if (quote === '"' && ch === "\\") i++;
    else if (ch === quote) return i;
  }
  return -1;
}

export function parseEnvFile(input: string): EnvFileResult {
  const text = input.charCodeAt(0) === 0xfeff ? input.slice(1) : input;
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const found = new Map<string, EnvEntry>();
  const issues: EnvIssue[] = [];
  for (let i = 0; i < lines.length; i++) {
    const lineNo = i + 1;
    // Trailing blanks stay until the value is known: inside quotes they belong to it.
    let line = lines[i]!.trimStart();
    if (line.trim() === "" || line.startsWith("#")) continue;
    line = line.replace(/^export[ \t]+/, "");
    const eq = line.indexOf("=");
    if (eq < 0) {
      issues.push({ line: lineNo, reason: "no-equals" });
      continue;
    }
    const name = line.slice(0, eq).trim();
    if (!NAME.test(name)) {
      issues.push({ line: lineNo, reason: "invalid-name" });
      continue;
    }
    let raw = line.slice(eq + 1).replace(/^[ \t]+/, "");
    let value: string;
    const quote = raw[0];
    if (quote === '"' || quote === "'" || quote === "`") {
      // The value may run over the following lines until its closing quote.
      let end = closingQuote(raw, 1, quote);
      let last = i;
      while (end < 0 && last + 1 < lines.length) {
        last++;
        raw += `\n${lines[last]!}`;
        end = closingQuote(raw, 1, quote);
      }
      // A quote on a later line closes the value only when nothing but blanks or a comment follows it there;
      // otherwise it is another line's own quote (the next variable's value, say), not this one's end.
      const rest = end < 0 ? "" : raw.slice(end + 1).trim();
      if (end < 0 || (last > i && rest !== "" && !rest.startsWith("#"))) {
        // Nothing closes it: report it and read the following lines as their own.
        issues.push({ line: lineNo, name, reason: "unterminated" });
        continue;
      }
      i = last;
      value = raw.slice(1, end);
      if (quote === '"') value = value.replace(/\\([nrt"\\])/g, (_m, c: string) => ESCAPES[c]!);
    } else {
      value = raw.replace(/(^|[ \t])#.*$/, "").replace(/[ \t]+$/, "");
    }
    if (value === "" || [...value].length > 1024) {
      issues.push({ line: lineNo, name, reason: value === "" ? "empty" : "too-long" });
      found.delete(name);
      continue;
    }
    const earlier = found.get(name);
    if (earlier) {
      issues.push({ line: earlier.line, name, reason: "duplicate" });
      found.delete(name);
    }
    found.set(name, { name, value, line: lineNo });
  }
  return { entries: [...found.values()], issues };
}

/** The title of an entry's login: the optional prefix, " · " and the name. */
export function envLoginTitle(name: string, prefix = ""): string {
  const p = prefix.trim();
  return p === "" ? name : `${p} · ${name}`;
}

/** One API-key login per chosen entry, ready for `commitImport`; each row is the entry's line. */
export function envImportRows(entries: readonly EnvEntry[], options: { prefix?: string; folderPath?: readonly string[] } = {}): ImportRow[] {
  return entries.map((e) => ({
    row: e.line,
    kind: "apiKey",
    title: cut(envLoginTitle(e.name, options.prefix), 200),
    username: "",
    password: e.value,
    urls: [],
    notes: "",
    totp: null,
    folderPath: [...(options.folderPath ?? [])],
    favorite: false,
    tags: [],
    reprompt: false,
    warnings: [],
  }));
}

/** The names to leave unselected: their title is already an API key's in the vault. */
export function envNamesPresent(entries: readonly EnvEntry[], apiKeyTitles: Iterable<string>, prefix = ""): Set<string> {
  const titles = new Set(apiKeyTitles);
  return new Set(entries.filter((e) => titles.has(envLoginTitle(e.name, prefix))).map((e) => e.name));
}
