// The tools pages in Chromium against the local account service, in one browser: the home, the
// generator from the keyboard, health over real logins, the hub recognising a chosen file and
// handing it to its import page, the sync status, another device's set-up and masked e-mail; each
// page checked for serious accessibility faults and shot in both themes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { control, pageTools } from "./public_suite.mjs";
import { expectWindowed } from "./windowed_list.mjs";

const PASSWORD = "correct horse battery staple";

export async function runToolsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-tools-"));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(join(work, "profile"), {
      executablePath,
      headless: true,
      viewport: { width: 1280, height: 860 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const t = pageTools(page, artifacts, errors, "tools");
    const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
    let ok = true;
    const step = async (name, body) => {
      if (!ok) return out.push({ name, ok: false, error: "an earlier step failed" });
      try {
        await body();
        out.push({ name, ok: true });
      } catch (e) {
        ok = false;
        out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
      }
    };

    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`herramientas-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`signed up as ${status}`);
    await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
    await page.evaluate(() => window.__shell.refreshConfig());
    await page.evaluate(() =>
      window.__shell.setUpPasswords([
        { title: "Banco", password: "Tr0mbón-azul-del-norte", url: "https://banco.example" },
        { title: "Correo", password: "Tr0mbón-azul-del-norte" },
        { title: "Foro", password: "hola123" },
        { title: "Git", password: "q8#Lm2!vZr4@Tx9&Wp", url: "https://github.com/login" },
      ]),
    );

    await step("the tools home lists both groups with their state", async () => {
      await go("#/herramientas");
      await t.text("Todo lo que no es tu lista diaria, en un solo lugar.");
      await t.text("3 por revisar");
      await t.axe("tools home");
      await t.shoot("home");
    });

    await step("the generator's tabs move with the arrow keys and each draws its own kind", async () => {
      await go("#/herramientas/generador");
      await t.text("Muy fuerte · ~131 bits");
      const value = () => page.locator(".tl-result__value").innerText();
      if ((await value()).length !== 20) throw new Error(`password ${await value()}`);
      await page.getByRole("radio", { name: "Contraseña" }).focus();
      await page.keyboard.press("ArrowRight");
      await t.text("Con 8 palabras, mucho más.");
      if ((await value()).split("-").length !== 7) throw new Error(`phrase ${await value()}`);
      await page.keyboard.press("ArrowRight");
      await t.text("Un PIN sirve donde hay pocos intentos: tarjetas, candados o el bloqueo del teléfono. Para una cuenta en línea, usa una contraseña o una frase.");
      if (!/^\d{6}$/.test(await value())) throw new Error(`pin ${await value()}`);
      await page.keyboard.press("ArrowLeft");
      await t.axe("generator");
      await t.shoot("generator");
    });

    await step("health scores the logins and lists the repeated ones", async () => {
      await go("#/herramientas/salud");
      await t.text("Cambia primero las repetidas: si una se filtra, abre varias cuentas a la vez.");
      await page.getByRole("radio", { name: "Reutilizadas" }).click();
      const rows = await page.getByText("Repetida en 2 sitios").count();
      if (rows !== 2) throw new Error(`${rows} repeated rows`);
      await t.axe("health");
      await t.shoot("health");
    });

    await step("a chosen .json file asks what it holds and goes to the Aegis import with the file", async () => {
      await go("#/herramientas/importar-exportar");
      await t.text("Suelta tu archivo aquí");
      await t.axe("hub");
      await t.shoot("hub");
      await page.locator('input[type="file"]').setInputFiles({ name: "aegis-export.json", mimeType: "application/json", buffer: Buffer.from("{}") });
      await t.text("¿Qué contiene el archivo?");
      await t.shoot("hub-ask");
      await t.press("Aegis");
      await t.waitHash("/codigos/importar/archivo/aegis");
      await t.text("aegis-export.json");
      await go("#/herramientas/importar-exportar?pestana=exportar");
      await t.text("Copia de tus contraseñas");
      await t.shoot("hub-export");
    });

    await step("the sync status, another device's set-up and masked e-mail show their states", async () => {
      await go("#/herramientas/estado");
      await t.text("Todo correcto");
      await t.axe("status");
      await t.shoot("status");
      await go("#/herramientas/otro-dispositivo");
      await t.text("Lleva tu cuenta a otro dispositivo");
      await page.getByLabel("¿Sin cámara? Pega el texto del código").fill("https://example.com/no-es-nuestro");
      await t.press("Continuar");
      await t.text("Ese código no es de Morvalen. Escanea el que muestra tu otro dispositivo.");
      await t.axe("other device");
      await t.shoot("other-device");
      await go("#/herramientas/correos-enmascarados");
      await t.text("Aún no tienes correos. Genera uno al guardar un acceso.");
      await t.axe("masked e-mail");
      await t.shoot("masked-email");
    });

    await step("the password import, the .env import and the password export pages", async () => {
      for (const [hash, heading, name] of [
        ["#/herramientas/importar-exportar/contrasenas", "Importar contraseñas", "password-import"],
        ["#/herramientas/importar-exportar/env", "Importar API keys desde .env", "env-import"],
        ["#/herramientas/importar-exportar/exportar-contrasenas", "Exportar contraseñas", "password-export"],
      ]) {
        await go(hash);
        await page.getByRole("heading", { name: heading, level: 1 }).waitFor({ timeout: 10_000 });
        await t.axe(name);
        await t.shoot(name);
      }
    });

    await step("the password import names a broken record and a refused write by their lines, from the keyboard", async () => {
      await go("#/herramientas/importar-exportar/contrasenas");
      await page.getByRole("heading", { name: "Importar contraseñas", level: 1 }).waitFor({ timeout: 10_000 });
      const csv = 'name,url,username,password\nUno,https://uno.example,ana,"clave "1"\nDos,https://dos.example,bea,clave-2\nTres,https://tres.example,cruz,clave-3\n';
      await page.locator('input[type="file"]').setInputFiles({ name: "Chrome Passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
      await t.text("Fila 2: no se puede leer");
      await t.axe("password import preview");
      await t.shoot("password-import-preview");
      const vaultId = await page.evaluate(() => window.__shell.passwordsPersonalVaultId());
      await control("POST", `/__control/vaults/${vaultId}/reject`, { status: "limit_reached", times: 1 });
      await t.press("Importar 2 contraseñas");
      await t.text("Fila 3: la bóveda llegó a su límite de elementos");
      await t.text("Importamos 1 contraseña");
      await t.axe("password import result");
      await t.shoot("password-import-result");
    });

    await step("a long password preview draws only the rows near the screen; a row left unchecked stays so once scrolled away, and the rest are imported", async () => {
      await go("#/herramientas/importar-exportar/contrasenas");
      await page.getByRole("heading", { name: "Importar contraseñas", level: 1 }).waitFor({ timeout: 10_000 });
      const n = 400;
      let csv = "name,url,username,password\n";
      for (let i = 0; i < n; i++) csv += `Larga ${i},https://larga${i}.example,persona${i},clave-${i}\n`;
      await page.locator('input[type="file"]').setInputFiles({ name: "Chrome Passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
      await page.getByRole("checkbox", { name: /^Larga 0(?!\d)/ }).focus();
      await page.keyboard.press("Space");
      await t.text(`Importar ${n - 1} contraseñas`);
      await expectWindowed(page, ".tl-options .mv-list > li", n);
      if (await page.getByRole("checkbox", { name: /^Larga 0(?!\d)/ }).isChecked()) throw new Error("the unchecked row came back checked");
      await t.axe("long password import preview");
      await page.getByRole("button", { name: `Importar ${n - 1} contraseñas`, exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: `Importamos ${n - 1} contraseñas` }).waitFor({ timeout: 120_000 });
    });
  } catch (e) {
    out.push({ name: "the tools suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await context?.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
