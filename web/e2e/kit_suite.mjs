// The kit in Chromium: a QR drawn by the kit, screenshotted and decoded by zbarimg, gives back
// its text; the gallery is saved in both themes for review.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const QR_TEXTS = [
  "otpauth://totp/GitHub:ana%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=GitHub&algorithm=SHA1&digits=6&period=30",
  "12345678901234567890",
  "Ñandú · 東京 · ¿qué tal? 🙂",
  `https://morvalen.app/s/${"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_".repeat(8)}#k=x`,
];

function decode(png) {
  // Raw bytes: zbar would otherwise guess a character set for non-ASCII text.
  const out = execFileSync("zbarimg", ["--quiet", "--raw", "-Sbinary", png], { stdio: ["ignore", "pipe", "ignore"] });
  return out.toString("utf8").replace(/\n$/, "");
}

export async function runKitSuite(context, baseUrl, artifacts) {
  const out = [];
  const record = (name, ok, error) => out.push({ name, ok, ...(ok ? {} : { error }) });
  const page = await context.newPage();
  const work = mkdtempSync(join(tmpdir(), "morvalen-qr-"));
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${baseUrl}e2e/kit.html`);
    await page.waitForFunction(() => window.__kitReady === true, null, { timeout: 30_000 });
    await page.evaluate(() => document.fonts.ready);
    mkdirSync(artifacts, { recursive: true });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => window.__kit.theme(t), theme);
      writeFileSync(join(artifacts, `kit-gallery-${theme}.png`), await page.screenshot({ fullPage: true }));
    }
    await page.evaluate(() => window.__kit.theme("light"));
    for (const [i, text] of QR_TEXTS.entries()) {
      const name = `a QR drawn by the kit decodes to its text (${text.length} characters)`;
      try {
        await page.evaluate((t) => window.__kit.showQr(t), text);
        const png = join(work, `qr-${i}.png`);
        writeFileSync(png, await page.locator("#qr svg").screenshot());
        const got = decode(png);
        if (got !== text) throw new Error(`decoded ${JSON.stringify(got)}`);
        if (i === 0) writeFileSync(join(artifacts, "kit-qr.png"), await page.locator("#qr").screenshot());
        record(name, true);
      } catch (e) {
        record(name, false, e instanceof Error ? e.message : String(e));
      }
    }
  } catch (e) {
    record("the kit page did not run", false, e instanceof Error ? e.message : String(e));
  } finally {
    await page.close();
    rmSync(work, { recursive: true, force: true });
  }
  return out;
}
