// The user's preferences under "mv.prefs": normalised on every read and write, one store per
// window, and the theme applied to the document as data-theme.
import { autoLockMs, clipboardClearMs, type PrefsSource } from "../../desktop/prefs";
import { LOCAL_STORAGE } from "../../sdk/store/keys";

export type Theme = "system" | "light" | "dark";
export type AutoLock = "hidden" | "1m" | "5m" | "15m" | "60m" | "24h";

export interface Prefs {
  theme: Theme;
  autoLock: AutoLock;
  reauthDays: 7 | 14 | 30;
  clipboardClear: boolean;
  hideCodes: boolean;
  blurOnHide: boolean;
  language: "es-MX" | "en";
}

export const DEFAULT_PREFS: Readonly<Prefs> = Object.freeze({
  theme: "system",
  autoLock: "5m",
  reauthDays: 14,
  clipboardClear: true,
  hideCodes: false,
  blurOnHide: true,
  language: "es-MX",
});

const oneOf = <T>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);

export function normalizePrefs(raw: unknown): Prefs {
  const o = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  return {
    theme: oneOf(o.theme, ["system", "light", "dark"] as const, "system"),
    autoLock: oneOf(o.autoLock, ["hidden", "1m", "5m", "15m", "60m", "24h"] as const, "5m"),
    reauthDays: oneOf(o.reauthDays, [7, 14, 30] as const, 14),
    clipboardClear: o.clipboardClear !== false,
    hideCodes: o.hideCodes === true,
    blurOnHide: o.blurOnHide !== false,
    language: oneOf(o.language, ["es-MX", "en"] as const, "es-MX"),
  };
}

export function readPrefs(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): Prefs {
  try {
    return normalizePrefs(JSON.parse(storage?.getItem(LOCAL_STORAGE.prefs) ?? "null"));
  } catch {
    return normalizePrefs(null);
  }
}

export function idleTimeoutMs(prefs: Pick<Prefs, "autoLock">): number {
  return autoLockMs(prefs.autoLock);
}

export function clipboardDelayMs(prefs: Prefs): number {
  return clipboardClearMs(prefs);
}

/** "light" or "dark" on the root element; "system" removes the attribute. */
export function applyTheme(theme: Theme, root: HTMLElement | undefined = globalThis.document?.documentElement): void {
  if (!root) return;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}

export interface PrefsStore extends PrefsSource {
  get(): Prefs;
  set(patch: Partial<Prefs>): Prefs;
  subscribe(listener: () => void): () => void;
}

export function createPrefsStore(storage: Storage | undefined = globalThis.localStorage): PrefsStore {
  let current = readPrefs(storage);
  const listeners = new Set<() => void>();
  const tell = () => {
    for (const l of [...listeners]) l();
  };
  const reload = () => {
    const next = readPrefs(storage);
    if (JSON.stringify(next) === JSON.stringify(current)) return;
    current = next;
    applyTheme(current.theme);
    tell();
  };
  applyTheme(current.theme);
  globalThis.addEventListener?.("storage", (e: StorageEvent) => {
    if (e.key === null || e.key === LOCAL_STORAGE.prefs) reload();
  });
  return {
    get: () => current,
    set(patch) {
      current = normalizePrefs({ ...current, ...patch });
      try {
        storage?.setItem(LOCAL_STORAGE.prefs, JSON.stringify(current));
      } catch {
        /* a full or blocked storage keeps the preference for this run */
      }
      applyTheme(current.theme);
      tell();
      return current;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
