import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";

import type { Client } from "../sdk/client";
import { startCaptureReadyResponder } from "./capture_responder";
import { createDesktopClient } from "./client";
import { createPasswordsQuickBridge } from "./passwords_quick";
import { createQuickResponder, type PasswordsQuickSide } from "./quick_responder";
import type { PrefsSource } from "./prefs";
import { startExtKeySync } from "./ext_bridge";
import { startDesktopSessionGlue } from "./session_glue";
import { sshAgentResponder } from "./ssh_agent";

/** The main window's client; the app shell reads the same context. */
export const DesktopClientContext = createContext<Client | null>(null);

export const FATAL_TEXT = "No pudimos iniciar Morvalen. Cierra la app y vuelve a abrirla.";

export function DesktopClientProvider(props: { fallback?: ReactNode; children?: ReactNode; create?: () => Promise<Client> }) {
  const [state, setState] = useState<{ client: Client | null; failed: boolean }>({ client: null, failed: false });
  const create = props.create ?? createDesktopClient;
  useEffect(() => {
    let mounted = true;
    let made: Client | null = null;
    create().then(
      (client) => {
        made = client;
        if (mounted) setState({ client, failed: false });
        else client.dispose();
      },
      () => {
        if (mounted) setState({ client: null, failed: true });
      },
    );
    return () => {
      mounted = false;
      made?.dispose();
    };
    // Created once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (state.failed) {
    return (
      <div role="alert" className="mv-root dk-fatal">
        <p>{FATAL_TEXT}</p>
      </div>
    );
  }
  if (!state.client) return <>{props.fallback ?? null}</>;
  return <DesktopClientContext.Provider value={state.client}>{props.children}</DesktopClientContext.Provider>;
}

/** Re-renders the caller whenever the platform configuration's version changes. */
export function useConfigVersion(client: Client): void {
  useSyncExternalStore(
    (onChange) => client.events.on("configChanged", onChange),
    () => client.platform.get().configVersion,
  );
}

export function useDesktopClient(): Client {
  const client = useContext(DesktopClientContext);
  if (!client) throw new Error("useDesktopClient outside DesktopClientProvider");
  useConfigVersion(client);
  return client;
}

/**
 * What the main window runs once: the session glue, the quick-search responder with the passwords
 * space's side, the capture pick-up, the bridge's keys following the vault, and the SSH agent's
 * answers from the passwords space.
 */
export function startMainWindowGlue(client: Client, options: { passwords?: PasswordsQuickSide | null; prefs?: PrefsSource } = {}): () => void {
  const { passwords, prefs } = options;
  const stopGlue = startDesktopSessionGlue(client, prefs ? { prefs } : {});
  // The passwords side reports the space's state and answers for it unless a caller brings its own.
  const bridge = passwords === undefined ? createPasswordsQuickBridge(client) : null;
  const quick = createQuickResponder(client, { passwords: passwords === undefined ? bridge : passwords, ...(prefs ? { prefs } : {}) });
  const stopCapture = startCaptureReadyResponder(client);
  const stopKeys = startExtKeySync(client);
  const stopAgent = sshAgentResponder(client).start();
  return () => {
    stopGlue();
    bridge?.stop();
    quick.stop();
    stopCapture();
    stopKeys();
    stopAgent();
  };
}

/** Mounted once in the main window; the app's preferences store may stand in for the stored ones. */
export function DesktopSessionGlue(props: { passwords?: PasswordsQuickSide | null; prefs?: PrefsSource }) {
  const client = useDesktopClient();
  const { passwords, prefs } = props;
  useEffect(() => startMainWindowGlue(client, { passwords, prefs }), [client, passwords, prefs]);
  return null;
}
