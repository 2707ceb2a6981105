// Folders and vaults of the codes area in Chromium against the local account service, from the
// keyboard: nesting to three levels and the fourth refused, deleting with its summary, a folder
// refused onto its own subfolder, a code card dragged onto a folder, moving codes into a team vault with one undo, a refused copy
// that loses nothing, the vaults page, and a folder restricted to a team member this user never
// verified (three accounts), then who sees it, a removal with its new key, and the restriction lifted.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { control, pageTools } from "./public_suite.mjs";
import { openShellBrowser, openShellPages } from "./shell_browser.mjs";

const PASSWORD = "correct horse battery staple";
const SECRET = "JBSWY3DPEHPK3PXP";
const link = (issuer) => `otpauth://totp/${encodeURIComponent(issuer)}:ana%40example.com?secret=${SECRET}&issuer=${encodeURIComponent(issuer)}`;

export async function runFoldersSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-folders-"));
  const { context, page, errors } = await openShellBrowser(chromium, executablePath, join(work, "profile"), baseUrl);
  const t = pageTools(page, artifacts, errors, "folders");
  const check = async (name, body) => {
    try {
      // A case starts with no dialog or menu left open by the one before.
      for (let i = 0; i < 3 && (await page.locator("[role=dialog], [role=alertdialog], [role=menu]").count()); i++) await page.keyboard.press("Escape");
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
      await page.screenshot({ path: join(artifacts, `folders-failed-${out.length}.png`) }).catch(() => undefined);
    }
  };
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  // A row by its folder's name (a row's accessible name also holds its toggle and count).
  const row = (name, scope = page) => scope.locator("[role=treeitem]", { has: page.locator(".mv-tree__name", { hasText: new RegExp(`^${name.replace(/[()]/g, "\\$&")}$`) }) }).first();
  const toast = (text) => page.getByRole("status").filter({ hasText: text }).first().waitFor({ timeout: 15_000 });
  /** The folder's menu from the keyboard: the row focused, Shift+F10, then the item. */
  const folderAction = async (folder, action) => {
    // A dialog that just closed gives the focus back after the next frame; the row takes it after that.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await row(folder).focus();
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: `Acciones de la carpeta ${folder}` });
    await menu.waitFor({ timeout: 5000 });
    const item = menu.getByRole("menuitem", { name: action });
    await item.focus();
    await page.keyboard.press("Enter");
  };
  const typeAndSubmit = async (name) => {
    await page.getByRole("dialog").getByLabel("Nombre").waitFor({ timeout: 5000 });
    await page.keyboard.type(name);
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor({ state: "detached", timeout: 10_000 });
  };
  const where = (issuers) => page.evaluate((list) => window.__shell.placeOf(list), issuers);
  /** A dialog once it took the focus (it moves the focus in when it opens). */
  const opened = async (dialog) => {
    await dialog.waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => document.activeElement?.closest("[role=dialog], [role=alertdialog]") !== null, null, { timeout: 5000 });
    return dialog;
  };

  try {
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`carpetas-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`status ${status}`);
    for (const issuer of ["Uno", "Dos", "Tres", "Cuatro"]) await page.evaluate((u) => window.__shell.addCode(u), link(issuer));
    await go("#/codigos");
    await page.getByRole("button", { name: "Abrir Cuatro", exact: true }).waitFor({ timeout: 15_000 });

    await check("folders nest three deep from the keyboard; a fourth level is refused with its text before any call", async () => {
      await page.getByRole("button", { name: "Nueva carpeta en Personal" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: "Nueva carpeta" }).waitFor({ timeout: 5000 });
      await typeAndSubmit("Trabajo");
      await row("Trabajo").waitFor({ timeout: 15_000 });
      await folderAction("Trabajo", "Nueva subcarpeta");
      await typeAndSubmit("Clientes");
      await row("Clientes").waitFor({ timeout: 15_000 });
      await folderAction("Clientes", "Nueva subcarpeta");
      await typeAndSubmit("Norte");
      await row("Norte").waitFor({ timeout: 15_000 });
      if ((await row("Norte").getAttribute("aria-level")) !== "4") throw new Error(`Norte is at level ${await row("Norte").getAttribute("aria-level")} of the tree (the vault is level 1)`);
      const before = await page.evaluate(() => window.__shell.folderCount());
      await folderAction("Norte", "Nueva subcarpeta");
      await page.getByRole("dialog").getByLabel("Nombre").waitFor({ timeout: 5000 });
      await page.keyboard.type("Sur");
      await t.text("Aquí ya no caben subcarpetas: el máximo es de 3 niveles.");
      await page.keyboard.press("Enter");
      if (!(await page.getByRole("button", { name: "Crear carpeta" }).isDisabled())) throw new Error("«Crear carpeta» can be pressed");
      await page.keyboard.press("Escape");
      await page.waitForTimeout(300);
      if ((await page.evaluate(() => window.__shell.folderCount())) !== before) throw new Error("a fourth level was created");
      await t.shoot("tree");
    });

    await check("a folder dragged onto its own subfolder is marked refused and dropping it there changes nothing", async () => {
      const before = await page.evaluate(() => window.__shell.pendingWrites());
      await row("Trabajo").hover();
      await page.mouse.down();
      const box = await row("Norte").boundingBox();
      await page.mouse.move(box.x + 20, box.y + box.height / 2, { steps: 5 });
      await page.mouse.move(box.x + 30, box.y + box.height / 2, { steps: 2 });
      const refused = await row("Norte").evaluate((el) => el.classList.contains("mv-tree__row--invalid"));
      await page.mouse.up();
      if (!refused) throw new Error("the subfolder was not marked as a refused drop");
      await page.waitForTimeout(400);
      if ((await row("Norte").getAttribute("aria-level")) !== "4") throw new Error("the tree changed");
      if ((await page.evaluate(() => window.__shell.pendingWrites())) !== before) throw new Error("a write was queued");
      if (await page.getByText("Una carpeta no puede ir dentro de sí misma ni de sus subcarpetas.").count()) throw new Error("the drop reached the folder service");
    });

    await check("a code card dragged onto a folder moves there, with its undo notice", async () => {
      const card = page.locator("li.cd-cards__item", { has: page.getByRole("button", { name: "Abrir Uno", exact: true }) });
      await card.dragTo(row("Clientes"));
      await toast("Código movido a Clientes");
      await page.waitForFunction(() => window.__shell.placeOf(["Uno"]).then((p) => p[0]?.folder === "Clientes"), null, { timeout: 15_000 });
      await page.getByRole("status").filter({ hasText: "Código movido a Clientes" }).getByRole("button", { name: "Deshacer" }).click();
      await page.waitForFunction(() => window.__shell.placeOf(["Uno"]).then((p) => p[0]?.folder === null), null, { timeout: 15_000 });
    });

    await check("on a narrow screen the chosen vault's folders are chips: into a folder and up a level, a chip's menu and a new folder at that level, from the keyboard", async () => {
      const size = page.viewportSize();
      await page.setViewportSize({ width: 400, height: 820 });
      try {
        const personal = await page.evaluate(() => window.__shell.personalVaultId());
        await go(`#/codigos?f=${encodeURIComponent(`v:${personal}`)}`);
        const chip = (group, name) => page.getByRole("group", { name: group }).getByRole("button", { name: new RegExp(`^${name}`) });
        await chip("Carpetas de Personal", "Trabajo").focus();
        await page.keyboard.press("Enter");
        await chip("Carpetas de Trabajo", "Clientes").waitFor({ timeout: 15_000 });
        await page.getByRole("navigation", { name: "Ruta de la carpeta" }).getByText("Trabajo").waitFor();
        if (await page.getByRole("tree").count()) throw new Error("the narrow layout shows the side tree");
        await chip("Carpetas de Trabajo", "Clientes").focus();
        await page.keyboard.press("Shift+F10");
        await page.getByRole("menu", { name: "Acciones de la carpeta Clientes" }).getByRole("menuitem", { name: "Renombrar, color e ícono" }).waitFor({ timeout: 5000 });
        await page.keyboard.press("Escape");
        await chip("Carpetas de Trabajo", "\\+ Nueva carpeta").focus();
        await page.keyboard.press("Enter");
        await page.getByRole("dialog", { name: "Nueva carpeta" }).waitFor({ timeout: 5000 });
        await typeAndSubmit("Lejos");
        await chip("Carpetas de Trabajo", "Lejos").waitFor({ timeout: 15_000 });
        await t.shoot("narrow-chips");
        await chip("Carpetas de Trabajo", "Subir un nivel").focus();
        await page.keyboard.press("Enter");
        await chip("Carpetas de Personal", "Trabajo").waitFor({ timeout: 15_000 });
        if (await chip("Carpetas de Personal", "Lejos").count()) throw new Error("the new folder was made at the vault's root");
      } finally {
        await page.setViewportSize(size);
      }
    });

    await check("deleting a folder with one code and no subfolder names «1 código y 0 subcarpetas»; the code goes to the root", async () => {
      await page.getByRole("button", { name: "Nueva carpeta en Personal" }).focus();
      await page.keyboard.press("Enter");
      await typeAndSubmit("Suelta");
      await row("Suelta").waitFor({ timeout: 15_000 });
      // "Mover a…" from the card's menu, to «Suelta».
      await page.getByRole("button", { name: "Acciones de Uno" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menuitem", { name: "Mover a…" }).focus();
      await page.keyboard.press("Enter");
      const dialog = await opened(page.getByRole("dialog", { name: "Mover a…" }));
      await row("Suelta", dialog).focus();
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Mover aquí" }).focus();
      await page.keyboard.press("Enter");
      await toast("Código movido a Suelta");
      // The closed picker hands the focus back to the card's menu button; the folder's menu is asked for after that.
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Acciones de Uno", null, { timeout: 5000 }).catch(() => undefined);
      await page.waitForFunction(() => window.__shell.placeOf(["Uno"]).then((p) => p[0]?.folder === "Suelta"), null, { timeout: 15_000 }).catch(() => undefined);
      const [placed] = await where(["Uno"]);
      if (placed?.folder !== "Suelta") throw new Error(`Uno is in ${JSON.stringify(placed)}`);
      await folderAction("Suelta", "Eliminar carpeta");
      const confirm = page.getByRole("alertdialog", { name: "¿Eliminar la carpeta «Suelta»?" }).or(page.getByRole("dialog", { name: "¿Eliminar la carpeta «Suelta»?" }));
      await confirm.waitFor({ timeout: 10_000 });
      await confirm.getByText("1 código y 0 subcarpetas se moverán a la raíz de la bóveda. No se borra ningún código.").waitFor();
      await confirm.getByRole("button", { name: "Eliminar carpeta" }).focus();
      await page.keyboard.press("Enter");
      await toast("Carpeta eliminada · su contenido pasó a la raíz");
      await row("Suelta").waitFor({ state: "detached", timeout: 15_000 });
      await page.waitForFunction(() => window.__shell.placeOf(["Uno"]).then((p) => p[0]?.folder === null), null, { timeout: 15_000 });
    });

    let team = "";
    await check("moving 3 selected codes into a team vault asks once; one «Deshacer» puts all 3 back", async () => {
      team = await page.evaluate(() => window.__shell.addSharedVault("Oficina", "team"));
      await row("Oficina").waitFor({ timeout: 15_000 });
      for (const issuer of ["Dos", "Tres", "Cuatro"]) {
        await page.getByRole("button", { name: `Acciones de ${issuer}` }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "Seleccionar" }).focus();
        await page.keyboard.press("Enter");
      }
      await page.getByRole("region", { name: "Selección" }).getByText("3 seleccionados").waitFor({ timeout: 5000 });
      await page.getByRole("button", { name: "Listo" }).waitFor();
      await page.getByRole("region", { name: "Selección" }).getByRole("button", { name: "Mover a…" }).focus();
      await page.keyboard.press("Enter");
      const dialog = await opened(page.getByRole("dialog", { name: "Mover 3 códigos a…" }));
      await dialog.getByText("Carpetas de Oficina").waitFor();
      await row("Oficina (raíz)", dialog).focus();
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Mover aquí" }).focus();
      await page.keyboard.press("Enter");
      const ask = page.getByRole("alertdialog", { name: "¿Mover los 3 códigos a «Oficina»?" }).or(page.getByRole("dialog", { name: "¿Mover los 3 códigos a «Oficina»?" }));
      await ask.waitFor({ timeout: 10_000 });
      await ask.getByText("Quien tenga acceso a «Oficina» podrá verlos. Se vuelve a cifrar con su llave.").waitFor();
      await ask.getByRole("button", { name: "Mover" }).focus();
      await page.keyboard.press("Enter");
      // Each code is sealed again under the team vault's key: slow on a loaded machine.
      await page.getByRole("status").filter({ hasText: "3 códigos movidos a Oficina (raíz)" }).first().waitFor({ timeout: 45_000 });
      await page.waitForTimeout(500);
      if (await page.getByRole("alertdialog", { name: /^¿Mover/ }).or(page.getByRole("dialog", { name: /^¿Mover/ })).count()) throw new Error("a second confirmation was asked");
      const moved = await where(["Dos", "Tres", "Cuatro"]);
      if (!moved.every((p) => p.vaultId === team)) throw new Error(`after the move: ${JSON.stringify(moved)}`);
      await t.shoot("moved");
      await page.getByRole("status").filter({ hasText: "3 códigos movidos" }).getByRole("button", { name: "Deshacer" }).click();
      // Each copy goes back first; the one in the team vault goes once the service holds the copy.
      const settled = await page
        .waitForFunction(
          (v) => window.__shell.placeOf(["Uno", "Dos", "Tres", "Cuatro"]).then((ps) => ps.length === 4 && ps.every((p) => p.vaultId !== v)),
          team,
          { timeout: 30_000 },
        )
        .then(
          () => true,
          () => false,
        );
      if (!settled) throw new Error(`after the undo: ${JSON.stringify(await where(["Uno", "Dos", "Tres", "Cuatro"]))}`);
      // The list follows: one card per code again, none of them in the team vault.
      await page.waitForFunction(
        (v) => window.__shell.codeCount() === 4 && window.__shell.listedVaults().every((id) => id !== v) && document.querySelectorAll("article.mv-otp").length === 4,
        team,
        { timeout: 20_000 },
      );
    });

    await check("a copy the team vault refuses leaves the code where it was, with the folder error text", async () => {
      await control("POST", `/__control/vaults/${team}/reject`, { status: "limit_reached" });
      try {
        await page.getByRole("button", { name: "Acciones de Dos" }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "Mover a…" }).focus();
        await page.keyboard.press("Enter");
        const dialog = page.getByRole("dialog", { name: "Mover a…" });
        await row("Oficina (raíz)", dialog).focus();
        await page.keyboard.press("Enter");
        await dialog.getByRole("button", { name: "Mover aquí" }).click();
        const ask = page.getByRole("alertdialog", { name: "¿Mover el código a «Oficina»?" }).or(page.getByRole("dialog", { name: "¿Mover el código a «Oficina»?" }));
        await ask.getByText("Quien tenga acceso a «Oficina» podrá verlo. Se vuelve a cifrar con su llave.").waitFor({ timeout: 10_000 });
        await ask.getByRole("button", { name: "Mover" }).click();
        await ask.getByText("No pudimos completar el cambio. Inténtalo de nuevo.").waitFor({ timeout: 30_000 });
      } finally {
        await control("POST", `/__control/vaults/${team}/reject`, {});
      }
      await page.keyboard.press("Escape");
      const [dos] = await where(["Dos"]);
      if (!dos || dos.vaultId === team) throw new Error(`Dos is ${JSON.stringify(dos)}`);
      const all = await page.evaluate(() => window.__shell.codes());
      if (all.filter((c) => c.issuer === "Dos").length !== 1) throw new Error(`${all.filter((c) => c.issuer === "Dos").length} copies of Dos`);
    });

    await check("the vaults page: the personal vault's reason instead of «Eliminar»; a team vault signed, renamed and deleted with its code moved to the personal vault", async () => {
      await page.evaluate(([v, u]) => window.__shell.addCodeTo(v, u), [team, link("Cinco")]);
      await go("#/codigos/bovedas");
      await page.getByRole("heading", { name: "Bóvedas de códigos" }).waitFor({ timeout: 15_000 });
      await t.text("Tu bóveda personal no se puede eliminar: es la base de tu cuenta (kit de recuperación y cupo gratis). Puedes vaciarla borrando sus códigos.");
      if (await page.getByRole("button", { name: "Eliminar Personal" }).count()) throw new Error("the personal vault offers «Eliminar»");
      await t.text("Equipo · 1 persona · 1 código");
      await t.shoot("vaults");
      await page.getByRole("button", { name: "Firmar todo en Oficina" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Firmar todo", exact: true }).click();
      await page.getByText(/^(Todo en esta bóveda ya estaba firmado\.|Firmamos 1 elemento\.)$/).waitFor({ timeout: 15_000 });
      await page.getByRole("button", { name: "Listo" }).click();
      await page.getByRole("button", { name: "Renombrar Oficina" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").getByLabel("Nombre").waitFor({ timeout: 5000 });
      await t.clearField();
      await page.keyboard.type("Despacho");
      await page.keyboard.press("Enter");
      await toast("Bóveda renombrada");
      await page.getByRole("heading", { name: "Despacho" }).waitFor({ timeout: 15_000 });
      await page.getByRole("button", { name: "Eliminar Despacho" }).focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("alertdialog", { name: "Eliminar «Despacho»" });
      await dialog.getByText("Mover sus 1 códigos a:").waitFor({ timeout: 5000 });
      await dialog.getByLabel("Escribe el nombre de la bóveda para confirmar").fill("Despachos");
      await dialog.getByRole("button", { name: "Eliminar bóveda" }).click();
      await dialog.getByText("El nombre no coincide.").waitFor({ timeout: 15_000 });
      await dialog.getByLabel("Escribe el nombre de la bóveda para confirmar").fill("Despacho");
      await dialog.getByRole("button", { name: "Eliminar bóveda" }).click();
      await toast("Bóveda eliminada · 1 código movido");
      const [cinco] = await where(["Cinco"]);
      const personal = await page.evaluate(() => window.__shell.personalVaultId());
      if (cinco?.vaultId !== personal) throw new Error(`Cinco is ${JSON.stringify(cinco)}`);
    });

    await check("restricting a folder for a team member never verified here runs the safety-number step first; who sees it, a removal with a new key, and the restriction lifted", async () => {
      const stamp = Date.now();
      const others = await openShellPages(chromium, executablePath, baseUrl, 2);
      try {
        const [bea, carlos] = others.pages;
        const emails = { bea: `bea.${stamp}@example.com`, carlos: `carlos.${stamp}@example.com` };
        for (const [p, email] of [[bea, emails.bea], [carlos, emails.carlos]]) {
          const s = await p.evaluate(([e, pw]) => window.__shell.signUp(e, pw), [email, PASSWORD]);
          if (s !== "unlocked") throw new Error(`${email}: ${s}`);
        }
        // Ana's team and vault; Bea joins as an admin, and Bea (not Ana) brings Carlos in.
        const orgId = await page.evaluate(() => window.__shell.team.create("Estudio"));
        const vaultId = await page.evaluate((o) => window.__shell.team.createVault(o, "Casos"), orgId);
        await page.evaluate(([o, e]) => window.__shell.team.invite(o, e, "admin"), [orgId, emails.bea]);
        await bea.evaluate((o) => window.__shell.team.accept(o), orgId);
        await page.evaluate(([o, m]) => window.__shell.team.confirm(o, m), [orgId, await bea.evaluate(() => window.__shell.me())]);
        await bea.evaluate(([o, e]) => window.__shell.team.invite(o, e, "member"), [orgId, emails.carlos]);
        await carlos.evaluate((o) => window.__shell.team.accept(o), orgId);
        await bea.evaluate(([o, m]) => window.__shell.team.confirm(o, m), [orgId, await carlos.evaluate(() => window.__shell.me())]);
        await page.evaluate((v) => window.__shell.addFolder(v, "Contratos", null), vaultId);
        await go("#/codigos");
        await row("Contratos").waitFor({ timeout: 15_000 });

        await folderAction("Contratos", "Restringir acceso…");
        const restrict = await opened(page.getByRole("dialog", { name: "Restringir acceso a «Contratos»" }));
        const pick = restrict.getByRole("checkbox", { name: new RegExp(emails.carlos.replace(/\./g, "\\.")) });
        await pick.waitFor({ timeout: 15_000 });
        await restrict.getByText("Aún sin verificar").waitFor();
        await pick.focus();
        await page.keyboard.press("Space");
        await restrict.getByText(`Antes de crearla, comprobarán el número de seguridad de ${emails.carlos}`).waitFor();
        await restrict.getByRole("button", { name: "Restringir" }).focus();
        await page.keyboard.press("Enter");
        // The step comes before any call: the folder is still an ordinary one while it is open.
        const step = page.getByRole("dialog").filter({ has: page.locator(".mv-safety__grid") });
        await step.waitFor({ timeout: 15_000 });
        if ((await page.evaluate(() => window.__shell.listedVaults())).length !== (await page.evaluate(() => window.__shell.codeCount()))) throw new Error("the list changed");
        const ownView = await step.locator(".mv-safety__grid").first().getAttribute("aria-label");
        const carlosView = await carlos.evaluate((m) => window.__shell.safetyNumberOf(m), await page.evaluate(() => window.__shell.me()));
        if (ownView?.replace(/\D/g, "") !== carlosView) throw new Error(`the numbers differ: ${ownView} / ${carlosView}`);
        await step.getByRole("button", { name: "Coinciden", exact: true }).focus();
        await page.keyboard.press("Enter");
        await toast("«Contratos» ahora es una carpeta restringida");
        await page.getByText("Privada · 2 personas").waitFor({ timeout: 20_000 });

        await page.getByRole("button", { name: "Acciones de la carpeta privada Contratos" }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "Quién puede verla" }).focus();
        await page.keyboard.press("Enter");
        const who = await opened(page.getByRole("dialog", { name: "Quién puede ver «Contratos»" }));
        const withAccess = who.getByRole("list", { name: "Personas con acceso" });
        await withAccess.getByText("Creó la carpeta").waitFor({ timeout: 15_000 });
        if ((await withAccess.getByRole("button", { name: "Quitar a Tú" }).count()) !== 0) throw new Error("the creator can be removed");
        await withAccess.getByText("Lectura").waitFor();
        await who.getByRole("list", { name: "Dar acceso" }).getByRole("checkbox", { name: new RegExp(emails.bea.replace(/\./g, "\\.")) }).waitFor();
        await t.shoot("who-sees");
        await withAccess.getByRole("button", { name: `Quitar a ${emails.carlos}` }).focus();
        await page.keyboard.press("Enter");
        const ask = page.getByRole("alertdialog", { name: `¿Quitar a ${emails.carlos} de «Contratos»?` }).or(page.getByRole("dialog", { name: `¿Quitar a ${emails.carlos} de «Contratos»?` }));
        await ask.getByRole("button", { name: "Quitar acceso" }).focus();
        await page.keyboard.press("Enter");
        await toast(`Se quitó a ${emails.carlos} · la carpeta tiene llave nueva`);
        await who.getByRole("list", { name: "Dar acceso" }).getByRole("checkbox", { name: new RegExp(emails.carlos.replace(/\./g, "\\.")) }).waitFor({ timeout: 15_000 });
        await page.keyboard.press("Escape");

        await page.getByRole("button", { name: "Acciones de la carpeta privada Contratos" }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "Quitar restricción" }).focus();
        await page.keyboard.press("Enter");
        const lift = await opened(page.getByRole("dialog", { name: "¿Quitar la restricción de «Contratos»?" }));
        await lift.getByText("Todas las personas de la bóveda «Casos» podrán ver sus 0 códigos.").waitFor({ timeout: 15_000 });
        await lift.getByText("Ahora la ve 1 persona; después la verá 1 persona.").waitFor();
        await lift.getByRole("button", { name: "Entiendo" }).focus();
        await page.keyboard.press("Enter");
        await lift.getByLabel("Escribe el nombre de la carpeta para confirmar").waitFor({ timeout: 5000 });
        await page.keyboard.type("Contrato");
        await page.keyboard.press("Enter");
        await lift.getByText("El nombre de la carpeta no coincide. Vuelve a intentarlo.").waitFor({ timeout: 15_000 });
        await page.keyboard.type("s");
        await page.keyboard.press("Enter");
        await toast("«Contratos» ya no está restringida");
        await page.getByRole("button", { name: "Acciones de la carpeta privada Contratos" }).waitFor({ state: "detached", timeout: 20_000 });
        await row("Contratos").waitFor({ timeout: 15_000 });
      } finally {
        await others.browser.close().catch(() => undefined);
      }
    });

    await check("the vault's settings switch «Pedir verificación antes de compartir» and keep it; «Datos y bóvedas» deletes the vault from its row's menu", async () => {
      const casos = (await page.evaluate(() => window.__shell.listedVaultNames())).find((v) => v.name === "Casos")?.vaultId;
      if (!casos) throw new Error("no vault «Casos»");
      await go(`#/ajustes/datos/codigos/${casos}`);
      const policy = page.getByRole("switch", { name: "Pedir verificación antes de compartir" });
      // The switch is usable once the vault's policy was read, and shows the stored state then.
      const shows = async (notState) =>
        page.waitForFunction(([el, b]) => !el.disabled && el.getAttribute("aria-checked") !== b, [await policy.elementHandle({ timeout: 15_000 }), notState], { timeout: 15_000 });
      await shows("unknown");
      const before = await policy.getAttribute("aria-checked");
      await policy.focus();
      await page.keyboard.press("Space");
      await shows(before);
      await t.axe("codes vault settings");
      await t.shoot("vault-settings");
      await go("#/ajustes/datos");
      await page.getByRole("button", { name: "Acciones de Casos" }).waitFor({ timeout: 15_000 });
      await go(`#/ajustes/datos/codigos/${casos}`);
      await shows(before);
      await go("#/ajustes/datos");
      if (await page.getByRole("button", { name: "Acciones de Personal" }).count()) throw new Error("the personal vault offers a delete menu");
      await page.getByRole("button", { name: "Acciones de Casos" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menuitem", { name: "Eliminar bóveda" }).focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("alertdialog", { name: "Eliminar «Casos»" });
      await dialog.getByLabel("Escribe el nombre de la bóveda para confirmar").fill("Casos");
      await dialog.getByRole("button", { name: "Eliminar bóveda" }).click();
      await toast("Bóveda eliminada");
      await page.getByRole("button", { name: "Acciones de Casos" }).waitFor({ state: "detached", timeout: 15_000 });
    });
  } catch (e) {
    out.push({ name: "the folders suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await context.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
