import type { AuditLabel, AuditLabelKind } from "../api/schema";
import { SdkError } from "../api/errors";
import { EventEmitter } from "../client/events";
import type { ManifestMember, SpaceMode, WrapperKind } from "../crypto";
import type { SpaceFlags } from "./flags";
import type { SpaceLock, SpaceLockReason, SpaceUnlockMethod } from "./space_lock";
import { blobMaxOf, type RecordSeal } from "./records";
import { SpaceContent, type AuditLabelSealer, type BatchWrite, type CachedItem, type ContentHost, type LoginEntry, type PutResult, type SpaceVaultEntry, type VaultSummary, type WriteResult } from "./space_content";
import type { SpaceDescription } from "./space_meta";
import { SpaceVaultOps } from "./space_vault_ops";
import type { ProgressFn } from "./attachment_file";
import { SpaceAttachments, type AttachmentFile } from "./space_attachments";
import { SpaceSharing, type ShareLinkOptions } from "./space_sharing";
import { SpaceFolders, type FolderMemberChoice } from "./space_folders";
import { SpaceLogins, type BulkOptions, type ListOptions, type LoginRef, type MatchForOptions, type MoveUndo } from "./space_logins";
import type { LoginChanges, LoginInput } from "./login_record";
import { passwordStrength } from "./strength";
import { SpaceHealth } from "./space_health";
import { SpaceBreach, type BreachReportOptions } from "./space_breach";
import { outsideServices } from "./outside_services";
import { MaskedEmail } from "./masked_email";
import { SpaceMigrations, type MigrationJournal, type ResumeInput } from "./space_migration";
import type { NewKit } from "./unseen_kit";
import type { CodesFollowInput, CodesFollowResult, KeptPrimary } from "./space_codes_follow";
import { SpaceRecovery, type SpaceRecoveryState } from "./space_recovery";
import type { HealthIssue } from "./health";
import { SpaceTransfer, type CommitOptions, type CommitResult } from "../transfer/space_transfer";
import type { ImportRow } from "../transfer/import_row";
import type { CsvMapping, CsvSource } from "../transfer/password_csv";
import { SpaceGrants } from "./space_grant";
import { SpaceLocking } from "./space_locking";
import { SpaceReset } from "./space_reset";
import { checkNewPassword, SpaceSetup } from "./space_setup";
import { SpaceState, type PasswordsSpaceDeps } from "./space_state";
import { SpaceUnlock, type WrapperDraft } from "./space_unlock";

export { SPACE_KV, type CodesSession, type PasskeyResult, type PasswordsSpaceDeps, type SpaceBiometricStore, type SpacePasskeys } from "./space_state";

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

const VAULT_EVENTS = new Set(["org.changed", "vault.membershipChanged", "vault.keyRotated", "vault.rotationRequired", "vault.updated", "vault.deleted", "travelMode.changed"]);

/** The passwords space: one face over its parts (set-up, the unlocks, the grant, the lock, reset, content, sharing and the rest). */
export class PasswordsSpace {
  readonly events = new EventEmitter();
  private readonly s: SpaceState;
  private readonly grants: SpaceGrants;
  private readonly locking: SpaceLocking;
  private readonly reset: SpaceReset;
  private readonly unlocks: SpaceUnlock;
  private readonly setup: SpaceSetup;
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

  /** The keys held while unlocked; replaced when the space starts, so always read through here. */
  private get lock(): SpaceLock {
    return this.s.lock;
  }

  private get meta(): SpaceDescription | null {
    return this.s.meta;
  }

  constructor(private readonly deps: PasswordsSpaceDeps) {
    this.s = new SpaceState(deps, this.events);
    const host: ContentHost = {
      store: deps.store,
      events: this.events,
      gated: (method, path, body) => this.gated(method, path, body),
      secrets: () => this.lock.secrets,
      place: () => this.s.place(),
      deviceId: () => deps.deviceId() ?? "",
      now: deps.now,
      alert: (kind, detail) => this.alert(kind, detail),
      blobMax: () => this.blobMax(),
      auditLabels: () => this.auditLabels ?? this.auditLabelSource(),
    };
    this.content = new SpaceContent(host);
    this.grants = new SpaceGrants(this.s);
    this.locking = new SpaceLocking(this.s, this.content);
    this.s.onLocked = (reason) => this.locking.afterLock(reason);
    this.reset = new SpaceReset(this.s, this.content, this.locking, () => this.migrations);
    this.s.onVersionAhead = (mode, version) => this.reset.onModeChanged(mode, version);
    this.unlocks = new SpaceUnlock(this.s, this.content, this.grants, this.locking, this.reset, () => this.migrations);
    this.setup = new SpaceSetup(this.s, this.content, this.unlocks, () => this.migrations);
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
    this.migrations = new SpaceMigrations({
      store: deps.store,
      kits: this.s.kits,
      deviceId: () => deps.deviceId(),
      content: this.content,
      sharing: this.sharing,
      codes: { isUnlocked: () => deps.session.isUnlocked(), wrapKey: () => deps.session.core.getWrapKey() },
      meta: () => this.meta,
      requireMe: () => this.s.requireMe(),
      refresh: () => this.refresh(),
      secrets: () => this.lock.secrets,
      rootVersion: () => this.s.rootVersion,
      request: async (method, path, body, options) => {
        if (!options?.grant) return deps.api.request(method, path, { body });
        if (!this.s.grant) await this.obtainGrant();
        return deps.api.request(method, path, { headers: { "x-space-grant": this.s.grant! }, body });
      },
      gated: (method, path, body) => this.gated(method, path, body),
      putWrapper: (w) => this.putWrapper(w),
      openWithProof: (me, wrapperId, authSecretKey, counts) => this.unlocks.openWithProof(me, wrapperId, authSecretKey, counts),
      finishUnlock: async (wrapKey, blob, wrapper, method) => {
        try {
          await this.unlocks.finishUnlock(wrapKey, blob, wrapper, method);
        } finally {
          await this.s.saveCounters();
        }
      },
      adoptRoot: (root, version, method) => this.adoptRoot(root, version, method),
      unlockWithPassword: (password) => this.unlockWithPassword(password),
      unlockFromCodes: () => this.unlockFromCodes(),
      lockSpace: (reason) => this.lockSpace(reason),
      clearBiometric: () => this.disableBiometric(),
      resetLocal: () => this.reset.resetLocal(),
      whenSynced: () => this.whenSynced(),
      checkNewPassword: (password, codesPassword) => checkNewPassword(password, codesPassword),
      reauthenticate: (password) => this.reauthenticate(password),
      reauthCodes: (password) => this.unlocks.reauthCodes(password),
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
      requireMe: () => this.s.requireMe(),
      refresh: () => this.refresh(),
      secrets: () => this.lock.secrets,
      rootVersion: () => this.s.rootVersion,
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
  /** Trusted contacts of a separated space. */
  readonly socialRecovery: SpaceRecovery;

  /** The record size limit of the platform configuration. */
  blobMax(): number {
    return blobMaxOf(this.deps.platform()?.["limits.blobMaxBytes"]);
  }

  // ---- state ----

  async init(): Promise<void> {
    await this.s.init([this.migrations.init()]);
  }

  flags(): SpaceFlags {
    return this.s.flags();
  }

  currentMode(): SpaceMode | null {
    return this.meta?.space.mode ?? null;
  }

  currentSpaceId(): string | null {
    return this.meta?.space.spaceId ?? null;
  }

  get unlockMethod(): SpaceUnlockMethod | null {
    return this.s.method;
  }

  get unlocked(): boolean {
    return this.lock.unlocked;
  }

  isContentReady(): boolean {
    return this.lock.unlocked && this.s.ready;
  }

  whenSynced(): Promise<void> {
    return this.unlocks.whenSynced();
  }

  status(): SpaceStatus {
    const d = this.meta;
    const has = (kind: WrapperKind) => !!d?.wrappers.some((w) => w.wrapperKind === kind);
    const adapters = this.deps.adapters ?? {};
    const separated = d?.space.mode === "separated";
    const m = d?.migration ?? null;
    const status: SpaceStatus = {
      known: this.s.metaKnown,
      configured: d !== null,
      spaceId: d?.space.spaceId ?? null,
      mode: d?.space.mode ?? null,
      spaceKeysVersion: d?.space.spaceKeysVersion ?? null,
      locked: !this.lock.unlocked,
      methods: {
        password: has("password"),
        passkey: has("passkey") && !!adapters.passkey && this.s.quickAllowed(),
        biometric: separated && !!adapters.biometric && this.s.biometricOn && this.s.quickAllowed(),
        kit: has("kit"),
        codes: d?.space.mode === "combined",
      },
      migration: m ? { ...m, byThisDevice: m.startedBy === this.deps.deviceId() } : null,
      retryAfterMs: this.lock.retryAfterMs(),
    };
    // A mode change of this device locks the space on its way to the new root: no unlock to ask for meanwhile.
    if (this.unlocks.isOpeningFromCodes() || (!this.s.lock.unlocked && this.migrations.busy)) status.opening = true;
    return status;
  }

  /** True when a space exists; false when the service says there is none. */
  refresh(): Promise<boolean> {
    return this.s.refresh();
  }

  alert(kind: string, detail?: string): void {
    this.s.alert(kind, detail);
  }

  // ---- set-up ----

  setupSeparated(input: { password: string; codesPassword: string }): Promise<{ spaceId: string; kitCode: string; kitLastBlock: string }> {
    return this.setup.setupSeparated(input);
  }

  setupCombined(input: { warningAccepted: boolean; codesKitCode?: string }): Promise<{ spaceId: string; needsCodesKit: boolean }> {
    return this.setup.setupCombined(input);
  }

  /**
   * A passwords kit made on this device that the service took but no page has shown (an answer lost
   * after the service applied the request), while the space is open with the root it belongs to.
   */
  unseenKit(inFlow = false): NewKit | null {
    return this.setup.unseenKit(inFlow);
  }

  /** The page showed the kit of `unseenKit`. */
  kitSeen(): Promise<void> {
    return this.setup.kitSeen();
  }

  /** In combined mode the codes trusted contacts recover the space too: its root and identity go into a bundle for them. */
  coverWithCodesContacts(): Promise<boolean> {
    return this.setup.coverWithCodesContacts();
  }

  // ---- unlocking ----

  unlockWithPassword(password: string): Promise<void> {
    return this.unlocks.unlockWithPassword(password);
  }

  /** Takes ownership of `root`: it is held by the lock on success and wiped on every failure. */
  adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void> {
    return this.unlocks.adoptRoot(root, version, method);
  }

  beginOpenFromCodes(): void {
    this.unlocks.beginOpenFromCodes();
  }

  isOpeningFromCodes(): boolean {
    return this.unlocks.isOpeningFromCodes();
  }

  whenOpenedFromCodes(): Promise<boolean> {
    return this.unlocks.whenOpenedFromCodes();
  }

  openFromCodes(): Promise<boolean> {
    return this.unlocks.openFromCodes();
  }

  unlockFromCodes(options: { metaFresh?: boolean } = {}): Promise<void> {
    return this.unlocks.unlockFromCodes(options);
  }

  unlockWithPasskey(): Promise<void> {
    return this.unlocks.unlockWithPasskey();
  }

  unlockWithBiometric(): Promise<void> {
    return this.unlocks.unlockWithBiometric();
  }

  /** A copy of the root for another sign-in on this device; only a separated space hands it over. */
  rootForSigninHandoff(): { root: Uint8Array; spaceId: string } | null {
    return this.unlocks.rootForSigninHandoff();
  }

  unlockWithHandedRoot(root: Uint8Array, spaceId: string): Promise<void> {
    return this.unlocks.unlockWithHandedRoot(root, spaceId);
  }

  enableBiometric(): Promise<void> {
    return this.unlocks.enableBiometric();
  }

  disableBiometric(): Promise<void> {
    return this.unlocks.disableBiometric();
  }

  addPasskey(codesCredentialIds: string[] = [], options: { exclude?: "space-only" } = {}): Promise<{ credentialId: string }> {
    return this.unlocks.addPasskey(codesCredentialIds, options);
  }

  /** The context a new wrapper of the held root is sealed with. */
  rootCtx(wrapperKind: WrapperKind, wrapperId: string) {
    return this.unlocks.rootCtx(wrapperKind, wrapperId);
  }

  putWrapper(wrapper: WrapperDraft): Promise<void> {
    return this.unlocks.putWrapper(wrapper);
  }

  /** Proves the second master password again (in combined mode, the codes password). */
  reauthenticate(password: string): Promise<void> {
    return this.unlocks.reauthenticate(password);
  }

  deriveLocalKey(label: string): Uint8Array {
    return this.unlocks.deriveLocalKey(label);
  }

  private requireUnlocked() {
    return this.s.requireUnlocked();
  }

  // ---- lock ----

  lockSpace(reason: SpaceLockReason = "manual"): void {
    this.locking.lockSpace(reason);
  }

  touch(): void {
    this.locking.touch();
  }

  setAutoLockMinutes(minutes: number | null): void {
    this.locking.setAutoLockMinutes(minutes);
  }

  // ---- grant ----

  obtainGrant(): Promise<void> {
    return this.grants.obtainGrant();
  }

  /** A space call with the grant; one new grant and one retry when the service says the grant is gone. */
  gated<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined> {
    return this.grants.gated<T>(method, path, body);
  }

  // ---- content: vaults, records, folders and writes ----

  syncAll(): Promise<void> {
    return this.unlocks.syncAll();
  }

  syncVault(vaultId: string): Promise<boolean> {
    this.requireUnlocked();
    return this.content.syncVault(vaultId);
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

  /** Opens a combined space with what still opens it after a change of the codes keys or kit, and seals it for the new ones. */
  followCodesKeys(input: CodesFollowInput): Promise<CodesFollowResult> {
    return this.migrations.followCodesKeys(input);
  }

  /** The open root sealed as the primary wrapper under codes keys about to replace the current ones. */
  keptPrimaryFor(wrapKey: Uint8Array): KeptPrimary | null {
    return this.migrations.keptPrimaryFor(wrapKey);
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

  /** A mode change (or the take-up of one) runs on this device now. */
  modeChangeRunning(): boolean {
    return this.migrations.busy;
  }

  cancelMigration(input: { spacePassword?: string } = {}) {
    return this.migrations.cancelMigration(input);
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

  // ---- the service's events ----

  onModeChanged(mode: SpaceMode, spaceKeysVersion: number): Promise<void> {
    return this.reset.onModeChanged(mode, spaceKeysVersion);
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
      await this.reset.onResetEvent();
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

  /** Everything of the space on this device but its rollback floors, which stay per space id. */
  forgetLocal(): Promise<void> {
    return this.reset.forgetLocal();
  }
}
