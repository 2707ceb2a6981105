// The desktop window's unlock with the system's authentication in Debian's Chromium, from the
// keyboard, over the scripted native side with its user verification ("&hello=1"): the lock screen
// offers it and unlocks the codes without the password, stays quiet when the user cancels and says
// why when refused; the security page's switches; another browser's unlock approved with the
// presence key, whose signature is checked against the key the page registered. Each checked with
// axe and shot in both themes.
import { createPublicKey, verify } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pageTools } from "./public_suite.mjs";

const SERVICE = "http://localhost:8787";
const PASSWORD = "correct horse battery staple";
const SECOND = "segunda frase larga de contraseñas 2026";

export async function runHelloSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-hello-"));
  const contexts = [];
  const open = async (name, query) => {
    const context = await chromium.launchPersistentContext(join(work, name), {
      executablePath,
      headless: true,
      viewport: { width: 1280, height: 860 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    contexts.push(context);
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${baseUrl}e2e/shell.html${query}#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    return { page, errors, t: pageTools(page, artifacts, errors, "desktop") };
  };
  let errors = [];
  const check = async (name, body) => {
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };

  try {
    const a = await open("desktop", "?shell=scripted&hello=1");
    const { page, t } = a;
    errors = a.errors;
    const answer = (how) => page.evaluate((h) => (window.__shell.hello.answer = h), how);
    const asked = () => page.evaluate(() => window.__shell.hello.asked);
    const locked = async () => {
      await page.evaluate(() => window.__shell.lock());
      await t.waitHash("/desbloquear");
    };
    const email = `hello-${Date.now()}@example.com`;
    if ((await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [email, PASSWORD])) !== "unlocked") throw new Error("sign-up failed");
    await page.evaluate(() => window.__shell.addCode("otpauth://totp/GitHub:ana?secret=JBSWY3DPEHPK3PXP&issuer=GitHub"));
    let ready = false;

    await check("lock screen: the password turns Windows Hello on for next time; cancelled it stays quiet, granted it opens the codes, refused it says why", async () => {
      await locked();
      await page.getByRole("checkbox", { name: "Usar Windows Hello la próxima vez" }).waitFor({ timeout: 15_000 });
      await t.axe("the unlock page's offer");
      await t.shoot("hello-lock-offer");
      await t.focused("Contraseña maestra");
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press("Enter");
      await t.text("Listo: la próxima vez desbloquea con Windows Hello.", 30_000);
      await t.waitHash("/codigos");
      ready = true;

      // Locked again, the unlock starts by itself; the user cancels it.
      await answer("cancelled");
      const before = await asked();
      await locked();
      await page.getByRole("button", { name: "Desbloquear con Windows Hello" }).waitFor({ timeout: 15_000 });
      await page.waitForFunction((n) => window.__shell.hello.asked > n, before, { timeout: 15_000 });
      if (await page.locator("[role=alert]").count()) throw new Error(`a cancel shows ${await page.locator("[role=alert]").first().textContent()}`);
      await t.axe("the unlock page with Windows Hello");
      await t.shoot("hello-lock-biometric");
      await answer("granted");
      await t.press("Desbloquear con Windows Hello");
      await t.waitHash("/codigos");
      await t.text("GitHub");
      if ((await page.evaluate(() => window.__shell.status())) !== "unlocked") throw new Error("not unlocked");

      await answer("denied");
      await locked();
      await t.text("No pudimos desbloquear con Windows Hello (código: permission_denied). Usa tu contraseña maestra.");
      if ((await page.evaluate(() => window.__shell.status())) !== "locked") throw new Error("a refusal unlocked");
      await t.axe("the unlock page refused");
      await t.shoot("hello-lock-refused");
      await answer("granted");
      await t.tabTo("Contraseña maestra");
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press("Enter");
      await t.waitHash("/codigos");
    });

    let spki = "";
    await check("security settings: both switches named Windows Hello; the approvals one turned on from the keyboard with the password", async () => {
      if (!ready) throw new Error("no unlocked account");
      await page.evaluate(() => (location.hash = "#/ajustes/seguridad"));
      const toggle = page.getByRole("switch", { name: "Usar Windows Hello para aprobar" });
      await toggle.waitFor({ timeout: 15_000 });
      // The codes unlock's switch is on, named after the window's own method.
      await page.waitForFunction(() => document.body.innerText.includes("Aprueba inicios y desbloqueos de tus otros dispositivos sin escribir tu contraseña maestra"), null, { timeout: 15_000 });
      const unlockSwitch = page.getByRole("switch", { name: "Desbloquear con Windows Hello" }).first();
      if ((await unlockSwitch.getAttribute("aria-checked")) !== "true") throw new Error("the biometric unlock switch is not on");
      await t.axe("the security settings");
      await t.shoot("hello-security");
      await page.waitForFunction((el) => !el.disabled, await toggle.elementHandle(), { timeout: 15_000 });
      // Tabbing starts in the lock section: the app bar's search field opens the search palette on focus.
      await unlockSwitch.focus();
      await t.tabTo("Usar Windows Hello para aprobar");
      await page.keyboard.press("Space");
      await page.getByRole("dialog", { name: "Usar Windows Hello para aprobar" }).waitFor({ timeout: 15_000 });
      await t.text("Escribe tu contraseña maestra para activarlo. Después, Windows Hello confirmará que eres tú cada vez que apruebes.");
      await t.axe("the presence key dialog");
      await t.shoot("hello-presence-dialog");
      await t.focused("Contraseña maestra");
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press("Enter");
      await t.text("Activado: apruebas inicios y desbloqueos de tus otros dispositivos con Windows Hello", 30_000);
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 15_000 });
      spki = await page.evaluate(() => window.__shell.hello.publicKey);
      if (!spki) throw new Error("no presence key was made");
    });

    await check("approval: another browser's unlock approved with Windows Hello, its signature verifies against the key the page registered", async () => {
      if (!spki) throw new Error("no presence key");
      const b = await open("requester", "");
      if ((await b.page.evaluate(([e, p]) => window.__shell.signIn(e, p), [email, PASSWORD])) !== "signed_in") throw new Error("the other browser did not sign in");
      await b.page.evaluate(() => window.__shell.lock());
      const request = await b.page.evaluate(() => window.__shell.askUnlock());
      await page.locator(`[role=alertdialog] [role=img][aria-label="Palabras de verificación: ${request.words.join(", ")}"]`).waitFor({ timeout: 20_000 });
      await t.text("Te pediremos Windows Hello o tu contraseña maestra antes de aprobar.");
      await t.axe("the approval with Windows Hello");
      await t.shoot("hello-approval");
      const before = await asked();
      await t.press("Aprobar");
      await t.text("Aprobaste el desbloqueo del otro dispositivo.", 20_000);
      if ((await asked()) <= before) throw new Error("approved without asking the user");
      const outcome = await b.page.evaluate(() => window.__shell.unlockOutcome());
      if (outcome !== "unlocked") throw new Error(`the requester ended with ${outcome}`);

      const { proofs } = await (await fetch(`${SERVICE}/__control/devices/presence-proofs`)).json();
      const proof = proofs.find((p) => p.publicKey === spki);
      if (!proof) throw new Error("the service holds no proof by the page's key");
      if (proof.purpose !== "approve-unlock") throw new Error(`signed for ${proof.purpose}`);
      const key = createPublicKey({ key: Buffer.from(spki, "base64url"), format: "der", type: "spki" });
      if (key.asymmetricKeyDetails?.modulusLength !== 2048) throw new Error("not an RSA-2048 key");
      if (!verify("sha256", Buffer.from(proof.message, "base64url"), key, Buffer.from(proof.signature, "base64url"))) throw new Error("the signature does not verify");
    });

    await check("passwords with a key of its own: its quick unlock turned on in the security page; locked, a cancel leaves the screen silent and «Usar Windows Hello» opens it", async () => {
      if (!ready) throw new Error("no unlocked account");
      await page.evaluate(([p, c]) => window.__shell.setupPasswords(p, c), [SECOND, PASSWORD]);
      await page.evaluate(() => (location.hash = "#/ajustes/seguridad"));
      const block = page.locator("section", { has: page.getByRole("heading", { name: "Contraseñas (llave aparte)" }) });
      const quick = block.getByRole("switch", { name: "Desbloquear con Windows Hello" });
      await quick.waitFor({ timeout: 15_000 });
      await page.waitForFunction((el) => !el.disabled, await quick.elementHandle(), { timeout: 15_000 });
      await quick.focus();
      await page.keyboard.press("Space");
      await page.waitForFunction((el) => el.getAttribute("aria-checked") === "true", await quick.elementHandle(), { timeout: 15_000 });
      await quick.scrollIntoViewIfNeeded();
      await t.axe("the passwords quick unlock");
      await t.shoot("hello-passwords-settings");

      await answer("cancelled");
      await page.evaluate(() => (location.hash = "#/contrasenas"));
      await t.waitHash("/contrasenas");
      const lockButton = page.getByRole("button", { name: "Bloquear Contraseñas", exact: true });
      await lockButton.waitFor({ timeout: 30_000 });
      const before = await asked();
      await lockButton.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Usar Windows Hello" }).waitFor({ timeout: 15_000 });
      await page.waitForFunction((n) => window.__shell.hello.asked > n, before, { timeout: 15_000 });
      await t.focused("Segunda contraseña maestra");
      if (await page.locator("[role=alert]").count()) throw new Error(`a cancel shows ${await page.locator("[role=alert]").first().textContent()}`);
      await t.axe("the passwords unlock with Windows Hello");
      await t.shoot("hello-passwords-unlock");
      await answer("granted");
      await page.keyboard.press("Shift+Tab");
      await t.tabTo("Usar Windows Hello");
      await page.keyboard.press("Enter");
      await lockButton.waitFor({ timeout: 30_000 });
      if (await page.getByText("Escribe la segunda contraseña maestra.").count()) throw new Error("the passwords space did not open");
    });
  } catch (e) {
    out.push({ name: "the Windows Hello pages did not run", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    for (const c of contexts) await c.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
