// What every passwords route runs inside: the space's idle lock follows this device's choice and the
// user's activity, and a lock clears the clipboard. Around the content pages: the gate and the lock
// button.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation } from "react-router";

import { Banner, Button, PageHeadExtraProvider, Skeleton, Spinner, usePageHeadExtra, useToast, type PageHeadExtra } from "../../kit";
import { placeOf } from "../../shell/paths";
import { useClient, useClientKind, useSession } from "../../shell/providers";
import { useScreenFocus } from "./focus";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { getSpacePrefs, subscribeSpacePrefs } from "./space_prefs";
import { KitConfirmation } from "./kit_confirmation";
import { LOCK_TEXTS, MERGE_TEXTS, MIGRATION_TEXTS, SPACE_TEXTS, SPLIT_TEXTS, writeRejectedText } from "./texts";
import { SpaceUnlockScreen } from "./unlock_page";
import { RepromptProvider } from "./widgets";

export const TOUCH_INTERVAL_MS = 1_000;
const ACTIVITY = ["pointerdown", "keydown", "wheel", "touchstart"] as const;

export function PasswordsArea() {
  const client = useClient();
  const space = useSpace();
  useWriteRejections();
  useEffect(() => {
    const apply = () => space.setAutoLockMinutes(getSpacePrefs().autoLockMinutes);
    apply();
    const stopPrefs = subscribeSpacePrefs(apply);
    let last = Number.NEGATIVE_INFINITY;
    const onActivity = () => {
      const t = client.wiring.now();
      if (t - last < TOUCH_INTERVAL_MS) return;
      last = t;
      space.touch();
    };
    const options = { capture: true, passive: true } as const;
    for (const name of ACTIVITY) window.addEventListener(name, onActivity, options);
    const stopLock = space.events.on("space.locked", () => void client.clipboard?.clearNow().catch(() => undefined));
    return () => {
      stopPrefs();
      stopLock();
      for (const name of ACTIVITY) window.removeEventListener(name, onActivity, options);
    };
  }, [client, space]);
  return <Outlet />;
}

/**
 * A write the service refused after it was queued is told, not left to vanish: one notice for
 * the refusals of one moment that share a reason.
 */
function useWriteRejections() {
  const space = useSpace();
  const toast = useToast();
  useEffect(() => {
    let waiting = new Map<string, (string | null)[]>();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const titleOf = (vaultId: string, itemId: string): string | null => {
      const login = space.unlocked ? space.getLogin(vaultId, itemId) : null;
      if (login && typeof login.login.title === "string" && login.login.title.trim() !== "") return login.login.title;
      try {
        return space.listFolders(vaultId).find((f) => f.folderId === itemId)?.name || null;
      } catch {
        return null;
      }
    };
    const stop = space.events.on<{ vaultId?: unknown; itemId?: unknown; code?: unknown }>("writeRejected", (w) => {
      const code = typeof w?.code === "string" ? w.code : "";
      const title = typeof w?.vaultId === "string" && typeof w?.itemId === "string" ? titleOf(w.vaultId, w.itemId) : null;
      waiting.set(code, [...(waiting.get(code) ?? []), title]);
      timer ??= setTimeout(() => {
        timer = null;
        const shown = waiting;
        waiting = new Map();
        for (const [c, titles] of shown) toast.show(writeRejectedText(c, titles), { icon: "alert-circle" });
      }, 0);
    });
    return () => {
      stop();
      if (timer !== null) clearTimeout(timer);
    };
  }, [space, toast]);
}

/** In combined mode the codes session goes with it. */
export function lockPasswords(space: { lockSpace(reason?: "manual"): void; currentMode(): string | null }, session: { lock(reason: "manual"): void }): void {
  const combined = space.currentMode() === "combined";
  space.lockSpace("manual");
  if (combined) session.lock("manual");
}

export function LockPasswordsButton() {
  const client = useClient();
  const space = useSpace();
  const desktop = useClientKind() === "desktop";
  return (
    <Button variant="secondary" icon="lock" onClick={() => lockPasswords(space, client.session)}>
      {desktop ? LOCK_TEXTS.desktop : LOCK_TEXTS.other}
    </Button>
  );
}

function Opening() {
  return (
    <section className="pw-gate" aria-busy="true">
      <p className="pw-gate__status" role="status">
        <Spinner size={18} /> {SPACE_TEXTS.opening}
      </p>
    </section>
  );
}

/** The passwords layout: the content page with the space's lock among its head's actions (above it when it has no head). */
function PasswordsLayout(props: { children: ReactNode }) {
  const screen = useScreenFocus<HTMLDivElement>();
  const [heads, setHeads] = useState(0);
  const extra = useMemo<PageHeadExtra>(
    () => ({
      action: <LockPasswordsButton />,
      claim: () => {
        setHeads((n) => n + 1);
        return () => setHeads((n) => n - 1);
      },
    }),
    [],
  );
  return (
    <div ref={screen} tabIndex={-1} className="pw-layout">
      {heads === 0 ? (
        <div className="pw-layout__bar">
          <LockPasswordsButton />
        </div>
      ) : null}
      <PageHeadExtraProvider value={extra}>{props.children}</PageHeadExtraProvider>
    </div>
  );
}

const CHANGE_PAGES = { split: ["/contrasenas/separar", SPLIT_TEXTS.pending], merge: ["/contrasenas/unir", MERGE_TEXTS.pending] } as const;

/** A mode change of this device left half-way leads back to its page from every other one. */
function PendingChange() {
  const space = useSpace();
  const location = useLocation();
  const pending = space.pendingMigration();
  const page = pending && (pending.kind === "split" || pending.kind === "merge") ? CHANGE_PAGES[pending.kind] : null;
  if (!page || location.pathname === page[0]) return null;
  return (
    <Banner
      tone="warning"
      icon="alert-triangle"
      title={page[1]}
      actions={
        <Link className="mv-btn mv-btn--secondary mv-btn--sm" to={page[0]}>
          {MIGRATION_TEXTS.continue}
        </Link>
      }
    />
  );
}

/**
 * A passwords kit made here that the service took while its answer was lost (a set-up, a split, a
 * new kit): shown, and its last block typed back, before anything else of the space.
 */
function UnseenKit(props: { children: ReactNode }) {
  const space = useSpace();
  const session = useSession();
  const [, seen] = useState(0);
  const kit = space.unseenKit();
  const head = usePageHeadExtra();
  return (
    <>
      {kit ? (
        <section className="pw-page">
          <KitConfirmation code={kit.kitCode} email={session.email ?? ""} onDone={() => void space.kitSeen().finally(() => seen((n) => n + 1))} />
        </section>
      ) : null}
      {/* Kept mounted under the kit: the page's own state (a change it ran) is still there after it. Its
          head gives the lock back to the layout meanwhile, so the space can be locked from the kit. */}
      <div hidden={!!kit}>
        <PageHeadExtraProvider value={kit ? null : head}>{props.children}</PageHeadExtraProvider>
      </div>
    </>
  );
}

/**
 * Around every content page: the page when unlocked; while the codes unlock opens the space, a wait;
 * not set up, the set-up; combined with the codes session locked, the codes lock screen; else the
 * unlock screen in place.
 */
export function SpaceGate() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const session = useSession();
  const location = useLocation();
  if (space.unlocked) {
    return (
      <PasswordsLayout>
        <UnseenKit>
          <PendingChange />
          <RepromptProvider>
            <Outlet />
          </RepromptProvider>
        </UnseenKit>
      </PasswordsLayout>
    );
  }
  if (status?.opening) return <Opening />;
  if (!status?.known) return <Skeleton rows={3} />;
  if (!status.configured) return <Navigate to="/contrasenas/activar" replace />;
  if (status.mode === "combined" && session.status !== "unlocked") {
    return <Navigate to="/desbloquear" replace state={{ from: placeOf(location), chooser: "passwords" }} />;
  }
  return <SpaceUnlockScreen />;
}
