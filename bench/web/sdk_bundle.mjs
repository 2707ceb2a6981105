// Bundles the parts of the front end a benchmark needs into one ES module for Node, and imports it.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";

export const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
export const require = createRequire(join(web, "package.json"));

/** `exports` are lines such as `export { x } from "<path under web/>";`, the path written as {src/...}. */
export async function importSdk(exports) {
  const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
  (await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();
  const out = mkdtempSync(join(tmpdir(), "sdk-bench-"));
  try {
    const entry = join(out, "entry.ts");
    writeFileSync(entry, exports.map((line) => line.replace(/\{([^{}]+\.ts)\}/, (_, p) => JSON.stringify(join(web, p)))).join("\n"));
    await build({
      input: entry,
      platform: "node",
      external: [/^@noble\//, /^@scure\//, /^libsodium/, /^idb$/, /^ws$/, /^fake-indexeddb/, /^fflate$/, /^node:/],
      output: {
        file: join(out, "sdk.mjs"),
        format: "esm",
        // ws is CommonJS; its own ES wrapper gives the named exports.
        paths: (id) => (id.startsWith("node:") ? id : id === "ws" ? pathToFileURL(join(dirname(require.resolve("ws")), "wrapper.mjs")).href : pathToFileURL(require.resolve(id)).href),
      },
      logLevel: "silent",
    });
    await import(pathToFileURL(require.resolve("fake-indexeddb/auto")).href);
    return await import(pathToFileURL(join(out, "sdk.mjs")).href);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
