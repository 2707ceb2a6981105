// Two users of the local service (already running on its usual port), each in a Chromium of its
// own whose fake camera shows a QR this runner draws, verify each other with the member dialog.
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import QRCode from "qrcode";

const SERVICE = "http://localhost:8787";
const PASSWORD = "correct horse battery staple";

/** One still frame of a QR code as a Y4M video, the format Chromium's fake camera plays. */
export function writeQrVideo(path, text, width = 640, height = 480) {
  writeQrVideoSequence(path, [text], 1, 10, width, height);
}

/** A looping fake-camera video that shows each text's QR for `framesEach` frames at `fps`. */
export function writeQrVideoSequence(path, texts, framesEach, fps, width = 640, height = 480) {
  const frames = [];
  for (const text of texts) {
    const frame = Buffer.concat([Buffer.from("FRAME\n"), qrFrame(text, width, height)]);
    for (let i = 0; i < framesEach; i++) frames.push(frame);
  }
  // Whole or not at all: the camera reads the file again each time it starts.
  writeFileSync(path + ".tmp", Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`), ...frames]));
  renameSync(path + ".tmp", path);
}

function qrFrame(text, width, height) {
  const qr = QRCode.create(text, { errorCorrectionLevel: "M" });
  const n = qr.modules.size;
  const side = n + 8;
  const scale = Math.floor((Math.min(width, height) * 0.9) / side);
  const left = Math.floor((width - side * scale) / 2) + 4 * scale;
  const top = Math.floor((height - side * scale) / 2) + 4 * scale;
  const luma = Buffer.alloc(width * height, 235);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!qr.modules.data[r * n + c]) continue;
      for (let dy = 0; dy < scale; dy++) {
        const row = (top + r * scale + dy) * width + left + c * scale;
        luma.fill(16, row, row + scale);
      }
    }
  }
  const chroma = Buffer.alloc(width * height / 2, 128);
  return Buffer.concat([luma, chroma]);
}

async function mailedCode(email) {
  const res = await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(email)}`);
  const { mail } = await res.json();
  const code = mail.filter((m) => m.kind === "verify" && m.code).pop()?.code;
  if (!code) throw new Error(`no code mailed to ${email}`);
  return code;
}

export async function runTrustSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const check = async (name, body) => {
    try {
      await body();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: e instanceof Error ? e.message : String(e) });
    }
  };
  const work = mkdtempSync(join(tmpdir(), "morvalen-trust-"));
  const contexts = [];
  try {
    const users = [];
    for (const [name, peer] of [["ana", "Bruno"], ["bruno", "Ana"]]) {
      const camera = join(work, `${name}.y4m`);
      // Until a test puts a code before it, the camera shows a QR that is no safety code.
      writeQrVideo(camera, base64url(randomBytes(61)));
      const context = await chromium.launchPersistentContext(join(work, `profile-${name}`), {
        executablePath,
        headless: true,
        viewport: { width: 760, height: 1100 },
        args: [
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-background-networking",
          "--use-fake-ui-for-media-stream",
          "--use-fake-device-for-media-stream",
          `--use-file-for-fake-video-capture=${camera}`,
        ],
      });
      contexts.push(context);
      const page = context.pages()[0] ?? (await context.newPage());
      await page.goto(`${baseUrl}e2e/trust.html`);
      await page.waitForFunction(() => window.__trustReady === true, null, { timeout: 30_000 });
      const email = `${name}-${Date.now()}@example.com`;
      await page.evaluate(([e, p]) => window.__trust.register(e, p), [email, PASSWORD]);
      const code = await mailedCode(email);
      const identity = await page.evaluate((c) => window.__trust.finish(c), code);
      users.push({ name, peer, camera, page, identity });
    }
    const [ana, bruno] = users;
    ana.other = bruno;
    bruno.other = ana;
    for (const u of users) await u.page.evaluate(([n, id]) => window.__trust.show(n, id), [u.peer, u.other.identity]);

    await check("both users see the same 12 blocks of the safety number", async () => {
      const labels = [];
      for (const u of users) {
        const grid = u.page.locator(".mv-safety__grid");
        await grid.waitFor({ timeout: 30_000 });
        labels.push(await grid.getAttribute("aria-label"));
        const blocks = await u.page.locator(".mv-safety__block").allTextContents();
        if (blocks.length !== 12 || !blocks.every((b) => /^\d{5}$/.test(b))) throw new Error(`blocks ${JSON.stringify(blocks)}`);
      }
      if (labels[0] !== labels[1]) throw new Error(`${labels[0]} / ${labels[1]}`);
      mkdirSync(artifacts, { recursive: true });
      for (const theme of ["light", "dark"]) {
        await ana.page.evaluate((t) => window.__trust.theme(t), theme);
        await ana.page.evaluate(() => document.fonts.ready);
        writeFileSync(join(artifacts, `trust-member-dialog-${theme}.png`), await ana.page.screenshot({ fullPage: true, animations: "disabled" }));
      }
      await ana.page.evaluate(() => window.__trust.theme("light"));
    });

    await check("scanning the other user's QR with the camera verifies with method qr", async () => {
      writeQrVideo(bruno.camera, await ana.page.evaluate((id) => window.__trust.payload(id), bruno.identity));
      await bruno.page.getByRole("button", { name: "Escanear el código de Ana" }).click();
      await bruno.page.getByRole("dialog").waitFor({ state: "detached", timeout: 30_000 });
      const pin = await bruno.page.evaluate((id) => window.__trust.pin(id), ana.identity.userId);
      if (!pin?.verified || pin.method !== "qr" || !pin.contexts.includes("vault_member")) throw new Error(JSON.stringify(pin));
    });

    await check("a wrong QR counts as a mismatch and restarts the reader, which then reads the right one", async () => {
      await ana.page.getByRole("button", { name: "Escanear el código de Bruno" }).click();
      await ana.page.getByText("Los números no coinciden").waitFor({ timeout: 30_000 });
      writeFileSync(join(artifacts, "trust-member-dialog-mismatch.png"), await ana.page.screenshot({ fullPage: true, animations: "disabled" }));
      const before = await ana.page.evaluate((id) => window.__trust.pin(id), bruno.identity.userId);
      if (before?.verified) throw new Error("verified by a wrong QR");
      // The reader keeps reading: the right code in front of the camera now verifies.
      writeQrVideo(ana.camera, await bruno.page.evaluate((id) => window.__trust.payload(id), ana.identity));
      await ana.page.getByRole("dialog").waitFor({ state: "detached", timeout: 30_000 });
      const pin = await ana.page.evaluate((id) => window.__trust.pin(id), bruno.identity.userId);
      if (!pin?.verified || pin.method !== "qr") throw new Error(JSON.stringify(pin));
    });
  } catch (e) {
    out.push({ name: "the verification pages did not run", ok: false, error: e instanceof Error ? e.message : String(e) });
  } finally {
    for (const c of contexts) await c.close().catch(() => undefined);
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}

function base64url(bytes) {
  return Buffer.from(bytes).toString("base64url");
}
