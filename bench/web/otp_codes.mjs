// Codes for 10,000 items in one pass, per code, against a bare HMAC-SHA1 of 8 bytes.
// Run from the repository root: node bench/web/otp_codes.mjs
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);

// Bundle the TypeScript sources; @noble/hashes stays external so both sides run the same copy.
const out = mkdtempSync(join(tmpdir(), "otp-bench-"));
// Only the engine is bundled: the record codec beside it pulls in the WASM crypto library.
const engine = ["otp_item", "otp_codes", "generate"];
await build({
  input: Object.fromEntries(engine.map((m) => [m, join(web, `src/sdk/codes/${m}.ts`)])),
  external: [/^@noble\//],
  output: {
    dir: out,
    format: "esm",
    entryFileNames: "[name].mjs",
    paths: (id) => pathToFileURL(require.resolve(id)).href,
  },
  logLevel: "silent",
});
const codes = {};
for (const m of engine) Object.assign(codes, await import(pathToFileURL(join(out, `${m}.mjs`)).href));
rmSync(out, { recursive: true, force: true });
const { hmac } = await import(pathToFileURL(require.resolve("@noble/hashes/hmac.js")).href);
const { sha1 } = await import(pathToFileURL(require.resolve("@noble/hashes/legacy.js")).href);

const N = 10_000;
const ROUNDS = 21;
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
function timed(fn) {
  const start = process.hrtime.bigint();
  sink ^= fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}
let sink = 0;
for (let w = 0; w < 3; w++) [baseline, totp, cards].forEach(timed);
const rounds = [];
for (let r = 0; r < ROUNDS; r++) {
  const b = timed(baseline);
  const t = timed(totp);
  const c = timed(cards);
  rounds.push({ b, t, c, rt: t / b, rc: c / (2 * b) });
}
const med = (k) => rounds.map((x) => x[k]).sort((a, b) => a - b)[Math.floor(ROUNDS / 2)];
const base = med("b"), totpMs = med("t"), cardsMs = med("c");

const perUs = (ms, count) => ((ms * 1000) / count).toFixed(2);
console.log(`items: ${N}, rounds: ${ROUNDS} (median), sink ${sink & 1}`);
console.log(`bare HMAC-SHA1 of 8 bytes:      ${base.toFixed(1)} ms  ${perUs(base, N)} us/op`);
console.log(`totpCode, one per item:         ${totpMs.toFixed(1)} ms  ${perUs(totpMs, N)} us/code  ratio ${med("rt").toFixed(2)}x`);
console.log(`generateCode (current + next):  ${cardsMs.toFixed(1)} ms  ${perUs(cardsMs, 2 * N)} us/code  ratio ${med("rc").toFixed(2)}x per code`);
console.log(`target: within 2x`);
