// The main window's first reads, asked for as its page starts: the native side and the store answer
// while the page's code still loads, and the client made next takes them.
import type { LocalStore } from "../sdk/store/local_store";
import { keychain, platformInfo, type PlatformInfo } from "./commands";

export interface EarlyReads {
  info: Promise<PlatformInfo>;
  store: Promise<LocalStore>;
  /** The keychain's first answer: whether tokens outlive the run. */
  keychain: Promise<boolean>;
}

let early: EarlyReads | null = null;

export async function openDesktopStore(): Promise<LocalStore> {
  const { IndexedDbStore, DESKTOP_DB_NAME } = await import("../sdk/store/indexeddb_store");
  return IndexedDbStore.open(DESKTOP_DB_NAME);
}

export function startEarlyReads(): void {
  if (early) return;
  early = { info: platformInfo(), store: openDesktopStore(), keychain: keychain.available() };
  // Whoever takes them sees a failure; one nobody takes is no unhandled rejection.
  for (const read of Object.values(early) as Array<Promise<unknown>>) read.catch(() => undefined);
}

/** The reads started with the page, for the one client that takes them; null when none were started. */
export function takeEarlyReads(): EarlyReads | null {
  const taken = early;
  early = null;
  return taken;
}
