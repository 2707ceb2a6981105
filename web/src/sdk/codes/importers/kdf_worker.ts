/// <reference lib="webworker" />
// Runs the importers' slow key derivations off the page's thread.
import { initCrypto, preparePasswordHash } from "../../crypto";
import { inThreadKdf } from "./kdf";
import type { KdfPrepare, KdfRequest, KdfReply } from "./kdf_remote";

const scope = self as unknown as DedicatedWorkerGlobalScope;
// Compiled on load: a worker started ahead of the password has its WASM ready for it.
void initCrypto().catch(() => undefined);

scope.onmessage = async (event: MessageEvent<KdfRequest | KdfPrepare>) => {
  if ("prepare" in event.data) {
    const bytes = event.data.prepare;
    // A derivation asked for next waits for the same load, behind this.
    await initCrypto().then(() => preparePasswordHash(bytes), () => undefined);
    return;
  }
  const { id, op } = event.data;
  // A few updates a second are enough for a progress bar and keep the page's thread free.
  let last = 0;
  const progress = (fraction: number) => {
    const now = Date.now();
    if (now - last < 100 && fraction < 1) return;
    last = now;
    scope.postMessage({ id, progress: fraction } satisfies KdfReply);
  };
  try {
    let key: Uint8Array;
    if (op.kind === "scrypt") key = await inThreadKdf.scrypt(op.password, op.salt, op.params, progress);
    else if (op.kind === "pbkdf2") key = await inThreadKdf.pbkdf2(op.hash, op.password, op.salt, op.iterations, op.dkLen, progress);
    else key = await inThreadKdf.argon2id(op.password, op.salt, op.params, progress);
    op.password.fill(0);
    scope.postMessage({ id, key } satisfies KdfReply, [key.buffer]);
  } catch (e) {
    op.password.fill(0);
    const code = typeof (e as { code?: unknown }).code === "string" ? (e as { code: string }).code : "KDF_FAILED";
    scope.postMessage({ id, error: { code, message: e instanceof Error ? e.message : "Key derivation failed" } } satisfies KdfReply);
  }
};
