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
}

const compiled = new Map<CoreBuild, Promise<WebAssembly.Module>>();

// One compile per build serves every instance.
async function instantiate(build: CoreBuild): Promise<CoreExports> {
  let module = compiled.get(build);
  if (!module) {
    module = WebAssembly.compile(decode(build === "simd" ? SIMD_WASM : SCALAR_WASM));
    compiled.set(build, module);
    module.catch(() => compiled.delete(build));
  }
  const instance = await WebAssembly.instantiate(await module);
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
