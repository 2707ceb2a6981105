import { randomId } from "../api/random";
import { base64urlDecode, base64urlEncode } from "../crypto/base64url";
import { decryptItem, encryptItem } from "../crypto/records";
import { isPlainObject } from "../api/errors";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import type { VaultRecord } from "../store/records";
import type { GeneratedKind } from "./generator";

export interface RecentValue {
  id: string;
  kind: GeneratedKind;
  value: string;
  at: number;
}

export interface RecentsList {
  locked: boolean;
  entries: RecentValue[];
  max: 10;
}

/** What the recent values take from the codes side: its lock and the personal vault's key by epoch. */
export interface RecentsHost {
  store: LocalStore;
  now: () => number;
  deviceId: () => string | null;
  unlocked: () => boolean;
  /** The personal vault and the epoch new records are written under, or null without an account. */
  personal: () => Promise<{ vaultId: string; keyEpoch: number } | null>;
  key: (vaultId: string, keyEpoch: number) => Uint8Array | null;
}

const MAX = 10;
const KEEP_MS = 30 * 86_400_000;
const AHEAD_MS = 60_000;
const HANDOFF_MS = 5 * 60_000;
const KINDS: readonly GeneratedKind[] = ["password", "passphrase", "pin"];

type Stored = { v: 1; keyEpoch: number; blob: string };

const validEntry = (e: unknown): e is RecentValue =>
  isPlainObject(e) && typeof e.id === "string" && KINDS.includes(e.kind as GeneratedKind) && typeof e.value === "string" && typeof e.at === "number" && Number.isFinite(e.at);

/** The last generated values, sealed under the codes personal vault's key and kept 30 days. */
export class GeneratorRecents {
  private queue: Promise<unknown> = Promise.resolve();
  private handed: { value: string; until: number } | null = null;

  constructor(private readonly host: RecentsHost) {}

  /** Each operation waits for the one before it. */
  private serial<T>(run: () => Promise<T>): Promise<T> {
    const next = this.queue.then(run, run);
    this.queue = next.catch(() => undefined);
    return next;
  }

  private itemId(): string {
    return "local:generator-recents:" + (this.host.deviceId() ?? "device");
  }

  private async load(): Promise<RecentValue[] | null> {
    if (!this.host.unlocked()) return null;
    const personal = await this.host.personal();
    if (!personal) return null;
    const stored = await this.host.store.getKv<Stored>(KV.generatorRecents);
    if (stored === null) return [];
    let entries: RecentValue[] | null = null;
    try {
      if (!isPlainObject(stored) || stored.v !== 1 || !Number.isInteger(stored.keyEpoch) || typeof stored.blob !== "string") throw new Error("unreadable");
      const key = this.host.key(personal.vaultId, stored.keyEpoch);
      if (!key) throw new Error("no key");
      const opened = decryptItem(key, { vaultId: personal.vaultId, itemId: this.itemId(), itemVersion: 1, keyEpoch: stored.keyEpoch }, base64urlDecode(stored.blob));
      if (opened.status !== "ok" || opened.item.type !== "generator-recents" || !Array.isArray(opened.item.entries)) throw new Error("unreadable");
      entries = opened.item.entries.filter(validEntry);
    } catch {
      await this.host.store.deleteKv(KV.generatorRecents);
      return [];
    }
    const kept = this.fresh(entries);
    if (kept.length !== entries.length || stored.keyEpoch !== personal.keyEpoch) await this.save(kept);
    return kept;
  }

  private fresh(entries: RecentValue[]): RecentValue[] {
    const now = this.host.now();
    return entries
      .filter((e) => e.at >= now - KEEP_MS && e.at <= now + AHEAD_MS)
      .sort((a, b) => b.at - a.at)
      .slice(0, MAX);
  }

  private async save(entries: RecentValue[]): Promise<void> {
    const personal = await this.host.personal();
    const key = personal ? this.host.key(personal.vaultId, personal.keyEpoch) : null;
    if (!personal || !key) return;
    if (entries.length === 0) {
      await this.host.store.deleteKv(KV.generatorRecents);
      return;
    }
    const blob = encryptItem(key, { vaultId: personal.vaultId, itemId: this.itemId(), itemVersion: 1, keyEpoch: personal.keyEpoch }, { schema: 1, type: "generator-recents", entries });
    await this.host.store.setKv(KV.generatorRecents, { v: 1, keyEpoch: personal.keyEpoch, blob: base64urlEncode(blob) } satisfies Stored);
  }

  list(): Promise<RecentsList> {
    return this.serial(async () => {
      const entries = await this.load();
      return entries === null ? { locked: true, entries: [], max: MAX } : { locked: false, entries, max: MAX };
    });
  }

  add(kind: GeneratedKind, value: string): Promise<boolean> {
    return this.serial(async () => {
      if (!KINDS.includes(kind) || typeof value !== "string" || value === "") return false;
      const entries = await this.load();
      if (entries === null) return false;
      const next = [{ id: randomId(), kind, value, at: this.host.now() }, ...entries.filter((e) => e.value !== value)];
      await this.save(this.fresh(next));
      return true;
    });
  }

  remove(id: string): Promise<void> {
    return this.serial(async () => {
      const entries = await this.load();
      if (entries && entries.some((e) => e.id === id)) await this.save(entries.filter((e) => e.id !== id));
    });
  }

  clear(): Promise<void> {
    return this.serial(() => this.host.store.deleteKv(KV.generatorRecents));
  }

  /** A value handed from the tools page to a new login: kept among the recent values and held for 5 minutes. */
  async handToNewLogin(kind: GeneratedKind, value: string): Promise<boolean> {
    const added = await this.add(kind, value);
    if (added) this.handed = { value, until: this.host.now() + HANDOFF_MS };
    return added;
  }

  /** The handed value for the new login's form, once; opening the form forgets it. */
  takeForNewLogin(): string | null {
    const h = this.handed;
    this.handed = null;
    return h && this.host.now() <= h.until ? h.value : null;
  }
}

/** What the recent values take from the client's assembly. */
export interface RecentsWiring {
  store: LocalStore;
  now: () => number;
  deviceId(): string | null;
  session: { isUnlocked(): boolean };
  directory: { writeEpoch(vault: VaultRecord): number; vaultKey(vaultId: string, keyEpoch: number): Uint8Array | null };
  slots: { fill(name: "generatorRecents", service: unknown): void };
}

export function installGeneratorRecents(w: RecentsWiring): GeneratorRecents {
  const recents = new GeneratorRecents({
    store: w.store,
    now: w.now,
    deviceId: () => w.deviceId(),
    unlocked: () => w.session.isUnlocked(),
    async personal() {
      const account = await w.store.getAccount();
      const vault = account ? await w.store.getVault(account.personalVaultId) : null;
      return account && vault ? { vaultId: vault.vaultId, keyEpoch: w.directory.writeEpoch(vault) } : null;
    },
    key: (vaultId, keyEpoch) => (w.session.isUnlocked() ? w.directory.vaultKey(vaultId, keyEpoch) : null),
  });
  w.slots.fill("generatorRecents", recents);
  return recents;
}
