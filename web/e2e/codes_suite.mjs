// The codes pages in Chromium against the local account service, under a controlled clock: the
// cards against oathtool, the next code, HOTP, copying, hidden codes, the reload debounce and a lock;
// then adding codes from links, typed keys and image files, with the bad input they must refuse.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { writeQrVideo } from "./trust_suite.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const PASSWORD = "correct horse battery staple";
const B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32(bytes) {
  let out = "";
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += B32[(acc >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(acc << (5 - bits)) & 31];
  return out;
}

const secret = () => base32(randomBytes(20));

export function oathTotp(key, { algorithm = "SHA1", digits = 6, period = 30 }, unixSeconds) {
  return execFileSync("oathtool", [`--totp=${algorithm}`, `--digits=${digits}`, `--time-step-size=${period}s`, `--now=@${unixSeconds}`, "-b", key], { encoding: "utf8" }).trim();
}

export function oathHotp(key, counter, digits = 6) {
  return execFileSync("oathtool", ["--hotp", `--digits=${digits}`, `-c`, String(counter), "-b", key], { encoding: "utf8" }).trim();
}

/** A QR image of `text` made by qrencode; inverted swaps the colours. */
export function qrPng(path, text, { inverted = false, size = 6, binary = false } = {}) {
  const args = ["-o", path, "-s", String(size), "-m", "4"];
  if (inverted) args.push("--foreground=FFFFFF", "--background=000000");
  if (binary) args.push("-8");
  execFileSync("qrencode", [...args, binary ? "-r" : text, ...(binary ? [text] : [])]);
  return path;
}

// The TOTP accounts the cards must agree with oathtool on.
const TOTP_CASES = [
  { issuer: "Uno", algorithm: "SHA1", digits: 6, period: 30 },
  { issuer: "Dos", algorithm: "SHA256", digits: 8, period: 30 },
  { issuer: "Tres", algorithm: "SHA512", digits: 6, period: 60 },
  { issuer: "Cuatro", algorithm: "SHA1", digits: 8, period: 60 },
  { issuer: "Cinco", algorithm: "SHA256", digits: 6, period: 60 },
  { issuer: "Seis", algorithm: "SHA512", digits: 8, period: 30 },
];

const uriOf = (c, key) =>
  `otpauth://${c.type ?? "totp"}/${encodeURIComponent(c.issuer)}:${encodeURIComponent(c.account ?? "ana@example.com")}?secret=${key}&issuer=${encodeURIComponent(c.issuer)}` +
  (c.type === "hotp" ? `&counter=${c.counter ?? 0}` : `&algorithm=${c.algorithm}&digits=${c.digits}&period=${c.period}`);

const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export async function runCodesSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-codes-"));
  const browser = await chromium.launch({ executablePath, headless: true, args: ARGS });
  try {
    await runPages(browser, out, work, baseUrl, artifacts);
    await runCamera(chromium, executablePath, out, work, baseUrl);
  } catch (e) {
    out.push({ name: "the codes suite ran to its end", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await browser.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}

async function runPages(browser, out, work, baseUrl, artifacts) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(baseUrl).origin });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const check = async (name, run) => {
    try {
      await run();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };
  const card = (name) => page.locator("article.mv-otp", { has: page.getByRole("button", { name: `Abrir ${name}`, exact: true }) });
  const shownCode = async (name) => (await card(name).locator("[data-code]").getAttribute("data-code")).replace(/\s+/g, "");
  const hint = async (name) => ((await card(name).locator(".mv-otp__hint").textContent({ timeout: 2000 }).catch(() => "")) ?? "").replace(/^(siguiente|sig\.)\s*/, "").replace(/\s+/g, "");
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const shoot = async (name) => {
    mkdirSync(artifacts, { recursive: true });
    await page.evaluate(() => document.fonts.ready);
    writeFileSync(join(artifacts, name), await page.screenshot({ animations: "disabled" }));
  };
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  // The clock is installed before the page loads and runs on until the tests pause it.
  const start = Date.UTC(2026, 4, 4, 12, 0, 0);
  await page.clock.install({ time: start });
  await page.goto(`${baseUrl}e2e/shell.html`);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });

  const keys = TOTP_CASES.map(() => secret());
  const hotpKey = secret();
  await check("signing up and adding codes through the local service lists them", async () => {
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`codes-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`status ${status}`);
    // The clock jumps ahead below; the idle lock must not take the list away meanwhile.
    await page.evaluate(() => window.__shell.setPrefs({ autoLock: "24h" }));
    for (const [i, c] of TOTP_CASES.entries()) await page.evaluate(([u]) => window.__shell.addCode(u), [uriOf(c, keys[i])]);
    await page.evaluate(([u]) => window.__shell.addCode(u), [uriOf({ issuer: "Contador", type: "hotp" }, hotpKey)]);
    await go("#/codigos");
    await card("Seis").waitFor({ timeout: 15_000 });
  });

  // 57 s into a minute: 3 s left of both the 30 s and the 60 s periods, so every card shows its next code.
  const base = Math.floor(start / 1000) + 120;
  const at = base + ((57 - (base % 60) + 60) % 60);
  await check("every card shows the code oathtool computes, and the next one in the last 5 s", async () => {
    await page.clock.pauseAt(at * 1000 + 500);
    await page.waitForTimeout(200);
    for (const [i, c] of TOTP_CASES.entries()) {
      const s = at;
      const want = oathTotp(keys[i], c, s);
      const wantNext = oathTotp(keys[i], c, s + c.period);
      const got = await shownCode(c.issuer);
      if (got !== want) throw new Error(`${c.issuer} (${c.algorithm}, ${c.digits}, ${c.period} s): ${got} ≠ oathtool ${want}`);
      const next = await hint(c.issuer);
      if (next !== wantNext) throw new Error(`${c.issuer} next: ${next} ≠ oathtool ${wantNext}`);
    }
  });

  await check("an unused HOTP code shows nothing until «Generar siguiente», then counter 0's code and «Contador 1»", async () => {
    if ((await shownCode("Contador")) !== "") throw new Error("an unused counter shows a code");
    await card("Contador").getByRole("button", { name: "Generar siguiente código de Contador" }).click();
    const want = oathHotp(hotpKey, 0);
    await page.waitForFunction((w) => [...document.querySelectorAll("article.mv-otp [data-code]")].some((e) => e.getAttribute("data-code").replace(/\s+/g, "") === w), want, { timeout: 10_000 });
    await card("Contador").getByText("Contador 1").waitFor({ timeout: 5000 });
    if ((await clipboard()) !== want) throw new Error("the new HOTP code is not on the clipboard");
  });

  await check("copying puts the code on the clipboard and shows the toast", async () => {
    const want = oathTotp(keys[1], TOTP_CASES[1], at);
    await card("Dos").getByRole("button", { name: "Copiar código de Dos" }).click();
    await page.getByRole("status").filter({ hasText: "Código de Dos copiado" }).first().waitFor({ timeout: 5000 });
    const got = await clipboard();
    if (got !== want) throw new Error(`clipboard ${got}, wanted ${want}`);
  });

  await check("hidden codes (set in another window) are masked; a revealed one hides again after 30 s", async () => {
    const other = await context.newPage();
    await other.goto(`${baseUrl}e2e/kit.html`);
    await other.evaluate(() => localStorage.setItem("morvalen.hideCodes", "true"));
    await other.close();
    await card("Uno").getByRole("button", { name: "Mostrar código de Uno" }).waitFor({ timeout: 5000 });
    if (!(await card("Uno").locator(".mv-code--masked").count())) throw new Error("not masked");
    await card("Uno").getByRole("button", { name: "Mostrar código de Uno" }).click();
    await card("Uno").getByRole("button", { name: "Copiar código de Uno" }).waitFor({ timeout: 5000 });
    await page.clock.runFor(29_000);
    if (await card("Uno").locator(".mv-code--masked").count()) throw new Error("hidden again before 30 s");
    await page.clock.runFor(1_500);
    await card("Uno").locator(".mv-code--masked").waitFor({ timeout: 5000 });
    const again = await context.newPage();
    await again.goto(`${baseUrl}e2e/kit.html`);
    await again.evaluate(() => localStorage.removeItem("morvalen.hideCodes"));
    await again.close();
    await card("Uno").getByRole("button", { name: "Copiar código de Uno" }).waitFor({ timeout: 5000 });
  });

  await check("ten client events within 80 ms cause one reload", async () => {
    if ((await page.evaluate(() => window.__shell.status())) !== "unlocked") {
      await page.evaluate((p) => window.__shell.unlock(p), PASSWORD);
    }
    await go("#/codigos");
    await card("Uno").waitFor({ timeout: 15_000 });
    await page.clock.runFor(500);
    await page.waitForTimeout(300);
    const before = await page.evaluate(() => window.__shell.loads());
    await page.evaluate(() => window.__shell.emit("itemsChanged", 10));
    await page.clock.runFor(79);
    await page.waitForTimeout(100);
    if ((await page.evaluate(() => window.__shell.loads())) !== before) throw new Error("reloaded before 80 ms had passed");
    await page.clock.runFor(400);
    await page.waitForFunction((b) => window.__shell.loads() === b + 1, before, { timeout: 5000 });
    await page.clock.runFor(1000);
    await page.waitForTimeout(300);
    const after = await page.evaluate(() => window.__shell.loads());
    if (after !== before + 1) throw new Error(`${after - before} reloads`);
  });

  await check("screenshots of the list, a code's page and the editor in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__shell.setPrefs({ theme: t }), theme);
      await go("#/codigos");
      await card("Uno").waitFor();
      await shoot(`codes-list-chromium-${theme}.png`);
      await card("Uno").getByRole("button", { name: "Abrir Uno" }).click();
      await page.getByRole("heading", { name: "Código", exact: true }).waitFor();
      await shoot(`codes-item-chromium-${theme}.png`);
      await page.getByRole("link", { name: "Editar" }).click();
      await page.getByLabel("Servicio").waitFor();
      await shoot(`codes-edit-chromium-${theme}.png`);
    }
    await page.evaluate(() => window.__shell.setPrefs({ theme: "system" }));
  });

  await check("a lock from outside the page empties the list and overwrites the cached secrets", async () => {
    await go("#/codigos");
    await card("Uno").waitFor();
    const held = await page.evaluate(() => window.__shell.holdCachedSecrets());
    if (held < 7) throw new Error(`held ${held}`);
    await page.evaluate(() => window.__shell.lock());
    await page.waitForFunction(() => location.hash.startsWith("#/desbloquear"), null, { timeout: 5000 });
    if ((await page.locator("article.mv-otp").count()) !== 0) throw new Error("cards still shown");
    if (!(await page.evaluate(() => window.__shell.heldSecretsWiped()))) throw new Error("secrets still in memory");
    await page.evaluate((p) => window.__shell.unlock(p), PASSWORD);
  });

  await page.clock.resume();

  await check("keyboard alone: Tab reaches a card's copy button and Enter copies; no serious accessibility fault on the pages", async () => {
    await go("#/codigos");
    await card("Uno").waitFor();
    await page.getByLabel("Buscar códigos").focus();
    let name = "";
    for (let i = 0; i < 60 && name !== "Copiar código de Cinco"; i++) {
      await page.keyboard.press("Tab");
      name = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
    }
    if (name !== "Copiar código de Cinco") throw new Error("Tab never reached the first card's copy button");
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "Código de Cinco copiado" }).first().waitFor({ timeout: 5000 });
    await axeCheck(page, "the list");
    await card("Uno").getByRole("button", { name: "Abrir Uno" }).click();
    await page.getByRole("heading", { name: "Código", exact: true }).waitFor();
    await axeCheck(page, "a code's page");
    await page.getByRole("link", { name: "Editar" }).click();
    await page.getByLabel("Servicio").waitFor();
    await axeCheck(page, "the editor");
    await go("#/codigos/agregar/manual");
    await page.getByLabel("Clave secreta").waitFor();
    await axeCheck(page, "the manual form");
  });

  await runAddingCases(page, check, { baseUrl, work, go, card });

  await check("«Datos y bóvedas» lists each codes vault with who sees it and its codes; a team vault's page switches «Carpetas nuevas privadas» from the keyboard", async () => {
    const n = await codeCount(page);
    const vaultId = await page.evaluate(() => window.__shell.addSharedVault("Clientes", "team"));
    await go("#/ajustes/datos");
    await page.getByText(`Solo tú · ${n} códigos`).waitFor({ timeout: 10_000 });
    await page.getByText("La administra el equipo · 0 códigos").waitFor({ timeout: 10_000 });
    await page.getByText("Aparecen aquí cuando abres Contraseñas.").waitFor();
    await page.getByRole("link", { name: "Eliminar mi cuenta y todos mis datos" }).waitFor();
    await axeCheck(page, "«Datos y bóvedas»");
    await page.getByRole("link", { name: /^Clientes/ }).click();
    await page.getByRole("heading", { name: "Ajustes de la bóveda «Clientes»" }).waitFor({ timeout: 10_000 });
    await page.getByText("Bóveda de equipo · 1 persona · Códigos · 0 códigos").waitFor();
    const toggle = page.getByRole("switch", { name: "Carpetas nuevas privadas" });
    if ((await toggle.getAttribute("aria-checked")) !== "true") throw new Error("a new team vault's folders are not private by default");
    await axeCheck(page, "a vault's settings");
    await toggle.focus();
    await page.keyboard.press("Space");
    await page.getByRole("status").filter({ hasText: "Carpetas nuevas privadas: desactivado" }).first().waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === "false", null, { timeout: 10_000 });
    const stored = await page.evaluate((id) => window.__shell.vaultSummary(id), vaultId);
    if (stored?.newFoldersPrivate !== false) throw new Error(`the vault still says ${JSON.stringify(stored)}`);
    await go("#/ajustes/datos/codigos/no-existe");
    await page.getByText("No encontramos esta bóveda de Códigos.").waitFor({ timeout: 10_000 });
  });

  await check("a long list draws only the cards near the screen; scrolling, Tab and search still reach every code", async () => {
    const items = page.locator(".cd-cards > li");
    await page.evaluate(() => window.__shell.addMany(160));
    const total = await codeCount(page);
    await go("#/codigos");
    await page.waitForFunction((n) => document.querySelector(".cd-cards > li")?.getAttribute("aria-setsize") === String(n), total, { timeout: 30_000 });
    const drawn = await items.count();
    if (drawn >= total) throw new Error(`all ${drawn} cards drawn`);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction((n) => document.querySelector(".cd-cards > li:last-child")?.getAttribute("aria-posinset") === String(n), total, { timeout: 10_000 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(() => document.querySelector(".cd-cards > li")?.getAttribute("aria-posinset") === "1", null, { timeout: 10_000 });

    // From the last card drawn, Tab goes on into cards that were not drawn yet, never out of the list.
    const edge = await page.evaluate(() => {
      const last = [...document.querySelectorAll(".cd-cards > li")].pop();
      last.querySelector("button").focus();
      return Number(last.getAttribute("aria-posinset"));
    });
    let at = edge;
    for (let i = 0; i < 40 && at <= edge + 1; i++) {
      await page.keyboard.press("Tab");
      at = await page.evaluate(() => Number(document.activeElement?.closest(".cd-cards > li")?.getAttribute("aria-posinset") ?? -1));
      if (at < edge) throw new Error(`Tab left the list at card ${edge}`);
    }
    if (at <= edge + 1) throw new Error(`Tab stayed at card ${at}`);

    await page.getByLabel("Buscar códigos").fill("Servicio 159");
    await card("Servicio 159").waitFor({ timeout: 10_000 });
    if ((await items.count()) !== 1) throw new Error(`${await items.count()} cards for one match`);
    await page.getByLabel("Buscar códigos").fill("");
  });

  await context.close();
}

/** Axe's serious and critical findings on the page as it stands; none is allowed. */
async function axeCheck(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  // A toast fading out reads as text of too little contrast: judge the page once it stands still.
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
    null,
    { timeout: 10_000 },
  );
  const run = page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  let timer;
  const late = new Promise((_, no) => (timer = setTimeout(() => no(new Error(`${label}: the accessibility check never ended`)), 60_000)));
  const found = await Promise.race([run, late]).finally(() => clearTimeout(timer));
  if (found.length) throw new Error(`${label}: ${found.join(" | ")}`);
}

async function codeCount(page) {
  return page.evaluate(() => window.__shell.codeCount());
}

async function runAddingCases(page, check, { work, go }) {
  const addPage = async () => {
    await go("#/codigos/agregar");
    await page.getByRole("heading", { name: "Agregar código" }).waitFor({ timeout: 10_000 });
  };
  const choose = async (file) => {
    await page.locator('input[type=file][aria-label="Elegir imagen"]').setInputFiles(file);
  };
  const review = () => page.getByRole("heading", { name: "Revisa el código" }).waitFor({ timeout: 15_000 });

  await check("typing 15 characters of a key shows the too-short text; the sixteenth clears it", async () => {
    await go("#/codigos/agregar/manual");
    const key = page.getByLabel("Clave secreta");
    await key.fill("JBSWY3DPEHPK3PX");
    await page.getByText("Muy corta: necesita al menos 16 caracteres (A–Z, 2–7).").waitFor({ timeout: 5000 });
    await key.fill("JBSWY3DPEHPK3PXP");
    await page.waitForFunction(() => !document.body.textContent.includes("Muy corta"), null, { timeout: 5000 });
    await key.fill("JBSWY3DPEHPK3PX1");
    await page.getByText("La clave tiene caracteres no válidos. Usa solo A–Z y 2–7.").waitFor({ timeout: 5000 });
  });

  const pastedKey = base32(randomBytes(20));
  const pasted = `otpauth://totp/Pegado:ana%40example.com?secret=${pastedKey}&issuer=Pegado`;
  await check("a pasted otpauth link reaches the review form and is stored; pasted again it offers «Ver opciones»", async () => {
    await addPage();
    const before = await codeCount(page);
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
    }, pasted);
    await review();
    if ((await page.getByLabel("Servicio").inputValue()) !== "Pegado") throw new Error("issuer not filled");
    await page.getByRole("button", { name: "Guardar código" }).click();
    await page.getByRole("heading", { name: "Código", exact: true }).waitFor({ timeout: 10_000 });
    await page.waitForFunction((b) => window.__shell.codeCount() === b + 1, before, { timeout: 10_000 });
    await addPage();
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
    }, pasted);
    await page.getByText("Ya tienes este código:").waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Ver opciones" }).waitFor();
  });

  // A QR in the corner of a large, mostly empty screenshot.
  const plainKey = base32(randomBytes(20));
  const plain = qrPng(join(work, "plain.png"), `otpauth://totp/Plano:ana?secret=${plainKey}&issuer=Plano`);
  const invKey = base32(randomBytes(20));
  const inverted = qrPng(join(work, "inverted.png"), `otpauth://totp/Invertido:ana?secret=${invKey}&issuer=Invertido`, { inverted: true });
  const bigKey = base32(randomBytes(20));
  const small = qrPng(join(work, "small.png"), `otpauth://totp/Grande:ana?secret=${bigKey}&issuer=Grande`, { size: 8 });
  const big = join(work, "screenshot.png");
  execFileSync("convert", ["-size", "4000x2250", "xc:#eef0f4", small, "-geometry", "+3200+1500", "-composite", big]);
  for (const [name, file, issuer] of [
    ["plain", plain, "Plano"],
    ["inverted (white on black)", inverted, "Invertido"],
    ["inside a 4000-px screenshot", big, "Grande"],
  ]) {
    await check(`a qrencode PNG, ${name}, is read from a file into the review form`, async () => {
      await addPage();
      await choose(file);
      await review();
      const got = await page.getByLabel("Servicio").inputValue();
      if (got !== issuer) throw new Error(`read «${got}»`);
    });
  }

  const migration = await page.evaluate(() => window.__shell.migrationText());
  writeFileSync(join(work, "random.bin"), randomBytes(64));
  writeFileSync(join(work, "noise.png"), randomBytes(4096));
  const bad = [
    ["a migration QR opens the import flow and stores nothing", qrPng(join(work, "migration.png"), migration), null, "/codigos/importar/google"],
    ["a QR with a web address shows it and opens nothing", qrPng(join(work, "url.png"), "https://example.com/login"), "Leímos un enlace web (https://example.com/login), no un código 2FA. No lo abrimos.", null],
    ["a QR of random bytes is not a code", qrPng(join(work, "random.png"), join(work, "random.bin"), { binary: true }), "Leímos un QR, pero no contiene un código 2FA. No lo guardamos.", null],
    ["an otpauth link with an unknown algorithm", qrPng(join(work, "alg.png"), `otpauth://totp/X:a?secret=${plainKey}&algorithm=MD5`), "Algoritmo no compatible.", null],
    ["an otpauth link with a bad secret", qrPng(join(work, "secret.png"), "otpauth://totp/X:a?secret=NOT*BASE32!"), "La clave tiene caracteres no válidos. Usa solo A–Z y 2–7.", null],
    ["a file that is not a picture", join(work, "noise.png"), "Usa una captura donde el QR se vea completo y nítido.", null],
  ];
  for (const [name, file, text, route] of bad) {
    await check(`${name}: nothing is stored and the page stays usable`, async () => {
      const before = await codeCount(page);
      await addPage();
      await choose(file);
      if (route) await page.waitForFunction((r) => location.hash === `#${r}`, route, { timeout: 10_000 });
      else {
        await page.getByText(text).waitFor({ timeout: 10_000 });
        await page.getByRole("button", { name: "Escanear otro" }).click();
        await page.getByText(text).waitFor({ state: "detached", timeout: 5000 });
      }
      await page.waitForTimeout(300);
      if ((await codeCount(page)) !== before) throw new Error("something was stored");
      if (page.url().includes("example.com")) throw new Error("the address was opened");
    });
  }
}


async function runCamera(chromium, executablePath, out, work, baseUrl) {
  const video = join(work, "camera.y4m");
  const key = base32(randomBytes(20));
  writeQrVideo(video, `otpauth://totp/Camara:ana%40example.com?secret=${key}&issuer=Camara`);
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [...ARGS, "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${video}`],
  });
  const name = "the fake camera showing a QR reaches the review form";
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(["camera"], { origin: new URL(baseUrl).origin });
    const page = await context.newPage();
    await page.goto(`${baseUrl}e2e/shell.html`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    const status = await page.evaluate(([e, p]) => window.__shell.signUp(e, p), [`camera-${Date.now()}@example.com`, PASSWORD]);
    if (status !== "unlocked") throw new Error(`status ${status}`);
    await page.evaluate(() => (location.hash = "#/codigos/agregar"));
    await page.getByRole("heading", { name: "Revisa el código" }).waitFor({ timeout: 20_000 });
    const issuer = await page.getByLabel("Servicio").inputValue();
    if (issuer !== "Camara") throw new Error(`read «${issuer}»`);
    out.push({ name, ok: true });
  } catch (e) {
    out.push({ name, ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    await browser.close().catch(() => undefined);
  }
}
