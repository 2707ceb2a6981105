// System notifications for what needs the user while they look elsewhere: someone asking for help
// with a recovery, a new device signed in, an unlock or a sign-in waiting for approval.
import type { ShellNotification } from "../../desktop/shell";
import type { Client } from "../../sdk/client";
import { flagOn } from "../flags";
import { NOTIFICATION_TEXTS, NOTIFICATION_TITLE } from "./approval_texts";

export interface NotificationWatcherOptions {
  /** True while the window is visible and focused: the page itself shows the request then. */
  focused?: () => boolean;
}

interface IncomingRecovery {
  requestId?: unknown;
  status?: unknown;
  myDecision?: unknown;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

const windowFocused = () => typeof document !== "undefined" && document.visibilityState === "visible" && document.hasFocus();

/** Listens to the client's events until the returned function is called. */
export function startNotificationWatcher(client: Client, notification: ShellNotification, options: NotificationWatcherOptions = {}): () => void {
  const focused = options.focused ?? windowFocused;
  const notified = new Set<string>();
  let permission: Promise<boolean> | null = null;
  let stopped = false;

  // Asked once per run; the answer is kept.
  const allowed = () =>
    (permission ??= (async () => {
      try {
        if (await notification.isPermissionGranted()) return true;
        return (await notification.requestPermission()) === "granted";
      } catch {
        return false;
      }
    })());

  /** Shows one notice for these ids unless the user is looking or every id was already told. */
  const tell = async (ids: readonly string[], body: string) => {
    if (stopped || focused()) return;
    const fresh = ids.filter((id) => !notified.has(id));
    if (ids.length > 0 && fresh.length === 0) return;
    for (const id of fresh) notified.add(id);
    if (!(await allowed()) || stopped) return;
    await notification.notify({ title: NOTIFICATION_TITLE, body }).catch(() => undefined);
  };

  const stops = [
    client.events.on<{ requests?: IncomingRecovery[] }>("recoveryRequestsChanged", (p) => {
      const waiting = (Array.isArray(p?.requests) ? p.requests : []).filter(
        (r) => (r?.status === "pending" || r?.status === "ready") && (r.myDecision === null || r.myDecision === undefined),
      );
      const ids = waiting.map((r) => text(r.requestId)).filter((id): id is string => id !== null);
      if (ids.length > 0) void tell(ids.map((id) => `recovery:${id}`), NOTIFICATION_TEXTS.recovery);
    }),
    client.events.on<{ kind?: unknown; id?: unknown; alertId?: unknown }>("security", (p) => {
      if (p?.kind !== "new_device") return;
      const id = text(p.id) ?? text(p.alertId);
      void tell(id ? [`security:${id}`] : [], NOTIFICATION_TEXTS.newDevice);
    }),
    client.events.on<{ requestId?: unknown }>("unlockRequested", (p) => {
      const id = text(p?.requestId);
      if (!id || !flagOn(client, "flags.unlockWithDevice.enabled")) return;
      void tell([`unlock:${id}`], NOTIFICATION_TEXTS.unlock);
    }),
    client.events.on<{ requestId?: unknown }>("signinRequested", (p) => {
      const id = text(p?.requestId);
      if (!id || !client.deviceApprovals.signinApprovalsEnabled()) return;
      void (async () => {
        // A listing that cannot be read does not hold the notice back.
        const enabled = await client.deviceApprovals.listSigninRequests().then(
          (l) => l.enabled,
          () => true,
        );
        if (enabled) await tell([`signin:${id}`], NOTIFICATION_TEXTS.signin);
      })();
    }),
  ];
  return () => {
    stopped = true;
    for (const stop of stops) stop();
  };
}
