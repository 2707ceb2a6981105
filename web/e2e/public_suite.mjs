// The public pages in Chromium against the local account service, driven from the keyboard as a
// new user would: welcome, registration with the mailed code, the kit, the first code from a pasted
// link; then sign-in with wrong passwords, pauses, the second factor and the Secret Key step.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const SERVICE = "http://localhost:8787";
const PASSWORD = "correct horse battery staple";
const LINK = "otpauth://totp/GitHub:ana%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=GitHub";

export async function control(method, path, body) {
  const res = await fetch(`${SERVICE}${path}`, { method, headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined });
  return res.status === 204 ? null : res.json();
}

async function mailedCode(email) {
  const { mail } = await control("GET", `/__control/mail?to=${encodeURIComponent(email)}`);
  const code = mail.filter((m) => m.kind === "verify" && m.code).pop()?.code;
  if (!code) throw new Error(`no code mailed to ${email}`);
  return code;
}

export async function hits(key) {
  const { hits: all } = await control("GET", "/__control/hits");
  return all[key] ?? 0;
}

/** The authenticator's code at the service's time plus `offsetSeconds`, as oathtool computes it. */
async function totp(secret, offsetSeconds = 0) {
  const { now } = await control("POST", "/__control/clock", {});
  const at = Math.floor(now / 1000) + offsetSeconds;
  return execFileSync("oathtool", ["--totp", "-b", "-N", `@${at}`, secret], { encoding: "utf8" }).trim();
}

/** Runs in the page: the accessible name of the focused control ("" when nothing is focused), or
 * with `want`, whether it is that name. */
function focusedName(want) {
  const el = document.activeElement;
  let name = "";
  if (el && el !== document.body) {
    const labelled = el.getAttribute("aria-labelledby");
    const byId = labelled ? labelled.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ") : "";
    name = (el.getAttribute("aria-label") || byId || el.labels?.[0]?.textContent || el.textContent || "").trim();
  }
  return want === undefined ? name : name === want;
}

/** A page of the shipped app with the helpers every case shares; screenshots are named `<prefix>-chromium-…`. */
export function pageTools(page, artifacts, errors, prefix = "public") {
  const t = {
    hash: () => page.evaluate(() => decodeURIComponent(location.hash)),
    async waitHash(want, ms = 30_000) {
      try {
        await page.waitForFunction((w) => decodeURIComponent(location.hash).split("?")[0] === `#${w}`, want, { timeout: ms });
      } catch {
        const shown = await page.evaluate(() => [...document.querySelectorAll("[role=alert], .mv-field__error, .mv-notice")].map((e) => e.textContent).join(" | "));
        throw new Error(`at ${await t.hash()}, wanted ${want}; shown: ${shown}${errors.length ? ` (page: ${errors.join("; ")})` : ""}`);
      }
    },
    text: (s, ms = 15_000) => page.getByText(s, { exact: false }).first().waitFor({ timeout: ms }),
    /** Tab until the focused control has this accessible name; the page is driven from the keyboard. */
    async tabTo(name, max = 40) {
      for (let i = 0; i < max; i++) {
        const got = await page.evaluate(focusedName);
        if (got === name) return;
        await page.keyboard.press("Tab");
      }
      throw new Error(`no control named «${name}» on ${await t.hash()}`);
    },
    /** Waits for the page to put the focus on this control by itself; the hash changes before the page renders. */
    async focused(name, ms = 15_000) {
      try {
        await page.waitForFunction(focusedName, name, { timeout: ms });
      } catch {
        throw new Error(`at ${await t.hash()}, the focus is on «${await page.evaluate(focusedName)}», not «${name}»`);
      }
    },
    async press(name) {
      await t.tabTo(name);
      await page.keyboard.press("Enter");
    },
    async paste(text) {
      await page.evaluate((value) => {
        const data = new DataTransfer();
        data.setData("text/plain", value);
        document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
    },
    async axe(label) {
      if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
      const run = async () => {
        await page.evaluate(() =>
          Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))),
        );
        return page.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ["violations"] });
          return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        });
      };
      // A toast's own timer can start its fade-out while axe measures it: a passing state, so a
      // finding counts only when a second run, once that animation is over, finds it again.
      let found = await run();
      if (found.length) found = await run();
      if (found.length) throw new Error(`${label}: ${found.join(" | ")}`);
    },
    async shoot(name) {
      mkdirSync(artifacts, { recursive: true });
      for (const theme of ["light", "dark"]) {
        await page.evaluate((x) => window.__shell.setPrefs({ theme: x }), theme);
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(80);
        // A dialog or notice is drawn as it ends up, not mid fade-in.
        writeFileSync(join(artifacts, `${prefix}-chromium-${name}-${theme}.png`), await page.screenshot({ fullPage: true, animations: "disabled" }));
      }
      await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    },
    async clearField() {
      await page.keyboard.press("Control+a");
      await page.keyboard.press("Backspace");
    },
  };
  return t;
}

export async function runPublicSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-public-"));
  const contexts = [];
  const open = async (name, { clock = false } = {}) => {
    const context = await chromium.launchPersistentContext(join(work, name), {
      executablePath,
      headless: true,
      viewport: { width: 1280, height: 860 },
      acceptDownloads: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    contexts.push(context);
    if (clock) await context.clock.install();
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    return { page, errors, t: pageTools(page, artifacts, errors) };
  };
  const check = async (name, errors, body) => {
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };

  try {
    // ---- a new user, from the welcome page to the first code ----
    const { page, errors, t } = await open("journey");
    const email = `nueva-${Date.now()}@example.com`;
    let ok = true;
    const step = async (name, body) => {
      if (!ok) return out.push({ name, ok: false, error: "an earlier step failed" });
      const before = out.length;
      await check(name, errors, body);
      ok = out[before].ok;
    };

    await step("welcome: the hero and its three points, then «Crear cuenta» from the keyboard", async () => {
      await t.waitHash("/bienvenida");
      await t.text("Tus códigos de verificación en dos pasos, respaldados y cifrados, en tu teléfono, la web y el navegador.");
      for (const s of ["Todos tus códigos 2FA en un lugar", "Ni nosotros podemos verlos", "Si pierdes el acceso, tu gente te ayuda"]) await t.text(s);
      await t.axe("welcome");
      await t.shoot("1-welcome");
      await t.press("Crear cuenta");
      await t.waitHash("/crear-cuenta");
      await t.focused("Correo electrónico");
    });

    await step("e-mail: an address without a domain ending is refused with nothing sent; a valid one goes on", async () => {
      const before = (await hits("POST /v1/auth/register")) + (await hits("POST /v1/auth/prelogin"));
      await page.keyboard.type("ana@ejemplo");
      await page.keyboard.press("Enter");
      await t.text("Escribe un correo válido, por ejemplo nombre@ejemplo.com.");
      if ((await hits("POST /v1/auth/register")) + (await hits("POST /v1/auth/prelogin")) !== before) throw new Error("the refused address reached the service");
      await t.clearField();
      await page.keyboard.type(email);
      await t.axe("e-mail");
      await t.shoot("2-email");
      await page.keyboard.press("Enter");
      await t.waitHash("/crear-cuenta/contrasena");
      await t.focused("Contraseña maestra");
    });

    await step("password: a weak one is refused, a long phrase with its confirmation creates the account", async () => {
      await page.keyboard.type("nopal");
      await t.tabTo("Confírmala");
      await page.keyboard.type("nopal");
      await page.keyboard.press("Enter");
      await t.text("Usa al menos 12 caracteres y una frase difícil de adivinar.");
      await t.tabTo("Contraseña maestra");
      await t.clearField();
      await page.keyboard.type(PASSWORD);
      await t.text("Muy fuerte · 28 caracteres, 4 palabras");
      await t.tabTo("Confírmala");
      await t.clearField();
      await page.keyboard.type(PASSWORD);
      await t.axe("password");
      await t.shoot("3-password");
      await page.keyboard.press("Enter");
      // The local service switches the Secret Key on, so registration offers it; this account goes without.
      await t.text("¿Quieres una llave extra para tu cuenta?");
      await t.tabTo("Ahora no");
      await page.keyboard.press("Enter");
      await t.waitHash("/crear-cuenta/verificar", 60_000);
    });

    await step("e-mail code: a pasted 7-digit code fills nothing and sends nothing; the mailed code verifies", async () => {
      await t.text(`Enviamos un código de 6 dígitos a ${email}. Vence en 24 horas.`);
      const resend = page.getByRole("button", { name: /^Reenviar en 0:5\d|^Reenviar en 1:00/ });
      if (!(await resend.isDisabled())) throw new Error("resend is enabled at once");
      const code = await mailedCode(email);
      const before = await hits("POST /v1/auth/verify-email");
      await t.paste(`${code}7`);
      await t.text("Pega solo los 6 dígitos del código.");
      if ((await hits("POST /v1/auth/verify-email")) !== before) throw new Error("a 7-digit code was sent");
      await t.axe("verify");
      await t.shoot("4-verify");
      await page.keyboard.type(code);
      await t.waitHash("/crear-cuenta/recuperacion");
    });

    await step("recovery: both ways preselected; with the kit alone «Configurar el kit» leads to the kit", async () => {
      await t.text("Este paso no se puede saltar");
      await t.text("Configurar las dos");
      await t.axe("recovery");
      await t.shoot("5-recovery");
      await t.tabTo("Personas de confianza");
      await page.keyboard.press("Space");
      await t.press("Configurar el kit");
      await t.waitHash("/crear-cuenta/kit");
    });

    await step("kit: the PDF downloads; a wrong ending is refused; the last 4 characters finish the registration", async () => {
      // The hash moves before the page's chunk has rendered.
      await page.locator(".mv-kit__group").first().waitFor({ timeout: 15_000 });
      const groups = await page.locator(".mv-kit__group").allTextContents();
      if (groups.length !== 7) throw new Error(`kit groups ${JSON.stringify(groups)}`);
      const spoken = await page.locator(".mv-kit__groups").getAttribute("aria-label");
      if (!spoken.startsWith(`Código de recuperación: ${[...groups[0]].join(" ")}, `)) throw new Error(`spoken ${spoken}`);
      const [download] = await Promise.all([page.waitForEvent("download"), t.press("Descargar PDF")]);
      if (download.suggestedFilename() !== "Morvalen-kit-de-recuperacion.pdf") throw new Error(download.suggestedFilename());
      const pdf = readFileSync(await download.path(), "latin1");
      if (!pdf.startsWith("%PDF-1.4") || !groups.every((g) => pdf.includes(`(${g})`))) throw new Error("the PDF does not carry the kit code");
      await t.axe("kit");
      await t.shoot("6-kit");
      const code = groups.join("");
      const wrongTail = code.slice(-4) === "ZZZZ" ? "YYYY" : "ZZZZ";
      const bootstraps = await hits("POST /v1/account/bootstrap");
      await t.tabTo("Escribe los últimos 4 caracteres de tu código para confirmar que lo guardaste.");
      await page.keyboard.type(wrongTail);
      await page.keyboard.press("Enter");
      await t.text("No coincide con el final de tu código.");
      if ((await hits("POST /v1/account/bootstrap")) !== bootstraps) throw new Error("a wrong confirmation created the vault");
      await t.clearField();
      await page.keyboard.type(code.slice(-4).toLowerCase());
      await page.keyboard.press("Enter");
      // No passkey here: the step passes on to the first code.
      await t.waitHash("/crear-cuenta/primer-codigo", 60_000);
      if ((await page.evaluate(() => window.__shell.status())) !== "unlocked") throw new Error("not unlocked after the kit");
    });

    await step("first code: a web link is refused and stores nothing; a pasted otpauth link is reviewed, then saved from the review", async () => {
      await t.text("¡Tu bóveda está lista!");
      await t.axe("first code");
      await t.shoot("7-first-code");
      await t.tabTo("Pegar enlace otpauth://");
      await t.paste("https://github.com/login");
      await t.text("Ese QR es un enlace web, no un código de verificación. No lo abrimos.");
      if ((await page.evaluate(() => window.__shell.codes())).length !== 0) throw new Error("a web link stored something");
      await t.paste(LINK);
      await t.waitHash("/codigos/agregar/confirmar");
      if ((await page.evaluate(() => window.__shell.codes())).length !== 0) throw new Error("the link was stored before its review");
      await t.text("Revisa el código");
      await t.axe("first code review");
      await t.shoot("7-first-code-review");
      // Forward from the frame: its search field opens the palette, which Escape closes.
      await t.tabTo("Buscar todo");
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector(".mv-palette"));
      await t.tabTo("Guardar código");
      await page.keyboard.press("Enter");
      await t.text("GitHub guardado");
      await page.waitForFunction(async () => {
        const codes = await window.__shell.codes();
        return codes.length === 1 && codes[0].issuer === "GitHub" && !codes[0].pending;
      }, null, { timeout: 30_000 });
      await t.shoot("8-codes");
    });

    // ---- sign-in ----
    const s = await open("signin", { clock: true });
    const stamp = Date.now();
    const accounts = { a: `a-${stamp}@example.com`, b: `b-${stamp}@example.com`, totp: `totp-${stamp}@example.com`, sk: `sk-${stamp}@example.com` };
    const sent = [];
    s.page.on("request", (r) => {
      if (r.url().endsWith("/v1/account/two-factor/verify")) sent.push(JSON.parse(r.postData() ?? "{}"));
    });
    // A sign-out ends on the welcome page: wait for it, or it lands after the next address the case sets.
    const ensureOut = async () => {
      if ((await s.page.evaluate(() => window.__shell.status())) === "signed_out") return;
      await s.page.evaluate(() => window.__shell.signOut());
      await s.t.waitHash("/bienvenida");
    };
    const signUpOut = async (address, secretKey = false) => {
      await ensureOut();
      if ((await s.page.evaluate(([e, p, k]) => window.__shell.signUp(e, p, k), [address, PASSWORD, secretKey])) !== "unlocked") throw new Error("sign-up failed");
      const key = await s.page.evaluate(() => window.__shell.lastSecretKey);
      await s.page.evaluate(() => window.__shell.signOut());
      return key;
    };
    const fillSignIn = async (address, password) => {
      await s.t.tabTo("Correo");
      await s.t.clearField();
      await s.page.keyboard.type(address);
      await s.t.tabTo("Contraseña maestra");
      await s.t.clearField();
      await s.page.keyboard.type(password);
      await s.page.keyboard.press("Enter");
    };
    const toSignIn = async () => {
      await ensureOut();
      await s.t.waitHash("/bienvenida");
      await s.page.evaluate(() => (location.hash = "#/iniciar-sesion"));
      await s.t.waitHash("/iniciar-sesion");
      await s.page.getByLabel("Correo", { exact: true }).waitFor({ timeout: 15_000 });
    };
    const wrongText = (n) => `No coincide. ${n === 1 ? "Te queda 1 intento" : `Te quedan ${n} intentos`} antes de una pausa. Revisa Bloq Mayús.`;

    await check("wrong passwords count per e-mail; the fifth pauses for the service's wait with the buttons disabled", s.errors, async () => {
      await signUpOut(accounts.a);
      await signUpOut(accounts.b);
      await toSignIn();
      await s.t.axe("sign-in");
      await s.t.shoot("9-sign-in");
      for (const [address, left] of [[accounts.a, 4], [accounts.a, 3], [accounts.b, 4], [accounts.a, 2], [accounts.a, 1]]) {
        await fillSignIn(address, "not the password at all");
        await s.t.text(wrongText(left));
      }
      await fillSignIn(accounts.a, "not the password at all");
      await s.t.text("Pausa por intentos");
      await s.t.text("Intenta de nuevo en 1:00");
      // From here the page's clock moves only when told, so the screenshot and a slow moment of the
      // machine take nothing off the pause.
      await s.page.clock.pauseAt((await s.page.evaluate(() => Date.now())) + 100);
      if (!(await s.page.getByRole("button", { name: "Entrar", exact: true }).isDisabled())) throw new Error("Entrar is enabled during the pause");
      await s.t.shoot("10-sign-in-pause");
      await s.page.clock.fastForward(30_000);
      // About half the pause is left.
      await s.page.getByText(/Intenta de nuevo en 0:(2\d|30)$/).waitFor({ timeout: 5_000 });
      await s.page.clock.fastForward(31_000);
      await s.page.getByRole("button", { name: "Entrar", exact: true }).and(s.page.locator(":enabled")).waitFor({ timeout: 5_000 });
      await s.page.clock.resume();
      await control("POST", "/__control/clock", { advanceMs: 61_000 });
      await fillSignIn(accounts.a, PASSWORD);
      await s.t.waitHash("/codigos", 60_000);
      await s.page.evaluate(() => window.__shell.signOut());
    });

    await check("a 429 without a wait pauses 60 s", s.errors, async () => {
      await toSignIn();
      await control("POST", "/__control/failures", { path: "/v1/auth/login", method: "POST", status: 429, code: "RATE_LIMITED" });
      await fillSignIn(accounts.b, PASSWORD);
      await s.t.text("Intenta de nuevo en 1:00");
      await s.page.clock.fastForward(61_000);
      await s.page.getByRole("button", { name: "Entrar", exact: true }).and(s.page.locator(":enabled")).waitFor({ timeout: 5_000 });
    });

    await check("two-factor: a 7-digit paste is refused, a wrong code tells the attempts left, «123 456» goes as «123456» and signs in", s.errors, async () => {
      await ensureOut();
      await s.page.evaluate(([e, p]) => window.__shell.signUp(e, p), [accounts.totp, PASSWORD]);
      const secret = await s.page.evaluate((p) => window.__shell.startTotp(p), PASSWORD);
      const recovery = await s.page.evaluate((c) => window.__shell.enableTotp(c), await totp(secret));
      await s.page.evaluate(() => window.__shell.signOut());
      await toSignIn();
      await fillSignIn(accounts.totp, PASSWORD);
      await s.t.text("Abre tu app de autenticación y escribe el código de 6 dígitos de Morvalen para");
      await s.t.axe("two-factor");
      await s.t.shoot("11-two-factor");
      await s.t.tabTo("Código de tu app de autenticación");
      await s.t.paste("1234567");
      await s.t.text("Escribe los 6 dígitos de tu app.");
      if (sent.length !== 0) throw new Error("a 7-digit code was sent");
      await s.page.keyboard.type("000000");
      await s.page.keyboard.press("Enter");
      await s.t.text("El código no coincide. Usa el que muestra ahora tu app (cambia cada 30 s). Te quedan 4 intentos.");
      if ((await s.page.getByLabel("Código de tu app de autenticación").inputValue()) !== "") throw new Error("the field kept the wrong code");
      const code = await totp(secret, 30);
      await s.page.keyboard.type(`${code.slice(0, 3)} ${code.slice(3)}`);
      await s.page.keyboard.press("Enter");
      await s.t.waitHash("/codigos", 60_000);
      const last = sent.at(-1);
      if (last.method !== "totp" || last.code !== code) throw new Error(`sent ${JSON.stringify(last)}`);
      await s.page.evaluate(() => window.__shell.signOut());

      // A recovery code typed in lower case with a blank goes upper-cased as five, "-", five.
      await toSignIn();
      await fillSignIn(accounts.totp, PASSWORD);
      // The password's hash runs off the page: the sign-in page stays live until the step shows.
      await s.t.text("Abre tu app de autenticación y escribe el código de 6 dígitos de Morvalen para");
      await s.t.press("Usar un código de recuperación");
      await s.t.tabTo("Código de recuperación");
      const typed = recovery[0].replace("-", " ").toLowerCase();
      await s.page.keyboard.type(typed);
      await s.page.keyboard.press("Enter");
      await s.t.waitHash("/codigos", 60_000);
      const rec = sent.at(-1);
      if (rec.method !== "recovery" || rec.code !== recovery[0].toUpperCase()) throw new Error(`sent ${JSON.stringify(rec)} for ${typed}`);
      await s.page.evaluate(() => window.__shell.signOut());
    });

    await check("Secret Key step: a typo and a newer version are told before anything is sent; the right key signs in", s.errors, async () => {
      const key = await signUpOut(accounts.sk, true);
      if (!key?.startsWith("Q2-")) throw new Error(`secret key ${key}`);
      await toSignIn();
      await fillSignIn(accounts.sk, PASSWORD);
      await s.t.text("Esta cuenta usa Secret Key. Pásala desde otro dispositivo tuyo o escríbela de tu kit de recuperación.");
      // The two ways are radio buttons: the arrow picks the second.
      await s.t.tabTo("Escanear desde otro dispositivo");
      await s.page.keyboard.press("ArrowDown");
      await s.t.tabTo("Secret Key");
      const body = key.slice(3);
      // One symbol inside the key changed: the check symbol no longer fits.
      const typo = `Q2-${body.slice(0, 8)}${body[8] === "0" ? "1" : "0"}${body.slice(9)}`;
      const logins = await hits("POST /v1/auth/login");
      for (const [text, want] of [
        [typo, "Esta Secret Key tiene un error de escritura. Revisa cada letra."],
        [`Q3-${body}`, "Esta Secret Key es de una versión más nueva de Morvalen. Actualiza la app."],
        ["hola", "Eso no parece una Secret Key. Empieza con Q2-."],
      ]) {
        await s.t.clearField();
        await s.page.keyboard.type(text);
        await s.page.keyboard.press("Enter");
        await s.t.text(want);
      }
      if ((await hits("POST /v1/auth/login")) !== logins) throw new Error("a bad Secret Key was sent");
      await s.t.axe("secret key");
      await s.t.shoot("12-secret-key");
      await s.t.clearField();
      await s.page.keyboard.type(key.toLowerCase());
      await s.page.keyboard.press("Enter");
      await s.t.waitHash("/codigos", 60_000);
    });
    await check("the passkeys page says this app holds none and leads back to security", s.errors, async () => {
      await s.page.evaluate(() => (location.hash = "#/ajustes/seguridad/passkeys"));
      await s.t.waitHash("/ajustes/seguridad/passkeys");
      await s.t.text("Las passkeys no están disponibles en este navegador o en esta app. Usa la web en Chrome, Edge o Safari actualizados.");
      await s.t.text("Si cambias tu contraseña maestra o recuperas tu cuenta, borramos todas tus passkeys de inicio de sesión");
      if ((await s.page.getByRole("heading", { level: 1 }).innerText()) !== "Iniciar sesión con passkey") throw new Error("title");
      if ((await s.page.locator(".mv-pagehead__back").getAttribute("href")) !== "#/ajustes/seguridad") throw new Error("back link");
      await s.t.axe("passkeys");
      await s.t.shoot("13-passkeys");
    });
    await check("lock screen: a wrong password tells the attempts left, the right one goes back to the page it locked on", s.errors, async () => {
      await s.page.evaluate(() => window.__shell.lock());
      await s.t.waitHash("/desbloquear");
      await s.page.getByRole("heading", { name: "Morvalen está bloqueado" }).waitFor({ timeout: 15_000 });
      await s.t.text(accounts.sk);
      await s.t.focused("Contraseña maestra");
      await s.t.axe("lock screen");
      await s.t.shoot("14-lock-screen");
      await s.page.keyboard.type("not the password at all");
      await s.page.keyboard.press("Enter");
      await s.t.text("No coincide. Te quedan 4 intentos antes de una pausa.", 60_000);
      await s.t.focused("Contraseña maestra");
      // The unlock's Argon2id runs in a worker of its own, which ends with it (its 64 MiB go too).
      const workers = [];
      const onWorker = (w) => workers.push(new Promise((ended) => w.on("close", ended)));
      s.page.on("worker", onWorker);
      await s.page.keyboard.type(PASSWORD);
      await s.page.keyboard.press("Enter");
      await s.t.waitHash("/ajustes/seguridad/passkeys", 60_000);
      s.page.off("worker", onWorker);
      if (workers.length !== 1) throw new Error(`the unlock made ${workers.length} workers, not one`);
      await Promise.race([workers[0], new Promise((_, fail) => setTimeout(() => fail(new Error("the unlock's worker did not end")), 10_000))]);
    });
    await check("the desktop sign-in: its own wrong-password text, then the codes", s.errors, async () => {
      await ensureOut();
      await s.page.evaluate(() => (location.hash = "#/entrar"));
      await s.t.waitHash("/entrar");
      await s.t.text("Si es la primera vez que entras desde este equipo, avisaremos a tus otros dispositivos.");
      await s.page.getByLabel("Correo", { exact: true }).waitFor({ timeout: 15_000 });
      await s.t.axe("desktop sign-in");
      await s.t.shoot("15-desktop-sign-in");
      await control("POST", "/__control/clock", { advanceMs: 61_000 });
      await fillSignIn(accounts.b, "not the password at all");
      await s.t.text("Correo o contraseña incorrectos.", 60_000);
      if ((await s.page.getByLabel("Contraseña maestra", { exact: true }).inputValue()) !== "") throw new Error("the password stayed in its field");
      await fillSignIn(accounts.b, PASSWORD);
      await s.t.waitHash("/codigos", 60_000);
    });
  } catch (e) {
    out.push({ name: "the public pages did not run", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    for (const c of contexts) await c.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
