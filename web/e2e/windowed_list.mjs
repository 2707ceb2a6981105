// A long list drawn only near the screen, seen from the browser: fewer items drawn than it holds,
// its last item reached by scrolling and its first again, and Tab from the last item drawn goes on
// into items not drawn yet, never out of the list.
export async function expectWindowed(page, items, total) {
  await page.waitForFunction(([s, n]) => document.querySelector(s)?.getAttribute("aria-setsize") === String(n), [items, total], { timeout: 30_000 });
  const drawn = await page.locator(items).count();
  if (drawn >= total) throw new Error(`all ${drawn} items drawn`);
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(([s, n]) => [...document.querySelectorAll(s)].pop()?.getAttribute("aria-posinset") === String(n), [items, total], { timeout: 10_000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-posinset") === "1", items, { timeout: 10_000 });
  const edge = await page.evaluate((s) => {
    const last = [...document.querySelectorAll(s)].pop();
    last.querySelector("input, button, [tabindex]").focus();
    return Number(last.getAttribute("aria-posinset"));
  }, items);
  let at = edge;
  for (let i = 0; i < 40 && at <= edge + 1; i++) {
    await page.keyboard.press("Tab");
    at = await page.evaluate((s) => Number(document.activeElement?.closest(s)?.getAttribute("aria-posinset") ?? -1), items);
    if (at < edge) throw new Error(`Tab left the list at item ${edge}`);
  }
  if (at <= edge + 1) throw new Error(`Tab stayed at item ${at}`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute("aria-posinset") === "1", items, { timeout: 10_000 });
}
