import { codeLabel } from "../audit/labels";
import type { AuditLabel, AuditLabelKind } from "../api/schema";
import type { ApiClient } from "../api/api_client";
import { SdkError } from "../api/errors";
import { randomId } from "../api/random";
import type { ClientWiring } from "../client/wiring";
import {
  authTokenHash,
  base64urlEncode,
  maskOtpShareCodes,
  memzero,
  newShareKdf,
  newShareLinkKeys,
  otpShareCodesKey,
  sealOtpShare,
  shareLinkKeys,
  shareLinkUrl,
} from "../crypto";
import type { LocalStore } from "../store/local_store";
import type { VaultRecord } from "../store/records";
import type { VaultDirectory } from "../store/vault_directory";
import { pacer } from "../sync/batches";
import type { SyncEngine } from "../sync/engine";
import type { EffectiveItem, StoredConflict } from "../sync/types";
import { FolderError, folderNameKey, folderTombstone, newFolder, normalizeFolderName, validateFolder, type FolderColor, type FolderIcon, type FolderRecordBody } from "./folder";
import { buildFolderTree, canCreateFolderIn, canMoveFolder, folderDeletionPlan, listFoldersDepthFirst, type FolderNode, type FolderTree } from "./folder_tree";
import { folderSettings, type FolderSettings } from "./folder_settings";
import { nextHotpCode } from "./generate";
import { steamCode, totpCode } from "./otp_codes";
import { newOtpItem, validateOtpItem, type OtpItem, type OtpItemInit } from "./otp_item";
import { encodeOtpRecord } from "./otp_record";
import { defaultPreferences, mergePreferences, type PreferencesItem } from "./preferences";
import { decodeRecord, type DecodedRecord } from "./record_codec";
import { deletionConfirmed, nameFields, openVaultName, sealVaultName, vaultName, type NameRecord } from "./vault_name";
import { KeyRotation, type PendingRotationsResult, type RotationStatus } from "./key_rotation";
import { SharedVaults, type GrantResult, type PreparedSharedVault } from "./shared_vaults";
import { keyAtIndex } from "./sort_key";
import type { CodesVaultContext, ItemRef, LoadedVault, MemberIdentity } from "./vault_context";
import { RestrictedFolders, type FolderMemberChoice, type PendingAdminGrant } from "./restricted_folders";
import { effectiveParents, type FolderChangeSummary } from "../orgs/vault_meta";
import type { TrustService } from "../trust/trust_service";
import type { SignatureVerdict } from "../trust/item_signature_verdict";
import type { ManifestMember, VaultRole } from "../crypto";

export type { ItemRef } from "./vault_context";
export type { GrantResult, PreparedSharedVault } from "./shared_vaults";
export type { PendingRotationsResult, RotationStatus } from "./key_rotation";
export type { FolderMemberChoice, PendingAdminGrant } from "./restricted_folders";

export interface CodeEntry {
  ref: ItemRef;
  item: OtpItem;
  version: number;
  pending: boolean;
  folderId: string | null;
  folderPath: string[];
}

export interface VaultSummary {
  vaultId: string;
  type: string;
  role: string;
  keyEpoch: number;
  state: string | null;
  orgId: string | null;
  name: string | null;
  restricted: boolean;
  parentVaultId: string | null;
  parentFolderId: string | null;
  newFoldersPrivate: boolean;
  rotationRequired: boolean;
  blocked: boolean;
  lastSyncAt: string | null;
  safeForTravel: boolean;
  requireVerifiedMembers: boolean;
  memberCount: number | null;
}

export interface ConflictEntry {
  id: string;
  ref: ItemRef;
  at: string;
  expiresAt: string;
  reason: string;
  source: "local" | "remote";
  item?: OtpItem;
  folder?: FolderRecordBody;
  wasDeletion?: boolean;
}

/** Seals an audit label for a team vault write; filled by the audit service. */
export interface AuditLabelSealer {
  seal(orgId: string, vaultId: string, itemId: string, label: string, kind?: AuditLabelKind): Promise<AuditLabel | undefined> | AuditLabel | undefined;
}

export interface CodesVaultOptions {
  api: ApiClient;
  store: LocalStore;
  directory: VaultDirectory;
  engine: SyncEngine;
  deviceId: () => string | null;
  now?: () => number;
  clientKind?: string;
  folders?: () => FolderSettings;
  online?: () => boolean;
  /** The web app's origin for share-link addresses. */
  shareOrigin?: string;
  /** Told when a move that waited for the service ends without moving. */
  onMoveFailed?: (failure: { from: ItemRef; to: ItemRef; code: string }) => void;
  /** The trust service, which checks members' keys before a vault key is boxed to them. */
  trust?: () => TrustService | null;
}

interface PendingMove {
  from: ItemRef;
  to: ItemRef;
}

const PENDING_MOVES_KV = "codes.pendingMoves";
const FOLDER_GROUP = 25;
const SEVEN_DAYS_S = 7 * 24 * 3600;
const EXPIRY_S: Record<string, number> = { "1h": 3600, "1d": 86_400, "7d": SEVEN_DAYS_S };

const err = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});

function folderError(e: unknown): never {
  if (e instanceof FolderError) {
    const map: Record<string, string> = { INVALID_NAME: "FOLDER_NAME_INVALID", MAX_DEPTH: "FOLDER_DEPTH", CYCLE: "FOLDER_CYCLE", NOT_FOUND: "FOLDER_NOT_FOUND" };
    throw err(map[e.code] ?? "INVALID_INPUT", e.message);
  }
  throw e;
}

/** The codes space's vaults: reading, changing, folders, preferences and conflicts. */
export class CodesVaultService {
  auditLabels: AuditLabelSealer | null = null;
  private readonly repairedThisSession = new Set<string>();
  /** Writes the service took that no look at the pending moves has seen yet, and that look while it runs. */
  private readonly writtenSince: { vaultId: string; itemId: string }[] = [];
  private completing: Promise<void> | null = null;
  private readonly now: () => number;

  private readonly rotation: KeyRotation;
  private readonly shared: SharedVaults;
  private readonly restricted: RestrictedFolders;

  constructor(private readonly options: CodesVaultOptions) {
    this.now = options.now ?? Date.now;
    const ctx: CodesVaultContext = {
      api: options.api,
      store: options.store,
      dir: options.directory,
      engine: options.engine,
      trust: () => options.trust?.() ?? null,
      now: () => this.now(),
      iso: () => this.iso(),
      device: () => this.device(),
      foldersEnabled: () => this.foldersEnabled(),
      requireUnlocked: () => this.requireUnlocked(),
      decodeEffective: (e) => this.decodeEffective(e),
      loadVault: (vaultId) => this.loadVault(vaultId),
      tree: (loaded) => this.tree(loaded),
      decryptName: (v) => this.decryptName(v),
      sealName: (v, fields) => this.sealName(v, fields),
      label: (vaultId, itemId, text, kind) => this.label(vaultId, itemId, text, kind),
      orgLabel: async (orgId, type, vaultId, text) => (this.auditLabels && orgId && type === "team" ? this.auditLabels.seal(orgId, vaultId, vaultId, text) : undefined),
      codeLabel: (item) => this.codeLabel(item),
      body: (item) => this.body(item),
      list: () => this.list(),
      createPlainFolder: (vaultId, input) => this.createPlainFolder(vaultId, input),
      rewriteName: (v, fields, name) => this.writeName(v, fields, name),
    };
    this.rotation = new KeyRotation(ctx, (ref) => this.itemSignature(ref));
    this.shared = new SharedVaults(ctx, this.rotation);
    this.restricted = new RestrictedFolders(ctx, this.shared, this.rotation);
    options.engine.events.on<{ vaultId: string; itemId: string }>("itemWritten", (w) => this.written(w));
    options.engine.events.on<{ vaultId: string; itemId: string; code: string }>("writeRejected", (w) => void this.dropMoves(w).catch(() => undefined));
  }

  private get store() {
    return this.options.store;
  }
  private get dir() {
    return this.options.directory;
  }
  private get engine() {
    return this.options.engine;
  }
  private get kind() {
    return this.options.clientKind ?? "web";
  }
  private settings(): FolderSettings {
    return this.options.folders?.() ?? { enabled: false, maxDepth: 3, perVault: 200 };
  }
  foldersEnabled(): boolean {
    return this.settings().enabled;
  }
  private iso(): string {
    return new Date(this.now()).toISOString();
  }
  private device(): string {
    return this.options.deviceId() ?? "";
  }
  private kick(): void {
    void this.engine.flush().catch(() => undefined);
  }

  // ---- reading ----

  private decodeEffective(e: EffectiveItem): DecodedRecord | null {
    if (!e.verified || e.unsupported || !this.dir.isUnlocked()) return null;
    const key = this.dir.vaultKey(e.vaultId, e.keyEpoch);
    if (!key) return null;
    try {
      return decodeRecord(key, { vaultId: e.vaultId, itemId: e.itemId, version: e.version, keyEpoch: e.keyEpoch }, e.blob);
    } catch {
      return null;
    }
  }

  async loadVault(vaultId: string): Promise<LoadedVault> {
    const out: LoadedVault = { codes: [], folders: [], tombstones: [] };
    // Opening thousands of codes is more than a frame: the page gets its turn in between.
    const pause = pacer();
    for (const e of await this.engine.effectiveItems(vaultId)) {
      await pause();
      const rec = this.decodeEffective(e);
      if (!rec) continue;
      if (rec.kind === "otp" && !e.deleted) out.codes.push({ itemId: e.itemId, item: rec.item, version: e.version, pending: e.pending });
      else if (rec.kind === "folder" && !e.deleted) out.folders.push({ folderId: e.itemId, record: rec.folder, version: e.version, pending: e.pending });
      else if (rec.kind === "tombstone" && rec.folder) out.tombstones.push({ folderId: e.itemId, parentId: rec.folder.parentId });
    }
    const by = (a: { itemId?: string; folderId?: string }, b: { itemId?: string; folderId?: string }) => ((a.itemId ?? a.folderId)! < (b.itemId ?? b.folderId)! ? -1 : 1);
    out.codes.sort(by);
    out.folders.sort(by);
    return out;
  }

  private async decode(ref: ItemRef): Promise<{ entry: EffectiveItem; record: DecodedRecord } | null> {
    const entry = await this.engine.effectiveItem(ref.vaultId, ref.itemId);
    if (!entry) return null;
    const record = this.decodeEffective(entry);
    return record ? { entry, record } : null;
  }

  private tree(loaded: LoadedVault): FolderTree {
    return buildFolderTree({
      folders: loaded.folders.map((f) => ({ id: f.folderId, folder: f.record })),
      tombstones: loaded.tombstones.map((t) => ({ id: t.folderId, parentId: t.parentId })),
      items: loaded.codes.map((c) => ({ id: c.itemId, folderId: c.item.folderId })),
      maxDepth: this.settings().maxDepth,
    });
  }

  private requireUnlocked(): void {
    if (!this.dir.isUnlocked()) throw err("LOCKED", "Session is locked");
  }

  // ---- vaults ----

  decryptName(vault: VaultRecord): NameRecord | null {
    if (!vault.nameBlob || !this.dir.isUnlocked()) return null;
    return openVaultName(vault.vaultId, vault.nameBlob, (epoch) => this.dir.vaultKey(vault.vaultId, epoch));
  }

  async list(): Promise<VaultSummary[]> {
    const vaults = await this.store.listVaults();
    const names = new Map(vaults.map((v) => [v.vaultId, this.decryptName(v)] as const));
    const byId = new Map(vaults.map((v) => [v.vaultId, v] as const));
    const liveFolders = new Map<string, Set<string>>();
    if (this.dir.isUnlocked()) {
      for (const parent of new Set([...names.values()].map((n) => n?.parentVaultId).filter((p): p is string => !!p))) {
        if (byId.has(parent)) liveFolders.set(parent, new Set((await this.loadVault(parent)).folders.map((f) => f.folderId)));
      }
    }
    const parents = effectiveParents(
      vaults.map((v) => ({ vaultId: v.vaultId, type: v.type, orgId: v.orgId, blocked: !!v.blocked, meta: names.get(v.vaultId) ?? null })),
      (vaultId, folderId) => liveFolders.get(vaultId)?.has(folderId) === true,
    );
    const out: VaultSummary[] = [];
    for (const v of vaults) {
      const n = names.get(v.vaultId) ?? null;
      const { parentVaultId, parentFolderId } = parents.get(v.vaultId)!;
      let requireVerifiedMembers = false;
      let memberCount: number | null = null;
      if (v.type !== "personal") {
        const manifest = await this.dir.verifyManifest(v.vaultId).catch(() => null);
        if (manifest) {
          requireVerifiedMembers = manifest.policy.requireVerifiedMembers === true;
          memberCount = manifest.members.length;
        }
      }
      out.push({
        vaultId: v.vaultId,
        type: v.type,
        role: v.role,
        keyEpoch: v.keyEpoch,
        state: v.state,
        orgId: v.orgId,
        name: n?.name ?? null,
        restricted: v.type !== "personal" && !!n?.parentVaultId,
        parentVaultId,
        parentFolderId,
        newFoldersPrivate: v.type !== "personal" && n?.newFoldersPrivate === true,
        rotationRequired: v.rotationRequired,
        blocked: !!v.blocked,
        lastSyncAt: v.lastSyncAt,
        safeForTravel: v.safeForTravel === true,
        requireVerifiedMembers,
        memberCount,
      });
    }
    return out;
  }

  async refresh(): Promise<VaultSummary[]> {
    await this.dir.refresh();
    return this.list();
  }

  async personalVaultId(): Promise<string | null> {
    return (await this.store.getAccount())?.personalVaultId ?? null;
  }

  async canManageVault(vaultId: string): Promise<boolean> {
    const v = await this.store.getVault(vaultId);
    return !!v && !v.blocked && v.role !== "viewer";
  }

  async canManageSettings(vaultId: string): Promise<boolean> {
    const v = await this.store.getVault(vaultId);
    return !!v && !v.blocked && v.type !== "personal" && (v.role === "owner" || v.role === "admin");
  }

  /** `vault`: the vault as already read, for a batch of writes that would otherwise read it once per item. */
  private async label(vaultId: string, itemId: string, text: string, kind?: AuditLabelKind, vault?: VaultRecord | null): Promise<AuditLabel | undefined> {
    if (!this.auditLabels) return undefined;
    const v = vault !== undefined ? vault : await this.store.getVault(vaultId);
    if (!v || v.type !== "team" || !v.orgId) return undefined;
    return this.auditLabels.seal(v.orgId, vaultId, itemId, text, kind);
  }

  private codeLabel(item: OtpItem): string {
    return codeLabel(item);
  }


  private async adminVault(vaultId: string): Promise<VaultRecord> {
    const v = await this.store.getVault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Unknown vault");
    if (v.type === "personal") throw err("PERSONAL_VAULT", "The personal vault cannot be renamed or deleted");
    if (v.role !== "owner" && v.role !== "admin") throw err("ROLE", "Only the vault owner or an admin can do this");
    if (v.blocked) throw err("VAULT_BLOCKED", "This vault is blocked");
    return v;
  }

  private sealName(v: VaultRecord, fields: Record<string, unknown>): string {
    const key = this.dir.vaultKey(v.vaultId, v.keyEpoch);
    if (!key) throw err("VAULT_NOT_FOUND", "This device has no key for this vault");
    return sealVaultName(key, v.vaultId, v.keyEpoch, fields);
  }

  async renameVault(vaultId: string, nameIn: string): Promise<void> {
    const v = await this.adminVault(vaultId);
    this.requireUnlocked();
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const name = vaultName(nameIn);
    const n = this.decryptName(v);
    await this.writeName(v, nameFields(n, name, n?.newFoldersPrivate === true), name);
    void this.engine.syncAll().catch(() => false);
  }

  /** Seals a new name record, sends it and keeps it locally. */
  private async writeName(v: VaultRecord, fields: Record<string, unknown>, name: string, extra: Record<string, unknown> = {}): Promise<void> {
    const nameBlob = this.sealName(v, fields);
    const body: Record<string, unknown> = { nameBlob, ...extra };
    const auditLabel = await this.label(v.vaultId, v.vaultId, name);
    if (auditLabel) body.auditLabel = auditLabel;
    await this.options.api.request("PATCH", `/v1/vaults/${encodeURIComponent(v.vaultId)}`, { body });
    await this.store.putVault({ ...((await this.store.getVault(v.vaultId)) ?? v), nameBlob });
    this.engine.events.emit("vaultsChanged", { changed: [v.vaultId] });
  }

  async setNewFoldersPrivate(vaultId: string, on: boolean): Promise<void> {
    const v = await this.adminVault(vaultId);
    this.requireUnlocked();
    const n = this.decryptName(v);
    if (n?.parentVaultId) throw err("INVALID_INPUT", "A restricted folder cannot hold restricted folders");
    if ((n?.newFoldersPrivate === true) === on) return;
    if (!n) throw err("VAULT_NOT_FOUND", "This device has no key for this vault");
    await this.writeName(v, nameFields(n, n.name, on), n.name ?? "", { setting: { newFoldersPrivate: on } });
  }

  async deleteVault(vaultId: string, options: { confirmation: string; moveItemsTo?: string }): Promise<{ moved: number }> {
    const v = await this.adminVault(vaultId);
    const name = this.decryptName(v)?.name ?? "";
    if (!deletionConfirmed(name, options.confirmation)) throw err("CONFIRMATION_MISMATCH", "Type the vault name to confirm");
    let moved = 0;
    if (options.moveItemsTo) {
      const to = options.moveItemsTo;
      if (to === vaultId || !(await this.canManageVault(to))) throw err("ROLE", "You cannot write to the destination vault");
      this.requireUnlocked();
      const copies: string[] = [];
      for (const c of (await this.loadVault(vaultId)).codes) {
        const itemId = randomId();
        const item = this.placedCopy(c.item, null);
        await this.engine.enqueue(to, itemId, this.body(item), { create: true, auditLabel: await this.label(to, itemId, this.codeLabel(item)) });
        copies.push(itemId);
      }
      await this.engine.flush({ force: true });
      let failed = 0;
      for (const itemId of copies) {
        const e = await this.engine.effectiveItem(to, itemId);
        if (!e || e.deleted || e.pending) failed++;
      }
      if (failed > 0) throw err("MOVE_INCOMPLETE", `${failed} codes were not copied yet; nothing was deleted`, { failed, copied: copies.length - failed });
      moved = copies.length;
    }
    const body: Record<string, unknown> = { confirm: vaultId };
    const auditLabel = await this.label(vaultId, vaultId, name);
    if (auditLabel) body.auditLabel = auditLabel;
    await this.options.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}`, { body });
    await this.engine.syncAll().catch(() => false);
    await this.dir.purgeVault(vaultId);
    return { moved };
  }

  // ---- codes ----

  private body(item: OtpItem): Record<string, unknown> {
    return { ...encodeOtpRecord(item), updatedByDevice: this.device() };
  }

  private placedCopy(item: OtpItem, folderId: string | null | undefined): OtpItem {
    const copy: OtpItem = { ...item, updatedAt: this.iso() };
    if (this.foldersEnabled()) copy.folderId = folderId ?? null;
    else delete copy.folderId;
    return copy;
  }

  /** Every code and (with folders on) each vault's folder tree, reading and opening each vault once. */
  async listItemsAndTrees(): Promise<{ entries: CodeEntry[]; folderTrees: Awaited<ReturnType<CodesVaultService["folderTree"]>>[] }> {
    this.requireUnlocked();
    const entries: CodeEntry[] = [];
    const folderTrees = [];
    const enabled = this.foldersEnabled();
    for (const v of (await this.store.listVaults()).filter((x) => !x.blocked)) {
      const loaded = await this.loadVault(v.vaultId);
      const tree = enabled ? this.tree(loaded) : null;
      for (const c of loaded.codes) entries.push(this.entry(v.vaultId, c, tree));
      if (tree) folderTrees.push(await this.treeView(v.vaultId, loaded, tree));
    }
    return { entries, folderTrees };
  }

  async listItems(vaultId?: string): Promise<CodeEntry[]> {
    this.requireUnlocked();
    const vaults = vaultId ? [vaultId] : (await this.store.listVaults()).filter((v) => !v.blocked).map((v) => v.vaultId);
    const out: CodeEntry[] = [];
    for (const id of vaults) {
      const loaded = await this.loadVault(id);
      const tree = this.foldersEnabled() ? this.tree(loaded) : null;
      for (const c of loaded.codes) out.push(this.entry(id, c, tree));
    }
    return out;
  }

  private entry(vaultId: string, c: LoadedVault["codes"][number], tree: FolderTree | null): CodeEntry {
    const folderId = tree ? (tree.itemFolder.get(c.itemId) ?? null) : null;
    const folderPath = tree && folderId ? (tree.folders.get(folderId)?.path ?? []) : [];
    return { ref: { vaultId, itemId: c.itemId }, item: c.item, version: c.version, pending: c.pending, folderId, folderPath };
  }

  async getItem(ref: ItemRef): Promise<CodeEntry | null> {
    this.requireUnlocked();
    const got = await this.decode(ref);
    if (!got || got.entry.deleted || got.record.kind !== "otp") return null;
    const c = { itemId: ref.itemId, item: got.record.item, version: got.entry.version, pending: got.entry.pending };
    const tree = this.foldersEnabled() && c.item.folderId ? this.tree(await this.loadVault(ref.vaultId)) : null;
    return this.entry(ref.vaultId, c, tree);
  }

  private async liveFolderIds(vaultId: string): Promise<Set<string>> {
    return new Set((await this.loadVault(vaultId)).folders.map((f) => f.folderId));
  }

  async createItem(vaultId: string, init: OtpItemInit): Promise<ItemRef> {
    this.requireUnlocked();
    const live = this.foldersEnabled() && typeof init.folderId === "string" ? await this.liveFolderIds(vaultId) : null;
    const { itemId, record, options } = await this.newWrite(vaultId, init, live);
    await this.engine.enqueue(vaultId, itemId, record, { ...options, create: true });
    this.kick();
    return { vaultId, itemId };
  }

  /**
   * Many new codes in one vault (an import): the vault's room and its folders are read once for all
   * of them, and they are queued together. A batch the vault has no room for writes nothing. A code
   * that fails stops the batch with its error, whose `details.written` says how many codes before it
   * were kept.
   */
  async createItems(vaultId: string, inits: readonly OtpItemInit[]): Promise<ItemRef[]> {
    this.requireUnlocked();
    await this.engine.assertRoom(vaultId, inits.length);
    const live = this.foldersEnabled() && inits.some((i) => typeof i.folderId === "string") ? await this.liveFolderIds(vaultId) : null;
    const writes: Awaited<ReturnType<CodesVaultService["newWrite"]>>[] = [];
    let failure: unknown = null;
    try {
      const vault = await this.store.getVault(vaultId);
      const pause = pacer();
      for (const init of inits) {
        writes.push(await this.newWrite(vaultId, init, live, vault));
        await pause();
      }
    } catch (e) {
      failure = e;
    }
    let written = 0;
    try {
      await this.engine.enqueueMany(vaultId, writes);
      written = writes.length;
    } catch (e) {
      failure = e;
    } finally {
      if (written > 0) this.kick();
    }
    if (failure !== null) {
      const code = (failure as { code?: unknown } | null)?.code;
      throw new SdkError(typeof code === "string" ? code : "UNKNOWN", failure instanceof Error ? failure.message : String(failure), { cause: failure, details: { written } });
    }
    return writes.map((w) => ({ vaultId, itemId: w.itemId }));
  }

  /** One new code made ready to queue; the vault's room is the caller's to check. */
  private async newWrite(vaultId: string, init: OtpItemInit, liveFolders: ReadonlySet<string> | null, vault?: VaultRecord | null) {
    const now = this.now();
    const { extra: _extra, ...rest } = init;
    let folderId: string | null | undefined;
    if (this.foldersEnabled()) folderId = typeof rest.folderId === "string" && liveFolders?.has(rest.folderId) ? rest.folderId : null;
    const at = new Date(now).toISOString();
    const item = validateOtpItem(newOtpItem({ ...rest, folderId: folderId ?? undefined, createdAt: at, updatedAt: at }, now)).item;
    if (folderId === null) item.folderId = null;
    const itemId = randomId();
    return { itemId, record: this.body(item), options: { auditLabel: await this.label(vaultId, itemId, this.codeLabel(item), undefined, vault) } };
  }

  private async liveCode(ref: ItemRef): Promise<OtpItem> {
    const got = await this.decode(ref);
    if (!got || got.entry.deleted || got.record.kind !== "otp") throw err("ITEM_NOT_FOUND", "Item not found");
    return got.record.item;
  }

  async updateItem(ref: ItemRef, patch: Partial<OtpItem>): Promise<void> {
    this.requireUnlocked();
    const old = await this.liveCode(ref);
    if (this.kind !== "mobile" && old.mobileOnly && patch.mobileOnly === false) throw err("MOBILE_ONLY", "mobileOnly can only be turned off from the mobile app");
    if ("folderId" in patch && (patch.folderId ?? null) !== (old.folderId ?? null)) throw err("INVALID_INPUT", "Use moveItemsToFolder to change the folder of an item");
    if ("extra" in patch) throw err("INVALID_INPUT", "Unknown fields are preserved, not patched");
    const next = validateOtpItem({ ...old, ...patch, schema: old.schema, createdAt: old.createdAt, updatedAt: this.iso() } as OtpItem).item;
    await this.engine.enqueue(ref.vaultId, ref.itemId, this.body(next), { auditLabel: await this.label(ref.vaultId, ref.itemId, this.codeLabel(next)) });
    this.kick();
  }

  async deleteItem(ref: ItemRef): Promise<void> {
    const e = await this.engine.effectiveItem(ref.vaultId, ref.itemId);
    if (!e || e.deleted) throw err("ITEM_NOT_FOUND", "Item not found");
    const rec = this.decodeEffective(e);
    const auditLabel = rec?.kind === "otp" ? await this.label(ref.vaultId, ref.itemId, this.codeLabel(rec.item)) : undefined;
    await this.engine.enqueue(ref.vaultId, ref.itemId, { schema: 1, deleted: true, updatedAt: this.iso(), updatedByDevice: this.device() }, { auditLabel });
    this.kick();
  }

  /**
   * The copy goes first; the original is deleted only once the service holds the copy. A copy
   * the service refuses leaves the original in place; one that cannot be sent yet waits.
   */
  async moveItem(ref: ItemRef, targetVaultId: string, options: { folderId?: string | null } = {}): Promise<ItemRef> {
    if (ref.vaultId === targetVaultId) return ref;
    this.requireUnlocked();
    const item = await this.liveCode(ref);
    const target = await this.store.getVault(targetVaultId);
    if (!target) throw err("VAULT_NOT_FOUND", "Unknown vault");
    let folderId: string | null | undefined = undefined;
    if (this.foldersEnabled()) folderId = options.folderId && (await this.liveFolderIds(targetVaultId)).has(options.folderId) ? options.folderId : null;
    const copy = this.placedCopy(item, folderId);
    const to = { vaultId: targetVaultId, itemId: randomId() };
    await this.engine.enqueue(to.vaultId, to.itemId, this.body(copy), { create: true, auditLabel: await this.label(to.vaultId, to.itemId, this.codeLabel(copy)) });
    const moves = await this.pendingMoves();
    await this.store.setKv(PENDING_MOVES_KV, [...moves, { from: ref, to }]);
    if (this.options.online?.() === false) return to;
    let rejected: string | null = null;
    const off = this.engine.events.on<{ vaultId: string; itemId: string; code: string }>("writeRejected", (w) => {
      if (w.vaultId === to.vaultId && w.itemId === to.itemId) rejected = w.code;
    });
    try {
      await this.engine.flush({ force: true });
    } finally {
      off();
    }
    if (rejected !== null) throw err("MOVE_FAILED", "The destination vault refused the copy; the code was not moved", { code: rejected });
    return to;
  }

  private async pendingMoves(): Promise<PendingMove[]> {
    const raw = await this.store.getKv<PendingMove[]>(PENDING_MOVES_KV);
    return Array.isArray(raw) ? raw : [];
  }

  /**
   * The pending moves are read once for all the writes taken meanwhile, not once per write: a flush of an import
   * takes thousands.
   */
  private written(w: { vaultId: string; itemId: string }): void {
    this.writtenSince.push(w);
    if (this.completing) return;
    this.completing = (async () => {
      try {
        while (this.writtenSince.length > 0) await this.completeMoves(this.writtenSince.splice(0)).catch(() => undefined);
      } finally {
        this.completing = null;
      }
    })();
  }

  private async completeMoves(written: readonly { vaultId: string; itemId: string }[]): Promise<void> {
    const moves = await this.pendingMoves();
    if (moves.length === 0) return;
    const keys = new Set(written.map((w) => `${w.vaultId}\n${w.itemId}`));
    const done = moves.filter((m) => keys.has(`${m.to.vaultId}\n${m.to.itemId}`));
    if (!done.length) return;
    await this.store.setKv(PENDING_MOVES_KV, moves.filter((m) => !done.includes(m)));
    for (const m of done) {
      const e = await this.engine.effectiveItem(m.from.vaultId, m.from.itemId);
      if (!e || e.deleted) continue;
      const rec = this.decodeEffective(e);
      const auditLabel = rec?.kind === "otp" ? await this.label(m.from.vaultId, m.from.itemId, this.codeLabel(rec.item)) : undefined;
      await this.engine.enqueue(m.from.vaultId, m.from.itemId, { schema: 1, deleted: true, updatedAt: this.iso(), updatedByDevice: this.device() }, { auditLabel });
    }
    this.kick();
  }

  private async dropMoves(w: { vaultId: string; itemId: string; code: string }): Promise<void> {
    const moves = await this.pendingMoves();
    const failed = moves.filter((m) => m.to.vaultId === w.vaultId && m.to.itemId === w.itemId);
    if (!failed.length) return;
    await this.store.setKv(PENDING_MOVES_KV, moves.filter((m) => !failed.includes(m)));
    for (const m of failed) this.options.onMoveFailed?.({ from: m.from, to: m.to, code: w.code });
  }

  /** The counter is stored as used before the code is shown. */
  async advanceHotp(ref: ItemRef): Promise<string> {
    this.requireUnlocked();
    const item = await this.liveCode(ref);
    if (this.kind !== "mobile" && item.mobileOnly) throw err("MOBILE_ONLY", "Codes of mobile-only items are only available on the mobile app");
    const { code, item: next } = nextHotpCode(item, this.now());
    await this.engine.enqueue(ref.vaultId, ref.itemId, this.body(next), { auditLabel: await this.label(ref.vaultId, ref.itemId, this.codeLabel(next)) });
    this.kick();
    return code;
  }

  // ---- folders ----

  private async managedFolders(vaultId: string): Promise<{ vault: VaultRecord; loaded: LoadedVault; tree: FolderTree }> {
    if (!this.foldersEnabled()) throw err("FOLDERS_DISABLED", "Folders are not enabled");
    this.requireUnlocked();
    const vault = await this.store.getVault(vaultId);
    if (!vault) throw err("VAULT_NOT_FOUND", "Unknown vault");
    if (vault.role === "viewer" || vault.blocked) throw err("ROLE", "Viewers cannot manage folders");
    const loaded = await this.loadVault(vaultId);
    return { vault, loaded, tree: this.tree(loaded) };
  }

  async folderTree(vaultId: string) {
    const s = this.settings();
    return this.treeView(vaultId, s.enabled && this.dir.isUnlocked() ? await this.loadVault(vaultId) : { codes: [], folders: [], tombstones: [] });
  }

  private async treeView(vaultId: string, loaded: LoadedVault, tree = this.tree(loaded)) {
    const s = this.settings();
    const pending = new Map(loaded.folders.map((f) => [f.folderId, f.pending] as const));
    const folders = listFoldersDepthFirst(tree).map((n: FolderNode) => ({ ...n, vaultId, pending: pending.get(n.id) ?? false }));
    return { vaultId, tree, folders, liveCount: loaded.folders.length, limit: s.perVault, maxDepth: s.maxDepth, canManage: s.enabled && (await this.canManageVault(vaultId)) };
  }

  async folderTrees() {
    const out = [];
    for (const v of await this.store.listVaults()) if (!v.blocked) out.push(await this.folderTree(v.vaultId));
    return out;
  }

  private siblings(tree: FolderTree, parentId: string | null, except?: string): FolderNode[] {
    return [...tree.folders.values()].filter((n) => n.effectiveParentId === parentId && n.id !== except).sort((a, b) => (a.sortKey < b.sortKey ? -1 : a.sortKey > b.sortKey ? 1 : 0));
  }

  private assertUniqueName(tree: FolderTree, parentId: string | null, name: string, except?: string): void {
    const key = folderNameKey(normalizeFolderName(name));
    if (this.siblings(tree, parentId, except).some((n) => folderNameKey(n.name) === key)) {
      throw err("FOLDER_NAME_TAKEN", "A folder with this name already exists here");
    }
  }

  async createFolder(vaultId: string, input: { name: string; parentId?: string | null; color?: FolderColor | null; icon?: FolderIcon | null; index?: number }): Promise<string> {
    const v = await this.store.getVault(vaultId);
    if (v && v.type !== "personal" && this.decryptName(v)?.newFoldersPrivate) {
      throw err("PRIVATE_FOLDER_DEFAULT", "New folders of this vault are private: use addFolder", { vaultId });
    }
    return this.createPlainFolder(vaultId, input);
  }

  private async createPlainFolder(vaultId: string, input: { name: string; parentId?: string | null; color?: FolderColor | null; icon?: FolderIcon | null; index?: number }): Promise<string> {
    const { loaded, tree } = await this.managedFolders(vaultId);
    const parentId = input.parentId ?? null;
    let folder: FolderRecordBody;
    try {
      normalizeFolderName(input.name);
      canCreateFolderIn(tree, parentId);
      this.assertUniqueName(tree, parentId, input.name);
      const perVault = this.settings().perVault;
      if (loaded.folders.length >= perVault) throw err("FOLDER_LIMIT", `A vault holds at most ${perVault} folders`);
      const keys = this.siblings(tree, parentId).map((n) => n.sortKey);
      folder = newFolder({ name: input.name, parentId, color: input.color, icon: input.icon, sortKey: keyAtIndex(keys, input.index ?? keys.length), deviceId: this.device() }, this.now());
    } catch (e) {
      folderError(e);
    }
    const folderId = randomId();
    await this.engine.enqueue(vaultId, folderId, { ...folder }, { create: true, auditLabel: await this.label(vaultId, folderId, folder.name, "folder") });
    this.kick();
    return folderId;
  }

  async addFolder(vaultId: string, input: { name: string; parentId?: string | null; shared?: boolean; color?: FolderColor | null; icon?: FolderIcon | null }) {
    const v = await this.store.getVault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Unknown vault");
    if (v.type !== "personal" && this.decryptName(v)?.newFoldersPrivate) {
      if (input.shared !== true) return this.restricted.createPrivateFolder(vaultId, { name: input.name, parentFolderId: input.parentId ?? null });
      if (v.role !== "owner" && v.role !== "admin") throw err("ROLE", "Only an owner or admin can create a folder visible to the whole vault");
    }
    return { private: false as const, vaultId, folderId: await this.createPlainFolder(vaultId, input) };
  }

  private liveFolder(loaded: LoadedVault, folderId: string) {
    const f = loaded.folders.find((x) => x.folderId === folderId);
    if (!f) throw err("FOLDER_NOT_FOUND", "Folder not found");
    return f;
  }

  async updateFolder(vaultId: string, folderId: string, patch: { name?: string; color?: FolderColor | null; icon?: FolderIcon | null }): Promise<void> {
    const { loaded, tree } = await this.managedFolders(vaultId);
    const f = this.liveFolder(loaded, folderId);
    let next: FolderRecordBody;
    try {
      if (patch.name !== undefined) this.assertUniqueName(tree, tree.folders.get(folderId)?.effectiveParentId ?? f.record.parentId, patch.name, folderId);
      next = validateFolder({
        ...f.record,
        name: patch.name !== undefined ? normalizeFolderName(patch.name) : f.record.name,
        color: patch.color !== undefined ? patch.color : f.record.color,
        icon: patch.icon !== undefined ? patch.icon : f.record.icon,
        updatedAt: this.iso(),
        deviceId: this.device(),
      });
    } catch (e) {
      folderError(e);
    }
    await this.engine.enqueue(vaultId, folderId, { ...next }, { auditLabel: await this.label(vaultId, folderId, next.name, "folder") });
    this.kick();
  }

  renameFolder(vaultId: string, folderId: string, name: string): Promise<void> {
    return this.updateFolder(vaultId, folderId, { name });
  }

  async moveFolder(vaultId: string, folderId: string, target: { parentId: string | null; index?: number }): Promise<void> {
    const { loaded, tree } = await this.managedFolders(vaultId);
    const f = this.liveFolder(loaded, folderId);
    let next: FolderRecordBody;
    try {
      canMoveFolder(tree, folderId, target.parentId);
      const current = tree.folders.get(folderId)?.effectiveParentId ?? null;
      if (current !== target.parentId) this.assertUniqueName(tree, target.parentId, f.record.name, folderId);
      const keys = this.siblings(tree, target.parentId, folderId).map((n) => n.sortKey);
      next = { ...f.record, parentId: target.parentId, sortKey: keyAtIndex(keys, target.index ?? keys.length), updatedAt: this.iso(), deviceId: this.device() };
    } catch (e) {
      folderError(e);
    }
    await this.engine.enqueue(vaultId, folderId, { ...next }, { auditLabel: await this.label(vaultId, folderId, next.name, "folder") });
    this.kick();
  }

  async folderDeleteSummary(vaultId: string, folderId: string) {
    const { tree } = await this.managedFolders(vaultId);
    let plan;
    try {
      plan = folderDeletionPlan(tree, folderId);
    } catch (e) {
      folderError(e);
    }
    const target = plan.targetParentId ? tree.folders.get(plan.targetParentId) : undefined;
    return { folderId, items: plan.itemIds.length, subfolders: plan.subfolderIds.length, targetParentId: plan.targetParentId, targetName: target?.name ?? null };
  }

  /** Contents move up one level in groups of 25, then the folder's tombstone. */
  async deleteFolder(vaultId: string, folderId: string) {
    const summary = await this.folderDeleteSummary(vaultId, folderId);
    const { loaded, tree } = await this.managedFolders(vaultId);
    const plan = folderDeletionPlan(tree, folderId);
    const writes: [string, Record<string, unknown>, string][] = [];
    const targetKeys = this.siblings(tree, plan.targetParentId, folderId).map((n) => n.sortKey);
    for (const sub of plan.subfolderIds) {
      const f = this.liveFolder(loaded, sub);
      let sortKey = f.record.sortKey;
      if (targetKeys.includes(sortKey)) sortKey = keyAtIndex(targetKeys.sort(), targetKeys.length);
      targetKeys.push(sortKey);
      writes.push([sub, { ...f.record, parentId: plan.targetParentId, sortKey, updatedAt: this.iso(), deviceId: this.device() }, f.record.name]);
    }
    for (const itemId of plan.itemIds) {
      const c = loaded.codes.find((x) => x.itemId === itemId);
      if (c) writes.push([itemId, this.body({ ...c.item, folderId: plan.targetParentId, updatedAt: this.iso() }), this.codeLabel(c.item)]);
    }
    for (let i = 0; i < writes.length; i += FOLDER_GROUP) {
      for (const [id, body, text] of writes.slice(i, i + FOLDER_GROUP)) await this.engine.enqueue(vaultId, id, body, { auditLabel: await this.label(vaultId, id, text) });
      this.kick();
    }
    const name = this.liveFolder(loaded, folderId).record.name;
    await this.engine.enqueue(vaultId, folderId, { ...folderTombstone(plan.targetParentId, this.iso(), this.device()) }, { auditLabel: await this.label(vaultId, folderId, name) });
    this.kick();
    return summary;
  }

  async moveItemsToFolder(refs: readonly ItemRef[], folderId: string | null): Promise<{ moves: { ref: ItemRef; from: string | null }[] }> {
    if (!this.foldersEnabled()) throw err("FOLDERS_DISABLED", "Folders are not enabled");
    const byVault = new Map<string, ItemRef[]>();
    for (const r of refs) {
      const list = byVault.get(r.vaultId);
      if (list) list.push(r);
      else byVault.set(r.vaultId, [r]);
    }
    if (folderId !== null && byVault.size > 1) throw err("INVALID_INPUT", "A folder belongs to a single vault");
    const moves: { ref: ItemRef; from: string | null }[] = [];
    for (const [vaultId, list] of byVault) {
      const { loaded, tree } = await this.managedFolders(vaultId);
      if (folderId !== null && !loaded.folders.some((f) => f.folderId === folderId)) throw err("FOLDER_NOT_FOUND", "Folder not found in this vault");
      for (const ref of list) {
        const c = loaded.codes.find((x) => x.itemId === ref.itemId);
        if (!c) throw err("ITEM_NOT_FOUND", "Item not found");
        const from = tree.itemFolder.get(ref.itemId) ?? null;
        if (from === folderId && (c.item.folderId ?? null) === folderId) continue;
        await this.writeCodeFolder(vaultId, ref.itemId, c.item, folderId);
        moves.push({ ref, from });
      }
    }
    this.kick();
    return { moves };
  }

  async undoMoveItems(moves: readonly { ref: ItemRef; from: string | null }[]): Promise<void> {
    for (const m of moves) {
      const loaded = await this.loadVault(m.ref.vaultId);
      const c = loaded.codes.find((x) => x.itemId === m.ref.itemId);
      if (!c) continue;
      const to = m.from && loaded.folders.some((f) => f.folderId === m.from) ? m.from : null;
      await this.writeCodeFolder(m.ref.vaultId, m.ref.itemId, c.item, to);
    }
    this.kick();
  }

  /** A code rewritten into another folder, labelled like every other write of a team vault. */
  private async writeCodeFolder(vaultId: string, itemId: string, item: OtpItem, folderId: string | null): Promise<void> {
    await this.engine.enqueue(vaultId, itemId, this.body({ ...item, folderId, updatedAt: this.iso() }), { auditLabel: await this.label(vaultId, itemId, this.codeLabel(item)) });
  }

  /** Each repair is written at most once per run, so a refused one does not loop. */
  async repairFolders(vaultId: string): Promise<number> {
    if (!this.foldersEnabled() || !this.dir.isUnlocked() || this.options.online?.() === false || !(await this.canManageVault(vaultId))) return 0;
    const loaded = await this.loadVault(vaultId);
    const tree = this.tree(loaded);
    let written = 0;
    for (const r of tree.folderRepairs) {
      const key = `${vaultId}/${r.folderId}`;
      const f = loaded.folders.find((x) => x.folderId === r.folderId);
      if (!f || this.repairedThisSession.has(key)) continue;
      this.repairedThisSession.add(key);
      await this.engine.enqueue(vaultId, r.folderId, { ...f.record, parentId: r.parentId, updatedAt: this.iso(), deviceId: this.device() }, { auditLabel: await this.label(vaultId, r.folderId, f.record.name) });
      written++;
    }
    for (const r of tree.itemRepairs) {
      const key = `${vaultId}/${r.itemId}`;
      const c = loaded.codes.find((x) => x.itemId === r.itemId);
      if (!c || this.repairedThisSession.has(key)) continue;
      this.repairedThisSession.add(key);
      await this.writeCodeFolder(vaultId, r.itemId, c.item, r.folderId);
      written++;
    }
    if (written) this.kick();
    return written;
  }

  // ---- preferences ----

  async getPreferences(): Promise<PreferencesItem> {
    const account = await this.store.getAccount();
    if (!account) throw err("NOT_SIGNED_IN", "Not signed in");
    const got = await this.decode({ vaultId: account.personalVaultId, itemId: "preferences" });
    return got?.record.kind === "preferences" ? got.record.prefs : defaultPreferences(0);
  }

  async savePreferences(prefs: PreferencesItem): Promise<PreferencesItem> {
    const account = await this.store.getAccount();
    if (!account) throw err("NOT_SIGNED_IN", "Not signed in");
    const ref = { vaultId: account.personalVaultId, itemId: "preferences" };
    const got = await this.decode(ref);
    const stored = got?.record.kind === "preferences" ? got.record.prefs : null;
    const merged = stored ? mergePreferences(prefs, stored) : prefs;
    await this.engine.enqueue(ref.vaultId, ref.itemId, { ...merged, updatedByDevice: this.device() }, { create: !got || got.entry.deleted });
    this.kick();
    return merged;
  }

  // ---- conflicts ----

  async conflicts(): Promise<ConflictEntry[]> {
    await this.engine.purgeConflicts();
    const list = ((await this.store.listConflicts()) as unknown as StoredConflict[]).sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
    const out: ConflictEntry[] = [];
    for (const c of list) {
      const rec = await this.engine.decryptConflict(c);
      const e: ConflictEntry = { id: c.id, ref: { vaultId: c.vaultId, itemId: c.itemId }, at: c.at, expiresAt: c.expiresAt, reason: c.reason, source: c.discarded.source };
      if (rec?.kind === "otp") e.item = rec.item;
      if (rec?.kind === "folder") e.folder = rec.folder;
      if (rec?.kind === "tombstone") e.wasDeletion = true;
      out.push(e);
    }
    return out;
  }

  async restoreConflict(id: string): Promise<void> {
    const c = ((await this.store.listConflicts()) as unknown as StoredConflict[]).find((x) => x.id === id);
    if (!c) throw err("ITEM_NOT_FOUND", "Conflict not found");
    const rec = await this.engine.decryptConflict(c);
    if (!rec) throw err("LOCKED", "Cannot decrypt the discarded version");
    const ref = { vaultId: c.vaultId, itemId: c.itemId };
    const current = await this.decode(ref);
    const currentGone = !current || current.entry.deleted;
    const now = this.iso();
    let body: Record<string, unknown>;
    let label: string | undefined;
    if (rec.kind === "otp") {
      const keepMobile = this.kind !== "mobile" && current?.record.kind === "otp" && current.record.item.mobileOnly;
      const item = { ...rec.item, updatedAt: now, mobileOnly: rec.item.mobileOnly || keepMobile };
      body = this.body(item);
      label = this.codeLabel(item);
    } else if (rec.kind === "folder") {
      body = { ...rec.folder, updatedAt: now, deviceId: this.device() };
      label = rec.folder.name;
    } else if (rec.kind === "tombstone") {
      body = rec.folder ? { ...folderTombstone(rec.folder.parentId, now, this.device()) } : { schema: 1, deleted: true, updatedAt: now, updatedByDevice: this.device() };
      const cur = current?.record;
      label = cur?.kind === "otp" ? this.codeLabel(cur.item) : cur?.kind === "folder" ? cur.folder.name : undefined;
    } else throw err("LOCKED", "Cannot decrypt the discarded version");
    await this.engine.enqueue(ref.vaultId, ref.itemId, body, { create: currentGone, auditLabel: label !== undefined ? await this.label(ref.vaultId, ref.itemId, label) : undefined });
    await this.store.deleteConflict(id);
    this.kick();
  }

  async dismissConflict(id: string): Promise<void> {
    await this.store.deleteConflict(id);
  }

  // ---- code share links ----

  async otpShareLinkAvailability(vaultId: string): Promise<"available" | "hidden"> {
    const v = await this.store.getVault(vaultId);
    return v && v.type === "team" && !v.blocked && v.role !== "viewer" ? "available" : "hidden";
  }

  async createOtpShareLink(ref: ItemRef, options: { maxViews?: number; expiresIn?: string; passphrase?: string }): Promise<{ url: string; share: unknown }> {
    if (options.expiresIn === "30d") throw err("INVALID_INPUT", "Code links last at most 7 days");
    const hasViews = options.maxViews !== undefined;
    if ((hasViews && (!Number.isInteger(options.maxViews) || options.maxViews! < 1 || options.maxViews! > 100)) || (options.expiresIn !== undefined && !(options.expiresIn in EXPIRY_S)) || (!hasViews && options.expiresIn === undefined)) {
      throw err("INVALID_INPUT", "Choose up to 100 views or an expiry of 1h, 1d or 7d");
    }
    const v = await this.store.getVault(ref.vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Unknown vault");
    if (v.type !== "team") throw err("SHARE_TEAM_ONLY", "Code links are for team vaults");
    this.requireUnlocked();
    const got = await this.decode(ref);
    if (!got || got.entry.deleted || got.record.kind !== "otp") throw err("ITEM_NOT_FOUND", "Code not found");
    const item = got.record.item;
    if (item.type === "hotp") throw err("INVALID_INPUT", "Counter-based (HOTP) codes cannot be shared by link");
    const plan = otpShareWindow(this.now(), item.period, options.expiresIn);
    const codes: string[] = [];
    for (let i = 0; i < plan.count; i++) {
      const t = (plan.startStep + i) * item.period;
      codes.push(item.type === "steam" ? steamCode(item.secret, t) : totpCode(item.secret, t, { algorithm: item.algorithm, digits: item.digits, period: item.period }));
    }
    const { shareId, linkKey } = newShareLinkKeys();
    const kdf = options.passphrase ? newShareKdf() : undefined;
    const keys = shareLinkKeys(linkKey, kdf ? { passphrase: options.passphrase!, kdf } : undefined);
    const codesKey = otpShareCodesKey(keys.encKey);
    try {
      const ciphertext = base64urlEncode(sealOtpShare(keys.encKey, shareId, item));
      const masked = maskOtpShareCodes(codesKey, shareId, plan.startStep, codes, item.type === "steam" ? "steam" : "totp");
      const body: Record<string, unknown> = {
        shareId,
        ciphertext,
        authTokenHash: authTokenHash(keys.authToken),
        hasPassphrase: !!kdf,
        maxViews: options.maxViews ?? null,
        expiresIn: options.expiresIn ?? null,
        otp: { period: item.period, startStep: plan.startStep, count: plan.count, codes: masked },
      };
      if (kdf) body.kdf = kdf;
      const share = await this.options.api.request("POST", `/v1/vaults/${encodeURIComponent(ref.vaultId)}/items/${encodeURIComponent(ref.itemId)}/share-links`, { body });
      return { url: shareLinkUrl(this.options.shareOrigin ?? "https://app.morvalen.invalid", shareId, linkKey), share };
    } finally {
      codes.fill("");
      memzero(codesKey, keys.encKey, keys.authToken, linkKey);
    }
  }

  async listOtpShareLinks(ref: ItemRef): Promise<unknown[]> {
    const r = await this.options.api.request<{ shares?: unknown[] }>("GET", `/v1/vaults/${encodeURIComponent(ref.vaultId)}/items/${encodeURIComponent(ref.itemId)}/share-links`);
    return r?.shares ?? [];
  }

  async revokeOtpShareLink(vaultId: string, shareId: string): Promise<void> {
    await this.options.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}/share-links/${encodeURIComponent(shareId)}`);
  }

  // ---- sharing: new shared vaults, members, the policy and signatures ----

  prepareSharedVault(name: string, options?: { requireVerifiedMembers?: boolean; newFoldersPrivate?: boolean; nameItem?: Record<string, unknown> }): Promise<PreparedSharedVault> {
    return this.shared.prepareSharedVault(name, options);
  }

  createSharedVault(options: { name: string; type: "family" | "team"; orgId: string; requireVerifiedMembers?: boolean; newFoldersPrivate?: boolean }): Promise<string> {
    return this.shared.createSharedVault(options);
  }

  grantMember(vaultId: string, identity: MemberIdentity, role: VaultRole, options?: { requireVerified?: boolean }): Promise<GrantResult> {
    return this.shared.grantMember(vaultId, identity, role, options);
  }

  removeAndRotate(vaultId: string, userId: string): Promise<{ keyEpoch: number }> {
    return this.shared.removeAndRotate(vaultId, userId);
  }

  excludeMember(vaultId: string, userId: string): Promise<ManifestMember | null> {
    return this.shared.excludeMember(vaultId, userId);
  }

  restoreMember(vaultId: string, entry: ManifestMember): Promise<void> {
    return this.shared.restoreMember(vaultId, entry);
  }

  settleExclusion(vaultId: string, userId: string): void {
    this.shared.settleExclusion(vaultId, userId);
  }

  manifestMembers(vaultId: string): Promise<ManifestMember[]> {
    return this.shared.manifestMembers(vaultId);
  }

  vaultPolicy(vaultId: string): Promise<{ requireVerifiedMembers: boolean }> {
    return this.shared.vaultPolicy(vaultId);
  }

  setVaultPolicy(vaultId: string, policy: { requireVerifiedMembers: boolean }): Promise<{ requireVerifiedMembers: boolean }> {
    return this.shared.setVaultPolicy(vaultId, policy);
  }

  membersNeedingVerification(vaultId: string): Promise<MemberIdentity[]> {
    return this.shared.membersNeedingVerification(vaultId);
  }

  markIdentityVerified(userId: string): Promise<void> {
    return this.shared.markIdentityVerified(userId);
  }

  itemSignature(ref: ItemRef): Promise<SignatureVerdict | null> {
    return this.shared.itemSignature(ref);
  }

  signAll(vaultId: string): Promise<{ signed: number; skipped: number; failed: number }> {
    return this.shared.signAll(vaultId);
  }

  // ---- key rotation ----

  rotateKey(vaultId: string, options?: { removeUserIds?: readonly string[] }): Promise<{ keyEpoch: number }> {
    return this.rotation.rotateKey(vaultId, options);
  }

  rotationStatus(vaultId: string): Promise<RotationStatus | null> {
    return this.rotation.rotationStatus(vaultId);
  }

  resumeRotation(vaultId: string): Promise<{ keyEpoch: number } | null> {
    return this.rotation.resumeRotation(vaultId);
  }

  completePendingRotations(options?: { orgId?: string; dueVaultIds?: readonly string[]; retryBlocked?: boolean }): Promise<PendingRotationsResult> {
    return this.rotation.completePendingRotations(options);
  }

  finishRotation(vaultId: string, rotationId: string, newEpoch: number): Promise<{ keyEpoch: number }> {
    return this.rotation.finishRotation(vaultId, rotationId, newEpoch);
  }

  // ---- restricted folders ----

  createFolderVault(parentVaultId: string, options: { name: string; parentFolderId?: string | null; inheritedAdmins?: readonly string[] }): Promise<string> {
    return this.restricted.createFolderVault(parentVaultId, options);
  }

  createPrivateFolder(vaultId: string, options: { name: string; parentFolderId?: string | null }) {
    return this.restricted.createPrivateFolder(vaultId, options);
  }

  createRestrictedFolder(vaultId: string, options: { name: string; parentFolderId?: string | null; members?: readonly FolderMemberChoice[] }) {
    return this.restricted.createRestrictedFolder(vaultId, options);
  }

  restrictFolder(vaultId: string, folderId: string, options?: { members?: readonly FolderMemberChoice[] }) {
    return this.restricted.restrictFolder(vaultId, folderId, options);
  }

  unrestrictFolder(vaultId: string, options: { confirmation: string }) {
    return this.restricted.unrestrictFolder(vaultId, options);
  }

  restrictedFolderMembers(vaultId: string) {
    return this.restricted.restrictedFolderMembers(vaultId);
  }

  grantFolderAccess(vaultId: string, identity: MemberIdentity, role: VaultRole): Promise<GrantResult> {
    return this.restricted.grantFolderAccess(vaultId, identity, role);
  }

  removeFolderMember(vaultId: string, userId: string): Promise<{ keyEpoch: number }> {
    return this.restricted.removeFolderMember(vaultId, userId);
  }

  transferFolderOwner(vaultId: string, userId: string): Promise<void> {
    return this.restricted.transferFolderOwner(vaultId, userId);
  }

  reconcileFolders(options?: { parentVaultId?: string; parentWithout?: readonly string[]; userIds?: readonly string[] }): Promise<FolderChangeSummary> {
    return this.restricted.reconcileFolders(options);
  }

  reconcileFolderAdmins(options?: { parentVaultId?: string; grantVerified?: boolean }): Promise<FolderChangeSummary> {
    return this.restricted.reconcileFolderAdmins(options);
  }

  pendingAdminGrants(options?: { parentVaultId?: string }): Promise<PendingAdminGrant[]> {
    return this.restricted.pendingAdminGrants(options);
  }

  grantAdminAccess(folderVaultId: string, userId: string): Promise<GrantResult> {
    return this.restricted.grantAdminAccess(folderVaultId, userId);
  }
}

/** The window of future codes a link carries: one step back, three spare. */
export function otpShareWindow(nowMs: number, period: number, expiresIn?: string): { startStep: number; count: number } {
  const lifetime = Math.min(SEVEN_DAYS_S, expiresIn ? EXPIRY_S[expiresIn]! : SEVEN_DAYS_S);
  return { startStep: Math.floor(nowMs / 1000 / period) - 1, count: Math.ceil(lifetime / period) + 4 };
}

/** Builds the service over the client's sync engine and fills the `vaults` slot. */
export function installCodesVaults(w: ClientWiring, engine: SyncEngine, extra: { shareOrigin?: string } = {}): CodesVaultService {
  const service = new CodesVaultService({
    api: w.api,
    store: w.store,
    directory: w.directory,
    engine,
    deviceId: w.deviceId,
    now: w.now,
    clientKind: w.options.clientKind,
    // Read on each use: the platform configuration may arrive or change after the service is built.
    folders: () => folderSettings(w.options.folders, w.platform.get().values),
    online: () => w.session.getSnapshot().online !== false,
    shareOrigin: extra.shareOrigin,
    onMoveFailed: (f) => w.events.emit("moveFailed", f),
    trust: () => w.slots.peek<TrustService>("trust"),
  });
  service.auditLabels = w.slots.peek<AuditLabelSealer>("auditLabels");
  w.slots.fill("vaults", service);
  return service;
}
