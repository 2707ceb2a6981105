import type { ApiClient, FetchFn } from "../api/api_client";
import { SdkError, isApiError, isPlainObject } from "../api/errors";
import type { EventEmitter } from "../client/events";
import { initCrypto, verifySpaceIdentityChain, type Identity, type SpaceMode } from "../crypto";
import type { Scheduler } from "../session/core";
import type { LocalStore } from "../store/local_store";
import { spaceFlags, repromptDays, type ConfigValues, type SpaceFlags } from "./flags";
import type { OutsideServices } from "./outside_services";
import { BREACH_KV } from "./space_breach";
import type { SpacePlace } from "./space_content";
import { SpaceLock, type SpaceLockCounters, type SpaceLockReason, type SpaceUnlockMethod } from "./space_lock";
import { chainLink, parseSpaceDescription, type SpaceDescription } from "./space_meta";
import type { SpaceRecoveryAccess } from "./space_recovery";
import { UNSEEN_KITS_KV, UnseenKits } from "./unseen_kit";

export const SPACE_KV = {
  meta: "space.meta",
  none: "space.none",
  maxSeen: "space.maxSpaceKeysVersionSeen",
  lockCounters: "space.lockCounters",
  biometricEnabled: "space.biometricEnabled",
  migrationJournal: "space.migration.journal",
  vaultList: "space.vaultList",
  knownVaults: "space.knownVaults",
  manifestAnchors: "space.manifestAnchors",
  outbox: "space.outbox",
  outboxParked: "space.outbox.parked",
  setup: "space.setup",
  unseenKits: UNSEEN_KITS_KV,
  breachCache: BREACH_KV.cache,
  breachOptIn: BREACH_KV.optIn,
} as const;

/** The root kept behind the platform's biometric prompt, one per space. */
export interface SpaceBiometricStore {
  isAvailable(): Promise<boolean> | boolean;
  save(spaceId: string, root: Uint8Array): Promise<void>;
  load(spaceId: string): Promise<Uint8Array | null>;
  clear(spaceId: string): Promise<void>;
}

export interface PasskeyResult {
  credentialId: string;
  prfOutput: Uint8Array;
}

export interface SpacePasskeys {
  register(input: { userId: string; prfSalt: Uint8Array; excludeCredentialIds: string[] }): Promise<PasskeyResult | null>;
  assert(input: { credentialIds: string[]; prfSalt: Uint8Array }): Promise<PasskeyResult | null>;
}

/** What the space needs of the codes session. */
export interface CodesSession {
  getSnapshot(): { userId: string | null; email?: string | null; status: string };
  isUnlocked(): boolean;
  core: { getIdentity(): Identity; getWrapKey(): Uint8Array };
}

export interface PasswordsSpaceDeps {
  api: ApiClient;
  store: LocalStore;
  session: CodesSession;
  platform: () => ConfigValues | null;
  deviceId: () => string | null;
  /** The device id, made when there is none yet: a grant is bound to it. */
  ensureDeviceId: () => Promise<string>;
  now: () => number;
  scheduler: Scheduler | null;
  adapters?: { biometric?: SpaceBiometricStore | null; passkey?: SpacePasskeys | null; pwnedFetch?: FetchFn | null; fastmailFetch?: FetchFn | null };
  services?: OutsideServices;
  /** The codes password proven again (combined mode). */
  reauthCodes?: (password: string) => Promise<void>;
  /** The codes recovery configuration and where a combined space's bundle for its contacts goes. */
  recovery?: () => SpaceRecoveryAccess | null;
  /** The codes password changed (a merge that keeps the second master password). */
  changeCodesPassword?: (currentPassword: string, newPassword: string) => Promise<void>;
  /** The account keys the service holds, taken up when the password opens them (a codes password change whose answer was lost). */
  adoptCodesKeys?: (password: string) => Promise<"unchanged" | "offline" | "secret_key_required" | "updated">;
  /** A change of the codes keys or kit the space has yet to follow, run when there is one; "none" otherwise. */
  followCodes?: () => Promise<"followed" | "none" | "lost">;
}

export interface SetupMark {
  spaceId: string;
  mode: SpaceMode;
}

export const isSetupMark = (v: unknown): v is SetupMark => isPlainObject(v) && typeof v.spaceId === "string" && (v.mode === "separated" || v.mode === "combined");

const spaceLocked = () => new SdkError("LOCKED", "Contraseñas está bloqueado");

/**
 * What the space's parts share: its description as the service last gave it, the lock holding its
 * keys, the grant, the root version and method of the unlock, and the rollback floors on this device.
 */
export class SpaceState {
  lock: SpaceLock;
  meta: SpaceDescription | null = null;
  metaKnown = false;
  biometricOn = false;
  grant: string | null = null;
  rootVersion: number | null = null;
  method: SpaceUnlockMethod | null = null;
  ready = false;
  /** This device's set-up sent but not known to be done: the space id it drew. */
  pendingSetup: SetupMark | null = null;
  /** Passwords kits made here that no page has shown yet. */
  readonly kits: UnseenKits;
  /** Told when the lock locks (idle, manual, ...). */
  onLocked: (reason: SpaceLockReason) => void = () => undefined;
  /** Told when a fresh description carries a root version above the one adopted. */
  onVersionAhead: (mode: SpaceMode, spaceKeysVersion: number) => Promise<void> = async () => undefined;
  private refreshes = 0;
  private applied = 0;
  private chain: { metaSig: string; links: SpacePlace["identityChain"] } | null = null;

  constructor(
    readonly deps: PasswordsSpaceDeps,
    readonly events: EventEmitter,
  ) {
    this.lock = new SpaceLock(deps.now, deps.scheduler, null, (reason) => this.onLocked(reason));
    this.kits = new UnseenKits(deps.store);
  }

  /** Reads what the space keeps on this device; `besides` runs side by side with the reads. */
  async init(besides: Promise<unknown>[]): Promise<void> {
    const { store } = this.deps;
    // Read side by side: the client, and the window's first screen, wait for them.
    const [counters, cached, none, biometric] = await Promise.all([
      store.getKv<Partial<SpaceLockCounters>>(SPACE_KV.lockCounters),
      store.getKv<unknown>(SPACE_KV.meta),
      store.getKv<boolean>(SPACE_KV.none),
      store.getKv<boolean>(SPACE_KV.biometricEnabled),
      this.kits.init(),
      store.getKv<unknown>(SPACE_KV.setup).then((v) => (this.pendingSetup = isSetupMark(v) ? v : null)),
      ...besides,
    ]);
    this.lock = new SpaceLock(this.deps.now, this.deps.scheduler, counters, (reason) => this.onLocked(reason));
    try {
      this.meta = cached ? parseSpaceDescription(cached) : null;
    } catch {
      this.meta = null;
    }
    this.metaKnown = this.meta !== null || none === true;
    this.biometricOn = biometric === true;
  }

  currentSpaceId(): string | null {
    return this.meta?.space.spaceId ?? null;
  }

  place(): SpacePlace | null {
    const me = this.meta;
    if (!me || !this.lock.unlocked) return null;
    const s = me.space;
    return { userId: s.userId, spaceId: s.spaceId, identityVersion: s.identityVersion, spaceKeysVersion: this.rootVersion ?? s.spaceKeysVersion, personalVaultId: s.personalVaultId, identityChain: this.verifiedChain(me) };
  }

  /** This user's earlier space identities, as far as the chain verifies from the codes identity. */
  private verifiedChain(me: SpaceDescription): SpacePlace["identityChain"] {
    if (this.chain?.metaSig === me.space.metaSig) return this.chain.links;
    let links: SpacePlace["identityChain"] = [];
    try {
      if (this.deps.session.isUnlocked()) {
        const codes = this.deps.session.core.getIdentity().ed25519PublicKey;
        verifySpaceIdentityChain(codes, me.space.userId, me.space.spaceId, me.space.identityChain.map(chainLink));
        links = me.space.identityChain.map((l) => ({ identityVersion: l.identityVersion, pkEd25519: l.pkEd25519 }));
        this.chain = { metaSig: me.space.metaSig, links };
      }
    } catch {
      this.chain = { metaSig: me.space.metaSig, links };
    }
    return links;
  }

  flags(): SpaceFlags {
    return spaceFlags(this.deps.platform());
  }

  quickAllowed(): boolean {
    return this.lock.quickUnlockAllowed(repromptDays(this.deps.platform()));
  }

  /** True when a space exists; false when the service says there is none. */
  async refresh(): Promise<boolean> {
    const ticket = ++this.refreshes;
    let body: unknown;
    try {
      body = await this.readMe();
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND")) throw e;
      if (ticket < this.applied) return this.meta !== null;
      this.applied = ticket;
      await this.setDescription(null);
      return false;
    }
    const next = parseSpaceDescription(body);
    // An answer that overtook a later one must not undo what that one stored.
    if (ticket < this.applied) return this.meta !== null;
    this.applied = ticket;
    const previous = this.meta?.space.spaceKeysVersion ?? 0;
    await this.setDescription(next);
    const v = next.space.spaceKeysVersion;
    if (this.lock.unlocked && v > Math.max(await this.highestSeen(), previous)) await this.onVersionAhead(next.space.mode, v);
    return true;
  }

  /** The space as the service describes it; one this device knows is believed gone only when a second read says so too. */
  private async readMe(): Promise<unknown> {
    try {
      return await this.deps.api.request("GET", "/v1/spaces/me");
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND") || !this.meta) throw e;
      return this.deps.api.request("GET", "/v1/spaces/me");
    }
  }

  private async setDescription(next: SpaceDescription | null): Promise<void> {
    const { store } = this.deps;
    const before = this.meta;
    this.meta = next;
    this.metaKnown = true;
    if (next) {
      await store.setKv(SPACE_KV.meta, next);
      await store.deleteKv(SPACE_KV.none);
    } else {
      await store.deleteKv(SPACE_KV.meta);
      await store.setKv(SPACE_KV.none, true);
    }
    const key = (d: SpaceDescription | null) => JSON.stringify([d !== null, d?.space.mode ?? null, d?.space.spaceId ?? null]);
    if (key(before) !== key(next)) {
      this.events.emit("space.statusChanged", { configured: next !== null, mode: next?.space.mode ?? null, spaceId: next?.space.spaceId ?? null });
    }
  }

  async requireMe(): Promise<SpaceDescription> {
    // The space's own unlocks start here, possibly while the library still loads.
    await initCrypto();
    if (!this.meta) await this.refresh();
    if (!this.meta) throw new SdkError("VAULT_NOT_FOUND", "Contraseñas is not set up");
    return this.meta;
  }

  /**
   * The highest root version adopted, kept per space id through a reset: a new space starts
   * from nothing, the same space never goes back. A bare number is from before floors were
   * kept per space, and belongs to the space described.
   */
  async floors(): Promise<Record<string, number>> {
    const v = await this.deps.store.getKv<unknown>(SPACE_KV.maxSeen);
    const spaceId = this.meta?.space.spaceId;
    if (typeof v === "number") return spaceId && Number.isFinite(v) ? { [spaceId]: v } : {};
    const out: Record<string, number> = {};
    if (isPlainObject(v)) for (const [id, n] of Object.entries(v)) if (typeof n === "number" && Number.isFinite(n)) out[id] = n;
    return out;
  }

  async highestSeen(): Promise<number> {
    const spaceId = this.meta?.space.spaceId;
    return spaceId ? ((await this.floors())[spaceId] ?? 0) : 0;
  }

  async raiseHighestSeen(version: number): Promise<void> {
    const spaceId = this.meta?.space.spaceId;
    if (!spaceId) return;
    const floors = await this.floors();
    if (version > (floors[spaceId] ?? 0)) await this.deps.store.setKv(SPACE_KV.maxSeen, { ...floors, [spaceId]: version });
  }

  async saveCounters(): Promise<void> {
    await this.deps.store.setKv(SPACE_KV.lockCounters, this.lock.getCounters());
  }

  alert(kind: string, detail?: string): void {
    this.events.emit("integrity.alert", detail === undefined ? { kind } : { kind, detail });
  }

  requireUnlocked() {
    const held = this.lock.secrets;
    if (!held || !this.meta) throw spaceLocked();
    return held;
  }
}
