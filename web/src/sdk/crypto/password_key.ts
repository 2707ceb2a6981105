import { assertBytes, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";
import { checkKdfParams, type KdfParams } from "./kdf";
import { memzero, requireSodium } from "./sodium";

/** Argon2id 1.3 over the NFKC form of the password, with the checked table parameters. */
export function derivePasswordKey(password: string, salt: Uint8Array, params: KdfParams): Uint8Array {
  const sodium = requireSodium();
  const entry = checkKdfParams(params);
  assertBytes(salt, entry.saltLength, "salt");
  if (typeof password !== "string") throw new CryptoError("INVALID_INPUT", "password must be a string");
  // NFKC so that composed and decomposed spellings of the same password give the same key.
  const pw = utf8Encode(password.normalize("NFKC"));
  try {
    return sodium.crypto_pwhash(
      entry.outputLength,
      pw,
      salt,
      entry.opsLimit,
      entry.memLimitBytes,
      sodium.crypto_pwhash_ALG_ARGON2ID13,
    );
  } finally {
    memzero(pw);
  }
}
