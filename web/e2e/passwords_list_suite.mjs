// The passwords list and vaults pages in Chromium against the local account service, from the
// keyboard: finding a login by the list's search and by a folder of the tree, moving it into a
// folder from its menu and undoing it, deleting it, and the vaults page; screenshots in both themes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { pageTools } from "./public_suite.mjs";
import { openShellBrowser, openShellPages } from "./shell_browser.mjs";

const PASSWORD = "correct horse battery staple";
const SECOND = "otra clave larga para contraseñas 2026";

export async function runPasswordsListSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-pwlist-"));
  const { context, page, errors } = await openShellBrowser(chromium, executablePath, join(work, "profile"), baseUrl);
  const t = pageTools(page, artifacts, errors, "passwords-list");
  const check = async (name, body) => {
    try {
      for (let i = 0; i < 3 && (await page.locator("[role=dialog], [role=alertdialog], [role=menu]").count()); i++) await page.keyboard.press("Escape");
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
      await page.screenshot({ path: join(artifacts, `passwords-list-failed-${out.length}.png`) }).catch(() => undefined);
    }
  };
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const rows = () => page.locator(".pw-rows .pw-row__title").allTextContents();
  const listed = async (want) => {
    await page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll(".pw-rows .pw-row__title")].map((e) => e.textContent)) === JSON.stringify(w), want, { timeout: 15_000 }).catch(async () => {
      throw new Error(`listed ${JSON.stringify(await rows())}, wanted ${JSON.stringify(want)}`);
    });
  };
  const places = () => page.evaluate(() => window.__shell.loginPlaces());
  const placeOf = async (title) => (await places()).find((p) => p.title === title)?.folder;
  const toast = (text) => page.getByRole("status").filter({ hasText: text }).first().waitFor({ timeout: 15_000 });
  /** A row's menu from the keyboard: its actions button focused, Enter, then the item. */
  const rowAction = async (title, action) => {
    await page.getByRole("button", { name: `Acciones de ${title}` }).focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: `Acciones de ${title}` });
    await menu.waitFor({ timeout: 5000 });
    await menu.getByRole("menuitem", { name: action }).focus();
    await page.keyboard.press("Enter");
  };

  try {
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`lista-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`status ${status}`);
    await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
    await page.evaluate(() => window.__shell.refreshConfig());
    await page.evaluate(([a, b]) => window.__shell.setupPasswords(a, b), [SECOND, PASSWORD]);
    await page.evaluate(() =>
      window.__shell.addLogins(
        [
          { title: "Banco Azul", username: "ana@example.com", password: "Kq8#pL2@vX9!mZ4$wR7", favorite: true },
          { title: "Correo", username: "beto", password: "abc" },
          { title: "Foro", username: "beto", password: "abc", folder: "Trabajo" },
          { title: "Tienda", username: "carla", password: "Zx7!qW3#eR9$tY1@uI5" },
        ],
        ["Trabajo"],
      ),
    );
    await go("#/contrasenas");
    await listed(["Banco Azul", "Correo", "Foro", "Tienda"]);

    await check("the list shows its rows, the tree with counts and the health banner, and finds a login by its search from the keyboard", async () => {
      await t.text("2 contraseñas por revisar: débiles o repetidas.");
      const tree = await page.getByRole("tree", { name: "Personal" }).getByRole("treeitem").allTextContents();
      if (JSON.stringify(tree) !== JSON.stringify(["Personal4", "Trabajo1"])) throw new Error(`tree ${JSON.stringify(tree)}`);
      await t.axe("list");
      await t.shoot("list");
      await t.tabTo("Buscar contraseñas");
      await page.keyboard.type("carla");
      await listed(["Tienda"]);
      await page.keyboard.press("Control+A");
      await page.keyboard.press("Backspace");
      await listed(["Banco Azul", "Correo", "Foro", "Tienda"]);
    });

    await check("a folder chosen in the tree with the keyboard filters the list to it", async () => {
      await page.getByRole("tree", { name: "Personal" }).getByRole("treeitem", { name: /Trabajo/ }).focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => decodeURIComponent(location.hash).startsWith("#/contrasenas?f=f:"), null, { timeout: 10_000 });
      await listed(["Foro"]);
      await go("#/contrasenas");
      await listed(["Banco Azul", "Correo", "Foro", "Tienda"]);
    });

    await check("«Mover a…» from a row's menu puts the login in a folder, and «Deshacer» brings it back", async () => {
      await rowAction("Correo", "Mover a…");
      const dialog = page.getByRole("dialog", { name: "Mover 1 contraseña" });
      await dialog.waitFor({ timeout: 5000 });
      await dialog.getByRole("treeitem", { name: /Trabajo/ }).focus();
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Mover aquí" }).focus();
      await page.keyboard.press("Enter");
      await toast("Contraseña movida a «Trabajo»");
      await page.waitForFunction(() => window.__shell.loginPlaces().find((p) => p.title === "Correo")?.folder === "Trabajo", null, { timeout: 10_000 });
      await t.shoot("moved");
      await page.getByRole("button", { name: "Deshacer" }).focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__shell.loginPlaces().find((p) => p.title === "Correo")?.folder === null, null, { timeout: 10_000 });
      if ((await placeOf("Correo")) !== null) throw new Error("Correo did not come back");
    });

    await check("a login deleted from its menu asks first and goes", async () => {
      await rowAction("Tienda", "Eliminar");
      const confirm = page.getByRole("alertdialog", { name: "¿Eliminar Tienda?" });
      await confirm.waitFor({ timeout: 5000 });
      await t.text("Se elimina en todos tus dispositivos. No podrás recuperarla.");
      await confirm.getByRole("button", { name: "Eliminar" }).focus();
      await page.keyboard.press("Enter");
      await toast("Contraseña eliminada");
      await listed(["Banco Azul", "Correo", "Foro"]);
    });

    await check("Enter on a row opens its login in the pane beside the list on a wide window, and as its own page on a narrow one", async () => {
      const row = (title) => page.locator(".pw-rows .pw-row__main").filter({ hasText: title });
      await row("Banco Azul").focus();
      await page.keyboard.press("Enter");
      const pane = page.getByRole("complementary", { name: "Banco Azul" });
      await pane.waitFor({ timeout: 10_000 });
      await pane.getByText(/^editado /).waitFor({ timeout: 5000 });
      await pane.getByRole("link", { name: "Editar", exact: true }).waitFor({ timeout: 5000 });
      if ((await t.hash()) !== "#/contrasenas") throw new Error(`the pane moved to ${await t.hash()}`);
      await listed(["Banco Azul", "Correo", "Foro"]);
      await t.axe("pane");
      await t.shoot("pane");
      // A row's menu takes the focus from the keyboard alone.
      await page.getByRole("button", { name: "Acciones de Correo" }).focus();
      await page.keyboard.press("Enter");
      await t.focused("Copiar usuario", 5000);
      await page.keyboard.press("Escape");
      await page.setViewportSize({ width: 900, height: 900 });
      try {
        await pane.waitFor({ state: "detached", timeout: 5000 });
        await row("Correo").focus();
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => location.hash.startsWith("#/contrasenas/item/"), null, { timeout: 10_000 });
        await page.getByRole("heading", { level: 1, name: "Correo" }).waitFor({ timeout: 10_000 });
      } finally {
        await page.setViewportSize({ width: 1280, height: 900 });
      }
      await go("#/contrasenas");
      await listed(["Banco Azul", "Correo", "Foro"]);
    });

    await check("a team vault's folder is restricted from its menu and the restriction taken away again, from the keyboard", async () => {
      await page.evaluate(() => window.__shell.addTeamLoginVault("Oficina", "Proyectos", "Servidor"));
      await go("#/contrasenas");
      /** A tree row's menu from the keyboard: the row focused, Shift+F10, then the item. */
      const menuItem = async (tree, row, menuName, item) => {
        await page.getByRole("tree", { name: tree }).getByRole("treeitem", { name: row }).first().focus();
        await page.keyboard.press("Shift+F10");
        const menu = page.getByRole("menu", { name: menuName });
        await menu.waitFor({ timeout: 10_000 });
        await menu.getByRole("menuitem", { name: item }).focus();
        await page.keyboard.press("Enter");
      };
      await menuItem("Oficina", /Proyectos/, "Acciones de la carpeta Proyectos", "Restringir acceso…");
      const dialog = page.getByRole("dialog", { name: "Restringir «Proyectos»" });
      await dialog.waitFor({ timeout: 5000 });
      await t.text("La carpeta tendrá su propia llave: quien no esté en la lista nunca la recibe.", 5000);
      await t.axe("restrict");
      await t.shoot("restrict");
      await dialog.getByRole("button", { name: "Restringir" }).focus();
      await page.keyboard.press("Enter");
      await toast("Carpeta «Proyectos» restringida");
      await page.waitForFunction(() => window.__shell.loginPlaces().find((p) => p.title === "Servidor")?.folder === null, null, { timeout: 15_000 });
      await menuItem("Proyectos (restringida)", /Proyectos \(restringida\)/, "Acciones de la bóveda Proyectos", "Quitar restricción");
      const undo = page.getByRole("alertdialog", { name: "¿Quitar la restricción de «Proyectos»?" });
      await undo.waitFor({ timeout: 5000 });
      await undo.getByLabel("Escribe el nombre de la carpeta para confirmar").focus();
      await page.keyboard.type("Proyectos");
      await t.shoot("unrestrict");
      await page.keyboard.press("Enter");
      await toast("«Proyectos» ya no está restringida");
      await page.waitForFunction(() => window.__shell.loginPlaces().find((p) => p.title === "Servidor")?.folder === "Proyectos", null, { timeout: 15_000 });
    });

    await check("«Quién puede ver» a restricted folder gives access to someone never compared after the passwords safety number, and removes them with a new key, from the keyboard", async () => {
      const stamp = Date.now();
      const others = await openShellPages(chromium, executablePath, baseUrl, 2);
      try {
        const [bea, carlos] = others.pages;
        const emails = { bea: `bea.${stamp}@example.com`, carlos: `carlos.${stamp}@example.com` };
        for (const [p, email] of [[bea, emails.bea], [carlos, emails.carlos]]) {
          if ((await p.evaluate(([e, pw]) => window.__shell.signUp(e, pw), [email, PASSWORD])) !== "unlocked") throw new Error(`${email} is not signed in`);
          await p.evaluate(() => window.__shell.refreshConfig());
        }
        // Ana's team; Bea joins as an admin and brings Carlos in, so Ana never compared numbers with Carlos.
        const orgId = await page.evaluate(() => window.__shell.team.create("Estudio"));
        await page.evaluate(([o, e]) => window.__shell.team.invite(o, e, "admin"), [orgId, emails.bea]);
        await bea.evaluate((o) => window.__shell.team.accept(o), orgId);
        await page.evaluate(([o, m]) => window.__shell.team.confirm(o, m), [orgId, await bea.evaluate(() => window.__shell.me())]);
        await bea.evaluate(([o, e]) => window.__shell.team.invite(o, e, "member"), [orgId, emails.carlos]);
        await carlos.evaluate((o) => window.__shell.team.accept(o), orgId);
        await bea.evaluate(([o, m]) => window.__shell.team.confirm(o, m), [orgId, await carlos.evaluate(() => window.__shell.me())]);
        for (const p of [bea, carlos]) await p.evaluate(() => window.__shell.setUpPasswords([]));
        const folderVault = await page.evaluate((o) => window.__shell.addRestrictedPasswordsFolder(o, "Estudio", "Nóminas"), orgId);
        await go("#/contrasenas");
        await page.getByRole("tree", { name: "Nóminas (restringida)" }).getByRole("treeitem", { name: /Nóminas \(restringida\)/ }).first().focus();
        await page.keyboard.press("Shift+F10");
        const menu = page.getByRole("menu", { name: "Acciones de la bóveda Nóminas" });
        await menu.waitFor({ timeout: 10_000 });
        await menu.getByRole("menuitem", { name: "Quién puede verla" }).focus();
        await page.keyboard.press("Enter");
        const who = page.getByRole("dialog", { name: "Quién puede ver «Nóminas»" });
        await who.waitFor({ timeout: 10_000 });
        const pick = who.getByRole("list", { name: "Dar acceso" }).getByRole("checkbox", { name: new RegExp(emails.carlos.replace(/\./g, "\\.")) });
        await pick.waitFor({ timeout: 15_000 });
        await pick.focus();
        await page.keyboard.press("Space");
        await who.getByRole("button", { name: "Dar acceso a 1 persona" }).focus();
        await page.keyboard.press("Enter");
        // The step shows the passwords spaces' number, the one Carlos's screen shows for Ana.
        const step = page.getByRole("dialog", { name: `Verificar a ${emails.carlos}` });
        await step.locator(".mv-safety__grid").first().waitFor({ timeout: 15_000 });
        const shown = (await step.locator(".mv-safety__grid").first().getAttribute("aria-label"))?.replace(/\D/g, "");
        const ana = await page.evaluate(() => window.__shell.me());
        const carlosView = await carlos.evaluate(([o, u]) => window.__shell.passwordsSafetyNumber(o, u), [orgId, ana.userId]);
        if (!shown || shown !== carlosView) throw new Error(`the numbers differ: ${shown} / ${carlosView}`);
        await t.axe("verify-access");
        await step.getByRole("button", { name: "Coinciden", exact: true }).focus();
        await page.keyboard.press("Enter");
        await toast("Acceso concedido a 1 persona");
        const inside = who.getByRole("list", { name: "Personas con acceso" });
        await inside.getByText(emails.carlos).waitFor({ timeout: 15_000 });
        await t.axe("who-sees");
        await t.shoot("who-sees");
        await inside.getByRole("button", { name: `Quitar a ${emails.carlos}` }).focus();
        await page.keyboard.press("Enter");
        const ask = page.getByRole("alertdialog", { name: `¿Quitar a ${emails.carlos} de «Nóminas»?` });
        await ask.getByRole("button", { name: "Quitar acceso" }).focus();
        await page.keyboard.press("Enter");
        await toast(`Se quitó a ${emails.carlos} · la carpeta tiene llave nueva`);
        await inside.getByText(emails.carlos).waitFor({ state: "detached", timeout: 15_000 });
        const epoch = await page.evaluate((v) => window.__shell.passwordsKeyEpoch(v), folderVault);
        if (epoch !== 2) throw new Error(`the folder's key epoch is ${epoch}`);
      } finally {
        await others.browser.close().catch(() => undefined);
      }
    });

    await check("the vaults page lists the personal vault with its count and the folders below", async () => {
      await go("#/contrasenas/bovedas");
      await t.text("Personal · 1 persona · 3 contraseñas");
      await t.text("Organiza las contraseñas de cada bóveda.", 5000);
      await t.axe("vaults");
      await t.shoot("vaults");
    });

    await check("«Datos y bóvedas» opens the personal passwords vault's settings", async () => {
      await go("#/ajustes/datos");
      const row = page.locator('a[href*="/ajustes/datos/contrasenas/"]').first();
      await row.waitFor({ timeout: 15_000 });
      await row.focus();
      await page.keyboard.press("Enter");
      await t.text("Ajustes de la bóveda «");
      await t.text("Bóveda personal");
      // An earlier case's notice fades out over the page: checked once it has gone.
      await page.waitForFunction(() => !document.querySelector(".mv-toast"), null, { timeout: 20_000 });
      await t.axe("vault settings");
      await t.shoot("vault-settings");
    });

    await check("a save the service refuses after it waited in the outbox is told on the list", async () => {
      await go("#/contrasenas");
      await page.getByText("Correo", { exact: true }).first().waitFor({ timeout: 15_000 });
      // Waited for from before the rename: the toast may come and go while the call is answered.
      const refused = toast("No se guardó tu cambio en «Correo personal». No tienes permiso para cambiar esta bóveda.");
      await page.evaluate(([a, b]) => window.__shell.renameLoginRefused(a, b), ["Correo", "Correo personal"]);
      await refused;
      await t.axe("refused save");
      await t.shoot("refused-save");
    });
  } catch (e) {
    out.push({ name: "set-up", ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
  } finally {
    await context.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
