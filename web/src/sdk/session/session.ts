import { SdkError } from "../api/errors";
import { hkdf, initCrypto, memzero, parseSecretKey, requiresSecretKey, type Identity } from "../crypto";
import type { LocalStore } from "../store/local_store";
import { KV } from "../store/keys";
import type { AccountRecord } from "../store/records";
import { MemorySecretKeyStore, normalizeAccountEmail, type BiometricAdapter, type SecretKeyStore } from "./adapters";
import { SessionCore, type KeyOpener, type LockCounters, type LockReason, type PasswordDeriver, type Scheduler } from "./core";
import { initialSnapshot, mergeSnapshot, type SessionSnapshot, type SnapshotPatch } from "./snapshot";

/** A vault whose key did not open; the unlock goes on without it. */
export interface VaultKeyFailure {
  vaultId: string;
  code: string;
}

export interface UnlockResult {
  identity: Identity;
  vaultKeys: Map<string, Uint8Array>;
  failures: VaultKeyFailure[];
}

export interface PreparedUnlock {
  account: AccountRecord;
  [member: string]: unknown;
}

/** What the session needs of the vault directory. */
export interface UnlockDirectory {
  lock: SessionCore | null;
  prepareUnlock(): Promise<PreparedUnlock>;
  unlockKeys(prepared: PreparedUnlock, wrapKey: Uint8Array): Promise<UnlockResult>;
  setSelf(userId: string | null): void;
}

export interface SessionOptions {
  idleTimeoutMs?: number;
  passwordReauthDays?: number;
}

export interface SessionDeps {
  store: LocalStore;
  directory: UnlockDirectory;
  options?: SessionOptions;
  scheduler?: Scheduler | null;
  now?: () => number;
  biometric?: BiometricAdapter | null;
  secretKeys?: SecretKeyStore | null;
  /** Tests of the counters replace the Argon2id derivation. */
  derive?: PasswordDeriver;
}

const LOCAL_LABEL = /^[a-z0-9][a-z0-9-]{0,63}$/;

/** Prepares unlocks from the local store, drives the core and keeps the snapshot the pages render. */
export class Session {
  core!: SessionCore;
  readonly secretKeys: SecretKeyStore;
  onUnlocking: (() => unknown) | null = null;
  onUnlocked: ((result: UnlockResult) => unknown) | null = null;
  onLocked: ((reason: LockReason) => unknown) | null = null;
  afterPasswordUnlock: ((password: string) => unknown) | null = null;
  /** Runs before a password unlock reads the local account (a key change of this device may have taken effect). */
  beforePasswordUnlock: (() => Promise<unknown>) | null = null;
  unlockFromDevice: (() => Promise<unknown>) | null = null;

  private snapshot: SessionSnapshot = initialSnapshot();
  private readonly listeners = new Set<(s: SessionSnapshot) => void>();
  private readonly store: LocalStore;
  private readonly directory: UnlockDirectory;
  private readonly biometric: BiometricAdapter | null;

  constructor(private readonly deps: SessionDeps) {
    this.store = deps.store;
    this.directory = deps.directory;
    this.biometric = deps.biometric ?? null;
    this.secretKeys = deps.secretKeys ?? new MemorySecretKeyStore();
  }

  async init(): Promise<void> {
    const initial = await this.store.getKv<Partial<LockCounters>>(KV.lockCounters);
    this.core = new SessionCore({
      now: this.deps.now,
      scheduler: this.deps.scheduler,
      idleTimeoutMs: this.deps.options?.idleTimeoutMs,
      passwordReauthDays: this.deps.options?.passwordReauthDays,
      initial,
      derive: this.deps.derive,
    });
    this.directory.lock = this.core;
    this.core.onChange((change) => {
      if (change.state !== "locked") return;
      this.update({ status: this.snapshot.userId ? "locked" : "signed_out", lockReason: change.reason });
      try {
        void Promise.resolve(this.onLocked?.(change.reason)).catch(() => undefined);
      } catch {
        /* ignored */
      }
    });
    const account = await this.store.getAccount();
    const biometric = (await this.store.getKv<boolean>(KV.biometricEnabled)) === true;
    this.update({ userId: account?.userId ?? null, email: account?.email ?? null, biometricEnabled: biometric });
  }

  subscribe(listener: (s: SessionSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getSnapshot(): SessionSnapshot {
    return this.snapshot;
  }

  update(patch: SnapshotPatch): void {
    const next = mergeSnapshot(this.snapshot, patch);
    if (!next) return;
    this.snapshot = next;
    for (const listener of [...this.listeners]) {
      try {
        listener(next);
      } catch {
        /* ignored */
      }
    }
  }

  isUnlocked(): boolean {
    return this.core.isUnlocked();
  }

  passwordRetryAfterMs(): number {
    return this.core.passwordRetryAfterMs();
  }

  setIdleTimeoutMs(ms: number): void {
    this.core.setIdleTimeoutMs(ms);
  }

  touch(): void {
    this.core.touch();
  }

  setPasswordReauthDays(days: number): void {
    this.core.setPasswordReauthDays(days);
  }

  requireUser(): { userId: string; email: string } {
    const { userId, email } = this.snapshot;
    if (!userId || !email) throw new SdkError("NOT_SIGNED_IN", "Not signed in");
    return { userId, email };
  }

  async unlockWithPassword(password: string, secretKey?: string | Uint8Array): Promise<void> {
    const given = secretKey instanceof Uint8Array ? secretKey : null;
    let copy: Uint8Array | undefined;
    let ok = false;
    let result: UnlockResult | undefined;
    let prepared: PreparedUnlock | undefined;
    await this.beforePasswordUnlock?.().catch(() => undefined);
    try {
      prepared = await this.prepareUnlock();
      const { account } = prepared;
      if (requiresSecretKey(account.kdfVersion)) {
        if (typeof secretKey === "string") copy = parseSecretKey(secretKey);
        else if (given) copy = given.slice();
        else copy = (await this.secretKeys.get(normalizeAccountEmail(account.email)))?.secretKey;
        if (!copy) throw new SdkError("SECRET_KEY_REQUIRED", "This account needs its Secret Key on this device");
      }
      const p = prepared;
      await this.core.unlockWithPassword(password, account.salt, { kdfVersion: account.kdfVersion }, this.opener(p, (r) => (result = r)), copy);
      ok = true;
      if (copy && secretKey !== undefined) {
        // The keys are open by now; a Secret Key store that refuses only means asking again next time.
        await this.secretKeys.set(normalizeAccountEmail(account.email), copy, account.secretKeyVersion ?? 0).catch(() => undefined);
      }
    } finally {
      if (prepared) await this.saveCounters();
      memzero(copy);
      if (!ok) memzero(given);
    }
    await this.afterUnlock(prepared.account, result!, () => this.afterPasswordUnlock?.(password));
  }

  /** What every unlock starts from; the crypto library may still be loading on a locked start. */
  private async prepareUnlock(): Promise<PreparedUnlock> {
    await initCrypto();
    return this.directory.prepareUnlock();
  }

  unlockWithPasskey(wrapKey: Uint8Array): Promise<void> {
    return this.unlockWithWrapKey("passkey", wrapKey);
  }

  unlockWithLinkedKey(wrapKey: Uint8Array): Promise<void> {
    return this.unlockWithWrapKey("linked", wrapKey);
  }

  private async unlockWithWrapKey(method: "passkey" | "linked", wrapKey: Uint8Array): Promise<void> {
    let prepared: PreparedUnlock;
    try {
      prepared = await this.prepareUnlock();
    } catch (e) {
      memzero(wrapKey);
      throw e;
    }
    let result: UnlockResult | undefined;
    const open = this.opener(prepared, (r) => (result = r));
    try {
      if (method === "passkey") await this.core.unlockWithPasskey(wrapKey, open);
      else await this.core.unlockWithLinkedKey(wrapKey, open);
    } finally {
      await this.saveCounters();
    }
    await this.afterUnlock(prepared.account, result!);
  }

  async isBiometricAvailable(): Promise<boolean> {
    if (!this.biometric) return false;
    try {
      return (await this.biometric.isAvailable()) === true;
    } catch {
      return false;
    }
  }

  canUseBiometric(): boolean {
    return this.snapshot.biometricEnabled && this.biometric !== null && this.core.canUseBiometric();
  }

  async unlockWithBiometric(): Promise<boolean> {
    const adapter = this.biometric;
    if (!this.snapshot.biometricEnabled || !adapter || !this.core.canUseBiometric()) {
      throw new SdkError("BIOMETRIC_UNAVAILABLE", "Master password required");
    }
    const prepared = await this.prepareUnlock();
    let wrapKey: Uint8Array | null;
    try {
      wrapKey = await adapter.load(prepared.account.userId);
    } catch (e) {
      this.core.recordBiometricFailure();
      await this.saveCounters();
      throw e;
    }
    if (!wrapKey) return false;
    let result: UnlockResult | undefined;
    try {
      await this.core.unlockWithBiometric(wrapKey, this.opener(prepared, (r) => (result = r)));
    } finally {
      await this.saveCounters();
    }
    await this.afterUnlock(prepared.account, result!);
    return true;
  }

  async enableBiometric(): Promise<void> {
    if (!this.biometric || !(await this.isBiometricAvailable())) {
      throw new SdkError("BIOMETRIC_UNAVAILABLE", "No platform authenticator");
    }
    const { userId } = this.requireUser();
    const copy = this.core.getWrapKey().slice();
    try {
      await this.biometric.save(userId, copy);
    } finally {
      memzero(copy);
    }
    await this.store.setKv(KV.biometricEnabled, true);
    this.update({ biometricEnabled: true });
  }

  async disableBiometric(): Promise<void> {
    const { userId } = this.snapshot;
    if (userId && this.biometric) await this.biometric.clear(userId);
    await this.store.deleteKv(KV.biometricEnabled);
    this.update({ biometricEnabled: false });
  }

  requestUnlockFromDevice(): Promise<unknown> {
    if (!this.unlockFromDevice) {
      return Promise.reject(new SdkError("UNLOCK_FROM_DEVICE_UNAVAILABLE", "Not available in this client"));
    }
    return this.unlockFromDevice();
  }

  lock(reason: LockReason = "manual"): void {
    this.core.lock(reason);
  }

  deriveLocalKey(label: string): Uint8Array {
    if (typeof label !== "string" || !LOCAL_LABEL.test(label)) throw new SdkError("INVALID_INPUT", "Invalid local key label");
    return hkdf(this.core.getWrapKey(), "tavimoro/v1/session/local/" + label, new Uint8Array(0), 32);
  }

  signedOut(reason: string): void {
    this.directory.setSelf(null);
    this.core.lock(reason === "device_revoked" ? "revoked" : "manual");
    this.update({ status: "signed_out", signedOutReason: reason, userId: null, email: null, biometricEnabled: false, alerts: 0 });
  }

  markLocked(userId: string, email: string): void {
    if (this.core.isUnlocked()) return;
    this.update({ status: "locked", userId, email });
  }

  private opener(prepared: PreparedUnlock, keep: (r: UnlockResult) => void): KeyOpener {
    return async (material) => {
      const r = await this.directory.unlockKeys(prepared, material.wrapKey);
      keep(r);
      return r;
    };
  }

  private async saveCounters(): Promise<void> {
    await this.store.setKv(KV.lockCounters, this.core.getCounters());
  }

  /** `adopt` runs once the session shows unlocked: it asks the service, and an unlock waits for no network. */
  private async afterUnlock(account: AccountRecord, result: UnlockResult, adopt?: () => unknown): Promise<void> {
    this.directory.setSelf(account.userId);
    try {
      await this.onUnlocking?.();
    } catch {
      /* ignored */
    }
    this.update({ status: "unlocked", userId: account.userId, email: account.email, lockReason: null, signedOutReason: null });
    try {
      await adopt?.();
    } catch {
      /* remote-key adoption retries on the next unlock */
    }
    await this.onUnlocked?.(result);
  }
}
