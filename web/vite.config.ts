import { defineConfig } from "vitest/config";
import { ensureAeadCore } from "./tools/aead_core.mjs";

// The development build's policy, served by the dev server as the shell serves the
// production one; it matches the native development policy of the "local" profile.
// Without the React plugin's refresh preamble no inline script is needed.
const developmentPolicy = [
  "default-src 'none'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "connect-src ws://localhost:1420 http://localhost:8787 ws://localhost:8787",
  "worker-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "object-src 'none'",
].join("; ");

export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic" } },
  // The SDK imports the WebAssembly core built from C; the build, the dev server and Vitest all
  // pass through here first.
  plugins: [{ name: "aead-core", config: () => ensureAeadCore() }],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // The shell serves every asset itself; no inline script may appear in index.html.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  server: {
    port: 1420,
    strictPort: true,
    host: "localhost",
    headers: { "Content-Security-Policy": developmentPolicy },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "fake-service/**/*.test.ts"],
    testTimeout: 30000,
    // Set-up hooks start services and register accounts; beside the native suites on a busy
    // machine that can take well over the default ten seconds.
    hookTimeout: 60000,
    setupFiles: ["src/test_setup.ts"],
  },
});
