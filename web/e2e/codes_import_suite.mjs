// The import and export pages of the codes space in Chromium against the local account service:
// files of other apps written from their formats, a slow derivation that leaves the page
// answering, folder planning under a quota, bad files, the hub's hand-over, our own export read
// back, and a Google export scanned by the fake camera out of order.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { base32 } from "./codes_suite.mjs";
import { writeQrVideoSequence } from "./trust_suite.mjs";
import { expectWindowed } from "./windowed_list.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = join(here, "../src/sdk/codes/testdata/foreign_exports.py");
const PASSWORD = "correct horse battery staple";
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

/** A file of another app, written by the script from the format's description. */
export const written = (request) => execFileSync("/usr/bin/python3", [SCRIPT], { input: JSON.stringify(request) }).toString();

const entry = (issuer, group, secret = base32(randomBytes(20))) => ({ type: "totp", name: "ana", issuer, group, info: { secret, algo: "SHA1", digits: 6, period: 30 } });

export async function runCodesImportSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-import-"));
  try {
    const browser = await chromium.launch({ executablePath, headless: true, args: ARGS });
    try {
      await runFiles(browser, out, work, baseUrl, artifacts);
    } finally {
      await browser.close().catch(() => undefined);
    }
    await runGoogleCamera(chromium, executablePath, out, work, baseUrl, artifacts);
  } catch (e) {
    out.push({ name: "the import suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}

async function signedIn(browser, baseUrl, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${baseUrl}e2e/shell.html`);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
  const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`${name}-${Date.now()}@example.com`, PASSWORD]);
  if (status !== "unlocked") throw new Error(`status ${status}`);
  await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
  return { context, page, errors };
}

function checker(out, errors) {
  return async (name, run) => {
    try {
      await run();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };
}

async function runFiles(browser, out, work, baseUrl, artifacts) {
  const { context, page, errors } = await signedIn(browser, baseUrl, "import");
  const check = checker(out, errors);
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const shoot = async (name) => {
    mkdirSync(artifacts, { recursive: true });
    await page.evaluate(() => document.fonts.ready);
    writeFileSync(join(artifacts, name), await page.screenshot({ fullPage: true, animations: "disabled" }));
  };
  const filePage = async (source, title) => {
    await go(`#/codigos/importar/archivo/${source}`);
    await page.getByRole("heading", { name: title }).waitFor({ timeout: 10_000 });
  };
  const choose = (path) => page.locator('input[type=file][aria-label="Elegir archivo"]').setInputFiles(path);
  const file = (name, text) => {
    const path = join(work, name);
    writeFileSync(path, text);
    return path;
  };
  const count = () => page.evaluate(() => window.__shell.codeCount());
  const review = () => page.getByRole("heading", { name: "Revisa antes de importar" }).waitFor({ timeout: 60_000 });

  const db = (entries) => ({ version: 3, groups: [], entries });
  const small = file("aegis-small.json", written({ kind: "aegis", db: db([entry("Uno", "Bancos"), entry("Dos", "")]), passwords: ["una clave cualquiera"], n: 1024 }));

  await check("an encrypted Aegis file asks for its password; a wrong one keeps the field with its text; the right one opens the review", async () => {
    await filePage("aegis", "Importar de Aegis");
    await page.getByText("Elige el archivo que exportaste desde Aegis. Lo abrimos solo en este dispositivo; nada sale hasta que confirmes.").waitFor();
    await choose(small);
    await page.getByRole("heading", { name: "Este archivo está protegido" }).waitFor({ timeout: 20_000 });
    await page.getByText("Escribe la contraseña que elegiste al exportarlo en Aegis. No es tu contraseña de Morvalen. Lo abrimos solo en este dispositivo.").waitFor();
    await page.getByText(/ · cifrado con contraseña$/).waitFor();
    const field = page.getByLabel("Contraseña del archivo");
    await field.fill("otra clave");
    await page.keyboard.press("Enter");
    await page.getByText("No pudimos abrirlo con esa contraseña. Revisa mayúsculas.").waitFor({ timeout: 30_000 });
    if (!(await field.isVisible())) throw new Error("the password field went away");
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-import-password-chromium-${theme}.png`);
    }
    await field.fill("una clave cualquiera");
    await page.getByRole("button", { name: "Abrir archivo" }).click();
    await review();
    if ((await field.count()) !== 0) throw new Error("the password field is still there");
    await page.getByText("→ Bancos").waitFor();
  });

  await check("the review, from the keyboard alone, imports the chosen codes and the result page says so", async () => {
    const before = await count();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-import-review-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    await page.getByRole("checkbox", { name: "Importar Dos" }).focus();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Importar 1 código", exact: true }).waitFor();
    let name = "";
    for (let i = 0; i < 30 && name !== "Importar 1 código"; i++) {
      await page.keyboard.press("Tab");
      name = await page.evaluate(() => document.activeElement?.textContent ?? "");
    }
    if (name !== "Importar 1 código") throw new Error("Tab never reached the import button");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Importamos 1 código" }).waitFor({ timeout: 20_000 });
    await page.getByText("Ya están cifrados en Personal, desde Aegis.").waitFor();
    await page.getByText("1 código no seleccionado").waitFor();
    await page.getByText("Al terminar, borra la exportación de la otra app: quien la tenga puede generar tus códigos.").waitFor();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-import-result-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    await page.waitForFunction((b) => window.__shell.codeCount() === b + 1, before, { timeout: 10_000 });
    const stored = (await page.evaluate(() => window.__shell.codeDetails())).find((c) => c.issuer === "Uno");
    if (JSON.stringify(stored?.folderPath) !== '["Bancos"]') throw new Error(`stored at ${JSON.stringify(stored)}`);
  });

  // Seconds of scrypt in the worker: the page must keep answering, and show how far it got. Four
  // passes of 256 MiB: one pass ends within a second on a quiet machine, too soon to show anything.
  const slow = file("aegis-slow.json", written({ kind: "aegis", db: db([entry("Lento", "")]), passwords: ["clave lenta"], n: 262144, p: 4 }));
  await check("a slow derivation runs in a worker with its progress shown; typing meanwhile reaches the field and no task on the page runs over 100 ms", async () => {
    await filePage("aegis", "Importar de Aegis");
    await choose(slow);
    await page.getByLabel("Contraseña del archivo").fill("clave lenta");
    await page.evaluate(() => {
      // The worker's progress as the page shows it, and every long task with its time.
      window.__long = [];
      window.__marks = [];
      new MutationObserver(() => {
        const bar = document.querySelector('[role="progressbar"]');
        if (bar) window.__marks.push({ at: performance.now(), value: Number(bar.getAttribute("aria-valuenow")) });
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
      window.__observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
      });
      window.__observer.observe({ type: "longtask" });
    });
    await page.getByRole("button", { name: "Abrir archivo" }).click();
    await page.getByRole("progressbar", { name: "Descifrando" }).waitFor({ timeout: 10_000 });
    // Typing while it runs: every key reaches the field at once.
    const field = page.getByLabel("Contraseña del archivo");
    await field.focus();
    let expected = "clave lenta";
    let typed = 0;
    const started = Date.now();
    let moved = false;
    while (!(await page.getByRole("heading", { name: "Revisa antes de importar" }).count())) {
      const now = await page.getByRole("progressbar", { name: "Descifrando" }).getAttribute("aria-valuenow").catch(() => null);
      if (now !== null && Number(now) > 0 && Number(now) < 100) moved = true;
      if (Date.now() - started > 120_000) throw new Error("the derivation never ended");
      if (now !== null && Number(now) < 100) {
        await page.keyboard.type("x");
        expected += "x";
        // The field is gone once the review opens; until then it holds every key typed.
        const value = await page.evaluate(() => document.querySelector('input[type="password"]')?.value ?? null);
        if (value !== null && value !== expected) throw new Error(`the field holds ${value.length} characters, ${expected.length} were typed`);
        if (value !== null) typed++;
      }
      await page.waitForTimeout(50);
    }
    const seconds = (Date.now() - started) / 1000;
    // While the worker runs: from the first progress shown to the last one short of the end.
    const long = await page.evaluate(() => {
      window.__observer.disconnect();
      const running = window.__marks.filter((m) => m.value < 100);
      const from = running[0]?.at ?? 0;
      const to = running.at(-1)?.at ?? 0;
      return window.__long.filter((t) => t.start >= from && t.start + t.duration <= to).map((t) => t.duration);
    });
    if (seconds < 1) throw new Error(`the derivation took only ${seconds} s; the test shows nothing`);
    if (!moved) throw new Error("the progress bar never moved between 0 and 100");
    if (typed < 3) throw new Error(`only ${typed} keys were typed while it ran`);
    // A derivation on the page would hold it for seconds; a key's work takes a few milliseconds.
    const over = long.filter((d) => d > 100);
    if (over.length) throw new Error(`tasks over 100 ms on the page: ${over.map((d) => Math.round(d)).join(", ")}`);
  });

  await check("with room for two new folders and three groups, two become folders and the third a tag", async () => {
    await page.evaluate(() => window.__shell.leaveFolderRoom(2));
    const three = file("aegis-groups.json", written({ kind: "aegis", db: db([entry("Alfa", "Grupo A"), entry("Beta", "Grupo B"), entry("Gama", "Grupo C")]) }));
    await filePage("aegis", "Importar de Aegis");
    await choose(three);
    await review();
    await page.getByText("Solo caben 2 carpetas nuevas en esta bóveda: 1 grupo irá como etiqueta.").waitFor({ timeout: 10_000 });
    await page.getByRole("button", { name: "Importar 3 códigos" }).click();
    await page.getByRole("heading", { name: "Importamos 3 códigos" }).waitFor({ timeout: 20_000 });
    const stored = await page.evaluate(() => window.__shell.codeDetails());
    const by = Object.fromEntries(stored.map((c) => [c.issuer, c]));
    if (JSON.stringify(by.Alfa?.folderPath) !== '["Grupo A"]' || JSON.stringify(by.Beta?.folderPath) !== '["Grupo B"]') throw new Error(`folders: ${JSON.stringify(stored)}`);
    if (JSON.stringify(by.Gama?.folderPath) !== "[]" || !by.Gama?.tags.includes("Grupo C")) throw new Error(`the third group: ${JSON.stringify(by.Gama)}`);
  });

  // A 200 MB file of garbage is written in pieces so the runner never holds it.
  const huge = join(work, "huge.json");
  const fd = openSync(huge, "w");
  const chunk = Buffer.alloc(8 * 1024 * 1024, 0xa7);
  for (let i = 0; i < 25; i++) writeSync(fd, chunk);
  closeSync(fd);
  const good = written({ kind: "2fas", password: "p", services: [] });
  const bad = [
    ["a truncated 2FAS file", "2fas", "Importar de 2FAS", file("cut.2fas", good.slice(0, 60)), "Este archivo no tiene el formato esperado."],
    ["a Bitwarden file of wrong JSON types", "bitwarden", "Importar de Bitwarden", file("types.json", JSON.stringify({ encrypted: false, items: "todo" })), "Este archivo no tiene el formato esperado."],
    ["a newer Aegis vault", "aegis", "Importar de Aegis", file("new.json", JSON.stringify({ version: 2, header: {}, db: {} })), "Esta versión del archivo de Aegis aún no es compatible."],
    ["200 MB of garbage", "ente", "Importar de Ente Auth", huge, "El contenido está dañado o incompleto."],
  ];
  for (const [name, source, title, path, text] of bad) {
    await check(`${name}: a clear error, nothing imported, the page usable`, async () => {
      const before = await count();
      await filePage(source, title);
      await choose(path);
      await page.getByText(text, { exact: true }).waitFor({ timeout: 60_000 });
      await page.getByRole("button", { name: "Cambiar" }).click({ trial: true });
      if ((await count()) !== before) throw new Error("something was imported");
    });
  }

  await check("a file handed over by the hub is opened within 60 s and ignored after", async () => {
    const list = `otpauth://totp/Entregado:ana?secret=${base32(randomBytes(20))}\n`;
    await page.evaluate(([t]) => window.__shell.handOver("morvalen", "viejo.txt", t, 61_000), [list]);
    await filePage("morvalen", "Importar de Morvalen");
    await page.getByRole("button", { name: "Elegir archivo" }).waitFor();
    await page.waitForTimeout(500);
    if (await page.getByText("viejo.txt").count()) throw new Error("an old hand-over was taken");
    await page.evaluate(([t]) => window.__shell.handOver("morvalen", "nuevo.txt", t, 5_000), [list]);
    await go("#/codigos");
    await page.getByRole("heading", { name: "Importar de Morvalen" }).waitFor({ state: "detached", timeout: 10_000 });
    // The page takes the file up as it opens: it may be at the review before its own heading was
    // ever seen.
    await go("#/codigos/importar/archivo/morvalen");
    await review();
    await page.getByText("Importar Entregado").waitFor();
  });

  await check("a long review draws only the entries near the screen, the one not read last among them; a code left unchecked stays so once scrolled away, and the rest are imported", async () => {
    const n = 200;
    const before = await count();
    const lines = Array.from({ length: n }, (_, i) => `otpauth://totp/Lote${i}:ana?secret=${base32(randomBytes(20))}&issuer=Lote${i}`);
    lines.push("otpauth://totp/Roto:ana?secret=");
    await page.evaluate(([t]) => window.__shell.handOver("morvalen", "muchos.txt", t, 0), [lines.join("\n") + "\n"]);
    await go("#/codigos/importar/archivo/morvalen");
    await review();
    await page.getByRole("checkbox", { name: /^Importar Lote0(?!\d)/ }).focus();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: `Importar ${n - 1} códigos`, exact: true }).waitFor();
    await expectWindowed(page, ".cd-import__entries > li", n + 1);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.locator(".cd-import__entries > li:last-child", { hasText: "no compatible" }).waitFor({ timeout: 10_000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    if (await page.getByRole("checkbox", { name: /^Importar Lote0(?!\d)/ }).isChecked()) throw new Error("the unchecked code came back checked");
    await page.getByRole("button", { name: `Importar ${n - 1} códigos`, exact: true }).click();
    await page.getByRole("heading", { name: `Importamos ${n - 1} códigos` }).waitFor({ timeout: 60_000 });
    await page.getByText("1 código no seleccionado").waitFor();
    await page.waitForFunction((b) => window.__shell.codeCount() === b, before + n - 1, { timeout: 30_000 });
  });

  await check("our encrypted export, downloaded from «Exportar códigos», opens in the script written from its format and imports back", async () => {
    await go("#/codigos/exportar");
    await page.getByRole("heading", { name: "Exportar códigos" }).waitFor({ timeout: 10_000 });
    await page.getByText("Tus códigos son tuyos. Llévatelos cuando quieras.").waitFor();
    const n = await count();
    const field = page.getByLabel("Contraseña del archivo");
    await field.fill("corta");
    await page.getByText("Al menos 10 caracteres.").waitFor();
    await page.getByRole("button", { name: n === 1 ? "Exportar 1 código cifrado" : `Exportar ${n} códigos cifrados` }).click();
    await page.getByText("Usa al menos 10 caracteres para la contraseña del archivo.").waitFor();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-export-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    await field.fill("una contraseña de exportación");
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60_000 }), field.press("Enter")]);
    if (!/^morvalen-\d{4}-\d{2}-\d{2}\.tavimoro$/.test(download.suggestedFilename())) throw new Error(download.suggestedFilename());
    await page.getByText(n === 1 ? "Exportamos 1 código cifrado" : `Exportamos ${n} códigos cifrados`).waitFor({ timeout: 10_000 });
    if ((await field.inputValue()) !== "") throw new Error("the password was not cleared");
    const path = join(work, "ours.tavimoro");
    await download.saveAs(path);
    const opened = JSON.parse(written({ kind: "open-tavimoro", file: readFileSync(path, "utf8"), password: "una contraseña de exportación" }));
    if (opened.plain.items.length !== n) throw new Error(`the script read ${opened.plain.items.length} of ${n}`);
    await filePage("morvalen", "Importar de Morvalen");
    await choose(path);
    await page.getByLabel("Contraseña del archivo").fill("una contraseña de exportación");
    await page.getByRole("button", { name: "Abrir archivo" }).click();
    await review();
    await page.getByText(n === 1 ? "1 código idéntico ya estaba en Morvalen: no se importan de nuevo." : `${n} códigos idénticos ya estaban en Morvalen: no se importan de nuevo.`).waitFor({ timeout: 10_000 });
  });

  await check("«Exportar sin cifrar» asks for EXPORTAR and the master password, and says when it is wrong", async () => {
    await go("#/codigos/exportar/sin-cifrar");
    await page.getByRole("heading", { name: "Exportar sin cifrar" }).waitFor({ timeout: 10_000 });
    const button = page.getByRole("button", { name: "Exportar archivo sin cifrar" });
    await page.getByLabel("Escribe EXPORTAR para confirmar").fill("exportar");
    if ((await page.getByLabel("Escribe EXPORTAR para confirmar").inputValue()) !== "EXPORTAR") throw new Error("not upper-cased");
    if (await button.isEnabled()) throw new Error("enabled without the master password");
    await page.getByLabel("Contraseña maestra").fill("no es esta");
    await button.click();
    await page.getByText("La contraseña maestra no es correcta.").waitFor({ timeout: 20_000 });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-export-plain-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
    await page.getByLabel("Contraseña maestra").fill(PASSWORD);
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30_000 }), button.click()]);
    if (!/^morvalen-otpauth-\d{4}-\d{2}-\d{2}\.txt$/.test(download.suggestedFilename())) throw new Error(download.suggestedFilename());
    await page.waitForFunction(() => location.hash === "#/codigos", null, { timeout: 10_000 });
    const path = join(work, "plain.txt");
    await download.saveAs(path);
    const lines = readFileSync(path, "utf8").split("\n").filter((l) => l.startsWith("otpauth://"));
    if (lines.length !== (await count())) throw new Error(`${lines.length} lines`);
  });

  await check("the Authy guide keeps a checklist and counts a service as moved when its code is here", async () => {
    await go("#/codigos/importar/authy");
    await page.getByRole("heading", { name: "Salir de Authy" }).waitFor({ timeout: 10_000 });
    await page.getByText("Agrega tus servicios").waitFor();
    for (const name of ["Alfa", "Nuevo servicio", "alfa"]) {
      await page.getByLabel("Servicio que tienes en Authy").fill(name);
      await page.keyboard.press("Enter");
    }
    await page.getByText("1 de 2 movidas").waitFor({ timeout: 5000 });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await shoot(`codes-import-authy-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
  });

  await context.close();
}

async function runGoogleCamera(chromium, executablePath, out, work, baseUrl, artifacts) {
  // The parts come from the page itself (its encoder), drawn by this runner in the order 3, 1, 2 after a single-code QR.
  const setup = await chromium.launch({ executablePath, headless: true, args: ARGS });
  let parts;
  try {
    const page = await setup.newPage();
    await page.goto(`${baseUrl}e2e/shell.html`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    parts = await page.evaluate(() => window.__shell.migrationParts(3));
  } finally {
    await setup.close().catch(() => undefined);
  }
  const single = `otpauth://totp/Suelto:ana?secret=${base32(randomBytes(20))}&issuer=Suelto`;
  const video = join(work, "google.y4m");
  writeQrVideoSequence(video, [single, parts[2], parts[0], parts[1]], 5, 2);
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [...ARGS, "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${video}`],
  });
  try {
    const { context, page, errors } = await signedIn(browser, baseUrl, "google");
    await context.grantPermissions(["camera"], { origin: new URL(baseUrl).origin });
    const check = checker(out, errors);
    await check("a single-code QR is refused and scanning resumes after 1.5 s; parts shown in the order 3, 1, 2 open the review", async () => {
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const t = document.body.textContent ?? "";
          const single = t.includes("Este QR es de un solo código.");
          const part = /¡Lote \d listo!/.test(t);
          window.__seen.push({ at: performance.now(), single, part });
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.evaluate(() => (location.hash = "#/codigos/importar/google"));
      await page.getByRole("heading", { name: "Google Authenticator" }).waitFor({ timeout: 10_000 });
      await page.getByText("Este QR es de un solo código. Para Google Authenticator usa «Transferir cuentas → Exportar».").waitFor({ timeout: 30_000 });
      await page.getByRole("heading", { name: "Revisa antes de importar" }).waitFor({ timeout: 60_000 });
      for (const name of ["Importar Parte 1", "Importar Parte 2", "Importar Parte 3"]) await page.getByText(name).waitFor();
      const seen = await page.evaluate(() => window.__seen);
      const firstSingle = seen.find((s) => s.single)?.at;
      const firstPart = seen.find((s) => s.part)?.at;
      if (firstSingle === undefined || firstPart === undefined) throw new Error("the refusal or a part was never shown");
      if (firstPart - firstSingle < 1500) throw new Error(`a part was read ${Math.round(firstPart - firstSingle)} ms after the refusal`);
    });
    await context.close();
  } finally {
    await browser.close().catch(() => undefined);
  }
}
