import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";
import { rawSodium, withHeap } from "./wasm_heap";

/** X25519 key pair and anonymous sealed boxes (libsodium crypto_box_seal), wiped on the heap. */
export const BOX_KEY_BYTES = 32;
export const SEAL_OVERHEAD_BYTES = 48;

export interface BoxKeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

export function boxKeyPair(): BoxKeyPair {
  const s = requireSodium();
  const m = rawSodium();
  if (!m) {
    const kp = s.crypto_box_keypair();
    return { publicKey: kp.publicKey, secretKey: kp.privateKey };
  }
  return withHeap(m, 2 * BOX_KEY_BYTES, (pk) => {
    const sk = pk + BOX_KEY_BYTES;
    if (m._crypto_box_keypair(pk, sk) !== 0) throw new CryptoError("INVALID_INPUT", "key generation failed");
    return { publicKey: m.HEAPU8.slice(pk, sk), secretKey: m.HEAPU8.slice(sk, sk + BOX_KEY_BYTES) };
  });
}

export function sealToPublicKey(message: Uint8Array, publicKey: Uint8Array): Uint8Array {
  const s = requireSodium();
  const m = rawSodium();
  if (!m) return s.crypto_box_seal(message, publicKey);
  const outLength = message.length + SEAL_OVERHEAD_BYTES;
  return withHeap(m, BOX_KEY_BYTES + message.length + outLength, (pk) => {
    const msg = pk + BOX_KEY_BYTES;
    const out = msg + message.length;
    m.HEAPU8.set(publicKey, pk);
    m.HEAPU8.set(message, msg);
    if (m._crypto_box_seal(out, msg, message.length, 0, pk) !== 0) {
      throw new CryptoError("INVALID_INPUT", "sealing refused the public key");
    }
    return m.HEAPU8.slice(out, out + outLength);
  });
}

/** The message, or undefined when the box does not open for this key pair. */
export function openSealed(sealed: Uint8Array, keyPair: BoxKeyPair): Uint8Array | undefined {
  const s = requireSodium();
  if (sealed.length < SEAL_OVERHEAD_BYTES) return undefined;
  const m = rawSodium();
  if (!m) {
    try {
      return s.crypto_box_seal_open(sealed, keyPair.publicKey, keyPair.secretKey);
    } catch {
      return undefined;
    }
  }
  const outLength = sealed.length - SEAL_OVERHEAD_BYTES;
  return withHeap(m, 2 * BOX_KEY_BYTES + sealed.length + outLength, (pk) => {
    const sk = pk + BOX_KEY_BYTES;
    const c = sk + BOX_KEY_BYTES;
    const out = c + sealed.length;
    m.HEAPU8.set(keyPair.publicKey, pk);
    m.HEAPU8.set(keyPair.secretKey, sk);
    m.HEAPU8.set(sealed, c);
    if (m._crypto_box_seal_open(out, c, sealed.length, 0, pk, sk) !== 0) return undefined;
    return m.HEAPU8.slice(out, out + outLength);
  });
}
