// The shell in Chromium against the local account service: start and guard redirects, the
// return after unlock, the legacy redirects, the palette and its shortcuts, locking, signing out,
// the preferences and the theme, and a keyboard and accessibility pass over the frame.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

import { LEGACY } from "./shell_cases.mjs";

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const PASSWORD = "correct horse battery staple";

export async function runShellSuite(context, baseUrl, artifacts) {
  const out = [];
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const shellUrl = `${baseUrl}e2e/shell.html`;
  const hash = () => page.evaluate(() => decodeURIComponent(location.hash));
  const waitHash = async (want, ms = 10_000) => {
    try {
      await page.waitForFunction((w) => decodeURIComponent(location.hash) === w, want, { timeout: ms });
    } catch {
      throw new Error(`at ${await hash()}, wanted ${want}`);
    }
  };
  const go = (h) => page.evaluate((x) => (location.hash = x), h);
  // Until the address has stayed the same for a while: redirects run one after another.
  const settle = async () => {
    let last = await hash();
    for (let same = 0, i = 0; same < 4 && i < 100; i++) {
      await page.waitForTimeout(40);
      const now = await hash();
      same = now === last ? same + 1 : 0;
      last = now;
    }
  };
  const dialog = () => page.locator("[role=dialog]");
  const check = async (name, run) => {
    try {
      await run();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };
  const axe = async (label) => {
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
    // Colours are measured once entrance animations have settled.
    await page.evaluate(() =>
      Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))),
    );
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    if (found.length) throw new Error(`${label}: ${found.join(" | ")}`);
  };
  const shoot = async (name) => {
    mkdirSync(artifacts, { recursive: true });
    await page.evaluate(() => document.fonts.ready);
    writeFileSync(join(artifacts, name), await page.screenshot({ animations: "disabled" }));
  };

  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(shellUrl);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });

  await check("a signed-out start lands on /bienvenida and Ctrl+K does nothing", async () => {
    await waitHash("#/bienvenida");
    await page.keyboard.press("Control+k");
    await page.waitForTimeout(150);
    if ((await dialog().count()) !== 0) throw new Error("the palette opened while signed out");
    await go("#/codigos/item/a/b");
    await waitHash("#/bienvenida");
  });

  const email = `shell-${Date.now()}@example.com`;
  await check("signing up through the account service unlocks and the index goes to /codigos in the frame", async () => {
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [email, PASSWORD]);
    if (status !== "unlocked") throw new Error(`status ${status}`);
    await go("#/");
    await waitHash("#/codigos");
    await page.getByRole("link", { name: "Morvalen · inicio" }).waitFor({ timeout: 10_000 });
    const current = await page.locator(".mv-section[aria-current=page]").innerText();
    if (current.trim() !== "Códigos") throw new Error(`current section ${current}`);
    const letter = await page.getByRole("button", { name: "Tu cuenta" }).innerText();
    if (letter !== "S") throw new Error(`account button ${letter}`);
    const sync = await page.locator(".mv-sync").innerText();
    if (!["Al día", "1 alerta"].includes(sync.trim()) && !/pendiente|alerta/.test(sync)) throw new Error(`sync ${sync}`);
  });

  await check("unknown paths: under /codigos back to /codigos, elsewhere to /codigos while unlocked; Contraseñas too while its switch is off", async () => {
    await go("#/codigos/nada/de/nada");
    await waitHash("#/codigos");
    await go("#/no-existe");
    await waitHash("#/codigos");
    // The service signs a configuration without the passwords space, and then its own again.
    const service = "http://localhost:8787";
    const control = (body) => fetch(`${service}/__control/config`, { method: body ? "POST" : "GET", headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) }).then((r) => r.json());
    const { document: shipped } = await control();
    await control({ values: { ...shipped.values, flags: { ...shipped.values.flags, passwords: { enabled: false } } } });
    try {
      await page.evaluate(() => window.__shell.refreshConfig());
      await go("#/contrasenas/nueva");
      await waitHash("#/codigos");
    } finally {
      await control({ values: shipped.values });
      await page.evaluate(() => window.__shell.refreshConfig());
    }
  });

  await check("the legacy redirects", async () => {
    await page.evaluate(() => {
      window.__replaced = [];
      const replace = history.replaceState.bind(history);
      history.replaceState = (s, t, url) => {
        window.__replaced.push(decodeURIComponent(new URL(String(url), location.href).hash));
        return replace(s, t, url);
      };
    });
    const wrong = [];
    for (const [from, to] of LEGACY) {
      // Start from a settled page, so no redirect of the previous path is still on its way.
      await go("#/herramientas");
      await waitHash("#/herramientas");
      await page.waitForTimeout(30);
      await page.evaluate(() => (window.__replaced = []));
      await go(`#${from}`);
      await page.waitForFunction(() => window.__replaced.length > 0, null, { timeout: 5_000 }).catch(() => undefined);
      const first = await page.evaluate(() => window.__replaced[0]);
      if (first !== `#${to}`) wrong.push(`${from} → ${first} (wanted ${to})`);
      await settle();
    }
    if (wrong.length) throw new Error(wrong.join("; "));
  });

  await check("Ctrl+Shift+K does not open the palette; Ctrl+K does and Enter opens the first result", async () => {
    await go("#/herramientas");
    await waitHash("#/herramientas");
    await page.keyboard.press("Control+Shift+K");
    await page.waitForTimeout(150);
    if ((await dialog().count()) !== 0) throw new Error("Ctrl+Shift+K opened it");
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Buscar todo" }).waitFor({ timeout: 5_000 });
    const footer = await page.locator(".mv-palette__footer").innerText();
    if (!footer.startsWith("Busca elementos, pantallas y ajustes.")) throw new Error(`footer ${footer}`);
    await page.keyboard.type("secret");
    // A locked passwords space offers its unlock row above the screens; the first screen follows it.
    const LOCKED = "Desbloquear Contraseñas para buscar ahí";
    const titles = await page.locator(".mv-palette__hit .mv-palette__title").allInnerTexts();
    const skip = titles[0] === LOCKED ? 1 : 0;
    if (!titles[skip]?.startsWith("Secret Key")) throw new Error(`first result ${titles.join(", ")}`);
    for (let i = 0; i < skip; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await waitHash("#/ajustes/seguridad/secret-key");
    if ((await dialog().count()) !== 0) throw new Error("the palette stayed open");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("configuracion");
    const hits = (await page.locator(".mv-palette__hit .mv-palette__title").allInnerTexts()).filter((t) => t !== LOCKED);
    if (hits[0] !== "Ajustes") throw new Error(`accent-blind search gave ${hits.join(", ")}`);
    await page.keyboard.press("Escape");
  });

  await check("every control of the wide frame and the palette is reached by Tab, each with a name; axe finds nothing serious", async () => {
    await go("#/herramientas");
    await waitHash("#/herramientas");
    await axe("frame");
    const inFrame = await page.locator(".mv-topbar a, .mv-topbar button, .mv-topbar input").count();
    await page.evaluate(() => document.activeElement?.blur());
    const seen = new Map();
    let paletteSeen = false;
    for (let i = 0; i < 40 && seen.size < inFrame; i++) {
      await page.keyboard.press("Tab");
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const name = el.getAttribute("aria-label") || el.textContent?.trim() || el.getAttribute("placeholder") || "";
        return { name, inTop: !!el.closest(".mv-topbar"), inPalette: !!el.closest(".mv-palette"), key: el.outerHTML.slice(0, 80) };
      });
      if (!f) continue;
      if (f.inPalette) {
        // Focusing the search field opens the palette: check its controls, then close it.
        paletteSeen = true;
        const field = await page.locator(".mv-topsearch__input").getAttribute("aria-label");
        if (!field) throw new Error("the search field has no name");
        seen.set("search field", field);
        await page.keyboard.type("seg");
        await axe("palette");
        const names = await page.evaluate(() =>
          [...document.querySelectorAll(".mv-palette button, .mv-palette input")].map((e) => e.getAttribute("aria-label") || e.textContent?.trim() || ""),
        );
        if (names.some((n) => !n)) throw new Error(`a palette control without a name: ${JSON.stringify(names)}`);
        const reached = new Set();
        for (let j = 0; j < names.length + 2; j++) {
          await page.keyboard.press("Tab");
          reached.add(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent?.trim()));
        }
        if (reached.size < names.length) throw new Error(`Tab reached ${reached.size} of ${names.length} palette controls`);
        await page.keyboard.press("Escape");
        continue;
      }
      if (!f.inTop) continue;
      if (!f.name) throw new Error(`a control without a name: ${f.key}`);
      seen.set(f.key, f.name);
    }
    if (seen.size < inFrame) throw new Error(`Tab reached ${seen.size} of ${inFrame} frame controls: ${[...seen.values()].join(", ")}`);
    if (!paletteSeen) throw new Error("the search field never opened the palette");
    await page.getByRole("button", { name: "Tu cuenta" }).click();
    await page.getByRole("menu", { name: "Tu cuenta" }).waitFor();
    await axe("account menu");
    const items = await page.getByRole("menuitem").allInnerTexts();
    const want = ["Ajustes", "Seguridad y recuperación", "Contactos de confianza", "Familia y Equipos", "Descargar apps", "Apoya a Morvalen", "Bloquear", "Cerrar sesión"];
    if (want.some((w, i) => !items[i]?.startsWith(w))) throw new Error(`menu ${items.join(" | ")}`);
    await page.keyboard.press("Escape");
  });

  await check("light and dark frames at 1280×800 and 420×800", async () => {
    await go("#/codigos");
    await waitHash("#/codigos");
    for (const [w, h] of [[1280, 800], [420, 800]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
        const attr = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
        if (attr !== theme) throw new Error(`data-theme ${attr}`);
        await shoot(`frame-chromium-${theme}-${w}x${h}.png`);
      }
    }
    // The narrow window has the app bar and the bottom navigation with Ajustes; the local service
    // switches the passwords space on.
    const tabs = await page.locator(".mv-bottomnav a").allInnerTexts();
    if (tabs.map((t) => t.trim()).join(",") !== "Códigos,Contraseñas,Herramientas,Ajustes") throw new Error(`bottom nav ${tabs}`);
    await axe("narrow frame");
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    if ((await page.evaluate(() => document.documentElement.hasAttribute("data-theme"))) !== false) throw new Error("system kept data-theme");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await check("Ctrl+L locks; the lock screen returns to the remembered place after unlocking", async () => {
    await go("#/herramientas/estado?x=1#integridad");
    await waitHash("#/herramientas/estado?x=1#integridad");
    await page.keyboard.press("Control+l");
    await waitHash("#/desbloquear");
    if ((await page.evaluate(() => window.__shell.status())) !== "locked") throw new Error("not locked");
    if ((await page.locator(".mv-topbar").count()) !== 0) throw new Error("the frame is shown while locked");
    await page.keyboard.press("Control+k");
    await page.waitForTimeout(100);
    if ((await page.getByRole("dialog", { name: "Buscar todo" }).count()) !== 1) throw new Error("Ctrl+K while locked did not open the palette");
    await page.keyboard.press("Escape");
    await page.evaluate((p) => window.__shell.unlock(p), PASSWORD);
    await waitHash("#/herramientas/estado?x=1#integridad");
  });

  await check("a locked start elsewhere lands on /desbloquear; «//x» returns to /codigos", async () => {
    await page.keyboard.press("Control+l");
    await waitHash("#/desbloquear");
    await go("#//x");
    await waitHash("#/desbloquear");
    await page.evaluate((p) => window.__shell.unlock(p), PASSWORD);
    await waitHash("#/codigos");
    await page.keyboard.press("Control+l");
    await go("#/familia");
    await waitHash("#/desbloquear");
    await page.evaluate((p) => window.__shell.unlock(p), PASSWORD);
    await waitHash("#/familia");
  });

  await check("the theme follows mv.prefs written by another window", async () => {
    const other = await context.newPage();
    await other.goto(`${baseUrl}e2e/kit.html`);
    for (const [value, want] of [[{ theme: "dark" }, "dark"], [{ theme: "light" }, "light"], [{ theme: "sepia" }, null], ["not json", null]]) {
      await other.evaluate((v) => localStorage.setItem("mv.prefs", typeof v === "string" ? v : JSON.stringify(v)), value);
      await page.waitForFunction((w) => document.documentElement.getAttribute("data-theme") === w, want, { timeout: 5_000 }).catch(() => undefined);
      const got = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      if (got !== want) throw new Error(`${JSON.stringify(value)} gave data-theme ${got}`);
    }
    await other.close();
  });

  await check("mv.prefs is normalised on read and on write", async () => {
    const got = await page.evaluate(() => {
      localStorage.setItem("mv.prefs", JSON.stringify({ theme: "dark", autoLock: "2h", reauthDays: 10, clipboardClear: "no", hideCodes: "yes", blurOnHide: 0, language: "fr" }));
      window.dispatchEvent(new StorageEvent("storage", { key: "mv.prefs" }));
      const read = window.__shell.prefs();
      window.__shell.setPrefs({ autoLock: "15m" });
      return { read, stored: JSON.parse(localStorage.getItem("mv.prefs")) };
    });
    const want = { theme: "dark", autoLock: "5m", reauthDays: 14, clipboardClear: true, hideCodes: false, blurOnHide: true, language: "es-MX" };
    if (JSON.stringify(got.read) !== JSON.stringify(want)) throw new Error(`read ${JSON.stringify(got.read)}`);
    if (JSON.stringify(got.stored) !== JSON.stringify({ ...want, autoLock: "15m" })) throw new Error(`stored ${JSON.stringify(got.stored)}`);
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
  });

  await check("«Cerrar sesión» wipes this device's data and lands on /bienvenida", async () => {
    await go("#/codigos");
    await waitHash("#/codigos");
    await page.getByRole("button", { name: "Tu cuenta" }).click();
    await page.getByRole("menuitem", { name: /Cerrar sesión/ }).click();
    await waitHash("#/bienvenida");
    if ((await page.evaluate(() => window.__shell.status())) !== "signed_out") throw new Error("still signed in");
    if (await page.evaluate(() => window.__shell.storedAccount())) throw new Error("the account record is still stored");
    await go("#/codigos");
    await waitHash("#/bienvenida");
  });

  await page.close();
  return out;
}
