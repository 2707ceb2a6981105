import {
  base64urlDecode,
  base64urlEncode,
  BlobPurpose,
  decryptFolder,
  decryptItem,
  decryptTrustedIdentity,
  encryptFolder,
  encryptItem,
  encryptTrustedIdentity,
  isBlobPurpose,
  peekBlobPurpose,
  type RecordPayload,
} from "../crypto/index";
import { folderTombstone, isFolderTombstone, parseFolder, type FolderRecordBody } from "./folder";
import type { OtpItem } from "./otp_item";
import { decodeOtpRecord, encodeOtpRecord } from "./otp_record";
import { parsePreferences, type PreferencesItem } from "./preferences";
import { isNewerRecord, type RecordCodec, type RecordPlace, type Stamped } from "../sync/record_kind";

export { isNewerRecord, type RecordPlace };

export type DecodedRecord<Pin = unknown> =
  | (Stamped & { kind: "otp"; item: OtpItem })
  | (Stamped & { kind: "preferences"; prefs: PreferencesItem })
  | (Stamped & { kind: "tombstone"; folder?: { parentId: string | null } })
  | (Stamped & { kind: "folder"; folder: FolderRecordBody })
  | (Stamped & { kind: "trusted"; pin: Pin; raw: Record<string, unknown> })
  | (Stamped & { kind: "unknown"; raw: Record<string, unknown> });

export interface DecodeOptions<Pin> {
  /** Reads a pinned-identity record; null when it is not a valid pin. */
  readTrustedIdentity?: (raw: Record<string, unknown>) => Pin | null;
}

type Body = Record<string, unknown>;

/** The plaintext to encrypt for a decoded record, stamped with the writing device. */
export function recordBody(rec: DecodedRecord, deviceId: string): Body {
  switch (rec.kind) {
    case "otp":
      return { ...encodeOtpRecord(rec.item), updatedByDevice: deviceId };
    case "preferences":
      return { ...rec.prefs, updatedByDevice: deviceId };
    case "tombstone":
      return rec.folder
        ? { ...folderTombstone(rec.folder.parentId, rec.updatedAt, deviceId) }
        : { schema: 1, deleted: true, updatedAt: rec.updatedAt, updatedByDevice: deviceId };
    case "folder":
      return { ...rec.folder, deviceId };
    case "trusted":
    case "unknown":
      return { ...rec.raw, updatedByDevice: deviceId };
  }
}

/** Seals a record body with the purpose its type calls for; gives the base64url envelope. */
export function encryptRecord(vaultKey: Uint8Array, place: RecordPlace, body: Body): string {
  const ctx = { vaultId: place.vaultId, itemId: place.itemId, itemVersion: place.version, keyEpoch: place.keyEpoch };
  const payload = body as RecordPayload;
  let blob: Uint8Array;
  if (body.type === "trusted-identity") blob = encryptTrustedIdentity(vaultKey, ctx, payload);
  else if (body.type === "folder") blob = encryptFolder(vaultKey, { ...ctx, folderId: place.itemId }, payload);
  else blob = encryptItem(vaultKey, ctx, payload);
  return base64urlEncode(blob);
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function stamp(raw: Body, deviceKey: "updatedByDevice" | "deviceId"): Stamped {
  return { updatedAt: str(raw.updatedAt), device: str(raw[deviceKey]) };
}

/**
 * Opens and classifies one stored record. Null when this version cannot read the envelope (a
 * newer client wrote it), so the caller keeps it untouched; a decryption failure throws.
 */
export function decodeRecord<Pin = unknown>(
  vaultKey: Uint8Array,
  place: RecordPlace,
  envelope: string,
  options: DecodeOptions<Pin> = {},
): DecodedRecord<Pin> | null {
  const blob = base64urlDecode(envelope);
  const ctx = { vaultId: place.vaultId, itemId: place.itemId, itemVersion: place.version, keyEpoch: place.keyEpoch };
  const purpose = peekBlobPurpose(blob);

  if (purpose === BlobPurpose.FolderRecord) {
    const r = decryptFolder(vaultKey, { ...ctx, folderId: place.itemId }, blob);
    if (r.status !== "ok") return null;
    const raw = r.item as Body;
    try {
      const f = parseFolder(raw);
      if (isFolderTombstone(f)) {
        return { kind: "tombstone", folder: { parentId: f.parentId }, updatedAt: f.updatedAt, device: f.deviceId };
      }
      return { kind: "folder", folder: f, updatedAt: f.updatedAt, device: f.deviceId };
    } catch {
      return { kind: "unknown", raw, ...stamp(raw, "deviceId") };
    }
  }

  if (purpose === BlobPurpose.TrustedIdentity) {
    const r = decryptTrustedIdentity(vaultKey, ctx, blob);
    if (r.status !== "ok") return null;
    const raw = r.item as Body;
    const pin = options.readTrustedIdentity?.(raw) ?? null;
    if (pin === null) return { kind: "unknown", raw, ...stamp(raw, "updatedByDevice") };
    return { kind: "trusted", pin, raw, ...stamp(raw, "updatedByDevice") };
  }

  if (purpose !== undefined && !isBlobPurpose(purpose)) return null;

  const r = decryptItem(vaultKey, ctx, blob);
  if (r.status !== "ok") return null;
  const raw = r.item as Body;
  const s = stamp(raw, "updatedByDevice");
  if (raw.deleted === true) return { kind: "tombstone", ...s };
  if (raw.type === "preferences") return { kind: "preferences", prefs: parsePreferences(raw), ...s };
  try {
    return { kind: "otp", item: decodeOtpRecord(raw), ...s };
  } catch {
    return { kind: "unknown", raw, ...s };
  }
}

/** The codes space's record kinds for the sync engine; pinned identities are read by `readTrusted` when set. */
export function codesRecordCodec(readTrusted: () => ((raw: Record<string, unknown>) => unknown) | undefined): RecordCodec<DecodedRecord> {
  return {
    decode: (key, place, blob) => {
      const read = readTrusted();
      return decodeRecord(key, place, blob, read ? { readTrustedIdentity: read } : {});
    },
    encode: encryptRecord,
    body: recordBody,
    isTombstone: (r) => r.kind === "tombstone",
    isFolder: (r) => r.kind === "folder" || (r.kind === "tombstone" && r.folder !== undefined),
  };
}
