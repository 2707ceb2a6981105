import { expand } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { decodeBase32 } from "../base32";
import { OtpError } from "../otp_error";
import { parseOtpauthUri } from "../otpauth_uri";
import { decodeBase64, encodeUtf8 } from "../text_encodings";
import { guarded, ImportCollector, isObject, openOr, parseJson, readText, shownValue, textField, webCryptoAes, wipe, type ImportOptions, type ImportResult } from "./common";
import { inThreadKdf } from "./kdf";
import { readCsv } from "../../transfer/csv";

const RESTRICTED =
  'This Bitwarden export is restricted to your Bitwarden account. In Bitwarden choose Tools > Export vault, format ".json (Encrypted)", export type "Password protected", set a file password, and import that file.';

interface Row {
  name: string;
  username: string;
  totp: string;
  notes: string;
  uris: string[];
  folder: string | null;
  collections: string[];
}

/** A CSV record whose quoting is broken: an error of its own entry, the others still read. */
const BROKEN = "broken" as const;

function csvRows(text: string): (Row | typeof BROKEN)[] {
  const read = readCsv(text);
  // Rows of nothing but empty cells carry no code.
  const all = [...read.records.filter((r) => r.cells.some((f) => f !== "")), ...read.invalid.map((x) => ({ line: x.line, cells: null }))].sort((a, b) => a.line - b.line);
  const [head, ...rest] = all;
  const header = (head?.cells ?? []).map((h) => h.trim().toLowerCase());
  if (!header.includes("login_totp")) throw new OtpError("INVALID_FORMAT", "Bitwarden CSV without login_totp column");
  const col = (r: string[], name: string) => {
    const i = header.indexOf(name);
    return i < 0 ? "" : (r[i] ?? "");
  };
  return rest.map(({ cells: r }): Row | typeof BROKEN => {
    if (r === null) return BROKEN;
    return {
      name: col(r, "name"),
      username: col(r, "login_username"),
      totp: col(r, "login_totp"),
      notes: col(r, "notes"),
      uris: col(r, "login_uri").split(/[,\r\n]+/).map((u) => u.trim()).filter((u) => u !== ""),
      folder: col(r, "folder").trim() || null,
      collections: [],
    };
  });
}

function names(list: unknown): Map<string, string> {
  const out = new Map<string, string>();
  if (Array.isArray(list)) for (const x of list) if (isObject(x)) out.set(textField(x.id), textField(x.name));
  return out;
}

function jsonRows(file: Record<string, unknown>): Row[] | undefined {
  if (!Array.isArray(file.items)) throw new OtpError("INVALID_FORMAT", "Bitwarden: missing items");
  const folders = names(file.folders);
  const collections = names(file.collections);
  const rows: (Row | undefined)[] = file.items.map((it: unknown) => {
    if (!isObject(it)) return undefined;
    const login = isObject(it.login) ? it.login : {};
    const uris = Array.isArray(login.uris) ? login.uris.map((u) => (isObject(u) ? textField(u.uri) : "")).filter((u) => u !== "") : [];
    const cols = Array.isArray(it.collectionIds)
      ? it.collectionIds.map((id) => collections.get(textField(id)) ?? "").filter((n) => n.trim() !== "")
      : [];
    return {
      name: textField(it.name),
      username: textField(login.username),
      totp: textField(login.totp),
      notes: textField(it.notes),
      uris,
      folder: folders.get(textField(it.folderId)) ?? null,
      collections: cols,
    };
  });
  return rows as Row[];
}

interface EncString {
  iv: Uint8Array;
  data: Uint8Array;
  mac: Uint8Array;
}

function encString(v: unknown): EncString {
  if (typeof v !== "string") throw new OtpError("INVALID_FORMAT", "Bitwarden: missing EncString");
  const m = /^2\.([^|]*)\|([^|]*)\|([^|]*)$/.exec(v);
  if (!m) throw new OtpError("UNSUPPORTED_KDF", "Bitwarden: unsupported EncString type (expected type 2)");
  return { iv: decodeBase64(m[1]!), data: decodeBase64(m[2]!), mac: decodeBase64(m[3]!) };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length;
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return diff === 0;
}

function inRange(v: unknown, lo: number, hi: number): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi;
}

async function decryptExport(file: Record<string, unknown>, options: ImportOptions): Promise<Record<string, unknown>> {
  if (options.password === undefined) throw new OtpError("PASSWORD_REQUIRED", "This Bitwarden export is password protected; enter its password");
  const validation = encString(file.encKeyValidation_DO_NOT_EDIT);
  const data = encString(file.data);
  if (typeof file.salt !== "string") throw new OtpError("INVALID_FORMAT", "Bitwarden: missing salt");
  const kdf = options.kdf ?? inThreadKdf;
  const pw = encodeUtf8(options.password);
  let key: Uint8Array | undefined;
  let encKey: Uint8Array | undefined;
  let macKey: Uint8Array | undefined;
  try {
    if (file.kdfType === 0) {
      if (!inRange(file.kdfIterations, 5000, 10000000)) throw new OtpError("UNSUPPORTED_KDF", "Bitwarden: invalid PBKDF2 iterations");
      key = await kdf.pbkdf2("SHA-256", pw, encodeUtf8(file.salt), file.kdfIterations, 32, options.onProgress);
    } else if (file.kdfType === 1) {
      const { kdfIterations: t, kdfMemory: m, kdfParallelism: p } = file;
      if (!inRange(t, 2, 100) || !inRange(m, 16, 1024) || !inRange(p, 1, 16)) {
        throw new OtpError("UNSUPPORTED_KDF", "Bitwarden: invalid Argon2id parameters");
      }
      key = await kdf.argon2id(pw, sha256(encodeUtf8(file.salt)), { iterations: t, memoryBytes: m * 1024 * 1024, parallelism: p, dkLen: 32 }, options.onProgress);
    } else {
      throw new OtpError("UNSUPPORTED_KDF", `Bitwarden: unsupported kdfType ${shownValue(file.kdfType)}`);
    }
    encKey = expand(sha256, key, encodeUtf8("enc"), 32);
    macKey = expand(sha256, key, encodeUtf8("mac"), 32);
    const open = async (s: EncString, code: string, message: string): Promise<Uint8Array> => {
      const body = new Uint8Array(s.iv.length + s.data.length);
      body.set(s.iv);
      body.set(s.data, s.iv.length);
      const mac = hmac(sha256, macKey!, body);
      if (!sameBytes(mac, s.mac)) throw new OtpError(code, message);
      return openOr(() => (options.aes ?? webCryptoAes).cbcDecrypt(encKey!, s.iv, s.data), "CORRUPT_PAYLOAD", "Bitwarden: decryption failed");
    };
    wipe(await open(validation, "WRONG_PASSWORD", "Wrong password"));
    const plain = await open(data, "MAC_MISMATCH", "Bitwarden: MAC verification failed");
    try {
      const inner = parseJson(readText(plain));
      if (!isObject(inner)) throw new OtpError("INVALID_FORMAT", "Bitwarden: invalid inner export");
      return inner;
    } finally {
      wipe(plain);
    }
  } finally {
    wipe(pw, key, encKey, macKey);
  }
}

/** Host names of the entry's addresses, without scheme, user part or a leading "www". */
function domainsOf(uris: readonly string[]): string[] {
  const out: string[] = [];
  for (const uri of uris) {
    let rest = uri.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
    rest = rest.split(/[/?#]/)[0] ?? "";
    rest = rest.slice(rest.lastIndexOf("@") + 1);
    let host = rest.replace(/:\d*$/, "").toLowerCase();
    host = host.replace(/^www\./, "");
    if (host.includes(".") && !out.includes(host)) out.push(host);
  }
  return out;
}

function folderPath(folder: string | null): string[] | null {
  if (folder === null || folder.trim() === "") return null;
  const parts = folder.split("/").map((p) => p.trim()).filter((p) => p !== "");
  return parts.length > 0 ? parts : [folder.trim()];
}

export function importBitwarden(input: Uint8Array | string, options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("bitwarden", async () => {
    const text = readText(input);
    let rows: (Row | typeof BROKEN | undefined)[];
    if (!text.trimStart().startsWith("{")) rows = csvRows(text);
    else {
      const file = parseJson(text);
      if (!isObject(file)) throw new OtpError("INVALID_FORMAT", "Not a Bitwarden export");
      if (file.encrypted === true && file.passwordProtected !== true) throw new OtpError("BITWARDEN_ACCOUNT_RESTRICTED", RESTRICTED);
      const plain = file.encrypted === true ? await decryptExport(file, options) : file;
      rows = jsonRows(plain) ?? [];
    }
    const now = options.now ?? Date.now();
    const c = new ImportCollector("bitwarden", now);
    rows.forEach((row, index) => {
      if (row === BROKEN) {
        c.error({ code: "INVALID_FORMAT", message: "Malformed CSV record", index });
        return;
      }
      if (!row || row.totp.trim() === "") return;
      const totp = row.totp.trim();
      const domains = domainsOf(row.uris);
      c.add(index, () => {
        if (/^(otpauth|steam):\/\//i.test(totp)) {
          const { item, warnings } = parseOtpauthUri(totp, now);
          for (const w of warnings) c.warn(index, w);
          return {
            ...item,
            issuer: item.issuer || row.name,
            account: item.account || row.username,
            notes: row.notes,
            tags: [...new Set([...item.tags, ...row.collections])],
            domains,
          };
        }
        return { type: "totp", issuer: row.name, account: row.username, secret: decodeBase32(totp), notes: row.notes, tags: row.collections, domains };
      }, folderPath(row.folder));
    });
    return c.result();
  });
}
