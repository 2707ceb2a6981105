import { assertBytes, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";
import { checkKdfParams, type KdfParams } from "./kdf";
import { initCrypto, memzero, requireSodium } from "./sodium";
import { argon2idCore, prepareArgon2 } from "./aead_core/core";
import { rawSodium, withHeap } from "./wasm_heap";

/** Argon2id 1.3 of raw password bytes; gives a fresh buffer and leaves the password to the caller. */
export type PasswordHasher = ((pw: Uint8Array, salt: Uint8Array, opsLimit: number, memLimitBytes: number, outLength: number) => Promise<Uint8Array>) & {
  /**
   * Readies the next derivation (a worker started ahead); optional. With `soonBytes` the
   * derivation is about to come (the password is being typed) and will need that much memory.
   */
  warm?: (soonBytes?: number) => void;
};

let hasher: PasswordHasher | null = null;

/**
 * Where the slow derivations of the account and the passwords space run. The pages put one in a
 * worker that ends after each derivation: the 64 MiB Argon2id needs go with it, and the page's
 * thread stays free meanwhile. Without one (or back to null) they run on the calling thread.
 */
export function setPasswordHasher(next: PasswordHasher | null): void {
  hasher = next;
}

/** Whether derivations leave the calling thread free (a hasher is installed). */
export function derivesOffThread(): boolean {
  return hasher !== null;
}

/**
 * Readies the library and the installed hasher for a derivation to come (a lock page is shown);
 * `typing` once the password is being typed, when the hasher may also ready the derivation's
 * memory.
 */
export function warmPasswordHasher(typing = false): void {
  void initCrypto().catch(() => undefined);
  hasher?.warm?.(typing ? checkKdfParams({ kdfVersion: 1 }).memLimitBytes : undefined);
}

/** Readies this thread's next derivation of `memLimitBytes` (a hasher's worker calls it). */
export function preparePasswordHash(memLimitBytes: number): void {
  prepareArgon2(memLimitBytes);
}

function passwordBytes(password: string, salt: Uint8Array, params: KdfParams) {
  requireSodium();
  const entry = checkKdfParams(params);
  assertBytes(salt, entry.saltLength, "salt");
  if (typeof password !== "string") throw new CryptoError("INVALID_INPUT", "password must be a string");
  // NFKC so that composed and decomposed spellings of the same password give the same key.
  return { entry, pw: utf8Encode(password.normalize("NFKC")) };
}

/** Argon2id 1.3 over the NFKC form of the password, with the checked table parameters. */
export function derivePasswordKey(password: string, salt: Uint8Array, params: KdfParams): Uint8Array {
  const { entry, pw } = passwordBytes(password, salt, params);
  try {
    return argon2id13(pw, salt, entry.opsLimit, entry.memLimitBytes, entry.outputLength);
  } finally {
    memzero(pw);
  }
}

/** derivePasswordKey through the installed hasher; the same key, byte for byte. */
export async function derivePasswordKeyAsync(password: string, salt: Uint8Array, params: KdfParams): Promise<Uint8Array> {
  const { entry, pw } = passwordBytes(password, salt, params);
  try {
    if (!hasher) return argon2id13(pw, salt, entry.opsLimit, entry.memLimitBytes, entry.outputLength);
    const key = await hasher(pw, salt, entry.opsLimit, entry.memLimitBytes, entry.outputLength);
    assertBytes(key, entry.outputLength, "derived key");
    return key;
  } finally {
    memzero(pw);
  }
}

/**
 * libsodium's Argon2id 1.3 password hash of raw password bytes: from our core (whose memory is
 * zeroed after each call) where it takes the parameters, else from the library, whose heap
 * copies are wiped.
 */
export function argon2id13(pw: Uint8Array, salt: Uint8Array, opsLimit: number, memLimitBytes: number, outLength = 32): Uint8Array {
  const sodium = requireSodium();
  assertBytes(salt, sodium.crypto_pwhash_SALTBYTES, "salt");
  const fromCore = argon2idCore(pw, salt, opsLimit, memLimitBytes, outLength);
  if (fromCore) return fromCore;
  const alg = sodium.crypto_pwhash_ALG_ARGON2ID13;
  const m = rawSodium();
  if (!m) return sodium.crypto_pwhash(outLength, pw, salt, opsLimit, memLimitBytes, alg);
  return withHeap(m, outLength + pw.length + salt.length, (base) => {
    const out = base;
    const p = out + outLength;
    const s = p + pw.length;
    m.HEAPU8.set(pw, p);
    m.HEAPU8.set(salt, s);
    if (m._crypto_pwhash(out, outLength, 0, p, pw.length, 0, s, opsLimit, 0, memLimitBytes, alg) !== 0) {
      throw new CryptoError("INVALID_INPUT", "password hashing failed");
    }
    return m.HEAPU8.slice(out, out + outLength);
  });
}
