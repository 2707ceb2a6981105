import { argon2id13, type PasswordHasher } from "../../crypto";
import { OtpError, isOtpError } from "../otp_error";
import type { Argon2Params, KdfRunner, Progress, ScryptParams } from "./kdf";

export type KdfOp =
  | { kind: "scrypt"; password: Uint8Array; salt: Uint8Array; params: ScryptParams }
  | { kind: "pbkdf2"; hash: "SHA-1" | "SHA-256"; password: Uint8Array; salt: Uint8Array; iterations: number; dkLen: number }
  | { kind: "argon2id"; password: Uint8Array; salt: Uint8Array; params: Argon2Params };

export interface KdfRequest {
  id: number;
  op: KdfOp;
}

/** Asks the worker to ready its memory for an account derivation of `prepare` bytes; no answer. */
export interface KdfPrepare {
  prepare: number;
}

export type KdfReply =
  | { id: number; progress: number }
  | { id: number; key: Uint8Array }
  | { id: number; error: { code: string; message: string } };

export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent<KdfReply>) => void): void;
  addEventListener(type: "error", listener: (event: Event) => void): void;
  terminate(): void;
}

/** A KdfRunner whose work happens in a worker made on first use; each derivation sends a copy of the password. */
export function remoteKdf(create: () => WorkerLike): KdfRunner & { warm(): void; prepare(bytes: number): void; dispose(): void } {
  let worker: WorkerLike | undefined;
  let next = 1;
  const pending = new Map<number, { resolve: (k: Uint8Array) => void; reject: (e: Error) => void; progress?: Progress }>();
  const start = (): WorkerLike => {
    if (worker) return worker;
    const w = create();
    // A worker whose script cannot load or throws answers nothing: fail what waits on it.
    w.addEventListener("error", (event) => {
      event.preventDefault?.();
      for (const p of pending.values()) p.reject(new OtpError("KDF_FAILED", "Key derivation stopped"));
      pending.clear();
      w.terminate();
      if (worker === w) worker = undefined;
    });
    w.addEventListener("message", (event) => {
      const reply = event.data;
      const p = pending.get(reply.id);
      if (!p) return;
      if ("progress" in reply) p.progress?.(reply.progress);
      else {
        pending.delete(reply.id);
        if ("key" in reply) p.resolve(reply.key);
        else p.reject(new OtpError(reply.error.code, reply.error.message));
      }
    });
    worker = w;
    return w;
  };
  const run = (op: KdfOp, progress?: Progress) =>
    new Promise<Uint8Array>((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject, progress });
      const copy = { ...op, password: op.password.slice() };
      start().postMessage({ id, op: copy } satisfies KdfRequest, [copy.password.buffer]);
    });
  return {
    scrypt: (password, salt, params, progress) => run({ kind: "scrypt", password, salt, params }, progress),
    pbkdf2: (hash, password, salt, iterations, dkLen, progress) => run({ kind: "pbkdf2", hash, password, salt, iterations, dkLen }, progress),
    argon2id: (password, salt, params, progress) => run({ kind: "argon2id", password, salt, params }, progress),
    /** Starts the worker now, so that its script is loaded before the first derivation. */
    warm() {
      start();
    },
    prepare(bytes) {
      start().postMessage({ prepare: bytes } satisfies KdfPrepare);
    },
    dispose() {
      worker?.terminate();
      worker = undefined;
      for (const p of pending.values()) p.reject(new OtpError("KDF_FAILED", "Key derivation stopped"));
      pending.clear();
    },
  };
}

const moduleWorker = () => new Worker(new URL("./kdf_worker.ts", import.meta.url), { type: "module" }) as unknown as WorkerLike;

/** The runner the pages use: the derivations in a module worker of the app's own origin. */
export function workerKdf(): KdfRunner & { dispose(): void } {
  return remoteKdf(moduleWorker);
}

/**
 * The account's Argon2id in a worker made for it and ended after it, so its memory goes back.
 * Where no worker can run (one not allowed, or one that fails to load) the hash runs here:
 * the same key either way. `warm` starts the next derivation's worker ahead (the lock page does,
 * while the password is typed): loading its script and WASM otherwise comes after Return.
 */
export function workerPasswordHasher(create: () => WorkerLike = moduleWorker, startLimitMs = 10_000): PasswordHasher {
  let spare: ReturnType<typeof remoteKdf> | null = null;
  const hash: PasswordHasher = async (pw, salt, opsLimit, memLimitBytes, outLength) => {
    const runner = spare ?? remoteKdf(create);
    spare = null;
    // The worker says it started before it hashes; one that never does is given up on.
    const watchdog = setTimeout(() => runner.dispose(), startLimitMs);
    try {
      return await runner.argon2id(pw, salt, { iterations: opsLimit, memoryBytes: memLimitBytes, parallelism: 1, dkLen: outLength }, () => clearTimeout(watchdog));
    } catch (e) {
      // A reply with its own code is the derivation's answer; anything else is the worker failing.
      if (isOtpError(e) && e.code !== "KDF_FAILED") throw e;
      return argon2id13(pw, salt, opsLimit, memLimitBytes, outLength);
    } finally {
      clearTimeout(watchdog);
      runner.dispose();
    }
  };
  let prepared = false;
  hash.warm = (soonBytes) => {
    if (!spare) {
      prepared = false;
      spare = remoteKdf(create);
      try {
        spare.warm();
      } catch {
        spare = null;
        return;
      }
    }
    if (soonBytes !== undefined && !prepared) {
      prepared = true;
      spare.prepare(soonBytes);
    }
  };
  return hash;
}
