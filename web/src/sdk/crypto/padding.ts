import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";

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
  return sodium.pad(bytes, blockSize);
}

export function unpadRecord(bytes: Uint8Array, blockSize = RECORD_BLOCK_SIZE): Uint8Array {
  const sodium = requireSodium();
  assertBytes(bytes, undefined, "bytes");
  checkBlockSize(blockSize);
  try {
    return sodium.unpad(bytes, blockSize);
  } catch {
    throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
  }
}
