import { BLOB_ALG_XCHACHA20POLY1305, BLOB_FORMAT_VERSION, BLOB_HEADER_BYTES, BLOB_NONCE_BYTES, BLOB_TAG_BYTES, checkBlobHeader, encodeBlobHeader } from "./blob_header";
import { isBlobPurpose, type BlobPurpose } from "./blob_purpose";
import { aeadOpen, aeadSeal, type SealedLayout } from "./aead";
import { assertBytes } from "./bytes";
import { contextLength, writeContext, type ContextField } from "./context";
import { CryptoError } from "./errors";
import { randomBytes, requireSodium } from "./sodium";

export interface SealOptions {
  purpose: BlobPurpose;
  keyEpoch: number;
  context: readonly ContextField[];
}

export interface OpenOptions {
  purpose: BlobPurpose;
  context: readonly ContextField[];
}

/**
 * The encoded context of the last call, kept for the next: a record is often opened again with
 * the same context (the codes list, re-verification), and its fields are compared by value, so a
 * fresh array of the same texts still matches. Only texts are kept; byte fields could change
 * under the cache. It holds public data only.
 */
const lastFields: string[] = [];
let lastBytes = new Uint8Array(256);
let lastLength = -1;

function cachedContextLength(context: readonly ContextField[]): number {
  if (lastLength >= 0 && context.length === lastFields.length) {
    let i = 0;
    while (i < context.length && context[i] === lastFields[i]) i++;
    if (i === context.length) return lastLength;
  }
  const n = contextLength(context);
  lastLength = -1;
  if (context.every((f) => typeof f === "string")) {
    if (n > lastBytes.length) lastBytes = new Uint8Array(Math.max(n, 2 * lastBytes.length));
    writeContext(context, lastBytes, 0);
    lastFields.length = context.length;
    for (let i = 0; i < context.length; i++) lastFields[i] = context[i] as string;
    lastLength = n;
  }
  return n;
}

/**
 * Header + context as associated data, the nonce inside the header. One object serves every
 * call (they never overlap), so an open allocates nothing for it.
 */
const layout = {
  headerLength: BLOB_HEADER_BYTES,
  nonceAt: 7,
  adHeadLength: BLOB_HEADER_BYTES,
  tailLength: 0,
  context: [] as readonly ContextField[],
  cached: false as boolean,
  writeTail(out: Uint8Array, at: number): void {
    if (!this.cached) {
      writeContext(this.context, out, at);
      return;
    }
    const bytes = lastBytes;
    for (let i = 0; i < this.tailLength; i++) out[at + i] = bytes[i]!;
  },
} satisfies SealedLayout & { context: readonly ContextField[]; cached: boolean };

const NO_CONTEXT: readonly ContextField[] = [];

function layoutFor(context: readonly ContextField[]): SealedLayout {
  layout.tailLength = cachedContextLength(context);
  layout.cached = lastLength >= 0;
  layout.context = context;
  return layout;
}

/** Header, then XChaCha20-Poly1305 over the plaintext with header + context as associated data. */
export function sealBlob(key: Uint8Array, plaintext: Uint8Array, options: SealOptions): Uint8Array {
  requireSodium();
  assertBytes(key, 32, "key");
  assertBytes(plaintext, undefined, "plaintext");
  const nonce = randomBytes(BLOB_NONCE_BYTES);
  const header = encodeBlobHeader({
    formatVersion: BLOB_FORMAT_VERSION,
    algId: BLOB_ALG_XCHACHA20POLY1305,
    purpose: options.purpose,
    keyEpoch: options.keyEpoch,
    nonce,
  });
  try {
    return aeadSeal(header, plaintext, layoutFor(options.context), key);
  } finally {
    layout.context = NO_CONTEXT;
  }
}

function checkedOpen(key: Uint8Array, blob: Uint8Array, options: OpenOptions, into?: Uint8Array): Uint8Array {
  requireSodium();
  assertBytes(key, 32, "key");
  if (!isBlobPurpose(options.purpose)) throw new CryptoError("INVALID_INPUT", "unknown purpose");
  if (checkBlobHeader(blob) !== options.purpose) throw new CryptoError("WRONG_PURPOSE", "blob purpose does not match");
  let plaintext: Uint8Array | undefined;
  try {
    plaintext = aeadOpen(blob, layoutFor(options.context), key, into);
  } finally {
    layout.context = NO_CONTEXT;
  }
  if (!plaintext) throw new CryptoError("AUTH_FAILED", "blob authentication failed");
  return plaintext;
}

/**
 * The header's keyEpoch is not compared: callers pick the key by the record's epoch and the
 * record context repeats it, so a wrong key or epoch fails authentication.
 */
export function openBlob(key: Uint8Array, blob: Uint8Array, options: OpenOptions): Uint8Array {
  return checkedOpen(key, blob, options);
}

// Plaintexts read and dropped at once (records) go through one kept buffer.
const SCRATCH_LIMIT = 64 * 1024;
let scratch = new Uint8Array(1024);
let scratchBusy = false;

/**
 * openBlob for a plaintext that is only read: `use` gets it in a buffer that is wiped when `use`
 * returns, so nothing is allocated for it. The view must not be kept.
 */
export function openBlobWith<T>(key: Uint8Array, blob: Uint8Array, options: OpenOptions, use: (plaintext: Uint8Array) => T): T {
  const need = blob.length - BLOB_HEADER_BYTES - BLOB_TAG_BYTES;
  let into: Uint8Array | undefined;
  if (!scratchBusy && need <= SCRATCH_LIMIT) {
    // The old buffer was wiped after its last use.
    if (need > scratch.length) scratch = new Uint8Array(2 ** Math.ceil(Math.log2(need)));
    into = scratch;
    scratchBusy = true;
  }
  let plaintext: Uint8Array | undefined;
  try {
    plaintext = checkedOpen(key, blob, options, into);
    return use(plaintext);
  } finally {
    plaintext?.fill(0);
    if (into) scratchBusy = false;
  }
}

/** Fresh symmetric key (vault keys, link keys and the like). */
export function newRandomKey(): Uint8Array {
  return randomBytes(32);
}
