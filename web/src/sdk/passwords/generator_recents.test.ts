import "fake-indexeddb/auto";
import { describe, expect, it } from "vitest";
import { KV } from "../store/keys";
import { PASSWORD } from "../sync/fixture";
import type { GeneratorRecents } from "./generator_recents";
import { outsideSuite } from "./outside_fixture";

const DAY = 86_400_000;
const suite = outsideSuite();

async function open(clock: { t: number }, options: { deviceId?: string } = {}) {
  const d = await suite.device({ now: () => clock.t, ...options });
  return { d, recents: d.client.generatorRecents as GeneratorRecents };
}

describe("recently generated values", () => {
  it("are kept sealed, newest first, without repeats, at most ten, and only while the codes session is open", async () => {
    const clock = { t: Date.now() };
    const { d, recents } = await open(clock);
    expect(await recents.add("password", "Vf3#kLq9!zR2@wX8")).toBe(true);
    clock.t += 1000;
    expect(await recents.add("pin", "5831")).toBe(true);
    clock.t += 1000;
    expect(await recents.add("password", "Vf3#kLq9!zR2@wX8")).toBe(true);
    expect(await recents.add("nonsense" as never, "x")).toBe(false);
    expect(await recents.add("passphrase", "")).toBe(false);
    const listed = await recents.list();
    expect(listed.locked).toBe(false);
    expect(listed.max).toBe(10);
    expect(listed.entries.map((e) => [e.kind, e.value])).toEqual([["password", "Vf3#kLq9!zR2@wX8"], ["pin", "5831"]]);

    const stored = await d.store.getKv<{ v: number; keyEpoch: number; blob: string }>(KV.generatorRecents);
    expect(stored).toMatchObject({ v: 1, keyEpoch: 1 });
    expect(JSON.stringify(stored)).not.toContain("5831");
    expect(JSON.stringify(stored)).not.toContain("Vf3#k");

    // Twelve at once, serialised: none lost, the ten newest kept.
    await Promise.all(Array.from({ length: 12 }, (_, i) => ((clock.t += 1), recents.add("pin", `40${String(i).padStart(2, "0")}`))));
    const after = (await recents.list()).entries;
    expect(after).toHaveLength(10);
    expect(new Set(after.map((e) => e.value)).size).toBe(10);
    expect(after.map((e) => e.at)).toEqual([...after.map((e) => e.at)].sort((a, b) => b - a));

    await recents.remove(after[0]!.id);
    expect((await recents.list()).entries.map((e) => e.id)).not.toContain(after[0]!.id);

    d.client.session.lock("manual");
    expect(await recents.list()).toEqual({ locked: true, entries: [], max: 10 });
    expect(await recents.add("pin", "9147")).toBe(false);
    await d.client.session.unlockWithPassword(PASSWORD);
    expect((await recents.list()).entries).toHaveLength(9);
    await recents.clear();
    expect(await d.store.getKv(KV.generatorRecents)).toBe(null);
  }, 60_000);

  it("forget values after 30 days or dated ahead of the clock, and drop what cannot be read", async () => {
    const clock = { t: Date.now() };
    const { d, recents } = await open(clock);
    await recents.add("pin", "5831");
    clock.t += 30 * DAY;
    expect((await recents.list()).entries).toHaveLength(1);
    clock.t += 1;
    expect((await recents.list()).entries).toEqual([]);
    // The list emptied: the stored entry went with it.
    expect(await d.store.getKv(KV.generatorRecents)).toBe(null);

    await recents.add("pin", "7302");
    clock.t -= 61_000;
    expect((await recents.list()).entries).toEqual([]);

    await recents.add("pin", "7302");
    const stored = await d.store.getKv<{ blob: string }>(KV.generatorRecents);
    // Sealed for this device's id: another device's copy of the store cannot open it.
    const other = await open(clock, { deviceId: "otro-equipo" });
    await other.d.store.setKv(KV.generatorRecents, stored);
    expect((await other.recents.list()).entries).toEqual([]);
    expect(await other.d.store.getKv(KV.generatorRecents)).toBe(null);
    await d.store.setKv(KV.generatorRecents, { v: 1, keyEpoch: 1, blob: "bm9wZQ" });
    expect((await recents.list()).entries).toEqual([]);
    expect(await d.store.getKv(KV.generatorRecents)).toBe(null);
  }, 60_000);

  it("hand one value to the next new login within five minutes, once", async () => {
    const clock = { t: Date.now() };
    const { recents } = await open(clock);
    expect(await recents.handToNewLogin("password", "Vf3#kLq9!zR2@wX8")).toBe(true);
    expect((await recents.list()).entries[0]!.value).toBe("Vf3#kLq9!zR2@wX8");
    clock.t += 5 * 60_000;
    expect(recents.takeForNewLogin()).toBe("Vf3#kLq9!zR2@wX8");
    expect(recents.takeForNewLogin()).toBe(null);
    await recents.handToNewLogin("password", "otra-clave-larga-9");
    clock.t += 5 * 60_000 + 1;
    expect(recents.takeForNewLogin()).toBe(null);
  }, 60_000);
});
