// The security and account settings in Chromium against the local account service: two-factor set
// up from the shown QR and secret (oathtool computes the code, zbarimg reads the QR), the recovery
// codes file, a sign-in with one of them, the master password change, the Secret Key's new-phone
// code, every settings page in both themes with an accessibility check, and deleting the account.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, pageTools } from "./public_suite.mjs";

const PASSWORD = "correct horse battery staple";
const NEW_PASSWORD = "otra frase larga para la bóveda 2026";
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"];

/** The authenticator's code at the service's time, as oathtool computes it. */
async function totp(secret) {
  const { now } = await control("POST", "/__control/clock", {});
  return execFileSync("oathtool", ["--totp", "-b", "-N", `@${Math.floor(now / 1000)}`, secret], { encoding: "utf8" }).trim();
}

/** What zbarimg reads from a picture of this element. */
async function decodeQr(locator, path) {
  await locator.screenshot({ path });
  return execFileSync("zbarimg", ["--raw", "-q", path], { encoding: "utf8" }).trim();
}

export async function runSettingsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-settings-"));
  const browser = await chromium.launch({ executablePath, headless: true, args: ARGS });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const t = pageTools(page, artifacts, errors, "settings");
    const check = async (name, body) => {
      try {
        await body();
        out.push({ name, ok: true });
      } catch (e) {
        out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
      }
    };
    const go = async (hash) => {
      await page.evaluate((h) => (location.hash = h), `#${hash}`);
      await t.waitHash(hash);
    };
    const signUp = async (email, secretKey = false) => {
      const status = await page.evaluate(([e, p, s]) => window.__shell.signUp(e, p, s), [email, PASSWORD, secretKey]);
      if (status !== "unlocked") throw new Error(`status ${status}`);
    };
    const signOut = () => page.evaluate(() => window.__shell.signOut());
    const field = (label) => page.getByLabel(label, { exact: true });
    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });

    const email = `ajustes-${Date.now()}@example.com`;
    let recovery = [];
    await check("two-factor: the QR reads as the shown secret's otpauth link, oathtool's code turns it on, the codes download byte for byte", async () => {
      await signUp(email);
      await go("/ajustes/seguridad/2fa");
      await page.getByRole("button", { name: "Activar códigos 2FA" }).focus();
      await page.keyboard.press("Enter");
      await t.focused("Contraseña maestra");
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press("Enter");
      const shown = page.getByLabel("Clave", { exact: true });
      await shown.waitFor({ timeout: 30_000 });
      const secret = (await shown.textContent()).replace(/\s+/g, "");
      const link = await page.getByRole("link", { name: "Abrir en mi app de autenticación" }).getAttribute("href");
      if (!new URL(link).searchParams.get("secret") || new URL(link).searchParams.get("secret") !== secret) throw new Error(`link ${link} for ${secret}`);
      const read = await decodeQr(page.getByRole("img", { name: "Código QR para tu app de autenticación" }), join(work, "totp.png"));
      if (read !== link) throw new Error(`the QR reads ${read}, the link is ${link}`);
      await t.axe("two-factor set-up");
      await t.shoot("2fa-setup");
      await field("Código de 6 dígitos").focus();
      await page.keyboard.type(await totp(secret));
      await page.keyboard.press("Enter");
      const list = page.getByRole("list", { name: "Códigos de recuperación" });
      await list.waitFor({ timeout: 15_000 });
      recovery = (await list.getByRole("listitem").allTextContents()).map((s) => s.trim());
      if (recovery.length !== 10) throw new Error(`${recovery.length} codes`);
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Descargar .txt" }).click()]);
      if (download.suggestedFilename() !== "morvalen-codigos-de-recuperacion.txt") throw new Error(download.suggestedFilename());
      const path = join(work, "codes.txt");
      await download.saveAs(path);
      const text = readFileSync(path, "utf8");
      const generated = /^Generados: (.+)$/m.exec(text)?.[1];
      const want = [
        "Morvalen · Códigos de recuperación de la verificación en dos pasos",
        `Cuenta: ${email}`,
        `Generados: ${generated}`,
        "",
        "Cada código sirve una sola vez si no tienes tu app de autenticación a la mano.",
        "Guárdalos fuera de Morvalen (impresos o en otro gestor).",
        "",
        ...recovery,
        "",
      ].join("\n");
      if (!generated || text !== want) throw new Error(`the file reads ${JSON.stringify(text)}`);
      await t.shoot("2fa-codes");
      await page.getByLabel("Guardé mis códigos de recuperación").focus();
      await page.keyboard.press("Space");
      await page.getByRole("button", { name: "Listo" }).focus();
      await page.keyboard.press("Enter");
      await t.text("La verificación en dos pasos está activa. Te pediremos un código al entrar en un dispositivo nuevo.");
      await t.text("10 disponibles");
      await t.shoot("2fa-on");
    });

    await check("a recovery code signs in again", async () => {
      if (recovery.length === 0) throw new Error("no codes from the step before");
      await signOut();
      await t.waitHash("/bienvenida");
      await go("/iniciar-sesion");
      await field("Correo").fill(email);
      await field("Contraseña maestra").fill(PASSWORD);
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Usar un código de recuperación" }).click();
      await field("Código de recuperación").focus();
      await page.keyboard.type(recovery[2]);
      await page.keyboard.press("Enter");
      await t.waitHash("/codigos", 60_000);
    });

    await check("the master password changes, and the lock screen then opens with the new one only", async () => {
      await go("/ajustes/contrasena");
      for (const [label, value] of [["Contraseña actual", PASSWORD], ["Nueva contraseña", NEW_PASSWORD], ["Repite la nueva", NEW_PASSWORD]]) {
        await field(label).focus();
        await page.keyboard.type(value);
      }
      await t.axe("password change");
      await t.shoot("password");
      await page.keyboard.press("Enter");
      await t.waitHash("/ajustes", 60_000);
      await page.keyboard.press("Control+l");
      await t.waitHash("/desbloquear");
      const unlock = async (p) => {
        await field("Contraseña maestra").fill(p);
        await page.keyboard.press("Enter");
      };
      await unlock(PASSWORD);
      await t.text("No coincide");
      await unlock(NEW_PASSWORD);
      await page.waitForFunction(() => window.__shell.status() === "unlocked", null, { timeout: 60_000 });
      // The lock screen goes back to where it locked once it is done: the next case starts after that.
      await page.waitForFunction(() => !decodeURIComponent(location.hash).startsWith("#/desbloquear"), null, { timeout: 30_000 });
    });

    await check("a lost answer: the new kit and the password change each say so, the same button finishes them, and the passwords space opens with the new password", async () => {
      const lostEmail = `perdida-${Date.now()}@example.com`;
      await signUp(lostEmail);
      // A passwords space that opens with the codes unlock: each change must carry it along.
      await page.evaluate(() => window.__shell.refreshConfig());
      await page.evaluate(() => window.__shell.setUpPasswords([{ title: "Correo", password: "s3cret-del-correo" }]));
      const lose = async (method, path) => {
        await control("DELETE", "/__control/calls");
        await control("POST", "/__control/drop-answers", { method, path });
      };
      const appliedUnanswered = async (method, path) => {
        const { calls } = await control("GET", "/__control/calls");
        const sent = calls.filter((c) => c.method === method && c.path === path);
        if (sent.length !== 1 || !sent[0].dropped || sent[0].status >= 300) throw new Error(`${path}: ${JSON.stringify(sent)}`);
      };
      await go("/ajustes/kit");
      await field("Contraseña maestra").focus();
      await page.keyboard.type(PASSWORD);
      await lose("PUT", "/v1/account/recovery-kit");
      await page.keyboard.press("Enter");
      await t.text("No pudimos generar el kit. Revisa tu conexión e inténtalo de nuevo.", 30_000);
      await appliedUnanswered("PUT", "/v1/account/recovery-kit");
      await t.axe("new kit after a lost answer");
      await t.shoot("kit-lost-answer");
      await page.getByRole("button", { name: "Generar kit nuevo" }).focus();
      await page.keyboard.press("Enter");
      await t.text("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", 60_000);

      await go("/ajustes/contrasena");
      for (const [label, value] of [["Contraseña actual", PASSWORD], ["Nueva contraseña", NEW_PASSWORD], ["Repite la nueva", NEW_PASSWORD]]) {
        await field(label).focus();
        await page.keyboard.type(value);
      }
      await lose("POST", "/v1/account/password");
      await page.keyboard.press("Enter");
      await t.text("No pudimos cambiar la contraseña. Revisa tu conexión e inténtalo de nuevo.", 60_000);
      await appliedUnanswered("POST", "/v1/account/password");
      await t.axe("password change after a lost answer");
      await t.shoot("password-lost-answer");
      const retype = async (value) => {
        for (const label of ["Nueva contraseña", "Repite la nueva"]) {
          await field(label).focus();
          await t.clearField();
          await page.keyboard.type(value);
        }
        await page.keyboard.press("Enter");
      };
      // Another new password is told that the one typed then took effect.
      await retype("una tercera frase larga para la bóveda");
      await t.text("Tu contraseña ya cambió a la nueva que escribiste antes. Escríbela otra vez en «Nueva contraseña» para terminar.", 60_000);
      await t.axe("password change done with another new password");
      await t.shoot("password-changed-before");
      await retype(NEW_PASSWORD);
      await t.waitHash("/ajustes", 60_000);
      await page.keyboard.press("Control+l");
      await t.waitHash("/desbloquear");
      await field("Contraseña maestra").fill(NEW_PASSWORD);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__shell.status() === "unlocked", null, { timeout: 60_000 });
      await page.waitForFunction(() => !decodeURIComponent(location.hash).startsWith("#/desbloquear"), null, { timeout: 30_000 });
      await page.waitForFunction(
        () => {
          try {
            return window.__shell.logins().some((l) => l.title === "Correo");
          } catch {
            return false;
          }
        },
        null,
        { timeout: 30_000 },
      );
    });

    await check("every settings page and the public documents, light and dark, without serious accessibility findings", async () => {
      for (const [hash, title, name] of [
        ["/ajustes/seguridad", "Cómo entras", "security"],
        ["/ajustes/personas", "Comparte una bóveda de códigos con las personas de tu casa.", "people"],
        ["/ajustes/datos", "Bóvedas de Contraseñas", "data"],
        ["/ajustes/dispositivos", "Con sesión abierta", "devices"],
        ["/ajustes/apariencia", "Lo que sabemos de ti", "appearance"],
        ["/ajustes/seguridad/secret-key", "Activar Secret Key", "secret-key"],
        ["/ajustes/seguridad/modo-viaje", "Viaja solo con lo necesario", "travel"],
        ["/ajustes/apoyar", "Morvalen es independiente", "donate"],
        ["/ajustes/eliminar-cuenta", "¿Eliminar tu cuenta para siempre?", "delete"],
      ]) {
        await go(hash);
        await t.text(title);
        await t.axe(hash);
        await t.shoot(name);
      }
      // Wide, the settings home is the security page beside the groups; narrow, a page of its own.
      await page.setViewportSize({ width: 800, height: 860 });
      await go("/ajustes");
      await t.text("Bloquear ahora");
      await t.axe("/ajustes");
      await t.shoot("home-narrow");
      await page.setViewportSize({ width: 1280, height: 860 });
      await signOut();
      await t.waitHash("/bienvenida");
      for (const [hash, title, name] of [
        ["/aviso-de-privacidad", "Tus derechos (ARCO)", "privacy"],
        ["/terminos", "Morvalen no puede recuperar tu cuenta sin tu kit de recuperación o tus personas de confianza.", "terms"],
        ["/descargas", "Descargar para Windows", "downloads"],
      ]) {
        await go(hash);
        await t.text(title);
        await t.axe(hash);
        await t.shoot(name);
      }
    });

    await check("the Secret Key's new-phone code reads as the setup link with the e-mail and the key", async () => {
      const skEmail = `sk-${Date.now()}@example.com`;
      await signUp(skEmail, true);
      const key = await page.evaluate(() => window.__shell.lastSecretKey);
      await go("/ajustes/seguridad/secret-key");
      await page.getByRole("button", { name: "Mostrar código para un teléfono nuevo" }).focus();
      await page.keyboard.press("Enter");
      await t.focused("Tu contraseña maestra");
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press("Enter");
      const qr = page.getByRole("img", { name: "Código para tu teléfono nuevo" });
      await qr.waitFor({ timeout: 30_000 });
      const read = await decodeQr(qr, join(work, "setup.png"));
      const want = `morvalen://setup?v=1&e=${encodeURIComponent(skEmail)}&sk=${encodeURIComponent(key)}`;
      if (read !== want) throw new Error(`the QR reads ${read}`);
      await t.shoot("secret-key-qr");
      await page.getByRole("button", { name: "Ocultar" }).click();
      await qr.waitFor({ state: "detached", timeout: 5_000 });
    });

    await check("deleting the account lands on the welcome page, and the e-mail no longer signs in", async () => {
      await go("/ajustes/eliminar-cuenta");
      const mail = await page.evaluate(() => window.__shell.storedAccount());
      if (!mail) throw new Error("no account on this browser");
      const address = await field("Escribe tu correo para confirmar").getAttribute("placeholder");
      await field("Escribe tu correo para confirmar").fill(address);
      await field("Tu contraseña maestra").fill(PASSWORD);
      await page.getByRole("button", { name: "Eliminar mi cuenta para siempre" }).click();
      await t.waitHash("/bienvenida", 60_000);
      const again = await page.evaluate(([e, p]) => window.__shell.signInCode(e, p), [address, PASSWORD]);
      if (again === "signed_in") throw new Error("the deleted account still signs in");
    });
    await context.close();
  } catch (e) {
    out.push({ name: "the settings suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await browser.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
