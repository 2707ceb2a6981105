import type { ClientWiring } from "../client/wiring";
import type { SyncEngine } from "../sync/engine";
import { TrailingFlight } from "../sync/single_flight";
import { TrustService } from "./trust_service";

export interface InstalledTrust {
  trust: TrustService;
  /**
   * Pulls the account's pins when none were imported yet, reconciles them, and drops what the
   * replaced pins vouched for. Gives the vaults affected. One run at a time; a call during a run
   * gets one run after it.
   */
  reconcileTrust(): Promise<string[]>;
}

/** Builds the trust service on the sync engine and the directory and fills the client's `trust` slot. */
export function installTrust(w: ClientWiring, engine: SyncEngine): InstalledTrust {
  const trust = new TrustService({
    store: w.store,
    directory: w.directory,
    raiseAlert: w.raiseAlert,
    deviceId: w.ensureDeviceId,
    now: w.now,
    fingerprints: w.fingerprints,
  });
  trust.attachEngine(engine);
  w.directory.trust = trust;

  const flight = new TrailingFlight<string[]>();
  const reconcileTrust = () =>
    flight.run(async () => {
      const account = await w.store.getAccount();
      if (!account || !w.directory.isUnlocked()) return [];
      if (!(await trust.imported())) await engine.pullVault(account.personalVaultId);
      const { replaced } = await trust.reconcile();
      return w.directory.forgetTrustIn(replaced);
    });
  // Inside a refresh this joins the sync already running, which re-checks the vaults after it.
  const reconcileAndSync = async () => {
    const affected = await reconcileTrust().catch(() => []);
    if (affected.length > 0) void engine.syncAll().catch(() => false);
  };

  w.directory.onPersonalReady = reconcileAndSync;
  engine.events.on<{ vaultId: string }>("itemsChanged", ({ vaultId }) => {
    if (!w.directory.isUnlocked()) return;
    void (async () => {
      if (vaultId === (await w.store.getAccount())?.personalVaultId) await reconcileAndSync();
    })();
  });
  w.slots.fill("trust", trust);
  return { trust, reconcileTrust };
}
