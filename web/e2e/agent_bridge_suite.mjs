// The desktop window's SSH agent and extension pages in Debian's Chromium, from the keyboard, over
// the scripted native side: the agent page switched on, an approval answered with "Recordar", the
// extension page's switches and "Quitar", a pairing prompt, and the shortcut rows as a Wayland
// session shows them; each checked with axe and shot in both themes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pageTools } from "./public_suite.mjs";

const PASSWORD = "correct horse battery staple";

export async function runAgentBridgeSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-agent-"));
  let context;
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
    const t = pageTools(page, artifacts, errors, "desktop");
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
    // Tabbing starts at the page's back link: the app bar's search field opens the search palette on focus.
    const fromPageHead = () => page.locator(".mv-pagehead__back").focus();
    const sent = (command) => page.evaluate((c) => window.__shell.sent(c), command);

    await page.goto(`${baseUrl}e2e/shell.html?shell=scripted#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`agente-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`sign-up ended ${status}`);

    await check("SSH agent page: the switch from the keyboard starts the agent and says so", async () => {
      await go("/ajustes/ssh");
      await page.getByRole("heading", { name: "Agente SSH" }).waitFor({ timeout: 15_000 });
      await t.text("Con Contraseñas bloqueado el agente no lista ni firma.");
      await page.waitForFunction(() => document.querySelector("[role=switch]")?.disabled === false, null, { timeout: 15_000 });
      await fromPageHead();
      await t.tabTo("Usar Morvalen como agente SSH");
      await page.keyboard.press("Space");
      await t.text("Agente SSH activado");
      if ((await page.getByRole("switch").getAttribute("aria-checked")) !== "true") throw new Error("the switch stayed off");
      await t.axe("ssh agent page");
      await t.shoot("ssh-agent-page");
    });

    await check("SSH approval: «Recordar…» with Space, «Aprobar» with Enter; the next request is refused with Escape", async () => {
      await page.evaluate(() =>
        window.__shell.dispatch("ssh:approve-request", { requestId: 7, app: "/usr/bin/ssh", fingerprint: "SHA256:8n2mJwq3cM3lXw7Gk0d3Yl8cVt0k6Qe4y6l3rWfXb1U", title: "Servidor de prueba" }),
      );
      await page.getByRole("dialog", { name: "¿Autorizar esta firma SSH?" }).waitFor({ timeout: 15_000 });
      await t.text("Programa que pide la firma: /usr/bin/ssh");
      await t.axe("ssh approval");
      await t.shoot("ssh-approval");
      await t.tabTo("Recordar para este programa y esta llave hasta que se bloquee");
      await page.keyboard.press("Space");
      await t.tabTo("Aprobar");
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 15_000 });
      await page.evaluate(() => window.__shell.dispatch("ssh:approve-request", { requestId: 8, app: "/usr/bin/git", fingerprint: "SHA256:x", title: "Servidor de prueba" }));
      await page.getByRole("dialog").waitFor({ timeout: 15_000 });
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 15_000 });
      const answers = JSON.stringify(await sent("ssh_agent_approve_answer"));
      const want = JSON.stringify([
        { requestId: 7, allow: true, remember: true },
        { requestId: 8, allow: false, remember: false },
      ]);
      if (answers !== want) throw new Error(`answered ${answers}`);
    });

    await check("extension page: the pairing listed with its dates, «Quitar» from the keyboard, the sign-in switch follows unlock", async () => {
      await go("/ajustes/extension");
      await page.getByRole("heading", { name: "Extensión del navegador" }).waitFor({ timeout: 15_000 });
      await t.text("Códigos y Contraseñas · desde 4 mar 2026 · último uso 1 dic 2026");
      await t.axe("extension page");
      await t.shoot("extension-page");
      await fromPageHead();
      await t.press("Quitar Extensión de Firefox");
      await t.text("Vinculación quitada");
      await t.text("Ninguna. Para vincular, abre la extensión de Morvalen");
      await fromPageHead();
      await t.tabTo("Desbloquear la extensión con esta app");
      await page.keyboard.press("Space");
      await t.text("Desbloqueo de la extensión desactivado");
      await page.waitForFunction(() => {
        const [, signin] = document.querySelectorAll("[role=switch]");
        return signin?.disabled === true && signin.getAttribute("aria-checked") === "false" && !document.body.innerText.includes("Extensiones vinculadas");
      }, null, { timeout: 15_000 });
      if (JSON.stringify(await sent("ext_pairing_revoke")) !== JSON.stringify([{ id: "p1" }])) throw new Error("revoke not sent");
    });

    await check("pairing prompt: its texts, and «Permitir» from the keyboard answers it", async () => {
      await page.evaluate(() => window.__shell.dispatch("ext:pair-request", { requestId: 3, browser: "Edge" }));
      await page.getByRole("dialog", { name: "¿Permitir que la extensión de Edge se desbloquee con Morvalen para escritorio?" }).waitFor({ timeout: 15_000 });
      await t.text("Si no fuiste tú quien lo pidió desde la extensión, elige «No permitir».");
      await t.axe("pairing prompt");
      await t.shoot("pairing-prompt");
      await t.tabTo("Permitir");
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 15_000 });
      if (JSON.stringify(await sent("ext_pair_answer")) !== JSON.stringify([{ requestId: 3, allow: true }])) throw new Error("answer not sent");
    });

    await check("shortcuts in a Wayland session: what the desktop bound, unassigned, or only in Morvalen's windows", async () => {
      const shortcuts = page.locator(".dk-shortcuts");
      const rows = () => shortcuts.locator("li").allInnerTexts();
      await page.evaluate(() =>
        window.__shell.setShortcuts(
          { accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T", reach: "desktop", trigger: "Control+Alt+J", triggerText: "Ctrl+Alt+J" },
          { accelerator: "CommandOrControl+Shift+Space", preferred: "CommandOrControl+Shift+Space", available: true, reach: "desktop", trigger: null, triggerText: null },
        ),
      );
      await go("/ajustes/dispositivos");
      await shortcuts.getByText("Sin asignar en el escritorio").waitFor({ timeout: 15_000 });
      await shortcuts.locator('[aria-label="Ctrl + Alt + J"]').waitFor({ timeout: 15_000 });
      // The earlier pages' notices would cover the rows in the pictures.
      await page.waitForFunction(() => document.querySelectorAll(".mv-toast").length === 0, null, { timeout: 20_000 });
      await t.axe("shortcuts bound by the desktop");
      await t.shoot("shortcuts-desktop");

      // The desktop offers no shortcuts: the app's own windows still hear them, and the rows say so.
      await page.evaluate(() =>
        window.__shell.setShortcuts(
          { accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T", reach: "window" },
          { accelerator: "CommandOrControl+Shift+Space", preferred: "CommandOrControl+Shift+Space", available: true, reach: "window" },
        ),
      );
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForFunction(
        () => document.querySelectorAll(".dk-shortcuts li").length === 2 && [...document.querySelectorAll(".dk-shortcuts li")].every((li) => li.innerText.includes("Este escritorio no ofrece atajos globales")),
        null,
        { timeout: 15_000 },
      );
      await t.text("Este escritorio no ofrece atajos globales: el atajo solo funciona con Morvalen en primer plano.");
      if ((await rows()).some((r) => r.includes("Sin asignar"))) throw new Error("a window-only shortcut reads as unassigned");
      await t.axe("shortcuts without the desktop's");
      await t.shoot("shortcuts-window");
      await page.evaluate(() => window.__shell.setShortcuts(null, null));
    });
  } catch (e) {
    out.push({ name: "the agent and bridge pages did not run", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await context?.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
