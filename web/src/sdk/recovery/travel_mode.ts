import type { ApiClient } from "../api/api_client";
import { SdkError } from "../api/errors";
import type { ClientWiring } from "../client/wiring";
import { base64urlEncode, ed25519Sign } from "../crypto";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import { disposeKitKeys, kitKeys, kitTravelDisableMessage, parseKitCode } from "./kit";

// Travel mode hides every vault not marked safe for travel from all the user's devices until it is
// turned off: after a waiting period, with the recovery kit, or with a team's exit code.

export type TravelState = { active: true; since: string } | { active: false };

interface StoredTravel {
  since: string;
  confirmed: boolean;
}

/** What travel mode needs of the passwords space, when there is one. */
export interface TravelSpace {
  travelBlockingVaults(): Promise<string[]>;
  applyTravelMode(since: string): Promise<void>;
  afterTravelDisabled(): Promise<void>;
  setVaultSafeForTravel(vaultId: string, on: boolean): Promise<void>;
}

export interface TravelDeps {
  api: ApiClient;
  store: LocalStore;
  refreshDirectory(): Promise<unknown>;
  syncAll(): Promise<unknown>;
  isUnlocked(): boolean;
  reauthenticate(password: string): Promise<void>;
  space(): TravelSpace | null;
  /** The platform configuration's switch "flags.travelMode.enabled". */
  enabled(): boolean;
}

const enc = encodeURIComponent;

export class TravelModeService {
  private stored: StoredTravel | null = null;
  private readonly listeners = new Set<(state: TravelState) => void>();
  /** Observations run one after another, so a slow acknowledgement is not raced by the next listing. */
  private observing: Promise<void> = Promise.resolve();

  constructor(private readonly deps: TravelDeps) {}

  async init(): Promise<void> {
    this.stored = await this.deps.store.getKv<StoredTravel>(KV.travelState);
  }

  get available(): boolean {
    return this.deps.enabled();
  }

  state(): TravelState {
    return this.stored ? { active: true, since: this.stored.since } : { active: false };
  }

  on(listener: (state: TravelState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  status(): Promise<Record<string, any>> {
    return this.deps.api.request("GET", "/v1/account/travel-mode") as Promise<Record<string, any>>;
  }

  /** Vaults with writes still queued that travel mode would take off the device. */
  async blockingVaults(): Promise<string[]> {
    const out = new Set<string>();
    for (const entry of await this.deps.store.listOutbox()) {
      const vault = await this.deps.store.getVault(entry.vaultId);
      if (!vault?.safeForTravel) out.add(entry.vaultId);
    }
    for (const id of (await this.deps.space()?.travelBlockingVaults()) ?? []) out.add(id);
    return [...out];
  }

  async enable(password: string): Promise<void> {
    if (!this.deps.isUnlocked()) throw new SdkError("LOCKED", "Unlock before turning on travel mode");
    await this.deps.refreshDirectory();
    const vaultIds = await this.blockingVaults();
    if (vaultIds.length) throw new SdkError("TRAVEL_PENDING_WRITES", "Sync the pending changes before turning on travel mode", { details: { vaultIds } });
    await this.deps.reauthenticate(password);
    await this.deps.api.request("POST", "/v1/account/travel-mode/enable", { body: { clientProtocol: 1 } });
    await this.resync();
  }

  async requestDisable(password: string): Promise<Record<string, any>> {
    await this.deps.reauthenticate(password);
    return (await this.deps.api.request("POST", "/v1/account/travel-mode/disable/request", { body: {} })) as Record<string, any>;
  }

  async cancelDisable(): Promise<void> {
    await this.deps.api.request("POST", "/v1/account/travel-mode/disable/cancel");
  }

  async disableWithKit(input: { kitCode: string; password: string }): Promise<void> {
    // A mistyped kit fails before anything is asked of the service.
    const keys = kitKeys(parseKitCode(input.kitCode));
    try {
      await this.deps.reauthenticate(input.password);
      const challenge = (await this.deps.api.request("POST", "/v1/account/travel-mode/disable/kit-challenge")) as { userId: string; nonce: string };
      const signature = base64urlEncode(ed25519Sign(keys.authSecretKey, kitTravelDisableMessage(challenge.userId, challenge.nonce)));
      await this.deps.api.request("POST", "/v1/account/travel-mode/disable", { body: { method: "kit", signature } });
    } finally {
      disposeKitKeys(keys);
    }
    await this.resync();
  }

  async disableWithExitCode(input: { password: string; code: string }): Promise<void> {
    await this.deps.reauthenticate(input.password);
    await this.deps.api.request("POST", "/v1/account/travel-mode/disable", { body: { method: "exit-code", code: input.code } });
    await this.resync();
  }

  async issueExitCode(input: { password: string; orgId: string; userId: string }): Promise<{ code: string; expiresAt: string }> {
    await this.deps.reauthenticate(input.password);
    return (await this.deps.api.request("POST", `/v1/orgs/${enc(input.orgId)}/members/${enc(input.userId)}/travel-exit-code`, { body: {} })) as {
      code: string;
      expiresAt: string;
    };
  }

  async setTravelOfficer(input: { orgId: string; userId: string; enabled: boolean }): Promise<void> {
    await this.deps.api.request("PUT", `/v1/orgs/${enc(input.orgId)}/members/${enc(input.userId)}/travel-officer`, { body: { enabled: input.enabled } });
  }

  async setSafeForTravel(vaultId: string, safe: boolean): Promise<void> {
    const space = this.deps.space();
    if (!(await this.deps.store.getVault(vaultId)) && space) {
      await space.setVaultSafeForTravel(vaultId, safe);
      return;
    }
    await this.deps.api.request("PUT", `/v1/vaults/${enc(vaultId)}/safe-for-travel`, { body: { safeForTravel: safe } });
    await this.resync();
  }

  async resync(): Promise<void> {
    await this.deps.syncAll().catch(() => undefined);
    await this.deps.syncAll();
  }

  /** The travel state the service reports beside the vault list: none when travel mode is off. */
  observe(state: { since: string } | null): Promise<void> {
    const run = this.observing.then(() => this.apply(state));
    this.observing = run.catch(() => undefined);
    return run;
  }

  private async apply(state: { since: string } | null): Promise<void> {
    const { store } = this.deps;
    if (!state) {
      if (!this.stored) return;
      await store.deleteKv(KV.travelState);
      this.stored = null;
      // Hidden vaults come back on the next sync only when every cursor starts over.
      for (const v of await store.listVaults()) if (v.cursor !== null) await store.putVault({ ...v, cursor: null });
      await this.deps.space()?.afterTravelDisabled();
      this.emit();
      return;
    }
    if (this.stored?.since !== state.since) {
      this.stored = { since: state.since, confirmed: false };
      await store.setKv(KV.travelState, this.stored);
      this.emit();
    }
    if (this.stored.confirmed) return;
    await this.deps.space()?.applyTravelMode(state.since);
    // An acknowledgement that fails is tried again at the next observation.
    await this.deps.api.request("POST", "/v1/account/travel-mode/ack", { body: { since: state.since } });
    this.stored = { since: state.since, confirmed: true };
    await store.setKv(KV.travelState, this.stored);
  }

  private emit(): void {
    const state = this.state();
    for (const l of this.listeners) {
      try {
        l(state);
      } catch {
        /* a listener's fault is its own */
      }
    }
  }
}

export function installTravelMode(w: ClientWiring, engine: { syncAll(): Promise<unknown> }): TravelModeService {
  const travel = new TravelModeService({
    api: w.api,
    store: w.store,
    refreshDirectory: () => w.directory.refresh(),
    syncAll: () => engine.syncAll(),
    isUnlocked: () => w.session.isUnlocked(),
    reauthenticate: (password) => w.slots.get<{ reauthenticate(p: string): Promise<void> }>("account").reauthenticate(password),
    space: () => w.slots.peek<TravelSpace>("passwords"),
    enabled: () => w.platform.get().values["flags.travelMode.enabled"] === true,
  });
  // The listing says only whether travel mode is on; the activation time comes from the travel status.
  w.directory.onTravelState = async (on: boolean) => {
    if (!on) return travel.observe(null);
    const status = await travel.status();
    if (status.active === true && typeof status.since === "string") await travel.observe({ since: status.since });
  };
  w.slots.fill("travel", travel);
  return travel;
}
