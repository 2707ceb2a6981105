import { CryptoError } from "../errors";
import { SCALAR_WASM, SIMD_WASM } from "./wasm.gen";

export type CoreBuild = "simd" | "scalar";

/**
 * Our XChaCha20-Poly1305 (IETF) module: callers lay out key, nonce, associated data and message
 * in `heap` from `base` on. Both calls return 0, or -1 when open's tag does not verify (the
 * plaintext is then not written).
 */
export interface AeadCore {
  readonly build: CoreBuild;
  readonly base: number;
  heap: Uint8Array;
  seal(c: number, m: number, mlen: number, ad: number, adlen: number, npub: number, k: number): number;
  open(m: number, c: number, clen: number, ad: number, adlen: number, npub: number, k: number): number;
  memory: WebAssembly.Memory;
}

// A function returning i8x16.popcnt(i8x16.splat(0)): engines without SIMD refuse it.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, 0x03, 0x02, 0x01, 0x00, 0x0a, 0x0a, 0x01,
  0x08, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0xfd, 0x62, 0x0b,
]);

export function simdSupported(): boolean {
  return WebAssembly.validate(SIMD_PROBE);
}

function decode(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

interface CoreExports {
  memory: WebAssembly.Memory;
  __heap_base: WebAssembly.Global;
  aead_seal: AeadCore["seal"];
  aead_open: AeadCore["open"];
  otp_sha1: OtpCore["sha1"];
  argon2id_hash(out: number, outlen: number, pwd: number, pwdlen: number, salt: number, saltlen: number, t: number, m: number, memory: number): number;
}

const compiled = new Map<CoreBuild, Promise<WebAssembly.Module>>();

/** One compile per build serves every instance. */
export function compileCore(build: CoreBuild): Promise<WebAssembly.Module> {
  let module = compiled.get(build);
  if (!module) {
    module = WebAssembly.compile(decode(build === "simd" ? SIMD_WASM : SCALAR_WASM));
    compiled.set(build, module);
    module.catch(() => compiled.delete(build));
  }
  return module;
}

async function instantiate(build: CoreBuild): Promise<CoreExports> {
  const instance = await WebAssembly.instantiate(await compileCore(build));
  return instance.exports as unknown as CoreExports;
}

/** A fresh instance of one build; the SIMD one where the engine validates SIMD. */
export async function instantiateCore(build: CoreBuild = simdSupported() ? "simd" : "scalar"): Promise<AeadCore> {
  const e = await instantiate(build);
  return {
    build,
    base: e.__heap_base.value as number,
    heap: new Uint8Array(e.memory.buffer),
    seal: e.aead_seal,
    open: e.aead_open,
    memory: e.memory,
  };
}

const PAGE = 65536;

/**
 * Runs `body` with `size` bytes from `core.base` on and zeroes the first `secret` of them when it
 * ends. One call at a time uses the memory, which grows to the largest call and stays.
 */
export function withCore<T>(core: AeadCore, size: number, body: (heap: Uint8Array, base: number) => T, secret: number): T {
  const end = core.base + size;
  if (end > core.heap.length) {
    try {
      core.memory.grow(Math.ceil((end - core.heap.length) / PAGE));
    } catch {
      throw new CryptoError("INVALID_INPUT", "input too large");
    }
    core.heap = new Uint8Array(core.memory.buffer);
  }
  const heap = core.heap;
  try {
    return body(heap, core.base);
  } finally {
    heap.fill(0, core.base, core.base + secret);
  }
}

/** An instance made once, and made again by the next call after a failure. */
function loader<T>(make: () => Promise<T>): { load(): Promise<T>; get(): T | undefined } {
  let value: T | undefined;
  let loading: Promise<T> | undefined;
  return {
    load() {
      loading ??= make().then(
        (v) => (value = v),
        (e: unknown) => {
          loading = undefined;
          throw e;
        },
      );
      return loading;
    },
    get: () => value,
  };
}

const aead = loader(() => instantiateCore());

/** Loads the core once; initCrypto waits for it beside the library. */
export function loadCore(): Promise<AeadCore> {
  return aead.load();
}

export function requireCore(): AeadCore {
  const core = aead.get();
  if (!core) throw new CryptoError("NOT_INITIALIZED", "call initCrypto() first");
  return core;
}

/**
 * The one-time codes' HMAC-SHA1 (otp_sha1.c), in an instance of its own whose memory from `base`
 * on holds nothing but the caller's slots and key: `sha1(slot, key, len, hi, lo)` with byte
 * offsets into `memory`.
 */
export interface OtpCore {
  readonly base: number;
  memory: WebAssembly.Memory;
  sha1(slot: number, key: number, len: number, hi: number, lo: number): number;
}

export async function instantiateOtpCore(build: CoreBuild = simdSupported() ? "simd" : "scalar"): Promise<OtpCore> {
  const e = await instantiate(build);
  return { base: e.__heap_base.value as number, memory: e.memory, sha1: e.otp_sha1 };
}

const otp = loader(() => instantiateOtpCore());

/** Loads the codes' instance once; initCrypto waits for it beside the library. */
export function loadOtpCore(): Promise<OtpCore> {
  return otp.load();
}

/** The codes' instance once loaded; until then codes are computed in JavaScript. */
export function otpCore(): OtpCore | undefined {
  return otp.get();
}

/**
 * Argon2id 1.3 with one lane (argon2id.c) in an instance used for one derivation: its memory
 * grows to the blocks and is zeroed whole once the key is copied out, and the instance is then
 * dropped. Gives undefined (the caller then asks libsodium, which refuses what the core leaves)
 * for parameters outside libsodium's range, before the module is compiled, or when the memory
 * cannot grow; the bytes are libsodium's crypto_pwhash either way.
 */
export function argon2idCore(
  pw: Uint8Array,
  salt: Uint8Array,
  opsLimit: number,
  memLimitBytes: number,
  outLength: number,
  module = argonModule,
): Uint8Array | undefined {
  const m = Math.floor(memLimitBytes / 1024);
  const inRange = (n: number, min: number, max: number) => Number.isInteger(n) && n >= min && n <= max;
  // libsodium's limits for a 32-bit build: at most 2 GiB, at least 8 KiB, 16 output bytes.
  if (!inRange(outLength, 16, 0xffffffff) || !inRange(opsLimit, 1, 0xffffffff) || !inRange(m, 8, 2 * 1024 * 1024) || salt.length < 8) return undefined;
  if (!module) return undefined;
  let e: CoreExports;
  if (prepared && prepared.module === module) {
    e = prepared.exports;
    prepared = undefined;
  } else {
    e = new WebAssembly.Instance(module).exports as unknown as CoreExports;
  }
  const base = e.__heap_base.value as number;
  const out = base;
  const p = out + outLength;
  const s = p + pw.length;
  const memory = Math.ceil((s + salt.length) / 1024) * 1024;
  const end = memory + Math.floor(m / 4) * 4 * 1024;
  try {
    if (end > e.memory.buffer.byteLength) e.memory.grow(Math.ceil((end - e.memory.buffer.byteLength) / PAGE));
  } catch {
    return undefined;
  }
  const h = new Uint8Array(e.memory.buffer);
  try {
    h.set(pw, p);
    h.set(salt, s);
    if (e.argon2id_hash(out, outLength, p, pw.length, s, salt.length, opsLimit, m, memory) !== 0) return undefined;
    return h.slice(out, out + outLength);
  } finally {
    // The blocks, the password's copy and the stack are as secret as the key.
    h.fill(0);
  }
}

let argonModule: WebAssembly.Module | undefined;
let prepared: { module: WebAssembly.Module; exports: CoreExports } | undefined;

/** Compiles the module for the derivations (the AEAD's compile serves); initCrypto waits for it. */
export async function loadArgonCore(): Promise<void> {
  argonModule = await compileCore(simdSupported() ? "simd" : "scalar");
}

/**
 * Readies the next derivation of `memLimitBytes` while the password is typed: the engine
 * compiles the hash's optimised code after a small hash of nothing secret, and an instance's
 * memory is grown and written once (the system's first touch of each page costs a sixth of a
 * derivation). That instance holds only zeros until the derivation takes it.
 */
export function prepareArgon2(memLimitBytes: number, module = argonModule): void {
  if (!module || prepared) return;
  argon2idCore(new Uint8Array(8), new Uint8Array(16), 1, 2 * 1024 * 1024, 32, module);
  const e = new WebAssembly.Instance(module).exports as unknown as CoreExports;
  try {
    const base = e.__heap_base.value as number;
    const end = base + 4096 + Math.floor(memLimitBytes / 4096) * 4096;
    if (end > e.memory.buffer.byteLength) e.memory.grow(Math.ceil((end - e.memory.buffer.byteLength) / PAGE));
    // Above the module's own data and stack, which must stay as they are.
    new Uint8Array(e.memory.buffer).fill(0, base);
    prepared = { module, exports: e };
  } catch {
    // Too large to hold ahead: the derivation makes its own.
  }
}
