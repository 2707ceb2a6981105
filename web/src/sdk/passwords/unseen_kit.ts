import { isPlainObject } from "../api/errors";
import { BlobPurpose, base64urlDecode, base64urlEncode, hkdf, memzero, openBlob, sealBlob } from "../crypto";
import { formatKitCode, kitLastBlock } from "../recovery/kit";
import type { LocalStore } from "../store/local_store";
import type { SpaceDescription } from "./space_meta";

export const UNSEEN_KITS_KV = "space.kit.unseen";

/**
 * A passwords kit made on this device that the user may not have seen: kept from before the request
 * that makes it live until the flow hands it to a page, so a lost answer cannot wipe the only copy of
 * the kit the account accepts. It is sealed under the root it opens and names the kit wrapper's auth
 * key, which tells from the description whether the service took it.
 */
export interface UnseenKitRecord {
  spaceId: string;
  spaceKeysVersion: number;
  authPub: string;
  sealed: string;
}

export interface NewKit {
  kitCode: string;
  kitLastBlock: string;
}

export function newKit(secret: Uint8Array): NewKit {
  const kitCode = "P-" + formatKitCode(secret);
  return { kitCode, kitLastBlock: kitLastBlock(kitCode) };
}

const LABEL = "tavimoro/v1/space-kit-unseen";

function place(r: { spaceId: string; spaceKeysVersion: number }) {
  return { purpose: BlobPurpose.WrappedSymmetricKey, context: [LABEL, r.spaceId, String(r.spaceKeysVersion)] };
}

function isRecord(v: unknown): v is UnseenKitRecord {
  return isPlainObject(v) && typeof v.spaceId === "string" && typeof v.spaceKeysVersion === "number" && typeof v.authPub === "string" && typeof v.sealed === "string";
}

/** Where the description stands on a kept kit: live (the service holds its wrapper), dead (replaced or gone), or not known yet. */
function standing(r: UnseenKitRecord, me: SpaceDescription | null): "live" | "dead" | "unknown" {
  if (!me || me.space.spaceId !== r.spaceId) return me ? "dead" : "unknown";
  const kit = me.wrappers.find((w) => w.wrapperKind === "kit" && w.spaceKeysVersion === r.spaceKeysVersion);
  if (kit?.wrapperAuthPub === r.authPub) return "live";
  if (kit || me.space.spaceKeysVersion > r.spaceKeysVersion) return "dead";
  return "unknown";
}

/** The kits of this device not yet handed to a page, oldest first. */
export class UnseenKits {
  private records: UnseenKitRecord[] = [];

  constructor(private readonly store: LocalStore) {}

  async init(): Promise<void> {
    const v = await this.store.getKv<unknown>(UNSEEN_KITS_KV);
    this.records = Array.isArray(v) ? v.filter(isRecord) : [];
  }

  forget(): void {
    this.records = [];
  }

  private async save(): Promise<void> {
    if (this.records.length > 0) await this.store.setKv(UNSEEN_KITS_KV, this.records);
    else await this.store.deleteKv(UNSEEN_KITS_KV);
  }

  /** Kept before the kit's wrapper is sent; one record a root version, the newest kit of it. */
  async keep(root: Uint8Array, spaceId: string, spaceKeysVersion: number, kitSecret: Uint8Array, authPub: Uint8Array): Promise<void> {
    const key = hkdf(root, LABEL);
    try {
      const r = { spaceId, spaceKeysVersion, authPub: base64urlEncode(authPub), sealed: "" };
      r.sealed = base64urlEncode(sealBlob(key, kitSecret, { ...place(r), keyEpoch: spaceKeysVersion }));
      this.records = [...this.records.filter((x) => !(x.spaceId === spaceId && x.spaceKeysVersion === spaceKeysVersion)), r];
      await this.save();
    } finally {
      memzero(key);
    }
  }

  /** The kit secret kept for this root version, opened with its root; the caller wipes it. */
  secretFor(root: Uint8Array, spaceId: string, spaceKeysVersion: number): Uint8Array | null {
    const r = this.records.find((x) => x.spaceId === spaceId && x.spaceKeysVersion === spaceKeysVersion);
    if (!r) return null;
    const key = hkdf(root, LABEL);
    try {
      return openBlob(key, base64urlDecode(r.sealed), place(r));
    } catch {
      return null;
    } finally {
      memzero(key);
    }
  }

  /** The kit the service took and the open root reads, if any. */
  live(root: Uint8Array | null, me: SpaceDescription | null, version: number | null): NewKit | null {
    if (!root || !me || version === null) return null;
    const r = this.records.find((x) => x.spaceKeysVersion === version && standing(x, me) === "live");
    if (!r) return null;
    const secret = this.secretFor(root, r.spaceId, r.spaceKeysVersion);
    if (!secret) return null;
    try {
      return newKit(secret);
    } finally {
      memzero(secret);
    }
  }

  /** A kit handed to a page is seen; kits the service no longer holds are dropped with it. */
  async seen(spaceId: string, spaceKeysVersion: number, me: SpaceDescription | null): Promise<void> {
    const before = this.records.length;
    this.records = this.records.filter((x) => !(x.spaceId === spaceId && x.spaceKeysVersion === spaceKeysVersion) && standing(x, me) !== "dead");
    if (this.records.length !== before) await this.save();
  }

  /** A root version that will never be live (a migration cancelled): its kit goes. */
  async drop(spaceId: string, spaceKeysVersion: number): Promise<void> {
    await this.seen(spaceId, spaceKeysVersion, null);
  }
}
