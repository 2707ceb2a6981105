export type SessionStatus = "signed_out" | "locked" | "unlocked";

export interface SyncSnapshot {
  pending: number;
  syncing: boolean;
  lastSyncAt: string | null;
  lastError: string | null;
}

/** What the user interface renders of the session. */
export interface SessionSnapshot {
  status: SessionStatus;
  userId: string | null;
  email: string | null;
  lockReason: string | null;
  signedOutReason: string | null;
  online: boolean;
  biometricEnabled: boolean;
  sync: SyncSnapshot;
  alerts: number;
}

export type SnapshotPatch = Partial<Omit<SessionSnapshot, "sync">> & { sync?: Partial<SyncSnapshot> };

export function initialSnapshot(): SessionSnapshot {
  return {
    status: "signed_out",
    userId: null,
    email: null,
    lockReason: null,
    signedOutReason: null,
    online: true,
    biometricEnabled: false,
    sync: { pending: 0, syncing: false, lastSyncAt: null, lastError: null },
    alerts: 0,
  };
}

function shallowEqual(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/** The merged snapshot, or null when the patch changes nothing. */
export function mergeSnapshot(current: SessionSnapshot, patch: SnapshotPatch): SessionSnapshot | null {
  const sync = patch.sync ? { ...current.sync, ...patch.sync } : current.sync;
  const next = { ...current, ...patch, sync } as SessionSnapshot;
  const syncSame = shallowEqual(current.sync, sync);
  const { sync: _a, ...restA } = current;
  const { sync: _b, ...restB } = next;
  if (syncSame && shallowEqual(restA, restB)) return null;
  return syncSame ? { ...next, sync: current.sync } : next;
}
