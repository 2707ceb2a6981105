import "fake-indexeddb/auto";
import { describe, expect, it } from "vitest";
import type { FetchFn } from "../api/api_client";
import { failure } from "../sync/fixture";
import { OUTSIDE_SWITCHES, outsideSuite } from "./outside_fixture";
import { BREACH_KV } from "./space_breach";

const DAY = 86_400_000;
const suite = outsideSuite();
const open = suite.open;
const requests = async () => (await suite.seen()).rangeRequests.length;
const forget = () => suite.outside({ forget: true });

describe("the breach check of the space", () => {
  it("is off until the switch, the adapter and the opt-in are all there", async () => {
    const { space, d } = await open();
    expect(await space.breachCheckEnabled()).toBe(false);
    expect(await space.checkBreached("password")).toEqual({ status: "disabled" });
    expect(await space.breachReport()).toEqual([]);
    await space.setBreachCheck(true);
    expect(await space.breachCheckEnabled()).toBe(true);
    expect(await space.checkBreached("password")).toEqual({ status: "pwned", count: 9_600_000 });

    // The service turns the switch off: the check is off again and cannot be turned on.
    await suite.service.setConfig({ ...OUTSIDE_SWITCHES, "flags.passwords.breachCheck.enabled": false });
    await d.client.platform.refresh();
    expect(await space.breachCheckEnabled()).toBe(false);
    expect(await failure(space.setBreachCheck(true))).toMatchObject({ code: "INVALID_INPUT", message: "Breach check disabled" });
    await space.setBreachCheck(false);
    await suite.service.setConfig(OUTSIDE_SWITCHES);
  }, 60_000);

  it("without the range adapter nothing is checked, whatever the opt-in", async () => {
    const { space } = await open({ outsideFetch: null });
    await space.setBreachCheck(true);
    expect(await space.breachCheckEnabled()).toBe(false);
    expect(await space.checkBreached("password")).toEqual({ status: "disabled" });
    expect(await requests()).toBe(0);
  }, 60_000);

  it("reports from the encrypted cache, re-checks what went stale and starts over when switched off and on", async () => {
    const clock = { t: Date.now() };
    const { space, personal, d } = await open({ now: () => clock.t });
    const pwned = await space.createLogin(personal, { title: "Viejo", password: "password" });
    const clean = await space.createLogin(personal, { title: "Nuevo", password: "ñandú-violeta-Sur-48" });
    const silenced = await space.createLogin(personal, { title: "Ignorado", password: "qwerty" });
    await space.createLogin(personal, { title: "Tarjeta", kind: "card", password: "123456" });
    await space.createLogin(personal, { title: "Solo nota" });
    await space.ignoreHealthIssues(silenced.vaultId, silenced.itemId, ["exposed"]);
    await space.setBreachCheck(true);

    const progress: { done: number; total: number }[] = [];
    const first = await space.breachReport({ onProgress: (p) => progress.push(p) });
    // In list order: "Nuevo" before "Viejo".
    expect(first).toEqual([
      { vaultId: personal, itemId: clean.itemId, result: { status: "clean" } },
      { vaultId: personal, itemId: pwned.itemId, result: { status: "pwned", count: 9_600_000 } },
    ]);
    expect(progress[0]).toEqual({ done: 0, total: 3 });
    expect(progress.at(-1)).toEqual({ done: 3, total: 3 });
    expect(await requests()).toBe(3);
    const withIgnored = await space.breachReport({ cachedOnly: true, includeIgnored: true });
    expect(withIgnored.find((e) => e.itemId === silenced.itemId)).toEqual({ vaultId: personal, itemId: silenced.itemId, result: { status: "pwned", count: 3_900_000 }, ignored: true });

    // The cache is sealed: neither results nor hashes can be read from the store.
    const stored = await d.store.getKv<string>(BREACH_KV.cache);
    expect(stored).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(stored).not.toMatch(/pwned|clean/);

    // Fresh entries cost nothing; after a lock and an unlock the same root reads the same cache.
    space.lockSpace();
    await space.unlockWithPassword("Luz-de-otoño en 7 caminos");
    await forget();
    const progressAgain: unknown[] = [];
    expect(await space.breachReport({ onProgress: (p) => progressAgain.push(p) })).toEqual(first);
    expect(progressAgain).toEqual([{ done: 0, total: 0 }]);
    expect(await requests()).toBe(0);
    expect(await space.breachReport({ force: true })).toEqual(first);
    expect(await requests()).toBe(3);

    // Seven days on, every entry is stale: cachedOnly lists nothing and asks nothing.
    clock.t += 7 * DAY;
    await forget();
    expect(await space.breachReport({ cachedOnly: true })).toEqual([]);
    expect(await requests()).toBe(0);
    const stale: { total: number }[] = [];
    expect(await space.breachReport({ onProgress: (p) => stale.push(p) })).toEqual(first);
    expect(stale[0]).toEqual({ done: 0, total: 3 });

    // Switching off deletes the cache; on again, everything is checked once more.
    await space.setBreachCheck(false);
    expect(await d.store.getKv(BREACH_KV.cache)).toBe(null);
    await space.setBreachCheck(true);
    expect(await space.breachReport({ cachedOnly: true })).toEqual([]);
    const again: { total: number }[] = [];
    expect(await space.breachReport({ onProgress: (p) => again.push(p) })).toEqual(first);
    expect(again[0]).toEqual({ done: 0, total: 3 });
  }, 90_000);

  it("an unanswered range is unknown and leaves no entry; a lock during the report writes nothing", async () => {
    let lockOnRange: (() => void) | null = null;
    const reach: FetchFn = async (input, init) => {
      if (String(input).includes("/range/") && lockOnRange) lockOnRange();
      return fetch(input, init);
    };
    const { space, personal, d } = await open({ outsideFetch: reach });
    const login = await space.createLogin(personal, { title: "Viejo", password: "password" });
    await space.setBreachCheck(true);
    await suite.outside({ rangeMode: "error" });
    expect(await space.breachReport()).toEqual([{ vaultId: personal, itemId: login.itemId, result: { status: "unknown" } }]);
    expect(await space.breachReport({ cachedOnly: true })).toEqual([]);

    await suite.outside({ rangeMode: "honest" });
    const before = await d.store.getKv(BREACH_KV.cache);
    lockOnRange = () => space.lockSpace();
    expect(await failure(space.breachReport())).toMatchObject({ code: "LOCKED" });
    expect(await d.store.getKv(BREACH_KV.cache)).toEqual(before);
  }, 60_000);

  it("a cancelled report fails with AbortError and keeps the cache as it was", async () => {
    const { space, personal, d } = await open();
    await space.createLogin(personal, { title: "Uno", password: "password" });
    await space.setBreachCheck(true);
    await space.breachReport();
    const before = await d.store.getKv(BREACH_KV.cache);
    await space.createLogin(personal, { title: "Dos", password: "otra-más-larga-77" });
    await suite.outside({ rangeMode: "timeout" });
    const stop = new AbortController();
    const run = space.breachReport({ signal: stop.signal });
    setTimeout(() => stop.abort(), 100);
    await expect(run).rejects.toMatchObject({ name: "AbortError", message: "Breach check cancelled" });
    expect(await d.store.getKv(BREACH_KV.cache)).toEqual(before);
  }, 60_000);
});
