// One login's pages in Chromium against the local account service, from the keyboard: the editor
// generates a password with Alt+G in its field and saves, the detail copies it and shows its
// history after an edit, and the card editor groups the number with its network.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { pageTools } from "./public_suite.mjs";

const PASSWORD = "correct horse battery staple";
const SECOND = "otra clave larga para contraseñas 2026";

export async function runLoginsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-logins-"));
  let context = null;
  let ok = true;
  const step = async (name, errors, body) => {
    if (!ok) return out.push({ name, ok: false, error: "an earlier step failed" });
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      ok = false;
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };
  try {
    context = await chromium.launchPersistentContext(join(work, "profile"), {
      executablePath,
      headless: true,
      viewport: { width: 1280, height: 860 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(baseUrl).origin });
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const t = pageTools(page, artifacts, errors, "logins");
    const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
    const logins = () => page.evaluate(() => window.__shell.logins());

    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`accesos-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`signed up as ${status}`);
    await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
    await page.evaluate(() => window.__shell.refreshConfig());
    await page.evaluate(([p, c]) => window.__shell.setupPasswords(p, c), [SECOND, PASSWORD]);

    let generated = "";
    await step("the editor takes a name, generates the password with Alt+G in its field and saves from the keyboard", errors, async () => {
      await go("#/contrasenas/nueva");
      await t.text("Nueva contraseña");
      // The save buttons stay in view over the long form, at the window's height of 800.
      await page.setViewportSize({ width: 1280, height: 800 });
      const saveBox = await page.getByRole("button", { name: "Guardar contraseña" }).boundingBox();
      if (!saveBox || saveBox.y + saveBox.height > 800) throw new Error(`the save button ends at ${saveBox && saveBox.y + saveBox.height} of 800`);
      await page.setViewportSize({ width: 1280, height: 860 });
      await t.tabTo("Nombre");
      await page.keyboard.type("Correo de trabajo");
      await t.tabTo("Usuario o correo");
      await page.keyboard.type("ana@trabajo.mx");
      await t.tabTo("Contraseña");
      await page.keyboard.press("Alt+g");
      generated = await page.getByRole("textbox", { name: "Contraseña", exact: true }).inputValue();
      if (generated.length !== 20) throw new Error(`generated «${generated}»`);
      await t.text("Muy fuerte");
      await t.tabTo("Sitio 1");
      await page.keyboard.type("correo.trabajo.mx");
      await t.axe("editor");
      await t.shoot("1-editor");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Correo de trabajo" }).waitFor({ timeout: 30_000 });
      const [saved] = await logins();
      if (saved?.password !== generated || saved.urls[0]?.url !== "https://correo.trabajo.mx") throw new Error(`stored ${JSON.stringify(saved?.urls)}`);
    });

    await step("the detail copies the password, and an edited password shows in its history", errors, async () => {
      await t.press("Copiar");
      await t.text("Contraseña copiada").catch(async (e) => {
        throw new Error(`${e.message}: shown ${await page.evaluate(() => [...document.querySelectorAll("[role=status], [role=alert], [role=dialog]")].map((x) => x.textContent).join(" | "))}`);
      });
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      if (copied !== generated) throw new Error(`clipboard «${copied}»`);
      await t.axe("detail");
      await t.shoot("2-detail");
      // The edit link sits in the page's head, before the fields: the address takes the shorter way there.
      await go(`${(await t.hash()).slice(1)}/editar`);
      await t.text("Editar contraseña");
      await t.tabTo("Contraseña");
      await t.clearField();
      await page.keyboard.type("otra clave del correo 2026");
      await page.keyboard.press("Enter");
      await t.text("Historial (1)", 30_000).catch(async (e) => {
        throw new Error(`${e.message}: ${await t.hash()} ${await page.locator("main").innerText()}`);
      });
      await t.press("Historial (1)");
      await t.text("Historial de contraseñas");
      await t.shoot("3-history");
    });

    await step("a card's number is grouped by its network while typed and stored as digits", errors, async () => {
      await go("#/contrasenas/nueva?tipo=card");
      await t.text("Nueva tarjeta");
      await t.tabTo("Nombre");
      await page.keyboard.type("Tarjeta azul");
      await t.tabTo("Número de tarjeta");
      await page.keyboard.type("378282246310005");
      const shown = await page.getByLabel("Número de tarjeta", { exact: true }).inputValue();
      if (shown !== "3782 822463 10005") throw new Error(`shown «${shown}»`);
      await t.text("Amex");
      await t.shoot("4-card-editor");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Tarjeta azul" }).waitFor({ timeout: 30_000 });
      const card = (await logins()).find((l) => l.title === "Tarjeta azul");
      if (card?.password !== "378282246310005" || card.kind !== "card") throw new Error(`stored ${card?.password}`);
    });
  } catch (e) {
    out.push({ name: "the logins suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await context?.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
