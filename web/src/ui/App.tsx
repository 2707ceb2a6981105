// The main window's root: the client, the preferences, the shell's providers and the routes.
import { useEffect, useMemo } from "react";
import { HashRouter } from "react-router";

import { DesktopClientProvider, startMainWindowGlue, useDesktopClient } from "../desktop/provider";
import { getShell } from "../desktop/shell";
import type { Client } from "../sdk/client";
import { LogoMark, Spinner, ToastProvider } from "./kit";
import { createPrefsStore, type PrefsStore } from "./shell/prefs";
import { ClientProvider, EnvironmentProvider, PrefsProvider, type ShellEnvironment } from "./shell/providers";
import { AppRoutes } from "./shell/routes";
import { ShellActionsProvider } from "./shell/shell_actions";

function environmentFor(client: Client): ShellEnvironment {
  if (getShell()) {
    return {
      kind: "desktop",
      capabilities: { biometricLabel: "Windows Hello", passkey: false },
      settingsExtras: {},
      lock: () => client.lockAll(),
    };
  }
  return {
    kind: "web",
    capabilities: { biometricLabel: null, passkey: typeof globalThis.PublicKeyCredential !== "undefined" },
    settingsExtras: {},
  };
}

function Loading() {
  return (
    <div className="mv-splash" role="status" aria-label="Cargando">
      <LogoMark size={44} />
      <Spinner size={20} />
    </div>
  );
}

function Shell(props: { client: Client; prefs: PrefsStore }) {
  const { client, prefs } = props;
  const env = useMemo(() => environmentFor(client), [client]);
  useEffect(() => startMainWindowGlue(client, { prefs }), [client, prefs]);
  useEffect(() => {
    const apply = () => {
      try {
        client.session.setPasswordReauthDays(prefs.get().reauthDays);
      } catch {
        /* the session keeps its own */
      }
    };
    apply();
    return prefs.subscribe(apply);
  }, [client, prefs]);
  return (
    <ClientProvider client={client}>
      <EnvironmentProvider value={env}>
        <PrefsProvider store={prefs}>
          <ToastProvider>
            <HashRouter>
              <ShellActionsProvider>
                <AppRoutes />
              </ShellActionsProvider>
            </HashRouter>
          </ToastProvider>
        </PrefsProvider>
      </EnvironmentProvider>
    </ClientProvider>
  );
}

/** The main window: the client from `create` (the desktop client by default) and the shell around the routes. */
export function App(props: { create?: () => Promise<Client>; prefs?: PrefsStore }) {
  const given = props.prefs;
  const prefs = useMemo(() => given ?? createPrefsStore(), [given]);
  return (
    <DesktopClientProvider fallback={<Loading />} create={props.create}>
      <WithClient prefs={prefs} />
    </DesktopClientProvider>
  );
}

function WithClient(props: { prefs: PrefsStore }) {
  return <Shell client={useDesktopClient()} prefs={props.prefs} />;
}
