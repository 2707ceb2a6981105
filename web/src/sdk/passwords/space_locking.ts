import type { SpaceContent } from "./space_content";
import type { SpaceLockReason } from "./space_lock";
import type { SpaceState } from "./space_state";

/** The space's own lock: when it locks by itself, and what a lock forgets. */
export class SpaceLocking {
  private autoLockOverride: number | null = null;

  constructor(
    private readonly s: SpaceState,
    private readonly content: SpaceContent,
  ) {}

  idleMs(): number {
    if (this.s.meta?.space.mode === "combined") return 0;
    return (this.autoLockOverride ?? this.s.flags().autoLockMinutes) * 60_000;
  }

  lockSpace(reason: SpaceLockReason = "manual"): void {
    if (!this.s.lock.lock(reason)) this.wipeMemory();
  }

  touch(): void {
    this.s.lock.touch();
  }

  setAutoLockMinutes(minutes: number | null): void {
    this.autoLockOverride = minutes === null || typeof minutes !== "number" || !Number.isFinite(minutes) ? null : Math.min(1440, Math.max(1, Math.round(minutes)));
    if (this.s.lock.unlocked) this.s.lock.setIdleMs(this.idleMs());
  }

  afterLock(reason: SpaceLockReason): void {
    this.wipeMemory();
    this.s.events.emit("space.locked", { reason });
  }

  /** Everything derived from the root; the description, the kv data and the counters stay. */
  wipeMemory(): void {
    this.s.grant = null;
    this.s.rootVersion = null;
    this.s.method = null;
    this.s.ready = false;
    this.content.wipe();
  }
}
