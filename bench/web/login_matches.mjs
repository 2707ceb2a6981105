// Site matches for autofill: `matchesFor` of an unlocked passwords space holding 10,000 logins, asked
// for 1,000 page addresses, against a plain lookup of the page's host name in a host-name index of the
// same logins (the least any matcher must do).
// Run from the repository root: node bench/web/login_matches.mjs
// Target: within 2x of the plain lookup. Run it on a quiet machine; it prints the load average.
import { loadavg } from "node:os";
import { importSdk } from "./sdk_bundle.mjs";

const LOGINS = Number(process.env.LOGINS ?? 10_000);
const PAGES = Number(process.env.PAGES ?? 1_000);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
// Untimed rounds first: a page's matches run on every visit, so the steady state is what a user
// meets, and the baseline (the engine's own URL parser) needs no optimising compiler to warm up.
const WARMUP = Number(process.env.WARMUP ?? 3);
const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";

const c = await importSdk([
  "export * from {src/sdk/crypto/index.ts};",
  "export { newLoginRecord, loginPlaintext } from {src/sdk/passwords/login_record.ts};",
  "export { urlParts } from {src/sdk/passwords/login_urls.ts};",
  "export { registerAccount, device, PASSWORD } from {src/sdk/sync/fixture.ts};",
  "export { startTestService } from {fake-service/testing.ts};",
]);
await c.initCrypto();
const service = await c.startTestService();
try {
  const acct = await c.registerAccount(service);
  const d = await c.device(service, acct, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
  const space = d.client.passwords;
  await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: c.PASSWORD });
  await space.whenSynced();
  const vaultId = space.personalVaultId();

  // 2,500 sites under a mix of suffixes, four logins each on the site, a subdomain or "www".
  const suffixes = ["com", "com.mx", "co.uk", "org", "github.io", "de"];
  const site = (i) => `sitio${i}.${suffixes[i % suffixes.length]}`;
  const at = new Date().toISOString();
  const hostOf = (i) => [`${site(i >> 2)}`, `login.${site(i >> 2)}`, `www.${site(i >> 2)}`, `app.${site(i >> 2)}`][i & 3];
  const rules = ["base-domain", "host", "base-domain", "starts-with"];
  for (let i = 0; i < LOGINS; i++) {
    const record = c.loginPlaintext(c.newLoginRecord({ title: `Cuenta ${i}`, username: `u${i}`, urls: [{ url: `https://${hostOf(i)}/`, match: rules[i % 4] }] }, "bench", at));
    space.content.holdLogin({ vaultId, itemId: `item-${i}`, version: 1, keyEpoch: 1, login: record, pending: false, signature: { state: "valid" } });
  }
  const pages = Array.from({ length: PAGES }, (_, i) => `https://${hostOf((i * 7919) % LOGINS)}/entrar?x=${i}`);

  const t0 = performance.now();
  space.matchesFor(pages[0]);
  const buildMs = performance.now() - t0;

  const plain = new Map();
  for (const e of space.listLogins()) {
    const h = c.urlParts(e.login.urls[0].url).hostname;
    const list = plain.get(h);
    if (list) list.push(e);
    else plain.set(h, [e]);
  }
  const rows = [];
  let found = 0;
  for (let r = 0; r < WARMUP; r++) {
    for (const p of pages) space.matchesFor(p);
    for (const p of pages) plain.get(new URL(p).hostname);
  }
  for (let r = 0; r < ROUNDS; r++) {
    let t = performance.now();
    for (const p of pages) found += space.matchesFor(p).length;
    const matchMs = performance.now() - t;
    t = performance.now();
    for (const p of pages) found += (plain.get(new URL(p).hostname) ?? []).length;
    const plainMs = performance.now() - t;
    rows.push({ matchMs, plainMs });
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
  console.log(`index build over ${LOGINS} logins: ${buildMs.toFixed(1)} ms (once per change of the logins)`);
  console.log(`matchesFor for ${PAGES} pages: ${median(rows.map((x) => x.matchMs)).toFixed(2)} ms; plain host-name lookups: ${median(rows.map((x) => x.plainMs)).toFixed(2)} ms (${found} hits)`);
  const ratio = median(rows.map((x) => x.matchMs)) / median(rows.map((x) => x.plainMs));
  console.log(`ratio (median of ${ROUNDS}, after ${WARMUP} untimed): ${ratio.toFixed(2)}x (${ratio > 2 ? "OVER" : "within"} 2x)`);
  if (ratio > 2) process.exitCode = 1;
  d.client.dispose();
} finally {
  await service.close();
}
