import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";

import { DesktopClientContext, useConfigVersion } from "../../desktop/provider";
import type { Client } from "../../sdk/client";
import type { SessionSnapshot } from "../../sdk/session/snapshot";
import type { PrefsStore, Prefs } from "./prefs";

export type ClientKind = "web" | "desktop";

export interface Capabilities {
  /** "Windows Hello", "Touch ID"; null where there is none. */
  biometricLabel: string | null;
  passkey: boolean;
}

/** Sections the embedding application adds to settings pages, by page ("devices"). */
export type SettingsExtras = Readonly<Record<string, ReactNode>>;

export interface ShellEnvironment {
  kind: ClientKind;
  capabilities: Capabilities;
  settingsExtras: SettingsExtras;
  /** The embedding application's lock (the desktop locks its passwords space too). */
  lock?: () => void | Promise<void>;
  lockLabel?: string;
  /** The window's own proof of presence before an approval ("Windows Hello" on the desktop). */
  presence?: PresenceAdapter;
  /** Shown above every framed page (the desktop's update banner). */
  frameBanners?: ReactNode;
  /** Shown on the screens before the session is unlocked (the desktop's update gate). */
  publicExtras?: ReactNode;
}

/** Answers false (cancelled), true (confirmed) or a presence token for the service. */
export interface PresenceAdapter {
  readonly label: string;
  reauthenticate(requestId: string, purpose: "approve-unlock" | "approve-signin"): Promise<boolean | { presenceToken: string }>;
}

const EnvironmentContext = createContext<ShellEnvironment>({
  kind: "web",
  capabilities: { biometricLabel: null, passkey: false },
  settingsExtras: {},
});
const PrefsContext = createContext<PrefsStore | null>(null);

export function ClientProvider(props: { client: Client; children?: ReactNode }) {
  return <DesktopClientContext.Provider value={props.client}>{props.children}</DesktopClientContext.Provider>;
}

/** The client; the page re-renders when the platform configuration changes. */
export function useClient(): Client {
  const client = useContext(DesktopClientContext);
  if (!client) throw new Error("useClient outside ClientProvider");
  useConfigVersion(client);
  return client;
}

export function useSession(): SessionSnapshot {
  const client = useContext(DesktopClientContext);
  if (!client) throw new Error("useClient outside ClientProvider");
  return useSyncExternalStore(
    (onChange) => client.session.subscribe(() => onChange()),
    () => client.session.getSnapshot(),
  );
}

export function EnvironmentProvider(props: { value: ShellEnvironment; children?: ReactNode }) {
  return <EnvironmentContext.Provider value={props.value}>{props.children}</EnvironmentContext.Provider>;
}

export function useEnvironment(): ShellEnvironment {
  return useContext(EnvironmentContext);
}

export function useClientKind(): ClientKind {
  return useContext(EnvironmentContext).kind;
}

export function useCapabilities(): Capabilities {
  return useContext(EnvironmentContext).capabilities;
}

export function useSettingsExtras(): SettingsExtras {
  return useContext(EnvironmentContext).settingsExtras;
}

export function PrefsProvider(props: { store: PrefsStore; children?: ReactNode }) {
  return <PrefsContext.Provider value={props.store}>{props.children}</PrefsContext.Provider>;
}

export function usePrefs(): [Prefs, (patch: Partial<Prefs>) => void] {
  const store = useContext(PrefsContext);
  if (!store) throw new Error("usePrefs outside PrefsProvider");
  const prefs = useSyncExternalStore(store.subscribe, store.get);
  return [prefs, store.set];
}

/** True while the window is at least `px` wide. */
export function useMinWidth(px: number): boolean {
  const query = `(min-width: ${px}px)`;
  const read = () => globalThis.matchMedia?.(query).matches ?? true;
  const [wide, setWide] = useState(read);
  useEffect(() => {
    const mq = globalThis.matchMedia?.(query);
    if (!mq) return undefined;
    const on = () => setWide(mq.matches);
    mq.addEventListener("change", on);
    on();
    return () => mq.removeEventListener("change", on);
  }, [query]);
  return wide;
}
