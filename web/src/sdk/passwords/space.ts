import type { AuditLabel, AuditLabelKind } from "../api/schema";
import type { ApiClient, FetchFn } from "../api/api_client";
import { SdkError, isApiError, isPlainObject } from "../api/errors";
import { randomId } from "../api/random";
import { EventEmitter } from "../client/events";
import {
  CryptoError,
  base64urlDecode,
  base64urlEncode,
  certifySpaceIdentity,
  derivePasswordKeyAsync,
  disposeIdentity,
  disposeSpaceWrapper,
  hkdf,
  initCrypto,
  isCryptoError,
  kitWrapper,
  memzero,
  newIdentity,
  newKdfSalt,
  newRandomKey,
  newSpaceRoot,
  openRootWrapper,
  passkeyWrapper,
  passwordWrapper,
  randomBytes,
  sealRootWrapper,
  sealSpaceRecoveryBundle,
  signGrantRequest,
  signMembershipManifest,
  signSpaceMeta,
  signWrapperProof,
  spaceAuthKeys,
  spacePrfInput,
  spaceWrapperId,
  unwrapSpaceIdentity,
  utf8Encode,
  verifySpaceIdentityChain,
  verifySpaceMeta,
  wrapSpaceIdentity,
  wrapSpaceVaultKey,
  type Identity,
  type ManifestMember,
  type SpaceMode,
  type SpaceWrapper,
  type WrapperKind,
} from "../crypto";
import { disposeKitKeys, formatKitCode, kitKeys, kitLastBlock, parseKitCode } from "../recovery/kit";
import { recoveryWrapKey, unwrapRecoveryKey } from "../recovery/social";
import type { Scheduler } from "../session/core";
import type { LocalStore } from "../store/local_store";
import { spaceFlags, repromptDays, type ConfigValues, type SpaceFlags } from "./flags";
import { SpaceLock, type SpaceLockCounters, type SpaceLockReason, type SpaceUnlockMethod } from "./space_lock";
import { blobMaxOf, type RecordSeal } from "./records";
import { SpaceContent, type AuditLabelSealer, type BatchWrite, type CachedItem, type ContentHost, type LoginEntry, type PutResult, type SpacePlace, type SpaceVaultEntry, type VaultSummary, type WriteResult } from "./space_content";
import { chainEntry, chainLink, metaOf, parseSpaceDescription, wrapperOf, type SpaceDescription, type SpaceWrapperEntry } from "./space_meta";
import { SpaceVaultOps } from "./space_vault_ops";
import type { ProgressFn } from "./attachment_file";
import { SpaceAttachments, type AttachmentFile } from "./space_attachments";
import { SpaceSharing, type ShareLinkOptions } from "./space_sharing";
import { SpaceFolders, type FolderMemberChoice } from "./space_folders";
import { SpaceLogins, type BulkOptions, type ListOptions, type LoginRef, type MatchForOptions, type MoveUndo } from "./space_logins";
import type { LoginChanges, LoginInput } from "./login_record";
import { passwordStrength } from "./strength";
import { SpaceHealth } from "./space_health";
import { BREACH_KV, SpaceBreach, type BreachReportOptions } from "./space_breach";
import { outsideServices, type OutsideServices } from "./outside_services";
import { MaskedEmail } from "./masked_email";
import { SpaceMigrations, type MigrationJournal, type ResumeInput } from "./space_migration";
import { UNSEEN_KITS_KV, UnseenKits, newKit, type NewKit } from "./unseen_kit";
import { SpaceRecovery, type SpaceRecoveryAccess, type SpaceRecoveryState } from "./space_recovery";
import type { HealthIssue } from "./health";
import { SpaceTransfer, type CommitOptions, type CommitResult } from "../transfer/space_transfer";
import type { ImportRow } from "../transfer/import_row";
import type { CsvMapping, CsvSource } from "../transfer/password_csv";
import { activity, idle, timed } from "./perf_trace";

export const SPACE_KV = {
  meta: "space.meta",
  none: "space.none",
  maxSeen: "space.maxSpaceKeysVersionSeen",
  lockCounters: "space.lockCounters",
  biometricEnabled: "space.biometricEnabled",
  migrationJournal: "space.migration.journal",
  vaultList: "space.vaultList",
  knownVaults: "space.knownVaults",
  manifestAnchors: "space.manifestAnchors",
  outbox: "space.outbox",
  outboxParked: "space.outbox.parked",
  setup: "space.setup",
  unseenKits: UNSEEN_KITS_KV,
  breachCache: BREACH_KV.cache,
  breachOptIn: BREACH_KV.optIn,
} as const;

/** The root kept behind the platform's biometric prompt, one per space. */
export interface SpaceBiometricStore {
  isAvailable(): Promise<boolean> | boolean;
  save(spaceId: string, root: Uint8Array): Promise<void>;
  load(spaceId: string): Promise<Uint8Array | null>;
  clear(spaceId: string): Promise<void>;
}

export interface PasskeyResult {
  credentialId: string;
  prfOutput: Uint8Array;
}

export interface SpacePasskeys {
  register(input: { userId: string; prfSalt: Uint8Array; excludeCredentialIds: string[] }): Promise<PasskeyResult | null>;
  assert(input: { credentialIds: string[]; prfSalt: Uint8Array }): Promise<PasskeyResult | null>;
}

/** What the space needs of the codes session. */
export interface CodesSession {
  getSnapshot(): { userId: string | null; email?: string | null; status: string };
  isUnlocked(): boolean;
  core: { getIdentity(): Identity; getWrapKey(): Uint8Array };
}

export interface PasswordsSpaceDeps {
  api: ApiClient;
  store: LocalStore;
  session: CodesSession;
  platform: () => ConfigValues | null;
  deviceId: () => string | null;
  /** The device id, made when there is none yet: a grant is bound to it. */
  ensureDeviceId: () => Promise<string>;
  now: () => number;
  scheduler: Scheduler | null;
  adapters?: { biometric?: SpaceBiometricStore | null; passkey?: SpacePasskeys | null; pwnedFetch?: FetchFn | null; fastmailFetch?: FetchFn | null };
  services?: OutsideServices;
  /** The codes password proven again (combined mode). */
  reauthCodes?: (password: string) => Promise<void>;
  /** The codes recovery configuration and where a combined space's bundle for its contacts goes. */
  recovery?: () => SpaceRecoveryAccess | null;
  /** The codes password changed (a merge that keeps the second master password). */
  changeCodesPassword?: (currentPassword: string, newPassword: string) => Promise<void>;
  /** The account keys the service holds, taken up when the password opens them (a codes password change whose answer was lost). */
  adoptCodesKeys?: (password: string) => Promise<"unchanged" | "offline" | "secret_key_required" | "updated">;
}

export type { SpaceRecoveryAccess, SpaceRecoveryState } from "./space_recovery";

export interface SpaceStatus {
  known: boolean;
  configured: boolean;
  spaceId: string | null;
  mode: SpaceMode | null;
  spaceKeysVersion: number | null;
  locked: boolean;
  methods: { password: boolean; passkey: boolean; biometric: boolean; kit: boolean; codes: boolean };
  migration: { migrationId: string; kind: string; startedBy: string; byThisDevice: boolean } | null;
  retryAfterMs: number;
  opening?: true;
}

export type ServerEvent = Record<string, unknown> & { type: string };

interface SetupMark {
  spaceId: string;
  mode: SpaceMode;
}

const isSetupMark = (v: unknown): v is SetupMark => isPlainObject(v) && typeof v.spaceId === "string" && (v.mode === "separated" || v.mode === "combined");

type WrapperDraft = { wrapperId: string; wrapperKind: WrapperKind; blob: string; wrapperAuthPub?: string; credentialId?: string };

const LOCAL_LABEL = /^[a-z0-9][a-z0-9-]{0,63}$/;
const VAULT_EVENTS = new Set(["org.changed", "vault.membershipChanged", "vault.keyRotated", "vault.rotationRequired", "vault.updated", "vault.deleted", "travelMode.changed"]);

const invalid = (message: string) => new SdkError("INVALID_INPUT", message);
const spaceLocked = () => new SdkError("LOCKED", "Contraseñas está bloqueado");
const codesLocked = () => new SdkError("LOCKED", "Desbloquea Códigos");
const wrongPassword = () => new SdkError("WRONG_PASSWORD", "Wrong password or recovery code");
const b64 = base64urlEncode;
const enc = encodeURIComponent;

/** A new second master password: not the codes password, and strong enough. */
function checkNewPassword(password: unknown, codesPassword: unknown): asserts password is string {
  if (typeof password !== "string" || typeof codesPassword !== "string") throw invalid("password required");
  if (password.normalize("NFKC") === codesPassword.normalize("NFKC")) {
    throw new SdkError("SPACE_PASSWORD_REUSED", "Usa una contraseña distinta a la de Códigos");
  }
  const strength = passwordStrength(password);
  if (!strength.acceptable) throw new SdkError("WEAK_PASSWORD", strength.label);
}

function nonceOf(answer: unknown): string {
  if (!isPlainObject(answer) || typeof answer.nonce !== "string" || !/^[A-Za-z0-9_-]+$/.test(answer.nonce)) {
    throw new SdkError("NETWORK", "Malformed answer from the service");
  }
  return answer.nonce;
}

/** The passwords space: its lifecycle, every way of opening it, its grant and its own lock. */
export class PasswordsSpace {
  readonly events = new EventEmitter();
  private lock: SpaceLock;
  private meta: SpaceDescription | null = null;
  private metaKnown = false;
  private biometricOn = false;
  private grant: string | null = null;
  private rootVersion: number | null = null;
  private method: SpaceUnlockMethod | null = null;
  private ready = false;
  private opening: { promise: Promise<boolean>; resolve: (unlocked: boolean) => void } | null = null;
  private metaFreshAtUnlock = true;
  private autoLockOverride: number | null = null;
  private syncing: Promise<void> | null = null;
  /** The vaults' records, logins, folders and writes while the space is unlocked. */
  readonly content: SpaceContent;
  /** Vault operations, folders and signing old records. */
  readonly vaultOps: SpaceVaultOps;
  /** Logins: lists, search, site matches and their writes. */
  readonly logins: SpaceLogins;
  /** Files of logins, through the service's object storage. */
  readonly attachments: SpaceAttachments;
  /** The health report and the marks that silence its issues. */
  readonly health: SpaceHealth;
  /** The breach check, its report and its encrypted cache. */
  readonly breach: SpaceBreach;
  private masked: MaskedEmail | null = null;
  /** Sharing of family and team vaults: members, rotation, exposure and share links. */
  readonly sharing: SpaceSharing;
  /** Restricted and private folders: folder vaults under a folder of their parent vault. */
  readonly folders: SpaceFolders;
  /** Imports from other managers and files, and both exports. */
  readonly transfer: SpaceTransfer;
  /** Seals audit labels for team vaults: set here directly, or read from the audit service. */
  auditLabels: AuditLabelSealer | null = null;
  auditLabelSource: () => AuditLabelSealer | null = () => null;
  private refreshes = 0;
  /** This device's set-up sent but not known to be done: the space id it drew. */
  private pendingSetup: SetupMark | null = null;
  private settingUp = 0;
  private applied = 0;
  private chain: { metaSig: string; links: SpacePlace["identityChain"] } | null = null;

  constructor(private readonly deps: PasswordsSpaceDeps) {
    this.lock = new SpaceLock(deps.now, deps.scheduler, null, (reason) => this.afterLock(reason));
    const host: ContentHost = {
      store: deps.store,
      events: this.events,
      gated: (method, path, body) => this.gated(method, path, body),
      secrets: () => this.lock.secrets,
      place: () => this.place(),
      deviceId: () => deps.deviceId() ?? "",
      now: deps.now,
      alert: (kind, detail) => this.alert(kind, detail),
      blobMax: () => this.blobMax(),
      auditLabels: () => this.auditLabels ?? this.auditLabelSource(),
    };
    this.content = new SpaceContent(host);
    this.vaultOps = new SpaceVaultOps(this.content, host);
    this.logins = new SpaceLogins(this.content, this.vaultOps, host, () => this.flags().historyPerItem);
    this.vaultOps.moveLogins = (refs, target) => this.logins.moveLogins(refs, target);
    this.attachments = new SpaceAttachments(this.content, this.logins, this.vaultOps, host, () => this.flags().attachments);
    this.logins.copyWithFiles = (entry, target, folderId) => this.attachments.copyWithAttachments(entry, target, folderId);
    this.health = new SpaceHealth(this.logins, this.events, deps.now);
    this.breach = new SpaceBreach({
      store: deps.store,
      events: this.events,
      logins: this.logins,
      now: deps.now,
      allowed: () => this.flags().breachCheck,
      pwnedFetch: deps.adapters?.pwnedFetch ?? null,
      pwnedBase: (deps.services ?? outsideServices(undefined)).pwnedBase,
      held: () => {
        const s = this.lock.secrets;
        return s && this.meta ? { root: s.root, spaceId: this.meta.space.spaceId } : null;
      },
    });
    this.sharing = new SpaceSharing(this.content, this.logins, this.vaultOps, host, deps.api);
    this.folders = new SpaceFolders(this.content, this.logins, this.vaultOps, this.sharing, host);
    this.vaultOps.privateFolder = (vaultId, input) => this.folders.createPrivateFolder(vaultId, input);
    this.kits = new UnseenKits(deps.store);
    this.migrations = new SpaceMigrations({
      store: deps.store,
      kits: this.kits,
      deviceId: () => deps.deviceId(),
      content: this.content,
      sharing: this.sharing,
      codes: { isUnlocked: () => deps.session.isUnlocked(), wrapKey: () => deps.session.core.getWrapKey() },
      meta: () => this.meta,
      requireMe: () => this.requireMe(),
      refresh: () => this.refresh(),
      secrets: () => this.lock.secrets,
      rootVersion: () => this.rootVersion,
      request: async (method, path, body, options) => {
        if (!options?.grant) return deps.api.request(method, path, { body });
        if (!this.grant) await this.obtainGrant();
        return deps.api.request(method, path, { headers: { "x-space-grant": this.grant! }, body });
      },
      gated: (method, path, body) => this.gated(method, path, body),
      putWrapper: (w) => this.putWrapper(w),
      openWithProof: (me, wrapperId, authSecretKey, counts) => this.openWithProof(me, wrapperId, authSecretKey, counts),
      finishUnlock: async (wrapKey, blob, wrapper, method) => {
        try {
          await this.finishUnlock(wrapKey, blob, wrapper, method);
        } finally {
          await this.saveCounters();
        }
      },
      adoptRoot: (root, version, method) => this.adoptRoot(root, version, method),
      unlockWithPassword: (password) => this.unlockWithPassword(password),
      unlockFromCodes: () => this.unlockFromCodes(),
      lockSpace: (reason) => this.lockSpace(reason),
      clearBiometric: () => this.disableBiometric(),
      resetLocal: () => this.resetLocal(),
      whenSynced: () => this.whenSynced(),
      checkNewPassword: (password, codesPassword) => checkNewPassword(password, codesPassword),
      reauthenticate: (password) => this.reauthenticate(password),
      reauthCodes: (password) => this.reauthCodes(password),
      changeCodesPassword: (current, next) => {
        if (!deps.changeCodesPassword) throw new SdkError("NOT_AVAILABLE", "Changing the codes password is not available");
        return deps.changeCodesPassword(current, next);
      },
      adoptCodesKeys: async (password) => {
        if (!deps.adoptCodesKeys) throw new SdkError("NOT_AVAILABLE", "Reading the account keys is not available");
        return deps.adoptCodesKeys(password);
      },
      coverWithCodesContacts: () => this.coverWithCodesContacts(),
      recoveryKeyUnder: (root) => this.socialRecovery.spaceRecoveryKeyUnder(root),
      resealRecovery: (input) => this.socialRecovery.resealSpaceRecovery(input),
      alert: (kind, detail) => this.alert(kind, detail),
    });
    this.socialRecovery = new SpaceRecovery({
      recovery: () => deps.recovery?.() ?? null,
      codes: { isUnlocked: () => deps.session.isUnlocked(), identity: () => deps.session.core.getIdentity(), user: () => deps.session.getSnapshot() },
      meta: () => this.meta,
      requireMe: () => this.requireMe(),
      refresh: () => this.refresh(),
      secrets: () => this.lock.secrets,
      rootVersion: () => this.rootVersion,
      now: deps.now,
      request: (method, path, body) => deps.api.request(method, path, body === undefined ? {} : { body }),
      gated: (method, path, body) => this.gated(method, path, body),
      adoptRoot: (root, version, method) => this.adoptRoot(root, version, method),
      alert: (kind, detail) => this.alert(kind, detail),
      checkNewPassword: (password, codesPassword) => checkNewPassword(password, codesPassword),
      rotateRoot: (input) => this.migrations.rotateRoot(input),
      replacePasswordAndKit: (password) => this.migrations.replacePasswordAndKit(password),
    });
    this.transfer = new SpaceTransfer(this);
  }

  now(): number {
    return this.deps.now();
  }

  /** The device id written into each record this device makes. */
  writerDeviceId(): string {
    return this.deps.deviceId() ?? "";
  }

  /** Recovery, reset and the migrations of the root. */
  readonly migrations: SpaceMigrations;
  /** Passwords kits made here that no page has shown yet. */
  private readonly kits: UnseenKits;
  /** Trusted contacts of a separated space. */
  readonly socialRecovery: SpaceRecovery;

  private async reauthCodes(password: string): Promise<void> {
    if (!this.deps.reauthCodes) throw new SdkError("NOT_AVAILABLE", "Codes re-authentication is not available");
    await this.deps.reauthCodes(password);
  }

  /** The record size limit of the platform configuration. */
  blobMax(): number {
    return blobMaxOf(this.deps.platform()?.["limits.blobMaxBytes"]);
  }

  private place(): SpacePlace | null {
    const me = this.meta;
    if (!me || !this.lock.unlocked) return null;
    const s = me.space;
    return { userId: s.userId, spaceId: s.spaceId, identityVersion: s.identityVersion, spaceKeysVersion: this.rootVersion ?? s.spaceKeysVersion, personalVaultId: s.personalVaultId, identityChain: this.verifiedChain(me) };
  }

  /** This user's earlier space identities, as far as the chain verifies from the codes identity. */
  private verifiedChain(me: SpaceDescription): SpacePlace["identityChain"] {
    if (this.chain?.metaSig === me.space.metaSig) return this.chain.links;
    let links: SpacePlace["identityChain"] = [];
    try {
      if (this.deps.session.isUnlocked()) {
        const codes = this.deps.session.core.getIdentity().ed25519PublicKey;
        verifySpaceIdentityChain(codes, me.space.userId, me.space.spaceId, me.space.identityChain.map(chainLink));
        links = me.space.identityChain.map((l) => ({ identityVersion: l.identityVersion, pkEd25519: l.pkEd25519 }));
        this.chain = { metaSig: me.space.metaSig, links };
      }
    } catch {
      this.chain = { metaSig: me.space.metaSig, links };
    }
    return links;
  }

  // ---- state ----

  async init(): Promise<void> {
    const { store } = this.deps;
    // Read side by side: the client, and the window's first screen, wait for them.
    const [counters, cached, none, biometric] = await Promise.all([
      store.getKv<Partial<SpaceLockCounters>>(SPACE_KV.lockCounters),
      store.getKv<unknown>(SPACE_KV.meta),
      store.getKv<boolean>(SPACE_KV.none),
      store.getKv<boolean>(SPACE_KV.biometricEnabled),
      this.migrations.init(),
      this.kits.init(),
      store.getKv<unknown>(SPACE_KV.setup).then((v) => (this.pendingSetup = isSetupMark(v) ? v : null)),
    ]);
    this.lock = new SpaceLock(this.deps.now, this.deps.scheduler, counters, (reason) => this.afterLock(reason));
    try {
      this.meta = cached ? parseSpaceDescription(cached) : null;
    } catch {
      this.meta = null;
    }
    this.metaKnown = this.meta !== null || none === true;
    this.biometricOn = biometric === true;
  }

  flags(): SpaceFlags {
    return spaceFlags(this.deps.platform());
  }

  currentMode(): SpaceMode | null {
    return this.meta?.space.mode ?? null;
  }

  currentSpaceId(): string | null {
    return this.meta?.space.spaceId ?? null;
  }

  get unlockMethod(): SpaceUnlockMethod | null {
    return this.method;
  }

  get unlocked(): boolean {
    return this.lock.unlocked;
  }

  isContentReady(): boolean {
    return this.lock.unlocked && this.ready;
  }

  whenSynced(): Promise<void> {
    return this.syncing ?? Promise.resolve();
  }

  private quickAllowed(): boolean {
    return this.lock.quickUnlockAllowed(repromptDays(this.deps.platform()));
  }

  status(): SpaceStatus {
    const d = this.meta;
    const has = (kind: WrapperKind) => !!d?.wrappers.some((w) => w.wrapperKind === kind);
    const adapters = this.deps.adapters ?? {};
    const separated = d?.space.mode === "separated";
    const m = d?.migration ?? null;
    const status: SpaceStatus = {
      known: this.metaKnown,
      configured: d !== null,
      spaceId: d?.space.spaceId ?? null,
      mode: d?.space.mode ?? null,
      spaceKeysVersion: d?.space.spaceKeysVersion ?? null,
      locked: !this.lock.unlocked,
      methods: {
        password: has("password"),
        passkey: has("passkey") && !!adapters.passkey && this.quickAllowed(),
        biometric: separated && !!adapters.biometric && this.biometricOn && this.quickAllowed(),
        kit: has("kit"),
        codes: d?.space.mode === "combined",
      },
      migration: m ? { ...m, byThisDevice: m.startedBy === this.deps.deviceId() } : null,
      retryAfterMs: this.lock.retryAfterMs(),
    };
    if (this.opening) status.opening = true;
    return status;
  }

  /** True when a space exists; false when the service says there is none. */
  async refresh(): Promise<boolean> {
    const ticket = ++this.refreshes;
    let body: unknown;
    try {
      body = await this.readMe();
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND")) throw e;
      if (ticket < this.applied) return this.meta !== null;
      this.applied = ticket;
      await this.setDescription(null);
      return false;
    }
    const next = parseSpaceDescription(body);
    // An answer that overtook a later one must not undo what that one stored.
    if (ticket < this.applied) return this.meta !== null;
    this.applied = ticket;
    const previous = this.meta?.space.spaceKeysVersion ?? 0;
    await this.setDescription(next);
    const v = next.space.spaceKeysVersion;
    if (this.lock.unlocked && v > Math.max(await this.highestSeen(), previous)) await this.onModeChanged(next.space.mode, v);
    return true;
  }

  /** The space as the service describes it; one this device knows is believed gone only when a second read says so too. */
  private async readMe(): Promise<unknown> {
    try {
      return await this.deps.api.request("GET", "/v1/spaces/me");
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND") || !this.meta) throw e;
      return this.deps.api.request("GET", "/v1/spaces/me");
    }
  }

  private async setDescription(next: SpaceDescription | null): Promise<void> {
    const { store } = this.deps;
    const before = this.meta;
    this.meta = next;
    this.metaKnown = true;
    if (next) {
      await store.setKv(SPACE_KV.meta, next);
      await store.deleteKv(SPACE_KV.none);
    } else {
      await store.deleteKv(SPACE_KV.meta);
      await store.setKv(SPACE_KV.none, true);
    }
    const key = (d: SpaceDescription | null) => JSON.stringify([d !== null, d?.space.mode ?? null, d?.space.spaceId ?? null]);
    if (key(before) !== key(next)) {
      this.events.emit("space.statusChanged", { configured: next !== null, mode: next?.space.mode ?? null, spaceId: next?.space.spaceId ?? null });
    }
  }

  private async requireMe(): Promise<SpaceDescription> {
    // The space's own unlocks start here, possibly while the library still loads.
    await initCrypto();
    if (!this.meta) await this.refresh();
    if (!this.meta) throw new SdkError("VAULT_NOT_FOUND", "Contraseñas is not set up");
    return this.meta;
  }

  /**
   * The highest root version adopted, kept per space id through a reset: a new space starts
   * from nothing, the same space never goes back. A bare number is from before floors were
   * kept per space, and belongs to the space described.
   */
  private async floors(): Promise<Record<string, number>> {
    const v = await this.deps.store.getKv<unknown>(SPACE_KV.maxSeen);
    const spaceId = this.meta?.space.spaceId;
    if (typeof v === "number") return spaceId && Number.isFinite(v) ? { [spaceId]: v } : {};
    const out: Record<string, number> = {};
    if (isPlainObject(v)) for (const [id, n] of Object.entries(v)) if (typeof n === "number" && Number.isFinite(n)) out[id] = n;
    return out;
  }

  private async highestSeen(): Promise<number> {
    const spaceId = this.meta?.space.spaceId;
    return spaceId ? ((await this.floors())[spaceId] ?? 0) : 0;
  }

  private async raiseHighestSeen(version: number): Promise<void> {
    const spaceId = this.meta?.space.spaceId;
    if (!spaceId) return;
    const floors = await this.floors();
    if (version > (floors[spaceId] ?? 0)) await this.deps.store.setKv(SPACE_KV.maxSeen, { ...floors, [spaceId]: version });
  }

  private async saveCounters(): Promise<void> {
    await this.deps.store.setKv(SPACE_KV.lockCounters, this.lock.getCounters());
  }

  alert(kind: string, detail?: string): void {
    this.events.emit("integrity.alert", detail === undefined ? { kind } : { kind, detail });
  }

  // ---- set-up ----

  async setupSeparated(input: { password: string; codesPassword: string }): Promise<{ spaceId: string; kitCode: string; kitLastBlock: string }> {
    if (!this.flags().enabled) throw invalid("Contraseñas is not available yet");
    const { password, codesPassword } = input;
    checkNewPassword(password, codesPassword);
    // Before the slow derivation: the set-up needs the codes keys.
    if (!this.deps.session.isUnlocked()) throw codesLocked();
    return this.busy(async () => {
      const own = await this.ownSetup("separated");
      if (own) {
        // The space of an earlier try: the password chosen then opens it, and its kit is the one kept.
        if (!this.lock.unlocked) await this.unlockWithPassword(password);
        const kit = this.unseenKit(true);
        const made = kit ?? (await this.migrations.replacePasswordAndKit(password));
        await this.kits.seen(own, 1, this.meta).catch(() => undefined);
        await this.endSetup();
        return { spaceId: own, ...made };
      }
      const salt = newKdfSalt();
      const master = await derivePasswordKeyAsync(password, salt, { kdfVersion: 1 });
      const kitSecret = randomBytes(16);
      let pw: SpaceWrapper | null = null;
      let kit: SpaceWrapper | null = null;
      try {
        pw = passwordWrapper(master);
        kit = kitWrapper(kitSecret);
        const [p, k] = [pw, kit];
        const spaceId = await this.create(
          "separated",
          salt,
          (root, place) => [
            { wrapperId: "w_password", wrapperKind: "password", blob: b64(sealRootWrapper(p.wrapKey, root, { ...place, wrapperKind: "password", wrapperId: "w_password" })), wrapperAuthPub: b64(p.auth.publicKey) },
            { wrapperId: "w_kit", wrapperKind: "kit", blob: b64(sealRootWrapper(k.wrapKey, root, { ...place, wrapperKind: "kit", wrapperId: "w_kit" })), wrapperAuthPub: b64(k.auth.publicKey) },
          ],
          { secret: kitSecret, authPub: k.auth.publicKey },
        );
        return { spaceId, ...newKit(kitSecret) };
      } finally {
        memzero(master, kitSecret);
        disposeSpaceWrapper(pw);
        disposeSpaceWrapper(kit);
      }
    });
  }

  async setupCombined(input: { warningAccepted: boolean; codesKitCode?: string }): Promise<{ spaceId: string; needsCodesKit: boolean }> {
    const flags = this.flags();
    if (!flags.enabled) throw invalid("Contraseñas is not available yet");
    if (!flags.combinedMode) throw invalid("Combined mode is disabled");
    if (input.warningAccepted !== true) throw invalid("The combined-mode warning must be accepted");
    if (!this.deps.session.isUnlocked()) throw codesLocked();
    const wrapKey = this.deps.session.core.getWrapKey();
    const kit = input.codesKitCode === undefined ? null : kitKeys(parseKitCode(input.codesKitCode));
    try {
      return await this.busy(async () => {
        const own = await this.ownSetup("combined");
        if (own) {
          if (!this.lock.unlocked) await this.unlockFromCodes();
          let covered = !!this.meta && wrapperOf(this.meta, "kit-primary") !== null;
          if (!covered && input.codesKitCode !== undefined) {
            await this.migrations.coverWithCodesKit(input.codesKitCode);
            covered = true;
          }
          await this.coverWithCodesContacts().catch(() => false);
          await this.endSetup();
          return { spaceId: own, needsCodesKit: !covered };
        }
        const spaceId = await this.create(
          "combined",
          null,
          (root, place) => {
            const out: WrapperDraft[] = [{ wrapperId: "primary", wrapperKind: "primary", blob: b64(sealRootWrapper(wrapKey, root, { ...place, wrapperKind: "primary", wrapperId: "primary" })) }];
            if (kit) out.push({ wrapperId: "kit-primary", wrapperKind: "kit-primary", blob: b64(sealRootWrapper(kit.kitKey, root, { ...place, wrapperKind: "kit-primary", wrapperId: "kit-primary" })) });
            return out;
          },
          null,
        );
        await this.coverWithCodesContacts().catch(() => false);
        return { spaceId, needsCodesKit: kit === null };
      });
    } finally {
      disposeKitKeys(kit);
    }
  }

  /** The space the service holds is the one an earlier set-up of this device made: its id, else null. */
  private async ownSetup(mode: SpaceMode): Promise<string | null> {
    const mark = this.pendingSetup;
    if (!(await this.refresh())) {
      if (mark) await this.endSetup();
      return null;
    }
    const s = this.meta!.space;
    if (!mark || mark.spaceId !== s.spaceId || s.mode !== mode) throw invalid("Contraseñas is already set up");
    return s.spaceId;
  }

  private async endSetup(): Promise<void> {
    this.pendingSetup = null;
    await this.deps.store.deleteKv(SPACE_KV.setup);
  }

  /** Runs a flow that hands a kit to its page; while it runs no other screen shows that kit. */
  private async busy<T>(task: () => Promise<T>): Promise<T> {
    this.settingUp++;
    try {
      return await task();
    } finally {
      this.settingUp--;
    }
  }

  /**
   * A passwords kit made on this device that the service took but no page has shown (an answer lost
   * after the service applied the request), while the space is open with the root it belongs to.
   */
  unseenKit(inFlow = false): NewKit | null {
    const held = this.lock.secrets;
    if (!held || (!inFlow && (this.settingUp > 0 || this.migrations.busy))) return null;
    return this.kits.live(held.root, this.meta, this.rootVersion);
  }

  /** The page showed the kit of `unseenKit`. */
  async kitSeen(): Promise<void> {
    if (this.meta && this.rootVersion !== null) await this.kits.seen(this.meta.space.spaceId, this.rootVersion, this.meta);
  }

  /** In combined mode the codes trusted contacts recover the space too: its root and identity go into a bundle for them. */
  async coverWithCodesContacts(): Promise<boolean> {
    const held = this.lock.secrets;
    const me = this.meta;
    const recovery = this.deps.recovery?.() ?? null;
    if (!held || me?.space.mode !== "combined" || !this.deps.session.isUnlocked() || !recovery) return false;
    const config = await recovery.getConfig();
    if (!isPlainObject(config) || config.state === "none" || typeof config.setupId !== "string" || typeof config.wrappedRecoveryKey !== "string") return false;
    const { userId, spaceId } = me.space;
    const setupId = base64urlDecode(config.setupId);
    const recoveryKey = unwrapRecoveryKey(this.deps.session.core.getWrapKey(), base64urlDecode(config.wrappedRecoveryKey), userId, setupId);
    const bundleKey = recoveryWrapKey(recoveryKey);
    try {
      const blob = sealSpaceRecoveryBundle(bundleKey, held.root, held.identity, { userId, spaceId, setupId });
      await recovery.putSpaceBundle({ setupId: config.setupId, spaceId, blob: b64(blob), spaceKeysVersion: this.rootVersion ?? me.space.spaceKeysVersion, spaceIdentityVersion: held.identity.identityVersion });
    } finally {
      memzero(recoveryKey, bundleKey);
    }
    return true;
  }

  /** Called once the service said there is no space yet. */
  private async create(
    mode: SpaceMode,
    salt: Uint8Array | null,
    wrappers: (root: Uint8Array, place: { userId: string; spaceId: string; spaceKeysVersion: number }) => WrapperDraft[],
    kit: { secret: Uint8Array; authPub: Uint8Array } | null,
  ): Promise<string> {
    const { session, api } = this.deps;
    const userId = session.getSnapshot().userId;
    if (!session.isUnlocked() || !userId) throw codesLocked();
    const codesIdentity = session.core.getIdentity();
    const spaceId = randomId();
    const root = newSpaceRoot();
    const auth = spaceAuthKeys(root);
    const identity = newIdentity(1);
    const vaultId = randomId();
    const vaultKey = newRandomKey();
    let rootGiven = false;
    let keyGiven = false;
    try {
      const link = certifySpaceIdentity(codesIdentity, identity, userId, spaceId);
      const meta = {
        userId,
        spaceId,
        mode,
        spaceKeysVersion: 1,
        spaceAuthPub: b64(auth.publicKey),
        pkX25519: b64(identity.x25519PublicKey),
        pkEd25519: b64(identity.ed25519PublicKey),
        identityVersion: 1,
      };
      const manifest = signMembershipManifest(identity, {
        vaultId,
        keyEpoch: 1,
        members: [{ userId, role: "owner", identityVersion: 1 }],
        prevManifestHash: null,
        signedBy: userId,
        vaultKind: "passwords",
      });
      const place = { userId, spaceId, spaceKeysVersion: 1 };
      // Kept before the request: the service may take the space and its answer never come.
      this.pendingSetup = { spaceId, mode };
      await this.deps.store.setKv(SPACE_KV.setup, this.pendingSetup);
      if (kit) await this.kits.keep(root, spaceId, 1, kit.secret, kit.authPub);
      const sent = api.request("POST", "/v1/spaces", {
        body: {
          spaceId,
          mode,
          ...(salt ? { spaceKdfVersion: 1, spaceSalt: b64(salt) } : {}),
          spaceAuthPub: meta.spaceAuthPub,
          metaSig: b64(signSpaceMeta(auth.secretKey, meta)),
          pkX25519: meta.pkX25519,
          pkEd25519: meta.pkEd25519,
          identityVersion: 1,
          identityChain: [chainEntry(link)],
          wrappedIdentity: b64(wrapSpaceIdentity(root, identity, userId, spaceId)),
          wrappers: wrappers(root, place).map((w) => ({ ...w, spaceKeysVersion: 1 })),
          personalVault: {
            vaultId,
            wrappedVaultKey: b64(wrapSpaceVaultKey(root, vaultKey, { userId, spaceId, vaultId, keyEpoch: 1 })),
            manifest: b64(utf8Encode(manifest.manifest)),
            manifestSig: b64(manifest.manifestSig),
          },
        },
      });
      try {
        await sent;
      } catch (e) {
        // The space may be in though its answer is not: the description says which.
        const there = await this.refresh().then(
          (exists) => exists && this.meta?.space.spaceId === spaceId,
          () => null,
        );
        if (there !== true) {
          if (there === false || isApiError(e)) {
            await this.endSetup();
            await this.kits.drop(spaceId, 1);
          }
          throw e;
        }
      }
      if (this.meta?.space.spaceId !== spaceId) await this.refresh();
      await this.raiseHighestSeen(1);
      // The space exists: from here its kit goes back to the page whatever the first grant and sync do.
      await this.endSetup();
      if (kit) await this.kits.seen(spaceId, 1, null);
      rootGiven = true;
      // A new space has no cached vault list, so the adoption obtains the grant and syncs before it announces the unlock.
      try {
        await this.adoptRoot(root, 1, mode === "separated" ? "password" : "codes");
      } catch (e) {
        // A description that does not verify is refused; an unreachable grant or sync leaves the unlock to the page.
        if (isCryptoError(e)) throw e;
      }
      if (this.lock.unlocked) {
        this.content.setKey(vaultId, 1, vaultKey);
        keyGiven = true;
        this.ready = true;
      }
      return spaceId;
    } finally {
      // The root and the vault key now belong to the lock and the vault map; the rest made here is wiped.
      if (!rootGiven) memzero(root);
      if (!keyGiven) memzero(vaultKey);
      disposeIdentity(identity);
      memzero(auth.secretKey);
    }
  }

  // ---- unlocking ----

  async unlockWithPassword(password: string): Promise<void> {
    const me = await this.requireMe();
    const { space } = me;
    if (space.mode !== "separated" || !space.spaceSalt) throw invalid("This space opens with the Códigos unlock (combined mode)");
    const wait = this.lock.retryAfterMs();
    if (wait > 0) throw new SdkError("RATE_LIMITED", `retry after ${wait} ms`);
    const wrapper = wrapperOf(me, "password");
    if (!wrapper) throw invalid("No password wrapper");
    let master: Uint8Array | null = null;
    let keys: SpaceWrapper | null = null;
    try {
      master = await derivePasswordKeyAsync(password, base64urlDecode(space.spaceSalt), { kdfVersion: space.spaceKdfVersion ?? 1 });
      keys = passwordWrapper(master);
      const blob = await this.openWithProof(me, wrapper.wrapperId, keys.auth.secretKey, true);
      await this.finishUnlock(keys.wrapKey, blob, wrapper, "password");
    } finally {
      memzero(master);
      disposeSpaceWrapper(keys);
      await this.saveCounters();
    }
  }

  /** The service hands the sealed root only to a holder of the wrapper's auth key. */
  private async openWithProof(me: SpaceDescription, wrapperId: string, authSecretKey: Uint8Array, counts: boolean): Promise<Uint8Array> {
    const { api } = this.deps;
    const { spaceId, userId } = me.space;
    const nonce = nonceOf(await api.request("POST", `/v1/spaces/${enc(spaceId)}/wrappers/${enc(wrapperId)}/challenge`, { body: {} }));
    const signature = b64(signWrapperProof(authSecretKey, userId, spaceId, wrapperId, nonce));
    let answer: unknown;
    try {
      answer = await api.request("POST", `/v1/spaces/${enc(spaceId)}/wrappers/${enc(wrapperId)}/open`, { body: { nonce, signature } });
    } catch (e) {
      if (isApiError(e, "PROOF_REQUIRED")) {
        if (counts) this.lock.recordPasswordFailure();
        throw wrongPassword();
      }
      if (isApiError(e, "SPACE_UNLOCK_THROTTLED")) throw new SdkError("RATE_LIMITED", "Too many attempts", { cause: e });
      throw e;
    }
    if (!isPlainObject(answer) || typeof answer.blob !== "string") throw new SdkError("NETWORK", "Malformed answer from the service");
    return base64urlDecode(answer.blob);
  }

  private async finishUnlock(wrapKey: Uint8Array, blob: Uint8Array, wrapper: SpaceWrapperEntry, method: SpaceUnlockMethod): Promise<void> {
    const me = this.meta!;
    const highest = await this.highestSeen();
    const context = { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind: wrapper.wrapperKind, wrapperId: wrapper.wrapperId, spaceKeysVersion: wrapper.spaceKeysVersion };
    let root: Uint8Array;
    try {
      root = openRootWrapper(wrapKey, blob, context, highest);
    } catch (e) {
      if (isCryptoError(e) && e.code === "KEY_EPOCH_REGRESSED") this.alert("space_rollback", "wrapper spaceKeysVersion below the highest seen");
      if (isCryptoError(e) && e.code === "AUTH_FAILED") {
        if (method === "password") this.lock.recordPasswordFailure();
        this.alert("space_wrapper_invalid", wrapper.wrapperKind);
      }
      throw e;
    }
    await this.adoptRoot(root, wrapper.spaceKeysVersion, method);
  }

  /** Takes ownership of `root`: it is held by the lock on success and wiped on every failure. */
  async adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void> {
    const me = this.meta;
    if (!me) {
      memzero(root);
      throw new SdkError("VAULT_NOT_FOUND", "Contraseñas is not set up");
    }
    const { space } = me;
    if (version !== space.spaceKeysVersion) {
      memzero(root);
      throw new CryptoError("KEY_EPOCH_REGRESSED", "wrapper version differs from META");
    }
    try {
      verifySpaceMeta({ meta: metaOf(space), signature: base64urlDecode(space.metaSig), root, minSpaceKeysVersion: await this.highestSeen() });
    } catch (e) {
      memzero(root);
      if (isCryptoError(e) && e.code === "KEY_EPOCH_REGRESSED") this.alert("space_rollback", e.message);
      else this.alert("space_meta_invalid", e instanceof Error ? e.message : String(e));
      throw e;
    }
    let identity: Identity;
    try {
      identity = unwrapSpaceIdentity(root, base64urlDecode(space.wrappedIdentity), space.userId, space.spaceId, space.identityVersion);
      if (b64(identity.ed25519PublicKey) !== space.pkEd25519 || b64(identity.x25519PublicKey) !== space.pkX25519) {
        disposeIdentity(identity);
        throw new CryptoError("SIGNATURE_INVALID", "space identity does not match META");
      }
    } catch (e) {
      memzero(root);
      this.alert("space_identity_invalid", e instanceof Error ? e.message : String(e));
      throw e;
    }
    await this.raiseHighestSeen(version);
    this.wipeMemory();
    this.lock.markUnlocked(method, { root, auth: spaceAuthKeys(root), identity }, this.idleMs());
    this.rootVersion = version;
    this.method = method;
    await this.saveCounters();
    await this.migrations.afterUnlock(version).catch(() => undefined);

    const loaded = await timed("pw.loadFromCache", () => this.loadFromCache().catch(() => false), (cached) => "cached=" + cached);
    if (!this.lock.unlocked) return;
    if (loaded) {
      this.ready = true;
      this.events.emit("space.unlocked", { method });
      this.syncing = this.backgroundSync();
      return;
    }
    this.metaFreshAtUnlock = true;
    try {
      await this.fetchAndUnpark();
    } catch (e) {
      // Nothing to show and no way to fetch it: the unlock fails and leaves no key behind.
      this.lock.lock("manual", false);
      this.wipeMemory();
      throw e;
    } finally {
      idle();
    }
    if (!this.lock.unlocked) return;
    this.ready = true;
    this.events.emit("space.unlocked", { method });
  }

  beginOpenFromCodes(): void {
    if (this.opening || this.lock.unlocked || this.meta?.space.mode !== "combined" || !this.flags().enabled) return;
    let resolve!: (unlocked: boolean) => void;
    const promise = new Promise<boolean>((r) => (resolve = r));
    this.opening = { promise, resolve };
    this.events.emit("space.opening", { active: true });
  }

  isOpeningFromCodes(): boolean {
    return this.opening !== null;
  }

  whenOpenedFromCodes(): Promise<boolean> {
    return this.opening?.promise ?? Promise.resolve(this.lock.unlocked);
  }

  openFromCodes(): Promise<boolean> {
    return timed("pw.openFromCodes", () => this.runOpenFromCodes());
  }

  private async runOpenFromCodes(): Promise<boolean> {
    this.beginOpenFromCodes();
    try {
      if (!this.lock.unlocked && this.flags().enabled) {
        const fresh = !this.meta;
        if (fresh) await this.refresh();
        this.metaFreshAtUnlock = fresh;
        if (this.meta?.space.mode === "combined") await this.unlockFromCodes({ metaFresh: true });
      }
    } catch {
      /* the space stays locked; its own page offers the unlock */
    } finally {
      const pending = this.opening;
      this.opening = null;
      if (pending) {
        pending.resolve(this.lock.unlocked);
        this.events.emit("space.opening", { active: false });
      }
    }
    return this.lock.unlocked;
  }

  async unlockFromCodes(options: { metaFresh?: boolean } = {}): Promise<void> {
    if (!(options.metaFresh && this.meta)) await this.refresh();
    const me = this.meta;
    if (!me) throw new SdkError("VAULT_NOT_FOUND", "Contraseñas is not set up");
    if (me.space.mode !== "combined") throw invalid("Separated mode: Contraseñas has its own unlock");
    const primary = wrapperOf(me, "primary");
    if (!primary?.blob) throw new SdkError("LOCKED", "No primary wrapper");
    if (!this.deps.session.isUnlocked()) throw codesLocked();
    try {
      await this.finishUnlock(this.deps.session.core.getWrapKey(), base64urlDecode(primary.blob), primary, "codes");
    } finally {
      await this.saveCounters();
    }
  }

  async unlockWithPasskey(): Promise<void> {
    const adapter = this.deps.adapters?.passkey;
    if (!adapter) throw new SdkError("PASSKEY_UNSUPPORTED", "No passkey adapter");
    if (!this.quickAllowed()) throw new SdkError("LOCKED", "Master password required");
    const me = await this.requireMe();
    const wrappers = me.wrappers.filter((w) => w.wrapperKind === "passkey" && w.credentialId);
    if (wrappers.length === 0) throw new SdkError("PASSKEY_NOT_ENROLLED", "No passkey for Contraseñas");
    const result = await adapter.assert({ credentialIds: wrappers.map((w) => w.credentialId!), prfSalt: spacePrfInput() });
    if (!result) throw new SdkError("PASSKEY_CANCELLED", "Cancelled");
    let keys: SpaceWrapper | null = null;
    try {
      const wrapper = wrappers.find((w) => w.credentialId === result.credentialId);
      if (!wrapper) throw new SdkError("PASSKEY_NOT_ENROLLED", "Unknown credential");
      keys = passkeyWrapper(result.prfOutput);
      const blob = await this.openWithProof(me, wrapper.wrapperId, keys.auth.secretKey, false);
      await this.finishUnlock(keys.wrapKey, blob, wrapper, "passkey");
    } finally {
      memzero(result.prfOutput);
      disposeSpaceWrapper(keys);
      await this.saveCounters();
    }
  }

  async unlockWithBiometric(): Promise<void> {
    const adapter = this.deps.adapters?.biometric;
    if (!adapter || !this.biometricOn) throw new SdkError("BIOMETRIC_UNAVAILABLE", "Biometrics not enabled for Contraseñas");
    if (!this.quickAllowed()) throw new SdkError("LOCKED", "Master password required");
    const me = await this.requireMe();
    let root: Uint8Array | null;
    try {
      root = await adapter.load(me.space.spaceId);
    } catch (e) {
      this.lock.recordBiometricFailure();
      await this.saveCounters();
      throw e;
    }
    if (!root) throw new SdkError("BIOMETRIC_UNAVAILABLE", "Cancelled");
    try {
      await this.adoptRoot(root, me.space.spaceKeysVersion, "biometric");
    } finally {
      await this.saveCounters();
    }
  }

  /** A copy of the root for another sign-in on this device; only a separated space hands it over. */
  rootForSigninHandoff(): { root: Uint8Array; spaceId: string } | null {
    const held = this.lock.secrets;
    if (!held || this.meta?.space.mode !== "separated") return null;
    return { root: held.root.slice(), spaceId: this.meta.space.spaceId };
  }

  async unlockWithHandedRoot(root: Uint8Array, spaceId: string): Promise<void> {
    if (!this.meta) await this.refresh().catch(() => false);
    const me = this.meta;
    if (!me || me.space.mode !== "separated" || me.space.spaceId !== spaceId) {
      memzero(root);
      throw invalid("The handed root is not for this space");
    }
    await this.adoptRoot(root, me.space.spaceKeysVersion, "device");
  }

  async enableBiometric(): Promise<void> {
    const held = this.requireUnlocked();
    const adapter = this.deps.adapters?.biometric;
    if (!adapter || (await Promise.resolve(adapter.isAvailable()).catch(() => false)) !== true) {
      throw new SdkError("BIOMETRIC_UNAVAILABLE", "No platform authenticator");
    }
    const copy = held.root.slice();
    try {
      await adapter.save(this.meta!.space.spaceId, copy);
    } finally {
      memzero(copy);
    }
    this.biometricOn = true;
    await this.deps.store.setKv(SPACE_KV.biometricEnabled, true);
  }

  async disableBiometric(): Promise<void> {
    const spaceId = this.currentSpaceId();
    if (spaceId && this.deps.adapters?.biometric) await this.deps.adapters.biometric.clear(spaceId);
    this.biometricOn = false;
    await this.deps.store.setKv(SPACE_KV.biometricEnabled, false);
  }

  async addPasskey(codesCredentialIds: string[] = [], options: { exclude?: "space-only" } = {}): Promise<{ credentialId: string }> {
    const held = this.requireUnlocked();
    const me = this.meta!;
    if (me.space.mode !== "separated") throw invalid("Space passkeys exist only in separated mode");
    const adapter = this.deps.adapters?.passkey;
    if (!adapter) throw new SdkError("PASSKEY_UNSUPPORTED", "No passkey adapter");
    const own = me.wrappers.filter((w) => w.wrapperKind === "passkey" && w.credentialId).map((w) => w.credentialId!);
    const excludeCredentialIds = options.exclude === "space-only" ? own : [...own, ...codesCredentialIds];
    const result = await adapter.register({ userId: me.space.userId, prfSalt: spacePrfInput(), excludeCredentialIds });
    if (!result) throw new SdkError("PASSKEY_CANCELLED", "Cancelled");
    let keys: SpaceWrapper | null = null;
    try {
      if (codesCredentialIds.includes(result.credentialId)) throw new SdkError("PASSKEY_REUSED", "Usa otra passkey para Contraseñas");
      keys = passkeyWrapper(result.prfOutput);
      const wrapperId = spaceWrapperId("passkey");
      const blob = sealRootWrapper(keys.wrapKey, held.root, this.rootCtx("passkey", wrapperId));
      await this.putWrapper({ wrapperId, wrapperKind: "passkey", credentialId: result.credentialId, wrapperAuthPub: b64(keys.auth.publicKey), blob: b64(blob) });
      return { credentialId: result.credentialId };
    } finally {
      memzero(result.prfOutput);
      disposeSpaceWrapper(keys);
    }
  }

  /** The context a new wrapper of the held root is sealed with. */
  rootCtx(wrapperKind: WrapperKind, wrapperId: string) {
    const me = this.meta!;
    return { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind, wrapperId, spaceKeysVersion: this.rootVersion ?? me.space.spaceKeysVersion };
  }

  async putWrapper(wrapper: WrapperDraft): Promise<void> {
    this.requireUnlocked();
    const { wrapperId, ...fields } = wrapper;
    await this.gated("PUT", `/v1/spaces/${enc(this.meta!.space.spaceId)}/wrappers/${enc(wrapperId)}`, { ...fields, spaceKeysVersion: this.rootVersion });
    await this.refresh();
  }

  /** Proves the second master password again (in combined mode, the codes password). */
  async reauthenticate(password: string): Promise<void> {
    this.requireUnlocked();
    const me = this.meta!;
    if (me.space.mode === "combined") {
      await this.reauthCodes(password);
      return;
    }
    const wrapper = wrapperOf(me, "password");
    if (!wrapper || !me.space.spaceSalt) throw invalid("No password wrapper");
    let master: Uint8Array | null = null;
    let keys: SpaceWrapper | null = null;
    let root: Uint8Array | null = null;
    try {
      master = await derivePasswordKeyAsync(password, base64urlDecode(me.space.spaceSalt), { kdfVersion: me.space.spaceKdfVersion ?? 1 });
      keys = passwordWrapper(master);
      const blob = await this.openWithProof(me, wrapper.wrapperId, keys.auth.secretKey, true);
      const context = { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind: wrapper.wrapperKind, wrapperId: wrapper.wrapperId, spaceKeysVersion: wrapper.spaceKeysVersion };
      root = openRootWrapper(keys.wrapKey, blob, context, await this.highestSeen());
      this.method = "password";
    } finally {
      memzero(master, root);
      disposeSpaceWrapper(keys);
      await this.saveCounters();
    }
  }

  deriveLocalKey(label: string): Uint8Array {
    if (typeof label !== "string" || !LOCAL_LABEL.test(label)) throw invalid("Invalid local key label");
    const held = this.requireUnlocked();
    return hkdf(held.root, "tavimoro/v1/space/local/" + label, new Uint8Array(0), 32);
  }

  private requireUnlocked() {
    const held = this.lock.secrets;
    if (!held || !this.meta) throw spaceLocked();
    return held;
  }

  // ---- lock ----

  private idleMs(): number {
    if (this.meta?.space.mode === "combined") return 0;
    return (this.autoLockOverride ?? this.flags().autoLockMinutes) * 60_000;
  }

  lockSpace(reason: SpaceLockReason = "manual"): void {
    if (!this.lock.lock(reason)) this.wipeMemory();
  }

  touch(): void {
    this.lock.touch();
  }

  setAutoLockMinutes(minutes: number | null): void {
    this.autoLockOverride = minutes === null || typeof minutes !== "number" || !Number.isFinite(minutes) ? null : Math.min(1440, Math.max(1, Math.round(minutes)));
    if (this.lock.unlocked) this.lock.setIdleMs(this.idleMs());
  }

  private afterLock(reason: SpaceLockReason): void {
    this.wipeMemory();
    this.events.emit("space.locked", { reason });
  }

  /** Everything derived from the root; the description, the kv data and the counters stay. */
  private wipeMemory(): void {
    this.grant = null;
    this.rootVersion = null;
    this.method = null;
    this.ready = false;
    this.content.wipe();
  }

  // ---- grant ----

  async obtainGrant(): Promise<void> {
    const held = this.requireUnlocked();
    const { spaceId, userId } = this.meta!.space;
    const { api } = this.deps;
    const nonce = nonceOf(await api.request("POST", `/v1/spaces/${enc(spaceId)}/grant/challenge`, { body: {} }));
    const deviceId = await this.deps.ensureDeviceId();
    if (this.lock.secrets !== held) throw spaceLocked();
    const signature = b64(signGrantRequest(held.auth.secretKey, userId, spaceId, deviceId, nonce));
    const answer = await api.request("POST", `/v1/spaces/${enc(spaceId)}/grant`, { body: { nonce, signature } });
    if (!isPlainObject(answer) || typeof answer.grant !== "string" || answer.grant === "") throw new SdkError("NETWORK", "Malformed answer from the service");
    // A lock while the grant was on its way must not leave it behind.
    if (this.lock.secrets !== held) throw spaceLocked();
    this.grant = answer.grant;
  }

  /** A space call with the grant; one new grant and one retry when the service says the grant is gone. */
  async gated<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined> {
    if (!this.grant) await this.obtainGrant();
    const send = () => this.deps.api.request<T>(method, path, { headers: { "x-space-grant": this.grant! }, ...(body === undefined ? {} : { body }) });
    try {
      return await send();
    } catch (e) {
      if (!isApiError(e, "SPACE_LOCKED")) throw e;
      await this.obtainGrant();
      return send();
    }
  }

  // ---- content: vaults, records, folders and writes ----

  syncAll(): Promise<void> {
    this.requireUnlocked();
    return this.content.syncAll();
  }

  syncVault(vaultId: string): Promise<boolean> {
    this.requireUnlocked();
    return this.content.syncVault(vaultId);
  }

  private async loadFromCache(): Promise<boolean> {
    if (!this.lock.secrets || !this.meta) return false;
    return this.content.loadFromCache();
  }

  /** Writes parked across a key change are written again; the number restored. */
  unparkOutbox(): Promise<number> {
    return this.content.unparkOutbox();
  }

  async parkOutbox(): Promise<void> {
    await this.content.parkOutbox();
  }

  flushOutbox(): Promise<number> {
    return this.content.flushOutbox();
  }

  vaultKey(vaultId: string, keyEpoch: number): Uint8Array | null {
    return this.lock.unlocked ? this.content.key(vaultId, keyEpoch) : null;
  }

  listVaults(): VaultSummary[] {
    return this.vaultOps.listVaults();
  }

  personalVaultId(): string {
    return this.meta?.space.personalVaultId ?? "";
  }

  hasVault(vaultId: string): boolean {
    return this.content.hasVault(vaultId);
  }

  renameVault(vaultId: string, name: string): Promise<void> {
    return this.vaultOps.renameVault(vaultId, name);
  }

  setNewFoldersPrivate(vaultId: string, on: boolean): Promise<void> {
    return this.vaultOps.setNewFoldersPrivate(vaultId, on);
  }

  deleteVault(vaultId: string, options: { confirmation: string; moveItemsTo?: string }): Promise<{ moved: number }> {
    return this.vaultOps.deleteVault(vaultId, options);
  }

  listFolders(vaultId: string) {
    return this.vaultOps.listFolders(vaultId);
  }

  createFolder(vaultId: string, name: string, parentId: string | null): Promise<string> {
    return this.vaultOps.createFolder(vaultId, name, parentId);
  }

  addFolder(vaultId: string, input: { name: string; parentId: string | null; shared?: boolean }) {
    return this.vaultOps.addFolder(vaultId, input);
  }

  renameFolder(vaultId: string, folderId: string, name: string): Promise<void> {
    return this.vaultOps.renameFolder(vaultId, folderId, name);
  }

  moveFolder(vaultId: string, folderId: string, parentId: string | null): Promise<void> {
    return this.vaultOps.moveFolder(vaultId, folderId, parentId);
  }

  deleteFolder(vaultId: string, folderId: string) {
    return this.vaultOps.deleteFolder(vaultId, folderId);
  }

  signAllLogins(vaultId: string) {
    return this.vaultOps.signAllLogins(vaultId);
  }

  localVaultIds(): Promise<string[]> {
    return this.vaultOps.localVaultIds();
  }

  travelBlockingVaults(): Promise<string[]> {
    return this.vaultOps.travelBlockingVaults();
  }

  applyTravelMode(since: string): Promise<void> {
    return this.vaultOps.applyTravelMode(since);
  }

  afterTravelDisabled(): Promise<void> {
    return this.vaultOps.afterTravelDisabled();
  }

  setVaultSafeForTravel(vaultId: string, on: boolean): Promise<void> {
    return this.vaultOps.setVaultSafeForTravel(vaultId, on);
  }

  // ---- recovery, reset and root migrations ----

  recoverWithKit(input: { kitCode: string; newPassword: string; codesPassword: string; suspectTheft?: boolean }) {
    return this.migrations.recoverWithKit(input);
  }

  replacePasswordAndKit(newPassword: string) {
    return this.migrations.replacePasswordAndKit(newPassword);
  }

  unlockWithCodesKit(code: string): Promise<void> {
    return this.migrations.unlockWithCodesKit(code);
  }

  coverWithCodesKit(code: string): Promise<void> {
    return this.migrations.coverWithCodesKit(code);
  }

  afterCodesKeysChanged(): Promise<void> {
    return this.migrations.afterCodesKeysChanged();
  }

  resetSpace(input: { confirmation: string; codesPassword: string }): Promise<void> {
    return this.migrations.resetSpace(input);
  }

  split(input: { newPassword: string; codesPassword: string; rotateIdentity?: boolean }) {
    return this.migrations.split(input);
  }

  rotateRoot(input: { newPassword: string; codesPassword: string }) {
    return this.migrations.rotateRoot(input);
  }

  rotateCombinedRoot(journal?: MigrationJournal): Promise<boolean> {
    return this.migrations.rotateCombinedRoot(journal);
  }

  merge(input: { warningAccepted: boolean; codesPassword: string; spacePassword: string; keep: "codes" | "passwords"; codesKitCode?: string }) {
    return this.migrations.merge(input);
  }

  pendingMigration() {
    return this.migrations.pendingMigration();
  }

  resumeMigration(input: ResumeInput = {}) {
    return this.migrations.resumeMigration(input);
  }

  cancelMigration(): Promise<void> {
    return this.migrations.cancelMigration();
  }

  rotateAdministeredVaults() {
    return this.migrations.rotateAdministeredVaults();
  }

  // ---- trusted contacts of a separated space ----

  spaceRecoveryConfig() {
    return this.socialRecovery.spaceRecoveryConfig();
  }

  codesRecoveryContacts() {
    return this.socialRecovery.codesRecoveryContacts();
  }

  configureSpaceRecovery(input: Parameters<SpaceRecovery["configureSpaceRecovery"]>[0]) {
    return this.socialRecovery.configureSpaceRecovery(input);
  }

  removeSpaceRecovery(): Promise<void> {
    return this.socialRecovery.removeSpaceRecovery();
  }

  startSpaceRecovery(deviceName: string): Promise<SpaceRecoveryState> {
    return this.socialRecovery.startSpaceRecovery(deviceName);
  }

  spaceRecoveryProgress(state: SpaceRecoveryState) {
    return this.socialRecovery.spaceRecoveryProgress(state);
  }

  completeSpaceRecovery(state: SpaceRecoveryState, input: { newPassword: string; codesPassword: string; suspectTheft?: boolean }) {
    return this.socialRecovery.completeSpaceRecovery(state, input);
  }

  spaceRecoveryKeyUnder(root: Uint8Array) {
    return this.socialRecovery.spaceRecoveryKeyUnder(root);
  }

  resealSpaceRecovery(input: { setupId: string; recoveryKey: Uint8Array }): Promise<void> {
    return this.socialRecovery.resealSpaceRecovery(input);
  }

  // ---- logins ----

  listLogins(opts?: ListOptions) {
    return this.logins.listLogins(opts);
  }

  getLogin(vaultId: string, itemId: string) {
    return this.logins.getLogin(vaultId, itemId);
  }

  /** The SSH key of a held SSH-key login, ready to sign; null while locked or when it does not read. */
  sshKey(entry: LoginEntry) {
    return this.content.sshKey(entry);
  }

  search(query: string, opts?: ListOptions) {
    return this.logins.search(query, opts);
  }

  matchesFor(url: string, opts?: MatchForOptions) {
    return this.logins.matchesFor(url, opts);
  }

  groupedMatchesFor(url: string, opts?: MatchForOptions) {
    return this.logins.groupedMatchesFor(url, opts);
  }

  soleMatchFor(url: string, opts?: MatchForOptions) {
    return this.logins.soleMatchFor(url, opts);
  }

  createLogin(vaultId: string, input: LoginInput) {
    return this.logins.createLogin(vaultId, input);
  }

  updateLogin(vaultId: string, itemId: string, changes: LoginChanges) {
    return this.logins.updateLogin(vaultId, itemId, changes);
  }

  clearHistory(vaultId: string, itemId: string) {
    return this.logins.clearHistory(vaultId, itemId);
  }

  deleteLogin(vaultId: string, itemId: string) {
    return this.logins.deleteLogin(vaultId, itemId);
  }

  moveLogin(vaultId: string, itemId: string, target: string) {
    return this.logins.moveLogin(vaultId, itemId, target);
  }

  // ---- sharing ----

  completeOwnerAccess(orgId: string, vaultIds?: readonly string[]) {
    return this.sharing.completeOwnerAccess(orgId, vaultIds);
  }

  // ---- restricted and private folders ----

  createRestrictedFolder(parentVaultId: string, options: { name: string; parentFolderId?: string | null; members?: readonly FolderMemberChoice[] }) {
    return this.folders.createRestrictedFolder(parentVaultId, options);
  }

  createPrivateFolder(parentVaultId: string, options: { name: string; parentFolderId?: string | null }) {
    return this.folders.createPrivateFolder(parentVaultId, options);
  }

  restrictFolder(vaultId: string, folderId: string, options?: { members?: readonly FolderMemberChoice[]; onProgress?: (done: number, total: number) => void }) {
    return this.folders.restrictFolder(vaultId, folderId, options);
  }

  unrestrictFolder(folderVaultId: string, options: { confirmation: string; onProgress?: (done: number, total: number) => void }) {
    return this.folders.unrestrictFolder(folderVaultId, options);
  }

  reconcileFolders(options?: { parentVaultId?: string; parentWithout?: readonly string[]; userIds?: readonly string[] }) {
    return this.folders.reconcileFolders(options);
  }

  reconcileFolderAdmins(options?: { parentVaultId?: string; grantVerified?: boolean }) {
    return this.folders.reconcileFolderAdmins(options);
  }

  pendingAdminGrants(options?: { parentVaultId?: string }) {
    return this.folders.pendingAdminGrants(options);
  }

  grantAdminAccess(folderVaultId: string, userId: string) {
    return this.folders.grantAdminAccess(folderVaultId, userId);
  }

  transferFolderOwner(folderVaultId: string, userId: string) {
    return this.folders.transferFolderOwner(folderVaultId, userId);
  }

  createSharedVault(options: Parameters<SpaceSharing["createSharedVault"]>[0]) {
    return this.sharing.createSharedVault(options);
  }

  vaultMembers(vaultId: string) {
    return this.sharing.vaultMembers(vaultId);
  }

  manifestStatus(vaultId: string) {
    return this.sharing.manifestStatus(vaultId);
  }

  vaultPolicy(vaultId: string) {
    return this.sharing.vaultPolicy(vaultId);
  }

  setVaultPolicy(vaultId: string, policy: { requireVerifiedMembers: unknown }) {
    return this.sharing.setVaultPolicy(vaultId, policy);
  }

  changeMemberRole(vaultId: string, userId: string, role: "admin" | "manager" | "viewer") {
    return this.sharing.changeMemberRole(vaultId, userId, role);
  }

  migrateLegacyManifest(vaultId: string) {
    return this.sharing.migrateLegacyManifest(vaultId);
  }

  spaceSafetyNumber(vaultId: string, userId: string) {
    return this.sharing.spaceSafetyNumber(vaultId, userId);
  }

  shareVault(vaultId: string, userId: string, role: "admin" | "manager" | "viewer", options?: { requireVerified?: boolean }) {
    return this.sharing.shareVault(vaultId, userId, role, options);
  }

  removeMember(vaultId: string, userId: string) {
    return this.sharing.removeMember(vaultId, userId);
  }

  rotateSharedVault(vaultId: string, options?: { exclude?: readonly string[]; exposedTo?: string }) {
    return this.sharing.rotateSharedVault(vaultId, options);
  }

  completePendingRotations(options?: { orgId?: string; dueVaultIds?: readonly string[]; retryBlocked?: boolean }) {
    return this.sharing.completePendingRotations(options);
  }

  /** Open with its vaults read: what an organisation's upkeep and removals need of the space. */
  isUnlocked(): boolean {
    return this.isContentReady();
  }

  excludeMember(vaultId: string, userId: string) {
    return this.sharing.excludeMember(vaultId, userId);
  }

  restoreMember(vaultId: string, entry: ManifestMember) {
    return this.sharing.restoreMember(vaultId, entry);
  }

  settleExclusion(vaultId: string, userId: string): void {
    this.sharing.settleExclusion(vaultId, userId);
  }

  pendingMembers(vaultId: string) {
    return this.sharing.pendingMembers(vaultId);
  }

  completePendingShares(vaultId: string) {
    return this.sharing.completePendingShares(vaultId);
  }

  cancelPendingShare(vaultId: string, userId: string) {
    return this.sharing.cancelPendingShare(vaultId, userId);
  }

  myPendingShares() {
    return this.sharing.myPendingShares();
  }

  ownSpaceIdentity() {
    return this.sharing.ownPublic();
  }

  memberSpaceIdentity(orgId: string, userId: string) {
    return this.sharing.memberSpaceIdentity(orgId, userId);
  }

  verifyMemberSpace(orgId: string, userId: string, compared: { pkX25519: string; pkEd25519: string }) {
    return this.sharing.verifyMemberSpace(orgId, userId, compared);
  }

  exposedPasswords(vaultId?: string) {
    return this.sharing.exposedPasswords(vaultId);
  }

  dismissExposed(vaultId: string, userId: string) {
    return this.sharing.dismissExposed(vaultId, userId);
  }

  shareLinkAvailability(vaultId: string) {
    return this.sharing.shareLinkAvailability(vaultId);
  }

  createShareLink(ref: { vaultId: string; itemId: string }, options?: ShareLinkOptions) {
    return this.sharing.createShareLink(ref, options);
  }

  listShareLinks(ref: { vaultId: string; itemId: string }) {
    return this.sharing.listShareLinks(ref);
  }

  listVaultShareLinks(vaultId: string) {
    return this.sharing.listVaultShareLinks(vaultId);
  }

  revokeShareLink(vaultId: string, shareId: string) {
    return this.sharing.revokeShareLink(vaultId, shareId);
  }

  // ---- attachments ----

  attachmentUsage() {
    return this.attachments.attachmentUsage();
  }

  addAttachment(vaultId: string, itemId: string, file: AttachmentFile, progress?: ProgressFn) {
    return this.attachments.addAttachment(vaultId, itemId, file, progress);
  }

  removeAttachment(vaultId: string, itemId: string, attachmentId: string) {
    return this.attachments.removeAttachment(vaultId, itemId, attachmentId);
  }

  downloadAttachment(vaultId: string, itemId: string, attachmentId: string, progress?: ProgressFn) {
    return this.attachments.downloadAttachment(vaultId, itemId, attachmentId, progress);
  }

  uploadFile(vaultId: string, itemId: string, file: AttachmentFile, progress?: ProgressFn) {
    return this.attachments.uploadFile(vaultId, itemId, file, progress);
  }

  copyWithAttachments(entry: LoginEntry, targetVaultId: string, folderId: string | null) {
    return this.attachments.copyWithAttachments(entry, targetVaultId, folderId);
  }

  deleteLogins(refs: readonly LoginRef[], opts?: BulkOptions) {
    return this.logins.deleteLogins(refs, opts);
  }

  moveLogins(refs: readonly LoginRef[], target: { vaultId: string; folderId?: string | null }, opts?: BulkOptions) {
    return this.logins.moveLogins(refs, target, opts);
  }

  undoMoveLogins(undo: MoveUndo, opts?: BulkOptions) {
    return this.logins.undoMoveLogins(undo, opts);
  }

  setFolders(vaultId: string, itemIds: readonly string[], folderId: string | null) {
    return this.vaultOps.setFolders(vaultId, itemIds, folderId);
  }

  totpFor(vaultId: string, itemId: string) {
    return this.logins.totpFor(vaultId, itemId);
  }

  moveTotpToCodes(vaultId: string, itemId: string, codesVaultId: string) {
    return this.logins.moveTotpToCodes(vaultId, itemId, codesVaultId);
  }

  // ---- password health ----

  strength(password: string) {
    return passwordStrength(password);
  }

  healthReport(options: { totpDomains?: readonly string[] } = {}) {
    this.requireUnlocked();
    return this.health.report(options);
  }

  ignoreHealthIssues(vaultId: string, itemId: string, issues?: readonly HealthIssue[]) {
    this.requireUnlocked();
    return this.health.ignore(vaultId, itemId, issues);
  }

  unignoreHealthIssues(vaultId: string, itemId: string, issues?: readonly HealthIssue[]) {
    this.requireUnlocked();
    return this.health.unignore(vaultId, itemId, issues);
  }

  healthIgnores(vaultId: string, itemId: string): HealthIssue[] {
    return this.health.ignores(vaultId, itemId);
  }

  // ---- masked e-mail ----

  get maskedEmail(): MaskedEmail {
    this.masked ??= new MaskedEmail({
      api: this.deps.api,
      store: this.deps.store,
      enabled: () => this.flags().maskedEmail,
      fastmailFetch: this.deps.adapters?.fastmailFetch ?? null,
      services: this.deps.services ?? outsideServices(undefined),
      personalLogins: () => (this.lock.secrets && this.meta ? this.logins.listLogins({ vaultId: this.personalVaultId(), mobile: true }) : null),
      createTokenLogin: (input) => this.logins.createLogin(this.personalVaultId(), input),
      deleteLogin: (vaultId, itemId) => this.logins.deleteLogin(vaultId, itemId),
    });
    return this.masked;
  }

  // ---- import and export ----

  previewImport(text: string, options: { vaultId: string; mapping?: CsvMapping; format?: CsvSource }) {
    return this.transfer.previewImport(text, options);
  }

  previewImportOnePux(bytes: Uint8Array, options: { vaultId: string }) {
    return this.transfer.previewImportOnePux(bytes, options);
  }

  commitImport(rows: readonly ImportRow[], options: CommitOptions): Promise<CommitResult> {
    return this.transfer.commitImport(rows, options);
  }

  importOnePuxAttachments(bytes: Uint8Array, rows: readonly ImportRow[], items: CommitResult["items"], options: { vaultId: string; onProgress?: (done: number, total: number) => void }) {
    return this.transfer.importOnePuxAttachments(bytes, rows, items, options);
  }

  exportEncrypted(options: { password: string; exportPassword: string; vaultIds?: readonly string[] }) {
    return this.transfer.exportEncrypted(options);
  }

  exportPlainCsv(options: { password: string; confirmation: string; vaultIds?: readonly string[] }) {
    return this.transfer.exportPlainCsv(options);
  }

  importEncrypted(file: string | Uint8Array, exportPassword: string, vaultId: string) {
    return this.transfer.importEncrypted(file, exportPassword, vaultId);
  }

  // ---- breach check ----

  setBreachCheck(on: boolean): Promise<void> {
    return this.breach.setBreachCheck(on);
  }

  breachCheckEnabled(): Promise<boolean> {
    return this.breach.enabled();
  }

  checkBreached(password: string) {
    return this.breach.checkBreached(password);
  }

  breachReport(options: BreachReportOptions = {}) {
    return this.breach.report(options);
  }

  putRecord(vaultId: string, itemId: string, baseVersion: number, deleted: boolean, seal: RecordSeal, options: { online?: boolean; auditLabel?: AuditLabel } = {}): Promise<PutResult> {
    return this.content.putRecord(vaultId, itemId, baseVersion, deleted, seal, options);
  }

  putRecords(vaultId: string, writes: readonly BatchWrite[], progress?: (done: number) => void, signal?: AbortSignal): Promise<WriteResult[]> {
    return this.content.putRecords(vaultId, writes, progress, signal);
  }

  loadVaultKey(vault: SpaceVaultEntry): Promise<void> {
    return this.content.loadVaultKey(vault);
  }

  pull(vaultId: string, options: { local?: boolean } = {}): Promise<boolean> {
    return this.content.pull(vaultId, options);
  }

  forgetVault(vaultId: string, options: { travel?: boolean } = {}): Promise<void> {
    return this.content.forgetVault(vaultId, options);
  }

  dropCache(vaultId: string): Promise<void> {
    return this.content.dropCache(vaultId);
  }

  cacheItems(vaultId: string, items: readonly CachedItem[]): Promise<void> {
    return this.content.cacheItems(vaultId, items);
  }

  classifyRecord(vaultId: string, item: CachedItem) {
    return this.content.classifyRecord(vaultId, item);
  }

  signRecord(ctx: { vaultId: string; itemId: string; version: number; keyEpoch: number; blob: string }, reason?: "write" | "resign" | "rotate") {
    return this.content.signRecord(ctx, reason);
  }

  auditLabelFor(vaultId: string, itemId: string | undefined, text: string, kind?: AuditLabelKind): Promise<AuditLabel | undefined> {
    return this.content.auditLabelFor(vaultId, itemId, text, kind);
  }

  writableVault(vaultId: string): SpaceVaultEntry {
    return this.vaultOps.writableVault(vaultId);
  }

  manageableVault(vaultId: string): SpaceVaultEntry {
    return this.vaultOps.manageableVault(vaultId);
  }

  private backgroundSync(): Promise<void> {
    return timed("pw.backgroundSync", async () => {
      try {
        if (!this.metaFreshAtUnlock) await activity("pw.recheckMeta", () => this.recheckMeta());
        if (!this.lock.unlocked) return;
        await this.fetchAndUnpark();
        this.events.emit("space.synced", { ok: true });
      } catch {
        this.events.emit("space.synced", { ok: false });
      } finally {
        idle();
      }
    });
  }

  /** A grant, the vaults from the service, then the writes parked across a key change. */
  private async fetchAndUnpark(): Promise<void> {
    await activity("pw.obtainGrant", () => this.obtainGrant());
    await activity("pw.syncAll", () => this.syncAll());
    await activity("pw.unparkOutbox", () => this.unparkOutbox()).catch(() => 0);
  }

  private async recheckMeta(): Promise<void> {
    const before = this.meta;
    if (!(await this.refresh())) {
      await this.resetLocal();
      return;
    }
    const held = this.lock.secrets;
    const now = this.meta!;
    if (!held) return;
    if (now.space.spaceKeysVersion !== this.rootVersion) {
      await this.onModeChanged(now.space.mode, now.space.spaceKeysVersion);
      return;
    }
    if (before && before.space.metaSig === now.space.metaSig && before.space.mode === now.space.mode) return;
    try {
      verifySpaceMeta({ meta: metaOf(now.space), signature: base64urlDecode(now.space.metaSig), root: held.root, minSpaceKeysVersion: await this.highestSeen() });
    } catch (e) {
      this.alert("space_meta_invalid", e instanceof Error ? e.message : String(e));
      this.lockSpace("mode-changed");
    }
  }

  // ---- the service's events ----

  async onModeChanged(mode: SpaceMode, spaceKeysVersion: number): Promise<void> {
    const described = this.meta?.space.spaceKeysVersion ?? 0;
    if (this.lock.unlocked && this.rootVersion === spaceKeysVersion && described >= spaceKeysVersion) return;
    await this.parkOutbox().catch(() => undefined);
    this.lockSpace("mode-changed");
    const spaceId = this.currentSpaceId();
    if (spaceId && this.deps.adapters?.biometric) await this.deps.adapters.biometric.clear(spaceId).catch(() => undefined);
    this.biometricOn = false;
    await this.deps.store.setKv(SPACE_KV.biometricEnabled, false);
    await this.refresh().catch(() => false);
    this.events.emit("space.modeChanged", { mode, spaceKeysVersion });
  }

  async handleServerEvent(event: ServerEvent): Promise<void> {
    const type = event.type;
    if (type === "space.modeChanged") {
      const { mode, spaceKeysVersion } = event;
      if ((mode === "separated" || mode === "combined") && typeof spaceKeysVersion === "number") await this.onModeChanged(mode, spaceKeysVersion);
      return;
    }
    if (type === "space.wrapperRevoked") {
      await this.refresh().catch(() => false);
      this.events.emit("space.wrapperRevoked", { wrapperId: event.wrapperId });
      return;
    }
    if (type === "space.reset") {
      await this.onResetEvent();
      return;
    }
    if (type === "vault.changed") {
      if (this.lock.unlocked && typeof event.vaultId === "string" && this.content.hasVault(event.vaultId)) await this.content.syncVault(event.vaultId).catch(() => false);
      return;
    }
    if (!VAULT_EVENTS.has(type)) return;
    if (type === "vault.deleted" && typeof event.vaultId === "string") await this.content.forgetVault(event.vaultId);
    if (this.lock.unlocked) await this.syncAll().catch(() => undefined);
    const payload: Record<string, string> = {};
    if (typeof event.orgId === "string") payload.orgId = event.orgId;
    if (typeof event.vaultId === "string") payload.vaultId = event.vaultId;
    this.events.emit("sharing.changed", payload);
  }

  /** A reset the service announces is believed only when a fresh read of the space confirms it. */
  private async onResetEvent(): Promise<void> {
    const before = this.meta?.space.spaceId ?? null;
    let exists: boolean;
    try {
      exists = await this.refresh();
    } catch {
      // Unconfirmed: the next look at the space tells.
      return;
    }
    if (exists && this.meta?.space.spaceId === before) return;
    await this.resetLocal();
    // Another space took its place: it is described afresh.
    if (exists) await this.refresh().catch(() => false);
  }

  private async resetLocal(): Promise<void> {
    this.lockSpace("reset");
    const dropped = [...(await this.content.outbox.entries()), ...(await this.content.outbox.parked())];
    await this.forgetLocal();
    for (const w of dropped) this.events.emit("writeRejected", { vaultId: w.vaultId, itemId: w.itemId, code: "SPACE_RESET" });
    this.events.emit("space.reset", {});
  }

  /** Everything of the space on this device but its rollback floors, which stay per space id. */
  async forgetLocal(): Promise<void> {
    const { store } = this.deps;
    const floors = await this.floors();
    if (Object.keys(floors).length > 0) await store.setKv(SPACE_KV.maxSeen, floors);
    await this.content.forgetAll(this.meta?.space.personalVaultId ?? null);
    for (const key of [SPACE_KV.meta, SPACE_KV.biometricEnabled, SPACE_KV.migrationJournal, SPACE_KV.outbox, SPACE_KV.outboxParked, SPACE_KV.breachCache, SPACE_KV.vaultList, SPACE_KV.setup, SPACE_KV.unseenKits]) {
      await store.deleteKv(key);
    }
    this.biometricOn = false;
    this.migrations.forget();
    this.kits.forget();
    this.pendingSetup = null;
    const before = this.meta;
    this.meta = null;
    if (before) this.events.emit("space.statusChanged", { configured: false, mode: null, spaceId: null });
  }
}
