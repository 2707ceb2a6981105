// Runs the local store suite in Debian's Chromium: the suite is bundled into one page, served on
// a loopback port, and the page reports each case. Prints one line per case and a summary line
// "N passed, N failed"; exits non-zero when any case failed or the run could not finish.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { rolldown } from "rolldown";
import { chromium } from "playwright-core";
import { runAgentBridgeSuite } from "./agent_bridge_suite.mjs";
import { runApprovalsSuite } from "./approvals_suite.mjs";
import { DESKTOP_INPUT, runDesktopSuite } from "./desktop_suite.mjs";
import { APP_POLICY, buildApp, serveApp } from "./build_app.mjs";
import { runCodesSuite } from "./codes_suite.mjs";
import { runFoldersSuite } from "./folders_suite.mjs";
import { runCodesImportSuite } from "./codes_import_suite.mjs";
import { runRecoverySuite } from "./recovery_suite.mjs";
import { runPasswordsSuite } from "./passwords_suite.mjs";
import { runKitSuite } from "./kit_suite.mjs";
import { runPublicSuite } from "./public_suite.mjs";
import { runShellSuite } from "./shell_suite.mjs";
import { startLocalService } from "./local_service.mjs";
import { runTrustSuite } from "./trust_suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ARTIFACTS = join(here, "../../build/test-artifacts");
// MORVALEN_E2E_ONLY=public (for instance) runs one suite of the app's pages while working on it.
const ONLY = process.env.MORVALEN_E2E_ONLY ?? "";
const wanted = (name) => ONLY === "" || ONLY === name;

const bundle = await rolldown({ input: join(here, "store_page.ts"), platform: "browser", logLevel: "silent" });
const script = (await bundle.generate({ format: "esm" })).output[0].code;
await bundle.close();
const html = '<!doctype html><meta charset="utf-8"><title>store suite</title><script type="module" src="/suite.js"></script>';
const desktopBundle = await rolldown({ input: join(here, DESKTOP_INPUT), platform: "browser", logLevel: "silent" });
const desktopScript = (await desktopBundle.generate({ format: "esm", codeSplitting: false })).output[0].code;
await desktopBundle.close();
const desktopHtml = '<!doctype html><meta charset="utf-8"><title>desktop bridge</title><script type="module" src="/desktop.js"></script>';

const server = createServer((req, res) => {
  if (req.url === "/suite.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(script);
  } else if (req.url === "/desktop.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(desktopScript);
  } else if (req.url?.startsWith("/desktop.html")) {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(desktopHtml);
  } else if (req.url === "/") {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(html);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const url = `http://127.0.0.1:${server.address().port}/`;

const appDir = await buildApp();
const app = await serveApp(appDir, APP_POLICY);
const service = await startLocalService();

const profile = mkdtempSync(join(tmpdir(), "morvalen-e2e-"));
let passed = 0;
let failed = 0;
let context;
const report = (suite, results) => {
  for (const r of results) {
    if (r.ok) passed++;
    else failed++;
    console.log(`${r.ok ? "ok" : "not ok"} - ${suite} (chromium): ${r.name}${r.ok ? "" : ` — ${r.error}`}`);
  }
};
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  if (wanted("store")) {
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(url);
    const handle = await page.waitForFunction(() => window.__storeResults, null, { timeout: 60_000 }).catch(() => null);
    const results = handle ? await handle.jsonValue() : [];
    if (!handle) {
      console.log(`not ok - the suite did not finish ${pageErrors.join("; ")}`);
      failed++;
    }
    for (const r of results) {
      if (r.ok) passed++;
      else failed++;
      console.log(`${r.ok ? "ok" : "not ok"} - store (chromium): ${r.name}${r.ok ? "" : ` — ${r.error}`}`);
    }
  }
  if (wanted("desktop")) {
    for (const r of await runDesktopSuite(context, url)) {
      if (r.ok) passed++;
      else failed++;
      console.log(`${r.ok ? "ok" : "not ok"} - desktop (chromium): ${r.name}${r.ok ? "" : ` — ${r.error}`}`);
    }
  }
  if (wanted("kit")) report("kit", await runKitSuite(context, app.url, ARTIFACTS));
  if (wanted("shell")) report("shell", await runShellSuite(context, app.url, ARTIFACTS));
  if (wanted("trust")) report("trust", await runTrustSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("public")) report("public", await runPublicSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("codes")) report("codes", await runCodesSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("folders")) report("folders", await runFoldersSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("codes") || ONLY === "codes-import") report("codes", await runCodesImportSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("recovery")) report("recovery", await runRecoverySuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("passwords")) report("passwords", await runPasswordsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("approvals")) report("approvals", await runApprovalsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("agent")) report("agent", await runAgentBridgeSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
} catch (e) {
  console.log(`not ok - browser run failed: ${e instanceof Error ? e.message : e}`);
  failed++;
} finally {
  await context?.close().catch(() => undefined);
  server.close();
  await app.close();
  await service.stop();
  rmSync(profile, { recursive: true, force: true });
  rmSync(appDir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
