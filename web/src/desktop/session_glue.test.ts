// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeShell } from "./fake_shell";
import { glueFixture, staticPrefs } from "./glue_fixture";
import { readGluePrefs } from "./prefs";
import { startDesktopSessionGlue } from "./session_glue";

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
});

function mount(prefs = staticPrefs()) {
  const shell = new FakeShell("main").handle("session_state", () => null);
  cleanups.push(shell.install());
  const f = glueFixture();
  const target = new EventTarget() as unknown as Window;
  const stop = startDesktopSessionGlue(f.client, { prefs, target });
  cleanups.push(stop);
  const fire = (type: string, init: KeyboardEventInit = {}) => {
    const e = type === "keydown" ? new KeyboardEvent("keydown", { cancelable: true, ...init }) : new Event(type);
    target.dispatchEvent(e);
    return e;
  };
  return { ...f, shell, prefs, fire, stop };
}

const idleTimers = (s: { pending: Map<number, { ms: number }> }) => [...s.pending.values()].map((t) => t.ms);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("idle lock", () => {
  it.each([
    ["1m", 60_000],
    ["5m", 300_000],
    ["15m", 900_000],
    ["60m", 3_600_000],
    ["24h", 86_400_000],
    ["hidden", 300_000],
    ["2h", 300_000],
  ])("auto-lock %s locks after %i ms of no activity", (autoLock, ms) => {
    const m = mount(staticPrefs({ autoLock }));
    expect(idleTimers(m.scheduler)).toEqual([]);
    m.unlock();
    expect(idleTimers(m.scheduler)).toEqual([ms]);
    m.scheduler.fireAll();
    expect(m.lock).toHaveBeenCalledWith("idle");
  });

  it("re-arms with the new value when the preference changes", () => {
    const m = mount();
    m.unlock();
    m.prefs.set({ autoLock: "1m" });
    expect(idleTimers(m.scheduler)).toEqual([60_000]);
  });

  it("touches at most once a second and restarts the timer", () => {
    const m = mount();
    m.unlock();
    m.fire("pointerdown");
    m.clock.now += 500;
    m.fire("wheel");
    expect(m.touch).toHaveBeenCalledTimes(1);
    m.clock.now += 500;
    m.fire("keydown", { key: "a" });
    expect(m.touch).toHaveBeenCalledTimes(2);
    expect(idleTimers(m.scheduler)).toEqual([300_000]);
  });

  it("activity while locked touches nothing", () => {
    const m = mount();
    m.fire("pointerdown");
    expect(m.touch).not.toHaveBeenCalled();
  });
});

describe("locking", () => {
  it.each([
    ["os:lock", "screen-locked", "background"],
    ["os:lock", "suspend", "background"],
    ["app:lock", "close", "close"],
    ["app:lock", "manual", "manual"],
    ["app:lock", null, "manual"],
  ])("%s %j locks the passwords space and the session with %s", async (event, payload, reason) => {
    const m = mount();
    const space = { lockSpace: vi.fn(async () => undefined) };
    m.client.wiring.slots.fill("passwords", space);
    m.unlock();
    m.shell.dispatch(event, payload);
    await flush();
    expect(space.lockSpace).toHaveBeenCalledWith("lock-all");
    expect(m.lock).toHaveBeenCalledWith(reason);
  });

  it("the session still locks when the space fails to", async () => {
    const m = mount();
    m.client.wiring.slots.fill("passwords", { lockSpace: () => Promise.reject(new Error("x")) });
    m.unlock();
    m.shell.dispatch("os:lock", "screen-locked");
    await flush();
    expect(m.lock).toHaveBeenCalledWith("background");
  });

  it.each([
    [{ key: "l", ctrlKey: true }, true],
    [{ key: "L", metaKey: true }, true],
    [{ key: "l", ctrlKey: true, shiftKey: true }, false],
    [{ key: "l", ctrlKey: true, altKey: true }, false],
    [{ key: "l" }, false],
  ])("the key %o locks: %s", (init, locks) => {
    const m = mount();
    m.unlock();
    const e = m.fire("keydown", init);
    expect(m.lock.mock.calls.some((c) => c[0] === "manual")).toBe(locks);
    expect(e.defaultPrevented).toBe(locks);
  });

  it("on lock the idle timer stops and a copied code is cleared at once", async () => {
    const m = mount();
    m.unlock();
    await m.client.clipboard!.copy("123456");
    m.lock("manual");
    await flush();
    expect(m.clipboardText.value).toBe("");
    expect(idleTimers(m.scheduler).filter((ms) => ms === 300_000)).toEqual([]);
  });
});

describe("session state", () => {
  it("reports each status change and runs sync only while unlocked", () => {
    const sync = { start: vi.fn(), stop: vi.fn() };
    const m = mount();
    m.client.wiring.slots.fill("sync", sync);
    m.unlock();
    m.lock("manual");
    expect(m.shell.calls.map((c) => c.args.unlocked)).toEqual([false, true, false]);
    expect(sync.start).toHaveBeenCalledTimes(1);
    expect(sync.stop).toHaveBeenCalledTimes(1);
  });

  it("unmounting removes every listener", async () => {
    const m = mount();
    m.stop();
    await flush();
    expect(m.shell.listenerCount("os:lock") + m.shell.listenerCount("app:lock")).toBe(0);
    m.unlock();
    expect(idleTimers(m.scheduler)).toEqual([]);
  });
});

describe("stored preferences", () => {
  it.each([
    [null, { autoLock: "5m", clipboardClear: true }],
    ["{not json", { autoLock: "5m", clipboardClear: true }],
    ['{"autoLock":"15m","clipboardClear":false}', { autoLock: "15m", clipboardClear: false }],
    ['{"autoLock":3,"clipboardClear":"no"}', { autoLock: "5m", clipboardClear: true }],
  ])("%s reads as %o", (stored, expected) => {
    expect(readGluePrefs({ getItem: () => stored })).toEqual(expected);
  });
});
