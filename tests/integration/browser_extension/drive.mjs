// Plays one browser session against the desktop app: Chromium with the test extension,
// the native-messaging manifest our app registered in the profile's folder, and the
// extension's service worker calling connectNative.
//   node drive.mjs up <app> <pidfile>    the app runs: status reply, then the port closes
//   node drive.mjs down <app> <pidfile>  no app: the host sends its down notice and ends
// The profile is $XDG_CONFIG_HOME/chromium, the folder Chromium reads user-level hosts from.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, "../../../web/package.json"))("playwright-core");

const HOST = "orvendal.morvalen.desktop";
// Chromium derives it from the key in extension/manifest.json; its private half was never kept.
const EXTENSION_ID = "pnmlpdlocbcmpcmpeholfldebjacplld";
const ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
const [phase, appArg, pidfile] = process.argv.slice(2);
const app = realpathSync(appArg);
const profile = join(process.env.XDG_CONFIG_HOME, "chromium");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
  if (!ok) failures++;
  return ok;
}
async function until(probe, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const v = probe();
    if (v) return v;
  }
  return probe();
}

function procs() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const argv = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${name}/exe`);
      } catch {}
      out.push({ pid: Number(name), state: fields[0], ppid: Number(fields[1]), argv, exe });
    } catch {}
  }
  return out;
}
// Our program started in host mode: its own executable with the caller's origin first.
const hosts = () => procs().filter((p) => p.exe === app && p.state !== "Z" && p.argv[1]?.startsWith("chrome-extension://"));

// Attaches strace to the host, when the machine allows it, to see how it ended.
async function watchExit(pid) {
  if (!existsSync("/usr/bin/strace")) return { why: "strace is not installed" };
  const child = spawn("/usr/bin/strace", ["-f", "-e", "trace=none", "-p", String(pid)], { stdio: ["ignore", "ignore", "pipe"] });
  let text = "";
  child.stderr.on("data", (d) => (text += d));
  const ended = new Promise((r) => child.on("exit", r));
  const attached = await Promise.race([
    until(() => /attached/.test(text), 5000),
    ended.then(() => false),
  ]);
  if (!attached) {
    child.kill();
    return { why: `strace could not attach: ${text.trim().split("\n").pop()}` };
  }
  return {
    result: async () => {
      const done = await Promise.race([ended.then(() => true), sleep(15000).then(() => false)]);
      if (!done) child.kill();
      const m = text.match(new RegExp(`^(?:${pid} )?\\+\\+\\+ (exited with \\d+|killed by \\w+)`, "m"));
      return m ? m[1] : `no exit seen: ${text.trim()}`;
    },
  };
}

let context;
try {
  const manifestPath = join(profile, "NativeMessagingHosts", `${HOST}.json`);
  if (phase === "up") {
    // The app writes the manifests from a thread of its own at start.
    const manifest = await until(() => {
      try {
        return JSON.parse(readFileSync(manifestPath, "utf8"));
      } catch {
        return null;
      }
    }, 10000);
    if (!check("the app registered the host for Chromium", manifest !== null, manifestPath)) throw new Error("no manifest");
    check("manifest names our executable", manifest.path === app, manifest.path);
    check("manifest allows the test extension", manifest.allowed_origins?.includes(ORIGIN), JSON.stringify(manifest.allowed_origins));
  }

  const extension = join(here, "extension");
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: ["--disable-extensions"],
    args: [
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // Chromium runs detached in a process group of its own; the script's trap ends it by that.
  const browser = procs().find((p) => p.ppid === process.pid && p.argv[0].includes("chromium"));
  if (browser) writeFileSync(pidfile, `${browser.pid}\n`);

  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 20000 }));
  check("the test extension has its expected id", worker.url().startsWith(ORIGIN), worker.url());

  await worker.evaluate((host) => globalThis.openHost(host), HOST);
  await worker.evaluate(() => globalThis.send({ t: "status", id: 1 }));

  if (phase === "up") {
    const seen = await worker.evaluate(() => globalThis.replies(1));
    const reply = seen.replies[0] ?? {};
    check("status reply through the browser", reply.t === "status" && reply.ok === true && reply.id === 1, JSON.stringify(seen));
    check("the reply carries a nonce", typeof reply.nonce === "string" && reply.nonce.length > 0, JSON.stringify(reply));
    check("the port is still open", seen.closed === null, seen.closed);

    const running = hosts();
    check("one host process, started by Chromium with our origin", running.length === 1 && running[0].argv[1] === ORIGIN,
          JSON.stringify(running.map((p) => p.argv)));
    const watch = running.length === 1 ? await watchExit(running[0].pid) : { why: "no single host" };
    await worker.evaluate(() => globalThis.hangUp());
    check("no host process left after the port closed", (await until(() => hosts().length === 0, 10000)) === true,
          JSON.stringify(hosts().map((p) => p.pid)));
    if (watch.result) {
      const how = await watch.result();
      check("the host exited by itself with status 0", how === "exited with 0", how);
    }
    else console.log(`note: the host's exit status is not observable here (${watch.why})`);
  } else {
    const seen = await worker.evaluate(() => globalThis.replies(2));
    check("the extension hears the app is down", JSON.stringify(seen.replies) === '[{"t":"down"}]', JSON.stringify(seen));
    check("then the host ends the port itself", /exited/i.test(seen.closed ?? ""), seen.closed);
    check("no host process left", (await until(() => hosts().length === 0, 10000)) === true);
  }
} catch (e) {
  check("browser session", false, e?.stack ?? String(e));
} finally {
  await context?.close().catch(() => {});
}
process.exit(failures ? 1 : 0);
