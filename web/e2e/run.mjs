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
import { ensureAeadCore } from "../tools/aead_core.mjs";
import { runAgentBridgeSuite } from "./agent_bridge_suite.mjs";
import { runApprovalsSuite } from "./approvals_suite.mjs";
import { runHelloSuite } from "./hello_suite.mjs";
import { DESKTOP_INPUT, runDesktopSuite } from "./desktop_suite.mjs";
import { APP_POLICY, buildApp, serveApp } from "./build_app.mjs";
import { runCodesSuite } from "./codes_suite.mjs";
import { runFoldersSuite } from "./folders_suite.mjs";
import { runOrgsSuite } from "./orgs_suite.mjs";
import { runCodesImportSuite } from "./codes_import_suite.mjs";
import { runRecoverySuite } from "./recovery_suite.mjs";
import { runPasswordsSuite } from "./passwords_suite.mjs";
import { runPasswordsListSuite } from "./passwords_list_suite.mjs";
import { runLoginsSuite } from "./logins_suite.mjs";
import { runKitSuite } from "./kit_suite.mjs";
import { runPublicSuite } from "./public_suite.mjs";
import { runSettingsSuite } from "./settings_suite.mjs";
import { runShellSuite } from "./shell_suite.mjs";
import { startLocalService } from "./local_service.mjs";
import { runToolsSuite } from "./tools_suite.mjs";
import { runTrustSuite } from "./trust_suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ARTIFACTS = join(here, "../../build/test-artifacts");
// MORVALEN_E2E_ONLY=public (for instance, or a list: public,codes) runs only those suites.
// A full run, where this machine can make network namespaces, splits the suites among a few
// runs side by side, each with its own local service and app server on their usual ports.
const ONLY = (process.env.MORVALEN_E2E_ONLY ?? "").split(",").filter((n) => n !== "");
const wanted = (name) => {
  if (!NAMES.has(name)) throw new Error(`the suite ${name} is not listed in SUITES`);
  return ONLY.length === 0 || ONLY.includes(name);
};

// Every suite with about how many seconds it takes, which is how the shards are balanced.
// A suite not listed here is not run.
const SUITES = [
  ["store", 4], ["desktop", 7], ["kit", 22], ["shell", 32], ["trust", 103], ["public", 184], ["settings", 75], ["codes", 129],
  ["folders", 151], ["codes-import", 241], ["recovery", 245], ["passwords", 286], ["passwords-list", 60], ["logins", 30], ["approvals", 200], ["hello", 40], ["agent", 41], ["tools", 25], ["orgs", 100],
];
const NAMES = new Set(SUITES.map(([name]) => name));
const unknown = ONLY.filter((n) => !NAMES.has(n));
if (unknown.length > 0) {
  console.log(`not ok - no such suite: ${unknown.join(", ")}`);
  process.exit(1);
}
if (ONLY.length === 0 && !process.env.MORVALEN_E2E_SHARD) {
  const failed = await runShards();
  if (failed !== null) process.exit(failed === 0 ? 0 : 1);
}

ensureAeadCore();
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

// Shards share the app their parent built.
const sharedApp = process.env.MORVALEN_E2E_APP_DIR;
const appDir = sharedApp ?? (await buildApp());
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
  if (wanted("settings")) report("settings", await runSettingsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("codes")) report("codes", await runCodesSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("folders")) report("folders", await runFoldersSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("codes-import")) report("codes", await runCodesImportSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("recovery")) report("recovery", await runRecoverySuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("passwords")) report("passwords", await runPasswordsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("passwords-list")) report("passwords", await runPasswordsListSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("logins")) report("logins", await runLoginsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("approvals")) report("approvals", await runApprovalsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("hello")) report("hello", await runHelloSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("agent")) report("agent", await runAgentBridgeSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("tools")) report("tools", await runToolsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
  if (wanted("orgs")) report("orgs", await runOrgsSuite(chromium, CHROMIUM, app.url, ARTIFACTS));
} catch (e) {
  console.log(`not ok - browser run failed: ${e instanceof Error ? e.message : e}`);
  failed++;
} finally {
  await context?.close().catch(() => undefined);
  server.close();
  await app.close();
  await service.stop();
  rmSync(profile, { recursive: true, force: true });
  if (!sharedApp) rmSync(appDir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

/**
 * Runs the suites in a few child runs side by side, each in a network namespace of its own, and
 * prints their lines and one summary. Answers how many cases failed, or null when namespaces
 * cannot be made here.
 */
async function runShards() {
  const { spawn, spawnSync } = await import("node:child_process");
  const netns = [
    ["unshare", "--net", "--"],
    ["unshare", "--net", "--map-root-user", "--"],
  ].find((prefix) => spawnSync(prefix[0], [...prefix.slice(1), "true"]).status === 0);
  if (!netns) return null;
  const count = Number(process.env.MORVALEN_E2E_SHARDS ?? 4);
  const shards = Array.from({ length: count }, () => ({ names: [], weight: 0 }));
  for (const [name, weight] of [...SUITES].sort((a, b) => b[1] - a[1])) {
    const lightest = shards.reduce((a, b) => (b.weight < a.weight ? b : a));
    lightest.names.push(name);
    lightest.weight += weight;
  }
  const appDir = await buildApp();
  const runs = shards.map(
    ({ names }) =>
      new Promise((done) => {
        const child = spawn(netns[0], [...netns.slice(1), "bash", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, fileURLToPath(import.meta.url)], {
          env: { ...process.env, MORVALEN_E2E_SHARD: "1", MORVALEN_E2E_ONLY: names.join(","), MORVALEN_E2E_APP_DIR: appDir },
          stdio: ["ignore", "pipe", "inherit"],
        });
        let rest = "";
        let summary = null;
        child.stdout.on("data", (chunk) => {
          const lines = (rest + chunk).split("\n");
          rest = lines.pop();
          for (const line of lines) {
            const m = /^(\d+) passed, (\d+) failed$/.exec(line);
            if (m) summary = { passed: Number(m[1]), failed: Number(m[2]) };
            else console.log(line);
          }
        });
        child.on("close", (code) => {
          if (rest) console.log(rest);
          if (!summary) console.log(`not ok - the run of ${names.join(", ")} ended (${code}) without its summary`);
          done(summary ?? { passed: 0, failed: 1 });
        });
      }),
  );
  const results = await Promise.all(runs);
  rmSync(appDir, { recursive: true, force: true });
  const passed = results.reduce((n, r) => n + r.passed, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  console.log(`${passed} passed, ${failed} failed`);
  return failed;
}
