// The passwords space's preferences on this device: read once, merged over the defaults, rewritten
// whole on every change.
import { LOCAL_STORAGE } from "../../../sdk/store/keys";

export interface SpacePrefs {
  remember: boolean;
  lastSpace: null | "codes" | "passwords";
  autoLockMinutes: number | null;
  generatorMode: "random" | "passphrase";
  listSort: "name" | "updated" | "created";
}

export const SPACE_PREFS_DEFAULTS: Readonly<SpacePrefs> = Object.freeze({
  remember: false,
  lastSpace: null,
  autoLockMinutes: null,
  generatorMode: "random",
  listSort: "name",
});

export const AUTO_LOCK_CHOICES = [1, 5, 15, 30, 60, 1_440] as const;

const oneOf = <T>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);

/** A stored value of the wrong type keeps the default. */
export function normaliseSpacePrefs(raw: unknown): SpacePrefs {
  const o = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const d = SPACE_PREFS_DEFAULTS;
  const minutes = o.autoLockMinutes;
  return {
    remember: typeof o.remember === "boolean" ? o.remember : d.remember,
    lastSpace: oneOf(o.lastSpace, [null, "codes", "passwords"] as const, d.lastSpace),
    autoLockMinutes: typeof minutes === "number" && Number.isFinite(minutes) && minutes > 0 ? minutes : null,
    generatorMode: oneOf(o.generatorMode, ["random", "passphrase"] as const, d.generatorMode),
    listSort: oneOf(o.listSort, ["name", "updated", "created"] as const, d.listSort),
  };
}

type Listener = (prefs: SpacePrefs) => void;

let cached: SpacePrefs | null = null;
const listeners = new Set<Listener>();

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function getSpacePrefs(): SpacePrefs {
  if (!cached) {
    let raw: unknown = null;
    try {
      raw = JSON.parse(storage()?.getItem(LOCAL_STORAGE.spacePrefs) ?? "null");
    } catch {
      raw = null;
    }
    cached = normaliseSpacePrefs(raw);
  }
  return cached;
}

export function setSpacePrefs(patch: Partial<SpacePrefs>): SpacePrefs {
  const next = normaliseSpacePrefs({ ...getSpacePrefs(), ...patch });
  cached = next;
  try {
    storage()?.setItem(LOCAL_STORAGE.spacePrefs, JSON.stringify(next));
  } catch {
    /* kept for this run */
  }
  for (const l of [...listeners]) l(next);
  return next;
}

export function subscribeSpacePrefs(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Forgets the cached copy (tests, and a sign-out that cleared the storage). */
export function resetSpacePrefsCache(): void {
  cached = null;
}
