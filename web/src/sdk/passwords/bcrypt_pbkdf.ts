// OpenSSH's bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private keys.
import { sha512 } from "../crypto/hashes";
import { memzero } from "../crypto/sodium";

const P_WORDS = 18;
const S_WORDS = 1024;
const STATE_WORDS = P_WORDS + S_WORDS;

let initial: Uint32Array | null = null;

/** atan(1/x) scaled by 2^bits, from its Taylor series in fixed-point integers. */
function atanInverse(x: bigint, bits: bigint): bigint {
  const x2 = x * x;
  let power = (1n << bits) / x;
  let sum = power;
  for (let k = 3n, sign = -1n; power !== 0n; k += 2n, sign = -sign) {
    power /= x2;
    sum += (sign * power) / k;
  }
  return sum;
}

/** Blowfish's initial P and S words: the hexadecimal digits of pi's fractional part, made once. */
export function blowfishInitialState(): Uint32Array {
  if (initial) return initial;
  const bits = BigInt(STATE_WORDS * 32);
  const guard = 64n;
  const scale = bits + guard;
  const pi = 16n * atanInverse(5n, scale) - 4n * atanInverse(239n, scale);
  let fraction = (pi >> guard) & ((1n << bits) - 1n);
  const words = new Uint32Array(STATE_WORDS);
  for (let i = STATE_WORDS - 1; i >= 0; i--) {
    words[i] = Number(fraction & 0xffffffffn);
    fraction >>= 32n;
  }
  initial = words;
  return words;
}

class Blowfish {
  readonly p: Uint32Array;
  readonly s: Uint32Array;
  private readonly state: Uint32Array;
  private readonly lr = new Uint32Array(2);

  constructor() {
    this.state = blowfishInitialState().slice();
    this.p = this.state.subarray(0, P_WORDS);
    this.s = this.state.subarray(P_WORDS);
  }

  /** Enciphers lr[0], lr[1] in place. */
  encipher(lr: Uint32Array): void {
    const { p, s } = this;
    let l = lr[0]! ^ p[0]!;
    let r = lr[1]!;
    for (let i = 1; i <= 16; i += 2) {
      r ^= (((s[l >>> 24]! + s[0x100 | ((l >>> 16) & 0xff)]!) ^ s[0x200 | ((l >>> 8) & 0xff)]!) + s[0x300 | (l & 0xff)]!) ^ p[i]!;
      l ^= (((s[r >>> 24]! + s[0x100 | ((r >>> 16) & 0xff)]!) ^ s[0x200 | ((r >>> 8) & 0xff)]!) + s[0x300 | (r & 0xff)]!) ^ p[i + 1]!;
    }
    lr[0] = r ^ p[17]!;
    lr[1] = l;
  }

  /** The expensive key schedule; with `data` it is folded into each enciphered block (the salted form). */
  expand(key: Uint8Array, data: Uint8Array | null): void {
    const key32 = new Stream(key);
    for (let i = 0; i < P_WORDS; i++) this.p[i] = this.p[i]! ^ key32.word();
    const lr = this.lr;
    lr[0] = 0;
    lr[1] = 0;
    const salt = data ? new Stream(data) : null;
    for (let i = 0; i < STATE_WORDS; i += 2) {
      if (salt) {
        lr[0] = lr[0]! ^ salt.word();
        lr[1] = lr[1]! ^ salt.word();
      }
      this.encipher(lr);
      this.state[i] = lr[0]!;
      this.state[i + 1] = lr[1]!;
    }
  }

  wipe(): void {
    this.state.fill(0);
    this.lr.fill(0);
  }
}

/** Big-endian words read cyclically from bytes. */
class Stream {
  private at = 0;
  constructor(private readonly bytes: Uint8Array) {}
  word(): number {
    let w = 0;
    for (let i = 0; i < 4; i++) {
      w = (w << 8) | this.bytes[this.at]!;
      this.at = (this.at + 1) % this.bytes.length;
    }
    return w >>> 0;
  }
}

const MAGIC = new TextEncoder().encode("OxychromaticBlowfishSwatDynamite");

function bcryptHash(sha2pass: Uint8Array, sha2salt: Uint8Array, out: Uint8Array): void {
  const bf = new Blowfish();
  bf.expand(sha2pass, sha2salt);
  for (let i = 0; i < 64; i++) {
    bf.expand(sha2salt, null);
    bf.expand(sha2pass, null);
  }
  const text = new Stream(MAGIC);
  const cdata = new Uint32Array(8);
  for (let i = 0; i < 8; i++) cdata[i] = text.word();
  for (let i = 0; i < 64; i++) {
    for (let b = 0; b < 8; b += 2) bf.encipher(cdata.subarray(b, b + 2));
  }
  for (let i = 0; i < 8; i++) {
    const w = cdata[i]!;
    out[4 * i] = w & 0xff;
    out[4 * i + 1] = (w >>> 8) & 0xff;
    out[4 * i + 2] = (w >>> 16) & 0xff;
    out[4 * i + 3] = w >>> 24;
  }
  cdata.fill(0);
  bf.wipe();
}

/** `length` bytes from the passphrase and salt; every working buffer is wiped. */
export function bcryptPbkdf(passphrase: Uint8Array, salt: Uint8Array, rounds: number, length: number): Uint8Array {
  if (!Number.isInteger(rounds) || rounds < 1) throw new RangeError("rounds must be a positive integer");
  if (!Number.isInteger(length) || length < 1 || length > 1024) throw new RangeError("length must be 1 to 1024 bytes");
  if (salt.length === 0) throw new RangeError("salt must not be empty");
  const blocks = Math.ceil(length / 32);
  const key = new Uint8Array(length);
  const sha2pass = sha512(passphrase);
  const countSalt = new Uint8Array(salt.length + 4);
  countSalt.set(salt);
  const tmp = new Uint8Array(32);
  const acc = new Uint8Array(32);
  try {
    for (let block = 1; block <= blocks; block++) {
      new DataView(countSalt.buffer).setUint32(salt.length, block);
      let sha2salt = sha512(countSalt);
      bcryptHash(sha2pass, sha2salt, tmp);
      acc.set(tmp);
      for (let r = 1; r < rounds; r++) {
        memzero(sha2salt);
        sha2salt = sha512(tmp);
        bcryptHash(sha2pass, sha2salt, tmp);
        for (let i = 0; i < 32; i++) acc[i] = acc[i]! ^ tmp[i]!;
      }
      memzero(sha2salt);
      // Output byte i of the key comes from block (i mod blocks).
      for (let i = 0; i < 32; i++) {
        const dest = i * blocks + (block - 1);
        if (dest >= length) break;
        key[dest] = acc[i]!;
      }
    }
    return key;
  } finally {
    memzero(sha2pass, tmp, acc, countSalt);
  }
}
