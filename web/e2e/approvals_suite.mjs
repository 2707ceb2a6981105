// Two (and three) browsers of one account against the local service: a locked one asks another to
// unlock it, and the other answers in the dialog over its page, from the keyboard.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pageTools } from "./public_suite.mjs";

const SERVICE = "http://localhost:8787";
const PASSWORD = "correct horse battery staple";

const unlockTtl = (ms) => fetch(`${SERVICE}/__control/devices/unlock-ttl`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ ms }) });

export async function runApprovalsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const work = mkdtempSync(join(tmpdir(), "morvalen-approvals-"));
  const contexts = [];
  const open = async (name, { clock = false, initScript } = {}) => {
    const context = await chromium.launchPersistentContext(join(work, name), {
      executablePath,
      headless: true,
      viewport: { width: 1280, height: 860 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    contexts.push(context);
    if (clock) await context.clock.install();
    if (initScript) await context.addInitScript(initScript);
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    return { page, errors, t: pageTools(page, artifacts, errors, "approvals") };
  };
  const check = async (name, errors, body) => {
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
    }
  };
  /** A second browser of the account, signed in and enrolled, then locked. */
  const lockedBrowser = async (name, email) => {
    const b = await open(name);
    if ((await b.page.evaluate(([e, p]) => window.__shell.signIn(e, p), [email, PASSWORD])) !== "signed_in") throw new Error(`${name} did not sign in`);
    await b.page.evaluate(() => window.__shell.lock());
    if ((await b.page.evaluate(() => window.__shell.status())) !== "locked") throw new Error(`${name} did not lock`);
    return b;
  };
  const wordsIn = async (page, words, step) => {
    try {
      await page.locator(`[role=alertdialog] [role=img][aria-label="Palabras de verificación: ${words.join(", ")}"]`).waitFor({ timeout: 20_000 });
    } catch {
      const shown = await page.evaluate(() => [...document.querySelectorAll("[role=alertdialog] [role=img]")].map((e) => e.getAttribute("aria-label")).join(" | "));
      const dialogs = await page.evaluate(() => [...document.querySelectorAll("[role=alertdialog]")].map((e) => e.textContent?.slice(0, 200)).join(" | "));
      throw new Error(`${step}: wanted ${words.join(" ")}, shown «${shown}», dialogs «${dialogs}»`);
    }
  };

  /** In the page: the reads of the unlock-request listing still in flight (body not yet read), and the last one's body. */
  const countListingReads = () => {
    const reads = { inFlight: 0, last: "" };
    window.__listingReads = reads;
    const fetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = new URL(input instanceof Request ? input.url : String(input), location.href);
      const method = (init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
      if (method !== "GET" || url.pathname !== "/v1/devices/unlock-requests") return fetch(input, init);
      reads.inFlight++;
      return fetch(input, init).then(
        (res) => {
          res.clone().text().then(
            (body) => ((reads.last = body), reads.inFlight--),
            () => reads.inFlight--,
          );
          return res;
        },
        (e) => {
          reads.inFlight--;
          throw e;
        },
      );
    };
  };
  /**
   * Until no listing read is in flight and the last one listed `requestId`, then two turns of the page's task queue, so
   * React has rendered it; a read that lands after the clock moved would re-render the host at a time the case does not
   * expect.
   */
  const listingSettled = async (page, requestId) => {
    await page.waitForFunction((id) => window.__listingReads.inFlight === 0 && window.__listingReads.last.includes(id), requestId, { timeout: 20_000, polling: 50 });
    await page.evaluate(async () => {
      for (let i = 0; i < 2; i++) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        });
      }
    });
  };

  try {
    const a = await open("approver");
    const email = `aprobar-${Date.now()}@example.com`;
    let ready = false;
    await check("two browsers of one account: the unlocked one shows the locked one's words and approves with the master password, from the keyboard", a.errors, async () => {
      if ((await a.page.evaluate(([e, p]) => window.__shell.signUp(e, p), [email, PASSWORD])) !== "unlocked") throw new Error("sign-up failed");
      const b = await lockedBrowser("requester", email);
      ready = true;
      const asked = await b.page.evaluate(() => window.__shell.askUnlock());
      await wordsIn(a.page, asked.words, "the request");
      await a.t.text("Solicitud para desbloquear Morvalen en");
      await a.t.text("Te pediremos tu contraseña maestra antes de aprobar.");
      await a.t.axe("the unlock approval dialog");
      await a.t.shoot("unlock-dialog");
      await a.t.press("Aprobar");
      await a.t.text("Confirmar y aprobar");
      await a.page.keyboard.type(PASSWORD);
      await a.page.keyboard.press("Enter");
      await a.t.text("Aprobaste el desbloqueo del otro dispositivo.", 20_000);
      const outcome = await b.page.evaluate(() => window.__shell.unlockOutcome());
      if (outcome !== "unlocked") throw new Error(`the requester ended with ${outcome}`);
      if ((await b.page.evaluate(() => window.__shell.status())) !== "unlocked") throw new Error("the requester is not unlocked");

      // Refused, it stays locked.
      await b.page.evaluate(() => window.__shell.lock());
      const again = await b.page.evaluate(() => window.__shell.askUnlock());
      await wordsIn(a.page, again.words, "the second request");
      await a.t.press("Rechazar");
      await a.t.text("Rechazaste la solicitud. Ese dispositivo sigue bloqueado.", 20_000);
      const refused = await b.page.evaluate(() => window.__shell.unlockOutcome());
      if (refused !== "UNLOCK_DENIED") throw new Error(`a refused request ended with ${refused}`);
      if ((await b.page.evaluate(() => window.__shell.status())) !== "locked") throw new Error("the refused requester is not locked");
    });

    await check("a request that expires while shown gives way to the next one 50 ms later, then to nothing", a.errors, async () => {
      if (!ready) throw new Error("no account to work with");
      const clocked = await open("approver-clock", { clock: true, initScript: countListingReads });
      if ((await clocked.page.evaluate(([e, p]) => window.__shell.signIn(e, p), [email, PASSWORD])) !== "signed_in") throw new Error("sign-in failed");
      const b = await lockedBrowser("first", email);
      const c = await lockedBrowser("second", email);
      const first = await b.page.evaluate(() => window.__shell.askUnlock());
      // The second lives 100 s longer than the first; the service's own clock stays put, so the
      // first is still pending there however long this machine takes to get here.
      await unlockTtl(220_000);
      const second = await c.page.evaluate(() => window.__shell.askUnlock()).finally(() => unlockTtl(0));
      // The window comes to the front: the host reads the requests again.
      await clocked.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await wordsIn(clocked.page, first.words, "the first request");
      // No read of the listing lands while the clock moves: the ones under way end first, later ones wait.
      await listingSettled(clocked.page, second.requestId);
      const held = [];
      await clocked.page.route("**/v1/devices/unlock-requests", (route) => (route.request().method() === "GET" ? held.push(route) : route.continue()));
      // The page's clock stops a second before the first expiry, then moves only when told.
      await clocked.page.clock.pauseAt(Date.parse(first.expiresAt) - 1_000);
      await clocked.page.clock.fastForward(1_020);
      await wordsIn(clocked.page, first.words, "20 ms after the first expired");
      await clocked.page.clock.fastForward(60);
      await wordsIn(clocked.page, second.words, "80 ms after the first expired");
      await clocked.page.clock.fastForward(Date.parse(second.expiresAt) - Date.parse(first.expiresAt));
      await clocked.page.locator("[role=alertdialog]").waitFor({ state: "detached", timeout: 10_000 });
      await clocked.page.unroute("**/v1/devices/unlock-requests");
      for (const route of held) await route.continue().catch(() => undefined);
      // The service still holds both requests: only that window's clock moved.
      await a.page.locator("[role=alertdialog]").waitFor({ state: "visible", timeout: 10_000 });
    });
  } finally {
    for (const c of contexts) await c.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
