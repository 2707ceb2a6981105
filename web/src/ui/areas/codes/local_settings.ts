// The area's own settings in local storage; a change in another window applies at once.
import { useCallback, useSyncExternalStore } from "react";

import { LOCAL_STORAGE } from "../../../sdk/store/keys";

export const HIDE_CODES_KEY = LOCAL_STORAGE.hideCodes;
export const VIEW_KEY = LOCAL_STORAGE.codesView;
const WATCHED = new Set<string>([HIDE_CODES_KEY, VIEW_KEY, LOCAL_STORAGE.donationsOptOut, LOCAL_STORAGE.donationsSnoozeUntil]);

export type CodesView = "expanded" | "compact";

const listeners = new Set<() => void>();
const tell = () => {
  for (const l of [...listeners]) l();
};

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || WATCHED.has(e.key)) listener();
  };
  globalThis.addEventListener?.("storage", onStorage);
  return () => {
    listeners.delete(listener);
    globalThis.removeEventListener?.("storage", onStorage);
  };
}

export function readItem(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    /* storage refused: the setting lasts for this page only */
  }
  tell();
}

export function useLocalSetting(key: string): [string | null, (value: string | null) => void] {
  const value = useSyncExternalStore(subscribe, () => readItem(key));
  const set = useCallback((v: string | null) => writeItem(key, v), [key]);
  return [value, set];
}

export function useCodesView(): [CodesView, (v: CodesView) => void] {
  const [raw, set] = useLocalSetting(VIEW_KEY);
  return [raw === "compact" ? "compact" : "expanded", set];
}

export function useHideCodesSetting(): [boolean, (v: boolean) => void] {
  const [raw, set] = useLocalSetting(HIDE_CODES_KEY);
  return [raw === "true", (v) => set(v ? "true" : null)];
}
