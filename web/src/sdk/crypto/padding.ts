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

export function unpadRecord(bytes: Uint8Array, blockSize = RECORD_BLOCK_SIZE): Uint8Array {
  const sodium = requireSodium();
  assertBytes(bytes, undefined, "bytes");
  checkBlockSize(blockSize);
  const m = rawSodium();
  if (!m) {
    try {
      return sodium.unpad(bytes, blockSize);
    } catch {
      throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
    }
  }
  // Through the heap rather than the wrappers, whose copy of the plaintext stays there unwiped.
  const result = withHeap(m, 8 + bytes.length, (base) => {
    const buf = base + 8;
    m.HEAPU8.set(bytes, buf);
    if (m._sodium_unpad(base, buf, bytes.length, blockSize) !== 0) return undefined;
    return m.HEAPU8.slice(buf, buf + readU32(m, base));
  });
  if (!result) throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
  return result;
}
