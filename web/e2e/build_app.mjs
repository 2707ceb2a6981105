// Builds the app (and the kit's test page) with Vite for the local account service, and serves
// the result on the origin the service admits, under the development policy.
import { readFileSync, existsSync, mkdtempSync, renameSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");

export const SERVICE_ORIGIN = "http://localhost:8787";
export const APP_ORIGIN = "http://localhost:1420";
// The app's own pages run under the development policy: the local service is the only peer.
export const APP_POLICY = [
  "default-src 'none'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "connect-src http://localhost:8787 ws://localhost:8787",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "object-src 'none'",
  "worker-src 'self'",
  "require-trusted-types-for 'script'",
  "trusted-types default",
].join("; ");

/** A setting of the "local" deployment profile. */
function localSetting(name) {
  const profile = readFileSync(join(webDir, "../config/local.cmake"), "utf8");
  const value = new RegExp(`set\\(${name} "([^"]*)"\\)`).exec(profile)?.[1];
  if (!value) throw new Error(`config/local.cmake has no ${name}`);
  return value;
}

const PAGES = { main: "index.html", kit: "e2e/kit.html", shell: "e2e/shell.html", trust: "e2e/trust.html", desktop: "e2e/desktop_app.html" };

export async function buildApp(outDir = mkdtempSync(join(tmpdir(), "morvalen-app-")), pages = ["main", "kit", "shell", "trust"]) {
  Object.assign(process.env, {
    VITE_MORVALEN_API_ORIGIN: SERVICE_ORIGIN,
    VITE_MORVALEN_WS_ORIGIN: "ws://localhost:8787",
    VITE_MORVALEN_PWNED_BASE: SERVICE_ORIGIN,
    VITE_MORVALEN_FASTMAIL_BASE: SERVICE_ORIGIN,
    // The local service signs its configuration with the test key that the "local" profile pins.
    VITE_MORVALEN_CONFIG_KEY_ID: localSetting("MORVALEN_CONFIG_KEY_ID"),
    VITE_MORVALEN_CONFIG_KEY_SPKI: localSetting("MORVALEN_CONFIG_KEY_SPKI"),
  });
  const { build } = await import("vite");
  await build({
    root: webDir,
    configFile: join(webDir, "vite.config.ts"),
    logLevel: "error",
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: { input: Object.fromEntries(pages.map((p) => [p, join(webDir, PAGES[p])])) },
    },
  });
  return outDir;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff", ".svg": "image/svg+xml", ".png": "image/png", ".wasm": "application/wasm" };

/** Serves dir; every request is recorded so a test can tell what the page fetched. */
export async function serveApp(dir, policy) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", APP_ORIGIN).pathname);
    requests.push(path);
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(1420, "localhost", done);
  });
  return { url: `${APP_ORIGIN}/`, requests, close: () => new Promise((done) => server.close(done)) };
}

// As a command: `node e2e/build_app.mjs OUT [PAGE]` builds one test page (the shell page unless
// named) alone as OUT/index.html, for the desktop window's tests to embed.
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  const name = process.argv[3] ?? "shell";
  if (!out || !PAGES[name]) throw new Error("usage: build_app.mjs OUT [PAGE]");
  rmSync(out, { recursive: true, force: true });
  await buildApp(out, [name]);
  renameSync(join(out, PAGES[name]), join(out, "index.html"));
  rmSync(join(out, "e2e"), { recursive: true, force: true });
}
