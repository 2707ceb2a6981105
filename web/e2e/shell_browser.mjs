// A browser of its own (profile in `dir`) with the app's main window as it ships, signed out and ready.
export async function openShellBrowser(chromium, executablePath, dir, baseUrl, { viewport = { width: 1280, height: 900 } } = {}) {
  const context = await chromium.launchPersistentContext(dir, {
    executablePath,
    headless: true,
    viewport,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${baseUrl}e2e/shell.html#/`);
  await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
  return { context, page, errors };
}

/** One more browser holding `n` signed-out pages of the app, each in a context (and storage) of its own. */
export async function openShellPages(chromium, executablePath, baseUrl, n) {
  const browser = await chromium.launch({ executablePath, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"] });
  const pages = [];
  for (let i = 0; i < n; i++) {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${baseUrl}e2e/shell.html#/`);
    await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
    pages.push(page);
  }
  return { browser, pages };
}
