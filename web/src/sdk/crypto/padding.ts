import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";
import { rawSodium, readU32, withHeap } from "./wasm_heap";

/** Record plaintexts are padded so that ciphertext lengths reveal only a block count. */
export const RECORD_BLOCK_SIZE = 256;

function checkBlockSize(blockSize: number): void {
  if (!Number.isInteger(blockSize) || blockSize < 1) {
    throw new CryptoError("INVALID_INPUT", "blockSize must be a positive integer");
  }
}

/** ISO/IEC 7816-4: 0x80 then zeros to the next multiple; a full last block gains a whole block. */
export function padRecord(bytes: Uint8Array, blockSize = RECORD_BLOCK_SIZE): Uint8Array {
  const sodium = requireSodium();
  assertBytes(bytes, undefined, "bytes");
  checkBlockSize(blockSize);
  const m = rawSodium();
  if (!m) return sodium.pad(bytes, blockSize);
  const padded = bytes.length + blockSize - (bytes.length % blockSize);
  return withHeap(m, 8 + padded, (base) => {
    const buf = base + 8;
    m.HEAPU8.set(bytes, buf);
    if (m._sodium_pad(base, buf, bytes.length, blockSize, padded) !== 0) {
      throw new CryptoError("INVALID_INPUT", "record too large to pad");
    }
    return m.HEAPU8.slice(buf, buf + readU32(m, base));
  });
}

/**
 * Length before the padding, or undefined when there is none; the last `blockSize` bytes are all
 * read whatever they hold, as libsodium's sodium_unpad does, with the same results.
 */
export function unpaddedLength(bytes: Uint8Array, blockSize = RECORD_BLOCK_SIZE): number | undefined {
  checkBlockSize(blockSize);
  if (bytes.length < blockSize) return undefined;
  const last = bytes.length - 1;
  let acc = 0;
  let padLength = 0;
  let valid = 0;
  for (let i = 0; i < blockSize; i++) {
    const c = bytes[last - i]!;
    // 1 only at the first 0x80 from the end with nothing but zeros after it.
    const barrier = (((acc - 1) & (padLength - 1) & ((c ^ 0x80) - 1)) >>> 8) & 1;
    acc |= c;
    padLength |= i & -barrier;
    valid |= barrier;
  }
  return valid === 1 ? last - padLength : undefined;
}

export function unpadRecord(bytes: Uint8Array, blockSize = RECORD_BLOCK_SIZE): Uint8Array {
  requireSodium();
  assertBytes(bytes, undefined, "bytes");
  const n = unpaddedLength(bytes, blockSize);
  if (n === undefined) throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
  return bytes.slice(0, n);
}
