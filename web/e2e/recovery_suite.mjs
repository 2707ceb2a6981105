// Social recovery through the pages with three browsers (the user and two trusted contacts) against
// the local account service: invitations, verification by safety number, the circle, a request for
// help from a signed-out browser, the contacts' approvals after the six words, the waiting time;
// then the recovery kit replaced in settings.
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { qrPng } from "./codes_suite.mjs";
import { control, pageTools } from "./public_suite.mjs";
import { openShellBrowser } from "./shell_browser.mjs";

const PASSWORD = "correct horse battery staple";

export async function runRecoverySuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-recovery-"));
  const contexts = [];
  const allErrors = [];
  const open = async (name) => {
    const { context, page, errors } = await openShellBrowser(chromium, executablePath, join(work, name), baseUrl);
    contexts.push(context);
    page.on("pageerror", (e) => allErrors.push(`${name}: ${e}`));
    const t = pageTools(page, artifacts, errors, "recovery");
    // Opening the page again (from another address) loads it afresh.
    const go = async (hash) => {
      if ((await page.evaluate(() => location.hash)) === hash) await page.evaluate(() => (location.hash = "#/codigos"));
      await page.evaluate((h) => (location.hash = h), hash);
    };
    const activate = async (locator) => {
      await locator.focus();
      await page.keyboard.press("Enter");
    };
    return { page, t, go, activate };
  };
  const check = async (name, body) => {
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${allErrors.length ? ` (pages: ${allErrors.join("; ")})` : ""}` });
    }
  };
  const stamp = Date.now();
  const emails = { owner: `dueno.${stamp}@example.com`, ana: `ana.${stamp}@example.com`, beto: `beto_${stamp}@example.com` };
  const signUp = async (b, email) => {
    const status = await b.page.evaluate(([e, p]) => window.__shell.signUp(e, p), [email, PASSWORD]);
    if (status !== "unlocked") throw new Error(`${email}: ${status}`);
    await b.page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
  };
  const digitsOn = (b) => b.page.locator(".mv-safety__grid").first().getAttribute("aria-label", { timeout: 45_000 });

  try {
    const owner = await open("owner");
    const ana = await open("ana");
    const beto = await open("beto");
    await signUp(owner, emails.owner);
    await signUp(ana, emails.ana);
    await signUp(beto, emails.beto);
    await owner.page.evaluate((u) => window.__shell.addCode(u), "otpauth://totp/Banco:dueno?secret=JBSWY3DPEHPK3PXP&issuer=Banco");

    await check("the user invites two contacts by e-mail from the keyboard; each accepts on their own contacts page", async () => {
      await owner.go("#/ajustes/seguridad/contactos");
      await owner.t.text("Aún no tienes contactos de confianza. Agrega a alguien que conozcas bien y a quien puedas llamar.");
      await owner.t.text("Sin kit ni contactos, tu cuenta no se puede recuperar.", 5000).catch(() => undefined);
      for (const email of [emails.ana, emails.beto]) {
        if (!(await owner.page.getByLabel("Correo (solo para enviar por correo)").count())) await owner.activate(owner.page.getByRole("button", { name: "Agregar contacto" }));
        const field = owner.page.getByLabel("Correo (solo para enviar por correo)");
        await field.focus();
        await owner.page.keyboard.type(email);
        await owner.page.keyboard.press("Enter");
        await owner.page.getByRole("status").filter({ hasText: `Invitación enviada a ${email}` }).first().waitFor({ timeout: 15_000 });
      }
      await owner.t.shoot("contacts-invited");
      for (const [b, who] of [
        [ana, "Ana"],
        [beto, "Beto"],
      ]) {
        await b.go("#/ajustes/seguridad/contactos");
        await b.t.text("Dueno te eligió como persona de confianza");
        await b.activate(b.page.getByRole("button", { name: "Aceptar la invitación de Dueno" }));
        await b.page.getByRole("heading", { name: /^Tus contactos · 0 listos de 1$/ }).waitFor({ timeout: 15_000 });
        void who;
      }
    });

    await check("the contacts still to verify are nudged above the codes list and on the security page; put away from the keyboard", async () => {
      const title = "Verifica a tus contactos de confianza: 0 de 2 listos";
      await owner.go("#/codigos");
      await owner.activate(owner.page.getByRole("region", { name: title }).getByRole("link", { name: "Verificar" }));
      await owner.t.waitHash("/ajustes/seguridad/contactos");
      await owner.go("#/ajustes/seguridad");
      const nudge = owner.page.getByRole("region", { name: title });
      await nudge.waitFor({ timeout: 15_000 });
      await owner.t.axe("security nudges");
      await owner.t.shoot("security-nudges");
      await owner.activate(nudge.getByRole("button", { name: `Descartar: ${title}` }));
      await nudge.waitFor({ state: "detached", timeout: 5_000 });
      const kept = await owner.page.evaluate(() => sessionStorage.getItem("mv.recoveryNudges.dismissed"));
      if (kept !== JSON.stringify(["verify:0/2"])) throw new Error(`put away: ${kept}`);
    });

    await check("the user verifies each contact after both screens show the same safety number", async () => {
      for (const [b, name] of [
        [ana, "Ana"],
        [beto, "Beto"],
      ]) {
        await owner.go("#/ajustes/seguridad/contactos");
        await owner.activate(owner.page.getByRole("link", { name: `Verificar ahora a ${name}` }));
        await owner.page.getByRole("heading", { name: `Verificar a ${name}` }).waitFor({ timeout: 15_000 });
        // The contact opens the same check for the user on their own screen.
        await b.go("#/ajustes/seguridad/contactos");
        await b.activate(b.page.getByRole("link", { name: "Verificar ahora a Dueno" }));
        const [mine, theirs] = [await digitsOn(owner), await digitsOn(b)];
        if (!mine || mine !== theirs) throw new Error(`${name}: «${mine}» ≠ «${theirs}»`);
        if (name === "Ana") await owner.t.shoot("verify");
        await owner.activate(owner.page.getByRole("button", { name: "Coinciden", exact: true }));
        await owner.t.text(`${name}. Sus números coinciden: nadie se metió entre ustedes.`);
      }
      await owner.go("#/ajustes/seguridad/contactos");
      await owner.page.getByRole("heading", { name: "Tus contactos · 2 listos de 2" }).waitFor({ timeout: 15_000 });
    });

    let savedConfig = null;
    const config0 = () => {
      if (!savedConfig) throw new Error("no circle saved");
      return savedConfig;
    };
    await check("the circle: 2 of 2 with a 24 h wait, confirmed and saved", async () => {
      await owner.go("#/recuperacion/modo");
      await owner.page.getByRole("heading", { name: "Cómo te ayudan" }).waitFor({ timeout: 15_000 });
      await owner.t.text("Ana y Beto deben aprobar.");
      const slider = owner.page.getByRole("slider");
      await slider.focus();
      await owner.page.keyboard.press("Home");
      await owner.activate(owner.page.getByRole("button", { name: "Guardar: 2 de 2 · 24 h" }));
      await owner.t.text("¿Guardar tu círculo: 2 de 2?");
      await owner.t.text("Repartiremos piezas nuevas de tu llave de recuperación entre Ana y Beto, con una espera de 24 horas. Las piezas anteriores dejan de servir.");
      await owner.t.shoot("mode");
      await owner.activate(owner.page.getByRole("button", { name: "Guardar", exact: true }));
      await owner.page.getByRole("status").filter({ hasText: "Recuperación guardada. Repartimos piezas nuevas de tu llave." }).first().waitFor({ timeout: 30_000 });
      const config = await owner.page.evaluate(() => window.__shell.recoveryConfig());
      if (config.k !== 2 || config.n !== 2 || config.waitHours !== 24) throw new Error(JSON.stringify({ k: config.k, n: config.n, waitHours: config.waitHours }));
      savedConfig = config;
    });

    await check("a contact's key page says whether the rest still reach; taking Ana out of a 2 of 2 circle is refused; the same circle shared anew", async () => {
      const ana = config0().contacts.find((c) => c.index === 1)?.contactId;
      await owner.go(`#/recuperacion/contactos/${ana}/llave`);
      await owner.page.getByRole("heading", { name: "La llave de alguien cambió" }).waitFor({ timeout: 15_000 });
      await owner.t.text("Ya no alcanzan para recuperar tu cuenta: actualiza tu círculo.");
      await owner.activate(owner.page.getByRole("link", { name: "Quitarle el acceso" }));
      await owner.page.getByRole("heading", { name: "Actualizar tu círculo" }).waitFor({ timeout: 15_000 });
      await owner.t.text("Verifica al menos a 2 personas para armar un círculo.");
      if (await owner.page.getByRole("button", { name: "Repartir piezas nuevas" }).count()) throw new Error("a circle of one can be shared");
      await owner.go("#/recuperacion/repartir");
      await owner.page.getByText("2 de 2 · Ana y Beto").nth(1).waitFor({ timeout: 15_000 });
      const setupBefore = config0().setupId;
      await owner.activate(owner.page.getByRole("button", { name: "Repartir piezas nuevas" }));
      await owner.t.text("Listo: repartimos piezas nuevas con 2 de 2.", 30_000);
      const now = await owner.page.evaluate(() => window.__shell.recoveryConfig());
      if (now.setupId === setupBefore || now.k !== 2 || now.n !== 2 || now.waitHours !== 24) throw new Error(JSON.stringify({ k: now.k, n: now.n, waitHours: now.waitHours, same: now.setupId === setupBefore }));
      savedConfig = now;
    });

    const lost = await open("lost");
    let socialKit = null;
    let heldKit = null;
    let words = [];
    await check("a signed-out browser asks for help: the e-mail, the mailed code, the request and its six words", async () => {
      await lost.go("#/recuperacion/pedir-ayuda");
      await lost.page.getByRole("heading", { name: "Pedir ayuda a tu círculo" }).waitFor({ timeout: 15_000 });
      await lost.page.getByLabel("Correo").focus();
      await lost.page.keyboard.type(emails.owner);
      await lost.page.keyboard.press("Enter");
      await lost.t.text("Revisa tu correo");
      const { mail } = await control("GET", `/__control/mail?to=${encodeURIComponent(emails.owner)}`);
      const code = mail.filter((m) => m.kind === "recovery-session" && m.code).pop()?.code;
      if (!code) throw new Error("no recovery code mailed");
      await lost.page.getByLabel("Código de 6 dígitos").focus();
      await lost.page.keyboard.type(code);
      await lost.page.keyboard.press("Enter");
      await lost.t.text("Así funciona");
      await lost.activate(lost.page.getByRole("button", { name: "Avisar a mis contactos" }));
      await lost.t.text("Llama y dicta estas 6 palabras");
      const label = await lost.page.locator("ol.mv-words").getAttribute("aria-label");
      words = label.replace(/^[^:]*:\s*/, "").split(", ");
      if (words.length !== 6) throw new Error(`words: ${label}`);
      await lost.t.shoot("ask-words");
      // A reload comes back to the same step with the same words.
      await lost.page.reload();
      await lost.page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
      await lost.t.text("Llama y dicta estas 6 palabras");
      const again = await lost.page.locator("ol.mv-words").getAttribute("aria-label");
      if (again !== label) throw new Error(`after the reload: ${again}`);
    });

    await check("each contact compares the six words: a wrong one is marked and reported, capitals and accents do not matter, then the approval", async () => {
      for (const [b, paste] of [
        [ana, false],
        [beto, true],
      ]) {
        await b.go("#/recuperacion/solicitudes");
        await b.activate(b.page.getByRole("link", { name: /^Dueno pide tu ayuda/ }));
        await b.page.getByRole("heading", { name: "Dueno pide tu ayuda" }).waitFor({ timeout: 15_000 });
        await b.t.text("Solicitud para Códigos");
        if (!paste) await b.t.shoot("request");
        await b.activate(b.page.getByRole("button", { name: "Ya hablé con Dueno, escribir palabras" }));
        await b.page.getByRole("heading", { name: "Ayudar a Dueno" }).waitFor({ timeout: 15_000 });
        const wrong = [...words];
        wrong[2] = words[2] === "zona" ? "abeja" : "zona";
        const fill = async (list) => {
          if (paste) {
            await b.page.getByLabel("Palabra 1").fill(list.join(" "));
          } else {
            for (const [i, w] of list.entries()) await b.page.getByLabel(`Palabra ${i + 1}`).fill(w);
          }
        };
        await fill(wrong);
        await b.activate(b.page.getByRole("button", { name: "Coinciden, aprobar" }));
        await b.t.text("La palabra 3 no coincide.");
        // Upper case and without accents still match.
        await fill(words.map((w) => w.normalize("NFD").replace(/\p{M}/gu, "").toUpperCase()));
        await b.activate(b.page.getByRole("button", { name: "Coinciden, aprobar" }));
        await b.t.text("Aprobaste. Le avisamos a Dueno; no vimos ni veremos sus códigos.", 30_000);
        if (!paste) await b.t.shoot("approved");
      }
      const attempts = await control("GET", "/__control/hits");
      void attempts;
    });

    await check("with both approvals the request waits; once the wait passed on the service clock the new password step shows", async () => {
      await lost.page.reload();
      await lost.page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
      await lost.t.text("Espera de seguridad", 20_000);
      await lost.t.text("Puedes cerrar la app; te avisaremos.");
      const rows = await lost.page.getByRole("list", { name: "Tus contactos" }).getByRole("listitem").allTextContents();
      if (rows.join(" | ") !== "Contacto 1Aprobó tu solicitudAprobó | Contacto 2Aprobó tu solicitudAprobó") throw new Error(`the contacts' progress reads ${rows.join(" | ")}`);
      await lost.t.shoot("ask-wait");
      await control("POST", "/__control/clock", { advanceMs: 25 * 3_600_000 });
      await lost.page.reload();
      await lost.page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
      await lost.t.text("Crea una nueva contraseña maestra", 20_000);
      await lost.page.getByLabel("Contraseña maestra nueva").fill("corta");
      await lost.page.getByLabel("Repite la contraseña").fill("corta");
      await lost.activate(lost.page.getByRole("button", { name: "Recuperar mi cuenta" }));
      await lost.t.text("Usa al menos 12 caracteres y una frase difícil de adivinar.");
      await lost.t.shoot("ask-password");
    });

    await check("the user finishes with a new password, keeps the new kit and reads the codes", async () => {
      const fresh = "una frase nueva y bastante larga";
      await lost.page.getByLabel("Contraseña maestra nueva").fill(fresh);
      await lost.page.getByLabel("Repite la contraseña").fill(fresh);
      await lost.activate(lost.page.getByRole("button", { name: "Recuperar mi cuenta" }));
      await lost.t.text("Guarda tu kit nuevo en papel", 60_000).catch(async (e) => {
        const shown = await lost.page.evaluate(() => [...document.querySelectorAll(".mv-notice, [role=alert]")].map((n) => n.textContent).join(" | "));
        throw new Error(`${e.message.split("\n")[0]}; shown: ${shown}`);
      });
      const kit = await lost.page.evaluate(() => window.__shell.shownKit());
      socialKit = kit;
      await lost.page.getByLabel(/^Escribe los últimos 4 caracteres/).fill(kit.replace(/-/g, "").slice(-4));
      await lost.activate(lost.page.getByRole("button", { name: "Ya lo guardé" }));
      await lost.t.text("¡Estás de vuelta!");
      await lost.t.text("Re-verifica a tu círculo");
      await lost.t.shoot("ask-back");
      await lost.activate(lost.page.getByRole("button", { name: "Ir a mis códigos" }));
      await lost.page.getByRole("button", { name: "Abrir Banco", exact: true }).waitFor({ timeout: 30_000 });
      // The old password no longer opens the account.
      const old = await lost.page.evaluate(([e, p]) => window.__shell.signInCode(e, p), [emails.owner, PASSWORD]);
      if (old === "signed_in") throw new Error("the old password still signs in");
    });

    await check("a new recovery kit in settings after the password; the kit before it no longer opens the account, the new one does", async () => {
      const fresh = "una frase nueva y bastante larga";
      await lost.go("#/ajustes/kit");
      const shown = lost.page.getByText(/^Tienes el kit n\.º \d+$/);
      await shown.waitFor({ timeout: 15_000 });
      const before = Number((await shown.textContent()).replace(/\D+/g, ""));
      await lost.page.getByLabel("Contraseña maestra").fill("no es la contraseña");
      await lost.activate(lost.page.getByRole("button", { name: "Generar kit nuevo" }));
      await lost.t.text("La contraseña no coincide.");
      await lost.page.getByLabel("Contraseña maestra").fill(fresh);
      await lost.activate(lost.page.getByRole("button", { name: "Generar kit nuevo" }));
      await lost.t.text("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", 30_000);
      await lost.t.text(`Tienes el kit n.º ${before + 1}`);
      const newKit = await lost.page.evaluate(() => window.__shell.shownKit());
      if (!socialKit || !newKit || newKit === socialKit) throw new Error(`kits: ${socialKit} / ${newKit}`);
      await lost.t.shoot("kit");
      // A signed-out browser uses the kit through its page: the replaced one is refused, the new one opens the account.
      const checker = await open("kit-check");
      const mailedCode = async () => (await control("GET", `/__control/mail?to=${encodeURIComponent(emails.owner)}`)).mail.filter((m) => m.kind === "recovery" && m.code).pop()?.code;
      await checker.go("#/recuperar-kit");
      await checker.page.getByLabel("Correo").fill(emails.owner);
      await checker.activate(checker.page.getByRole("button", { name: "Enviar código" }));
      await checker.t.text("Son 27 caracteres en tu kit impreso. Mayúsculas y guiones no importan.");
      const attempt = async (kit) => {
        await checker.page.getByLabel("Código del correo").fill(await mailedCode());
        if (kit !== null) await checker.page.getByLabel("Kit de recuperación").fill(kit.toLowerCase());
        await checker.page.getByLabel("Contraseña maestra nueva").fill("otra frase larga de recuperación");
        await checker.page.getByLabel("Repite la contraseña").fill("otra frase larga de recuperación");
        await checker.activate(checker.page.getByRole("button", { name: "Recuperar mi cuenta" }));
      };
      await checker.page.getByLabel("Kit de recuperación").fill(socialKit.slice(0, 10));
      await checker.t.text(`Faltan ${27 - socialKit.slice(0, 10).replace(/-/g, "").length} caracteres.`);
      await attempt(socialKit);
      await checker.t.text("Ese kit no abre esta cuenta. Revisa el código o usa otro método.", 30_000);
      const used = await mailedCode();
      await checker.activate(checker.page.getByRole("button", { name: "Reenviar código" }));
      for (const until = Date.now() + 15_000; (await mailedCode()) === used && Date.now() < until; ) await new Promise((r) => setTimeout(r, 100));
      // The new kit comes from a photo of its QR, after a QR that holds no kit and a file that is no picture.
      const photo = checker.page.locator('input[type=file][aria-label="Elegir imagen"]');
      writeFileSync(join(work, "noise.png"), randomBytes(4096));
      for (const [file, text] of [
        [qrPng(join(work, "url.png"), "https://example.com/kit"), "No encontramos un código de kit en esa imagen."],
        [join(work, "noise.png"), "No pudimos leer esa imagen."],
      ]) {
        await photo.setInputFiles(file);
        await checker.t.text(text, 15_000);
      }
      await photo.setInputFiles(qrPng(join(work, "kit.png"), newKit));
      const kitField = checker.page.getByLabel("Kit de recuperación");
      for (const until = Date.now() + 15_000; (await kitField.inputValue()) !== newKit && Date.now() < until; ) await new Promise((r) => setTimeout(r, 100));
      if ((await kitField.inputValue()) !== newKit) throw new Error(`the kit read from its QR: «${await kitField.inputValue()}»`);
      if (await checker.page.getByText("No encontramos un código de kit en esa imagen.").count()) throw new Error("the kit's QR left the warning shown");
      await checker.t.shoot("kit-from-qr");
      await attempt(null);
      await checker.t.text("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", 30_000).catch(async (e) => {
        const shown = await checker.page.evaluate(() => [...document.querySelectorAll(".mv-notice, [role=alert], h1, h2")].map((x) => x.textContent).join(" | "));
        throw new Error(`at ${await checker.t.hash()}: ${shown} (${e.message.split("\n")[0]})`);
      });
      const renewed = await checker.page.evaluate(() => window.__shell.shownKit());
      if (!renewed || renewed === newKit) throw new Error(`the kit after using it: ${renewed}`);
      heldKit = renewed;
      await checker.t.shoot("kit-used");
      await checker.page.getByLabel(/^Escribe los últimos 4 caracteres/).fill(renewed.replace(/-/g, "").slice(-4));
      await checker.activate(checker.page.getByRole("button", { name: "Ya lo guardé" }));
      await checker.t.text("¡Estás de vuelta!");
    });

    await check("the kit recovery's answer is lost: the page offers to try again, and the retry signs in with the kit the account took", async () => {
      if (!heldKit) throw new Error("no kit from the step before");
      const b = await open("kit-lost");
      const fresh = "la frase elegida tras perder la respuesta";
      await b.go("#/recuperar-kit");
      await b.page.getByLabel("Correo").fill(emails.owner);
      await b.activate(b.page.getByRole("button", { name: "Enviar código" }));
      await b.page.getByLabel("Código del correo").waitFor({ timeout: 15_000 });
      const code = (await control("GET", `/__control/mail?to=${encodeURIComponent(emails.owner)}`)).mail.filter((m) => m.kind === "recovery" && m.code).pop().code;
      await b.page.getByLabel("Código del correo").fill(code);
      await b.page.getByLabel("Kit de recuperación").fill(heldKit);
      await b.page.getByLabel("Contraseña maestra nueva").fill(fresh);
      await b.page.getByLabel("Repite la contraseña").fill(fresh);
      await control("DELETE", "/__control/calls");
      await control("POST", "/__control/drop-answers", { method: "POST", path: "/v1/account/recovery/kit/complete" });
      await b.activate(b.page.getByRole("button", { name: "Recuperar mi cuenta" }));
      await b.t.text("No pudimos completar la recuperación. Revisa tu conexión e inténtalo de nuevo.", 30_000);
      const { calls } = await control("GET", "/__control/calls");
      const completes = calls.filter((c) => c.method === "POST" && c.path === "/v1/account/recovery/kit/complete");
      // Applied once and unanswered: the browser did not send it again on its own.
      if (completes.length !== 1 || !completes[0].dropped || completes[0].status >= 300) throw new Error(`the completions: ${JSON.stringify(completes)}`);
      await b.t.axe("kit recovery after a lost answer");
      await b.t.shoot("kit-lost-answer");
      await b.activate(b.page.getByRole("button", { name: "Recuperar mi cuenta" }));
      await b.t.text("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", 60_000);
      const shown = await b.page.evaluate(() => window.__shell.shownKit());
      if (!shown || shown === heldKit) throw new Error(`the kit after the retry: ${shown}`);
      const again = (await control("GET", "/__control/calls")).calls.filter((c) => c.method === "POST" && c.path === "/v1/account/recovery/kit/complete");
      if (again.length !== 1) throw new Error(`the completion was sent ${again.length} times`);
      await b.page.getByLabel(/^Escribe los últimos 4 caracteres/).fill(shown.replace(/-/g, "").slice(-4));
      await b.activate(b.page.getByRole("button", { name: "Ya lo guardé" }));
      await b.t.text("¡Estás de vuelta!");
    });
  } catch (e) {
    out.push({ name: "the recovery suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    for (const c of contexts) await c.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
