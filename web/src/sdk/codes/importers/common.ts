import { decodeBase32 } from "../base32";
import { OtpError, isOtpError, type Warning } from "../otp_error";
import { newOtpItem, validateOtpItem, type OtpAlgorithm, type OtpItem, type OtpItemInit } from "../otp_item";
import { decodeUtf8 } from "../text_encodings";
import type { FolderDef } from "../import_folders";
import type { KdfRunner } from "./kdf";

export type ImportSource =
  | "aegis"
  | "2fas"
  | "otpauth-list"
  | "ente"
  | "bitwarden"
  | "steam-desktop-authenticator"
  | "google-authenticator"
  | "tavimoro";

export interface ImportIssue {
  code: string;
  message: string;
  index?: number;
}

export interface ImportResult {
  source: ImportSource;
  items: OtpItem[];
  warnings: ImportIssue[];
  errors: ImportIssue[];
  /** Per item, its group names from the root, or null; present only when some item has one. */
  folderPaths?: (string[] | null)[];
  folderDefs?: FolderDef[];
  /** Per item, its entry's position in the source (the `index` of its warnings). */
  indexes?: number[];
}

export interface AesBackend {
  /** AES-GCM with a 128-bit tag at the end of `ciphertext`; rejects when authentication fails. */
  gcmDecrypt(key: Uint8Array, nonce: Uint8Array, ciphertext: Uint8Array): Promise<Uint8Array>;
  /** AES-CBC with PKCS#7 padding; rejects on bad padding. */
  cbcDecrypt(key: Uint8Array, iv: Uint8Array, ciphertext: Uint8Array): Promise<Uint8Array>;
}

export interface ImportOptions {
  password?: string;
  /** Share of the slow key derivation done, from 0 to 1. */
  onProgress?: (fraction: number) => void;
  aes?: AesBackend;
  /** Where the slow derivations run; the pages pass one backed by a worker. */
  kdf?: KdfRunner;
  now?: Date | number;
  /** The bytes of the Steam Desktop Authenticator manifest.json. */
  manifest?: Uint8Array;
}

const NO_WEBCRYPTO = "WebCrypto is not available; inject an AesBackend";

function subtle(): SubtleCrypto {
  const s = (globalThis as { crypto?: Crypto }).crypto?.subtle;
  if (!s) throw new OtpError("CRYPTO_UNAVAILABLE", NO_WEBCRYPTO);
  return s;
}

const ab = (b: Uint8Array): ArrayBuffer => b.slice().buffer as ArrayBuffer;

export const webCryptoAes: AesBackend = {
  async gcmDecrypt(key, nonce, ciphertext) {
    const s = subtle();
    const k = await s.importKey("raw", ab(key), "AES-GCM", false, ["decrypt"]);
    return new Uint8Array(await s.decrypt({ name: "AES-GCM", iv: ab(nonce), tagLength: 128 }, k, ab(ciphertext)));
  },
  async cbcDecrypt(key, iv, ciphertext) {
    const s = subtle();
    const k = await s.importKey("raw", ab(key), "AES-CBC", false, ["decrypt"]);
    return new Uint8Array(await s.decrypt({ name: "AES-CBC", iv: ab(iv) }, k, ab(ciphertext)));
  },
};

/** A decryption whose failure becomes the given error; a missing WebCrypto stays its own error. */
export async function openOr<T>(run: () => Promise<T>, code: string, message: string): Promise<T> {
  try {
    return await run();
  } catch (e) {
    if (isOtpError(e) && e.code === "CRYPTO_UNAVAILABLE") throw e;
    throw new OtpError(code, message);
  }
}

export function wipe(...buffers: (Uint8Array | null | undefined)[]): void {
  for (const b of buffers) b?.fill(0);
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Strict UTF-8 with a leading byte-order mark dropped. */
export function readText(input: Uint8Array | string): string {
  const text = typeof input === "string" ? input : decodeUtf8(input);
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    if (e instanceof SyntaxError) throw new OtpError("INVALID_FORMAT", "File is not valid JSON");
    throw e;
  }
}

/** Text or a number written in decimal; anything else reads as empty. */
export function textField(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}

/** A value from a file as a message shows it; String() throws on an object whose own `toString` is no function. */
export function shownValue(v: unknown): string {
  const text = v !== null && typeof v === "object" ? (JSON.stringify(v) ?? "") : String(v);
  return text.length > 40 ? `${text.slice(0, 40)}…` : text;
}

/** A finite number or text of decimal digits only; anything else takes the default. */
export function numberField(v: unknown, fallback: number): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && /^[0-9]+$/.test(v)) return Number(v);
  return fallback;
}

export function base32Secret(v: unknown): Uint8Array {
  const text = textField(v);
  if (text.trim() === "") throw new OtpError("MISSING_SECRET", "Missing secret");
  return decodeBase32(text);
}

export function algorithmField(v: unknown): OtpAlgorithm {
  const name = textField(v).toUpperCase().replace("-", "");
  if (name === "") return "SHA1";
  if (name === "SHA1" || name === "SHA256" || name === "SHA512") return name;
  throw new OtpError("UNSUPPORTED_ALGORITHM", `Unsupported algorithm ${name}`);
}

/** Collects the entries of one run; an entry's OtpError becomes its error, anything else propagates. */
export class ImportCollector {
  private readonly items: OtpItem[] = [];
  private readonly paths: (string[] | null)[] = [];
  private readonly indexes: number[] = [];
  private readonly warnings: ImportIssue[] = [];
  private readonly errors: ImportIssue[] = [];

  constructor(
    private readonly source: ImportSource,
    private readonly now: Date | number = Date.now(),
  ) {}

  add(index: number, build: () => OtpItem | OtpItemInit, folderPath?: readonly string[] | null): void {
    let item: OtpItem | undefined;
    const before = this.warnings.length;
    try {
      const built = build();
      item = "schema" in built ? (built as OtpItem) : newOtpItem(built, this.now);
      const checked = validateOtpItem(item);
      this.items.push(checked.item);
      this.paths.push(folderPath && folderPath.length > 0 ? [...folderPath] : null);
      this.indexes.push(index);
      // A reader that validated already reported these; the same finding is kept once.
      const seen = new Set(this.warnings.slice(before).map((w) => w.code));
      for (const w of checked.warnings) if (!seen.has(w.code)) this.warnings.push({ ...w, index });
    } catch (e) {
      if (!isOtpError(e)) throw e;
      item?.secret.fill(0);
      this.warnings.length = before;
      this.errors.push({ code: e.code, message: e.message, index });
    }
  }

  warn(index: number, warning: Warning): void {
    this.warnings.push({ code: warning.code, message: warning.message, index });
  }

  error(issue: ImportIssue): void {
    this.errors.push(issue);
  }

  skip(index: number, message: string): void {
    this.warnings.push({ code: "ENTRY_SKIPPED", message, index });
  }

  result(extra: Partial<Pick<ImportResult, "folderDefs">> = {}): ImportResult {
    const out: ImportResult = { source: this.source, items: this.items, warnings: this.warnings, errors: this.errors, indexes: this.indexes };
    if (this.paths.some((p) => p !== null)) out.folderPaths = this.paths;
    if (extra.folderDefs) out.folderDefs = extra.folderDefs;
    return out;
  }
}

/** Turns a whole-file OtpError into a result holding only that error. */
export async function guarded(source: ImportSource, run: () => Promise<ImportResult>): Promise<ImportResult> {
  try {
    return await run();
  } catch (e) {
    if (e instanceof SyntaxError) return failed(source, "INVALID_FORMAT", "File is not valid JSON");
    if (!isOtpError(e)) throw e;
    return failed(source, e.code, e.message);
  }
}

export function failed(source: ImportSource, code: string, message: string): ImportResult {
  return { source, items: [], warnings: [], errors: [{ code, message }] };
}
