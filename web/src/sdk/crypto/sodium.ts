import type SodiumLibrary from "libsodium-wrappers-sumo";
import { loadArgonCore, loadCore, loadOtpCore } from "./aead_core/core";
import { CryptoError } from "./errors";

export type Sodium = typeof SodiumLibrary;

let sodium: Sodium | undefined;
let ready = false;
let pending: Promise<void> | undefined;

async function loadLibrary(): Promise<Sodium> {
  const lib = (await import("libsodium-wrappers-sumo")).default;
  await lib.ready;
  return lib;
}

/**
 * Loads the WASM library and our core (the AEAD's instance and the codes'), once; safe to call any
 * number of times. The library is loaded here and not with the page's code, so that a first
 * screen needing none of it (the lock screen) is drawn without first parsing it.
 */
export function initCrypto(): Promise<void> {
  pending ??= Promise.all([loadLibrary(), loadCore(), loadOtpCore(), loadArgonCore()]).then(
    ([lib]) => {
      sodium = lib;
      ready = true;
    },
    (e: unknown) => {
      // Let a later call try again instead of caching the failure.
      pending = undefined;
      throw e;
    },
  );
  return pending;
}

export function cryptoReady(): boolean {
  return ready;
}

/** The library once initCrypto() has loaded it. */
export function loadedSodium(): Sodium | undefined {
  return sodium;
}

/** The library, or NOT_INITIALIZED: nothing may silently run before it loaded. */
export function requireSodium(): Sodium {
  if (!ready || !sodium) throw new CryptoError("NOT_INITIALIZED", "call initCrypto() first");
  return sodium;
}

/**
 * Overwrites every given buffer with zeros; absent ones are skipped. These are JS-owned
 * buffers, so fill() does it natively; the library's memzero is a byte loop in JS.
 */
export function memzero(...buffers: Array<Uint8Array | null | undefined>): void {
  for (const b of buffers) b?.fill(0);
}

/**
 * Bytes of the system's generator through WebCrypto, at most 64 KiB a call (its limit). The library's own
 * draw asks the page for four bytes at a time, which was a third of the time spent sealing a record.
 */
export function randomBytes(n: number): Uint8Array {
  requireSodium();
  if (!Number.isSafeInteger(n) || n < 0) throw new CryptoError("INVALID_INPUT", "random length must be a whole number of bytes");
  const out = new Uint8Array(n);
  for (let at = 0; at < n; at += 65536) globalThis.crypto.getRandomValues(out.subarray(at, Math.min(n, at + 65536)));
  return out;
}
