// What the approval hosts share: a listing read again on the client's events, a realtime
// reconnection, window focus and the page becoming visible; the request to show; the master
// password asked in the middle of an approval.
import { useCallback, useEffect, useRef, useState } from "react";

import type { Client } from "../../sdk/client";
import { useToast } from "../kit";
import { useEnvironment, type PresenceAdapter } from "../shell/providers";

/**
 * The host's listing while `active`, null otherwise. Answers that arrive after the host stopped, or
 * after a later read began, are dropped.
 */
export function useListing<L>(client: Client, active: boolean, load: () => Promise<L>, events: readonly string[]): { listing: L | null; refresh: () => void } {
  const [listing, setListing] = useState<L | null>(null);
  const seq = useRef(0);
  const loader = useRef(load);
  loader.current = load;
  const live = useRef(active);
  live.current = active;

  const refresh = useCallback(() => {
    if (!live.current) return;
    const mine = ++seq.current;
    loader.current().then(
      (got) => {
        if (mine === seq.current && live.current) setListing(got);
      },
      () => undefined,
    );
  }, []);

  const eventsKey = events.join("|");
  useEffect(() => {
    if (!active) {
      seq.current++;
      setListing(null);
      return undefined;
    }
    refresh();
    const stops = eventsKey.split("|").map((name) => client.events.on(name, refresh));
    stops.push(client.events.on<{ connected?: boolean }>("realtime", (p) => p?.connected && refresh()));
    const onVisible = () => document.visibilityState === "visible" && refresh();
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      seq.current++;
      for (const stop of stops) stop();
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [client, active, eventsKey, refresh]);

  return { listing, refresh };
}

interface Expiring {
  requestId: string;
  expiresAt: string;
}

const RECHECK_AFTER_EXPIRY_MS = 50;

/** The first request not answered here and not expired; looked at again just after it expires. */
export function useShownRequest<T extends Expiring>(requests: readonly T[] | null, answered: ReadonlySet<string>): T | null {
  const [, setTick] = useState(0);
  const now = Date.now();
  const shown = requests?.find((r) => !answered.has(r.requestId) && Date.parse(r.expiresAt) > now) ?? null;
  const id = shown?.requestId;
  const expiresAt = shown?.expiresAt;
  useEffect(() => {
    if (!expiresAt) return undefined;
    const t = setTimeout(() => setTick((n) => n + 1), Math.max(0, Date.parse(expiresAt) - Date.now()) + RECHECK_AFTER_EXPIRY_MS);
    return () => clearTimeout(t);
  }, [id, expiresAt]);
  return shown;
}

export interface PasswordPrompt {
  /** Shown while the form waits, with its note. */
  open: { note: string | null } | null;
  /** Resolves true once the password is confirmed, false when the user backs out. */
  ask(note?: string | null): Promise<boolean>;
  settle(confirmed: boolean): void;
}

export function usePasswordPrompt(): PasswordPrompt {
  const [open, setOpen] = useState<{ note: string | null } | null>(null);
  const pending = useRef<((ok: boolean) => void) | null>(null);
  const settle = useCallback((confirmed: boolean) => {
    const resolve = pending.current;
    pending.current = null;
    setOpen(null);
    resolve?.(confirmed);
  }, []);
  const ask = useCallback((note: string | null = null) => {
    pending.current?.(false);
    return new Promise<boolean>((resolve) => {
      pending.current = resolve;
      setOpen({ note });
    });
  }, []);
  // A prompt left open when the dialog goes away counts as backed out.
  useEffect(() => () => pending.current?.(false), []);
  return { open, ask, settle };
}

export type Notice = { text: string; icon: "check" | "info" | "alert-circle" };

/**
 * Requests answered here, kept for the life of the window so a stale listing does not show them
 * again; `answer` records one, shows its notice and reads the listing again.
 */
export function useAnswered(refresh: () => void, show: (notice: Notice) => void): { answered: ReadonlySet<string>; answer(requestId: string, notice: Notice | null): void } {
  const answered = useRef(new Set<string>()).current;
  const [, changed] = useState(0);
  const answer = useCallback(
    (requestId: string, notice: Notice | null) => {
      answered.add(requestId);
      changed((n) => n + 1);
      if (notice) show(notice);
      refresh();
    },
    [answered, refresh, show],
  );
  return { answered, answer };
}

/** False once the component is gone, so late answers change nothing. */
export function useLive(): { readonly current: boolean } {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

/**
 * How this window can prove the user is here before an approval, besides the master password: its
 * presence adapter, and whether a passkey can (read while the host is active).
 */
export function useReauthMeans(client: Client, active: boolean): { adapter: PresenceAdapter | null; passkey: boolean } {
  const adapter = useEnvironment().presence ?? null;
  const [passkey, setPasskey] = useState(false);
  const approvals = client.deviceApprovals;
  useEffect(() => {
    if (!active) return undefined;
    let live = true;
    approvals.passkeyPresenceAvailable().then(
      (yes) => live && setPasskey(yes),
      () => live && setPasskey(false),
    );
    return () => {
      live = false;
    };
  }, [active, approvals]);
  return { adapter, passkey };
}

/** The host's notices, as toasts. */
export function useNoticeToast(): (notice: Notice) => void {
  const toast = useToast();
  return useCallback((n: Notice) => void toast.show(n.text, { icon: n.icon }), [toast]);
}
