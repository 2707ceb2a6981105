import { disposeEd25519KeyPair, disposeIdentity, memzero, type Ed25519KeyPair, type Identity } from "../crypto";
import { passwordBackoffMs, type Scheduler } from "../session/core";

export interface SpaceLockCounters {
  failedPasswordAttempts: number;
  nextPasswordAttemptAt: number;
  failedBiometricAttempts: number;
  lastPasswordUnlockAt: number | null;
}

export type SpaceUnlockMethod = "password" | "codes" | "passkey" | "biometric" | "device" | "kit";

export type SpaceLockReason = "manual" | "idle" | "reset" | "mode-changed" | "codes-locked" | "lock-all" | "signed-out";

/** What an unlock hands over; the lock owns and wipes it from then on. */
export interface SpaceSecrets {
  root: Uint8Array;
  auth: Ed25519KeyPair;
  identity: Identity;
}

const DAY_MS = 86_400_000;
const QUICK_FAILURES = 5;

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0;
}

function wipeSecrets(s: SpaceSecrets | null): void {
  if (!s) return;
  memzero(s.root);
  disposeEd25519KeyPair(s.auth);
  disposeIdentity(s.identity);
}

/** The space's lock state: the secrets it owns, the failure counters and the idle timer. */
export class SpaceLock {
  private held: SpaceSecrets | null = null;
  private counters: SpaceLockCounters;
  private timer: unknown = null;
  private idleMs = 0;

  constructor(
    private readonly now: () => number,
    private readonly scheduler: Scheduler | null,
    initial: Partial<SpaceLockCounters> | null | undefined,
    /** Called after the wipe, once per lock of an unlocked space. */
    private readonly onLocked: (reason: SpaceLockReason) => void,
  ) {
    const i = initial ?? {};
    const last = i.lastPasswordUnlockAt;
    this.counters = {
      failedPasswordAttempts: count(i.failedPasswordAttempts),
      nextPasswordAttemptAt: count(i.nextPasswordAttemptAt),
      failedBiometricAttempts: count(i.failedBiometricAttempts),
      lastPasswordUnlockAt: typeof last === "number" && Number.isFinite(last) ? last : null,
    };
  }

  get unlocked(): boolean {
    return this.held !== null;
  }

  /** The held secrets; callers check `unlocked` first. */
  get secrets(): SpaceSecrets | null {
    return this.held;
  }

  getCounters(): SpaceLockCounters {
    return { ...this.counters };
  }

  retryAfterMs(): number {
    return Math.max(0, this.counters.nextPasswordAttemptAt - this.now());
  }

  quickUnlockAllowed(repromptDays: number): boolean {
    const last = this.counters.lastPasswordUnlockAt;
    if (last === null || this.now() - last >= repromptDays * DAY_MS) return false;
    return this.counters.failedBiometricAttempts < QUICK_FAILURES;
  }

  recordPasswordFailure(): void {
    const c = this.counters;
    c.failedPasswordAttempts++;
    c.nextPasswordAttemptAt = this.now() + passwordBackoffMs(c.failedPasswordAttempts);
    // After five wrong passwords only the password itself opens the space again.
    if (c.failedPasswordAttempts >= QUICK_FAILURES) c.lastPasswordUnlockAt = null;
  }

  recordBiometricFailure(): void {
    this.counters.failedBiometricAttempts++;
  }

  markUnlocked(method: SpaceUnlockMethod, secrets: SpaceSecrets, idleMs: number): void {
    if (this.held !== secrets) wipeSecrets(this.held);
    this.held = secrets;
    const c = this.counters;
    if (method === "password" || method === "kit") {
      c.failedPasswordAttempts = 0;
      c.nextPasswordAttemptAt = 0;
      c.failedBiometricAttempts = 0;
      c.lastPasswordUnlockAt = this.now();
    } else if (method === "biometric") {
      c.failedBiometricAttempts = 0;
    }
    this.setIdleMs(idleMs);
  }

  /** Wipes the secrets; reports the reason only when the space was unlocked. */
  lock(reason: SpaceLockReason, report = true): boolean {
    const was = this.held !== null;
    wipeSecrets(this.held);
    this.held = null;
    this.clearTimer();
    if (was && report) this.onLocked(reason);
    return was;
  }

  /** 0 means no idle lock. */
  setIdleMs(ms: number): void {
    this.idleMs = ms;
    this.arm();
  }

  touch(): void {
    this.arm();
  }

  private arm(): void {
    this.clearTimer();
    if (!this.held || !this.scheduler || !(this.idleMs > 0)) return;
    this.timer = this.scheduler.set(() => {
      this.timer = null;
      this.lock("idle");
    }, this.idleMs);
  }

  private clearTimer(): void {
    if (this.timer !== null && this.scheduler) this.scheduler.clear(this.timer);
    this.timer = null;
  }
}
