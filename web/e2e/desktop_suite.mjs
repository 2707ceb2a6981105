// The desktop bridge pages: fallbacks and the error mapping with no shell, then a main
// and a quick page whose FakeShells exchange the quick events through this runner.
export const DESKTOP_INPUT = "desktop_page.ts";

export async function runDesktopSuite(context, baseUrl) {
  const out = [];
  const record = (name, ok, error) => out.push({ name, ok, ...(ok ? {} : { error }) });

  const browser = await context.newPage();
  await browser.goto(`${baseUrl}desktop.html?window=browser`);
  const handle = await browser.waitForFunction(() => window.__desktopResults, null, { timeout: 60_000 }).catch(() => null);
  if (!handle) record("the browser cases did not finish", false, "timeout");
  else out.push(...(await handle.jsonValue()));
  await browser.close();

  const pages = {};
  const delivered = [];
  const waiters = [];
  const whenDelivered = (event, count) =>
    new Promise((resolve) => {
      const test = () => delivered.filter((d) => d.event === event).length >= count;
      if (test()) resolve();
      else waiters.push(() => test() && (resolve(), true));
    });
  for (const label of ["main", "quick"]) {
    const page = await context.newPage();
    await page.exposeFunction("__desktopRelay", async (target, event, payload) => {
      delivered.push({ from: label, target, event });
      const to = pages[target];
      if (to) await to.evaluate(([e, p]) => window.__desktopShell?.dispatch(e, p), [event, payload]);
      for (let i = waiters.length - 1; i >= 0; i--) if (waiters[i]()) waiters.splice(i, 1);
    });
    pages[label] = page;
  }
  for (const [label, page] of Object.entries(pages)) {
    await page.goto(`${baseUrl}desktop.html?window=${label}`);
    await page.waitForFunction(() => window.__desktopReady === true, null, { timeout: 30_000 });
  }
  const quick = pages.quick;
  const check = async (name, run) => {
    try {
      await run();
      record(name, true);
    } catch (e) {
      record(name, false, e instanceof Error ? e.message : String(e));
    }
  };
  await check("the main page answers a quick query with its seq and at most 6 items", async () => {
    const r = await quick.evaluate(() => window.__desktopQuick.ask(""));
    if (!r || r.seq !== 1 || r.locked !== false || r.space !== "codes") throw new Error(JSON.stringify(r));
    if (r.items.length !== 6) throw new Error(`${r.items.length} items`);
    if (!delivered.some((d) => d.from === "main" && d.target === "quick" && d.event === "quick:results")) throw new Error("no answer sent");
  });
  await check("a stale quick answer is dropped by its seq", async () => {
    const before = delivered.filter((d) => d.event === "quick:results").length;
    const r = await quick.evaluate(() => window.__desktopQuick.askTwice());
    if (r.first !== null) throw new Error(`the first answer was kept: ${JSON.stringify(r.first)}`);
    if (!r.second || r.second.seq !== 3 || r.second.items[0]?.label !== "Servicio 3 · ana") throw new Error(JSON.stringify(r.second));
    // Both answers reach the quick page; the stale one (seq 2) is never shown.
    await whenDelivered("quick:results", before + 2);
    const shown = await quick.evaluate(() => window.__desktopQuick.shown());
    if (JSON.stringify(shown) !== "[1,3]") throw new Error(`shown ${JSON.stringify(shown)}`);
  });
  for (const page of Object.values(pages)) await page.close();
  return out;
}
