import type { SpaceMode } from "../crypto";
import type { SpaceContent } from "./space_content";
import type { SpaceLocking } from "./space_locking";
import type { SpaceMigrations } from "./space_migration";
import { SPACE_KV, type SpaceState } from "./space_state";

/** What the space does when the service says it changed under it: another mode or root, or a reset. */
export class SpaceReset {
  constructor(
    private readonly s: SpaceState,
    private readonly content: SpaceContent,
    private readonly locking: SpaceLocking,
    private readonly migrations: () => SpaceMigrations,
  ) {}

  async onModeChanged(mode: SpaceMode, spaceKeysVersion: number, takeUp = true): Promise<void> {
    const described = this.s.meta?.space.spaceKeysVersion ?? 0;
    if (this.s.lock.unlocked && this.s.rootVersion === spaceKeysVersion && described >= spaceKeysVersion) return;
    const migrations = this.migrations();
    // A mode change this device is making settles the space itself, with the roots it holds.
    if (migrations.busy) return;
    // A split or rotation of this device that the service took though its answer was lost: the old root
    // still open takes it up. Not awaited: the sync that learnt of it is one the take-up waits for.
    if (takeUp && this.s.lock.unlocked && migrations.canTakeUp(spaceKeysVersion)) {
      void migrations
        .takeUpCommitted(spaceKeysVersion)
        .then(
          (done) => (done ? this.s.events.emit("space.modeChanged", { mode, spaceKeysVersion }) : this.onModeChanged(mode, spaceKeysVersion, false)),
          () => this.onModeChanged(mode, spaceKeysVersion, false),
        )
        .catch(() => undefined);
      return;
    }
    await this.content.parkOutbox().catch(() => undefined);
    this.locking.lockSpace("mode-changed");
    const spaceId = this.s.currentSpaceId();
    if (spaceId && this.s.deps.adapters?.biometric) await this.s.deps.adapters.biometric.clear(spaceId).catch(() => undefined);
    this.s.biometricOn = false;
    await this.s.deps.store.setKv(SPACE_KV.biometricEnabled, false);
    await this.s.refresh().catch(() => false);
    this.s.events.emit("space.modeChanged", { mode, spaceKeysVersion });
  }

  /** A reset the service announces is believed only when a fresh read of the space confirms it. */
  async onResetEvent(): Promise<void> {
    const before = this.s.meta?.space.spaceId ?? null;
    let exists: boolean;
    try {
      exists = await this.s.refresh();
    } catch {
      // Unconfirmed: the next look at the space tells.
      return;
    }
    if (exists && this.s.meta?.space.spaceId === before) return;
    await this.resetLocal();
    // Another space took its place: it is described afresh.
    if (exists) await this.s.refresh().catch(() => false);
  }

  async resetLocal(): Promise<void> {
    this.locking.lockSpace("reset");
    const dropped = [...(await this.content.outbox.entries()), ...(await this.content.outbox.parked())];
    await this.forgetLocal();
    for (const w of dropped) this.s.events.emit("writeRejected", { vaultId: w.vaultId, itemId: w.itemId, code: "SPACE_RESET" });
    this.s.events.emit("space.reset", {});
  }

  /** Everything of the space on this device but its rollback floors, which stay per space id. */
  async forgetLocal(): Promise<void> {
    const { store } = this.s.deps;
    const floors = await this.s.floors();
    if (Object.keys(floors).length > 0) await store.setKv(SPACE_KV.maxSeen, floors);
    await this.content.forgetAll(this.s.meta?.space.personalVaultId ?? null);
    for (const key of [SPACE_KV.meta, SPACE_KV.biometricEnabled, SPACE_KV.migrationJournal, SPACE_KV.outbox, SPACE_KV.outboxParked, SPACE_KV.breachCache, SPACE_KV.vaultList, SPACE_KV.setup, SPACE_KV.unseenKits]) {
      await store.deleteKv(key);
    }
    this.s.biometricOn = false;
    this.migrations().forget();
    this.s.kits.forget();
    this.s.pendingSetup = null;
    const before = this.s.meta;
    this.s.meta = null;
    if (before) this.s.events.emit("space.statusChanged", { configured: false, mode: null, spaceId: null });
  }
}
