import {
  CryptoError,
  base64urlDecode,
  deriveMasterKeyAsync,
  deriveWrapKey,
  disposeIdentity,
  memzero,
  type Identity,
  type KdfParams,
} from "../crypto";

export interface LockCounters {
  failedPasswordAttempts: number;
  failedBiometricAttempts: number;
  lastPasswordUnlockAt: number | null;
  nextPasswordAttemptAt: number;
}

export type UnlockMethod = "password" | "biometric" | "passkey" | "linked";
export type LockReason = "manual" | "idle" | "revoked" | "background" | "close" | (string & {});

export type CoreChange = { state: "unlocked"; method: UnlockMethod } | { state: "locked"; reason: LockReason };

export interface Scheduler {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

/** What the key-opening function gives back; the core owns it from then on. */
export interface OpenedKeys {
  identity: Identity;
  /** "vaultId#epoch" -> key */
  vaultKeys: Map<string, Uint8Array>;
}

export interface KeyMaterial {
  masterKey: Uint8Array | null;
  wrapKey: Uint8Array;
}

export type KeyOpener = (material: KeyMaterial) => Promise<OpenedKeys> | OpenedKeys;

/** Master key then wrap key; swappable so tests of the counters need not run Argon2id. */
export type PasswordDeriver = (password: string, salt: Uint8Array, params: KdfParams, secretKey?: Uint8Array) => KeyMaterial | Promise<KeyMaterial>;

export interface SessionCoreOptions {
  now?: () => number;
  scheduler?: Scheduler | null;
  idleTimeoutMs?: number;
  passwordReauthDays?: number;
  maxFailures?: number;
  initial?: Partial<LockCounters> | null;
  derive?: PasswordDeriver;
}

export const DEFAULT_IDLE_TIMEOUT_MS = 300_000;
export const DEFAULT_REAUTH_DAYS = 14;
const DAY_MS = 86_400_000;

/** 0 below five failures, then 30 s doubling up to 15 minutes. */
export function passwordBackoffMs(failures: number): number {
  if (failures < 5) return 0;
  return Math.min(900_000, 30_000 * 2 ** (failures - 5));
}

export const vaultKeyId = (vaultId: string, keyEpoch: number): string => `${vaultId}#${keyEpoch}`;

const defaultDerive: PasswordDeriver = async (password, salt, params, secretKey) => {
  const masterKey = await deriveMasterKeyAsync(password, salt, params, secretKey);
  try {
    return { masterKey, wrapKey: deriveWrapKey(masterKey, params.kdfVersion) };
  } catch (e) {
    memzero(masterKey);
    throw e;
  }
};

function count(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : fallback;
}

function checkReauthDays(days: number): number {
  if (!Number.isInteger(days) || days < 1 || days > 30) {
    throw new CryptoError("INVALID_INPUT", "passwordReauthDays must be 1..30");
  }
  return days;
}

/** The key holder and lock state machine; every key it drops is wiped. */
export class SessionCore {
  private status: "locked" | "unlocked" = "locked";
  private counters: LockCounters;
  private masterKey: Uint8Array | null = null;
  private wrapKey: Uint8Array | null = null;
  private identity: Identity | null = null;
  private readonly vaultKeys = new Map<string, Uint8Array>();
  private readonly listeners = new Set<(change: CoreChange) => void>();
  private readonly now: () => number;
  private readonly scheduler: Scheduler | null;
  private readonly maxFailures: number;
  private reauthDays: number;
  private readonly derive: PasswordDeriver;
  private idleTimeoutMs: number;
  private timer: unknown = null;

  constructor(options: SessionCoreOptions = {}) {
    this.now = options.now ?? Date.now;
    this.scheduler = options.scheduler ?? null;
    this.maxFailures = options.maxFailures ?? 5;
    this.reauthDays = checkReauthDays(options.passwordReauthDays ?? DEFAULT_REAUTH_DAYS);
    this.idleTimeoutMs = options.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
    this.derive = options.derive ?? defaultDerive;
    const i = options.initial ?? {};
    const last = i.lastPasswordUnlockAt;
    this.counters = {
      failedPasswordAttempts: count(i.failedPasswordAttempts, 0),
      failedBiometricAttempts: count(i.failedBiometricAttempts, 0),
      lastPasswordUnlockAt: typeof last === "number" && Number.isFinite(last) ? last : null,
      nextPasswordAttemptAt: count(i.nextPasswordAttemptAt, 0),
    };
  }

  get state(): "locked" | "unlocked" {
    return this.status;
  }

  isUnlocked(): boolean {
    return this.status === "unlocked";
  }

  getCounters(): LockCounters {
    return { ...this.counters };
  }

  onChange(listener: (change: CoreChange) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  passwordRetryAfterMs(): number {
    return Math.max(0, this.counters.nextPasswordAttemptAt - this.now());
  }

  async unlockWithPassword(
    password: string,
    salt: string | Uint8Array,
    params: KdfParams,
    open: KeyOpener,
    secretKey?: Uint8Array,
  ): Promise<OpenedKeys> {
    const wait = this.passwordRetryAfterMs();
    if (wait > 0) throw new CryptoError("RATE_LIMITED", `retry after ${wait} ms`);
    const saltBytes = typeof salt === "string" ? base64urlDecode(salt) : salt;
    const material = await this.derive(password, saltBytes, params, secretKey);
    return this.completeUnlock("password", material, open);
  }

  unlockWithBiometric(wrapKey: Uint8Array, open: KeyOpener): Promise<OpenedKeys> {
    if (!this.canUseBiometric()) {
      memzero(wrapKey);
      return Promise.reject(new CryptoError("LOCKED", "master password required"));
    }
    return this.completeUnlock("biometric", { masterKey: null, wrapKey }, open);
  }

  unlockWithPasskey(wrapKey: Uint8Array, open: KeyOpener): Promise<OpenedKeys> {
    return this.completeUnlock("passkey", { masterKey: null, wrapKey }, open);
  }

  unlockWithLinkedKey(wrapKey: Uint8Array, open: KeyOpener): Promise<OpenedKeys> {
    return this.completeUnlock("linked", { masterKey: null, wrapKey }, open);
  }

  canUseBiometric(): boolean {
    const last = this.counters.lastPasswordUnlockAt;
    if (last === null) return false;
    if (this.now() - last >= this.reauthDays * DAY_MS) return false;
    return this.counters.failedBiometricAttempts < this.maxFailures;
  }

  /** The user's "ask for the master password every" choice, applied while running. */
  setPasswordReauthDays(days: number): void {
    this.reauthDays = checkReauthDays(days);
  }

  recordBiometricFailure(): void {
    this.counters.failedBiometricAttempts++;
  }

  private async completeUnlock(method: UnlockMethod, material: KeyMaterial, open: KeyOpener): Promise<OpenedKeys> {
    const wasUnlocked = this.status === "unlocked";
    if (wasUnlocked) {
      // No key may be read between the wipe and the new keys.
      this.wipeKeys();
      this.clearIdle();
      this.status = "locked";
    }
    let opened: OpenedKeys;
    try {
      opened = await open(material);
    } catch (e) {
      memzero(material.masterKey, material.wrapKey);
      if (wasUnlocked) this.emit({ state: "locked", reason: "manual" });
      if (e instanceof CryptoError && e.code === "AUTH_FAILED") {
        if (method === "password") {
          this.counters.failedPasswordAttempts++;
          this.counters.nextPasswordAttemptAt = this.now() + passwordBackoffMs(this.counters.failedPasswordAttempts);
          throw new CryptoError("WRONG_PASSWORD", "wrong master password");
        }
        if (method === "biometric") this.counters.failedBiometricAttempts++;
      }
      throw e;
    }
    // An unlock that raced another one (or a lock) must not leave the earlier keys behind.
    if (this.status === "unlocked") this.wipeKeys();
    this.masterKey = material.masterKey;
    this.wrapKey = material.wrapKey;
    this.identity = opened.identity;
    for (const [id, key] of opened.vaultKeys) this.vaultKeys.set(id, key);
    if (method === "password" || method === "linked") {
      this.counters.failedPasswordAttempts = 0;
      this.counters.nextPasswordAttemptAt = 0;
      this.counters.failedBiometricAttempts = 0;
      this.counters.lastPasswordUnlockAt = this.now();
    } else if (method === "biometric") {
      this.counters.failedBiometricAttempts = 0;
    }
    this.status = "unlocked";
    this.armIdle();
    this.emit({ state: "unlocked", method });
    return opened;
  }

  lock(reason: LockReason = "manual"): void {
    const was = this.status;
    this.wipeKeys();
    this.clearIdle();
    this.status = "locked";
    if (was === "unlocked") this.emit({ state: "locked", reason });
  }

  setIdleTimeoutMs(ms: number): void {
    if (!Number.isFinite(ms) || ms < 0) throw new CryptoError("INVALID_INPUT", "idle timeout must be 0 or a positive number");
    this.idleTimeoutMs = ms;
    if (this.status === "unlocked") this.armIdle();
    else this.clearIdle();
  }

  touch(): void {
    if (this.status === "unlocked") this.armIdle();
  }

  getWrapKey(): Uint8Array {
    this.requireUnlocked();
    return this.wrapKey!;
  }

  getMasterKey(): Uint8Array | null {
    this.requireUnlocked();
    return this.masterKey;
  }

  /** After a password or KDF change: the old keys are wiped unless they are the new ones. */
  replaceWrapKey(wrapKey: Uint8Array, masterKey: Uint8Array | null): void {
    this.requireUnlocked();
    if (this.wrapKey && this.wrapKey !== wrapKey) memzero(this.wrapKey);
    if (this.masterKey && this.masterKey !== masterKey) memzero(this.masterKey);
    this.wrapKey = wrapKey;
    this.masterKey = masterKey;
  }

  getVaultKey(vaultId: string, keyEpoch: number): Uint8Array | null {
    this.requireUnlocked();
    return this.vaultKeys.get(vaultKeyId(vaultId, keyEpoch)) ?? null;
  }

  setVaultKey(vaultId: string, keyEpoch: number, key: Uint8Array): void {
    this.requireUnlocked();
    const id = vaultKeyId(vaultId, keyEpoch);
    const old = this.vaultKeys.get(id);
    if (old && old !== key) memzero(old);
    this.vaultKeys.set(id, key);
  }

  deleteVaultKey(vaultId: string, keyEpoch: number): boolean {
    if (this.status !== "unlocked") return false;
    const id = vaultKeyId(vaultId, keyEpoch);
    const old = this.vaultKeys.get(id);
    if (!old) return false;
    memzero(old);
    this.vaultKeys.delete(id);
    return true;
  }

  getIdentity(): Identity {
    this.requireUnlocked();
    return this.identity!;
  }

  private requireUnlocked(): void {
    if (this.status !== "unlocked") throw new CryptoError("LOCKED", "session is locked");
  }

  private wipeKeys(): void {
    memzero(this.masterKey, this.wrapKey);
    this.masterKey = null;
    this.wrapKey = null;
    for (const key of this.vaultKeys.values()) memzero(key);
    this.vaultKeys.clear();
    disposeIdentity(this.identity);
    this.identity = null;
  }

  private armIdle(): void {
    this.clearIdle();
    if (!this.scheduler || !(this.idleTimeoutMs > 0)) return;
    this.timer = this.scheduler.set(() => {
      this.timer = null;
      this.lock("idle");
    }, this.idleTimeoutMs);
  }

  private clearIdle(): void {
    if (this.timer !== null && this.scheduler) this.scheduler.clear(this.timer);
    this.timer = null;
  }

  private emit(change: CoreChange): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(change);
      } catch {
        /* a listener's failure is its own */
      }
    }
  }
}
