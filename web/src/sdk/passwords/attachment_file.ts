import { SdkError } from "../api/errors";
import {
  ATTACHMENT_CHUNK_BYTES,
  ATTACHMENT_CHUNK_OVERHEAD,
  ATTACHMENT_HEADER_BYTES,
  attachmentChunkCount,
  attachmentCipherSize,
  attachmentDecryptor,
  attachmentEncryptor,
} from "../crypto/attachment";
import { base64urlDecode } from "../crypto/base64url";
import { memzero } from "../crypto/sodium";
import type { AttachmentRef } from "./login_record";

export const ATTACHMENT_LIMITS = { perItem: 10, nameBytes: 200, mimeChars: 100, maxFileBytes: 26_214_400 } as const;

export type AttachmentPhase = "encrypt" | "upload" | "download" | "decrypt";
export interface AttachmentProgress {
  phase: AttachmentPhase;
  done: number;
  total: number;
}
export type ProgressFn = (p: AttachmentProgress) => void;

const CONTROLS = /[\u0000-\u001f\u007f]/g;
const UNSAFE_IN_FILE_NAME = /[\\/:*?"<>|\u0000-\u001f\u007f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/** The name kept in the reference: at most 200 UTF-8 bytes, cut from the stem so the extension survives. */
export function cleanAttachmentName(name: string): string {
  const clean = name.normalize("NFC").replace(CONTROLS, "").trim();
  if (clean === "") return "archivo";
  if (utf8Length(clean) <= ATTACHMENT_LIMITS.nameBytes) return clean;
  const dot = clean.lastIndexOf(".");
  const ext = dot > 0 && clean.length - dot <= 16 ? clean.slice(dot) : "";
  const stem = Array.from(ext ? clean.slice(0, dot) : clean);
  const room = ATTACHMENT_LIMITS.nameBytes - utf8Length(ext);
  let bytes = utf8Length(stem.join(""));
  while (stem.length > 0 && bytes > room) bytes -= utf8Length(stem.pop()!);
  return stem.join("") + ext;
}

/** A name any file system of the desktops accepts, and that cannot reorder itself on screen. */
export function safeDownloadName(name: string): string {
  const safe = name.replace(UNSAFE_IN_FILE_NAME, "_").replace(/^[.\s]+|[.\s]+$/g, "");
  return safe === "" ? "archivo" : safe;
}

const TYPES: Record<string, string> = {
  pdf: "application/pdf",
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  heic: "image/heic",
  txt: "text/plain",
  csv: "text/csv",
  json: "application/json",
  zip: "application/zip",
  doc: "application/msword",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xls: "application/vnd.ms-excel",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  pem: "application/x-pem-file",
};

export function attachmentMimeFor(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const ext = dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(TYPES, ext) ? TYPES[ext]! : "application/octet-stream";
}

/** The type as stored: printable ASCII only, at most 100 characters. */
export function cleanAttachmentMime(mime: string): string {
  return mime.slice(0, ATTACHMENT_LIMITS.mimeChars).replace(/[^\u0020-\u007e]/g, "");
}

export function tooLarge(): SdkError {
  return new SdkError("ATTACHMENT_TOO_LARGE", "Files up to 25 MB");
}

export function integrityError(cause?: unknown): SdkError {
  return new SdkError("ATTACHMENT_INTEGRITY", "The file does not match what was saved", cause === undefined ? {} : { cause });
}

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The whole encrypted object for a file; yields to the event loop between chunks.
 * The caller owns fileKey and wipes it.
 */
export async function sealAttachment(fileKey: Uint8Array, attachmentId: string, bytes: Uint8Array, progress?: ProgressFn): Promise<Uint8Array> {
  const total = attachmentChunkCount(bytes.length);
  const out = new Uint8Array(attachmentCipherSize(bytes.length));
  const enc = attachmentEncryptor(fileKey, attachmentId);
  try {
    out.set(enc.header);
    let at = ATTACHMENT_HEADER_BYTES;
    for (let n = 0; n < total; n++) {
      const chunk = enc.push(bytes.subarray(n * ATTACHMENT_CHUNK_BYTES, (n + 1) * ATTACHMENT_CHUNK_BYTES), n === total - 1);
      out.set(chunk, at);
      at += chunk.length;
      progress?.({ phase: "encrypt", done: n + 1, total });
      if (n < total - 1) await nextTurn();
    }
    return out;
  } finally {
    enc.dispose();
  }
}

/**
 * The plaintext of an object that must hold exactly `size` bytes. The length is checked before any
 * decryption, and every failure (cut, altered, foreign, no final chunk) is one integrity error.
 */
export async function openAttachment(
  fileKey: Uint8Array,
  attachmentId: string,
  size: number,
  object: Uint8Array,
  progress?: ProgressFn,
): Promise<Uint8Array> {
  if (!Number.isSafeInteger(size) || size < 0 || object.length !== attachmentCipherSize(size)) throw integrityError();
  const total = attachmentChunkCount(size);
  const plain = new Uint8Array(size);
  let dec: ReturnType<typeof attachmentDecryptor> | undefined;
  try {
    dec = attachmentDecryptor(fileKey, attachmentId, object.subarray(0, ATTACHMENT_HEADER_BYTES));
    const frame = ATTACHMENT_CHUNK_BYTES + ATTACHMENT_CHUNK_OVERHEAD;
    let at = ATTACHMENT_HEADER_BYTES;
    let written = 0;
    for (let n = 0; n < total; n++) {
      const { plain: piece, final } = dec.pull(object.subarray(at, Math.min(at + frame, object.length)));
      at += frame;
      // The length check fixes every boundary, so a chunk can only be short or FINAL at the end.
      if (final !== (n === total - 1) || written + piece.length > size) {
        memzero(piece);
        throw integrityError();
      }
      plain.set(piece, written);
      written += piece.length;
      memzero(piece);
      progress?.({ phase: "decrypt", done: n + 1, total });
      if (n < total - 1) await nextTurn();
    }
    dec.finish();
    if (written !== size) throw integrityError();
    return plain;
  } catch (e) {
    memzero(plain);
    throw e instanceof SdkError ? e : integrityError(e);
  } finally {
    dec?.dispose();
  }
}

/** Decoded file key of a reference; the caller wipes it. */
export function fileKeyOf(ref: AttachmentRef): Uint8Array {
  const key = base64urlDecode(ref.fileKey);
  if (key.length !== 32) {
    memzero(key);
    throw integrityError();
  }
  return key;
}
