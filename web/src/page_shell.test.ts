import { resolve } from "node:path";
import { build, type Rollup } from "vite";
import { beforeAll, describe, expect, it } from "vitest";

// The page shell as the build writes it: what the web view receives before any script runs.
let html = "";
let files = new Map<string, Rollup.OutputAsset | Rollup.OutputChunk>();

beforeAll(async () => {
  const out = (await build({ root: resolve(__dirname, ".."), logLevel: "silent", build: { write: false } })) as Rollup.RollupOutput;
  files = new Map(out.output.map((f) => [`/${f.fileName}`, f]));
  const page = files.get("/index.html") as Rollup.OutputAsset;
  html = String(page.source);
}, 120_000);

const tags = (name: string) => [...html.matchAll(new RegExp(`<${name}\\b[^>]*>`, "g"))].map((m) => m[0]);
const attr = (tag: string, name: string) => new RegExp(`\\s${name}="([^"]*)"`).exec(tag)?.[1] ?? null;

describe("the built page shell", () => {
  it("links its stylesheet, so the first paint is styled", () => {
    const sheets = tags("link").filter((t) => attr(t, "rel") === "stylesheet");
    expect(sheets).toHaveLength(1);
    const href = attr(sheets[0]!, "href")!;
    expect(href).toMatch(/^\/assets\/[^/]+\.css$/);
    expect(String((files.get(href) as Rollup.OutputAsset | undefined)?.source ?? "")).not.toBe("");
    // It is the main script's own stylesheet, not one a later chunk brings.
    const main = files.get(attr(tags("script")[0]!, "src")!) as Rollup.OutputChunk & { viteMetadata?: { importedCss: Set<string> } };
    expect([...(main.viteMetadata?.importedCss ?? [])]).toEqual([href.slice(1)]);
  });

  it("loads one module script with crossorigin and has no inline script", () => {
    const scripts = tags("script");
    expect(scripts).toHaveLength(1);
    expect(attr(scripts[0]!, "type")).toBe("module");
    expect(scripts[0]).toMatch(/\scrossorigin[\s>]/);
    expect(files.has(attr(scripts[0]!, "src")!)).toBe(true);
    expect(html).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/);
  });

  it("declares the language, character set, viewport, colour schemes and referrer policy", () => {
    expect(html).toMatch(/<html lang="es-MX">/);
    expect(tags("meta")).toEqual(
      expect.arrayContaining([
        expect.stringContaining('charset="utf-8"'),
        expect.stringMatching(/name="viewport" content="width=device-width, initial-scale=1"/),
        expect.stringMatching(/name="color-scheme" content="light dark"/),
        expect.stringMatching(/name="referrer" content="no-referrer"/),
      ]),
    );
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });
});
