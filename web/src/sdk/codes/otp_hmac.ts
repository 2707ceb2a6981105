import { hmac } from "@noble/hashes/hmac.js";
import { sha512 } from "@noble/hashes/sha2.js";
import { otpCore, type OtpCore } from "../crypto/aead_core/core";
import type { OtpAlgorithm } from "./otp_item";

/**
 * HMAC for one-time codes: a message of at most 55 bytes (the 8-byte counter), so each half of
 * the HMAC is one key block and one final block. SHA-1 and SHA-256 work on fixed buffers and
 * allocate nothing per code, which matters for a list of thousands of codes; the work buffers
 * are wiped after each call. SHA-512 codes are rare and use the library.
 *
 * A secret's two pad states (its key block hashed with ipad and opad) are kept after its first
 * code, so each later code hashes two blocks instead of four: the list computes every secret's
 * codes again each period. They are as secret as the secret itself, which the unlocked session
 * holds anyway; `forgetOtpKeys` wipes them and the client calls it on every lock. Once the
 * crypto library is loaded, SHA-1 codes are made in our WebAssembly core (below).
 */

const W = new Int32Array(80);
const state = new Int32Array(8);
const inner = new Int32Array(8);
const padState = new Int32Array(8);
const keyWords = new Int32Array(16);
const MAX_MESSAGE = 55;

const SHA1_IV = Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476, 0xc3d2e1f0 | 0);
const SHA256_IV = Int32Array.of(
  0x6a09e667, 0xbb67ae85 | 0, 0x3c6ef372, 0xa54ff53a | 0, 0x510e527f, 0x9b05688c | 0, 0x1f83d9ab, 0x5be0cd19,
);
// prettier-ignore
const K256 = Int32Array.of(
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
);

// Every sum is cut to 32 bits as it is made: a chain of additions left to overflow makes
// JavaScriptCore leave its optimised code again and again (a code then costs several times more).

/** One SHA-1 block from W[0..15] into `h`; a loop per round kind keeps each loop branch-free. */
function sha1Block(h: Int32Array): void {
  const w = W;
  for (let i = 16; i < 80; i++) {
    const x = w[i - 3]! ^ w[i - 8]! ^ w[i - 14]! ^ w[i - 16]!;
    w[i] = (x << 1) | (x >>> 31);
  }
  let a = h[0]!, b = h[1]!, c = h[2]!, d = h[3]!, e = h[4]!;
  let i = 0;
  for (; i < 20; i++) {
    const t = (((((a << 5) | (a >>> 27)) + ((b & c) | (~b & d))) | 0) + ((e + ((w[i]! + 0x5a827999) | 0)) | 0)) | 0;
    e = d;
    d = c;
    c = (b << 30) | (b >>> 2);
    b = a;
    a = t;
  }
  for (; i < 40; i++) {
    const t = (((((a << 5) | (a >>> 27)) + (b ^ c ^ d)) | 0) + ((e + ((w[i]! + 0x6ed9eba1) | 0)) | 0)) | 0;
    e = d;
    d = c;
    c = (b << 30) | (b >>> 2);
    b = a;
    a = t;
  }
  for (; i < 60; i++) {
    const t = (((((a << 5) | (a >>> 27)) + ((b & c) | (b & d) | (c & d))) | 0) + ((e + ((w[i]! - 0x70e44324) | 0)) | 0)) | 0;
    e = d;
    d = c;
    c = (b << 30) | (b >>> 2);
    b = a;
    a = t;
  }
  for (; i < 80; i++) {
    const t = (((((a << 5) | (a >>> 27)) + (b ^ c ^ d)) | 0) + ((e + ((w[i]! - 0x359d3e2a) | 0)) | 0)) | 0;
    e = d;
    d = c;
    c = (b << 30) | (b >>> 2);
    b = a;
    a = t;
  }
  h[0] = (h[0]! + a) | 0;
  h[1] = (h[1]! + b) | 0;
  h[2] = (h[2]! + c) | 0;
  h[3] = (h[3]! + d) | 0;
  h[4] = (h[4]! + e) | 0;
}

/** One SHA-256 block from W[0..15] into `h`. */
function sha256Block(h: Int32Array): void {
  const w = W;
  for (let i = 16; i < 64; i++) {
    const x = w[i - 15]!, y = w[i - 2]!;
    const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
    const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
    w[i] = (((w[i - 16]! + s0) | 0) + ((w[i - 7]! + s1) | 0)) | 0;
  }
  let a = h[0]!, b = h[1]!, c = h[2]!, d = h[3]!, e = h[4]!, f = h[5]!, g = h[6]!, hh = h[7]!;
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (((((hh + S1) | 0) + ((e & f) ^ (~e & g))) | 0) + ((K256[i]! + w[i]!) | 0)) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    hh = g;
    g = f;
    f = e;
    e = (d + t1) | 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) | 0;
  }
  h[0] = (h[0]! + a) | 0;
  h[1] = (h[1]! + b) | 0;
  h[2] = (h[2]! + c) | 0;
  h[3] = (h[3]! + d) | 0;
  h[4] = (h[4]! + e) | 0;
  h[5] = (h[5]! + f) | 0;
  h[6] = (h[6]! + g) | 0;
  h[7] = (h[7]! + hh) | 0;
}

interface Md32 {
  iv: Int32Array;
  block(h: Int32Array): void;
  /** Digest length in 32-bit words. */
  words: number;
}

const SHA1: Md32 = { iv: SHA1_IV, block: sha1Block, words: 5 };
const SHA256: Md32 = { iv: SHA256_IV, block: sha256Block, words: 8 };

// Plain loops rather than fill() and set(): on arrays this short, JavaScriptCore's calls into
// its runtime cost more than the loops.

function zero(a: Int32Array, from: number, to: number): void {
  for (let i = from; i < to; i++) a[i] = 0;
}

function copyWords(to: Int32Array, from: Int32Array, n: number): void {
  for (let i = 0; i < n; i++) to[i] = from[i]!;
}

/** Big-endian words of `bytes[from, from + 64)` into W[0..15], zero beyond the end. */
function loadWords(bytes: Uint8Array, from: number): void {
  zero(W, 0, 16);
  const n = Math.min(64, bytes.length - from);
  for (let j = 0; j < n; j++) W[j >> 2] = W[j >> 2]! | (bytes[from + j]! << (24 - 8 * (j & 3)));
}

/** The padding block after `tail` bytes already in W, for `total` bytes hashed in all. */
function padTail(tail: number, total: number): void {
  const w = tail >> 2;
  W[w] = W[w]! | (0x80 << (24 - 8 * (tail & 3)));
  const bits = total * 8;
  W[14] = Math.floor(bits / 0x1_0000_0000) | 0;
  W[15] = bits | 0;
}

/** The digest of a key longer than a block, into keyWords. */
function hashKey(hash: Md32, key: Uint8Array): void {
  copyWords(state, hash.iv, hash.words);
  let at = 0;
  for (; at + 64 <= key.length; at += 64) {
    loadWords(key, at);
    hash.block(state);
  }
  const tail = key.length - at;
  loadWords(key, at);
  // The tail and its padding may not fit one block together.
  if (tail >= 56) {
    const w = tail >> 2;
    W[w] = W[w]! | (0x80 << (24 - 8 * (tail & 3)));
    hash.block(state);
    zero(W, 0, 16);
    W[14] = Math.floor((key.length * 8) / 0x1_0000_0000) | 0;
    W[15] = (key.length * 8) | 0;
  } else padTail(tail, key.length);
  hash.block(state);
  zero(keyWords, 0, 16);
  copyWords(keyWords, state, hash.words);
}

// Pad states by secret. A slot is [tag (the hash and the key's length), inner state (8), outer
// state (8), the key's words (16)], what a SHA-1 code reads kept together. The key's words are
// compared on each use, so a secret changed in place (or wiped) is never answered from its old
// states; only the words the key fills are compared (a typed array's length does not change),
// which in JavaScriptCore halves the cost of a look-up. Slots live in fixed chunks that are
// zeroed when forgotten.
const SLOT = 33;
const CHUNK_SLOTS = 1024;
// Past this many secrets (more than any vault holds) everything is forgotten and begun again.
const MAX_SLOTS = 64 * CHUNK_SLOTS;
let chunks: Int32Array[] = [];
let used = 0;
let slotOf = new WeakMap<Uint8Array, number>();

// SHA-1 codes (nearly all of them) are made in our WebAssembly core once it is loaded, about
// twice as fast as here in JavaScriptCore; its instance's memory holds the key being hashed and
// then the slots (otp_sha1.c). Until it is loaded, and for the other hashes, codes are made here.
const CORE_KEY = 64;
const CORE_SLOT = 112;
let coreUsed = 0;
let coreSlotOf = new WeakMap<Uint8Array, number>();
let coreHeap: Uint8Array | null = null;
let coreHeapOf: OtpCore | null = null;

/** Wipes and forgets every secret's pad states. */
export function forgetOtpKeys(): void {
  for (const c of chunks) c.fill(0);
  chunks = [];
  used = 0;
  slotOf = new WeakMap();
  const core = otpCore();
  if (core && coreUsed > 0) new Uint8Array(core.memory.buffer).fill(0, core.base, core.base + CORE_KEY + coreUsed * CORE_SLOT);
  coreUsed = 0;
  coreSlotOf = new WeakMap();
}

/** How many secrets have pad states kept (for tests). */
export function keptOtpKeys(): number {
  return used + coreUsed;
}

/**
 * hmacTruncated("SHA1", key, the 8-byte counter hi:lo) from the core, or -1 when the core is not
 * loaded yet, the key is longer than a block or the core's memory cannot grow for a new slot.
 * The codes call it with the counter's two words, so no message is written and read back.
 */
export function sha1CounterTruncated(key: Uint8Array, hi: number, lo: number): number {
  const core = otpCore();
  return core && key.length <= 64 ? coreSha1(core, key, hi, lo) : -1;
}

function coreSha1(core: OtpCore, key: Uint8Array, hi: number, lo: number): number {
  let slot = coreSlotOf.get(key);
  if (slot === undefined) {
    if (coreUsed === MAX_SLOTS) forgetOtpKeys();
    slot = coreUsed;
  }
  const keyAt = core.base;
  const slotAt = core.base + CORE_KEY + slot * CORE_SLOT;
  let heap = coreHeap;
  // Only this function grows the instance's memory, so its view stays valid until it does.
  if (!heap || coreHeapOf !== core || slotAt + CORE_SLOT > heap.length) {
    const size = core.memory.buffer.byteLength;
    if (slotAt + CORE_SLOT > size) {
      try {
        core.memory.grow(Math.ceil((slotAt + CORE_SLOT - size) / 65536));
      } catch {
        return -1;
      }
    }
    heap = coreHeap = new Uint8Array(core.memory.buffer);
    coreHeapOf = core;
  }
  if (slot === coreUsed) {
    coreUsed++;
    coreSlotOf.set(key, slot);
  }
  for (let j = 0; j < key.length; j++) heap[keyAt + j] = key[j]!;
  return core.sha1(slotAt, keyAt, key.length, hi, lo);
}

function tagOf(hash: Md32, key: Uint8Array): number {
  return ((key.length + 1) << 2) | (hash === SHA1 ? 1 : 2);
}

/** The kept slot of `key` if it still matches the key block now in W. */
function keptSlot(hash: Md32, key: Uint8Array): number {
  const slot = slotOf.get(key);
  if (slot === undefined) return -1;
  const c = chunks[(slot / CHUNK_SLOTS) | 0]!;
  const at = (slot % CHUNK_SLOTS) * SLOT;
  if (c[at] !== tagOf(hash, key)) return -1;
  const n = (key.length + 3) >> 2;
  for (let i = 0; i < n; i++) if (c[at + 17 + i] !== W[i]) return -1;
  return slot;
}

function keep(hash: Md32, key: Uint8Array, outer: Int32Array): void {
  let slot = slotOf.get(key);
  if (slot === undefined) {
    if (used === MAX_SLOTS) forgetOtpKeys();
    slot = used++;
    if (slot % CHUNK_SLOTS === 0) chunks.push(new Int32Array(CHUNK_SLOTS * SLOT));
    slotOf.set(key, slot);
  }
  const c = chunks[(slot / CHUNK_SLOTS) | 0]!;
  const at = (slot % CHUNK_SLOTS) * SLOT;
  c[at] = tagOf(hash, key);
  for (let i = 0; i < 8; i++) {
    c[at + 1 + i] = inner[i]!;
    c[at + 9 + i] = outer[i]!;
  }
  for (let i = 0; i < 16; i++) c[at + 17 + i] = keyWords[i]!;
}

function hmacWords(hash: Md32, key: Uint8Array, message: Uint8Array): void {
  // A key longer than a block is hashed first; its states are not kept (no OTP secret is one).
  const short = key.length <= 64;
  let slot = -1;
  if (!short) hashKey(hash, key);
  else {
    loadWords(key, 0);
    slot = keptSlot(hash, key);
    if (slot < 0) copyWords(keyWords, W, 16);
  }
  if (slot >= 0) {
    const c = chunks[(slot / CHUNK_SLOTS) | 0]!;
    const at = (slot % CHUNK_SLOTS) * SLOT;
    for (let i = 0; i < hash.words; i++) {
      inner[i] = c[at + 1 + i]!;
      padState[i] = c[at + 9 + i]!;
    }
  } else {
    // key ^ ipad and key ^ opad, each one block.
    copyWords(inner, hash.iv, hash.words);
    for (let i = 0; i < 16; i++) W[i] = keyWords[i]! ^ 0x36363636;
    hash.block(inner);
    copyWords(padState, hash.iv, hash.words);
    for (let i = 0; i < 16; i++) W[i] = keyWords[i]! ^ 0x5c5c5c5c;
    hash.block(padState);
    if (short) keep(hash, key, padState);
  }
  // Inner: the message; outer: the inner digest.
  loadWords(message, 0);
  padTail(message.length, 64 + message.length);
  hash.block(inner);
  copyWords(state, padState, hash.words);
  zero(W, 0, 16);
  copyWords(W, inner, hash.words);
  padTail(4 * hash.words, 64 + 4 * hash.words);
  hash.block(state);
}

function wipe(): void {
  zero(padState, 0, 8);
  zero(W, 0, 80);
  zero(inner, 0, 8);
  zero(keyWords, 0, 16);
  zero(state, 0, 8);
}

/** Byte `j` of the big-endian digest in `state`. */
function digestByte(j: number): number {
  return (state[j >> 2]! >>> (24 - 8 * (j & 3))) & 255;
}

/**
 * The dynamically truncated 31-bit value of HMAC(key, message); `message` is at most 55 bytes.
 * Nothing of the MAC stays behind; the key's pad states are kept (see above).
 */
export function hmacTruncated(hash: OtpAlgorithm, key: Uint8Array, message: Uint8Array): number {
  if (message.length > MAX_MESSAGE) throw new RangeError("message too long");
  if (hash === "SHA512") {
    const mac = hmac(sha512, key, message);
    const off = mac[63]! & 15;
    const value = ((mac[off]! & 0x7f) << 24) | (mac[off + 1]! << 16) | (mac[off + 2]! << 8) | mac[off + 3]!;
    mac.fill(0);
    return value;
  }
  if (hash === "SHA1" && message.length === 8) {
    const hi = (message[0]! << 24) | (message[1]! << 16) | (message[2]! << 8) | message[3]!;
    const lo = (message[4]! << 24) | (message[5]! << 16) | (message[6]! << 8) | message[7]!;
    const value = sha1CounterTruncated(key, hi, lo);
    if (value >= 0) return value;
  }
  const md = hash === "SHA1" ? SHA1 : SHA256;
  try {
    hmacWords(md, key, message);
    const off = digestByte(4 * md.words - 1) & 15;
    return (
      ((digestByte(off) & 0x7f) << 24) | (digestByte(off + 1) << 16) | (digestByte(off + 2) << 8) | digestByte(off + 3)
    );
  } finally {
    wipe();
  }
}
