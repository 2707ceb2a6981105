import { hmac } from "@noble/hashes/hmac.js";
import { scryptAsync } from "@noble/hashes/scrypt.js";
import { sha1 } from "@noble/hashes/legacy.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { argon2id as wasmArgon2id } from "hash-wasm";
import { argon2id13, initCrypto } from "../../crypto";
import { OtpError } from "../otp_error";

export type Progress = (fraction: number) => void;

export interface ScryptParams {
  N: number;
  r: number;
  p: number;
  dkLen: number;
  /** Refused above this many bytes of working memory. */
  maxmem: number;
}

export interface Argon2Params {
  iterations: number;
  memoryBytes: number;
  parallelism: number;
  dkLen: number;
}

/** The slow derivations of the importers; every result is a fresh buffer the caller wipes. */
export interface KdfRunner {
  scrypt(password: Uint8Array, salt: Uint8Array, params: ScryptParams, onProgress?: Progress): Promise<Uint8Array>;
  pbkdf2(hash: "SHA-1" | "SHA-256", password: Uint8Array, salt: Uint8Array, iterations: number, dkLen: number, onProgress?: Progress): Promise<Uint8Array>;
  argon2id(password: Uint8Array, salt: Uint8Array, params: Argon2Params, onProgress?: Progress): Promise<Uint8Array>;
}

const yieldToPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Working memory scrypt needs, as its authors count it. */
export function scryptMemory(N: number, r: number, p: number): number {
  return 128 * r * (N + p + 2);
}

/** PBKDF2-HMAC that yields every few milliseconds and reports its share of iterations done. */
async function pbkdf2Yielding(hash: "SHA-1" | "SHA-256", password: Uint8Array, salt: Uint8Array, c: number, dkLen: number, onProgress?: Progress): Promise<Uint8Array> {
  const h = hash === "SHA-1" ? sha1 : sha256;
  const prf = hmac.create(h, password);
  const blockLen = h.outputLen;
  const blocks = Math.ceil(dkLen / blockLen);
  const out = new Uint8Array(blocks * blockLen);
  const ctr = new Uint8Array(4);
  const total = blocks * c;
  let done = 0;
  let last = Date.now();
  onProgress?.(0);
  for (let b = 1; b <= blocks; b++) {
    ctr[0] = b >>> 24;
    ctr[1] = (b >>> 16) & 255;
    ctr[2] = (b >>> 8) & 255;
    ctr[3] = b & 255;
    const t = out.subarray((b - 1) * blockLen, b * blockLen);
    let u = prf.clone().update(salt).update(ctr).digest();
    t.set(u);
    for (let i = 1; i < c; i++) {
      const next = prf.clone().update(u).digest();
      u.fill(0);
      u = next;
      for (let j = 0; j < blockLen; j++) t[j]! ^= u[j]!;
      if ((++done & 1023) === 0 && Date.now() - last > 10) {
        onProgress?.(done / total);
        await yieldToPage();
        last = Date.now();
      }
    }
    u.fill(0);
    done++;
  }
  prf.destroy();
  onProgress?.(1);
  const key = out.slice(0, dkLen);
  out.fill(0);
  return key;
}

/** Runs the derivations where it is called; under a page it belongs in a worker. */
export const inThreadKdf: KdfRunner = {
  async scrypt(password, salt, params, onProgress) {
    if (scryptMemory(params.N, params.r, params.p) > params.maxmem) {
      throw new OtpError("UNSUPPORTED_KDF", "scrypt parameters need too much memory");
    }
    try {
      return await scryptAsync(password, salt, { ...params, maxmem: params.maxmem + 1024, asyncTick: 10, onProgress });
    } catch {
      throw new OtpError("UNSUPPORTED_KDF", "Unsupported scrypt parameters");
    }
  },
  pbkdf2: pbkdf2Yielding,
  async argon2id(password, salt, params, onProgress) {
    onProgress?.(0);
    let key: Uint8Array;
    if (params.parallelism === 1 && salt.length === 16) {
      await initCrypto();
      key = argon2id13(password, salt, params.iterations, params.memoryBytes, params.dkLen);
    } else {
      key = await wasmArgon2id({
        password,
        salt,
        iterations: params.iterations,
        parallelism: params.parallelism,
        memorySize: Math.floor(params.memoryBytes / 1024),
        hashLength: params.dkLen,
        outputType: "binary",
      });
    }
    onProgress?.(1);
    return key;
  },
};
