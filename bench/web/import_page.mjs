// The import pages in Chromium, against the local account service: the page's longest task while
// a password import of a few thousand rows is committed (pressed from the keyboard, until its result
// is shown) and while as many codes are imported (until every one is sent), each round a file of new
// entries, and every entry checked stored.
// Run from the repository root (it uses the loopback ports 1420 and 8787): node bench/web/import_page.mjs [rows] [rounds]
// Target: in the median round of each import, no task on the page over 100 ms.
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const playwright = await import(pathToFileURL(require.resolve("playwright-core")).href);
const chromium = playwright.chromium ?? playwright.default.chromium;
const { APP_POLICY, buildApp, serveApp } = await import(pathToFileURL(join(web, "e2e/build_app.mjs")).href);
const { startLocalService } = await import(pathToFileURL(join(web, "e2e/local_service.mjs")).href);

const N = Number(process.argv[2] ?? 3000);
const ROUNDS = Number(process.argv[3] ?? 3);
const PASSWORD = "correct horse battery staple";
const LIMIT = 100;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function base32(bytes) {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  let out = "";
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += abc[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return bits > 0 ? out + abc[(value << (5 - bits)) & 31] : out;
}

/** The page's long tasks from the moment the button is pressed (focused, then Enter) until `done` resolves. */
async function longTasksWhile(page, button, done) {
  await page.getByRole("button", { name: button, exact: true }).waitFor({ timeout: 120_000 });
  // The preview's rows come in over a few frames: pressed once they are all in.
  await page.waitForTimeout(1500);
  await page.evaluate((name) => {
    window.__long = [];
    window.__longObserver = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(Math.round(e.duration));
    });
    window.__longObserver.observe({ type: "longtask" });
    [...document.querySelectorAll("button")].find((b) => b.textContent === name).focus();
  }, button);
  const started = performance.now();
  await page.keyboard.press("Enter");
  await done();
  const ms = performance.now() - started;
  const long = await page.evaluate(() => {
    window.__longObserver.disconnect();
    return window.__long;
  });
  return { ms, long, max: Math.max(0, ...long) };
}

function report(what, rounds) {
  const worst = median(rounds.map((r) => r.max));
  for (const [i, r] of rounds.entries()) {
    console.log(`  round ${i + 1}: ${(r.ms / 1000).toFixed(1)} s, ${r.long.length} tasks over 50 ms, longest ${r.max} ms${r.long.some((d) => d > LIMIT) ? ` (over ${LIMIT}: ${r.long.filter((d) => d > LIMIT).join(", ")})` : ""}`);
  }
  console.log(`${what}: longest task ${worst} ms in the median round (${worst > LIMIT ? "OVER" : "within"} ${LIMIT} ms); load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  if (worst > LIMIT) process.exitCode = 1;
}

const dir = await buildApp(mkdtempSync(join(tmpdir(), "import-bench-")), ["shell"]);
const app = await serveApp(dir, APP_POLICY);
const service = await startLocalService();
let browser;
try {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.on("pageerror", (e) => console.log(`page error: ${e}`));
  await page.goto(`${app.url}e2e/shell.html#/`);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 60_000 });
  await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`bench-${Date.now()}@example.com`, PASSWORD]);
  await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
  await page.evaluate(() => window.__shell.setUpPasswords([]));
  const go = async (hash) => {
    await page.evaluate((h) => (location.hash = h), hash);
    await page.waitForFunction((h) => location.hash === h, hash);
  };

  const passwords = [];
  for (let r = 0; r < ROUNDS; r++) {
    let csv = "name,url,username,password,note\r\n";
    for (let i = 0; i < N; i++) csv += `Cuenta ${r} ${i},https://sitio${i}.ronda${r}.example/entrar,persona${i}@example.com,clave-${r}-${i},${i % 10 === 0 ? "nota" : ""}\r\n`;
    const before = await page.evaluate(() => window.__shell.logins().length);
    await go("#/herramientas");
    await go("#/herramientas/importar-exportar/contrasenas");
    await page.locator('input[type="file"]').setInputFiles({ name: "Chrome Passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    passwords.push(
      await longTasksWhile(page, `Importar ${N} contraseñas`, () =>
        page.waitForFunction(() => document.querySelector('[role="status"] h2')?.textContent?.startsWith("Importamos"), null, { timeout: 600_000, polling: 500 }),
      ),
    );
    const saved = (await page.evaluate(() => window.__shell.logins().length)) - before;
    if (saved !== N) {
      const said = await page.evaluate(() => document.querySelector('[role="status"]')?.parentElement?.textContent?.slice(0, 600));
      throw new Error(`round ${r + 1}: ${saved} of ${N} logins saved; the page says: ${said}`);
    }
  }
  console.log(`committing a password import of ${N} rows:`);
  report("passwords", passwords);

  const codes = [];
  for (let r = 0; r < ROUNDS; r++) {
    const list = `${Array.from({ length: N }, (_, i) => `otpauth://totp/Ronda${r}-${i}:ana${i}?secret=${base32(randomBytes(20))}&issuer=Ronda${r}-${i}`).join("\n")}\n`;
    const before = await page.evaluate(() => window.__shell.codeCount());
    await go("#/codigos/importar/archivo/morvalen");
    await page.locator('input[type=file][aria-label="Elegir archivo"]').setInputFiles({ name: "codigos.txt", mimeType: "text/plain", buffer: Buffer.from(list) });
    codes.push(
      await longTasksWhile(page, `Importar ${N} códigos`, async () => {
        await page.waitForFunction(() => [...document.querySelectorAll("h1, h2")].some((h) => h.textContent?.startsWith("Importamos")), null, { timeout: 600_000, polling: 500 });
        await page.waitForFunction(async () => (await window.__shell.pendingWrites()) === 0, null, { timeout: 600_000, polling: 500 });
      }),
    );
    const stored = (await page.evaluate(() => window.__shell.codeCount())) - before;
    if (stored !== N) throw new Error(`round ${r + 1}: ${stored} of ${N} codes stored`);
  }
  console.log(`importing ${N} codes, until every one is sent:`);
  report("codes", codes);
} finally {
  await browser?.close();
  await app.close();
  await service.stop();
  rmSync(dir, { recursive: true, force: true });
}
