import type { FetchFn } from "../sdk/api/api_client";
import { createClient, type Client, type ClientAdapters, type ClientOptions } from "../sdk/client";
import { workerPasswordHasher } from "../sdk/codes/importers/kdf_remote";
import { setPasswordHasher } from "../sdk/crypto";
import type { LocalStore } from "../sdk/store/local_store";
import { afterFirstPaint } from "../ui/shell/after_paint";
import {
  createBiometricAdapter,
  createClipboardAdapter,
  createDesktopConfigVerifier,
  createKeychainTokenStore,
  createPresenceKeyAdapter,
  createSecretKeyStore,
  createSpaceBiometricAdapter,
  restrictedFetch,
} from "./adapters";
import { platformInfo, runningSystem, type PlatformOs } from "./commands";
import { openDesktopStore, takeEarlyReads } from "./early";
import { desktopSettings, type DesktopSettings } from "./settings";

/** This device's name for the user: the system it really runs on, else the one the native side reports. */
export function deviceDisplayName(os: PlatformOs, userAgent?: string): string {
  const system = runningSystem(userAgent) ?? (os === "windows" ? "Windows" : os === "macos" ? "macOS" : null);
  return system ? `Morvalen para ${system}` : "Morvalen de escritorio";
}

/** How long the client's deferred work waits at most for a first frame (a window started hidden draws none). */
const IDLE_FALLBACK_MS = 2000;

/** The client's deferred work (the crypto library on a locked start, a fresh configuration) waits
 * for the window's first screen to be drawn. */
export function afterFirstScreen(task: () => void): void {
  const deferred = afterFirstPaint(task);
  setTimeout(deferred.now, IDLE_FALLBACK_MS);
}

export interface DesktopClientOverrides {
  settings?: Partial<DesktopSettings>;
  /** Opens the local store; the default is the IndexedDB store "morvalen-desktop". */
  openStore?: () => Promise<LocalStore>;
  fetch?: FetchFn;
  adapters?: Partial<ClientAdapters>;
}

export async function desktopClientOptions(overrides: DesktopClientOverrides = {}): Promise<ClientOptions> {
  const settings = { ...desktopSettings, ...overrides.settings };
  // Started with the page (the default store only); otherwise here, side by side. The client reads
  // the tokens first: the keychain's first answer (the secret service's session) comes in meanwhile.
  const early = overrides.openStore ? null : takeEarlyReads();
  const tokenStore = createKeychainTokenStore(early?.keychain);
  void tokenStore.persistent();
  const [{ os }, localStore] = await Promise.all([
    early?.info ?? platformInfo(),
    early?.store ?? (overrides.openStore ?? openDesktopStore)(),
  ]);
  const biometric = createBiometricAdapter(tokenStore.persistent);
  const passthrough = overrides.fetch;
  return {
    baseUrl: settings.apiOrigin,
    wsUrl: `${settings.wsOrigin}/v1`,
    cognitoEndpoint: `${settings.cognitoOrigin.replace(/\/+$/, "")}/`,
    clientKind: "desktop",
    device: { name: deviceDisplayName(os), platform: "desktop" },
    session: { idleTimeoutMs: 0, passwordReauthDays: 14 },
    services: { pwnedBase: settings.pwnedBase, fastmailBase: settings.fastmailBase },
    adapters: {
      localStore,
      idle: afterFirstScreen,
      tokenStore,
      secretKeys: createSecretKeyStore(),
      biometric,
      clipboard: createClipboardAdapter(),
      configVerifier: createDesktopConfigVerifier({ keyId: settings.configKeyId, spkiBase64Url: settings.configKeySpki }),
      ...(os === "windows" ? { devicePresence: createPresenceKeyAdapter() } : {}),
      ...(passthrough ? { fetch: passthrough } : {}),
      passwords: {
        biometric: createSpaceBiometricAdapter(biometric),
        pwnedFetch: restrictedFetch(`${settings.pwnedBase}/range/`, passthrough),
        fastmailFetch: restrictedFetch(settings.fastmailBase, passthrough),
      },
      ...overrides.adapters,
    },
  };
}

export async function createDesktopClient(overrides: DesktopClientOverrides = {}): Promise<Client> {
  // Argon2id off the page's thread, in a worker that ends with each derivation.
  if (typeof Worker === "function") setPasswordHasher(workerPasswordHasher());
  return createClient(await desktopClientOptions(overrides));
}
