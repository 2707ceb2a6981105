import { SdkError } from "../api/errors";
import type { ClientWiring } from "../client/wiring";
import { decodeRecord } from "../codes/record_codec";
import { base64urlDecode, base64urlEncode, memzero, sha256, utf8Encode } from "../crypto";
import type { EffectiveItem, FlushResult } from "../sync/types";

/** What the device-unlock records need of the sync engine: they are items of the personal vault. */
export interface RecordEngine {
  effectiveItemsWithPrefix(vaultId: string, prefix: string): Promise<EffectiveItem[]>;
  enqueue(vaultId: string, itemId: string, record: Record<string, unknown>, options?: { create?: boolean }): Promise<void>;
  flush(options?: { force?: boolean }): Promise<FlushResult>;
  pullVault(vaultId: string): Promise<void>;
}

export const UNLOCK_RECORD_PREFIX = "du_";

/** The item id of a device's unlock record: every device of the account finds it from the device id alone. */
export function unlockRecordId(deviceId: string): string {
  return UNLOCK_RECORD_PREFIX + base64urlEncode(sha256(utf8Encode("tavimoro/device-unlock-record/" + deviceId))).slice(0, 32);
}

export interface UnlockRecord {
  itemId: string;
  /** Null for a record that names no device. */
  deviceId: string | null;
  /** The 32-byte device-unlock key, or null when the record holds none of that length. */
  key: Uint8Array | null;
  createdAt: string | null;
}

export function disposeUnlockRecords(records: readonly (UnlockRecord | null)[]): void {
  for (const r of records) memzero(r?.key ?? undefined);
}

function keyOf(text: unknown): Uint8Array | null {
  if (typeof text !== "string") return null;
  try {
    const key = base64urlDecode(text);
    if (key.length === 32) return key;
    memzero(key);
  } catch {
    /* not base64url */
  }
  return null;
}

/** The device-unlock records of the personal vault, read and written through the sync engine. */
export class UnlockRecords {
  constructor(
    private readonly w: ClientWiring,
    private readonly engine: RecordEngine,
  ) {}

  async personalVaultId(): Promise<string> {
    const account = await this.w.store.getAccount();
    if (!account) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
    return account.personalVaultId;
  }

  /** Brings the personal vault up to date first; offline, what is stored is read. */
  async pull(): Promise<void> {
    await this.engine.pullVault(await this.personalVaultId()).catch(() => undefined);
  }

  /** Every readable, verified device-unlock record; the caller wipes their keys. */
  async list(): Promise<UnlockRecord[]> {
    const vaultId = await this.personalVaultId();
    const out: UnlockRecord[] = [];
    for (const item of await this.engine.effectiveItemsWithPrefix(vaultId, UNLOCK_RECORD_PREFIX)) {
      if (item.deleted || item.unsupported || !item.verified) continue;
      const vaultKey = this.w.directory.vaultKey(vaultId, item.keyEpoch);
      if (!vaultKey) continue;
      let raw: Record<string, unknown>;
      try {
        const decoded = decodeRecord(vaultKey, { vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch }, item.blob);
        if (decoded?.kind !== "unknown" || decoded.raw.type !== "device-unlock") continue;
        raw = decoded.raw;
      } catch {
        continue;
      }
      out.push({
        itemId: item.itemId,
        deviceId: typeof raw.deviceId === "string" && raw.deviceId !== "" ? raw.deviceId : null,
        key: keyOf(raw.key),
        createdAt: typeof raw.createdAt === "string" ? raw.createdAt : null,
      });
    }
    return out;
  }

  /** The record of a device, found under its own item id and naming that device. */
  async read(deviceId: string): Promise<UnlockRecord | null> {
    const id = unlockRecordId(deviceId);
    const all = await this.list();
    const found = all.find((r) => r.itemId === id && r.deviceId === deviceId) ?? null;
    disposeUnlockRecords(all.filter((r) => r !== found));
    return found;
  }

  /** Writes the record of this device and sends it at once. */
  async write(deviceId: string, key: Uint8Array, previous: UnlockRecord | null): Promise<void> {
    const vaultId = await this.personalVaultId();
    const now = new Date(this.w.now()).toISOString();
    const body = {
      schema: 1,
      type: "device-unlock",
      deviceId,
      key: base64urlEncode(key),
      createdAt: previous?.createdAt ?? now,
      updatedAt: now,
      updatedByDevice: this.w.deviceId() ?? deviceId,
    };
    await this.engine.enqueue(vaultId, unlockRecordId(deviceId), body, { create: previous === null });
    await this.engine.flush({ force: true });
  }

  /** Deletes records by item id; the deletions go out with the next flush, which is started here. */
  async remove(itemIds: readonly string[]): Promise<void> {
    if (itemIds.length === 0) return;
    const vaultId = await this.personalVaultId();
    const updatedAt = new Date(this.w.now()).toISOString();
    for (const itemId of itemIds) {
      await this.engine.enqueue(vaultId, itemId, { schema: 1, deleted: true, updatedAt, updatedByDevice: this.w.deviceId() ?? "" });
    }
    await this.engine.flush({ force: true });
  }
}
