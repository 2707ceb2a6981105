import { assertBytes, isBytes } from "./bytes";
import { CryptoError } from "./errors";
import { memzero, requireSodium } from "./sodium";
import { rawSodium, withHeap } from "./wasm_heap";

export const ED25519_PUBLIC_KEY_BYTES = 32;
export const ED25519_SECRET_KEY_BYTES = 64;
export const ED25519_SEED_BYTES = 32;
export const ED25519_SIGNATURE_BYTES = 64;

export interface Ed25519KeyPair {
  publicKey: Uint8Array;
  /** libsodium's form: the 32-byte seed followed by the public key. */
  secretKey: Uint8Array;
}

export function ed25519KeyPairFromSeed(seed: Uint8Array): Ed25519KeyPair {
  const s = requireSodium();
  assertBytes(seed, ED25519_SEED_BYTES, "seed");
  const m = rawSodium();
  if (!m) {
    const kp = s.crypto_sign_seed_keypair(seed);
    return { publicKey: kp.publicKey, secretKey: kp.privateKey };
  }
  return withHeap(m, ED25519_SEED_BYTES + ED25519_PUBLIC_KEY_BYTES + ED25519_SECRET_KEY_BYTES, (sd) => {
    const pk = sd + ED25519_SEED_BYTES;
    const sk = pk + ED25519_PUBLIC_KEY_BYTES;
    m.HEAPU8.set(seed, sd);
    if (m._crypto_sign_seed_keypair(pk, sk, sd) !== 0) throw new CryptoError("INVALID_INPUT", "key generation failed");
    return { publicKey: m.HEAPU8.slice(pk, sk), secretKey: m.HEAPU8.slice(sk, sk + ED25519_SECRET_KEY_BYTES) };
  });
}

export function ed25519Sign(ed25519SecretKey: Uint8Array, message: Uint8Array): Uint8Array {
  const s = requireSodium();
  assertBytes(ed25519SecretKey, ED25519_SECRET_KEY_BYTES, "ed25519SecretKey");
  assertBytes(message, undefined, "message");
  const m = rawSodium();
  if (!m) return s.crypto_sign_detached(message, ed25519SecretKey);
  return withHeap(m, ED25519_SECRET_KEY_BYTES + ED25519_SIGNATURE_BYTES + message.length, (sk) => {
    const sig = sk + ED25519_SECRET_KEY_BYTES;
    const msg = sig + ED25519_SIGNATURE_BYTES;
    m.HEAPU8.set(ed25519SecretKey, sk);
    m.HEAPU8.set(message, msg);
    if (m._crypto_sign_detached(sig, 0, msg, message.length, 0, sk) !== 0) {
      throw new CryptoError("INVALID_INPUT", "signing refused its input");
    }
    return m.HEAPU8.slice(sig, sig + ED25519_SIGNATURE_BYTES);
  });
}

/** Never raises: a malformed key or signature is simply not a valid signature. */
export function ed25519Verify(publicKey: Uint8Array, message: Uint8Array, signature: Uint8Array): boolean {
  try {
    const s = requireSodium();
    if (!isBytes(publicKey) || publicKey.length !== ED25519_PUBLIC_KEY_BYTES) return false;
    if (!isBytes(signature) || signature.length !== ED25519_SIGNATURE_BYTES) return false;
    if (!isBytes(message)) return false;
    const m = rawSodium();
    if (!m) return s.crypto_sign_verify_detached(signature, message, publicKey);
    return withHeap(m, ED25519_SIGNATURE_BYTES + ED25519_PUBLIC_KEY_BYTES + message.length, (sig) => {
      const pk = sig + ED25519_SIGNATURE_BYTES;
      const msg = pk + ED25519_PUBLIC_KEY_BYTES;
      m.HEAPU8.set(signature, sig);
      m.HEAPU8.set(publicKey, pk);
      m.HEAPU8.set(message, msg);
      return m._crypto_sign_verify_detached(sig, msg, message.length, 0, pk) === 0;
    });
  } catch {
    return false;
  }
}

/** The seed half of a libsodium secret key, as a copy the caller wipes. */
export function ed25519Seed(ed25519SecretKey: Uint8Array): Uint8Array {
  assertBytes(ed25519SecretKey, ED25519_SECRET_KEY_BYTES, "ed25519SecretKey");
  return ed25519SecretKey.slice(0, ED25519_SEED_BYTES);
}

export function disposeEd25519KeyPair(pair: Ed25519KeyPair | null | undefined): void {
  memzero(pair?.secretKey);
}
