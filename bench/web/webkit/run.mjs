// The web benchmarks in WebKitGTK's JavaScriptCore, as the desktop app runs them: envelope opens
// and one-time codes against native libsodium and OpenSSL in C, and password unlocks with real
// IndexedDB (an on-disk website data folder) against the bare work in the same page.
// Needs cc, libsodium-dev, libssl-dev, libwebkit2gtk-4.1-dev and Xvfb (started when DISPLAY is
// unset; run it under `isolated` on a shared machine).
// Run from the repository root: node bench/web/webkit/run.mjs [rounds] [unlock sizes...]
// BENCH_PARTS=argon2,open,totp,unlock (the default) picks the rows.
// Targets: Argon2id (the account's 64 MiB, 3 passes) within 1.4x of native libsodium, opens within
// 1.8x, a code within 1.2x of OpenSSL, unlocks within 1.5x of the same work bare in the page, and
// the whole unlock of the largest account (derivation included, readied while the password is
// typed as the unlock page readies it) within 1.5x of native Argon2id and the bare key opens;
// ratios are min-median over the rounds, and the run exits 1 when one is over. The page has the
// host run the native baseline just before each of its rounds, on the same core: this machine's
// speed changes by up to 2x from one moment to the next, for native code as much as for the page.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { unlockLinearity } from "../unlock_linearity.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
(await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();

const rounds = Number(process.argv[2] ?? 5);
const unlockSizes = process.argv.slice(3).map(Number).filter((n) => n > 0);
const out = mkdtempSync(join(tmpdir(), "webkit-bench-"));
let xvfb;
try {
  const pkg = execFileSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"]).toString().trim().split(/\s+/);
  execFileSync("cc", ["-O2", "-o", join(out, "host"), join(here, "host.c"), ...pkg], { stdio: "inherit" });
  execFileSync("cc", ["-O2", "-o", join(out, "crypto_native"), join(here, "..", "crypto_native.c"), "-lsodium"], { stdio: "inherit" });
  execFileSync("cc", ["-O2", "-o", join(out, "otp_native"), join(here, "..", "otp_native.c"), "-lcrypto"], { stdio: "inherit" });

  await build({
    input: join(here, "page.mjs"),
    platform: "browser",
    // The page's own bare imports resolve as the SDK's do, so both share one library instance.
    plugins: [{ name: "from-web", resolveId(id, importer) { return importer?.includes("/bench/") && !id.startsWith(".") ? this.resolve(id, join(web, "src/sdk/crypto/sodium.ts")) : null; } }],
    output: { file: join(out, "page.js"), format: "iife" },
    logLevel: "silent",
  });
  const parts = (process.env.BENCH_PARTS || "argon2,open,totp,unlock").split(",");
  const params = { rounds, parts, unlockSizes: !parts.includes("unlock") ? [] : unlockSizes.length ? unlockSizes : [1000, 10000, 50000] };
  const script = readFileSync(join(out, "page.js"), "utf8").replaceAll("</script", "<\\/script");
  writeFileSync(
    join(out, "page.html"),
    `<!doctype html><meta charset="utf-8"><script type="application/json" id="params">${JSON.stringify(params)}</script><script>${script}</script>`,
  );

  const env = { ...process.env, HOME: join(out, "home"), XDG_RUNTIME_DIR: join(out, "run"), XDG_CACHE_HOME: join(out, "cache") };
  execFileSync("mkdir", ["-p", env.HOME, env.XDG_RUNTIME_DIR]);
  execFileSync("chmod", ["700", env.XDG_RUNTIME_DIR]);
  if (!env.DISPLAY) {
    // A number claimed through Xvfb's lock file, which every namespace on the machine sees:
    // -displayfd alone hands each network namespace :0.
    let candidate = 200 + Math.floor(Math.random() * 3000);
    for (let attempt = 0; attempt < 8 && !env.DISPLAY; attempt++, candidate += 1 + Math.floor(Math.random() * 50)) {
      const server = spawn("Xvfb", [`:${candidate}`, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
      const got = await new Promise((resolve) => {
        let text = "";
        server.stdio[3].on("data", (d) => {
          text += d;
          if (text.includes("\n")) resolve(text.trim());
        });
        server.on("exit", () => resolve(null));
        setTimeout(() => resolve(null), 30_000);
      });
      if (got === String(candidate)) {
        xvfb = server;
        env.DISPLAY = `:${candidate}`;
      } else server.kill();
    }
    if (!env.DISPLAY) throw new Error("no X display came up");
  }
  // On one core, with the natives it starts: the page and its baselines then share that core's
  // moment-to-moment speed.
  const cpu = String(cpus().length - 1);
  const lines = execFileSync("taskset", ["-c", cpu, join(out, "host"), join(out, "page.html"), join(out, "data"), "1800", out], { env, maxBuffer: 1 << 26 })
    .toString()
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const spread = (xs) => `${Math.min(...xs).toFixed(2)}-${median(xs).toFixed(2)}x`;
  let over = false;
  const verdict = (xs, target) => {
    const bad = median(xs) > target;
    over ||= bad;
    return `${spread(xs)} (${bad ? "OVER" : "within"} ${target}x)`;
  };
  const engine = lines.find((l) => l.kind === "engine");
  console.log(`WebKitGTK: ${engine.userAgent}; libsodium.js ${engine.libsodium}`);

  if (parts.includes("argon2")) {
    const runs = lines.filter((l) => l.kind === "argon2");
    const native = runs.map((r) => r.native);
    console.log(
      `Argon2id 64 MiB, t=3: native ${median(native).toFixed(0)} ms, page ${median(runs.map((r) => r.ms)).toFixed(0)} ms; ` +
        `ratio ${verdict(runs.map((r, i) => r.ms / native[i]), 1.4)}; readied while the password is typed ${spread(runs.map((r, i) => r.typed / native[i]))}; ` +
        `libsodium.js's crypto_pwhash ${spread(runs.map((r, i) => r.lib / native[i]))}`,
    );
  }

  for (const size of [...new Set(lines.filter((l) => l.kind === "open").map((l) => l.size))]) {
    const runs = lines.filter((l) => l.kind === "open" && l.size === size);
    const native = runs.map((r) => r.native);
    const nat = median(native);
    console.log(
      `envelope open, ${String(size).padStart(5)} B: native ${nat.toFixed(0)} ns, page ${median(runs.map((r) => r.lent)).toFixed(0)} ns; ` +
        `ratio ${verdict(runs.map((r, i) => r.lent / native[i]), 1.8)}; openBlob with a copy out ${spread(runs.map((r, i) => r.copy / native[i]))}, ` +
        `bare libsodium.js call ${spread(runs.map((r, i) => r.bare / native[i]))}`,
    );
  }
  if (parts.includes("totp")) {
    const runs = lines.filter((l) => l.kind === "totp");
    const native = runs.map((r) => r.native);
    console.log(`one TOTP code: OpenSSL ${median(native).toFixed(0)} ns, page ${median(runs.map((r) => r.ns)).toFixed(0)} ns; ratio ${verdict(runs.map((r, i) => r.ns / native[i]), 1.2)}`);
  }
  const unlocked = [];
  for (const count of params.unlockSizes) {
    const runs = lines.filter((l) => l.kind === "unlock" && l.count === count);
    const ms = median(runs.map((r) => r.ms));
    const bareMs = median(runs.map((r) => r.bare));
    console.log(`unlock with ${String(count).padStart(6)} stored codes: ${ms.toFixed(1)} ms, bare ${bareMs.toFixed(1)} ms; ratio ${verdict(runs.map((r) => r.ms / r.bare), 1.5)}`);
    unlocked.push({ codes: count, ms, bareMs });
  }
  if (params.unlockSizes.length) {
    // The largest account's whole unlock against what a native client must do at the least.
    const count = Math.max(...params.unlockSizes);
    const runs = lines.filter((l) => l.kind === "unlock" && l.count === count);
    const floor = runs.map((r) => r.nativeArgon + r.opens);
    console.log(
      `whole unlock with ${count} stored codes, from Return (derivation readied while typing, as the unlock page has it): ${median(runs.map((r) => r.typed)).toFixed(1)} ms, ` +
        `native Argon2id and bare key opens ${median(floor).toFixed(1)} ms; ratio ${verdict(runs.map((r, i) => r.typed / floor[i]), 1.5)}; not readied ${spread(runs.map((r, i) => r.ms / floor[i]))}`,
    );
  }
  if (unlocked.length) console.log(unlockLinearity(unlocked));
  if (over) process.exitCode = 1;
} finally {
  xvfb?.kill();
  rmSync(out, { recursive: true, force: true });
}
