// Attachment encryption and decryption of a 50 MiB file through the crypto core, against the
// bare libsodium.js secretstream calls in the same process on the same chunks.
// Run from the repository root: node bench/web/attachment.mjs
// Target: within 1.3x of the bare calls, with memory bounded by a few chunks.
import { closeSync, mkdtempSync, openSync, readSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
(await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();

const MiB = 1_048_576;
const SIZE = 50 * MiB;
const FRAME = MiB + 17;
const ROUNDS = 5;

const out = mkdtempSync(join(tmpdir(), "attachment-bench-"));
try {
  await build({
    input: join(web, "src/sdk/crypto/index.ts"),
    external: [/^@noble\//, /^@scure\//, /^libsodium/],
    output: { file: join(out, "crypto.mjs"), format: "esm", paths: (id) => pathToFileURL(require.resolve(id)).href },
    logLevel: "silent",
  });
  const c = await import(pathToFileURL(join(out, "crypto.mjs")).href);
  await c.initCrypto();
  const sodium = (await import(pathToFileURL(require.resolve("libsodium-wrappers-sumo")).href)).default;

  const key = new Uint8Array(32).fill(5);
  const idBytes = new Uint8Array(16).fill(7);
  const id = c.base64urlEncode(idBytes);
  const label = new TextEncoder().encode("tavimoro/attachment");
  const ad = (n) => {
    const a = new Uint8Array(label.length + 20);
    a.set(label);
    a.set(idBytes, label.length);
    new DataView(a.buffer).setUint32(label.length + 16, n);
    return a;
  };

  // The file is produced piece by piece from one reused buffer, never held whole.
  const piece = new Uint8Array(256 * 1024).map((_, i) => i * 13);
  function* source() {
    for (let at = 0; at < SIZE; at += piece.length) yield piece.subarray(0, Math.min(piece.length, SIZE - at));
  }
  let peak = 0;
  const sample = () => {
    peak = Math.max(peak, process.memoryUsage().arrayBuffers);
  };

  const cipherPath = join(out, "file.ktr1");
  async function ours() {
    const fd = openSync(cipherPath, "w");
    for await (const chunk of c.encryptAttachment(key, id, source())) {
      writeSync(fd, chunk);
      sample();
    }
    closeSync(fd);
  }
  function* fileFrames(first) {
    const fd = openSync(cipherPath, "r");
    const buf = new Uint8Array(FRAME);
    let pos = 0;
    if (first) {
      const h = new Uint8Array(first);
      readSync(fd, h, 0, first, 0);
      pos = first;
      yield h;
    }
    for (;;) {
      const n = readSync(fd, buf, 0, FRAME, pos);
      if (n === 0) break;
      pos += n;
      yield buf.subarray(0, n);
    }
    closeSync(fd);
  }
  async function oursOpen() {
    let n = 0;
    for await (const plain of c.decryptAttachment(key, id, fileFrames(0))) {
      n += plain.length;
      sample();
    }
    if (n !== SIZE) throw new Error("size");
  }
  // The bare calls on exactly the same chunk boundaries, writing to and reading from the same file.
  function bare() {
    const fd = openSync(join(out, "bare.bin"), "w");
    const { state, header } = sodium.crypto_secretstream_xchacha20poly1305_init_push(key);
    writeSync(fd, header);
    const chunk = new Uint8Array(MiB);
    let fill = 0;
    let n = 0;
    let pending;
    for (const p of source()) {
      chunk.set(p, fill);
      fill += p.length;
      if (fill === MiB) {
        if (pending) writeSync(fd, sodium.crypto_secretstream_xchacha20poly1305_push(state, pending, ad(n++), 0));
        pending = chunk.slice();
        fill = 0;
      }
    }
    writeSync(fd, sodium.crypto_secretstream_xchacha20poly1305_push(state, pending, ad(n), 3));
    closeSync(fd);
  }
  function bareOpen() {
    const frames = fileFrames(45);
    const header = frames.next().value.subarray(21, 45);
    const state = sodium.crypto_secretstream_xchacha20poly1305_init_pull(header, key);
    let n = 0;
    let size = 0;
    for (const f of frames) {
      const r = sodium.crypto_secretstream_xchacha20poly1305_pull(state, f, ad(n++));
      if (!r) throw new Error("pull");
      size += r.message.length;
    }
    if (size !== SIZE) throw new Error("size");
  }

  const time = async (fn) => {
    const t = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - t) / 1e9;
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  await ours();
  await oursOpen();
  bare();
  const base = process.memoryUsage().arrayBuffers;
  const r = { enc: [], dec: [], bareEnc: [], bareDec: [], encRatio: [], decRatio: [] };
  for (let i = 0; i < ROUNDS; i++) {
    // Alternating within each round; the ratio is taken per round.
    const e = await time(ours);
    const b = await time(bare);
    const d = await time(oursOpen);
    const bd = await time(bareOpen);
    r.enc.push(e);
    r.bareEnc.push(b);
    r.dec.push(d);
    r.bareDec.push(bd);
    r.encRatio.push(e / b);
    r.decRatio.push(d / bd);
  }
  const mbs = (s) => `${(SIZE / 1e6 / s).toFixed(0)} MB/s`;
  console.log(`node ${process.version}, libsodium.js ${sodium.SODIUM_VERSION_STRING}, 50 MiB file`);
  for (const [name, ours_, bare_, ratio] of [
    ["encrypt", r.enc, r.bareEnc, r.encRatio],
    ["decrypt", r.dec, r.bareDec, r.decRatio],
  ]) {
    const x = median(ratio);
    if (x > 1.3) process.exitCode = 1;
    console.log(`${name.padEnd(8)} ours ${mbs(median(ours_)).padEnd(10)} bare ${mbs(median(bare_)).padEnd(10)} ratio ${x.toFixed(2)}x (${x <= 1.3 ? "within" : "OVER"} 1.3x)`);
  }
  console.log(`peak array-buffer memory above the start while ours ran: ${((peak - base) / MiB).toFixed(1)} MiB (garbage not yet collected included; the file is ${SIZE / MiB} MiB)`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
