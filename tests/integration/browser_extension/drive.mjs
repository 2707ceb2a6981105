// Plays one browser session against the desktop app: Chromium with the test extension,
// the native-messaging manifest our app registered in the profile's folder, and the
// extension's service worker calling connectNative.
//   node drive.mjs up <app> <pidfile>    the app runs: status reply; with an account signed in in the
//       window (window.py), the extension pairs through the consent dialog, enrols and unlocks the
//       codes space and signs in; the tray's lock reaches it as "locked"; then the port closes
//   node drive.mjs down <app> <pidfile>  no app: the host sends its down notice and ends
// The profile is $XDG_CONFIG_HOME/chromium, the folder Chromium reads user-level hosts from.
import { execFile, spawn } from "node:child_process";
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
const PASSWORD = "correct horse battery staple";
const [phase, appArg, pidfile] = process.argv.slice(2);
const web = join(here, "../../../web");
const app = realpathSync(appArg);
const profile = join(process.env.XDG_CONFIG_HOME, "chromium");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
// One step in the real window (window.py): its JSON answer, or an error with what it said.
const windowStep = (...args) =>
  new Promise((resolve, reject) =>
    execFile("/usr/bin/python3", [join(here, "window.py"), ...args], { timeout: 240_000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`window.py ${args[0]}: ${(stderr || error.message).trim()}`)) : resolve(JSON.parse(stdout))));
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
  if (!ok) failures++;
  return ok;
}
// JSON text with every object's keys sorted: objects compare by content, not by key order.
const canon = (v) => JSON.stringify(v, (_, x) => (x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
const same = (a, b) => canon(a) === canon(b);
async function untilAsync(probe, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) {
    const v = await probe();
    if (v) return v;
  }
  return probe();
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

// The extension's own session on the account service, from the grant the window made for its key.
async function redeemed(worker, { userId, email, grantId }) {
  if (!grantId) return false;
  const post = async (path, body) => {
    const res = await fetch(`http://localhost:8787${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    return res.ok ? res.json() : null;
  };
  const { challengeId, nonce } = (await post("/v1/auth/device-link/start", { email })) ?? {};
  if (!nonce) return false;
  const signature = await worker.evaluate((text) => globalThis.signText(text), ["tavimoro/v1/device-link/redeem", userId, grantId, nonce].join("\n"));
  const tokens = await post("/v1/auth/device-link/respond", { challengeId, grantId, signature, deviceId: "browser-extension-test", clientType: "extension" });
  return typeof tokens?.accessToken === "string";
}

// The extension pairs with the signed-in app through the consent dialog (answered in the window
// from the keyboard), enrols the codes space and unlocks it; the passwords space, never unlocked,
// stays out of reach; the tray's lock reaches the open port as "locked" and the secret is gone.
async function pairEnrolUnlockAndLock(worker) {
  const { wid, userId, email } = await signedIn;
  const codesHeld = await untilAsync(async () => (await worker.evaluate(() => globalThis.status())).unlocked?.codes === true, 30000);
  if (!check("the window hands the unlocked codes space to the bridge", codesHeld)) return;

  const page = join(process.env.XDG_RUNTIME_DIR, "page.png");
  await windowStep("shot", wid, page);
  await worker.evaluate((user) => {
    globalThis.pairing = globalThis.pair(user);
  }, userId);
  // The focus starts on «Cerrar»; then «No permitir», «Permitir».
  await windowStep("changed", wid, page, "Tab", "Tab", "Return");
  const paired = await worker.evaluate(() => globalThis.pairing);
  if (!check("the extension pairs through the consent dialog confirmed in the window", paired.ok === true, JSON.stringify(paired))) return;

  const codes = await worker.evaluate(() => globalThis.enroll("codes"));
  check("the codes space enrols: a secret sealed by the desktop, wrapped for the extension", codes.ok === true && codes.secret?.length === 43,
        JSON.stringify(codes));
  const passwords = await worker.evaluate(() => globalThis.enroll("passwords"));
  check("the passwords space, locked here, does not enrol", passwords.ok === false && passwords.code === "locked", JSON.stringify(passwords));
  const opened = await worker.evaluate(() => globalThis.unlock(["codes", "passwords"]));
  check("unlock hands back the codes secret and names the passwords space locked",
        opened.ok === true && same(opened.keys, { codes: codes.secret }) && same(opened.unavailable, [{ space: "passwords", reason: "locked" }]),
        JSON.stringify(opened));

  // Paired, it signs in with no question asked: a device-link grant of the account and its key.
  const signin = await worker.evaluate(() => globalThis.signin());
  check("the paired extension signs in through the window's account: user, e-mail, grant and account key",
        signin.ok === true && signin.userId === userId && signin.email === email && signin.accountKey?.length === 43 &&
          (await redeemed(worker, signin)), JSON.stringify({ ...signin, accountKey: signin.accountKey?.length }));

  await windowStep("shot", wid, page);
  await windowStep("tray", "2"); // «Abrir Morvalen», «Bloquear»
  const locked = await worker.evaluate(() => globalThis.notice("locked"));
  check("the tray's lock reaches the extension's port as locked", same(locked, { t: "locked", spaces: ["codes"] }), JSON.stringify(locked));
  const after = await worker.evaluate(() => globalThis.unlock(["codes"]));
  check("locked, the codes secret is no longer handed out",
        after.ok === true && same(after.keys, {}) && same(after.unavailable, [{ space: "codes", reason: "locked" }]),
        JSON.stringify(after));

  // Unlocked again from the lock page, the desktop's new copy of the key opens what was sealed before.
  await windowStep("changed", wid, page, `text:${PASSWORD}`, "Return");
  const again = await untilAsync(async () => (await worker.evaluate(() => globalThis.status())).unlocked?.codes === true, 30000);
  const reopened = again ? await worker.evaluate(() => globalThis.unlock(["codes"])) : null;
  check("unlocked again in the window, the extension gets the same secret back", again && reopened?.ok === true && same(reopened.keys, { codes: codes.secret }),
        JSON.stringify(reopened));
}

let context;
let signedIn;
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
    // The account signs in in the window while the browser starts.
    const main = procs().find((p) => p.exe === app && p.state !== "Z" && !p.argv[1]?.startsWith("chrome-extension://"));
    signedIn = windowStep("signin", String(main?.pid), web, `extension-${Date.now()}@example.com`, PASSWORD);
    signedIn.catch(() => {});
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
    await pairEnrolUnlockAndLock(worker);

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
