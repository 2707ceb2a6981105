import type { AuditLabel, AuditLabelKind } from "../api/schema";
import { ApiError, SdkError, isApiError, isPlainObject, isSdkError } from "../api/errors";
import { randomId } from "../api/random";
import type { EventEmitter } from "../client/events";
import { openVaultName, type NameRecord } from "../codes/vault_name";
import {
  BlobPurpose,
  CryptoError,
  base64urlDecode,
  base64urlEncode,
  manifestSignatureValid,
  memzero,
  openVaultKeyBox,
  parseMembershipManifest,
  sameAttestation,
  signItem,
  unwrapSpaceVaultKey,
  utf8Decode,
  wrapSpaceVaultKey,
  type ItemAttestation,
  type ItemSignature,
  type ItemSignatureReason,
  type MembershipManifest,
} from "../crypto";
import { checkBlobHeader } from "../crypto/blob_header";
import { vaultKeyId } from "../session/core";
import type { LocalStore } from "../store/local_store";
import { batchStatusCode, cutBatches, inFlight, pacer, BATCHES_IN_FLIGHT } from "../sync/batches";
import { pagesSince } from "../sync/pages";
import { judgeReceived } from "../sync/received";
import { OutboxCore, type QueuedBody, type WriteAnswer } from "../sync/outbox_core";
import type { RemoteState } from "../sync/record_kind";
import { TrailingFlight, AsyncLock } from "../sync/single_flight";
import type { ServerItem } from "../sync/types";
import { attestationAuthors, classifyItemSignature, personalVaultRole, signerKeyReader, type RoleAnswer, type SignatureVerdict, type VersionedSignerKey } from "../trust/item_signature_verdict";
import { forgetItemSignatures, roleAtEpoch, rememberSignedVersions, rosterAt, signedVersions } from "../trust/item_signature_memory";
import { activity } from "./perf_trace";
import { decodedRecord, kindOfBlob, openParked, openRecord, passwordsRecordCodec, sealParked, sealRecord, type PasswordsRecord, type RecordSeal } from "./records";
import { sameRecord, SpaceOutbox, type OutboxEntry, type RecordWrite } from "./space_outbox";
import { SshKeyCache, type HeldSshKey } from "./ssh_key_cache";
import type { SpaceSecrets } from "./space_lock";

type Body = Record<string, unknown>;

/** A passwords vault as GET /v1/spaces/{spaceId}/vaults lists it. */
export interface SpaceVaultEntry {
  vaultId: string;
  type?: string;
  role?: string;
  keyEpoch?: number;
  state?: string | null;
  pendingKey?: { keyEpoch: number; wrappedVaultKey: string; wrappedBy?: string | null } | null;
  ownKey?: { keyEpoch: number; blob: string } | null;
  wrappedVaultKey?: string | null;
  wrappedBy?: string | null;
  manifest?: string | null;
  manifestSig?: string | null;
  nameBlob?: string | null;
  orgId?: string | null;
  loginCount?: number;
  safeForTravel?: boolean;
  rotationRequired?: boolean;
  [field: string]: unknown;
}

/** A record as cached per vault in "space.items.<vault>". */
export interface CachedItem {
  itemId: string;
  version: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  seq: number;
  sig?: ItemAttestation;
}

export interface LoginEntry {
  vaultId: string;
  itemId: string;
  version: number;
  keyEpoch: number;
  login: Body;
  pending: boolean;
  signature: SignatureVerdict;
}

export interface FolderEntry {
  version: number;
  keyEpoch: number;
  record: Body;
  pending: boolean;
}

export type WriteResult = { ok: true; version: number; keyEpoch: number; pending: boolean } | { ok: false; code: string };

export interface PutResult {
  version: number;
  keyEpoch: number;
  pending: boolean;
  signature: SignatureVerdict;
  /** A later write of the record was queued already: this one was left out, and the view keeps the later one. */
  superseded?: true;
}

export interface BatchWrite {
  itemId: string;
  baseVersion: number;
  deleted: boolean;
  seal: RecordSeal;
  /** The audit label's text (a login's title, user name and host; a folder's name). */
  label?: string;
}

export interface VaultSummary {
  vaultId: string;
  type: string;
  role: string;
  keyEpoch: number;
  blocked: boolean;
  orgId: string | null;
  loginCount: number;
  name: string | null;
  canManage: boolean;
  safeForTravel: boolean;
  memberCount: number | null;
  rotationRequired?: true;
  manifestStatus?: ManifestStatus;
  requireVerifiedMembers?: boolean;
  restricted: boolean;
  parentVaultId: string | null;
  parentFolderId: string | null;
  newFoldersPrivate: boolean;
}

export type ManifestStatus = "valid" | "invalid" | "unverified";

/** Seals an audit label for a team vault write; filled by the audit service. */
export interface AuditLabelSealer {
  seal(orgId: string, vaultId: string, itemId: string, label: string, kind?: AuditLabelKind): Promise<AuditLabel | undefined> | AuditLabel | undefined;
}

/** What the content needs of the space around it. */
export interface ContentHost {
  store: LocalStore;
  events: EventEmitter;
  gated<T>(method: string, path: string, body?: unknown): Promise<T | undefined>;
  secrets(): SpaceSecrets | null;
  place(): SpacePlace | null;
  deviceId(): string;
  now(): number;
  alert(kind: string, detail?: string): void;
  blobMax(): number;
  auditLabels(): AuditLabelSealer | null;
}

export interface SpacePlace {
  userId: string;
  spaceId: string;
  identityVersion: number;
  spaceKeysVersion: number;
  personalVaultId: string;
  /** Earlier versions of this user's space identity: their signatures stay verifiable. */
  identityChain: readonly { identityVersion: number; pkEd25519: string }[];
}

interface VaultState {
  entry: SpaceVaultEntry;
  manifest: { status: ManifestStatus; parsed: MembershipManifest | null; code?: string };
  logins: Map<string, LoginEntry>;
  folders: Map<string, FolderEntry>;
}

/** The logins and folders of a vault this device changed in its held view while a pass over the vault ran. */
interface HeldChanges {
  logins: Set<string>;
  folders: Set<string>;
}

export const CONTENT_KV = {
  vaultList: "space.vaultList",
  knownVaults: "space.knownVaults",
  manifestAnchors: "space.manifestAnchors",
  travelPurgedSince: "space.travelPurgedSince",
  exposed: "space.exposed",
  items: (vaultId: string) => `space.items.${vaultId}`,
  cursor: (vaultId: string) => `space.cursor.${vaultId}`,
  maxSeen: (vaultId: string) => `space.maxSeen.${vaultId}`,
} as const;

const MAX_FLUSH_PASSES = 5;
const enc = encodeURIComponent;
const err = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});
const locked = () => err("LOCKED", "Contraseñas is locked");
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const codeOf = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" && code !== "" ? code : "ERROR";
};
const epochOf = (v: SpaceVaultEntry) => (typeof v.keyEpoch === "number" ? v.keyEpoch : 1);
const isWrapped = (blob: Uint8Array) => {
  try {
    return checkBlobHeader(blob) === BlobPurpose.WrappedSymmetricKey;
  } catch {
    return false;
  }
};

/** The key material of a listed vault: when it changes, the keys held for the vault are dropped. */
export function keyFingerprint(v: SpaceVaultEntry): string {
  return JSON.stringify([epochOf(v), v.ownKey ?? null, v.wrappedVaultKey ?? null, v.wrappedBy ?? null]);
}

function entries(raw: unknown): SpaceVaultEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((v): v is SpaceVaultEntry => isPlainObject(v) && typeof v.vaultId === "string" && v.vaultId !== "");
}

function cachedItems(raw: unknown): Map<string, CachedItem> {
  const out = new Map<string, CachedItem>();
  if (!Array.isArray(raw)) return out;
  for (const i of raw) {
    if (!isPlainObject(i) || typeof i.itemId !== "string" || typeof i.version !== "number" || typeof i.blob !== "string") continue;
    out.set(i.itemId, i as unknown as CachedItem);
  }
  return out;
}

/** A write sealed by the shared outbox rules, in the form the space's outbox stores. */
function asWrite(b: QueuedBody): RecordWrite {
  const { sig, ...rest } = b;
  return sig ? { ...rest, sig } : rest;
}

/** A login written by this device, as its signature verdict reads before the next pull. */
export function ownVerdict(userId: string, signedAt: string): SignatureVerdict {
  return { state: "valid", code: null, signerId: userId, signedAt, reason: "write", editorId: userId, editedAt: signedAt, attestedBy: null, pinVerified: true, self: true };
}

const UNSIGNED: SignatureVerdict = { state: "legacy", code: null, signerId: null, signedAt: null, reason: null, editorId: null, editedAt: null, attestedBy: null, pinVerified: false, self: false };

/**
 * The passwords vaults while the space is unlocked: the vault list and keys, each vault's
 * records (cached in the kv store, pulled page by page and checked), the decrypted logins and
 * folders, and every write (single, in batches, or queued in the space's own outbox).
 */
export class SpaceContent {
  /** Reads a decrypted login record; the logins service puts its full parser here. */
  readLogin: (raw: Body) => Body = (raw) => raw;
  /** The verified space identity of another member, for their signatures and key boxes; filled by sharing. */
  memberIdentity: ((vaultId: string, userId: string, identityVersion: number) => Promise<{ ed25519: Uint8Array; x25519: Uint8Array; verified: boolean } | null>) | null = null;

  /**
   * The keys other members of a shared vault sign records with, checked against their space identities (`local`: from
   * this device's pins alone, no request); filled by sharing.
   */
  memberSignerKeys: ((vaultId: string, userIds: readonly string[], local: boolean) => Promise<Map<string, readonly VersionedSignerKey[]>>) | null = null;

  /** Signs anew a shared vault's membership that does not verify here; filled by sharing. */
  migrateManifest: ((vaultId: string) => Promise<"migrated" | "skipped">) | null = null;

  /** The manifest check of shared vaults, with this device's anchor; filled by sharing. */
  sharedManifest: ((v: SpaceVaultEntry, anchor: string | undefined) => Promise<{ status: ManifestStatus; parsed: MembershipManifest | null; code?: string }>) | null = null;

  readonly outbox: SpaceOutbox;
  private readonly sshKeys = new SshKeyCache();
  private readonly keys = new Map<string, Uint8Array>();
  private vaults = new Map<string, VaultState>();
  /** The key material each vault's held keys came from (at unlock: the cached list's). */
  private material = new Map<string, string>();
  private readonly memory = new Map<string, Map<string, CachedItem>>();
  private readonly memberIds = new Map<string, string>();
  private readonly names = new Map<string, NameRecord | null>();
  private readonly cacheLock = new AsyncLock();
  /** Bulk writes under way (`bulkWrites`), and the accepted records they have not stored yet, by vault. */
  private bulkDepth = 0;
  private readonly unstored = new Map<string, { cache: Map<string, CachedItem>; items: CachedItem[] }>();
  /** A sync asked for while one runs gets one more after it: its caller may have changed what the running one read. */
  private readonly syncFlight = new TrailingFlight<void>();
  private readonly flushFlight = new TrailingFlight<number>();
  private readonly pulls = new Map<string, Promise<boolean>>();
  private readonly codec;
  /** The outbox rules the codes engine follows too. */
  private readonly core: OutboxCore<PasswordsRecord>;

  constructor(private readonly host: ContentHost) {
    this.outbox = new SpaceOutbox(host.store);
    this.codec = passwordsRecordCodec(() => host.blobMax());
    this.core = new OutboxCore<PasswordsRecord>({
      codec: this.codec,
      deviceId: () => host.deviceId(),
      unlocked: () => host.secrets() !== null,
      key: (vaultId, keyEpoch) => this.key(vaultId, keyEpoch),
      writeEpoch: (vaultId) => {
        const v = this.vault(vaultId);
        return v ? this.writeEpoch(v) : null;
      },
      sign: (ctx) => this.signRecord(ctx),
      readRemote: (vaultId, itemId, current) => this.readRemote(vaultId, itemId, current),
    });
    // Every change to a vault's held logins is told with this event, after the change.
    host.events.on<{ vaultId?: unknown }>("logins.changed", (p) => {
      if (typeof p?.vaultId === "string") this.sshKeys.retain(p.vaultId, this.vaults.get(p.vaultId)?.logins);
    });
  }

  /** The SSH key of a held login, read once while unlocked and kept until its body changes or goes. */
  sshKey(entry: LoginEntry): HeldSshKey | null {
    if (!this.host.secrets() || this.vaults.get(entry.vaultId)?.logins.get(entry.itemId)?.login !== entry.login) return null;
    return this.sshKeys.key(entry.vaultId, entry.itemId, entry.login);
  }

  // ---- keys ----

  key(vaultId: string, keyEpoch: number): Uint8Array | null {
    return this.host.secrets() ? (this.keys.get(vaultKeyId(vaultId, keyEpoch)) ?? null) : null;
  }

  setKey(vaultId: string, keyEpoch: number, key: Uint8Array): void {
    const id = vaultKeyId(vaultId, keyEpoch);
    const old = this.keys.get(id);
    if (old && old !== key) memzero(old);
    this.keys.set(id, key);
  }

  private dropKeys(vaultId: string): void {
    for (const [id, key] of [...this.keys]) {
      if (!id.startsWith(vaultId + "#")) continue;
      memzero(key);
      this.keys.delete(id);
    }
  }

  /** The epoch a write seals for: a rotation's new epoch once its key is here, else the vault's. */
  writeEpoch(v: SpaceVaultEntry): number {
    const pending = v.state === "rotating" ? v.pendingKey?.keyEpoch : undefined;
    return pending !== undefined && this.key(v.vaultId, pending) ? pending : epochOf(v);
  }

  /** Everything decrypted and every key; the kv caches stay for the next unlock. */
  wipe(): void {
    this.sshKeys.wipe();
    for (const key of this.keys.values()) memzero(key);
    this.keys.clear();
    this.vaults = new Map();
    this.material = new Map();
    this.memory.clear();
    this.names.clear();
    this.memberIds.clear();
  }

  private held(): { secrets: SpaceSecrets; place: SpacePlace } {
    const secrets = this.host.secrets();
    const place = this.host.place();
    if (!secrets || !place) throw locked();
    return { secrets, place };
  }

  private stillHeld(secrets: SpaceSecrets): boolean {
    return this.host.secrets() === secrets;
  }

  // ---- the vault list ----

  listVaultEntries(): SpaceVaultEntry[] {
    return [...this.vaults.values()].map((s) => s.entry);
  }

  vault(vaultId: string): SpaceVaultEntry | null {
    return this.vaults.get(vaultId)?.entry ?? null;
  }

  hasVault(vaultId: string): boolean {
    return this.vaults.has(vaultId);
  }

  personalVaultId(): string {
    return this.host.place()?.personalVaultId ?? "";
  }

  private state(entry: SpaceVaultEntry, previous?: VaultState): VaultState {
    return { entry, manifest: previous?.manifest ?? { status: "unverified", parsed: null }, logins: previous?.logins ?? new Map(), folders: previous?.folders ?? new Map() };
  }

  /** The manifest check: own manifests verify with this user's space identities; others wait for sharing. */
  private checkManifest(v: SpaceVaultEntry, place: SpacePlace, secrets: SpaceSecrets): { status: ManifestStatus; parsed: MembershipManifest | null } {
    const personal = v.vaultId === place.personalVaultId;
    if (typeof v.manifest !== "string" || typeof v.manifestSig !== "string") return { status: personal ? "invalid" : "unverified", parsed: null };
    try {
      const text = utf8Decode(base64urlDecode(v.manifest));
      const sig = base64urlDecode(v.manifestSig);
      const own = [secrets.identity.ed25519PublicKey, ...place.identityChain.map((l) => base64urlDecode(l.pkEd25519))];
      if (own.some((k) => manifestSignatureValid({ manifest: text, manifestSig: sig, signerEd25519PublicKey: k }))) {
        const parsed = parseMembershipManifest(text);
        const self = parsed.members.some((m) => m.userId === place.userId);
        if (parsed.vaultId === v.vaultId && parsed.signedBy === place.userId && self) return { status: "valid", parsed };
        return { status: "invalid", parsed: null };
      }
    } catch {
      return { status: "invalid", parsed: null };
    }
    return { status: personal ? "invalid" : "unverified", parsed: null };
  }

  /**
   * A cached shared vault's manifest before any request: verified only when it is the one this device last
   * verified (its anchor); anything else waits for the sync's full check.
   */
  private cachedManifest(v: SpaceVaultEntry, place: SpacePlace, secrets: SpaceSecrets, anchor: string | undefined): { status: ManifestStatus; parsed: MembershipManifest | null } {
    if (v.vaultId === place.personalVaultId || !this.sharedManifest) return this.checkManifest(v, place, secrets);
    if (typeof v.manifest === "string" && anchor === v.manifest) {
      try {
        return { status: "valid", parsed: parseMembershipManifest(utf8Decode(base64urlDecode(v.manifest))) };
      } catch {
        return { status: "invalid", parsed: null };
      }
    }
    return { status: "unverified", parsed: null };
  }

  /** Shows what the kv caches hold, before any request; true when a vault list was cached. */
  async loadFromCache(): Promise<boolean> {
    const { secrets, place } = this.held();
    const store = this.host.store;
    const list = entries(await store.getKv(CONTENT_KV.vaultList));
    if (list.length === 0) return false;
    const vaults = new Map<string, VaultState>();
    for (const v of list) vaults.set(v.vaultId, this.state(v));
    this.vaults = vaults;
    const anchors = (await store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
    // A list with no vault this device can open shows nothing: the unlock then waits for the service instead.
    let loaded = false;
    for (const v of list) {
      this.material.set(v.vaultId, keyFingerprint(v));
      const s = vaults.get(v.vaultId)!;
      s.manifest = this.cachedManifest(v, place, secrets, anchors[v.vaultId]);
      if (s.manifest.status === "invalid") continue;
      try {
        await this.loadVaultKey(v, { local: true });
        if (this.key(v.vaultId, epochOf(v)) && (await this.pull(v.vaultId, { local: true }))) loaded = true;
      } catch {
        /* one vault's failure leaves the others; the sync reports it */
      }
      if (!this.stillHeld(secrets)) return false;
    }
    return loaded;
  }

  syncAll(): Promise<void> {
    return this.syncFlight.run(() => this.runSyncAll(false));
  }

  private async runSyncAll(again: boolean): Promise<void> {
    const { secrets, place } = this.held();
    const store = this.host.store;
    const answer = await this.host.gated<{ vaults?: unknown; travelMode?: unknown }>("GET", `/v1/spaces/${enc(place.spaceId)}/vaults`);
    if (!this.stillHeld(secrets)) return;
    if (!isPlainObject(answer) || !Array.isArray(answer.vaults)) throw err("NETWORK", "Malformed answer from the service");
    const list = entries(answer.vaults);
    const travelMode = answer.travelMode === true;
    const missingPersonal = !list.some((v) => v.vaultId === place.personalVaultId);
    if (missingPersonal && !travelMode) this.host.alert("vault_missing", place.personalVaultId);

    const listed = new Set(list.map((v) => v.vaultId));
    const known = new Set([...this.vaults.keys(), ...((await store.getKv<string[]>(CONTENT_KV.knownVaults)) ?? [])]);
    for (const id of known) {
      if (listed.has(id) || (missingPersonal && id === place.personalVaultId)) continue;
      await this.forgetVault(id, { travel: travelMode });
    }
    await store.setKv(CONTENT_KV.knownVaults, list.map((v) => v.vaultId));
    await store.setKv(CONTENT_KV.vaultList, list);
    const next = new Map<string, VaultState>();
    for (const v of list) next.set(v.vaultId, this.state(v, this.vaults.get(v.vaultId)));
    this.vaults = next;

    let parked = false;
    const anchors = (await store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
    for (const v of list) {
      if (!this.stillHeld(secrets)) return;
      const s = next.get(v.vaultId)!;
      const shared = v.vaultId !== place.personalVaultId ? this.sharedManifest : null;
      const checked = shared ? await shared(v, anchors[v.vaultId]).catch((e: unknown) => (isSdkError(e, "NETWORK") ? Promise.reject(e) : null)) : null;
      s.manifest = checked ? { status: checked.status, parsed: checked.parsed, ...(checked.code ? { code: checked.code } : {}) } : this.checkManifest(v, place, secrets);
      if (!this.stillHeld(secrets)) return;
      if (s.manifest.status === "valid" && typeof v.manifest === "string" && anchors[v.vaultId] !== v.manifest) {
        anchors[v.vaultId] = v.manifest;
        await store.setKv(CONTENT_KV.manifestAnchors, anchors);
      }
      if (s.manifest.status === "invalid") {
        this.dropContent(v.vaultId);
        continue;
      }
      const material = keyFingerprint(v);
      const before = this.material.get(v.vaultId);
      if (before !== undefined && before !== material) {
        // Writes sealed under the keys about to go are kept under the space identity first.
        if ((await this.parkOutbox(v.vaultId)) > 0) parked = true;
        this.dropKeys(v.vaultId);
      }
      try {
        await this.loadVaultKey(v);
        this.material.set(v.vaultId, keyFingerprint(v));
        await this.pull(v.vaultId);
      } catch (e) {
        if (!this.stillHeld(secrets)) return;
        // An unreachable service or an answer of the wrong shape says nothing about the key: the sync fails, the view stays.
        if (isSdkError(e, "NETWORK")) throw e;
        this.host.alert("vault_key_invalid", `${v.vaultId}: ${messageOf(e)}`);
        this.dropKeys(v.vaultId);
        this.dropContent(v.vaultId);
      }
    }
    // The entries as the keys were loaded (with the user's own copies stored meanwhile).
    await store.setKv(CONTENT_KV.vaultList, list);
    await this.flushOutbox();
    if (parked) await this.unparkOutbox();
    if (again || !this.migrateManifest) return;
    // Shared vaults whose membership does not verify are signed anew by an owner or admin, then synced once more.
    let migrated = 0;
    for (const v of list) {
      if (!this.stillHeld(secrets)) return;
      if (v.vaultId === place.personalVaultId || next.get(v.vaultId)?.manifest.status !== "unverified" || (v.role !== "owner" && v.role !== "admin")) continue;
      if ((await this.migrateManifest(v.vaultId).catch(() => "skipped")) === "migrated") migrated++;
    }
    if (migrated > 0) await this.runSyncAll(true);
  }

  async syncVault(vaultId: string): Promise<boolean> {
    const v = this.vault(vaultId);
    if (!v || this.vaults.get(vaultId)!.manifest.status === "invalid") return false;
    await this.loadVaultKey(v);
    await this.pull(vaultId);
    await this.flushOutbox();
    return true;
  }

  private dropContent(vaultId: string): void {
    const s = this.vaults.get(vaultId);
    this.memory.delete(vaultId);
    if (!s) return;
    const had = s.logins.size > 0;
    const hadFolders = s.folders.size > 0;
    s.logins = new Map();
    s.folders = new Map();
    if (had) this.host.events.emit("logins.changed", { vaultId });
    if (hadFolders) this.host.events.emit("folders.changed", { vaultId });
  }

  // ---- vault keys ----

  async loadVaultKey(v: SpaceVaultEntry, options: { local?: boolean } = {}): Promise<void> {
    const { secrets, place } = this.held();
    const root = secrets.root;
    const epoch = epochOf(v);
    const at = (keyEpoch: number) => ({ userId: place.userId, spaceId: place.spaceId, vaultId: v.vaultId, keyEpoch });
    const pending = v.state === "rotating" ? v.pendingKey : null;
    if (pending && typeof pending.wrappedVaultKey === "string" && !this.key(v.vaultId, pending.keyEpoch)) {
      try {
        const blob = base64urlDecode(pending.wrappedVaultKey);
        if (isWrapped(blob)) this.setKey(v.vaultId, pending.keyEpoch, unwrapSpaceVaultKey(root, blob, at(pending.keyEpoch)));
        else if (!options.local && typeof pending.wrappedBy === "string") {
          // Another admin started the rotation: the new key came boxed for this user.
          const key = await this.openKeyBox(v.vaultId, pending.wrappedBy, blob, pending.keyEpoch);
          if (this.stillHeld(secrets)) this.setKey(v.vaultId, pending.keyEpoch, key);
          else memzero(key);
        }
      } catch {
        /* the rotation's key waits for the next listing */
      }
    }
    if (this.key(v.vaultId, epoch)) return;
    if (this.vaults.get(v.vaultId)?.manifest.status === "invalid") throw new CryptoError("MANIFEST_INVALID", "manifest not verified");
    if (v.ownKey && v.ownKey.keyEpoch === epoch && typeof v.ownKey.blob === "string") {
      this.setKey(v.vaultId, epoch, unwrapSpaceVaultKey(root, base64urlDecode(v.ownKey.blob), at(epoch)));
      return;
    }
    if (typeof v.wrappedVaultKey !== "string") throw err("VAULT_NOT_FOUND", "no key");
    const wrapped = base64urlDecode(v.wrappedVaultKey);
    let key: Uint8Array;
    if (isWrapped(wrapped)) key = unwrapSpaceVaultKey(root, wrapped, at(epoch));
    else {
      if (options.local) return;
      if (typeof v.wrappedBy !== "string") throw err("VAULT_NOT_FOUND", "no verified identity for the member who shared the key");
      key = await this.openKeyBox(v.vaultId, v.wrappedBy, wrapped, epoch);
    }
    if (!this.stillHeld(secrets)) {
      memzero(key);
      throw locked();
    }
    this.setKey(v.vaultId, epoch, key);
    if (options.local) return;
    const own = { keyEpoch: epoch, blob: base64urlEncode(wrapSpaceVaultKey(root, key, at(epoch))) };
    await this.host.gated("PUT", `/v1/spaces/${enc(place.spaceId)}/vault-keys/${enc(v.vaultId)}`, { ...own, spaceKeysVersion: place.spaceKeysVersion });
    // The copy just stored is what the next listing shows: it is no change of key material.
    v.ownKey = own;
  }

  /** Opens a vault key boxed for this user by another member, checked against the sender's space identity. */
  private async openKeyBox(vaultId: string, senderId: string, wrapped: Uint8Array, keyEpoch: number): Promise<Uint8Array> {
    const { secrets, place } = this.held();
    const sender = await this.memberIdentity?.(vaultId, senderId, 0);
    if (!sender) throw err("VAULT_NOT_FOUND", "no verified identity for the member who shared the key");
    // The box is followed by its sender's 64-byte signature.
    if (wrapped.length <= 64) throw new CryptoError("INVALID_INPUT", "vault key box too short");
    return openVaultKeyBox(secrets.identity, place.userId, { userId: senderId, x25519PublicKey: sender.x25519, ed25519PublicKey: sender.ed25519 }, wrapped.subarray(0, wrapped.length - 64), wrapped.subarray(wrapped.length - 64), { vaultId, keyEpoch });
  }

  // ---- the record cache ----

  async cachedRecords(vaultId: string): Promise<CachedItem[]> {
    return [...(await this.cached(vaultId)).values()];
  }

  private async cached(vaultId: string): Promise<Map<string, CachedItem>> {
    let items = this.memory.get(vaultId);
    if (!items) {
      items = cachedItems(await this.host.store.getKv(CONTENT_KV.items(vaultId)));
      this.memory.set(vaultId, items);
    }
    return items;
  }

  /** Stores accepted records of a vault (the cache is read and written as one list). */
  cacheItems(vaultId: string, items: readonly CachedItem[]): Promise<void> {
    if (items.length === 0) return Promise.resolve();
    return this.cacheLock.run(async () => {
      const cache = await this.cached(vaultId);
      for (const i of items) cache.set(i.itemId, i);
      if (this.bulkDepth > 0) {
        const u = this.unstored.get(vaultId);
        // A cache read again since (a lock, a forgotten vault) no longer holds the earlier records: the pull brings them.
        if (u && u.cache === cache) u.items.push(...items);
        else this.unstored.set(vaultId, { cache, items: [...items] });
        return;
      }
      await this.storeCached(vaultId, cache, items, true);
    });
  }

  /** The list, the highest versions seen and the signed versions of newly accepted records (call it holding the cache lock). */
  private async storeCached(vaultId: string, cache: Map<string, CachedItem>, items: readonly CachedItem[], list: boolean): Promise<void> {
    const store = this.host.store;
    if (list) await store.setKv(CONTENT_KV.items(vaultId), [...cache.values()]);
    if (items.length === 0) return;
    const maxSeen = (await store.getKv<Record<string, number>>(CONTENT_KV.maxSeen(vaultId))) ?? {};
    for (const i of items) maxSeen[i.itemId] = Math.max(maxSeen[i.itemId] ?? 0, i.version);
    await store.setKv(CONTENT_KV.maxSeen(vaultId), maxSeen);
    await rememberSignedVersions(store, vaultId, items.map((i) => ({ itemId: i.itemId, version: i.version, sig: i.sig })));
  }

  /** The records a bulk write holds for the vault whose cache this is, taken out (call it holding the cache lock). */
  private takeUnstored(vaultId: string, cache: Map<string, CachedItem>): CachedItem[] {
    const u = this.unstored.get(vaultId);
    if (!u) return [];
    this.unstored.delete(vaultId);
    return u.cache === cache ? u.items : [];
  }

  /**
   * Runs many batch writes (an import) with the accepted records stored once at the end instead of after each
   * batch: the cache of a vault is one list, and rewriting it for every batch made a large import quadratic.
   * Until then they are in memory, and on the service: a pull meanwhile stores them with its list and before its
   * cursor, and a cache dropped meanwhile (a lock, a forgotten vault) is not written back.
   */
  async bulkWrites<T>(run: () => Promise<T>): Promise<T> {
    this.bulkDepth++;
    try {
      return await run();
    } finally {
      if (--this.bulkDepth === 0 && this.unstored.size > 0) {
        await this.cacheLock.run(async () => {
          for (const vaultId of [...this.unstored.keys()]) {
            const cache = this.memory.get(vaultId);
            const items = cache ? this.takeUnstored(vaultId, cache) : [];
            this.unstored.delete(vaultId);
            if (cache && items.length > 0) await this.storeCached(vaultId, cache, items, true);
          }
        });
      }
    }
  }

  /** Memory, cursor and records of a vault, so that the next pull fetches everything again. */
  async dropCache(vaultId: string): Promise<void> {
    this.memory.delete(vaultId);
    for (const key of [CONTENT_KV.items(vaultId), CONTENT_KV.cursor(vaultId), CONTENT_KV.maxSeen(vaultId)]) await this.host.store.deleteKv(key);
  }

  // ---- pull ----

  /** One pull of a vault at a time; a caller during a pull shares it. */
  pull(vaultId: string, options: { local?: boolean } = {}): Promise<boolean> {
    if (options.local) return this.runPull(vaultId, true);
    const running = this.pulls.get(vaultId);
    if (running) return running;
    const p = this.runPull(vaultId, false).finally(() => this.pulls.delete(vaultId));
    this.pulls.set(vaultId, p);
    return p;
  }

  private async runPull(vaultId: string, local: boolean): Promise<boolean> {
    const { secrets } = this.held();
    const store = this.host.store;
    let pageHadRecords = false;
    if (!local) {
      await this.cacheLock.run(async () => {
        const cache = await this.cached(vaultId);
        const startCursor = await store.getKv<string>(CONTENT_KV.cursor(vaultId));
        const maxSeen = (await store.getKv<Record<string, number>>(CONTENT_KV.maxSeen(vaultId))) ?? {};
        let cursor = typeof startCursor === "string" ? startCursor : null;
        let raised = false;
        const accepted: CachedItem[] = [];
        const list = (since: string | null) => this.host.gated("GET", `/v1/vaults/${enc(vaultId)}/items` + (since ? `?since=${enc(since)}` : ""));
        for await (const next of pagesSince(list, cursor)) {
          for (const item of next.page.items) {
            const held = cache.get(item.itemId) ?? null;
            const seen = Math.max(maxSeen[item.itemId] ?? 0, held?.version ?? 0);
            const verdict = judgeReceived(held, seen, item);
            if (verdict.kind === "rollback" || verdict.kind === "equivocation") {
              this.host.alert(verdict.kind, `${vaultId}/${item.itemId}: ${verdict.detail}`);
              continue;
            }
            if (verdict.kind === "same") continue;
            const kept = this.toCached(item);
            cache.set(item.itemId, kept);
            accepted.push(kept);
            if (item.version > (maxSeen[item.itemId] ?? 0)) {
              maxSeen[item.itemId] = item.version;
              raised = true;
            }
          }
          if (next.page.items.length > 0) pageHadRecords = true;
          cursor = next.cursor;
        }
        // What a bulk write holds back goes into the list with the pull's records, before the cursor passes them.
        const unstored = this.takeUnstored(vaultId, cache);
        if (accepted.length > 0 || unstored.length > 0) {
          await store.setKv(CONTENT_KV.items(vaultId), [...cache.values()]);
          await rememberSignedVersions(store, vaultId, accepted.map((i) => ({ itemId: i.itemId, version: i.version, sig: i.sig })));
        }
        if (raised) await store.setKv(CONTENT_KV.maxSeen(vaultId), maxSeen);
        await this.storeCached(vaultId, cache, unstored, false);
        if (cursor !== startCursor && cursor !== null) await store.setKv(CONTENT_KV.cursor(vaultId), cursor);
      });
    }
    if (!this.stillHeld(secrets)) return false;
    await activity(local ? "pw.decrypt(cache)" : "pw.decrypt(sync)", () => this.decryptPass(vaultId, secrets, pageHadRecords, local));
    return true;
  }

  private toCached(item: ServerItem): CachedItem {
    const out: CachedItem = { itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch, deleted: item.deleted, blob: item.blob, seq: item.seq ?? 0 };
    if (item.sig) out.sig = item.sig as ItemAttestation;
    return out;
  }

  /** The cached records overlaid by the writes still waiting in the outbox, which show as pending. */
  private async effective(vaultId: string): Promise<{ item: CachedItem; pending: boolean }[]> {
    const out = new Map<string, { item: CachedItem; pending: boolean }>();
    for (const item of (await this.cached(vaultId)).values()) out.set(item.itemId, { item, pending: false });
    for (const e of await this.outbox.entries()) {
      if (e.vaultId !== vaultId) continue;
      const b = e.body;
      const item: CachedItem = { itemId: e.itemId, version: b.version, keyEpoch: b.keyEpoch, deleted: b.deleted, blob: b.blob, seq: 0 };
      if (b.sig) item.sig = b.sig;
      out.set(e.itemId, { item, pending: true });
    }
    return [...out.values()];
  }

  private async decryptPass(vaultId: string, secrets: SpaceSecrets, pageHadRecords: boolean, local = false): Promise<void> {
    const s = this.vaults.get(vaultId);
    if (!s) return;
    const changes: HeldChanges = { logins: new Set(), folders: new Set() };
    const passes = this.passes.get(vaultId) ?? new Set<HeldChanges>();
    this.passes.set(vaultId, passes.add(changes));
    try {
      await this.decryptInto(vaultId, s, changes, secrets, pageHadRecords, local);
    } finally {
      passes.delete(changes);
      if (passes.size === 0 && this.passes.get(vaultId) === passes) this.passes.delete(vaultId);
    }
  }

  /** Per vault, what this device wrote to the held view while a pass over it runs: the pass read the store before. */
  private readonly passes = new Map<string, Set<HeldChanges>>();

  private heldChanged(vaultId: string, kind: keyof HeldChanges, id: string): void {
    for (const c of this.passes.get(vaultId) ?? []) c[kind].add(id);
  }

  private async decryptInto(vaultId: string, s: VaultState, changes: HeldChanges, secrets: SpaceSecrets, pageHadRecords: boolean, local: boolean): Promise<void> {
    const records = await this.effective(vaultId);
    const signed = await signedVersions(this.host.store, vaultId);
    const role = await this.roleReader(vaultId);
    // A login kept from the last pass keeps its verdict, unless that said nothing yet (no key, no manifest).
    const kept = (item: CachedItem, pending: boolean): LoginEntry | null => {
      const old = s.logins.get(item.itemId);
      return old && old.version === item.version && old.keyEpoch === item.keyEpoch && old.pending === pending && sameAttestation(this.loginSigs.get(old), item.sig) ? old : null;
    };
    const folderKept = (item: CachedItem, pending: boolean) => {
      const f = s.folders.get(item.itemId);
      return !!f && f.version === item.version && f.keyEpoch === item.keyEpoch && f.pending === pending;
    };
    // The records whose verdict this pass works out: new ones and those whose verdict is still open.
    const judged = records.filter(({ item, pending }) => !pending && !item.deleted && !folderKept(item, pending) && (kept(item, pending)?.signature.state ?? "unverifiable") === "unverifiable");
    const keys = await this.signerKeys(vaultId, judged.map(({ item }) => item), local);
    if (!this.stillHeld(secrets)) return;
    const logins = new Map<string, LoginEntry>();
    const folders = new Map(s.folders);
    let changed = false;
    let folderChanged = false;
    // Opening and checking thousands of logins is more than a frame: the page gets its turn in between.
    const pause = pacer();
    for (const { item, pending } of records) {
      if (await pause()) {
        if (!this.stillHeld(secrets)) return;
      }
      const id = item.itemId;
      if (item.deleted) {
        if (folders.delete(id)) folderChanged = true;
        continue;
      }
      const key = this.key(vaultId, item.keyEpoch);
      if (!key) continue;
      const old = kept(item, pending);
      if (old) {
        const again = old.signature.state === "unverifiable" ? this.classify(vaultId, item, signed[id] ?? null, role, keys) : null;
        if (!again || (again.state === old.signature.state && again.code === old.signature.code)) {
          logins.set(id, old);
          continue;
        }
        const entry: LoginEntry = { ...old, signature: again };
        this.loginSigs.set(entry, item.sig);
        logins.set(id, entry);
        changed = true;
        continue;
      }
      if (folderKept(item, pending)) continue;
      try {
        const rec = openRecord(key, { vaultId, itemId: id, version: item.version, keyEpoch: item.keyEpoch }, item.blob);
        if (!rec) continue;
        if (rec.kind === "folder") {
          if (rec.deleted) {
            if (folders.delete(id)) folderChanged = true;
          } else {
            folders.set(id, { version: item.version, keyEpoch: item.keyEpoch, record: rec.record, pending });
            folderChanged = true;
          }
          continue;
        }
        if (rec.deleted) continue;
        const signature = pending ? ownVerdict(this.held().place.userId, typeof item.sig?.signedAt === "string" ? item.sig.signedAt : "") : this.classify(vaultId, item, signed[id] ?? null, role, keys);
        const entry: LoginEntry = { vaultId, itemId: id, version: item.version, keyEpoch: item.keyEpoch, login: this.readLogin(rec.record), pending, signature };
        this.loginSigs.set(entry, item.sig);
        logins.set(id, entry);
        changed = true;
      } catch {
        this.host.alert("item_invalid", `${vaultId}/${id}`);
      }
    }
    if (!this.stillHeld(secrets)) return;
    // A login or folder written meanwhile is newer than what the pass read.
    for (const id of changes.logins) {
      const now = s.logins.get(id);
      if (now) logins.set(id, now);
      else logins.delete(id);
    }
    for (const id of changes.folders) {
      const now = s.folders.get(id);
      if (now) folders.set(id, now);
      else folders.delete(id);
    }
    for (const id of s.logins.keys()) if (!logins.has(id)) changed = true;
    for (const id of s.folders.keys()) if (!folders.has(id)) folderChanged = true;
    s.logins = logins;
    s.folders = folders;
    if (changed || pageHadRecords) this.host.events.emit("logins.changed", { vaultId });
    if (folderChanged) this.host.events.emit("folders.changed", { vaultId });
  }

  /** The signature each held login was classified from, so an unchanged one is not classified again. */
  private readonly loginSigs = new WeakMap<LoginEntry, unknown>();

  // ---- signatures ----

  /** The role of a signer at an epoch: the account in its personal vault, else the verified manifest's roster. */
  private async roleReader(vaultId: string): Promise<(keyEpoch: number, userId: string) => RoleAnswer> {
    const place = this.host.place();
    if (!place) return () => "unknown";
    if (vaultId === place.personalVaultId) return personalVaultRole(place.userId);
    const manifest = this.vaults.get(vaultId)?.manifest.parsed;
    if (!manifest) return () => "unknown";
    const roster = await rosterAt(this.host.store, vaultId, manifest);
    return (keyEpoch, userId) => roleAtEpoch(roster, manifest, keyEpoch, userId);
  }

  /** The keys the signers of these records sign with: this user's own identity chain, and other members' from sharing. */
  private async signerKeys(vaultId: string, items: readonly CachedItem[], local: boolean): Promise<Map<string, readonly VersionedSignerKey[]>> {
    const { secrets, place } = this.held();
    const ids = new Set(items.flatMap((i) => attestationAuthors(i.sig)));
    const out = new Map<string, readonly VersionedSignerKey[]>();
    if (ids.delete(place.userId)) {
      const older = place.identityChain.filter((l) => l.identityVersion !== place.identityVersion);
      out.set(place.userId, [{ ed25519: secrets.identity.ed25519PublicKey, identityVersion: place.identityVersion, verified: true }, ...older.map((l) => ({ ed25519: base64urlDecode(l.pkEd25519), identityVersion: l.identityVersion, verified: true }))]);
    }
    // In the personal vault nobody else signs.
    if (ids.size === 0 || vaultId === place.personalVaultId || !this.memberSignerKeys) return out;
    const others = await this.memberSignerKeys(vaultId, [...ids], local).catch(() => new Map<string, readonly VersionedSignerKey[]>());
    for (const [id, k] of others) out.set(id, k);
    return out;
  }

  private classify(vaultId: string, item: CachedItem, signedSeen: number | null, role: (keyEpoch: number, userId: string) => RoleAnswer, keys: ReadonlyMap<string, readonly VersionedSignerKey[]>): SignatureVerdict {
    const { place } = this.held();
    const verdict = classifyItemSignature({
      ctx: { space: "passwords", vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch, blob: item.blob },
      sig: item.sig,
      signedSeen,
      selfId: place.userId,
      key: signerKeyReader(keys),
      role,
    });
    if (verdict.state === "invalid") this.host.alert("item_signature_invalid", `${vaultId}/${item.itemId}: ${verdict.code} v${item.version}`);
    return verdict;
  }

  /** The verdict of a held record's signature, as the pull classified it. */
  async classifyRecord(vaultId: string, item: CachedItem): Promise<SignatureVerdict> {
    const signed = await signedVersions(this.host.store, vaultId);
    const keys = await this.signerKeys(vaultId, [item], false);
    return this.classify(vaultId, item, signed[item.itemId] ?? null, await this.roleReader(vaultId), keys);
  }

  signRecord(ctx: { vaultId: string; itemId: string; version: number; keyEpoch: number; blob: string }, reason: ItemSignatureReason = "write", prev?: ItemSignature): ItemAttestation | undefined {
    const secrets = this.host.secrets();
    const place = this.host.place();
    if (!secrets || !place) return undefined;
    return signItem(secrets.identity, { space: "passwords", ...ctx }, { authorId: place.userId, identityVersion: place.identityVersion, signedAt: new Date(this.host.now()).toISOString() }, { reason, ...(prev ? { prev } : {}) });
  }

  // ---- what the rest of the space reads ----

  logins(vaultId?: string): LoginEntry[] {
    const out: LoginEntry[] = [];
    for (const [id, s] of this.vaults) if (vaultId === undefined || id === vaultId) out.push(...s.logins.values());
    return out;
  }

  login(vaultId: string, itemId: string): LoginEntry | null {
    return this.vaults.get(vaultId)?.logins.get(itemId) ?? null;
  }

  folders(vaultId: string): Map<string, FolderEntry> {
    return this.vaults.get(vaultId)?.folders ?? new Map();
  }

  manifestOf(vaultId: string): { status: ManifestStatus; parsed: MembershipManifest | null; code?: string } | null {
    return this.vaults.get(vaultId)?.manifest ?? null;
  }

  /** The name record of a vault, cached per name blob; null when it does not open. */
  vaultName(v: SpaceVaultEntry): NameRecord | null {
    if (typeof v.nameBlob !== "string") return null;
    if (this.names.has(v.nameBlob)) return this.names.get(v.nameBlob)!;
    const n = openVaultName(v.vaultId, v.nameBlob, (epoch) => this.key(v.vaultId, epoch));
    if (n) this.names.set(v.nameBlob, n);
    return n;
  }

  /** A local change to the held view (a written login or folder). */
  holdLogin(entry: LoginEntry): void {
    const s = this.vaults.get(entry.vaultId);
    if (!s) return;
    s.logins.set(entry.itemId, entry);
    this.heldChanged(entry.vaultId, "logins", entry.itemId);
    this.host.events.emit("logins.changed", { vaultId: entry.vaultId });
  }

  releaseLogin(vaultId: string, itemId: string): void {
    this.heldChanged(vaultId, "logins", itemId);
    if (this.vaults.get(vaultId)?.logins.delete(itemId)) this.host.events.emit("logins.changed", { vaultId });
  }

  /** A batch's written logins held and its deleted ones let go, told once: a page reads the vault again per event. */
  holdLogins(vaultId: string, held: readonly LoginEntry[], released: readonly string[]): void {
    const s = this.vaults.get(vaultId);
    if (!s) return;
    let changed = false;
    for (const entry of held) {
      s.logins.set(entry.itemId, entry);
      this.heldChanged(vaultId, "logins", entry.itemId);
      changed = true;
    }
    for (const itemId of released) {
      this.heldChanged(vaultId, "logins", itemId);
      if (s.logins.delete(itemId)) changed = true;
    }
    if (changed) this.host.events.emit("logins.changed", { vaultId });
  }

  holdFolder(vaultId: string, folderId: string, entry: FolderEntry | null): void {
    const s = this.vaults.get(vaultId);
    if (!s) return;
    if (entry) s.folders.set(folderId, entry);
    else s.folders.delete(folderId);
    this.heldChanged(vaultId, "folders", folderId);
    this.host.events.emit("folders.changed", { vaultId });
    this.host.events.emit("logins.changed", { vaultId });
  }

  // ---- writes ----

  async auditLabelFor(vaultId: string, itemId: string | undefined, text: string, kind?: AuditLabelKind): Promise<AuditLabel | undefined> {
    const v = this.vault(vaultId);
    const sealer = this.host.auditLabels();
    if (!v || v.type !== "team" || typeof v.orgId !== "string" || !sealer) return undefined;
    return sealer.seal(v.orgId, vaultId, itemId ?? vaultId, text, kind);
  }

  private sealWrite(v: SpaceVaultEntry, itemId: string, baseVersion: number, deleted: boolean, seal: RecordSeal, reason?: ItemSignatureReason, prev?: ItemSignature): RecordWrite {
    const keyEpoch = this.writeEpoch(v);
    const key = this.key(v.vaultId, keyEpoch);
    if (!key) throw err("LOCKED", "Vault key not loaded");
    const version = baseVersion + 1;
    const blob = sealRecord(key, { vaultId: v.vaultId, itemId, version, keyEpoch }, seal, this.host.blobMax());
    const body: RecordWrite = { baseVersion, version, keyEpoch, deleted, blob };
    const sig = this.signRecord({ vaultId: v.vaultId, itemId, version, keyEpoch, blob }, reason, prev);
    if (sig) body.sig = sig;
    return body;
  }

  private writeError(vaultId: string, itemId: string, e: unknown): unknown {
    if (isApiError(e, "ROLE")) {
      this.host.events.emit("writeRejected", { vaultId, itemId, code: "ROLE" });
      return err("ROLE", "Your role cannot change this vault");
    }
    if (isApiError(e, "PURPOSE_NOT_ALLOWED")) return err("UNSUPPORTED_ITEM", "Record not allowed in this vault kind");
    return e;
  }

  async putRecord(vaultId: string, itemId: string, baseVersion: number, deleted: boolean, seal: RecordSeal, options: { online?: boolean; auditLabel?: AuditLabel; reason?: ItemSignatureReason; prev?: ItemSignature } = {}): Promise<PutResult> {
    const { place } = this.held();
    const v = this.vault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Not a passwords vault");
    // A write on top of one still queued replaces it: the service has the queued write's base.
    const queued = (await this.outbox.entries()).find((e) => e.vaultId === vaultId && e.itemId === itemId);
    const base = queued && baseVersion === queued.body.version ? queued.body.baseVersion : baseVersion;
    const body = this.sealWrite(v, itemId, base, deleted, seal, options.reason, options.prev);
    if (options.auditLabel !== undefined) body.auditLabel = options.auditLabel;
    const signedAt = body.sig?.signedAt ?? new Date(this.host.now()).toISOString();
    const pending = (version: number, keyEpoch: number, superseded: boolean): PutResult => ({ version, keyEpoch, pending: true, signature: ownVerdict(place.userId, signedAt), ...(superseded ? { superseded: true as const } : {}) });
    if (queued) {
      const older = (await this.queue([{ vaultId, itemId, body }])).size > 0;
      await this.flushOutbox();
      const still = (await this.outbox.entries()).find((e) => e.vaultId === vaultId && e.itemId === itemId);
      const now = (await this.cached(vaultId)).get(itemId);
      if (older || still || !now) return pending(still?.body.version ?? body.version, still?.body.keyEpoch ?? body.keyEpoch, older);
      return { version: now.version, keyEpoch: now.keyEpoch, pending: false, signature: ownVerdict(place.userId, signedAt) };
    }
    let answer: { version?: unknown; seq?: unknown } | undefined;
    try {
      answer = await this.host.gated<{ version?: unknown; seq?: unknown }>("PUT", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}`, body);
    } catch (e) {
      if (isSdkError(e, "NETWORK") && !options.online) {
        // Two saves of one record can fail in either order: the later-stamped one stays queued.
        const older = (await this.queue([{ vaultId, itemId, body }])).size > 0;
        return pending(body.version, body.keyEpoch, older);
      }
      throw this.writeError(vaultId, itemId, e);
    }
    const version = typeof answer?.version === "number" ? answer.version : body.version;
    await this.cacheItems(vaultId, [this.written(itemId, body, version, 0)]);
    return { version, keyEpoch: body.keyEpoch, pending: false, signature: ownVerdict(place.userId, signedAt) };
  }

  /** Queues writes; a write never takes the place of a later-stamped one of the same record. The writes left out. */
  private queue(entries: readonly OutboxEntry[]): Promise<Set<OutboxEntry>> {
    return this.outbox.put(entries, (held, incoming) => this.core.mayReplace(held.vaultId, held.itemId, held.body, incoming.body));
  }

  private written(itemId: string, body: RecordWrite, version: number, seq: number): CachedItem {
    const out: CachedItem = { itemId, version, keyEpoch: body.keyEpoch, deleted: body.deleted, blob: body.blob, seq };
    if (body.sig) out.sig = body.sig;
    return out;
  }

  async putRecords(vaultId: string, writes: readonly BatchWrite[], progress?: (done: number) => void, signal?: AbortSignal): Promise<WriteResult[]> {
    if (writes.length === 0) return [];
    const v = this.vault(vaultId);
    const epoch = v ? this.writeEpoch(v) : 0;
    if (!v || !this.key(vaultId, epoch)) {
      progress?.(writes.length);
      return writes.map(() => ({ ok: false as const, code: v ? "LOCKED" : "VAULT_NOT_FOUND" }));
    }
    const sealed: (RecordWrite & { itemId: string })[] = [];
    // Sealing and signing a batch is tens of milliseconds: the page gets its turn in between.
    const pause = pacer();
    for (const w of writes) {
      await pause();
      const body = this.sealWrite(v, w.itemId, w.baseVersion, w.deleted, w.seal);
      const label = w.label === undefined ? undefined : await this.auditLabelFor(vaultId, w.itemId, w.label);
      if (label !== undefined) body.auditLabel = label;
      sealed.push({ itemId: w.itemId, ...body });
    }
    const results = new Map<string, WriteResult>();
    const accepted: CachedItem[] = [];
    const queued: OutboxEntry[] = [];
    let done = 0;
    await inFlight(cutBatches(sealed), BATCHES_IN_FLIGHT, async (batch) => {
      if (signal?.aborted) {
        for (const w of batch) results.set(w.itemId, { ok: false, code: "ABORTED" });
      } else {
        try {
          const answer = await this.host.gated<{ results?: unknown }>("POST", `/v1/vaults/${enc(vaultId)}/items:batch`, { writes: batch });
          const list = isPlainObject(answer) && Array.isArray(answer.results) ? answer.results.filter(isPlainObject) : [];
          for (const w of batch) {
            const r = list.find((x) => x.itemId === w.itemId);
            if (!r) results.set(w.itemId, { ok: false, code: "ERROR" });
            else if (r.status === "ok") {
              const version = typeof r.version === "number" ? r.version : w.version;
              results.set(w.itemId, { ok: true, version, keyEpoch: w.keyEpoch, pending: false });
              accepted.push(this.written(w.itemId, w, version, typeof r.seq === "number" ? r.seq : 0));
            } else results.set(w.itemId, { ok: false, code: batchStatusCode(String(r.status), r.code) });
          }
        } catch (e) {
          if (isSdkError(e, "NETWORK")) {
            for (const { itemId, ...body } of batch) {
              queued.push({ vaultId, itemId, body });
              results.set(itemId, { ok: true, version: body.version, keyEpoch: body.keyEpoch, pending: true });
            }
          } else {
            const code = codeOf(this.writeError(vaultId, batch[0]!.itemId, e));
            for (const w of batch) results.set(w.itemId, { ok: false, code });
          }
        }
      }
      done += batch.length;
      progress?.(done);
    });
    await this.cacheItems(vaultId, accepted);
    if (queued.length) await this.queue(queued);
    return sealed.map((w) => results.get(w.itemId)!);
  }

  // ---- the outbox ----

  /** Sends every queued write; a flush asked for during one runs once more after it. */
  flushOutbox(): Promise<number> {
    return this.flushFlight.run(() => this.runFlush());
  }

  private async runFlush(): Promise<number> {
    const secrets = this.host.secrets();
    if (!secrets) return (await this.outbox.entries()).length;
    const touched = new Set<string>();
    for (let pass = 0; pass < MAX_FLUSH_PASSES; pass++) {
      const list = await this.outbox.entries();
      if (list.length === 0) break;
      let again = false;
      let offline = false;
      for (const sent of list) {
        if (!this.stillHeld(secrets)) break;
        const outcome = await this.sendQueued(sent);
        if (outcome !== "offline") touched.add(sent.vaultId);
        if (outcome === "again") again = true;
        if (outcome === "offline") {
          offline = true;
          break;
        }
      }
      if (!again || offline) break;
    }
    // What was sent or dropped no longer shows as pending.
    for (const vaultId of touched) if (this.stillHeld(secrets) && this.hasVault(vaultId)) await this.decryptPass(vaultId, secrets, false);
    return (await this.outbox.entries()).length;
  }

  /** One queued write and its answer, acted on against the entry as it is when the answer arrives. */
  private async sendQueued(sent: OutboxEntry): Promise<"done" | "again" | "offline"> {
    const { vaultId, itemId } = sent;
    let reply: { version?: unknown } | undefined;
    let failure: unknown = null;
    try {
      reply = await this.host.gated<{ version?: unknown }>("PUT", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}`, sent.body);
    } catch (e) {
      failure = e;
    }
    // Only the service refuses a write: no network, or a lock on the way, keeps it for the next flush.
    if (failure && !(failure instanceof ApiError)) return "offline";
    let answer: WriteAnswer;
    if (!failure) {
      const version = typeof reply?.version === "number" ? reply.version : sent.body.version;
      await this.cacheItems(vaultId, [this.written(itemId, sent.body, version, 0)]);
      answer = { kind: "accepted", version };
    } else if (isApiError(failure, "KEY_EPOCH_STALE")) {
      const target = (failure as { details?: { keyEpoch?: unknown } }).details?.keyEpoch;
      answer = { kind: "stale", keyEpoch: typeof target === "number" ? target : null };
    } else if (isApiError(failure, "VERSION_CONFLICT")) {
      // A conflict is decided against the service's current copy, read before the outbox is held.
      await this.pull(vaultId).catch(() => false);
      answer = { kind: "conflict", current: (await this.cached(vaultId)).get(itemId) ?? null };
    } else answer = { kind: "refused", code: isApiError(failure, "ROLE") ? "ROLE" : codeOf(failure) };
    return this.outbox.update(async ({ outbox }) => {
      const i = outbox.findIndex((e) => sameRecord(e, sent));
      const entry = i >= 0 ? outbox[i]! : null;
      const s = await this.core.settle(vaultId, itemId, sent.body, entry?.body ?? null, answer);
      // A lost conflict is told as the refusal it is: the service keeps the later edit.
      const code = s.rejected ?? (s.lost ? "VERSION_CONFLICT" : null);
      if (code) this.host.events.emit("writeRejected", { vaultId, itemId, code });
      switch (s.kind) {
        case "drop":
          outbox.splice(i, 1);
          return "done";
        case "resend":
          outbox[i] = { vaultId, itemId, body: asWrite(s.body) };
          return "again";
        case "next":
          return "again";
        default:
          return "done";
      }
    });
  }

  /** The service's copy in a conflict, opened with the vault key; one this device cannot read stands. */
  private readRemote(vaultId: string, itemId: string, current: { version: number; keyEpoch: number; blob: string }): RemoteState<PasswordsRecord> {
    const k = this.key(vaultId, current.keyEpoch);
    try {
      const rec = k ? openRecord(k, { vaultId, itemId, version: current.version, keyEpoch: current.keyEpoch }, current.blob) : null;
      return rec ? { state: "good", rec } : { state: "unsupported" };
    } catch {
      return { state: "invalid" };
    }
  }

  /** Re-seals the queued writes (of one vault, or all) under the space identity, so a key change cannot strand them. */
  async parkOutbox(vaultId?: string): Promise<number> {
    const secrets = this.host.secrets();
    const place = this.host.place();
    if (!secrets || !place) return 0;
    return this.outbox.update(({ outbox, parked }) => {
      let moved = 0;
      for (const e of [...outbox]) {
        if (vaultId !== undefined && e.vaultId !== vaultId) continue;
        const key = this.key(e.vaultId, e.body.keyEpoch);
        const kind = kindOfBlob(e.body.blob);
        if (!key || !kind) continue;
        let rec: PasswordsRecord | null;
        try {
          rec = openRecord(key, { vaultId: e.vaultId, itemId: e.itemId, version: e.body.version, keyEpoch: e.body.keyEpoch }, e.body.blob);
        } catch {
          rec = null;
        }
        if (!rec) continue;
        const at = { vaultId: e.vaultId, itemId: e.itemId, identityVersion: place.identityVersion };
        const next = { ...at, deleted: e.body.deleted, kind, sealed: sealParked(secrets.identity.x25519SecretKey, at, rec.record) };
        const i = parked.findIndex((p) => sameRecord(p, e));
        if (i >= 0) parked[i] = next;
        else parked.push(next);
        outbox.splice(outbox.indexOf(e), 1);
        moved++;
      }
      return moved;
    });
  }

  /**
   * Writes the parked writes again on top of the cached version of each record, when they
   * win against it by the same rules as every other conflict; the number restored.
   */
  async unparkOutbox(): Promise<number> {
    const secrets = this.host.secrets();
    const place = this.host.place();
    if (!secrets || !place) return 0;
    const parked = await this.outbox.parked();
    const settled: typeof parked = [];
    const restoredIn = new Set<string>();
    let restored = 0;
    for (const p of parked) {
      const reject = (code: string) => {
        settled.push(p);
        this.host.events.emit("writeRejected", { vaultId: p.vaultId, itemId: p.itemId, code });
      };
      const record = p.identityVersion === place.identityVersion ? openParked(secrets.identity.x25519SecretKey, p, p.sealed) : null;
      if (!record) {
        reject("KEY_EPOCH_STALE");
        continue;
      }
      if (!this.hasVault(p.vaultId)) {
        reject("VAULT_NOT_FOUND");
        continue;
      }
      const local = decodedRecord(p.kind, record);
      const label = p.kind === "folder" ? String(record.name ?? this.folders(p.vaultId).get(p.itemId)?.record.name ?? "") : undefined;
      const auditLabel = label === undefined ? undefined : await this.auditLabelFor(p.vaultId, p.itemId, label);
      // A cache older than the service (a conflict) is pulled once, and the write decided again.
      for (let attempt = 0; ; attempt++) {
        const cached = (await this.cached(p.vaultId)).get(p.itemId) ?? null;
        const decided = this.core.decide(local, cached ? this.readRemote(p.vaultId, p.itemId, cached) : { state: "none" });
        if (decided.winner === "same") {
          // Its answer was lost before the key change: the service has it already.
          settled.push(p);
          break;
        }
        if (decided.winner === "remote") {
          reject("VERSION_CONFLICT");
          break;
        }
        try {
          const r = await this.putRecord(p.vaultId, p.itemId, cached?.version ?? 0, p.deleted, { kind: p.kind, record }, { online: true, ...(auditLabel === undefined ? {} : { auditLabel }) });
          settled.push(p);
          restored++;
          restoredIn.add(p.vaultId);
          if (p.kind === "folder") this.holdFolder(p.vaultId, p.itemId, p.deleted ? null : { version: r.version, keyEpoch: r.keyEpoch, record, pending: false });
          else if (p.deleted) this.releaseLogin(p.vaultId, p.itemId);
          else this.vaults.get(p.vaultId)?.logins.set(p.itemId, { vaultId: p.vaultId, itemId: p.itemId, version: r.version, keyEpoch: r.keyEpoch, login: this.readLogin(record), pending: false, signature: r.signature });
        } catch (e) {
          if (isApiError(e, "VERSION_CONFLICT") && attempt === 0 && (await this.pull(p.vaultId).catch(() => false))) continue;
          if (!isSdkError(e, "NETWORK")) reject(codeOf(e));
        }
        break;
      }
    }
    if (settled.length) await this.outbox.update(({ parked: now }) => void now.splice(0, now.length, ...now.filter((x) => !settled.some((s) => sameRecord(s, x) && s.sealed === x.sealed))));
    for (const vaultId of restoredIn) this.host.events.emit("logins.changed", { vaultId });
    return restored;
  }

  // ---- forgetting ----

  /**
   * Drops a vault from this device. Its rollback floors (the highest versions and the signed versions seen)
   * stay unless the vault is confirmed `gone` (deleted by this device): a vault the service only left out
   * of a listing, or hid during travel mode, may be listed again, and must not come back older.
   */
  async forgetVault(vaultId: string, options: { travel?: boolean; gone?: boolean } = {}): Promise<void> {
    const store = this.host.store;
    const s = this.vaults.get(vaultId);
    const hadLogins = !!s && s.logins.size > 0;
    this.vaults.delete(vaultId);
    this.memory.delete(vaultId);
    this.material.delete(vaultId);
    this.dropKeys(vaultId);
    if (s?.entry.nameBlob) this.names.delete(s.entry.nameBlob);
    for (const key of [CONTENT_KV.items(vaultId), CONTENT_KV.cursor(vaultId)]) await store.deleteKv(key);
    if (options.gone) {
      await store.deleteKv(CONTENT_KV.maxSeen(vaultId));
      await forgetItemSignatures(store, vaultId);
    }
    const list = entries(await store.getKv(CONTENT_KV.vaultList));
    if (list.some((v) => v.vaultId === vaultId)) await store.setKv(CONTENT_KV.vaultList, list.filter((v) => v.vaultId !== vaultId));
    const known = (await store.getKv<string[]>(CONTENT_KV.knownVaults)) ?? [];
    if (known.includes(vaultId)) await store.setKv(CONTENT_KV.knownVaults, known.filter((id) => id !== vaultId));
    if (options.travel) {
      const anchors = (await store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
      if (vaultId in anchors) {
        delete anchors[vaultId];
        await store.setKv(CONTENT_KV.manifestAnchors, anchors);
      }
      await this.outbox.update(({ outbox, parked }) => {
        outbox.splice(0, outbox.length, ...outbox.filter((e) => e.vaultId !== vaultId));
        parked.splice(0, parked.length, ...parked.filter((p) => p.vaultId !== vaultId));
      });
      const exposed = await store.getKv<unknown>(CONTENT_KV.exposed);
      if (isPlainObject(exposed) && vaultId in exposed) {
        delete exposed[vaultId];
        await store.setKv(CONTENT_KV.exposed, exposed);
      }
    }
    if (hadLogins) this.host.events.emit("logins.changed", { vaultId });
  }

  /**
   * Every local trace of the space's vaults but their rollback floors (a reset): the highest
   * versions seen, the signed versions and the manifest anchors stay, since a vault's records
   * never go back whichever space lists it, and a reset the service only claimed must not
   * open the way to replays.
   */
  async forgetAll(personalVaultId: string | null): Promise<void> {
    const store = this.host.store;
    const known = new Set([...((await store.getKv<string[]>(CONTENT_KV.knownVaults)) ?? []), ...this.vaults.keys()]);
    if (personalVaultId) known.add(personalVaultId);
    for (const id of known) for (const key of [CONTENT_KV.items(id), CONTENT_KV.cursor(id)]) await store.deleteKv(key);
    for (const key of [CONTENT_KV.knownVaults, CONTENT_KV.travelPurgedSince]) await store.deleteKv(key);
    this.wipe();
  }

  /** Ids for new records and folders. */
  newId(): string {
    return randomId();
  }
}
