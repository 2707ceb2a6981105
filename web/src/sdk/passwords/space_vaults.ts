import { isPlainObject } from "../api/errors";
import { BlobPurpose, base64urlDecode, manifestSignatureValid, memzero, parseMembershipManifest, unwrapSpaceVaultKey, utf8Decode, type Identity } from "../crypto";
import { checkBlobHeader } from "../crypto/blob_header";
import { vaultKeyId } from "../session/core";
import type { LocalStore } from "../store/local_store";

/** A passwords vault as GET /v1/spaces/{spaceId}/vaults lists it. */
export interface SpaceVaultEntry {
  vaultId: string;
  keyEpoch?: number;
  wrappedVaultKey?: string | null;
  wrappedBy?: string | null;
  manifest?: string | null;
  manifestSig?: string | null;
  [field: string]: unknown;
}

export interface VaultContext {
  root: Uint8Array;
  identity: Identity;
  userId: string;
  spaceId: string;
}

const LIST = "space.vaultList";
const KNOWN = "space.knownVaults";
const ANCHORS = "space.manifestAnchors";
const perVaultKeys = (vaultId: string) => [`space.items.${vaultId}`, `space.cursor.${vaultId}`, `space.maxSeen.${vaultId}`];

function entries(raw: unknown): SpaceVaultEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((v): v is SpaceVaultEntry => isPlainObject(v) && typeof v.vaultId === "string" && v.vaultId !== "");
}

/** The space's vault list and the vault keys opened with the root; every key is wiped on lock. */
export class SpaceVaults {
  private readonly keys = new Map<string, Uint8Array>();

  constructor(
    private readonly store: LocalStore,
    private readonly alert: (kind: string, detail?: string) => void,
  ) {}

  key(vaultId: string, keyEpoch: number): Uint8Array | null {
    return this.keys.get(vaultKeyId(vaultId, keyEpoch)) ?? null;
  }

  setKey(vaultId: string, keyEpoch: number, key: Uint8Array): void {
    const id = vaultKeyId(vaultId, keyEpoch);
    const old = this.keys.get(id);
    if (old && old !== key) memzero(old);
    this.keys.set(id, key);
  }

  wipe(): void {
    for (const key of this.keys.values()) memzero(key);
    this.keys.clear();
  }

  /** Opens a key sealed under the root; keys boxed by another member wait for their sender's verified identity. */
  private loadKey(v: SpaceVaultEntry, ctx: VaultContext): boolean {
    const epoch = typeof v.keyEpoch === "number" ? v.keyEpoch : 1;
    if (this.key(v.vaultId, epoch)) return true;
    if (typeof v.wrappedVaultKey !== "string") return false;
    const blob = base64urlDecode(v.wrappedVaultKey);
    if (checkBlobHeader(blob) !== BlobPurpose.WrappedSymmetricKey) return false;
    this.setKey(v.vaultId, epoch, unwrapSpaceVaultKey(ctx.root, blob, { userId: ctx.userId, spaceId: ctx.spaceId, vaultId: v.vaultId, keyEpoch: epoch }));
    return true;
  }

  /** A manifest this space identity signed for this vault becomes the vault's anchor. */
  private ownAnchor(v: SpaceVaultEntry, ctx: VaultContext): string | null {
    if (typeof v.manifest !== "string" || typeof v.manifestSig !== "string") return null;
    try {
      const text = utf8Decode(base64urlDecode(v.manifest));
      if (!manifestSignatureValid({ manifest: text, manifestSig: base64urlDecode(v.manifestSig), signerEd25519PublicKey: ctx.identity.ed25519PublicKey })) return null;
      const parsed = parseMembershipManifest(text);
      return parsed.vaultId === v.vaultId && parsed.signedBy === ctx.userId ? v.manifest : null;
    } catch {
      return null;
    }
  }

  async replaceList(raw: unknown, ctx: VaultContext): Promise<void> {
    const list = entries(raw);
    await this.store.setKv(KNOWN, list.map((v) => v.vaultId));
    await this.store.setKv(LIST, list);
    const anchors = (await this.store.getKv<Record<string, string>>(ANCHORS)) ?? {};
    for (const v of list) {
      const anchor = this.ownAnchor(v, ctx);
      if (anchor) anchors[v.vaultId] = anchor;
      try {
        this.loadKey(v, ctx);
      } catch (e) {
        this.alert("vault_key_invalid", `${v.vaultId}: ${e instanceof Error ? e.message : String(e)}`);
      }
    }
    await this.store.setKv(ANCHORS, anchors);
  }

  /** True when at least one cached vault opened without the network. */
  async loadCached(ctx: VaultContext): Promise<boolean> {
    const list = entries(await this.store.getKv(LIST));
    const anchors = (await this.store.getKv<Record<string, string>>(ANCHORS)) ?? {};
    let loaded = 0;
    for (const v of list) {
      if (typeof v.manifest === "string" && anchors[v.vaultId] !== v.manifest) continue;
      try {
        if (this.loadKey(v, ctx)) loaded++;
      } catch {
        /* one vault's failure leaves the others */
      }
    }
    return loaded > 0;
  }

  async forget(vaultId: string): Promise<void> {
    const known = (await this.store.getKv<string[]>(KNOWN)) ?? [];
    if (!known.includes(vaultId)) return;
    for (const key of perVaultKeys(vaultId)) await this.store.deleteKv(key);
    await this.store.setKv(KNOWN, known.filter((id) => id !== vaultId));
    await this.store.setKv(LIST, entries(await this.store.getKv(LIST)).filter((v) => v.vaultId !== vaultId));
    for (const [id, key] of [...this.keys]) {
      if (id.startsWith(vaultId + "#")) {
        memzero(key);
        this.keys.delete(id);
      }
    }
  }

  async forgetAll(personalVaultId: string | null): Promise<void> {
    const known = (await this.store.getKv<string[]>(KNOWN)) ?? [];
    for (const id of new Set([...known, ...(personalVaultId ? [personalVaultId] : [])])) {
      for (const key of perVaultKeys(id)) await this.store.deleteKv(key);
    }
    this.wipe();
  }
}
