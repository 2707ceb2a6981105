import { ApiClient, type FetchFn, type TokenStore } from "../api/api_client";
import { isApiError } from "../api/errors";
import { randomId } from "../api/random";
import type { ClientKind } from "../api/schema";
import { TransportResolver, type AuthTransport } from "../api/transport";
import type { RememberedDevice } from "../api/cognito_transport";
import { initCrypto } from "../crypto";
import type { BiometricAdapter, SecretKeyStore } from "../session/adapters";
import type { Scheduler } from "../session/core";
import { Session, type SessionOptions, type UnlockResult } from "../session/session";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import type { AlertRecord } from "../store/records";
import { VaultDirectory, type AlertInput, type VaultList } from "../store/vault_directory";
import { ClipboardGuard, type ClipboardAdapter } from "./clipboard_guard";
import { EventEmitter } from "./events";
import { FingerprintMemo } from "./fingerprint_memo";
import { SLOT_NAMES, Slots, type SlotName } from "./slots";

export interface ClientAdapters {
  localStore: LocalStore;
  tokenStore: TokenStore;
  scheduler?: Scheduler;
  now?: () => number;
  idle?: (task: () => void) => void;
  fetch?: FetchFn;
  webSocket?: (url: string) => unknown;
  secretKeys?: SecretKeyStore;
  biometric?: BiometricAdapter;
  configVerifier?: unknown;
  webauthn?: unknown;
  devicePresence?: unknown;
  clipboard?: ClipboardAdapter;
  authTransport?: AuthTransport;
  passwords?: { biometric?: unknown; pwnedFetch?: FetchFn; fastmailFetch?: FetchFn; attachmentTransport?: unknown };
}

export interface ClientOptions {
  baseUrl: string;
  wsUrl?: string;
  clientKind: ClientKind;
  device: { name: string; platform: string; pushToken?: string };
  session?: SessionOptions;
  sync?: { pollIntervalMs?: number; realtime?: boolean; maxItemsPerVault?: number };
  folders?: { enabled?: boolean; maxDepth?: number; perVault?: number };
  /** The identity provider's endpoint of the deployment; without it, the regional endpoint the service names. */
  cognitoEndpoint?: string;
  adapters: ClientAdapters;
}

export type SignedOutReason = "device_revoked" | "logout" | "account_deleted" | "session_expired" | "session_revoked" | (string & {});
export type WipeReason = "other_account" | "logout" | "account_deleted";

/** What the services built later take from the assembly. */
export interface ClientWiring {
  options: ClientOptions;
  store: LocalStore;
  api: ApiClient;
  transports: TransportResolver;
  session: Session;
  directory: VaultDirectory;
  events: EventEmitter;
  fingerprints: FingerprintMemo;
  scheduler: Scheduler;
  now: () => number;
  idle: (task: () => void) => void;
  slots: Slots;
  deviceId(): string | null;
  ensureDeviceId(): Promise<string>;
  raiseAlert(alert: AlertInput): Promise<AlertRecord>;
  wipeLocal(reason: WipeReason): Promise<void>;
  /** The service refused a write because travel mode changed under it. */
  handleTravelStale(error: unknown): Promise<never>;
}

export interface ClientCore {
  api: ApiClient;
  session: Session;
  events: EventEmitter;
  clipboard: ClipboardGuard | null;
  wiring: ClientWiring;
  lockAll(): Promise<void>;
  alerts(): Promise<AlertRecord[]>;
  acknowledgeAlert(id: string): Promise<void>;
  getTransport(): Promise<AuthTransport>;
  dispose(): void;
}

export type Client = ClientCore & { readonly [K in SlotName]: unknown };

function defaultScheduler(): Scheduler {
  return {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

interface Stoppable {
  stop?(): unknown;
  dispose?(): unknown;
}

export async function createClient(options: ClientOptions): Promise<Client> {
  const { adapters } = options;
  const store = adapters.localStore;
  const now = adapters.now ?? Date.now;
  const scheduler = adapters.scheduler ?? defaultScheduler();
  const idle = adapters.idle ?? ((task: () => void) => task());
  const events = new EventEmitter();
  const slots = new Slots();

  // 1. Crypto and the device id (made on first need, so a fresh install sends none).
  await initCrypto();
  let deviceId: string | null = await store.getKv<string>(KV.deviceId);
  const ensureDeviceId = async (): Promise<string> => {
    if (deviceId) return deviceId;
    const id = randomId();
    await store.setKv(KV.deviceId, id);
    deviceId = id;
    return id;
  };

  // 2. API client and the lazily chosen sign-in transport.
  const api = new ApiClient({
    baseUrl: options.baseUrl,
    clientKind: options.clientKind,
    tokenStore: adapters.tokenStore,
    fetch: adapters.fetch,
    now,
    getDeviceId: () => deviceId,
  });
  const transports = new TransportResolver(
    api,
    {
      fetch: adapters.fetch,
      now,
      deviceName: options.device.name,
      cognitoEndpoint: options.cognitoEndpoint,
      deviceStore: {
        get: () => store.getKv<RememberedDevice>(KV.cognitoDevice),
        set: (d) => (d ? store.setKv(KV.cognitoDevice, d) : store.deleteKv(KV.cognitoDevice)),
      },
    },
    adapters.authTransport,
  );
  api.refresher = async (refreshToken) => (await transports.get()).refresh(refreshToken);

  // 3. Alerts.
  let session: Session;
  const countAlerts = async () => session.update({ alerts: (await store.listAlerts()).length });
  const raiseAlert = async (input: AlertInput): Promise<AlertRecord> => {
    const alert: AlertRecord = { ...input, id: randomId(), at: new Date(now()).toISOString() };
    await store.putAlert(alert);
    await countAlerts();
    events.emit("alert", alert);
    return alert;
  };

  // 4. Directory and session.
  const directory = new VaultDirectory({
    store,
    listVaults: () => api.listVaults() as Promise<VaultList>,
    raiseAlert,
    now,
  });
  session = new Session({
    store,
    directory,
    options: options.session,
    scheduler,
    now,
    biometric: adapters.biometric ?? null,
    secretKeys: adapters.secretKeys ?? null,
  });
  await session.init();
  api.onOnlineChange = (online) => session.update({ online });

  // 6. Fingerprint memo.
  const fingerprints = new FingerprintMemo(store, scheduler);
  await fingerprints.load();

  // 10. Local wipe, revoked devices and sign-outs by the service.
  const stopSync = () => {
    const sync = slots.peek<Stoppable>("sync");
    try {
      sync?.stop?.();
    } catch {
      /* ignored */
    }
  };
  const lockPasswords = async (reason: string) => {
    const space = slots.peek<{ lock?(reason: string): unknown }>("passwords");
    try {
      await space?.lock?.(reason);
    } catch {
      /* ignored */
    }
  };
  const wipe = async (keepDeviceId: boolean) => {
    stopSync();
    await lockPasswords("signed-out");
    const userId = session.getSnapshot().userId ?? (await store.getAccount().catch(() => null))?.userId ?? null;
    if (userId && adapters.biometric) await Promise.resolve(adapters.biometric.clear(userId)).catch(() => undefined);
    // Keys of the data being wiped must not outlive it.
    session.core.lock("manual");
    const kept = deviceId;
    await store.clear();
    if (keepDeviceId && kept) await store.setKv(KV.deviceId, kept);
    else deviceId = null;
  };
  const signOut = (reason: SignedOutReason) => {
    session.signedOut(reason);
    events.emit("signedOut", { reason });
  };
  api.onDeviceRevoked = () => {
    void (async () => {
      await Promise.resolve(adapters.tokenStore.set(null)).catch(() => undefined);
      await wipe(false).catch(() => undefined);
      signOut("device_revoked");
    })();
  };
  api.onSignedOut = (reason) => {
    stopSync();
    session.signedOut(reason);
    const inbox = slots.peek<{ clear?(): unknown }>("recoveryInbox");
    try {
      inbox?.clear?.();
    } catch {
      /* ignored */
    }
    events.emit("signedOut", { reason });
  };
  const wipeLocal = async (reason: WipeReason) => {
    if (reason === "other_account") {
      await wipe(true);
      return;
    }
    await wipe(false);
    signOut(reason);
  };

  // 11. Session hooks.
  session.onUnlocked = async (result: UnlockResult) => {
    for (const f of result.failures) {
      await directory.reportAlert({ kind: "vault_key_invalid", vaultId: f.vaultId, itemId: null, detail: f.code }).catch(() => undefined);
    }
    const sync = slots.peek<{ onUnlocked?(result: UnlockResult): unknown }>("sync");
    await sync?.onUnlocked?.(result);
  };
  session.afterPasswordUnlock = async (password) => {
    const account = slots.peek<{ adoptRemoteKeys?(password: string): Promise<unknown> }>("account");
    if (!account?.adoptRemoteKeys) return;
    if ((await account.adoptRemoteKeys(password)) === "secret_key_required") events.emit("secretKeyRequired");
  };
  session.onLocked = async () => {
    const space = slots.peek<{ mode?: string }>("passwords");
    if (space?.mode === "combined") await lockPasswords("codes-locked");
  };

  // 17. Start-up snapshot.
  const account = await store.getAccount();
  const tokens = await api.getTokens();
  if (account && tokens) session.markLocked(account.userId, account.email);
  else if (!account) session.update({ status: "signed_out" });
  session.update({ alerts: (await store.listAlerts()).length, sync: { pending: (await store.listOutbox()).length } });

  const clipboard = adapters.clipboard ? new ClipboardGuard(adapters.clipboard, scheduler) : null;

  const wiring: ClientWiring = {
    options,
    store,
    api,
    transports,
    session,
    directory,
    events,
    fingerprints,
    scheduler,
    now,
    idle,
    slots,
    deviceId: () => deviceId,
    ensureDeviceId,
    raiseAlert,
    wipeLocal,
    async handleTravelStale(error) {
      if (isApiError(error, "TRAVEL_MODE_STALE")) await directory.refresh().catch(() => undefined);
      throw error;
    },
  };

  const core: ClientCore = {
    api,
    session,
    events,
    clipboard,
    wiring,
    async lockAll() {
      await lockPasswords("lock-all");
      session.lock("manual");
    },
    alerts: () => store.listAlerts(),
    async acknowledgeAlert(id) {
      await store.deleteAlert(id);
      await countAlerts();
    },
    getTransport: () => transports.get(),
    dispose() {
      const sync = slots.peek<Stoppable>("sync");
      try {
        sync?.stop?.();
        sync?.dispose?.();
      } catch {
        /* ignored */
      }
      fingerprints.dispose();
      clipboard?.dispose();
    },
  };
  const client = core as Client;
  for (const name of SLOT_NAMES) {
    Object.defineProperty(client, name, { get: () => slots.get(name), enumerable: true });
  }
  return client;
}
