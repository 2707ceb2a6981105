import { BlobPurpose } from "../crypto/blob_purpose";
import { BLOB_HEADER_BYTES, BLOB_NONCE_BYTES, BLOB_TAG_BYTES } from "../crypto/blob_header";
import { openBlob, sealBlob } from "../crypto/envelope";
import { derivePasswordKey } from "../crypto/password_key";
import { initCrypto, randomBytes } from "../crypto/sodium";
import { guarded, ImportCollector, isObject, parseJson, readText, shownValue, wipe, type ImportResult } from "./importers/common";
import type { FolderDef } from "./import_folders";
import { OtpError } from "./otp_error";
import { isoTime, type OtpItem } from "./otp_item";
import { decodeOtpRecord, encodeOtpRecord } from "./otp_record";
import { decodeBase64, encodeBase64, encodeUtf8 } from "./text_encodings";
import { compareSortKeys } from "./sort_key";

export const EXPORT_FORMAT = "tavimoro-export";
export const EXPORT_CONTEXT = "tavimoro/export";
export const EXPORT_KDF_VERSION = 1;

export interface ExportFolder {
  folderId: string;
  name: string;
  parentId: string | null;
  color: string | null;
  icon: string | null;
  sortKey: string;
}

/** Key derivation and sealing of the file; tests put a fast one in place of Argon2id. */
export interface ExportCipher {
  deriveKey(password: string, salt: Uint8Array): Promise<Uint8Array>;
  seal(key: Uint8Array, plaintext: Uint8Array, context: readonly string[]): Uint8Array;
  open(key: Uint8Array, blob: Uint8Array, context: readonly string[]): Uint8Array;
}

export const defaultExportCipher: ExportCipher = {
  async deriveKey(password, salt) {
    await initCrypto();
    return derivePasswordKey(password, salt, { kdfVersion: EXPORT_KDF_VERSION });
  },
  seal: (key, plaintext, context) => sealBlob(key, plaintext, { purpose: BlobPurpose.Export, keyEpoch: 0, context }),
  open: (key, blob, context) => openBlob(key, blob, { purpose: BlobPurpose.Export, context }),
};

export interface ExportedFile {
  fileName: string;
  mimeType: string;
  bytes: Uint8Array;
}

export const utcDate = (at: string) => at.slice(0, 10);

function context(exportId: string, createdAt: string): string[] {
  const fields = [EXPORT_CONTEXT, exportId, createdAt];
  if (fields.some((f) => encodeUtf8(f).length > 0xffff)) throw new OtpError("INVALID_FORMAT", "AAD field too long");
  return fields;
}

/** The names from the root down to the folder, stopping at a repeat or a folder not given. */
export function folderPathOf(folderId: string | null | undefined, byId: ReadonlyMap<string, { name: string; parentId: string | null }>): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  let id = folderId ?? null;
  while (id !== null && !seen.has(id)) {
    const f = byId.get(id);
    if (!f) break;
    seen.add(id);
    names.unshift(f.name);
    id = f.parentId;
  }
  return names;
}

export async function exportEncrypted(
  items: readonly OtpItem[],
  password: string,
  options: { folders?: readonly ExportFolder[]; now?: Date | number; cipher?: ExportCipher } = {},
): Promise<ExportedFile> {
  if (!password) throw new OtpError("PASSWORD_REQUIRED", "An export password is required");
  let plain: unknown;
  if (options.folders) {
    const byId = new Map(options.folders.map((f) => [f.folderId, f]));
    plain = {
      schema: 2,
      folders: options.folders.map((f) => ({ folderId: f.folderId, name: f.name, parentId: f.parentId, color: f.color, icon: f.icon, sortKey: f.sortKey })),
      items: items.map((it) => {
        const rec = encodeOtpRecord(it);
        const inExport = typeof it.folderId === "string" && byId.has(it.folderId);
        return { ...rec, folderId: inExport ? it.folderId : null, folderPath: folderPathOf(it.folderId, byId) };
      }),
    };
  } else {
    plain = {
      schema: 1,
      items: items.map((it) => {
        const rec = encodeOtpRecord(it);
        delete rec.folderId;
        return rec;
      }),
    };
  }
  const { bytes, createdAt: at } = await sealExportFile(plain, password, { ...(options.now === undefined ? {} : { now: options.now }), ...(options.cipher ? { cipher: options.cipher } : {}) });
  return { fileName: `morvalen-${utcDate(at)}.tavimoro`, mimeType: "application/json", bytes };
}

/**
 * Seals a plaintext into the export container: a fresh salt, the password's key and the envelope bound to the
 * file's id and time. The serialised plaintext is wiped afterwards.
 */
export async function sealExportFile(
  plain: unknown,
  password: string,
  options: { exportId?: string; createdAt?: string; now?: Date | number; cipher?: ExportCipher } = {},
): Promise<{ bytes: Uint8Array; createdAt: string }> {
  if (!password) throw new OtpError("PASSWORD_REQUIRED", "An export password is required");
  const cipher = options.cipher ?? defaultExportCipher;
  await initCrypto();
  const exportId = options.exportId ?? encodeBase64(randomBytes(16), true);
  const createdAt = options.createdAt ?? isoTime(options.now ?? Date.now());
  const salt = randomBytes(16);
  const ctx = context(exportId, createdAt);
  const plainBytes = encodeUtf8(JSON.stringify(plain));
  let key: Uint8Array | undefined;
  try {
    key = await cipher.deriveKey(password, salt);
    const blob = cipher.seal(key, plainBytes, ctx);
    const file = {
      format: EXPORT_FORMAT,
      version: 1,
      exportId,
      createdAt,
      kdf: { kdfVersion: EXPORT_KDF_VERSION, salt: encodeBase64(salt, true) },
      blob: encodeBase64(blob, true),
    };
    return { bytes: encodeUtf8(JSON.stringify(file)), createdAt };
  } finally {
    wipe(key, plainBytes);
  }
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function readFolders(list: unknown): { byId: Map<string, ExportFolder>; order: ExportFolder[] } {
  const byId = new Map<string, ExportFolder>();
  const order: ExportFolder[] = [];
  if (Array.isArray(list)) {
    for (const f of list) {
      if (!isObject(f) || typeof f.folderId !== "string" || typeof f.name !== "string") continue;
      const folder = { folderId: f.folderId, name: f.name, parentId: text(f.parentId), color: text(f.color), icon: text(f.icon), sortKey: text(f.sortKey) ?? "" };
      if (!byId.has(folder.folderId)) order.push(folder);
      byId.set(folder.folderId, folder);
    }
  }
  return { byId, order };
}

/**
 * The plaintext of an export file whose format and version were checked: every check of the container in
 * order, then the JSON inside. A wrong password and an edited file both come back as TAMPERED.
 */
export async function openExportFile(file: Record<string, unknown>, password: string | undefined, cipherGiven?: ExportCipher): Promise<unknown> {
  const kdf = file.kdf;
  if (!isObject(kdf) || typeof kdf.kdfVersion !== "number" || typeof file.blob !== "string") {
    throw new OtpError("INVALID_FORMAT", "Malformed .tavimoro export");
  }
  if (!password) throw new OtpError("PASSWORD_REQUIRED", "Enter the export password");
  const salt = decodeBase64(typeof kdf.salt === "string" ? kdf.salt : "");
  const blob = decodeBase64(file.blob);
  if (blob.length < 7 + BLOB_NONCE_BYTES + BLOB_TAG_BYTES) throw new OtpError("TAMPERED", "Export blob is truncated");
  if (blob[0] !== 1 || blob[1] !== 1) throw new OtpError("UNSUPPORTED_VERSION", "Unsupported export blob version");
  if (blob[2] !== BlobPurpose.Export) throw new OtpError("TAMPERED", "Blob purpose is not export");
  if (kdf.kdfVersion !== EXPORT_KDF_VERSION) throw new OtpError("UNSUPPORTED_KDF", `Unknown export kdfVersion ${String(kdf.kdfVersion)}`);
  if (salt.length !== 16) throw new OtpError("INVALID_FORMAT", "Invalid export salt");
  const ctx = context(typeof file.exportId === "string" ? file.exportId : "", typeof file.createdAt === "string" ? file.createdAt : "");
  const cipher = cipherGiven ?? defaultExportCipher;
  let key: Uint8Array | undefined;
  let plainBytes: Uint8Array | undefined;
  try {
    key = await cipher.deriveKey(password, salt);
    try {
      plainBytes = cipher.open(key, blob, ctx);
    } catch {
      throw new OtpError("TAMPERED", "Authentication failed: wrong password or modified file");
    }
    return parseJson(readText(plainBytes));
  } finally {
    wipe(key, plainBytes);
  }
}

export function importExportFile(bytes: Uint8Array, options: { password?: string; now?: Date | number; cipher?: ExportCipher } = {}): Promise<ImportResult> {
  return guarded("tavimoro", async () => {
    const file = parseJson(readText(bytes));
    if (!isObject(file) || file.format !== EXPORT_FORMAT) throw new OtpError("INVALID_FORMAT", "Not a .tavimoro export");
    if (file.version !== 1) throw new OtpError("UNSUPPORTED_VERSION", `.tavimoro version ${shownValue(file.version)} is not supported`);
    const plain = await openExportFile(file, options.password, options.cipher);
    if (isObject(plain) && plain.schema === 3) throw new OtpError("UNSUPPORTED_VERSION", "This is a Contraseñas export: import it from Contraseñas");
    if (!isObject(plain) || (plain.schema !== 1 && plain.schema !== 2) || !Array.isArray(plain.items)) {
      throw new OtpError("INVALID_FORMAT", "Malformed .tavimoro plaintext");
    }
    const c = new ImportCollector("tavimoro", options.now);
    const schema2 = plain.schema === 2;
    const { byId, order } = readFolders(schema2 ? plain.folders : undefined);
    plain.items.forEach((raw: unknown, index: number) => {
      let path: string[] | null = null;
      let record = raw;
      if (isObject(raw)) {
        const { folderId, folderPath, ...rest } = raw;
        record = rest;
        if (schema2) {
          const known = typeof folderId === "string" && byId.has(folderId) ? folderPathOf(folderId, byId) : [];
          const own = Array.isArray(folderPath) ? folderPath.filter((n): n is string => typeof n === "string") : [];
          path = known.length > 0 ? known : own.length > 0 ? own : null;
        }
      }
      c.add(index, () => decodeOtpRecord(record), path);
    });
    if (!schema2) return c.result();
    const folderDefs: FolderDef[] = [...order]
      .sort((a, b) => compareSortKeys({ sortKey: a.sortKey, id: a.folderId }, { sortKey: b.sortKey, id: b.folderId }))
      .map((f) => ({ path: folderPathOf(f.folderId, byId), color: f.color, icon: f.icon }))
      .filter((d) => d.path.length > 0);
    return c.result({ folderDefs });
  });
}
