// What the main window mounts once: activity and the idle lock, the native lock events,
// Ctrl+L, the session-state report and sync while unlocked.
import type { Client } from "../sdk/client";
import type { LockReason, Scheduler } from "../sdk/session/core";
import { reportSessionState } from "./commands";
import { onNativeEvent } from "./native";
import { autoLockMs, localPrefsSource, type PrefsSource } from "./prefs";

export const TOUCH_INTERVAL_MS = 1_000;

interface Startable {
  start?(): unknown;
  stop?(): unknown;
}

interface Lockable {
  lockSpace?(reason?: string): unknown;
}

export interface GlueOptions {
  prefs?: PrefsSource;
  target?: Pick<Window, "addEventListener" | "removeEventListener">;
  now?: () => number;
  scheduler?: Scheduler;
}

/** Locks the passwords space too: left open, it would hand its key straight back to the bridge and the SSH agent. */
export async function lockEverything(client: Client, reason: LockReason): Promise<void> {
  const space = client.wiring.slots.peek<Lockable>("passwords");
  try {
    await space?.lockSpace?.("lock-all");
  } catch {
    /* the codes session locks regardless */
  }
  client.session.lock(reason);
}

export function startDesktopSessionGlue(client: Client, options: GlueOptions = {}): () => void {
  const { session } = client;
  const prefs = options.prefs ?? localPrefsSource();
  const target = options.target ?? window;
  const now = options.now ?? client.wiring.now;
  const scheduler = options.scheduler ?? client.wiring.scheduler;
  const stops: (() => void)[] = [];
  let idle: unknown = null;
  let lastTouch = Number.NEGATIVE_INFINITY;
  const unlocked = () => session.getSnapshot().status === "unlocked";

  const stopIdle = () => {
    if (idle !== null) scheduler.clear(idle);
    idle = null;
  };
  const armIdle = () => {
    stopIdle();
    if (!unlocked()) return;
    idle = scheduler.set(() => {
      idle = null;
      if (unlocked()) session.lock("idle");
    }, autoLockMs(prefs.get().autoLock));
  };
  stops.push(prefs.subscribe(armIdle));

  const onActivity = () => {
    if (!unlocked()) return;
    const t = now();
    if (t - lastTouch < TOUCH_INTERVAL_MS) return;
    lastTouch = t;
    session.touch();
    armIdle();
  };
  const onKey = (event: Event) => {
    const e = event as KeyboardEvent;
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "l" && unlocked()) {
      e.preventDefault();
      session.lock("manual");
      return;
    }
    onActivity();
  };
  const listenOptions = { passive: false, capture: true } as const;
  const passive = { passive: true, capture: true } as const;
  target.addEventListener("pointerdown", onActivity, passive);
  target.addEventListener("wheel", onActivity, passive);
  // Not passive: Ctrl+L must be able to prevent the default action.
  target.addEventListener("keydown", onKey, listenOptions);
  stops.push(() => {
    target.removeEventListener("pointerdown", onActivity, passive);
    target.removeEventListener("wheel", onActivity, passive);
    target.removeEventListener("keydown", onKey, listenOptions);
  });

  stops.push(onNativeEvent("os:lock", () => void lockEverything(client, "background")));
  stops.push(onNativeEvent<unknown>("app:lock", (payload) => void lockEverything(client, payload === "close" ? "close" : "manual")));

  stops.push(
    session.core.onChange((change) => {
      if (change.state !== "locked") return;
      stopIdle();
      void client.clipboard?.clearNow().catch(() => undefined);
    }),
  );

  let last: string | null = null;
  const onSnapshot = () => {
    const status = session.getSnapshot().status;
    if (status === last) return;
    const was = last;
    last = status;
    void reportSessionState(status === "unlocked");
    const sync = client.wiring.slots.peek<Startable>("sync");
    try {
      if (status === "unlocked") {
        lastTouch = Number.NEGATIVE_INFINITY;
        armIdle();
        sync?.start?.();
      } else if (was === "unlocked") {
        stopIdle();
        sync?.stop?.();
      }
    } catch {
      /* sync reports its own failures in the snapshot */
    }
  };
  stops.push(session.subscribe(onSnapshot));
  onSnapshot();

  return () => {
    stopIdle();
    for (const stop of stops.splice(0)) stop();
  };
}
