import type { ClientWiring } from "../client/wiring";
import type { FlushResult } from "./types";
import { POLL_INTERVAL_MS } from "./types";
import { SyncEngine } from "./engine";
import { RealtimeSocket } from "./realtime";

type Hook = { [name: string]: ((...args: never[]) => unknown) | undefined };

const VAULT_EVENTS_FOR_SPACE = new Set(["org.changed", "vault.keyRotated", "vault.membershipChanged", "vault.rotationRequired", "vault.updated", "vault.deleted"]);

/** The client's `sync` property: the engine, its poll timer and the realtime socket. */
export class SyncFacade {
  private running = false;
  /** Counts starts and stops, so work begun before a stop ends with it. */
  private run = 0;
  private pollTimer: unknown = null;
  readonly socket: RealtimeSocket | null;

  constructor(
    private readonly w: ClientWiring,
    readonly engine: SyncEngine,
  ) {
    const opts = w.options.sync ?? {};
    const factory = w.webSocket;
    this.socket =
      w.options.wsUrl && factory && opts.realtime !== false
        ? new RealtimeSocket({
            api: w.api,
            wsUrl: w.options.wsUrl,
            socketFactory: factory,
            scheduler: w.scheduler,
            onStateChange: (connected) => w.events.emit("realtime", { connected }),
            onEvent: (msg) => void this.route(msg).catch(() => undefined),
          })
        : null;
  }

  get realtimeConnected(): boolean {
    return this.socket?.connected === true;
  }

  isRunning(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const run = ++this.run;
    this.engine.setActive(true);
    this.socket?.start();
    void this.pass(run);
  }

  stop(): void {
    this.running = false;
    this.run++;
    if (this.pollTimer !== null) this.w.scheduler.clear(this.pollTimer);
    this.pollTimer = null;
    this.engine.setActive(false);
    this.socket?.stop();
  }

  /** One poll pass of the run `run`; a pass of an earlier run (stopped meanwhile) schedules nothing. */
  private async pass(run: number): Promise<void> {
    const w = this.w;
    await Promise.allSettled([w.platform.refresh(), this.engine.syncAll()]);
    if (w.session.isUnlocked()) await Promise.resolve(w.slots.peek<Hook>("recoveryInbox")?.refresh?.()).catch(() => undefined);
    if (run !== this.run) return;
    this.pollTimer = w.scheduler.set(() => {
      this.pollTimer = null;
      if (run === this.run) void this.pass(run);
    }, w.options.sync?.pollIntervalMs ?? POLL_INTERVAL_MS);
  }

  syncNow(): Promise<boolean> {
    return this.engine.syncAll();
  }

  flush(options?: { force?: boolean }): Promise<FlushResult> {
    return this.engine.flush(options);
  }

  pullVault(vaultId: string): Promise<void> {
    return this.engine.pullVault(vaultId);
  }

  /** Routes one server event. */
  async route(msg: Record<string, unknown> & { type: string }): Promise<void> {
    const w = this.w;
    const emit = (name: string, payload: unknown) => w.events.emit(name, payload);
    const type = msg.type;
    const space = w.slots.peek<Hook>("passwords");
    const toSpace = () => Promise.resolve(space?.handleServerEvent?.(msg as never)).catch(() => undefined);
    const serverEvent = () => emit("serverEvent", msg);
    if (type === "security.alert") return void emit("security", msg);
    if (type === "recovery.incoming" || type === "recovery.updated") {
      await Promise.resolve(w.slots.peek<Hook>("recoveryInbox")?.refresh?.()).catch(() => undefined);
      return serverEvent();
    }
    if ((type === "device.signinRequested" || type === "device.signinUpdated") && typeof msg.requestId === "string") {
      if (type === "device.signinRequested") emit("signinRequested", { requestId: msg.requestId, deviceType: msg.deviceType, expiresAt: msg.expiresAt });
      else emit("signinRequestUpdated", { requestId: msg.requestId });
      return serverEvent();
    }
    if ((type === "device.unlockRequested" || type === "device.unlockUpdated") && typeof msg.requestId === "string") {
      if (type === "device.unlockRequested") emit("unlockRequested", { requestId: msg.requestId, deviceType: msg.deviceType, platform: msg.platform });
      else emit("unlockRequestUpdated", { requestId: msg.requestId });
      return serverEvent();
    }
    if (type === "travelMode.changed") {
      await toSpace();
      await this.engine.syncAll().catch(() => false);
      await this.engine.syncAll().catch(() => false);
      return serverEvent();
    }
    if (type.startsWith("space.")) {
      await toSpace();
      return serverEvent();
    }
    if (VAULT_EVENTS_FOR_SPACE.has(type)) await toSpace();
    if (type === "vault.changed") {
      const vaultId = typeof msg.vaultId === "string" ? msg.vaultId : null;
      await toSpace();
      if (!vaultId) return;
      const stored = await w.store.getVault(vaultId);
      if (!stored) return;
      if (typeof msg.seq === "number" && stored.lastSeq >= msg.seq) return;
      await this.engine.syncVault(vaultId).catch(() => undefined);
      return;
    }
    if (type === "vault.membershipChanged") {
      const vaultId = typeof msg.vaultId === "string" ? msg.vaultId : null;
      if (vaultId && Array.isArray(msg.members)) await w.directory.checkVaultMembers(vaultId, msg.members as never).catch(() => undefined);
      void this.engine.syncAll().catch(() => false);
      return;
    }
    if (type === "vault.keyRotated") {
      void this.engine.syncAll().catch(() => false);
      return;
    }
    if (type === "vault.updated" || type === "vault.deleted" || type === "org.changed") {
      void this.engine.syncAll().catch(() => false);
      return serverEvent();
    }
    serverEvent();
  }
}

/** The codes sync engine over the client's store, directory and API. */
export function createSyncEngine(w: ClientWiring): SyncEngine {
  return new SyncEngine({
    api: w.api,
    store: w.store,
    directory: w.directory,
    scheduler: w.scheduler,
    now: w.now,
    deviceId: w.deviceId,
    maxItemsPerVault: () => w.options.sync?.maxItemsPerVault ?? w.platform.get().number("limits.itemsPerVault"),
    onStatus: (sync) => w.session.update({ sync }),
  });
}
