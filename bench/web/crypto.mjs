// Argon2id at the client floor (64 MiB, 3 passes) and envelope opens in Node through the crypto
// core (our WebAssembly core) against native libsodium on the same machine, side by side; the
// Argon2id row also times libsodium.js's own crypto_pwhash in the same rounds.
// Needs cc and libsodium-dev. Run from the repository root: node bench/web/crypto.mjs
// Targets: Argon2id within 1.3x of native, envelope open within 3x. Each ratio is printed as
// min-median over the rounds; the run exits 1 when a median is over its target.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
(await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();

const out = mkdtempSync(join(tmpdir(), "crypto-bench-"));
try {
  // The native side, compiled now so it matches this machine.
  const native = join(out, "crypto_native");
  execFileSync("cc", ["-O2", "-o", native, join(here, "crypto_native.c"), "-lsodium"], { stdio: "inherit" });

  // The crypto core's own sources; the libraries stay external and load from web/node_modules.
  await build({
    input: join(web, "src/sdk/crypto/index.ts"),
    external: [/^@noble\//, /^libsodium/],
    output: {
      file: join(out, "crypto.mjs"),
      format: "esm",
      paths: (id) => pathToFileURL(require.resolve(id)).href,
    },
    logLevel: "silent",
  });
  const c = await import(pathToFileURL(join(out, "crypto.mjs")).href);
  await c.initCrypto();
  // The same library instance the bundle uses: its bare wrapper call shows how much of the
  // gap is the WASM build itself rather than the envelope code.
  const sodium = (await import(pathToFileURL(require.resolve("libsodium-wrappers-sumo")).href)).default;

  const nativeNs = (...args) => Number(execFileSync(native, args.map(String)).toString().trim());
  const timedNs = (fn, n) => {
    const t = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    return Number(process.hrtime.bigint() - t);
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const spread = (xs) => `${Math.min(...xs).toFixed(2)}-${median(xs).toFixed(2)}x`;
  const rows = [];

  // The machine may be shared: native and WASM alternate within each round, and the ratio
  // is taken per round; the median round is reported.
  {
    const ROUNDS = 7;
    const salt = new Uint8Array(16).fill(7);
    const params = { kdfVersion: 1 };
    c.derivePasswordKey("warm-up", salt, params);
    const ratios = [];
    const libRatios = [];
    const ms = { native: [], wasm: [] };
    const pw = new TextEncoder().encode("correct horse battery staple");
    for (let r = 0; r < ROUNDS; r++) {
      const n = nativeNs("pwhash", 1);
      const w = timedNs(() => c.derivePasswordKey("correct horse battery staple", salt, params), 1);
      const l = timedNs(() => sodium.crypto_pwhash(32, pw, salt, 3, 67108864, sodium.crypto_pwhash_ALG_ARGON2ID13), 1);
      ms.native.push(n / 1e6);
      ms.wasm.push(w / 1e6);
      ratios.push(w / n);
      libRatios.push(l / n);
    }
    rows.push({
      case: "Argon2id 64 MiB, t=3, p=1",
      native: `${median(ms.native).toFixed(1)} ms`,
      wasm: `${median(ms.wasm).toFixed(1)} ms`,
      ratio: median(ratios),
      min: Math.min(...ratios),
      target: 1.3,
      note: `libsodium.js's crypto_pwhash ${spread(libRatios)}`,
    });
  }

  for (const size of [256, 8192 - 47, 12 * 1024]) {
    const ROUNDS = 11;
    const N = size <= 256 ? 40000 : 8000;
    const key = c.newRandomKey();
    const context = ["tavimoro/item", "dmF1bHQtaWQtMTIzNDU2", "aXRlbS1pZC0xMjM0NTY3", "42", "3"];
    const opts = { purpose: c.BlobPurpose.Item, keyEpoch: 3, context };
    const blob = c.sealBlob(key, new Uint8Array(size), opts);
    // Records are opened the way the record reader does: the plaintext lent, then wiped.
    const open = () => c.openBlobWith(key, blob, opts, (p) => p[0]);
    const openCopy = () => c.openBlob(key, blob, opts);
    const header = c.decodeBlobHeader(blob);
    const ad = new Uint8Array([...blob.subarray(0, 31), ...c.encodeContext(context)]);
    const ciphertext = blob.subarray(31);
    const bare = () => sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ciphertext, ad, header.nonce, key);
    timedNs(open, N / 10);
    timedNs(openCopy, N / 10);
    timedNs(bare, N / 10);
    const ratios = [];
    const copyRatios = [];
    const bareRatios = [];
    const rate = { native: [], wasm: [] };
    for (let r = 0; r < ROUNDS; r++) {
      const n = nativeNs("open", N, size);
      const w = timedNs(open, N);
      const b = timedNs(bare, N);
      const k = timedNs(openCopy, N);
      rate.native.push((N * 1e9) / n);
      rate.wasm.push((N * 1e9) / w);
      ratios.push(w / n);
      copyRatios.push(k / n);
      bareRatios.push(b / n);
    }
    const fmt = (ops) => `${Math.round(ops).toLocaleString("en")} op/s (${((ops * size) / 1e6).toFixed(0)} MB/s)`;
    rows.push({
      case: `envelope open, ${size} B plaintext`,
      native: fmt(median(rate.native)),
      wasm: fmt(median(rate.wasm)),
      ratio: median(ratios),
      min: Math.min(...ratios),
      target: 3,
      note: `openBlob with a copy out ${spread(copyRatios)}, bare libsodium.js call ${spread(bareRatios)}`,
    });
  }

  console.log(`node ${process.version}, libsodium.js ${sodium.SODIUM_VERSION_STRING}`);
  for (const r of rows) {
    const verdict = r.ratio <= r.target ? "within" : "OVER";
    if (r.ratio > r.target) process.exitCode = 1;
    console.log(
      `${r.case.padEnd(34)} native ${r.native.padEnd(28)} wasm ${r.wasm.padEnd(28)} ratio ${r.min.toFixed(2)}-${r.ratio.toFixed(2)}x (${verdict} ${r.target}x)${r.note ? `; ${r.note}` : ""}`,
    );
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
