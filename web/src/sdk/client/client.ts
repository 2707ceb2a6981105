import { ApiClient } from "../api/api_client";
import { SdkError, isApiError } from "../api/errors";
import { randomId } from "../api/random";
import { TransportResolver, type AuthTransport } from "../api/transport";
import type { RememberedDevice } from "../api/cognito_transport";
import { initCrypto } from "../crypto";
import type { Scheduler } from "../session/core";
import { Session, type UnlockResult } from "../session/session";
import { KV } from "../store/keys";
import type { AlertRecord } from "../store/records";
import { VaultDirectory, type AlertInput, type VaultList } from "../store/vault_directory";
import { registerAccountService, type AccountService } from "../account/account_service";
import { SecretKeyService } from "../account/secret_key_service";
import { installCodesVaults, type CodesVaultService } from "../codes/vault_service";
import { forgetOtpKeys } from "../codes/otp_hmac";
import type { DeviceApprovalService } from "../devices/approvals";
import type { DeviceService } from "../devices/device_service";
import { installDeviceSetup, installDevices } from "../devices/install";
import type { DeviceSetupService } from "../devices/setup";
import { SyncFacade, createSyncEngine } from "../sync/facade";
import type { FamilyService } from "../orgs/family_service";
import type { AuditChainVerifier } from "../audit/chain";
import { installAudit } from "../audit/install";
import type { AuditLabelService } from "../audit/labels";
import type { AuditSignatureVerifier } from "../audit/signatures";
import type { AuditSigner } from "../audit/signer";
import { installOrganisations } from "../orgs/install";
import type { TeamService } from "../orgs/team_service";
import { installTrust } from "../trust/install";
import { installRecovery } from "../recovery/recovery_service";
import { installTravelMode } from "../recovery/travel_mode";
import type { TrustService } from "../trust/trust_service";
import { ClipboardGuard } from "./clipboard_guard";
import { EventEmitter } from "./events";
import { FingerprintMemo } from "./fingerprint_memo";
import { installPasswordsSpace } from "../passwords/install";
import { installGeneratorRecents } from "../passwords/generator_recents";
import { PlatformConfigService } from "../platform/platform_config";
import { SLOT_NAMES, Slots, type SlotName } from "./slots";
import type { ClientOptions, ClientWiring, SignedOutReason, WipeReason } from "./wiring";

export type { ClientAdapters, ClientOptions, ClientWiring, SignedOutReason, WipeReason } from "./wiring";

/** The sync engine's events that the rest of the client hears on its own bus. */
export const FORWARDED_SYNC_EVENTS = ["itemsChanged", "vaultsChanged", "conflict", "writeRejected"] as const;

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

/** The services every client has from the start. */
export interface InstalledServices {
  readonly account: AccountService;
  readonly sync: SyncFacade;
  readonly vaults: CodesVaultService;
  readonly trust: TrustService;
  readonly devices: DeviceService;
  readonly deviceApprovals: DeviceApprovalService;
  readonly deviceSetup: DeviceSetupService;
  readonly platform: PlatformConfigService;
  readonly secretKey: SecretKeyService;
  readonly family: FamilyService;
  readonly teams: TeamService;
  readonly auditChain: AuditChainVerifier;
  readonly auditSigner: AuditSigner;
  readonly auditSignatures: AuditSignatureVerifier;
  readonly auditLabels: AuditLabelService;
  /** Re-authenticates with the password, then gives the setup URI that carries the Secret Key. */
  readonly showSecretKeyQr: (password: string) => Promise<string>;
}

export type Client = ClientCore & InstalledServices & { readonly [K in Exclude<SlotName, keyof InstalledServices>]: unknown };

function defaultWebSocket(): ((url: string) => unknown) | null {
  const Socket = (globalThis as { WebSocket?: new (url: string) => unknown }).WebSocket;
  return typeof Socket === "function" ? (url) => new Socket(url) : null;
}

function defaultScheduler(): Scheduler {
  return {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

export async function createClient(options: ClientOptions): Promise<Client> {
  const { adapters } = options;
  const store = adapters.localStore;
  const now = adapters.now ?? Date.now;
  const scheduler = adapters.scheduler ?? defaultScheduler();
  const idle = adapters.idle ?? ((task: () => void) => task());
  const events = new EventEmitter();
  const slots = new Slots();

  // 1. The device id (made on first need, so a fresh install sends none). The crypto library is
  // loaded at step 17.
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

  // 5. Platform configuration: the cached copy now, a fresh one once the page is idle (below).
  const platform = new PlatformConfigService({
    api,
    store,
    verifier: adapters.configVerifier ?? null,
    onVersionChange: (configVersion) => events.emit("configChanged", configVersion),
  });

  // 6. Fingerprint memo.
  const fingerprints = new FingerprintMemo(store, scheduler);

  // The three read the store side by side: the window's first screen waits for the client.
  await Promise.all([session.init(), platform.loadCached(), fingerprints.load()]);
  api.onOnlineChange = (online) => session.update({ online });
  slots.fill("platform", platform);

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
    platform,
    scheduler,
    now,
    idle,
    webSocket: adapters.webSocket ?? defaultWebSocket(),
    slots,
    deviceId: () => deviceId,
    ensureDeviceId,
    reconcileTrust: () => reconcileTrust(),
    afterUnlock: () => afterUnlock,
    raiseAlert,
    wipeLocal: (reason) => wipeLocal(reason),
    deviceRevoked: () => deviceRevoked(),
    async handleTravelStale(error) {
      if (isApiError(error, "TRAVEL_MODE_STALE")) await directory.refresh().catch(() => undefined);
      throw error;
    },
  };

  // 7. Sync engine; what it changes is told on the client bus.
  const engine = createSyncEngine(wiring);
  for (const name of FORWARDED_SYNC_EVENTS) engine.events.on(name, (payload) => events.emit(name, payload));

  // 8. Trust service; its reconciliation gives the vaults whose keys it dropped.
  const { reconcileTrust } = installTrust(wiring, engine);

  // 9. Sync facade, polling and realtime.
  const sync = new SyncFacade(wiring, engine);
  slots.fill("sync", sync);

  // 10. Local wipe, revoked devices and sign-outs by the service.
  const stopSync = () => {
    try {
      sync.stop();
    } catch {
      /* ignored */
    }
  };
  const lockPasswords = async (reason: string) => {
    const space = slots.peek<{ lockSpace?(reason: string): unknown }>("passwords");
    try {
      await space?.lockSpace?.(reason);
    } catch {
      /* ignored */
    }
  };
  const wipe = async (reason: WipeReason | "device_revoked") => {
    stopSync();
    await lockPasswords("signed-out");
    const userId = session.getSnapshot().userId ?? (await store.getAccount().catch(() => null))?.userId ?? null;
    if (userId && adapters.biometric) await Promise.resolve(adapters.biometric.clear(userId)).catch(() => undefined);
    // Keys of the data being wiped must not outlive it.
    session.core.lock(reason === "device_revoked" ? "revoked" : "manual");
    // Another account on this device keeps the device id, in the same transaction as the wipe.
    // A key change whose answer was lost keeps its record (its new key lives beside the Secret Keys):
    // signing in again must still find the key the account now needs, and a combined space what opens it.
    const keepPending = reason === "account_deleted" ? [] : [KV.pendingKeyChange, KV.spaceFollow];
    if (reason === "other_account") {
      await store.clear([KV.deviceId, ...keepPending]);
      return;
    }
    await store.clear(keepPending);
    deviceId = null;
  };
  const signOut = (reason: SignedOutReason) => {
    session.signedOut(reason);
    events.emit("signedOut", { reason });
  };
  const deviceRevoked = async () => {
    await Promise.resolve(adapters.tokenStore.set(null)).catch(() => undefined);
    await wipe("device_revoked").catch(() => undefined);
    signOut("device_revoked");
  };
  api.onDeviceRevoked = () => void deviceRevoked();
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
    await wipe(reason);
    if (reason !== "other_account") signOut(reason);
  };

  // 11. Session hooks.
  // Runs after the rest of the unlock chain and is not waited for: the unlock needs no network.
  let afterUnlock: Promise<void> = Promise.resolve();
  const syncAfterUnlock = async () => {
    const affected = await reconcileTrust();
    if (sync.isRunning() || affected.length > 0) await engine.syncAll();
    else await engine.flush({ force: true });
  };
  session.onUnlocked = async (result: UnlockResult) => {
    for (const f of result.failures) {
      await directory.reportAlert({ kind: "vault_key_invalid", vaultId: f.vaultId, itemId: null, detail: f.code }).catch(() => undefined);
    }
    await engine.verifyPending();
    // The enrolment reads the switches of a fresh configuration.
    afterUnlock = syncAfterUnlock()
      .catch(() => undefined)
      .then(() => platform.refresh().catch(() => undefined))
      .then(() => audit.signer.flush().catch(() => undefined))
      .then(() => slots.peek<{ refresh(): Promise<void> }>("recoveryInbox")?.refresh().catch(() => undefined))
      .then(() => devices.retryRegistration())
      .then(() => deviceApprovals.ensureEnrolled())
      .then(() => undefined);
  };
  session.beforePasswordUnlock = () => account.beforePasswordUnlock();
  session.afterPasswordUnlock = async (password) => {
    if ((await account.adoptRemoteKeys(password)) === "secret_key_required") events.emit("secretKeyRequired");
  };
  session.onLocked = async () => {
    forgetOtpKeys();
    const space = slots.peek<{ currentMode?(): string | null }>("passwords");
    if (space?.currentMode?.() === "combined") await lockPasswords("codes-locked");
  };

  // 12. Account service.
  const account = registerAccountService(wiring);

  // 13. Codes vault service; folders are repaired after every change of a vault's items.
  const vaults = installCodesVaults(wiring, engine);
  events.on<{ vaultId: string }>("itemsChanged", ({ vaultId }) => void vaults.repairFolders(vaultId).catch(() => undefined));

  // 14. Devices and device approvals, then the passwords space, coupled to the session (15); the
  // other services built on these (organisations, audit, recovery inbox, travel mode) are installed
  // here as they land.
  const { devices, deviceApprovals } = installDevices(wiring, engine);
  const { teams } = installOrganisations(wiring, vaults);
  const audit = installAudit(wiring, teams, vaults);
  await installPasswordsSpace(wiring);
  installGeneratorRecents(wiring);
  const { recovery, inbox: recoveryInbox } = installRecovery(wiring);
  events.on<{ type?: unknown; requestId?: unknown }>("serverEvent", (msg) => void recoveryInbox.handleServerEvent(msg ?? {}));
  await installTravelMode(wiring, engine).init();

  // 17. Start-up snapshot.
  const [stored, tokens, alerts, outbox] = await Promise.all([store.getAccount(), api.getTokens(), store.listAlerts(), store.listOutbox()]);
  // A start on the lock screen needs no crypto until an unlock, which waits for it: the library
  // loads once the page is idle. Any other start has it before the client is handed out.
  const startsLocked = stored !== null && tokens !== null;
  if (!startsLocked) await initCrypto();
  if (startsLocked) session.markLocked(stored.userId, stored.email);
  else if (!stored) session.update({ status: "signed_out" });
  session.update({ alerts: alerts.length, sync: { pending: outbox.length } });

  // 18. Device setup and the Secret Key service; then the client.
  installDeviceSetup(wiring);
  const secretKey = new SecretKeyService(wiring, account);
  // A failed re-share makes the Secret Key change ask the user to set the contacts up again.
  secretKey.redistributeRecovery = async () => {
    if ((await recovery.reconfigure()) === "failed") throw new SdkError("RECOVERY_FAILED", "A trusted contact has no keys");
  };
  slots.fill("secretKey", secretKey);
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
      stopSync();
      // A client left behind holds no key and no idle timer (which would keep its host alive).
      void lockPasswords("lock-all");
      session.lock("manual");
      fingerprints.dispose();
      clipboard?.dispose();
    },
  };
  const client = core as Client;
  for (const name of SLOT_NAMES) {
    Object.defineProperty(client, name, { get: () => slots.get(name), enumerable: true });
  }
  // The refresh of step 5, once every service that listens for a new configuration is in place.
  idle(() => void platform.refresh().catch(() => undefined));
  if (startsLocked) idle(() => void initCrypto().catch(() => undefined));
  return client;
}
