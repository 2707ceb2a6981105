import { SdkError, isApiError, isPlainObject } from "../api/errors";
import {
  base64urlDecode,
  base64urlEncode,
  derivePasswordKeyAsync,
  disposeIdentity,
  disposeSpaceWrapper,
  kitWrapper,
  memzero,
  newKdfSalt,
  newSpaceRoot,
  openRootWrapper,
  passwordWrapper,
  randomBytes,
  rotateSpaceIdentity,
  sealRootWrapper,
  signSpaceMeta,
  spaceAuthKeys,
  spaceWrapperId,
  wrapSpaceIdentity,
  wrapSpaceVaultKey,
  type Identity,
  type SpaceMode,
  type SpaceWrapper,
  type WrapperKind,
} from "../crypto";
import { disposeKitKeys, kitKeys, parseKitCode } from "../recovery/kit";
import type { LocalStore } from "../store/local_store";
import type { SpaceContent } from "./space_content";
import type { SpaceLockReason, SpaceSecrets, SpaceUnlockMethod } from "./space_lock";
import { followCodesKeys, keptPrimaryFor, type CodesFollowInput, type CodesFollowResult, type FollowHost, type KeptPrimary } from "./space_codes_follow";
import { chainEntry, wrapperOf, type SpaceDescription, type SpaceWrapperEntry } from "./space_meta";
import type { SpaceSharing } from "./space_sharing";
import { newKit, type NewKit, type UnseenKits } from "./unseen_kit";

export const JOURNAL_KV = "space.migration.journal";

/** Vault keys go to the service in batches of this many. */
export const VAULT_KEY_BATCH = 25;

/** The confirmation word of a reset, typed by the user and sent to the service. */
export const RESET_WORD = "RESTABLECER";

export type MigrationKind = "split" | "rotate" | "merge";

/** The local record of a migration under way; it holds no plaintext key. */
export interface MigrationJournal {
  migrationId: string;
  kind: MigrationKind;
  combined?: boolean;
  spaceId: string;
  targetKeysVersion: number;
  step: string;
  newRootSealed?: string;
  spaceSalt?: string;
  personalEpochAtStart?: number;
  keep?: "codes" | "passwords";
  /** The auth key of the new root (public): the description names it once the commit is in. */
  newAuthPub?: string;
}

export type { NewKit } from "./unseen_kit";

/** What a resume may need: the new second master password, or for a merge keeping it, both passwords. */
export interface ResumeInput {
  codesKitCode?: string;
  newPassword?: string;
  codesPassword?: string;
  spacePassword?: string;
}

/** Where the service stands on a journal's migration. */
type Standing = "open" | "committed" | "gone";

/** What the root changes need of the space. */
export interface MigrationHost {
  store: LocalStore;
  kits: UnseenKits;
  deviceId(): string | null;
  content: SpaceContent;
  sharing: SpaceSharing;
  codes: { isUnlocked(): boolean; wrapKey(): Uint8Array };
  meta(): SpaceDescription | null;
  requireMe(): Promise<SpaceDescription>;
  refresh(): Promise<boolean>;
  secrets(): SpaceSecrets | null;
  rootVersion(): number | null;
  /** A plain call; with `grant` it carries the held grant and is never sent twice (a commit). */
  request(method: string, path: string, body: unknown, options?: { grant?: boolean }): Promise<unknown>;
  gated<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined>;
  putWrapper(wrapper: { wrapperId: string; wrapperKind: WrapperKind; blob: string; wrapperAuthPub?: string }): Promise<void>;
  openWithProof(me: SpaceDescription, wrapperId: string, authSecretKey: Uint8Array, counts: boolean): Promise<Uint8Array>;
  finishUnlock(wrapKey: Uint8Array, blob: Uint8Array, wrapper: SpaceWrapperEntry, method: SpaceUnlockMethod): Promise<void>;
  adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void>;
  unlockWithPassword(password: string): Promise<void>;
  unlockFromCodes(): Promise<void>;
  lockSpace(reason: SpaceLockReason): void;
  clearBiometric(): Promise<void>;
  resetLocal(): Promise<void>;
  whenSynced(): Promise<void>;
  checkNewPassword(password: unknown, codesPassword: unknown): void;
  reauthenticate(password: string): Promise<void>;
  reauthCodes(password: string): Promise<void>;
  changeCodesPassword(currentPassword: string, newPassword: string): Promise<void>;
  /** Takes up the account keys the service holds when `password` opens them. */
  adoptCodesKeys(password: string): Promise<"unchanged" | "offline" | "secret_key_required" | "updated">;
  coverWithCodesContacts(): Promise<boolean>;
  /** The passwords recovery key as the given root opens it, or null. */
  recoveryKeyUnder(root: Uint8Array): Promise<{ recoveryKey: Uint8Array; setupId: string } | null>;
  resealRecovery(input: { setupId: string; recoveryKey: Uint8Array }): Promise<void>;
  alert(kind: string, detail?: string): void;
}

const invalid = (message: string) => new SdkError("INVALID_INPUT", message);
const kitFailed = (message: string) => new SdkError("KIT_RECOVERY_FAILED", message);
const b64 = base64urlEncode;
const enc = encodeURIComponent;
const epochOf = (v: { keyEpoch?: unknown }) => (typeof v.keyEpoch === "number" ? v.keyEpoch : 1);

const ROOT_STEPS = ["started", "wrappers", "rotated", "vault-keys", "identity"];
const reached = (j: MigrationJournal, step: string) => ROOT_STEPS.indexOf(j.step) >= ROOT_STEPS.indexOf(step);

function isJournal(v: unknown): v is MigrationJournal {
  return (
    isPlainObject(v) &&
    typeof v.migrationId === "string" &&
    (v.kind === "split" || v.kind === "rotate" || v.kind === "merge") &&
    typeof v.spaceId === "string" &&
    typeof v.targetKeysVersion === "number" &&
    typeof v.step === "string"
  );
}

/** A passwords kit as typed: blanks around it and a leading "P-" in either case are allowed. */
export function parseSpaceKit(text: unknown): Uint8Array {
  if (typeof text !== "string") return parseKitCode(text as string);
  return parseKitCode(text.trim().replace(/^p-/i, ""));
}

/** Recovery, reset and the migrations that replace the root of the space or the way it opens. */
export class SpaceMigrations {
  private journal: MigrationJournal | null = null;
  private running = 0;

  constructor(private readonly host: MigrationHost) {}

  /** A flow that may hand a kit to its page is running. */
  get busy(): boolean {
    return this.running > 0;
  }

  private async guard<T>(task: () => Promise<T>): Promise<T> {
    this.running++;
    try {
      return await task();
    } finally {
      this.running--;
    }
  }

  async init(): Promise<void> {
    const j = await this.host.store.getKv<unknown>(JOURNAL_KV);
    this.journal = isJournal(j) ? j : null;
  }

  private async writeJournal(j: MigrationJournal | null): Promise<void> {
    this.journal = j;
    if (j) await this.host.store.setKv(JOURNAL_KV, j);
    else await this.host.store.deleteKv(JOURNAL_KV);
  }

  /** The journal was dropped with the rest of the local data. */
  forget(): void {
    this.journal = null;
  }

  private held(): { secrets: SpaceSecrets; me: SpaceDescription } {
    const secrets = this.host.secrets();
    const me = this.host.meta();
    if (!secrets || !me) throw new SdkError("LOCKED", "Contraseñas está bloqueado");
    return { secrets, me };
  }

  private ctx(me: SpaceDescription, wrapperKind: WrapperKind, wrapperId: string, spaceKeysVersion: number) {
    return { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind, wrapperId, spaceKeysVersion };
  }

  // ---- the kit and the codes kit ----

  recoverWithKit(input: { kitCode: string; newPassword: string; codesPassword: string; suspectTheft?: boolean }): Promise<NewKit> {
    return this.guard(() => this.runKitRecovery(input));
  }

  private async runKitRecovery(input: { kitCode: string; newPassword: string; codesPassword: string; suspectTheft?: boolean }): Promise<NewKit> {
    // A rotation after theft whose commit the service took unanswered: the old kit opens nothing now, the new password does.
    const j = this.journal;
    if (j?.kind === "rotate" && !j.combined) {
      const { standing, root } = await this.settle(j);
      if (standing === "committed") {
        const made = await this.rootCommitted(j, root, { newPassword: input.newPassword });
        return made && "kitCode" in made ? made : this.replacePasswordAndKit(input.newPassword);
      }
      memzero(root);
    }
    await this.host.refresh();
    const me = await this.host.requireMe();
    if (me.space.mode !== "separated") throw invalid("In combined mode the Códigos kit covers Contraseñas");
    this.host.checkNewPassword(input.newPassword, input.codesPassword);
    const secret = parseSpaceKit(input.kitCode);
    let keys: SpaceWrapper | null = null;
    try {
      const wrapper = wrapperOf(me, "kit");
      if (!wrapper) throw kitFailed("No Contraseñas kit");
      keys = kitWrapper(secret);
      let blob: Uint8Array;
      try {
        // A wrong kit is no password failure: the counters stay as they are.
        blob = await this.host.openWithProof(me, wrapper.wrapperId, keys.auth.secretKey, false);
      } catch (e) {
        if ((e as { code?: unknown }).code === "WRONG_PASSWORD") throw kitFailed("Este no es tu kit de Contraseñas (¿es el de Códigos?)");
        throw e;
      }
      await this.host.finishUnlock(keys.wrapKey, blob, wrapper, "kit");
    } finally {
      memzero(secret);
      disposeSpaceWrapper(keys);
    }
    if (input.suspectTheft === true) return this.rotateRoot({ newPassword: input.newPassword, codesPassword: input.codesPassword });
    return this.replacePasswordAndKit(input.newPassword);
  }

  /** A new password and kit for the same root, each under the id its kind already has, so the old ones stop opening. */
  replacePasswordAndKit(newPassword: string): Promise<NewKit> {
    return this.guard(() => this.runReplacePasswordAndKit(newPassword));
  }

  private async runReplacePasswordAndKit(newPassword: string): Promise<NewKit> {
    const { me } = this.held();
    if (!me.space.spaceSalt) throw invalid("No password wrapper");
    const version = this.host.rootVersion() ?? me.space.spaceKeysVersion;
    const master = await derivePasswordKeyAsync(newPassword, base64urlDecode(me.space.spaceSalt), { kdfVersion: me.space.spaceKdfVersion ?? 1 });
    const kitSecret = randomBytes(16);
    let pw: SpaceWrapper | null = null;
    let kit: SpaceWrapper | null = null;
    try {
      pw = passwordWrapper(master);
      kit = kitWrapper(kitSecret);
      const root = this.held().secrets.root;
      // Kept before its wrapper goes: an answer lost after the service took it must not take the only copy with it.
      await this.host.kits.keep(root, me.space.spaceId, version, kitSecret, kit.auth.publicKey);
      for (const [kind, keys] of [["password", pw], ["kit", kit]] as const) {
        const wrapperId = wrapperOf(me, kind)?.wrapperId ?? spaceWrapperId(kind);
        const blob = sealRootWrapper(keys.wrapKey, root, this.ctx(me, kind, wrapperId, version));
        await this.host.putWrapper({ wrapperId, wrapperKind: kind, blob: b64(blob), wrapperAuthPub: b64(keys.auth.publicKey) });
      }
      await this.host.kits.seen(me.space.spaceId, version, this.host.meta());
      return newKit(kitSecret);
    } finally {
      memzero(master, kitSecret);
      disposeSpaceWrapper(pw);
      disposeSpaceWrapper(kit);
    }
  }

  async coverWithCodesKit(code: string): Promise<void> {
    const { me, secrets } = this.held();
    if (me.space.mode !== "combined") throw invalid("Only in combined mode");
    const keys = kitKeys(parseKitCode(code));
    try {
      const wrapperId = wrapperOf(me, "kit-primary")?.wrapperId ?? spaceWrapperId("kit-primary");
      const blob = sealRootWrapper(keys.kitKey, secrets.root, this.ctx(me, "kit-primary", wrapperId, this.host.rootVersion() ?? me.space.spaceKeysVersion));
      await this.host.putWrapper({ wrapperId, wrapperKind: "kit-primary", blob: b64(blob) });
    } finally {
      disposeKitKeys(keys);
    }
  }

  async unlockWithCodesKit(code: string): Promise<void> {
    await this.host.refresh();
    const me = await this.host.requireMe();
    const wrapper = me.space.mode === "combined" ? wrapperOf(me, "kit-primary") : null;
    if (!wrapper?.blob) throw kitFailed("The Códigos kit does not cover Contraseñas");
    const keys = kitKeys(parseKitCode(code));
    try {
      await this.host.finishUnlock(keys.kitKey, base64urlDecode(wrapper.blob), wrapper, "kit");
    } finally {
      disposeKitKeys(keys);
    }
    await this.afterCodesKeysChanged();
  }

  /** A combined space follows a kit recovery, a new codes kit or a password change of the codes (see space_codes_follow). */
  followCodesKeys(input: CodesFollowInput): Promise<CodesFollowResult> {
    return followCodesKeys(this.followHost(), input);
  }

  keptPrimaryFor(wrapKey: Uint8Array): KeptPrimary | null {
    return keptPrimaryFor(this.followHost(), wrapKey);
  }

  private followHost(): FollowHost {
    const h = this.host;
    return {
      codes: h.codes,
      meta: () => h.meta(),
      refresh: () => h.refresh(),
      secrets: () => h.secrets(),
      rootVersion: () => h.rootVersion(),
      adoptRoot: (root, version, method) => h.adoptRoot(root, version, method),
      afterCodesKeysChanged: () => this.afterCodesKeysChanged(),
      coverWithCodesKit: (code) => this.coverWithCodesKit(code),
    };
  }

  /** A changed codes password or Secret Key keeps opening a combined space. */
  async afterCodesKeysChanged(): Promise<void> {
    const secrets = this.host.secrets();
    const me = this.host.meta();
    if (!secrets || me?.space.mode !== "combined" || !this.host.codes.isUnlocked()) return;
    const wrapperId = wrapperOf(me, "primary")?.wrapperId ?? spaceWrapperId("primary");
    const blob = sealRootWrapper(this.host.codes.wrapKey(), secrets.root, this.ctx(me, "primary", wrapperId, this.host.rootVersion() ?? me.space.spaceKeysVersion));
    await this.host.putWrapper({ wrapperId, wrapperKind: "primary", blob: b64(blob) });
  }

  // ---- reset ----

  async resetSpace(input: { confirmation: string; codesPassword: string }): Promise<void> {
    if (input?.confirmation !== RESET_WORD) throw invalid(`Escribe ${RESET_WORD} para confirmar`);
    const me = await this.host.requireMe();
    await this.host.reauthCodes(input.codesPassword);
    // The account alone may reset: the space may be locked and its keys lost.
    await this.host.request("POST", `/v1/spaces/${enc(me.space.spaceId)}/reset`, { confirm: RESET_WORD });
    await this.host.clearBiometric().catch(() => undefined);
    await this.host.resetLocal();
    this.journal = null;
    await this.host.refresh().catch(() => false);
  }

  // ---- root migrations ----

  split(input: { newPassword: string; codesPassword: string; rotateIdentity?: boolean }): Promise<NewKit> {
    return this.guard(() => this.runSplit(input));
  }

  private async runSplit(input: { newPassword: string; codesPassword: string; rotateIdentity?: boolean }): Promise<NewKit> {
    await this.host.whenSynced();
    const { me } = this.held();
    if (me.space.mode !== "combined") throw invalid("Already separated");
    this.host.checkNewPassword(input.newPassword, input.codesPassword);
    await this.host.reauthCodes(input.codesPassword);
    return (await this.runRootMigration("split", { newPassword: input.newPassword, rotateIdentity: input.rotateIdentity === true })) as NewKit;
  }

  rotateRoot(input: { newPassword: string; codesPassword: string }): Promise<NewKit> {
    return this.guard(() => this.runRotateRoot(input));
  }

  private async runRotateRoot(input: { newPassword: string; codesPassword: string }): Promise<NewKit> {
    this.held();
    await this.host.reauthCodes(input.codesPassword);
    // A rotation of this device left half-way goes on rather than meeting itself as a migration in progress.
    const j = this.journal;
    if (j?.kind === "rotate" && !j.combined) {
      let resumed: NewKit | { needsCodesKit: boolean } | null | undefined;
      try {
        resumed = await this.resumeMigration({ newPassword: input.newPassword });
      } catch (e) {
        if ((e as { code?: unknown }).code !== "MIGRATION_CANCELLED") throw e;
      }
      if (resumed && "kitCode" in resumed) return resumed;
      // Its kit was shown already: the new password still takes a kit of its own.
      if (resumed === null) return this.replacePasswordAndKit(input.newPassword);
    }
    return (await this.runRootMigration("rotate", { newPassword: input.newPassword, rotateIdentity: false })) as NewKit;
  }

  async rotateCombinedRoot(journal?: MigrationJournal): Promise<boolean> {
    if (!journal && this.host.meta()?.space.mode !== "combined") return false;
    await this.runRootMigration("rotate", { combined: true, rotateIdentity: false }, journal);
    return true;
  }

  /** POST …/migrations; a migration this device started whose answer never came (no journal names it) is cancelled first. */
  private async startMigration(me: SpaceDescription, kind: MigrationKind): Promise<{ migrationId: string; targetKeysVersion: number }> {
    const sp = enc(me.space.spaceId);
    const post = () => this.host.gated<{ migrationId?: unknown; targetKeysVersion?: unknown }>("POST", `/v1/spaces/${sp}/migrations`, { kind });
    let a: { migrationId?: unknown; targetKeysVersion?: unknown } | undefined;
    try {
      a = await post();
    } catch (e) {
      if (!isApiError(e, "MIGRATION_IN_PROGRESS") || this.journal) throw e;
      await this.host.refresh();
      const m = this.host.meta()?.migration;
      const device = this.host.deviceId();
      if (!m || !device || m.startedBy !== device) throw e;
      // Nothing of it is kept here, so nothing can be committed under it: it goes, and this start takes its place.
      await this.host.gated("POST", `/v1/spaces/${sp}/migrations/${enc(m.migrationId)}/cancel`, {});
      a = await post();
    }
    if (typeof a?.migrationId !== "string" || typeof a.targetKeysVersion !== "number") throw new SdkError("NETWORK", "Malformed answer from the service");
    return { migrationId: a.migrationId, targetKeysVersion: a.targetKeysVersion };
  }

  private async runRootMigration(kind: "split" | "rotate", opts: { newPassword?: string; rotateIdentity: boolean; combined?: boolean }, resumed?: MigrationJournal): Promise<NewKit | null> {
    const { secrets, me } = this.held();
    const { userId, spaceId } = me.space;
    const sp = enc(spaceId);
    const combined = opts.combined === true;
    if (!combined && typeof opts.newPassword !== "string") throw invalid("Escribe la nueva segunda contraseña maestra");
    let j = resumed ?? null;
    let newRoot: Uint8Array;
    let salt: Uint8Array | null = null;
    let kitSecret: Uint8Array | null = null;
    if (!j) {
      const a = await this.startMigration(me, kind);
      const target = a.targetKeysVersion;
      newRoot = newSpaceRoot();
      const personal = this.host.content.vault(me.space.personalVaultId);
      const sealed = sealRootWrapper(secrets.root, newRoot, this.ctx(me, "contacts-primary", spaceWrapperId("contacts-primary", { migrationId: a.migrationId }), target));
      const auth = spaceAuthKeys(newRoot);
      memzero(auth.secretKey);
      if (!combined) salt = newKdfSalt();
      j = {
        migrationId: a.migrationId,
        kind,
        ...(combined ? { combined: true } : {}),
        spaceId,
        targetKeysVersion: target,
        step: "started",
        newRootSealed: b64(sealed),
        newAuthPub: b64(auth.publicKey),
        ...(salt ? { spaceSalt: b64(salt) } : {}),
        personalEpochAtStart: personal ? epochOf(personal) : 1,
      };
      await this.writeJournal(j);
    } else {
      if (!j.newRootSealed) throw invalid("The migration journal holds no new root");
      const id = spaceWrapperId("contacts-primary", { migrationId: j.migrationId });
      newRoot = openRootWrapper(secrets.root, base64urlDecode(j.newRootSealed), this.ctx(me, "contacts-primary", id, j.targetKeysVersion));
      if (!combined && j.spaceSalt) salt = base64urlDecode(j.spaceSalt);
      // The kit of the first run, so that the one a lost answer may have made live is the one shown.
      if (!combined) kitSecret = this.host.kits.secretFor(newRoot, spaceId, j.targetKeysVersion);
    }
    const T = j.targetKeysVersion;
    const mid = enc(j.migrationId);
    const step = async (name: string) => {
      if (!reached(j!, name)) await this.writeJournal((j = { ...j!, step: name }));
    };
    let created: Identity | null = null;
    let authSecret: Uint8Array | null = null;
    let found: { recoveryKey: Uint8Array; setupId: string } | null = null;
    try {
      // Wrappers of the new root: the password's written again on every run, as the new password exists only in this one.
      if (combined) {
        const id = spaceWrapperId("primary", { version: T });
        await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/wrappers/${enc(id)}`, { wrapperKind: "primary", blob: b64(sealRootWrapper(this.host.codes.wrapKey(), newRoot, this.ctx(me, "primary", id, T))) });
      } else {
        if (!salt) throw invalid("The migration journal holds no salt");
        const master = await derivePasswordKeyAsync(opts.newPassword!, salt, { kdfVersion: 1 });
        let pw: SpaceWrapper | null = null;
        let kit: SpaceWrapper | null = null;
        try {
          pw = passwordWrapper(master);
          if (!kitSecret) {
            kitSecret = randomBytes(16);
            kit = kitWrapper(kitSecret);
            await this.host.kits.keep(newRoot, spaceId, T, kitSecret, kit.auth.publicKey);
          } else kit = kitWrapper(kitSecret);
          for (const [wrapperKind, keys] of [["password", pw], ["kit", kit]] as const) {
            const id = spaceWrapperId(wrapperKind, { version: T });
            const blob = sealRootWrapper(keys.wrapKey, newRoot, this.ctx(me, wrapperKind, id, T));
            await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/wrappers/${enc(id)}`, { wrapperKind, wrapperAuthPub: b64(keys.auth.publicKey), blob: b64(blob) });
          }
        } finally {
          memzero(master);
          disposeSpaceWrapper(pw);
          disposeSpaceWrapper(kit);
        }
      }
      await step("wrappers");

      if (!reached(j, "rotated")) {
        await this.host.sharing.rotatePersonalVault(j.personalEpochAtStart ?? 1);
        await step("rotated");
      }
      await this.host.content.syncAll();

      if (!reached(j, "vault-keys")) {
        // Every vault's current key, sealed under the new root; a vault whose key this device lacks has nothing to seal.
        const keys: { vaultId: string; keyEpoch: number; blob: string }[] = [];
        for (const v of this.host.content.listVaultEntries()) {
          const keyEpoch = epochOf(v);
          const key = this.host.content.key(v.vaultId, keyEpoch);
          if (!key) continue;
          keys.push({ vaultId: v.vaultId, keyEpoch, blob: b64(wrapSpaceVaultKey(newRoot, key, { userId, spaceId, vaultId: v.vaultId, keyEpoch })) });
        }
        for (let at = 0; at < keys.length; at += VAULT_KEY_BATCH) {
          await this.host.gated("POST", `/v1/spaces/${sp}/migrations/${mid}/vault-keys`, { keys: keys.slice(at, at + VAULT_KEY_BATCH) });
        }
        await step("vault-keys");
      }

      // The identity under the new root: sent again on a resume, so the commit and the staged identity agree.
      const current = this.held().secrets.identity;
      let rotation = null;
      if (opts.rotateIdentity) {
        const r = rotateSpaceIdentity(current, userId, spaceId);
        created = r.identity;
        rotation = chainEntry(r.link);
      }
      const identity = created ?? current;
      await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/identity`, { wrappedIdentity: b64(wrapSpaceIdentity(newRoot, identity, userId, spaceId)), rotation });
      await step("identity");

      const auth = spaceAuthKeys(newRoot);
      authSecret = auth.secretKey;
      const mode: SpaceMode = combined ? "combined" : "separated";
      const meta = {
        userId,
        spaceId,
        mode,
        spaceKeysVersion: T,
        spaceAuthPub: b64(auth.publicKey),
        pkX25519: b64(identity.x25519PublicKey),
        pkEd25519: b64(identity.ed25519PublicKey),
        identityVersion: identity.identityVersion,
      };
      // The contacts' setup still sealed under the old root moves with it once the commit is in.
      found = combined ? null : await this.host.recoveryKeyUnder(secrets.root);
      const metaSig = b64(signSpaceMeta(auth.secretKey, meta));
      const commit = combined ? { spaceAuthPub: meta.spaceAuthPub, metaSig } : { spaceAuthPub: meta.spaceAuthPub, metaSig, spaceSalt: b64(salt!), spaceKdfVersion: 1 };
      try {
        await this.host.request("POST", `/v1/spaces/${sp}/migrations/${mid}/commit`, commit, { grant: true });
      } catch (e) {
        // The commit may be in though its answer is not: the description says which.
        if ((await this.standing(j).catch(() => null)) !== "committed") throw e;
      }
      await this.writeJournal(null);
      await this.adoptNewRoot(newRoot, T, combined ? "codes" : "password").catch(() => undefined);
      if (found && this.host.secrets()) await this.host.resealRecovery(found).catch(() => this.host.alert("space_recovery_stale", "reseal failed"));
      if (!kitSecret) return null;
      // Handed to the page now, whether or not this device opened the new keys: it is the kit the account takes.
      await this.host.kits.seen(spaceId, T, this.host.meta()).catch(() => undefined);
      return newKit(kitSecret);
    } catch (e) {
      memzero(newRoot);
      throw e;
    } finally {
      memzero(kitSecret, authSecret, found?.recoveryKey);
      if (created) disposeIdentity(created);
    }
  }

  /** After a commit: every device, this one included, opens the space again with the new keys. */
  private async adoptNewRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void> {
    this.host.lockSpace("mode-changed");
    await this.host.refresh();
    await this.host.clearBiometric().catch(() => undefined);
    await this.host.adoptRoot(root, version, method);
    // The flow ends with the vaults read under the new keys.
    await this.host.whenSynced();
  }

  // ---- merge ----

  merge(input: { warningAccepted: boolean; codesPassword: string; spacePassword: string; keep: "codes" | "passwords"; codesKitCode?: string }): Promise<{ needsCodesKit: boolean }> {
    return this.guard(() => this.runMerge(input));
  }

  private async runMerge(input: { warningAccepted: boolean; codesPassword: string; spacePassword: string; keep: "codes" | "passwords"; codesKitCode?: string }): Promise<{ needsCodesKit: boolean }> {
    await this.host.whenSynced();
    if (input?.warningAccepted !== true) throw invalid("The combined-mode warning must be accepted");
    if (!this.host.codes.isUnlocked()) throw new SdkError("LOCKED", "Desbloquea Códigos");
    const { me } = this.held();
    if (me.space.mode !== "separated") throw invalid("Already combined");
    if (input.keep !== "codes" && input.keep !== "passwords") throw invalid("keep must be codes or passwords");
    // A kit typed wrong is refused before anything changes.
    if (input.codesKitCode !== undefined) disposeKitKeys(kitKeys(parseKitCode(input.codesKitCode)));
    await this.host.reauthenticate(input.spacePassword);
    await this.host.reauthCodes(input.codesPassword);
    const a = await this.startMigration(me, "merge");
    const j: MigrationJournal = { migrationId: a.migrationId, kind: "merge", spaceId: me.space.spaceId, targetKeysVersion: a.targetKeysVersion, step: "started", keep: input.keep };
    await this.writeJournal(j);
    return this.finishMerge(await this.changeCodesPassword(j, input, true), input);
  }

  /**
   * Keeping the second master password: the codes password becomes it. After a lost answer the
   * service is asked which one the account takes now, so the new wrapper is sealed under the codes
   * keys every other device will derive.
   */
  private async changeCodesPassword(j: MigrationJournal, input: ResumeInput, fresh = false): Promise<MigrationJournal> {
    if (j.keep !== "passwords" || j.step !== "started") return j;
    const kept = input.spacePassword;
    const current = input.codesPassword;
    if (typeof kept !== "string" || kept === "" || typeof current !== "string" || current === "") {
      throw invalid("Both master passwords are needed to finish this merge");
    }
    if (fresh) {
      try {
        await this.host.changeCodesPassword(current, kept);
      } catch (e) {
        if ((await this.host.adoptCodesKeys(kept).catch(() => "offline")) !== "updated") throw e;
      }
    } else {
      const adopted = await this.host.adoptCodesKeys(kept);
      if (adopted === "offline") throw new SdkError("NETWORK", "The service could not be reached");
      if (adopted === "secret_key_required") throw new SdkError("INVALID_CREDENTIALS", "The account's keys no longer open with the kept password");
      if (adopted === "unchanged") {
        try {
          await this.host.changeCodesPassword(current, kept);
        } catch (e) {
          // The old password refused: the change is in and this device already took it.
          if (!isApiError(e, "INVALID_CREDENTIALS")) throw e;
          await this.host.reauthCodes(kept);
        }
      }
    }
    const next = { ...j, step: "password-changed" };
    await this.writeJournal(next);
    return next;
  }

  private async finishMerge(journal: MigrationJournal, input: ResumeInput): Promise<{ needsCodesKit: boolean }> {
    const j = await this.changeCodesPassword(journal, input);
    const codesKitCode = input.codesKitCode;
    const { secrets, me } = this.held();
    const T = j.targetKeysVersion;
    const sp = enc(me.space.spaceId);
    const mid = enc(j.migrationId);
    const kit = codesKitCode === undefined ? null : kitKeys(parseKitCode(codesKitCode));
    try {
      const primary = spaceWrapperId("primary", { version: T });
      await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/wrappers/${enc(primary)}`, { wrapperKind: "primary", blob: b64(sealRootWrapper(this.host.codes.wrapKey(), secrets.root, this.ctx(me, "primary", primary, T))) });
      if (kit) {
        const id = spaceWrapperId("kit-primary", { version: T });
        await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/wrappers/${enc(id)}`, { wrapperKind: "kit-primary", blob: b64(sealRootWrapper(kit.kitKey, secrets.root, this.ctx(me, "kit-primary", id, T))) });
      }
    } finally {
      disposeKitKeys(kit);
    }
    const { identity, auth } = secrets;
    const meta = {
      userId: me.space.userId,
      spaceId: me.space.spaceId,
      mode: "combined" as const,
      spaceKeysVersion: T,
      spaceAuthPub: b64(auth.publicKey),
      pkX25519: b64(identity.x25519PublicKey),
      pkEd25519: b64(identity.ed25519PublicKey),
      identityVersion: identity.identityVersion,
    };
    // The root stays; only its wrappers and META change.
    const root = secrets.root.slice();
    try {
      await this.host.request("POST", `/v1/spaces/${sp}/migrations/${mid}/commit`, { spaceAuthPub: meta.spaceAuthPub, metaSig: b64(signSpaceMeta(auth.secretKey, meta)) }, { grant: true });
    } catch (e) {
      if ((await this.standing(j).catch(() => null)) !== "committed") {
        memzero(root);
        throw e;
      }
    }
    return this.mergeCommitted(j, root, {});
  }

  /** The merge's commit is in: this device opens the same root in combined mode and covers it as far as it can. */
  private async mergeCommitted(j: MigrationJournal, root: Uint8Array | null, input: ResumeInput): Promise<{ needsCodesKit: boolean }> {
    const T = j.targetKeysVersion;
    await this.writeJournal(null);
    if (root) await this.adoptNewRoot(root, T, "codes");
    else if (!(this.host.secrets() && this.host.rootVersion() === T)) await this.host.unlockFromCodes();
    await this.host.coverWithCodesContacts().catch(() => false);
    const me = this.host.meta();
    let covered = !!me && me.wrappers.some((w) => w.wrapperKind === "kit-primary" && w.spaceKeysVersion === T);
    if (!covered && input.codesKitCode !== undefined) {
      await this.coverWithCodesKit(input.codesKitCode);
      covered = true;
    }
    return { needsCodesKit: !covered };
  }

  // ---- a migration left behind ----

  /** The journal's migration as the cached description shows it; "committed" once the service holds its commit. */
  pendingMigration(): { kind: MigrationKind; step: string; keep?: "codes" | "passwords" } | null {
    const j = this.journal;
    if (!j) return null;
    const step = standingIn(j, this.host.meta()) === "committed" ? "committed" : j.step;
    return { kind: j.kind, step, ...(j.keep ? { keep: j.keep } : {}) };
  }

  /** Where the service stands, asked afresh. */
  private async standing(j: MigrationJournal): Promise<Standing> {
    await this.host.refresh();
    return standingIn(j, this.host.meta());
  }

  /**
   * Asks the service where the journal stands; while this device still holds the old root the new
   * one is taken out first, since learning of the commit locks the space and wipes the old root.
   */
  private async settle(j: MigrationJournal): Promise<{ standing: Standing; root: Uint8Array | null }> {
    const held = this.host.secrets();
    const me = this.host.meta();
    const version = this.host.rootVersion();
    let root: Uint8Array | null = null;
    if (held && me && version !== null && version < j.targetKeysVersion) {
      if (j.kind === "merge") root = held.root.slice();
      else if (j.newRootSealed) {
        try {
          const id = spaceWrapperId("contacts-primary", { migrationId: j.migrationId });
          root = openRootWrapper(held.root, base64urlDecode(j.newRootSealed), this.ctx(me, "contacts-primary", id, j.targetKeysVersion));
        } catch {
          root = null;
        }
      }
    }
    try {
      return { standing: await this.standing(j), root };
    } catch (e) {
      memzero(root);
      throw e;
    }
  }

  /** A root migration the service committed though this device never heard: it opens the new root and hands on the kit made for it. */
  private async rootCommitted(j: MigrationJournal, root: Uint8Array | null, input: ResumeInput, handOn = true): Promise<NewKit | { needsCodesKit: boolean } | null> {
    const T = j.targetKeysVersion;
    const combined = j.combined === true;
    const onNewRoot = () => !!this.host.secrets() && this.host.rootVersion() === T;
    if (root) await this.adoptNewRoot(root, T, combined ? "codes" : "password");
    else if (!onNewRoot()) {
      if (combined) await this.host.unlockFromCodes();
      else {
        if (typeof input.newPassword !== "string" || input.newPassword === "") throw invalid("Escribe la nueva segunda contraseña maestra");
        await this.host.unlockWithPassword(input.newPassword);
      }
    }
    await this.writeJournal(null);
    if (combined) return { needsCodesKit: true };
    const held = this.host.secrets();
    const me = this.host.meta();
    const kit = held ? this.host.kits.live(held.root, me, T) : null;
    if (kit) {
      if (handOn) await this.host.kits.seen(j.spaceId, T, me);
      return kit;
    }
    // A journal from before kits were kept here: a new kit replaces the one nobody saw.
    if (!j.newAuthPub && typeof input.newPassword === "string" && input.newPassword !== "") return this.replacePasswordAndKit(input.newPassword);
    return null;
  }

  resumeMigration(input: ResumeInput = {}): Promise<{ needsCodesKit: boolean } | NewKit | null> {
    return this.guard(() => this.runResume(input));
  }

  private async runResume(input: ResumeInput): Promise<{ needsCodesKit: boolean } | NewKit | null> {
    await this.host.whenSynced();
    const j = this.journal;
    if (!j) return null;
    const { standing, root } = await this.settle(j);
    if (standing === "committed") return j.kind === "merge" ? this.mergeCommitted(j, root, input) : this.rootCommitted(j, root, input);
    memzero(root);
    if (standing === "gone") {
      await this.dropJournal(j);
      throw new SdkError("MIGRATION_CANCELLED", "The service no longer holds this change");
    }
    // Still open on the service: on from the journal's step, with the old root.
    if (!this.host.secrets() && j.kind !== "merge" && (j.combined || j.kind === "split")) await this.host.unlockFromCodes();
    if (j.kind === "merge") return this.finishMerge(j, input);
    if (j.kind === "rotate" && j.combined) {
      await this.rotateCombinedRoot(j);
      return { needsCodesKit: true };
    }
    if (typeof input.newPassword !== "string" || input.newPassword === "") throw invalid("Escribe la nueva segunda contraseña maestra");
    return (await this.runRootMigration(j.kind, { newPassword: input.newPassword, rotateIdentity: false }, j))!;
  }

  /**
   * The service moved to `version`, and it is a split or separated rotation of this device whose
   * answer was lost, learnt while the old root is still open: the new root is taken up at once, with
   * no password asked, and its kit left for the gate to show. False when there is none to take up.
   */
  canTakeUp(version: number): boolean {
    const j = this.journal;
    return !!j && !this.busy && j.kind !== "merge" && !j.combined && !!j.newRootSealed && j.targetKeysVersion === version && !!this.host.secrets();
  }

  async takeUpCommitted(version: number): Promise<boolean> {
    const j = this.journal;
    if (!j || !this.canTakeUp(version)) return false;
    return this.guard(async () => {
      const { standing, root } = await this.settle(j);
      if (standing !== "committed" || !root) {
        memzero(root);
        return false;
      }
      await this.rootCommitted(j, root, {}, false);
      return true;
    });
  }

  private async dropJournal(j: MigrationJournal): Promise<void> {
    await this.writeJournal(null);
    await this.host.kits.drop(j.spaceId, j.targetKeysVersion);
  }

  /** An unlock at the version a root migration of this device committed: its journal has nothing left to do. */
  async afterUnlock(version: number): Promise<void> {
    const j = this.journal;
    if (!j || j.kind === "merge" || j.targetKeysVersion !== version || standingIn(j, this.host.meta()) !== "committed") return;
    await this.writeJournal(null);
  }

  /** Undoes the change; one the service already holds is taken up instead, with what its resume would hand back. */
  cancelMigration(input: Pick<ResumeInput, "spacePassword"> = {}): Promise<{ needsCodesKit: boolean } | NewKit | null> {
    return this.guard(() => this.runCancel(input));
  }

  private async runCancel(input: Pick<ResumeInput, "spacePassword">): Promise<{ needsCodesKit: boolean } | NewKit | null> {
    await this.host.whenSynced();
    const j = this.journal;
    if (j?.kind === "merge" && j.keep === "passwords" && j.step === "started" && input.spacePassword) {
      // The codes password may have become the kept one though its answer was lost: this device learns which opens the account.
      const adopted = await this.host.adoptCodesKeys(input.spacePassword);
      if (adopted === "offline") throw new SdkError("NETWORK", "The service could not be reached");
      if (adopted === "secret_key_required") throw new SdkError("INVALID_CREDENTIALS", "The account's keys no longer open with the kept password");
    }
    if (j) {
      const settled = await this.settle(j).catch(() => null);
      if (settled?.standing === "committed") {
        if (j.kind === "merge") return this.mergeCommitted(j, settled.root, {});
        // Without the old root here the new password opens the space later, and the gate shows its kit then.
        return this.rootCommitted(j, settled.root, {}).catch(async () => {
          await this.writeJournal(null);
          return null;
        });
      }
      memzero(settled?.root ?? null);
    } else {
      // Without a journal (its start's answer was lost, or another device began it) the service names the migration.
      await this.host.refresh().catch(() => false);
    }
    const me = this.host.meta();
    const migrationId = j?.migrationId ?? me?.migration?.migrationId;
    if (me && migrationId) {
      await this.host.gated("POST", `/v1/spaces/${enc(me.space.spaceId)}/migrations/${enc(migrationId)}/cancel`, {}).catch(() => undefined);
    }
    if (j) await this.dropJournal(j);
    else await this.writeJournal(null);
    await this.host.refresh().catch(() => false);
    return null;
  }

  /** Every shared vault this user administers, rotated; the ones that failed with their codes. */
  async rotateAdministeredVaults(): Promise<{ vaultId: string; code: string }[]> {
    const { me } = this.held();
    const failed: { vaultId: string; code: string }[] = [];
    for (const v of this.host.content.listVaultEntries()) {
      if (v.vaultId === me.space.personalVaultId || v.type === "personal" || (v.role !== "owner" && v.role !== "admin")) continue;
      try {
        await this.host.sharing.rotateSharedVault(v.vaultId);
      } catch (e) {
        const code = (e as { code?: unknown }).code;
        failed.push({ vaultId: v.vaultId, code: typeof code === "string" && code !== "" ? code : "ROTATION_FAILED" });
      }
    }
    return failed;
  }
}

/** The commit is in when the description is at the target version with the new root's auth key (a merge keeps its key: combined mode says it). */
function standingIn(j: MigrationJournal, me: SpaceDescription | null): Standing {
  if (!me || me.space.spaceId !== j.spaceId) return "open";
  const s = me.space;
  if (s.spaceKeysVersion >= j.targetKeysVersion) {
    if (s.spaceKeysVersion > j.targetKeysVersion) return "gone";
    if (j.kind === "merge") return s.mode === "combined" ? "committed" : "gone";
    if (j.newAuthPub) return s.spaceAuthPub === j.newAuthPub ? "committed" : "gone";
    return me.migration?.migrationId === j.migrationId ? "open" : "committed";
  }
  return me.migration?.migrationId === j.migrationId ? "open" : "gone";
}
