import { SdkError } from "../api/errors";
import { folderPathOf, openExportFile, sealExportFile, utcDate, EXPORT_FORMAT, type ExportCipher, type ExportedFile } from "../codes/export_file";
import { isObject, parseJson, readText, wipe } from "../codes/importers/common";
import { OtpError } from "../codes/otp_error";
import { tryParseOtpauthUri } from "../codes/otpauth_uri";
import { attachmentMimeFor } from "../passwords/attachment_file";
import { loginPlaintext, newLoginRecord, parseLoginRecord, type LoginInput, type LoginRecord } from "../passwords/login_record";
import { duplicateKey } from "../passwords/login_urls";
import type { AttachmentFile } from "../passwords/space_attachments";
import type { LoginEntry } from "../passwords/space_content";
import type { SpaceLogins } from "../passwords/space_logins";
import { envNamesPresent, type EnvEntry } from "./env_file";
import type { ImportRow, SkippedRow } from "./import_row";
import { readOnePux, readOnePuxFile, onePuxEntries } from "./onepux";
import { readPasswordCsv, type CsvMapping, type CsvSource } from "./password_csv";
import { PLAIN_EXPORT_WORD, writePlainCsv } from "./plain_csv";

export interface ImportPreview {
  format: CsvSource | "1pux";
  rows: ImportRow[];
  skipped: SkippedRow[];
  duplicates: { row: number; duplicateOf: string | null }[];
  attachmentsSkipped?: number;
  attachmentsToImport?: number;
}

export type TotpChoice = "link" | "embed" | "skip";

export interface CommitOptions {
  vaultId: string;
  skipRows?: readonly number[];
  onProgress?: (done: number, total: number) => void;
  totp?: TotpChoice;
  codesVaultId?: string;
}

export interface CommitResult {
  created: number;
  failed: { row: number; code: string }[];
  items: { row: number; itemId: string; vaultId?: string }[];
  /** Private folder vaults the import made, and the admins who did not get their key; only when it made some. */
  privateFolders?: { created: number; grantsFailed: number };
}

/** An encrypted export's import: `created` and `invalid` as counts, and each login by its place in the file. */
export interface EncryptedImportResult {
  created: number;
  invalid: number;
  failed: { row: number; code: string }[];
  items: { row: number; itemId: string }[];
}

/** Where a row's login goes: a vault (the target or a private folder vault of it) and a folder in it. */
interface Place {
  vaultId: string;
  folderId: string | null;
}

/** Rows written per request: the service takes 25 writes at a time, three requests at once. */
export const IMPORT_BATCH = 75;
export const ENCRYPTED_EXPORT_SCHEMA = 3;

const codeOf = (e: unknown, fallback = "INVALID"): string => (typeof (e as { code?: unknown })?.code === "string" ? (e as { code: string }).code : fallback);

/** A bare secret as an otpauth URI labelled with the login's title and user name. */
export function totpUri(code: string, title: string, username: string): string {
  if (code.toLowerCase().startsWith("otpauth://")) return code;
  const issuer = title.trim() || "Importado";
  const label = encodeURIComponent(issuer) + (username ? `:${encodeURIComponent(username)}` : "");
  return `otpauth://totp/${label}?secret=${encodeURIComponent(code.replace(/\s/g, ""))}&issuer=${encodeURIComponent(issuer)}`;
}

/** What the transfers use of the passwords space. */
export interface TransferSpace {
  readonly content: { newId(): string; bulkWrites<T>(run: () => Promise<T>): Promise<T> };
  readonly logins: Pick<SpaceLogins, "writeBatch" | "record" | "codes">;
  listLogins(opts: { vaultId?: string; mobile?: boolean }): LoginEntry[];
  listFolders(vaultId: string): { folderId: string; name: string; parentId: string | null }[];
  listVaults(): { vaultId: string; type: string; role: string; blocked: boolean; name: string | null; parentVaultId: string | null; parentFolderId: string | null; newFoldersPrivate: boolean }[];
  addFolder(
    vaultId: string,
    input: { name: string; parentId: string | null },
  ): Promise<{ private: false; folderId: string } | { private: true; vaultId: string; shares: readonly unknown[] }>;
  addAttachment(vaultId: string, itemId: string, file: AttachmentFile): Promise<unknown>;
  writableVault(vaultId: string): unknown;
  reauthenticate(password: string): Promise<void>;
  flags(): { attachments: boolean };
  currentMode(): string | null;
  now(): number;
  writerDeviceId(): string;
}

/** Import and export of the passwords space: previews, the batched commit, attachments and both exports. */
export class SpaceTransfer {
  /** Tests put a fast cipher in place of Argon2id; the files stay the same. */
  cipher: ExportCipher | undefined;

  constructor(private readonly space: TransferSpace) {}

  private duplicates(rows: readonly ImportRow[], vaultId: string): ImportPreview["duplicates"] {
    const known = new Map<string, string>();
    for (const e of this.space.listLogins({ vaultId, mobile: true })) {
      const key = duplicateKey(e.login as { urls?: ImportRow["urls"]; username?: string });
      if (!known.has(key)) known.set(key, e.itemId);
    }
    const seen = new Set<string>();
    const out: ImportPreview["duplicates"] = [];
    for (const r of rows) {
      const key = duplicateKey(r);
      // A row with neither a site nor a user name has nothing to compare.
      if (key === "\u0000") continue;
      const of = known.get(key);
      if (of !== undefined) out.push({ row: r.row, duplicateOf: of });
      else if (seen.has(key)) out.push({ row: r.row, duplicateOf: null });
      seen.add(key);
    }
    return out;
  }

  previewImport(text: string, options: { vaultId: string; mapping?: CsvMapping; format?: CsvSource }): ImportPreview {
    const read = readPasswordCsv(text, { ...(options.mapping ? { mapping: options.mapping } : {}), ...(options.format ? { format: options.format } : {}) });
    return { format: read.format, rows: read.rows, skipped: read.skipped, duplicates: this.duplicates(read.rows, options.vaultId) };
  }

  previewImportOnePux(bytes: Uint8Array, options: { vaultId: string }): ImportPreview {
    const read = readOnePux(bytes, { attachments: this.space.flags().attachments });
    return {
      format: "1pux",
      rows: read.rows,
      skipped: read.skipped,
      duplicates: this.duplicates(read.rows, options.vaultId),
      attachmentsSkipped: read.attachmentsSkipped,
      attachmentsToImport: read.attachmentsToImport,
    };
  }

  /**
   * Where a row with this folder path goes: levels reuse a folder of the same name under the same parent or make
   * one; in a vault whose new folders are private, the first level is a private folder vault of the target (one
   * of that name the user owns is taken again) and the rest goes into it. What the import makes is remembered by
   * its path.
   */
  private async placeFor(target: string, privateFirst: boolean, path: readonly string[], made: Map<string, Promise<Place>>, tally: { created: number; grantsFailed: number }): Promise<Place> {
    let place: Place = { vaultId: target, folderId: null };
    for (let depth = 1; depth <= path.length; depth++) {
      const key = JSON.stringify(path.slice(0, depth).map((n) => [...n.trim()].slice(0, 64).join("")));
      const name = [...path[depth - 1]!.trim()].slice(0, 64).join("") || "Carpeta";
      const at: Place = place;
      let next = made.get(key);
      if (!next) {
        const created = (async (): Promise<Place> => {
          if (depth === 1 && privateFirst) {
            // Only one's own: another member's private folder of that name would show them these logins.
            const own = this.space
              .listVaults()
              .find((v) => v.parentVaultId === target && v.parentFolderId === null && v.name === name.normalize("NFC") && v.role === "owner" && !v.blocked);
            if (own) return { vaultId: own.vaultId, folderId: null };
          } else {
            const existing = this.space.listFolders(at.vaultId).find((f) => f.parentId === at.folderId && f.name === name);
            if (existing) return { vaultId: at.vaultId, folderId: existing.folderId };
          }
          const folder = await this.space.addFolder(at.vaultId, { name, parentId: at.folderId });
          if (!folder.private) return { vaultId: at.vaultId, folderId: folder.folderId };
          tally.created++;
          tally.grantsFailed += folder.shares.filter((g) => (g as { status?: unknown }).status === "failed").length;
          return { vaultId: folder.vaultId, folderId: null };
        })();
        made.set(key, created);
        // A failed creation is tried again by the next row that needs it.
        created.catch(() => made.delete(key));
        next = created;
      }
      place = await next;
    }
    return place;
  }

  commitImport(rows: readonly ImportRow[], options: CommitOptions): Promise<CommitResult> {
    return this.space.content.bulkWrites(() => this.commitRows(rows, options));
  }

  private async commitRows(rows: readonly ImportRow[], options: CommitOptions): Promise<CommitResult> {
    const skip = new Set(options.skipRows ?? []);
    const todo = rows.filter((r) => !skip.has(r.row));
    const total = todo.length;
    const result: CommitResult = { created: 0, failed: [], items: [] };
    let done = 0;
    const tick = () => options.onProgress?.(++done, total);
    options.onProgress?.(0, total);
    const mode: TotpChoice = options.totp ?? (this.space.currentMode() === "combined" ? "embed" : "link");
    if (mode === "link" && !options.codesVaultId && todo.some((r) => r.totp)) throw new SdkError("INVALID_INPUT", "codesVaultId required to link TOTP");
    const { vaultId } = options;
    try {
      this.space.writableVault(vaultId);
    } catch (e) {
      for (const r of todo) {
        result.failed.push({ row: r.row, code: codeOf(e) });
        tick();
      }
      return result;
    }
    const made = new Map<string, Promise<Place>>();
    const tally = { created: 0, grantsFailed: 0 };
    const targetSummary = this.space.listVaults().find((v) => v.vaultId === vaultId);
    const privateFirst = !!targetSummary && targetSummary.type !== "personal" && targetSummary.newFoldersPrivate;
    const device = this.space.writerDeviceId();
    // Rows wait for their batch grouped by the vault they go to.
    let waiting = new Map<string, { row: number; itemId: string; record: LoginRecord }[]>();
    let count = 0;
    const flush = async () => {
      const groups = waiting;
      waiting = new Map();
      count = 0;
      for (const [to, batch] of groups) {
        const byItem = new Map(batch.map((w) => [w.itemId, w.row]));
        const r = await this.space.logins.writeBatch(to, batch.map((w) => ({ itemId: w.itemId, baseVersion: 0, record: w.record })), tick);
        for (const ok of r.ok) {
          result.created++;
          result.items.push({ row: byItem.get(ok.itemId)!, itemId: ok.itemId, ...(to === vaultId ? {} : { vaultId: to }) });
        }
        for (const f of r.failed) result.failed.push({ row: byItem.get(f.itemId)!, code: f.code });
      }
    };
    for (const row of todo) {
      try {
        const place = row.folderPath.length > 0 ? await this.placeFor(vaultId, privateFirst, row.folderPath, made, tally) : { vaultId, folderId: null };
        const input: LoginInput = {
          title: row.title.trim() || "Sin título",
          username: row.username,
          password: row.password,
          urls: row.urls,
          notes: [...row.notes].slice(0, 4000).join(""),
          folderId: place.folderId,
          tags: row.tags,
          favorite: row.favorite,
          reprompt: row.reprompt,
        };
        if (row.kind) input.kind = row.kind;
        if (row.fields) input.fields = row.fields;
        if (row.totp && mode !== "skip") {
          const uri = totpUri(row.totp, row.title, row.username);
          if (mode === "embed") input.totp = { mode: "embedded", uri };
          else input.totp = await this.linkCode(uri, options.codesVaultId!);
        }
        const list = waiting.get(place.vaultId) ?? [];
        list.push({ row: row.row, itemId: this.space.content.newId(), record: newLoginRecord(input, device, new Date(this.space.now()).toISOString()) });
        waiting.set(place.vaultId, list);
        count++;
      } catch (e) {
        result.failed.push({ row: row.row, code: codeOf(e) });
        tick();
      }
      if (count >= IMPORT_BATCH) await flush();
    }
    await flush();
    result.failed.sort((a, b) => a.row - b.row);
    if (tally.created > 0) result.privateFolders = tally;
    return result;
  }

  private async linkCode(uri: string, codesVaultId: string): Promise<{ mode: "linked"; vaultId: string; itemId: string }> {
    const codes = this.space.logins.codes;
    const service = codes.vaults();
    if (!codes.unlocked() || !service) throw new SdkError("LOCKED", "Desbloquea Códigos");
    const parsed = tryParseOtpauthUri(uri, this.space.now());
    if (!parsed.ok) throw new SdkError("INVALID_INPUT", parsed.error.message, { details: { code: parsed.error.code } });
    const ref = await service.createItem(codesVaultId, parsed.item);
    return { mode: "linked", vaultId: ref.vaultId, itemId: ref.itemId };
  }

  async importOnePuxAttachments(
    bytes: Uint8Array,
    rows: readonly ImportRow[],
    items: CommitResult["items"],
    options: { vaultId: string; onProgress?: (done: number, total: number) => void },
  ): Promise<{ attached: number; failed: { name: string; code: string }[] }> {
    const out = { attached: 0, failed: [] as { name: string; code: string }[] };
    if (!this.space.flags().attachments) return out;
    const byRow = new Map(rows.map((r) => [r.row, r]));
    const work = items.flatMap((it) => (byRow.get(it.row)?.attachments ?? []).map((a) => ({ it, a })));
    if (work.length === 0) return out;
    const entries = onePuxEntries(bytes);
    let done = 0;
    options.onProgress?.(0, work.length);
    for (const { it, a } of work) {
      let file: Uint8Array | null = null;
      try {
        file = readOnePuxFile(bytes, entries, a.entry);
        await this.space.addAttachment(it.vaultId ?? options.vaultId, it.itemId, { name: a.name, mime: attachmentMimeFor(a.name), bytes: file });
        out.attached++;
      } catch (e) {
        out.failed.push({ name: a.name, code: codeOf(e, "ATTACHMENT_FAILED") });
      } finally {
        wipe(file);
      }
      options.onProgress?.(++done, work.length);
    }
    return out;
  }

  /** The `.env` names the import page leaves unselected: a login of that title is already an API key in the vault. */
  envNamesPresent(entries: readonly EnvEntry[], vaultId: string, prefix = ""): Set<string> {
    const titles = this.space.listLogins({ vaultId, mobile: true }).filter((e) => e.login.kind === "apiKey").map((e) => String(e.login.title));
    return envNamesPresent(entries, titles, prefix);
  }

  private chosenLogins(vaultIds?: readonly string[]): LoginEntry[] {
    const ids = vaultIds && vaultIds.length > 0 ? new Set(vaultIds) : null;
    return this.space.listLogins({ mobile: true }).filter((e) => !ids || ids.has(e.vaultId));
  }

  private folderNames(vaultId: string): Map<string, { name: string; parentId: string | null }> {
    return new Map(this.space.listFolders(vaultId).map((f) => [f.folderId, f]));
  }

  async exportEncrypted(options: { password: string; exportPassword: string; vaultIds?: readonly string[] }): Promise<ExportedFile> {
    await this.space.reauthenticate(options.password);
    if (!options.exportPassword) throw new OtpError("PASSWORD_REQUIRED", "An export password is required");
    const folders = new Map<string, Map<string, { name: string; parentId: string | null }>>();
    const logins = this.chosenLogins(options.vaultIds).map((e) => {
      const rec = this.space.logins.record(e);
      const { attachments: _files, ...body } = loginPlaintext(rec);
      const names = folders.get(e.vaultId) ?? this.folderNames(e.vaultId);
      folders.set(e.vaultId, names);
      const folder = rec.folderId ? names.get(rec.folderId) : undefined;
      return { ...body, folderId: null, folderPath: folder ? [folder.name] : [] };
    });
    const { bytes, createdAt } = await sealExportFile({ schema: ENCRYPTED_EXPORT_SCHEMA, logins }, options.exportPassword, { now: this.space.now(), ...(this.cipher ? { cipher: this.cipher } : {}) });
    return { fileName: `morvalen-contrasenas-${utcDate(createdAt)}.tavimoro`, mimeType: "application/json", bytes };
  }

  async exportPlainCsv(options: { password: string; confirmation: string; vaultIds?: readonly string[] }): Promise<string> {
    if (options.confirmation !== PLAIN_EXPORT_WORD) throw new SdkError("INVALID_INPUT", "Escribe EXPORTAR para confirmar");
    await this.space.reauthenticate(options.password);
    const folders = new Map<string, Map<string, { name: string; parentId: string | null }>>();
    const logins = this.chosenLogins(options.vaultIds).map((e) => {
      const rec = this.space.logins.record(e);
      const names = folders.get(e.vaultId) ?? this.folderNames(e.vaultId);
      folders.set(e.vaultId, names);
      return { record: rec, folderPath: folderPathOf(rec.folderId, names) };
    });
    return writePlainCsv(logins, { confirmation: options.confirmation, reauthenticated: true });
  }

  /**
   * The logins of an encrypted export, each a new login at the vault's root, written in batches as the CSV
   * import writes its rows. `row` is the login's place in the file, from 1: what was saved, and what was not
   * and why (INVALID for a login that does not read as one; `invalid` counts those).
   */
  importEncrypted(file: string | Uint8Array, exportPassword: string, vaultId: string): Promise<EncryptedImportResult> {
    return this.space.content.bulkWrites(() => this.importEncryptedLogins(file, exportPassword, vaultId));
  }

  private async importEncryptedLogins(file: string | Uint8Array, exportPassword: string, vaultId: string): Promise<EncryptedImportResult> {
    const notExport = () => new OtpError("INVALID_FORMAT", "Not a .tavimoro export");
    let parsed: unknown;
    try {
      parsed = parseJson(readText(file));
    } catch {
      throw notExport();
    }
    if (!isObject(parsed) || parsed.format !== EXPORT_FORMAT || parsed.version !== 1 || typeof parsed.blob !== "string") throw notExport();
    const plain = await openExportFile(parsed, exportPassword, this.cipher);
    if (!isObject(plain) || plain.schema !== ENCRYPTED_EXPORT_SCHEMA || !Array.isArray(plain.logins)) throw new OtpError("INVALID_FORMAT", "Not a Contraseñas export");
    this.space.writableVault(vaultId);
    const device = this.space.writerDeviceId();
    const result: EncryptedImportResult = { created: 0, invalid: 0, failed: [], items: [] };
    let batch: { row: number; itemId: string; record: LoginRecord }[] = [];
    const flush = async () => {
      const writes = batch;
      batch = [];
      if (writes.length === 0) return;
      const rowOf = new Map(writes.map((w) => [w.itemId, w.row]));
      const r = await this.space.logins.writeBatch(vaultId, writes.map((w) => ({ itemId: w.itemId, baseVersion: 0, record: w.record })), () => undefined);
      for (const ok of r.ok) {
        result.created++;
        result.items.push({ row: rowOf.get(ok.itemId)!, itemId: ok.itemId });
      }
      for (const f of r.failed) result.failed.push({ row: rowOf.get(f.itemId)!, code: f.code });
    };
    let row = 0;
    for (const raw of plain.logins) {
      row++;
      try {
        if (!isObject(raw)) throw new Error("not a login");
        const { folderPath: _path, attachments: _files, ...rest } = raw;
        const record = parseLoginRecord({ ...rest, folderId: null, deviceId: device });
        if (record.deleted) throw new Error("a deleted login");
        batch.push({ row, itemId: this.space.content.newId(), record });
      } catch {
        result.invalid++;
        result.failed.push({ row, code: "INVALID" });
        continue;
      }
      if (batch.length >= IMPORT_BATCH) await flush();
    }
    await flush();
    result.failed.sort((a, b) => a.row - b.row);
    return result;
  }
}
