// The two user preferences the desktop glue needs, read from the app's preference key.
import { LOCAL_STORAGE } from "../sdk/store/keys";

export interface GluePrefs {
  autoLock: string;
  clipboardClear: boolean;
}

export interface PrefsSource {
  get(): GluePrefs;
  subscribe(listener: () => void): () => void;
}

export const CLIPBOARD_NEVER_MS = 2_147_483_647;

export function autoLockMs(value: string): number {
  switch (value) {
    case "1m":
      return 60_000;
    case "15m":
      return 900_000;
    case "60m":
      return 3_600_000;
    case "24h":
      return 86_400_000;
    default:
      return 300_000;
  }
}

export function clipboardClearMs(prefs: GluePrefs): number {
  return prefs.clipboardClear ? 30_000 : CLIPBOARD_NEVER_MS;
}

export function readGluePrefs(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): GluePrefs {
  let raw: unknown = null;
  try {
    raw = JSON.parse(storage?.getItem(LOCAL_STORAGE.prefs) ?? "null");
  } catch {
    raw = null;
  }
  const o = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  return {
    autoLock: typeof o.autoLock === "string" ? o.autoLock : "5m",
    clipboardClear: o.clipboardClear !== false,
  };
}

/** Reads the stored preferences; changes from other windows arrive as storage events, this window's through `notify`. */
export function localPrefsSource(): PrefsSource & { notify(): void } {
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  return {
    get: () => readGluePrefs(),
    notify,
    subscribe(listener) {
      listeners.add(listener);
      const onStorage = (e: StorageEvent) => {
        if (e.key === null || e.key === LOCAL_STORAGE.prefs) listener();
      };
      globalThis.addEventListener?.("storage", onStorage);
      return () => {
        listeners.delete(listener);
        globalThis.removeEventListener?.("storage", onStorage);
      };
    },
  };
}
