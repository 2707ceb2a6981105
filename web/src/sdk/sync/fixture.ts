// One real account on the local service and clients of it, for the sync and codes-vault tests.
import { IDBFactory } from "fake-indexeddb";
import { WebSocket } from "ws";
import type { TestService } from "../../../fake-service/testing";
import { ApiClient, type FetchFn, type TokenSet, type TokenStore } from "../api/api_client";
import { createClient, type Client, type ClientAdapters, type ClientOptions } from "../client/client";
import type { Scheduler } from "../session/core";
import type { SessionOptions } from "../session/session";
import { base64urlEncode, deriveAccountKeys, encodeAuthKey, initCrypto, newKdfSalt, newRandomKey, wipeAccountKeys } from "../crypto";
import { accountRecord, member, personalListed, type Member } from "../store/directory_fixture";
import { createConfigVerifier } from "../platform/config_verifier";
import { IndexedDbStore } from "../store/indexeddb_store";
import { vaultRecord } from "../store/store_suite";
import { KV } from "../store/keys";
import type { AccountRecord, VaultRecord } from "../store/records";
import type { ListedVault } from "../store/vault_directory";
import type { SyncFacade } from "./facade";

export class MemoryTokens implements TokenStore {
  tokens: TokenSet | null = null;
  get() {
    return this.tokens;
  }
  set(t: TokenSet | null) {
    this.tokens = t;
  }
}

export const PASSWORD = "correct horse battery staple";

export interface TestAccount {
  account: AccountRecord;
  personal: VaultRecord;
  personalKey: Uint8Array;
  tokens: TokenSet;
  userId: string;
  email: string;
  /** The identity the account record wraps. */
  self: Member;
  /** Creates another vault of this account on the service, with a key this account opens. */
  addVault(type?: string, extra?: { orgId?: string; keyEpoch?: number }): Promise<{ vaultId: string; key: Uint8Array }>;
  /** A vault of this account as the service would list it at that key epoch. */
  listing(vaultId: string, key: Uint8Array, keyEpoch: number): ListedVault;
}

let accounts = 0;

/** Registers, verifies and bootstraps an account; costs one Argon2id run. */
export async function registerAccount(service: TestService, email = `sync-${accounts++}-${Date.now()}@example.com`): Promise<TestAccount> {
  await initCrypto();
  const api = new ApiClient({ baseUrl: service.url, clientKind: "desktop", tokenStore: new MemoryTokens() });
  const salt = newKdfSalt();
  const keys = deriveAccountKeys(PASSWORD, salt, { kdfVersion: 1 });
  try {
    await api.register(email, encodeAuthKey(keys.authKey));
    await api.verifyEmail(email, await service.lastCode(email));
    await api.setTokens(await api.login(email, encodeAuthKey(keys.authKey), base64urlEncode(newRandomKey().slice(0, 16))));
    const userId = (await api.getTokens())!.userId;
    const self = member(userId);
    const personalKey = newRandomKey();
    const vaultId = base64urlEncode(newRandomKey().slice(0, 16));
    const listed = personalListed(self, keys.wrapKey, vaultId, personalKey);
    const account = { ...accountRecord(self, keys.wrapKey, vaultId, email), salt: base64urlEncode(salt) };
    await api.bootstrap({
      salt: account.salt,
      kdfVersion: 1,
      pkX25519: account.pkX25519,
      pkEd25519: account.pkEd25519,
      wrappedIdentity: account.wrappedIdentity,
      personalVault: { vaultId, wrappedVaultKey: listed.wrappedVaultKey, manifest: listed.manifest!, manifestSig: listed.manifestSig! },
      recoveryKit: { kitAuthPublicKey: base64urlEncode(newRandomKey()), kitWrappedVaultKey: "AAAA", kitWrappedIdentity: "AAAA" },
      device: { deviceId: base64urlEncode(newRandomKey().slice(0, 16)), name: "Test", platform: "windows" },
    });
    const personal = vaultRecord(vaultId, {
      type: "personal",
      role: "owner",
      wrappedVaultKey: listed.wrappedVaultKey,
      wrappedBy: userId,
      manifest: listed.manifest!,
      manifestSig: listed.manifestSig!,
    });
    // The test keeps the wrap key to add vaults later; a real client never holds it this way.
    const wrapKey = keys.wrapKey.slice();
    const listing = (id: string, key: Uint8Array, keyEpoch: number) => personalListed(self, wrapKey, id, key, keyEpoch);
    const addVault = async (type = "team", extra: { orgId?: string; keyEpoch?: number } = {}) => {
      const id = base64urlEncode(newRandomKey().slice(0, 16));
      const key = newRandomKey();
      const keyEpoch = extra.keyEpoch ?? 1;
      const v = listing(id, key, keyEpoch);
      await api.createVault({ vaultId: id, type, keyEpoch, wrappedVaultKey: v.wrappedVaultKey, manifest: v.manifest, manifestSig: v.manifestSig, ...(extra.orgId ? { orgId: extra.orgId } : {}) });
      return { vaultId: id, key };
    };
    return { account, personal, personalKey, tokens: (await api.getTokens())!, userId, email, self, addVault, listing };
  } finally {
    wipeAccountKeys(keys);
  }
}

export interface Device {
  client: Client;
  store: IndexedDbStore;
  sync: SyncFacade;
  /** While true, every request fails as if the network were down. */
  net: { offline: boolean };
  dbName: string;
  factory: IDBFactory;
}

let dbs = 0;

export interface DeviceOptions {
  deviceId?: string;
  realtime?: boolean;
  /** Reopens an earlier device's database (a reload). */
  reopen?: Device;
  unlock?: boolean;
  now?: () => number;
  folders?: ClientOptions["folders"];
  scheduler?: Scheduler;
  session?: SessionOptions;
  /** Sees every request before it is sent. */
  fetch?: FetchFn;
  /** Platform configuration values the service signs and serves before the device starts. */
  config?: Record<string, unknown>;
  passwords?: ClientAdapters["passwords"];
  secretKeys?: ClientAdapters["secretKeys"];
  services?: ClientOptions["services"];
}

/** A signed-in device of the account, by default unlocked; without an account, one that never saw any. */
export async function device(service: TestService, acct: TestAccount | null, options: DeviceOptions = {}): Promise<Device> {
  const factory = options.reopen?.factory ?? new IDBFactory();
  const dbName = options.reopen?.dbName ?? `sync-${dbs++}`;
  const store = await IndexedDbStore.open(dbName, factory);
  if (!options.reopen && acct) {
    await store.putAccount(acct.account);
    await store.putVault(acct.personal);
    await store.setKv(KV.deviceId, options.deviceId ?? `device-${dbs}`);
  }
  const tokenStore = new MemoryTokens();
  tokenStore.tokens = acct ? { ...acct.tokens } : null;
  const net = options.reopen?.net ?? { offline: false };
  const inner = options.fetch ?? ((input, init) => fetch(input, init));
  const fetchFn: FetchFn = (input, init) => {
    if (net.offline) return Promise.reject(new TypeError("fetch failed"));
    return inner(input, init);
  };
  if (options.config) await service.setConfig(options.config);
  const client = await createClient({
    baseUrl: service.url,
    wsUrl: service.url.replace(/^http/, "ws") + "/v1",
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "windows" },
    sync: { realtime: options.realtime ?? false, pollIntervalMs: 3_600_000 },
    folders: options.folders,
    session: options.session,
    ...(options.services ? { services: options.services } : {}),
    adapters: {
      localStore: store,
      tokenStore,
      fetch: fetchFn,
      webSocket: (url) => new WebSocket(url),
      now: options.now,
      scheduler: options.scheduler,
      passwords: options.passwords,
      secretKeys: options.secretKeys,
      configVerifier: createConfigVerifier({ pinnedKeys: [service.configKey] }),
    },
  });
  await client.platform.refresh();
  const sync = client.sync;
  if (acct && options.unlock !== false) {
    await client.session.unlockWithPassword(PASSWORD);
    await client.wiring.afterUnlock();
  }
  return { client, store, sync, net, dbName, factory };
}

/** The error a promise fails with; a promise that succeeds fails the test. */
export async function failure(p: Promise<unknown>): Promise<{ code?: string; message?: string }> {
  try {
    await p;
  } catch (e) {
    return e as { code?: string; message?: string };
  }
  throw new Error("expected a failure");
}

/** Resolves on the next emission of `name` that `match` accepts. */
export function nextEvent<T = unknown>(on: { on(name: string, fn: (p: T) => void): unknown }, name: string, match: (p: T) => boolean = () => true): Promise<T> {
  return new Promise((resolve) => {
    on.on(name, (p) => {
      if (match(p)) resolve(p);
    });
  });
}

/** Resets the account's passwords space on the service, if it has one: each test of a file starts without. */
export async function resetSpace(service: TestService, acct: TestAccount): Promise<void> {
  const any = await device(service, acct, { unlock: false });
  try {
    const id = await any.client.api.request<{ space: { spaceId: string } }>("GET", "/v1/spaces/me").catch(() => null);
    if (id) await any.client.api.request("POST", `/v1/spaces/${id.space.spaceId}/reset`, { body: { confirm: "RESTABLECER" } });
  } finally {
    any.client.dispose();
  }
}
