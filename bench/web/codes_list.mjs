// The code list with 2,000 codes in Chromium, against the local account service: the time from
// unlock to the first frame of the list, against reading the same codes and drawing them as plain
// rows; then the frames while the codes tick across a period boundary.
// Run from the repository root (it uses the loopback ports 1420 and 8787): node bench/web/codes_list.mjs [codes]
// With CODES_BENCH_PROFILE=1 the first unlock is profiled and the functions taking the most time are listed.
// Targets: the list within 2x of the plain rows, and no frame over 50 ms while the codes tick.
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

const N = Number(process.argv[2] ?? 2000);
const ROUNDS = 5;
const PASSWORD = "correct horse battery staple";

/** The functions with the most time of their own in a CPU profile, and the idle share. */
function printProfile(profile, ms) {
  const dt = new Map();
  for (let i = 0; i < profile.samples.length; i++) dt.set(profile.samples[i], (dt.get(profile.samples[i]) ?? 0) + (profile.timeDeltas[i] ?? 0));
  const self = new Map();
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (dt.get(n.id) ?? 0) / 1000);
  }
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 20);
  console.log(`profile of the first unlock (${ms.toFixed(0)} ms to the first frame):`);
  for (const [name, t] of top) console.log(`  ${t.toFixed(1).padStart(8)} ms  ${name}`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = await buildApp(mkdtempSync(join(tmpdir(), "codes-bench-")), ["shell"]);
const app = await serveApp(dir, APP_POLICY);
const service = await startLocalService();
let browser;
try {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${app.url}e2e/shell.html`);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 60_000 });
  await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`bench-${Date.now()}@example.com`, PASSWORD]);
  await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
  console.log(`adding ${N} codes…`);
  const added = performance.now();
  await page.evaluate((n) => window.__shell.addMany(n), N);
  console.log(`added in ${((performance.now() - added) / 1000).toFixed(1)} s`);
  const cdp = process.env.CODES_BENCH_PROFILE ? await page.context().newCDPSession(page) : null;

  const list = [];
  const plain = [];
  for (let r = 0; r < ROUNDS; r++) {
    // Locked on the list: the unlock returns to it, and the clock starts when the session is open.
    await page.evaluate(() => window.__shell.lock());
    await page.evaluate(() => (location.hash = "#/codigos"));
    await page.waitForFunction(() => location.hash.startsWith("#/desbloquear"));
    if (cdp && r === 0) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    // From the moment the session is open to the frame after the first card is in the page: the list
    // loads as the session opens, so it may be drawn before the unlock's promise resolves.
    const ms = await page.evaluate(async (p) => {
      let opened = null;
      const stop = window.__shell.onStatus((s) => {
        if (s === "unlocked" && opened === null) opened = performance.now();
      });
      const drawn = new Promise((done) => {
        const frame = () => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
        const seen = new MutationObserver(() => {
          if (!document.querySelector("article.mv-otp")) return;
          seen.disconnect();
          frame();
        });
        seen.observe(document.body, { childList: true, subtree: true });
      });
      await window.__shell.unlock(p);
      const at = await drawn;
      stop();
      return at - opened;
    }, PASSWORD);
    list.push(ms);
    if (cdp && r === 0) printProfile((await cdp.send("Profiler.stop")).profile, ms);
    await page.waitForTimeout(1500);
    plain.push(await page.evaluate(() => window.__shell.plainRows()));
  }
  const ratio = median(list) / median(plain);
  console.log(`first frame after unlock, ${N} codes: list ${median(list).toFixed(0)} ms, plain rows ${median(plain).toFixed(0)} ms, ratio ${ratio.toFixed(2)} (${ratio > 2 ? "OVER" : "within"} 2x); rounds ${list.map((x) => x.toFixed(0)).join("/")} vs ${plain.map((x) => x.toFixed(0)).join("/")}, load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  if (ratio > 2) process.exitCode = 1;

  // Every card is drawn by now; watch the frames across the next 30 s boundary and its last seconds.
  await page.waitForTimeout(3000);
  const frames = await page.evaluate(async () => {
    const long = [];
    const kinds = PerformanceObserver.supportedEntryTypes.includes("long-animation-frame") ? ["long-animation-frame"] : ["longtask"];
    const obs = new PerformanceObserver((l) => {
      // A frame's blocking time tells work of our own from a frame the loaded machine held back.
      for (const e of l.getEntries()) long.push({ ms: Math.round(e.duration), blocking: Math.round(e.blockingDuration ?? e.duration) });
    });
    for (const type of kinds) obs.observe({ type, buffered: false });
    const wait = 31_000 + (30_000 - (Date.now() % 30_000)) % 30_000;
    await new Promise((r) => setTimeout(r, Math.min(wait, 36_000)));
    obs.disconnect();
    return { kind: kinds[0], long, cards: document.querySelectorAll("article.mv-otp").length };
  });
  const worst = frames.long.reduce((a, f) => (f.ms > a.ms ? f : a), { ms: 0, blocking: 0 });
  console.log(
    `while ticking (${frames.cards} cards drawn, ${frames.kind}): ${frames.long.length} frames over 50 ms, longest ${worst.ms} ms (blocking ${worst.blocking} ms) (target: none)`,
  );
  if (frames.long.length > 0) process.exitCode = 1;
} finally {
  await browser?.close();
  await app.close();
  await service.stop();
  rmSync(dir, { recursive: true, force: true });
}
