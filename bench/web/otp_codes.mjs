// Codes for 10,000 items in one pass, per code, against OpenSSL's HMAC-SHA1 of the 8-byte counter
// in C on the same secrets (and, for reference, @noble/hashes' HMAC in the same process).
// Needs cc and libssl-dev. Run from the repository root: node bench/web/otp_codes.mjs
// Target: a code within 2x of OpenSSL; the ratios are min-median over the rounds, and the run
// exits 1 when the median is over.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
(await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();

// Bundle the TypeScript sources; @noble/hashes stays external so both sides run the same copy.
const out = mkdtempSync(join(tmpdir(), "otp-bench-"));
// Only the engine is bundled: the record codec beside it pulls in the WASM crypto library.
const engine = ["otp_item", "otp_codes", "generate"];
await build({
  // With our WebAssembly core, which the app loads with the crypto library.
  input: { ...Object.fromEntries(engine.map((m) => [m, join(web, `src/sdk/codes/${m}.ts`)])), core: join(web, "src/sdk/crypto/aead_core/core.ts") },
  external: [/^@noble\//],
  output: {
    dir: out,
    format: "esm",
    entryFileNames: "[name].mjs",
    paths: (id) => pathToFileURL(require.resolve(id)).href,
  },
  logLevel: "silent",
});
const native = join(out, "otp_native");
execFileSync("cc", ["-O2", "-o", native, join(here, "otp_native.c"), "-lcrypto"], { stdio: "inherit" });
const codes = {};
for (const m of [...engine, "core"]) Object.assign(codes, await import(pathToFileURL(join(out, `${m}.mjs`)).href));
await codes.loadOtpCore();
const { hmac } = await import(pathToFileURL(require.resolve("@noble/hashes/hmac.js")).href);
const { sha1 } = await import(pathToFileURL(require.resolve("@noble/hashes/legacy.js")).href);

const N = 10_000;
const ROUNDS = 15;
const secrets = Array.from({ length: N }, (_, i) => Uint8Array.from({ length: 20 }, (_, j) => (i * 31 + j * 7) & 255));
const items = secrets.map((secret, i) => codes.newOtpItem({ secret, issuer: `Issuer ${i}`, account: `user${i}` }, 0));
const t0 = 1_700_000_000;

// The machine may be shared, so the three runs are interleaved within each round and the
// ratio is taken per round; the median round is reported.
function baseline() {
  const msg = new Uint8Array(8);
  let x = 0;
  for (let i = 0; i < N; i++) {
    msg[7] = i & 255;
    x ^= hmac(sha1, secrets[i], msg)[0];
  }
  return x;
}
function totp() {
  let x = 0;
  for (let i = 0; i < N; i++) x ^= codes.totpCode(secrets[i], t0 + i, { algorithm: "SHA1", digits: 6, period: 30 }).charCodeAt(0);
  return x;
}
function cards() {
  let x = 0;
  for (let i = 0; i < N; i++) x ^= codes.generateCode(items[i], (t0 + i) * 1000).current.charCodeAt(0);
  return x;
}
// OpenSSL's one-shot HMAC() and one EVP_MAC_CTX re-keyed per code, in ms for N codes.
function openssl() {
  const [oneshot, reused] = execFileSync(native, [String(N)]).toString().trim().split("\n").map((ns) => Number(ns) / 1e6);
  return { oneshot, reused };
}
function timed(fn) {
  const start = process.hrtime.bigint();
  sink ^= fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}
let sink = 0;
for (let w = 0; w < 3; w++) [baseline, totp, cards].forEach(timed);
const rounds = [];
for (let r = 0; r < ROUNDS; r++) {
  const o = openssl();
  const b = timed(baseline);
  const t = timed(totp);
  const c = timed(cards);
  rounds.push({ o: o.reused, s: o.oneshot, b, t, c, rt: t / o.reused, rs: t / o.oneshot, rb: t / b, rc: c / (2 * o.reused) });
}
rmSync(out, { recursive: true, force: true });
const sorted = (k) => rounds.map((x) => x[k]).sort((a, b) => a - b);
const med = (k) => sorted(k)[Math.floor(ROUNDS / 2)];
const spread = (k) => `${sorted(k)[0].toFixed(2)}-${med(k).toFixed(2)}x`;

const perUs = (ms, count) => ((ms * 1000) / count).toFixed(2);
console.log(`items: ${N}, rounds: ${ROUNDS} (median; ratios min-median), sink ${sink & 1}`);
console.log(`OpenSSL HMAC-SHA1, one context:    ${med("o").toFixed(1)} ms  ${perUs(med("o"), N)} us/op`);
console.log(`OpenSSL HMAC() one-shot:           ${med("s").toFixed(1)} ms  ${perUs(med("s"), N)} us/op`);
console.log(`@noble/hashes HMAC-SHA1:           ${med("b").toFixed(1)} ms  ${perUs(med("b"), N)} us/op`);
console.log(`totpCode, one per item:            ${med("t").toFixed(1)} ms  ${perUs(med("t"), N)} us/code  ratio ${spread("rt")} (one-shot ${spread("rs")}, noble ${spread("rb")})`);
console.log(`generateCode (current + next):     ${med("c").toFixed(1)} ms  ${perUs(med("c"), 2 * N)} us/code  ratio ${spread("rc")} per code`);
const over = med("rt") > 2;
console.log(`target: a code within 2x of OpenSSL with one context: ${over ? "OVER" : "within"}`);
if (over) process.exitCode = 1;
