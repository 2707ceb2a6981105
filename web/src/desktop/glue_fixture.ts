// A client with just what the desktop glue touches: session status, the core's lock
// changes, slots, events, a clipboard guard and hand-fired timers.
import { vi } from "vitest";

import { ClipboardGuard, EventEmitter, Slots, type Client } from "../sdk/client";
import type { CoreChange } from "../sdk/session/core";
import { initialSnapshot, type SessionSnapshot } from "../sdk/session/snapshot";
import { ManualScheduler } from "../sdk/session/testing";
import type { PrefsSource } from "./prefs";

export interface GlueFixture {
  client: Client;
  scheduler: ManualScheduler;
  clock: { now: number };
  touch: ReturnType<typeof vi.fn<() => void>>;
  lock: ReturnType<typeof vi.fn<(reason?: string) => void>>;
  clipboardText: { value: string };
  unlock(): void;
}

export function glueFixture(): GlueFixture {
  const scheduler = new ManualScheduler();
  const clock = { now: 1_000_000 };
  const events = new EventEmitter();
  const slots = new Slots();
  const listeners = new Set<(s: SessionSnapshot) => void>();
  const coreListeners = new Set<(c: CoreChange) => void>();
  let snapshot: SessionSnapshot = { ...initialSnapshot(), status: "locked", userId: "u1", email: "ana@example.test" };
  const setStatus = (status: SessionSnapshot["status"], change: CoreChange) => {
    snapshot = { ...snapshot, status };
    for (const l of [...coreListeners]) l(change);
    for (const l of [...listeners]) l(snapshot);
  };
  const touch = vi.fn<() => void>();
  const lock = vi.fn<(reason?: string) => void>((reason = "manual") => {
    if (snapshot.status === "unlocked") setStatus("locked", { state: "locked", reason });
  });
  const clipboardText = { value: "" };
  const clipboard = new ClipboardGuard(
    {
      writeText: (t) => {
        clipboardText.value = t;
      },
      readText: () => clipboardText.value,
    },
    scheduler,
  );
  const session = {
    getSnapshot: () => snapshot,
    subscribe: (l: (s: SessionSnapshot) => void) => (listeners.add(l), () => listeners.delete(l)),
    touch,
    lock,
    core: { onChange: (l: (c: CoreChange) => void) => (coreListeners.add(l), () => coreListeners.delete(l)) },
  };
  const client = {
    session,
    events,
    clipboard,
    wiring: { slots, scheduler, now: () => clock.now, events, session },
  } as unknown as Client;
  return {
    client,
    scheduler,
    clock,
    touch,
    lock,
    clipboardText,
    unlock: () => setStatus("unlocked", { state: "unlocked", method: "password" }),
  };
}

export function staticPrefs(initial: { autoLock?: string; clipboardClear?: boolean } = {}) {
  let value = { autoLock: "5m", clipboardClear: true, ...initial };
  const listeners = new Set<() => void>();
  const source: PrefsSource & { set(v: Partial<typeof value>): void } = {
    get: () => value,
    subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    set(v) {
      value = { ...value, ...v };
      for (const l of [...listeners]) l();
    },
  };
  return source;
}
