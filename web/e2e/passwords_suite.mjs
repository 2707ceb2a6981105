// The passwords space's access screens in Chromium against the local account service, from the
// keyboard: the set-up in its own mode (mismatched passwords refused before any request, the kit
// confirmed by its last block), the lock and the unlock with the pause after five failures, the
// recovery chooser and the reset's word; then a combined space opened by the codes unlock.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { control, hits, pageTools } from "./public_suite.mjs";

const PASSWORD = "correct horse battery staple";
const SECOND = "otra clave larga para contraseñas 2026";
const NEW = "una segunda clave nueva y larga 2026";

/**
 * The page's requests to the service go through a network that goes down the moment an answer is
 * lost (the service applied the request and closed the connection), until `down` is set false.
 */
async function lossyNetwork(page) {
  const net = { down: false };
  await page.route("http://localhost:8787/v1/**", async (route) => {
    if (net.down) return route.abort("internetdisconnected");
    const answer = await route.fetch().catch(() => null);
    if (!answer) {
      net.down = true;
      return route.abort("connectionclosed");
    }
    return route.fulfill({ response: answer });
  });
  return net;
}

/** Moves the focus to the control named `label`, back through the form first, then forward. */
async function reach(page, t, label) {
  // Back only within the page's own content: the frame's search opens the palette when it takes the focus.
  const inside = () => page.evaluate(() => !!document.activeElement?.closest(".pw-page, .pw-gate, [role=dialog], [role=alertdialog]"));
  for (let i = 0; i < 8 && (await inside()); i++) {
    if ((await page.evaluate(() => document.activeElement?.labels?.[0]?.textContent ?? "")) === label) return;
    await page.keyboard.press("Shift+Tab");
  }
  if (!(await inside())) await page.keyboard.press("Tab");
  await t.tabTo(label);
}

async function fill(page, t, label, text) {
  await reach(page, t, label);
  await t.clearField();
  await page.keyboard.type(text);
}

export async function runPasswordsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-passwords-"));
  const contexts = [];
  const open = async (name) => {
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
    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`claves-${name}-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`signed up as ${status}`);
    await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
    await page.evaluate(() => window.__shell.refreshConfig());
    return { page, errors, t: pageTools(page, artifacts, errors, "passwords") };
  };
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
    const { page, errors, t } = await open("separated");
    const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
    const typeIn = (label, text) => fill(page, t, label, text);

    await step("the frame's «Contraseñas» leads to the set-up, whose mode step is reached from the keyboard", errors, async () => {
      await go("#/codigos");
      await t.press("Contraseñas");
      await t.waitHash("/contrasenas/activar");
      await t.text("¿Cómo quieres proteger tus contraseñas?");
      await t.text("Recomendado");
      await t.axe("set-up mode");
      await t.shoot("1-setup-mode");
      await t.press("Continuar");
      await t.text("Al menos 12 caracteres y distinta a la de Códigos.");
    });

    await step("mismatched passwords are refused on the page, without a request", errors, async () => {
      const before = await hits("POST /v1/spaces");
      await typeIn("Segunda contraseña maestra", SECOND);
      await typeIn("Repite la contraseña", SECOND + "!");
      await typeIn("Contraseña maestra de Códigos", PASSWORD);
      await page.keyboard.press("Enter");
      await t.text("Las contraseñas no coinciden.");
      await t.axe("set-up password");
      await t.shoot("2-setup-mismatch");
      if ((await hits("POST /v1/spaces")) !== before) throw new Error("the set-up was sent");
    });

    let last = "";
    await step("the kit of the space is shown, a wrong last block is refused and the right one finishes", errors, async () => {
      await typeIn("Repite la contraseña", SECOND);
      await page.keyboard.press("Enter");
      await t.text("Kit de recuperación · Contraseñas", 60_000);
      await t.text("Es distinto del kit de Códigos.");
      const groups = await page.locator(".mv-kit__group").allTextContents();
      last = groups[groups.length - 1];
      if (!/^[0-9A-Z*~$=]{3,4}$/.test(last ?? "")) throw new Error(`kit groups ${groups.join("-")}`);
      // The blocks never leave one alone on a row of its own.
      const rows = await page.locator(".mv-kit__group").evaluateAll((els) => Object.values(els.reduce((m, e) => ({ ...m, [e.offsetTop]: (m[e.offsetTop] ?? 0) + 1 }), {})));
      if (rows.length > 1 && rows.includes(1)) throw new Error(`the kit's blocks in rows of ${rows.join(", ")}`);
      await t.axe("kit");
      await t.shoot("3-setup-kit");
      await typeIn("Para confirmar, escribe el último bloque del kit", last === "AAA" ? "bbb" : "aaa");
      await page.keyboard.press("Enter");
      await t.text("Ese no es el último bloque. Revisa tu kit.");
      await typeIn("Para confirmar, escribe el último bloque del kit", last.toLowerCase());
      await page.keyboard.press("Enter");
      await t.text("Contraseñas está listo");
      await t.shoot("4-setup-done");
      await t.press("Ir a Contraseñas");
      await t.waitHash("/contrasenas");
    });

    await step("«Bloquear» locks the space and shows its unlock screen in place", errors, async () => {
      await t.press("Bloquear");
      await t.text("Escribe la segunda contraseña maestra.");
      await t.waitHash("/contrasenas");
      await t.axe("unlock");
      await t.shoot("5-unlock");
    });

    await step("five wrong passwords pause the field with a countdown; the pause holds", errors, async () => {
      for (let i = 1; i <= 5; i++) {
        await page.getByLabel("Segunda contraseña maestra", { exact: true }).and(page.locator(":enabled")).waitFor({ timeout: 30_000 });
        await typeIn("Segunda contraseña maestra", `equivocada ${i}`);
        await page.keyboard.press("Enter");
        await t.text("La contraseña no es correcta.", 60_000);
      }
      await t.text("Cada error alarga la espera.", 30_000);
      const paused = await page.getByText(/^Intenta de nuevo en 0:(2\d|30)\. Cada error alarga la espera\.$/).count();
      if (paused !== 1) throw new Error("no countdown");
      if (!(await page.getByLabel("Segunda contraseña maestra", { exact: true }).isDisabled())) throw new Error("the field is enabled during the pause");
      await t.shoot("6-unlock-paused");
    });

    await step("the recovery chooser offers the kit, and the reset asks for exactly «RESTABLECER»", errors, async () => {
      await go("#/contrasenas/recuperar");
      await t.text("Tu contraseña de Códigos y tus códigos no cambian. Elige cómo recuperar Contraseñas.");
      await t.text("No configuraste personas de confianza para Contraseñas");
      await t.axe("recovery chooser");
      await t.shoot("7-recovery");
      await t.press("No tengo mi kit ni personas de confianza");
      await t.text("Restablecer borra todas tus contraseñas guardadas");
      await t.focused("Escribe RESTABLECER para confirmar");
      await page.keyboard.type("restablecer");
      await typeIn("Contraseña maestra de Códigos", PASSWORD);
      const erase = page.getByRole("button", { name: "Borrar y empezar de nuevo" });
      if (!(await erase.isDisabled())) throw new Error("a lower-case word is accepted");
      await typeIn("Escribe RESTABLECER para confirmar", "RESTABLECER");
      if (await erase.isDisabled()) throw new Error("the exact word is refused");
      await t.axe("reset dialog");
      await t.shoot("8-reset");
      await page.keyboard.press("Escape");
    });

    await step("after the pause the right password opens the space where it was locked", errors, async () => {
      await go("#/contrasenas");
      await page.getByLabel("Segunda contraseña maestra", { exact: true }).and(page.locator(":enabled")).waitFor({ timeout: 45_000 });
      await typeIn("Segunda contraseña maestra", SECOND);
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Bloquear", exact: true }).waitFor({ timeout: 60_000 });
      await t.waitHash("/contrasenas");
    });

    await step("the recovery settings of a separated space; a contacts request the service no longer knows has expired", errors, async () => {
      await go("#/contrasenas/ajustes/recuperacion");
      await t.text("Contraseñas tiene su propia recuperación. Lo que configures aquí no cambia la de Códigos.");
      await t.text("Sin configurar");
      await t.text("Kit de Contraseñas activo");
      await t.axe("recovery settings");
      await t.shoot("11-recovery-settings");
      // A request kept by this browser whose token the service does not know.
      await page.evaluate(() => {
        const b = (n) => btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(n)))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
        const when = new Date().toISOString();
        const state = { scope: "passwords", email: "", userId: "", requestId: b(16), pkEphemeral: b(32), skEphemeral: b(32), token: "lost", mode: "circle", k: 2, n: 3, waitHours: 0, createdAt: when, waitUntil: when, expiresAt: when, status: "pending" };
        localStorage.setItem("tavimoro.socialRecovery.passwords", JSON.stringify(state));
      });
      await go("#/contrasenas/recuperar/contactos");
      await t.text("La solicitud venció", 30_000);
      await t.axe("contacts recovery ended");
      await t.shoot("12-contacts-recovery-expired");
    });

    ok = true;
    const combined = await open("combined");
    const c = combined.t;
    const cgo = (hash) => combined.page.evaluate((h) => (location.hash = h), hash);
    await step("a combined space is set up after the warning is accepted, and locking it locks the codes", combined.errors, async () => {
      await cgo("#/contrasenas/activar");
      await c.text("¿Cómo quieres proteger tus contraseñas?");
      // Tab reaches the chosen mode; the arrow keys move the choice within the group.
      for (let i = 0; i < 20 && !(await combined.page.evaluate(() => document.activeElement?.getAttribute("type") === "radio")); i++) await combined.page.keyboard.press("Tab");
      await combined.page.keyboard.press("ArrowDown");
      if (!(await combined.page.getByRole("radio", { name: /Un solo acceso/ }).isChecked())) throw new Error("the combined mode is not chosen");
      await c.press("Continuar");
      await c.text("Un solo secreto para los dos factores");
      await c.tabTo("Entiendo el riesgo de usar un solo acceso");
      await combined.page.keyboard.press("Space");
      await c.tabTo("Mejor genera un kit nuevo de Códigos");
      await combined.page.keyboard.press("Space");
      await c.axe("combined warning");
      await c.shoot("9-combined-warning");
      await c.press("Activar Contraseñas");
      await c.text("Genera un kit nuevo de Códigos para que también recupere Contraseñas.", 30_000);
      await c.shoot("10-combined-codes-kit");
      await cgo("#/contrasenas");
      await combined.page
        .getByRole("button", { name: "Bloquear", exact: true })
        .waitFor({ timeout: 30_000 })
        .catch(async (e) => {
          throw new Error(`${e.message}: ${await c.hash()} ${await combined.page.locator("main, .mv-bare").first().innerText()}`);
        });
      await c.press("Bloquear");
      await c.waitHash("/desbloquear");
    });

    await step("with the codes locked, a passwords page goes to the lock screen and returns after the codes unlock", combined.errors, async () => {
      await cgo("#/contrasenas/bovedas");
      await c.waitHash("/desbloquear");
      await c.focused("Contraseña maestra");
      await combined.page.keyboard.type(PASSWORD);
      await combined.page.keyboard.press("Enter");
      await c.waitHash("/contrasenas/bovedas", 60_000);
      await combined.page.getByRole("button", { name: "Bloquear", exact: true }).waitFor({ timeout: 30_000 });
    });

    await step("the split of a combined space says what changes and waits for the acknowledgement", combined.errors, async () => {
      await cgo("#/contrasenas/separar");
      await c.text("Contraseñas tendrá su propia contraseña maestra y su propio kit de recuperación.");
      if (!(await combined.page.getByRole("button", { name: "Separar Contraseñas" }).isDisabled())) throw new Error("the split goes without the acknowledgement");
      await c.axe("split");
      await c.shoot("13-split");
    });

    const ctype = (label, text) => fill(combined.page, c, label, text);
    await step("a split whose commit answer is lost stops with a way on; the other pages lead back to it, and «Continuar» shows the kit the service took", combined.errors, async () => {
      const net = await lossyNetwork(combined.page);
      await control("POST", "/__control/drop-answers", { method: "POST", path: "/v1/spaces/*/migrations/*/commit", nth: 1, times: 1 });
      await c.tabTo("Entiendo lo que cambia");
      await combined.page.keyboard.press("Space");
      await ctype("Nueva segunda contraseña maestra", NEW);
      await ctype("Repite la contraseña", NEW);
      await ctype("Contraseña maestra de Códigos", PASSWORD);
      await c.press("Separar Contraseñas");
      await c.text("La separación no terminó. Tu modo anterior sigue funcionando: puedes continuar o cancelar.", 60_000);
      await c.axe("split stopped");
      await c.shoot("14-split-stopped");
      net.down = false;
      await cgo("#/contrasenas/bovedas");
      await c.text("Tienes una separación sin terminar", 30_000);
      await c.axe("pending split banner");
      await c.shoot("15-split-pending-banner");
      await c.press("Continuar");
      await c.waitHash("/contrasenas/separar");
      await c.text("Escribe otra vez la nueva segunda contraseña maestra para continuar.");
      await ctype("Segunda contraseña maestra", NEW);
      await c.press("Continuar");
      await c.text("Para confirmar, escribe el último bloque del kit", 60_000);
      const last = await combined.page.locator(".mv-kit__group").last().innerText();
      await ctype("Para confirmar, escribe el último bloque del kit", last.trim());
      await combined.page.keyboard.press("Enter");
      await c.text("Contraseñas ya tiene su propia contraseña maestra", 30_000);
      await combined.page.unroute("http://localhost:8787/v1/**");
    });

    await step("a merge keeping the second password whose codes password change lost its answer asks both passwords again and goes on to a new codes kit", combined.errors, async () => {
      const net = await lossyNetwork(combined.page);
      await cgo("#/contrasenas/unir");
      await c.text("¿Qué contraseña maestra quieres conservar?", 30_000);
      for (let i = 0; i < 20 && !(await combined.page.evaluate(() => document.activeElement?.getAttribute("type") === "radio")); i++) await combined.page.keyboard.press("Tab");
      await combined.page.keyboard.press("ArrowDown");
      if (!(await combined.page.getByRole("radio", { name: /La de Contraseñas/ }).isChecked())) throw new Error("the second password is not chosen");
      await c.tabTo("Entiendo el riesgo de usar un solo acceso");
      await combined.page.keyboard.press("Space");
      await ctype("Contraseña maestra de Códigos", PASSWORD);
      await ctype("Segunda contraseña maestra", NEW);
      await control("POST", "/__control/drop-answers", { method: "POST", path: "/v1/account/password", nth: 1, times: 1 });
      await c.press("Unir en un solo acceso");
      await c.text("Escribe otra vez tus dos contraseñas maestras para continuar o cancelar", 60_000);
      await c.axe("merge asks both passwords");
      await c.shoot("16-merge-both-passwords");
      net.down = false;
      await ctype("Contraseña maestra de Códigos", PASSWORD);
      await ctype("Segunda contraseña maestra", NEW);
      await c.press("Continuar");
      await c.text("Genera un kit nuevo de Códigos para que también recupere Contraseñas.", 60_000);
      await ctype("Contraseña maestra (la que conservaste)", NEW);
      await combined.page.keyboard.press("Enter");
      await c.text("Tu kit nuevo cubre Códigos y Contraseñas. Los anteriores ya no sirven.", 60_000);
      await c.press("Ya guardé mi kit");
      await c.text("Listo: un solo acceso para Códigos y Contraseñas", 30_000);
      await combined.page.unroute("http://localhost:8787/v1/**");
    });
  } catch (e) {
    out.push({ name: "the passwords suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    for (const context of contexts) await context.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
