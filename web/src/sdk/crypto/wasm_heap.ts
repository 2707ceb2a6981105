import { CryptoError } from "./errors";
import { loadedSodium } from "./sodium";

/**
 * The raw Emscripten module under the wrappers. 64-bit lengths are passed as two 32-bit
 * halves (low, high); size_t is one.
 */
export interface RawSodium {
  HEAPU8: Uint8Array;
  _malloc(size: number): number;
  _free(ptr: number): void;
  _crypto_pwhash(
    out: number, outlen: number, outlenHi: number, passwd: number, passwdlen: number, passwdlenHi: number,
    salt: number, opslimit: number, opslimitHi: number, memlimit: number, alg: number,
  ): number;
  _crypto_box_keypair(pk: number, sk: number): number;
  _crypto_box_seal(c: number, m: number, mlen: number, mlenHi: number, pk: number): number;
  _crypto_box_seal_open(m: number, c: number, clen: number, clenHi: number, pk: number, sk: number): number;
  _sodium_pad(paddedLenP: number, buf: number, unpaddedLen: number, blockSize: number, maxLen: number): number;
  _sodium_unpad(unpaddedLenP: number, buf: number, paddedLen: number, blockSize: number): number;
  _crypto_sign_seed_keypair(pk: number, sk: number, seed: number): number;
  _crypto_sign_detached(sig: number, siglenP: number, m: number, mlen: number, mlenHi: number, sk: number): number;
  _crypto_sign_verify_detached(sig: number, m: number, mlen: number, mlenHi: number, pk: number): number;
  _crypto_scalarmult_base(q: number, n: number): number;
  _crypto_scalarmult(q: number, n: number, p: number): number;
  _crypto_secretstream_xchacha20poly1305_statebytes(): number;
  _crypto_secretstream_xchacha20poly1305_init_push(state: number, header: number, k: number): number;
  _crypto_secretstream_xchacha20poly1305_push(
    state: number, c: number, clenP: number, m: number, mlen: number, mlenHi: number,
    ad: number, adlen: number, adlenHi: number, tag: number,
  ): number;
  _crypto_secretstream_xchacha20poly1305_init_pull(state: number, header: number, k: number): number;
  _crypto_secretstream_xchacha20poly1305_pull(
    state: number, m: number, mlenP: number, tagP: number, c: number, clen: number, clenHi: number,
    ad: number, adlen: number, adlenHi: number,
  ): number;
}

const NEEDED = [
  "_malloc",
  "_free",
  "_crypto_pwhash",
  "_crypto_box_keypair",
  "_crypto_box_seal",
  "_crypto_box_seal_open",
  "_sodium_pad",
  "_sodium_unpad",
  "_crypto_sign_seed_keypair",
  "_crypto_sign_detached",
  "_crypto_sign_verify_detached",
  "_crypto_scalarmult_base",
  "_crypto_scalarmult",
  "_crypto_secretstream_xchacha20poly1305_statebytes",
  "_crypto_secretstream_xchacha20poly1305_init_push",
  "_crypto_secretstream_xchacha20poly1305_push",
  "_crypto_secretstream_xchacha20poly1305_init_pull",
  "_crypto_secretstream_xchacha20poly1305_pull",
] as const;

let checked: unknown;
let checkedAs: RawSodium | undefined;

/**
 * The raw module when this build of the wrappers exposes it; callers fall back otherwise. The
 * exports are checked once per module object rather than on every call.
 */
export function rawSodium(): RawSodium | undefined {
  const m = (loadedSodium() as unknown as { libsodium?: Record<string, unknown> } | undefined)?.libsodium;
  if (m === checked) return checkedAs;
  if (!m || !(m.HEAPU8 instanceof Uint8Array)) return undefined;
  for (const name of NEEDED) if (typeof m[name] !== "function") return undefined;
  checked = m;
  checkedAs = m as unknown as RawSodium;
  return checkedAs;
}

// One block kept for the life of the page serves every call up to this size, so small
// operations pay for neither malloc nor free; it is wiped after each use like any other block.
const REGION_LIMIT = 64 * 1024;
let region = 0;
let regionSize = 0;
let regionOf: RawSodium | undefined;
let regionBusy = false;

function takeRegion(m: RawSodium, size: number): number {
  if (regionBusy || size > REGION_LIMIT) return 0;
  if (regionOf !== m) {
    regionOf = m;
    region = 0;
    regionSize = 0;
  }
  if (size > regionSize) {
    const grown = Math.min(REGION_LIMIT, Math.max(4096, 2 ** Math.ceil(Math.log2(size))));
    const base = m._malloc(grown);
    if (base === 0) return 0;
    // The old block was wiped after its last use.
    if (region !== 0) m._free(region);
    region = base;
    regionSize = grown;
  }
  regionBusy = true;
  return region;
}

/**
 * Runs `body` on `size` heap bytes and wipes the first `secret` of them (all by default) when it
 * ends. The wrappers free their heap copies of keys, passwords and plaintexts without wiping
 * them; this path leaves none behind. Callers lay out secrets first, so public bytes such as
 * ciphertext and associated data need no wipe.
 */
export function withHeap<T>(m: RawSodium, size: number, body: (base: number) => T, secret = size): T {
  const kept = takeRegion(m, size);
  const base = kept || m._malloc(Math.max(size, 1));
  if (base === 0) throw new CryptoError("INVALID_INPUT", "input too large");
  try {
    return body(base);
  } finally {
    // HEAPU8 is replaced when the heap grows, so it is read again here.
    m.HEAPU8.fill(0, base, base + secret);
    if (kept) regionBusy = false;
    else m._free(base);
  }
}
/** A 32-bit little-endian value (a size_t out-parameter) from the heap. */
export function readU32(m: RawSodium, ptr: number): number {
  const h = m.HEAPU8;
  return (h[ptr]! | (h[ptr + 1]! << 8) | (h[ptr + 2]! << 16) | (h[ptr + 3]! << 24)) >>> 0;
}
