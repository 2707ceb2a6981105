// The main window's root: the client, the preferences, the shell's providers and the routes.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { HashRouter } from "react-router";

import { createDesktopClient } from "../desktop/client";
import { DesktopClientProvider, startMainWindowGlue, useDesktopClient } from "../desktop/provider";
import { answeredPlatformInfo, platformInfo, type PlatformOs } from "../desktop/commands";
import { getShell } from "../desktop/shell";
import type { Client } from "../sdk/client";
import type { Notice } from "../desktop/capture_responder";
import { DesktopAddCodeHost } from "./areas/codes/add_host";
import { ApprovalHosts } from "./approvals/hosts";
import { ExtBridgeGlue } from "./areas/desktop/ext_bridge";
import { windowsHelloPresence } from "./areas/desktop/presence";
import { desktopSettingsExtras } from "./areas/desktop/settings_extras";
import { SshApprovalHost } from "./areas/desktop/ssh_agent";
import { UpdateBanner, UpdateGate } from "./areas/desktop/update";
import { LogoMark, Spinner, ToastProvider, useToast } from "./kit";
import { createPrefsStore, type PrefsStore } from "./shell/prefs";
import { ClientProvider, EnvironmentProvider, PrefsProvider, type ShellEnvironment } from "./shell/providers";
import { lockedStartHash } from "./shell/paths";
import { AppRoutes, preloadArea } from "./shell/routes";
import { ShellActionsProvider } from "./shell/shell_actions";

function environmentFor(client: Client, os: PlatformOs | null): ShellEnvironment {
  if (getShell()) {
    return {
      kind: "desktop",
      capabilities: { biometricLabel: os === "macos" ? "Touch ID" : "Windows Hello", passkey: false },
      settingsExtras: os ? desktopSettingsExtras(os) : {},
      ...(os === "windows" ? { presence: windowsHelloPresence(client) } : {}),
      lock: () => client.lockAll(),
      frameBanners: <UpdateBanner />,
      publicExtras: <UpdateGate />,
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

// A passwords lock that the page it ends on explains itself is not one of these.
const LOCKS_THAT_CLEAR = new Set(["manual", "idle", "codes-locked", "lock-all", "signed-out"]);

/** The client's notices (a code added from the screen, for one) as toasts; locking takes every notice away. */
function ClientNotices(props: { client: Client }) {
  const toast = useToast();
  const { client } = props;
  useEffect(() => {
    let status = client.session.getSnapshot().status;
    const space = client.wiring.slots.peek<{ events?: Client["events"] }>("passwords");
    const stops = [
      client.events.on<Notice>("notice", (n) => void toast.show(n.text, { icon: n.icon })),
      client.session.subscribe((s) => {
        if (status === "unlocked" && s.status !== "unlocked") toast.dismissAll();
        status = s.status;
      }),
    ];
    if (space?.events) stops.push(space.events.on<{ reason?: string }>("space.locked", (e) => LOCKS_THAT_CLEAR.has(e?.reason ?? "manual") && toast.dismissAll()));
    return () => {
      for (const stop of stops) stop();
    };
  }, [client, toast]);
  return null;
}

/** The desktop window gives the pages its add-code dialog. */
function AddCodeHost(props: { desktop: boolean; children?: ReactNode }) {
  return props.desktop ? <DesktopAddCodeHost>{props.children}</DesktopAddCodeHost> : <>{props.children}</>;
}

function Shell(props: { client: Client; prefs: PrefsStore }) {
  const { client, prefs } = props;
  // Asked as the page started: known by now, the shell is drawn once, not again when it comes.
  const [os, setOs] = useState<PlatformOs | null>(() => answeredPlatformInfo()?.os ?? null);
  useEffect(() => {
    let live = true;
    platformInfo().then(
      (info) => live && setOs(info.os),
      () => live && setOs("other"),
    );
    return () => {
      live = false;
    };
  }, []);
  const env = useMemo(() => environmentFor(client, os), [client, os]);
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
            <ClientNotices client={client} />
            <HashRouter>
              <ShellActionsProvider>
                <AddCodeHost desktop={env.kind === "desktop"}>
                  <AppRoutes />
                </AddCodeHost>
                <ApprovalHosts notification={getShell()?.notification ?? null} />
                {env.kind === "desktop" ? (
                  <>
                    <SshApprovalHost />
                    <ExtBridgeGlue />
                  </>
                ) : null}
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
  // The desktop window opens on one of its own screens (the lock screen, the sign-in entry): their
  // chunk loads while the client is made.
  useEffect(() => {
    if (getShell()) preloadArea("desktop");
  }, []);
  const made = props.create;
  const create = useCallback(async () => {
    const client = await (made ?? createDesktopClient)();
    const start = lockedStartHash(client.session.getSnapshot().status, window.location.hash);
    if (start) window.history.replaceState(window.history.state, "", start);
    return client;
  }, [made]);
  return (
    <DesktopClientProvider fallback={<Loading />} create={create}>
      <WithClient prefs={prefs} />
    </DesktopClientProvider>
  );
}

function WithClient(props: { prefs: PrefsStore }) {
  return <Shell client={useDesktopClient()} prefs={props.prefs} />;
}
