import { base64urlDecode, base64urlEncode } from "./base64url";
import { assertBytes, constantTimeEqual, isBytes, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";
import { memzero, randomBytes } from "./sodium";
import {
  SECRETSTREAM_ABYTES,
  SECRETSTREAM_HEADER_BYTES,
  secretStreamPull,
  secretStreamPush,
  TAG_FINAL,
  TAG_MESSAGE,
  type SecretStream,
} from "./secretstream";

export const ATTACHMENT_MAGIC = Uint8Array.of(0x4b, 0x54, 0x52, 0x31); // "KTR1"
export const ATTACHMENT_ALG_SECRETSTREAM = 1;
export const ATTACHMENT_HEADER_BYTES = 45;
export const ATTACHMENT_CHUNK_BYTES = 1_048_576;
export const ATTACHMENT_CHUNK_OVERHEAD = SECRETSTREAM_ABYTES;

const AD_LABEL = utf8Encode("tavimoro/attachment");

export interface AttachmentEncryptor {
  /** Magic, algorithm, id and secretstream header: the first 45 bytes of the container. */
  readonly header: Uint8Array;
  push(chunk: Uint8Array, final: boolean): Uint8Array;
  /** Wipes the stream state; done by itself after the final chunk. */
  dispose(): void;
}

export interface AttachmentDecryptor {
  pull(chunk: Uint8Array): { plain: Uint8Array; final: boolean };
  readonly finished: boolean;
  /** At the end of input: a file without its FINAL chunk was cut short. */
  finish(): void;
  dispose(): void;
}

export function newAttachmentKeys(): { id: string; fileKey: string } {
  const key = randomBytes(32);
  try {
    return { id: base64urlEncode(randomBytes(16)), fileKey: base64urlEncode(key) };
  } finally {
    memzero(key);
  }
}

export function attachmentChunkCount(size: number): number {
  if (!Number.isSafeInteger(size) || size < 0) throw new CryptoError("INVALID_INPUT", "invalid attachment size");
  return size === 0 ? 1 : Math.ceil(size / ATTACHMENT_CHUNK_BYTES);
}

export function attachmentCipherSize(size: number): number {
  return ATTACHMENT_HEADER_BYTES + size + ATTACHMENT_CHUNK_OVERHEAD * attachmentChunkCount(size);
}

function decodeId(attachmentId: string): Uint8Array {
  let id: Uint8Array;
  try {
    id = base64urlDecode(attachmentId);
  } catch {
    throw new CryptoError("INVALID_INPUT", "attachmentId must be base64url");
  }
  if (id.length !== 16) throw new CryptoError("INVALID_INPUT", "attachmentId must be 16 bytes");
  return id;
}

/** Label, id and the chunk's index: chunks cannot move within a file or between files. */
function chunkAd(id: Uint8Array, index: number): Uint8Array {
  const ad = new Uint8Array(AD_LABEL.length + 20);
  ad.set(AD_LABEL);
  ad.set(id, AD_LABEL.length);
  new DataView(ad.buffer).setUint32(AD_LABEL.length + 16, index);
  return ad;
}

export function attachmentEncryptor(fileKey: Uint8Array, attachmentId: string): AttachmentEncryptor {
  assertBytes(fileKey, 32, "fileKey");
  const id = decodeId(attachmentId);
  const header = new Uint8Array(ATTACHMENT_HEADER_BYTES);
  header.set(ATTACHMENT_MAGIC);
  header[4] = ATTACHMENT_ALG_SECRETSTREAM;
  header.set(id, 5);
  const ssHeader = header.subarray(21, 21 + SECRETSTREAM_HEADER_BYTES);
  let stream: SecretStream | undefined = secretStreamPush(fileKey, ssHeader);
  let index = 0;
  return {
    header,
    push(chunk, final) {
      if (!stream) throw new CryptoError("INVALID_INPUT", "attachment stream already finished");
      assertBytes(chunk, undefined, "chunk");
      if (chunk.length > ATTACHMENT_CHUNK_BYTES) throw new CryptoError("INVALID_INPUT", "chunk larger than 1 MiB");
      if (index > 0xffffffff) throw new CryptoError("INVALID_INPUT", "attachment too large");
      const out = stream.push(chunk, chunkAd(id, index), final ? TAG_FINAL : TAG_MESSAGE);
      index++;
      if (final) this.dispose();
      return out;
    },
    dispose() {
      stream?.dispose();
      stream = undefined;
    },
  };
}

export function attachmentDecryptor(fileKey: Uint8Array, attachmentId: string, headerBytes: Uint8Array): AttachmentDecryptor {
  assertBytes(fileKey, 32, "fileKey");
  const id = decodeId(attachmentId);
  if (!isBytes(headerBytes) || headerBytes.length < ATTACHMENT_HEADER_BYTES || !constantTimeEqual(headerBytes.subarray(0, 4), ATTACHMENT_MAGIC)) {
    throw new CryptoError("MALFORMED_BLOB", "not an KTR1 attachment");
  }
  if (headerBytes[4] !== ATTACHMENT_ALG_SECRETSTREAM) throw new CryptoError("UNSUPPORTED_ALGORITHM", "unknown attachment algorithm");
  if (!constantTimeEqual(headerBytes.subarray(5, 21), id)) throw new CryptoError("AUTH_FAILED", "attachment id does not match");
  let stream: SecretStream | undefined;
  try {
    stream = secretStreamPull(fileKey, headerBytes.slice(21, ATTACHMENT_HEADER_BYTES));
  } catch {
    throw new CryptoError("AUTH_FAILED", "attachment header rejected");
  }
  let index = 0;
  let finished = false;
  const rejected = () => new CryptoError("AUTH_FAILED", "attachment chunk rejected");
  return {
    get finished() {
      return finished;
    },
    pull(chunk) {
      if (finished) throw new CryptoError("AUTH_FAILED", "data after the final attachment chunk");
      if (!stream) throw rejected();
      if (!isBytes(chunk) || chunk.length > ATTACHMENT_CHUNK_BYTES + ATTACHMENT_CHUNK_OVERHEAD) throw rejected();
      const r = stream.pull(chunk, chunkAd(id, index));
      // Only the two tags this format writes; a PUSH or REKEY chunk is not ours.
      if (!r || (r.tag !== TAG_MESSAGE && r.tag !== TAG_FINAL)) {
        if (r) memzero(r.message);
        this.dispose();
        throw rejected();
      }
      index++;
      if (r.tag === TAG_FINAL) {
        finished = true;
        this.dispose();
      }
      return { plain: r.message, final: finished };
    },
    finish() {
      if (!finished) {
        this.dispose();
        throw new CryptoError("AUTH_FAILED", "attachment ended before its final chunk");
      }
    },
    dispose() {
      stream?.dispose();
      stream = undefined;
    },
  };
}

type ByteSource = AsyncIterable<Uint8Array> | Iterable<Uint8Array>;

/** Cuts any sequence of byte pieces into pieces of exactly `size` (the last may be shorter). */
async function* reframe(source: ByteSource, size: number): AsyncGenerator<Uint8Array> {
  let buf = new Uint8Array(size);
  let fill = 0;
  for await (const piece of source) {
    assertBytes(piece, undefined, "chunk");
    let at = 0;
    while (at < piece.length) {
      const n = Math.min(size - fill, piece.length - at);
      buf.set(piece.subarray(at, at + n), fill);
      fill += n;
      at += n;
      if (fill === size) {
        yield buf;
        buf = new Uint8Array(size);
        fill = 0;
      }
    }
  }
  if (fill > 0) yield buf.subarray(0, fill);
}

/**
 * The whole container as a stream: the header, then one encrypted chunk per 1 MiB of input.
 * One chunk is held back until the next arrives, so the last one can carry FINAL.
 */
export async function* encryptAttachment(fileKey: Uint8Array, attachmentId: string, source: ByteSource): AsyncGenerator<Uint8Array> {
  const enc = attachmentEncryptor(fileKey, attachmentId);
  try {
    yield enc.header;
    let pending: Uint8Array | undefined;
    for await (const chunk of reframe(source, ATTACHMENT_CHUNK_BYTES)) {
      if (pending) {
        yield enc.push(pending, false);
        memzero(pending);
      }
      pending = chunk;
    }
    yield enc.push(pending ?? new Uint8Array(0), true);
    memzero(pending);
  } finally {
    enc.dispose();
  }
}

/** Plaintext chunks of a container read from any byte pieces; refuses a file without its FINAL chunk. */
export async function* decryptAttachment(fileKey: Uint8Array, attachmentId: string, source: ByteSource): AsyncGenerator<Uint8Array> {
  const frameSize = ATTACHMENT_CHUNK_BYTES + ATTACHMENT_CHUNK_OVERHEAD;
  const header = new Uint8Array(ATTACHMENT_HEADER_BYTES);
  let headerFill = 0;
  // Ciphertext only, so one buffer is reused for every frame (pull copies it at once).
  const frame = new Uint8Array(frameSize);
  let fill = 0;
  let dec: AttachmentDecryptor | undefined;
  try {
    for await (const piece of source) {
      assertBytes(piece, undefined, "chunk");
      let at = 0;
      if (!dec) {
        const n = Math.min(ATTACHMENT_HEADER_BYTES - headerFill, piece.length);
        header.set(piece.subarray(0, n), headerFill);
        headerFill += n;
        at = n;
        if (headerFill < ATTACHMENT_HEADER_BYTES) continue;
        dec = attachmentDecryptor(fileKey, attachmentId, header);
      }
      while (at < piece.length) {
        const n = Math.min(frameSize - fill, piece.length - at);
        frame.set(piece.subarray(at, at + n), fill);
        fill += n;
        at += n;
        if (fill === frameSize) {
          fill = 0;
          yield dec.pull(frame).plain;
        }
      }
    }
    if (!dec) throw new CryptoError("MALFORMED_BLOB", "not an KTR1 attachment");
    if (fill > 0) yield dec.pull(frame.subarray(0, fill)).plain;
    dec.finish();
  } finally {
    dec?.dispose();
  }
}
