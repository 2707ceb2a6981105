// Bundles the desktop client page into OUT (index.html + assets/page.js) for embedding.
// Run from web/, whose node_modules resolve the imports: node bundle.mjs OUT
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = process.cwd();
const { rolldown } = await import(join(webDir, "node_modules/rolldown/dist/index.mjs"));
const here = dirname(fileURLToPath(import.meta.url));
(await import(join(webDir, "tools/aead_core.mjs"))).ensureAeadCore();
const out = process.argv[2];
const bundle = await rolldown({ input: join(here, "page.ts"), platform: "browser", cwd: webDir, logLevel: "silent" });
const code = (await bundle.generate({ format: "esm", codeSplitting: false })).output[0].code;
await bundle.close();
mkdirSync(join(out, "assets"), { recursive: true });
writeFileSync(join(out, "assets/page.js"), code);
writeFileSync(
  join(out, "index.html"),
  '<!doctype html><meta charset="utf-8"><title>Morvalen</title><script type="module" src="/assets/page.js"></script>\n',
);
