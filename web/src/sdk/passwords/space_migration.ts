import { SdkError, isPlainObject } from "../api/errors";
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
import { disposeKitKeys, formatKitCode, kitKeys, kitLastBlock, parseKitCode } from "../recovery/kit";
import type { LocalStore } from "../store/local_store";
import type { SpaceContent } from "./space_content";
import type { SpaceLockReason, SpaceSecrets, SpaceUnlockMethod } from "./space_lock";
import { chainEntry, wrapperOf, type SpaceDescription, type SpaceWrapperEntry } from "./space_meta";
import type { SpaceSharing } from "./space_sharing";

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
}

export interface NewKit {
  kitCode: string;
  kitLastBlock: string;
}

/** What the root changes need of the space. */
export interface MigrationHost {
  store: LocalStore;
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
  lockSpace(reason: SpaceLockReason): void;
  clearBiometric(): Promise<void>;
  resetLocal(): Promise<void>;
  whenSynced(): Promise<void>;
  checkNewPassword(password: unknown, codesPassword: unknown): void;
  reauthenticate(password: string): Promise<void>;
  reauthCodes(password: string): Promise<void>;
  changeCodesPassword(currentPassword: string, newPassword: string): Promise<void>;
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

  constructor(private readonly host: MigrationHost) {}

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

  async recoverWithKit(input: { kitCode: string; newPassword: string; codesPassword: string; suspectTheft?: boolean }): Promise<NewKit> {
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
  async replacePasswordAndKit(newPassword: string): Promise<NewKit> {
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
      for (const [kind, keys] of [["password", pw], ["kit", kit]] as const) {
        const wrapperId = wrapperOf(me, kind)?.wrapperId ?? spaceWrapperId(kind);
        const blob = sealRootWrapper(keys.wrapKey, root, this.ctx(me, kind, wrapperId, version));
        await this.host.putWrapper({ wrapperId, wrapperKind: kind, blob: b64(blob), wrapperAuthPub: b64(keys.auth.publicKey) });
      }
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

  async split(input: { newPassword: string; codesPassword: string; rotateIdentity?: boolean }): Promise<NewKit> {
    await this.host.whenSynced();
    const { me } = this.held();
    if (me.space.mode !== "combined") throw invalid("Already separated");
    this.host.checkNewPassword(input.newPassword, input.codesPassword);
    await this.host.reauthCodes(input.codesPassword);
    return (await this.runRootMigration("split", { newPassword: input.newPassword, rotateIdentity: input.rotateIdentity === true })) as NewKit;
  }

  async rotateRoot(input: { newPassword: string; codesPassword: string }): Promise<NewKit> {
    this.held();
    await this.host.reauthCodes(input.codesPassword);
    return (await this.runRootMigration("rotate", { newPassword: input.newPassword, rotateIdentity: false })) as NewKit;
  }

  async rotateCombinedRoot(journal?: MigrationJournal): Promise<boolean> {
    if (!journal && this.host.meta()?.space.mode !== "combined") return false;
    await this.runRootMigration("rotate", { combined: true, rotateIdentity: false }, journal);
    return true;
  }

  private async runRootMigration(kind: "split" | "rotate", opts: { newPassword?: string; rotateIdentity: boolean; combined?: boolean }, resumed?: MigrationJournal): Promise<NewKit | null> {
    const { secrets, me } = this.held();
    const { userId, spaceId } = me.space;
    const sp = enc(spaceId);
    const combined = opts.combined === true;
    let j = resumed ?? null;
    let newRoot: Uint8Array;
    let salt: Uint8Array | null = null;
    if (!j) {
      const a = await this.host.gated<{ migrationId?: unknown; targetKeysVersion?: unknown }>("POST", `/v1/spaces/${sp}/migrations`, { kind });
      if (typeof a?.migrationId !== "string" || typeof a.targetKeysVersion !== "number") throw new SdkError("NETWORK", "Malformed answer from the service");
      const target = a.targetKeysVersion;
      newRoot = newSpaceRoot();
      if (!combined) salt = newKdfSalt();
      const personal = this.host.content.vault(me.space.personalVaultId);
      const sealed = sealRootWrapper(secrets.root, newRoot, this.ctx(me, "contacts-primary", spaceWrapperId("contacts-primary", { migrationId: a.migrationId }), target));
      j = {
        migrationId: a.migrationId,
        kind,
        ...(combined ? { combined: true } : {}),
        spaceId,
        targetKeysVersion: target,
        step: "started",
        newRootSealed: b64(sealed),
        ...(salt ? { spaceSalt: b64(salt) } : {}),
        personalEpochAtStart: personal ? epochOf(personal) : 1,
      };
      await this.writeJournal(j);
    } else {
      if (!j.newRootSealed) throw invalid("The migration journal holds no new root");
      const id = spaceWrapperId("contacts-primary", { migrationId: j.migrationId });
      newRoot = openRootWrapper(secrets.root, base64urlDecode(j.newRootSealed), this.ctx(me, "contacts-primary", id, j.targetKeysVersion));
      if (!combined && j.spaceSalt) salt = base64urlDecode(j.spaceSalt);
    }
    const T = j.targetKeysVersion;
    const mid = enc(j.migrationId);
    const step = async (name: string) => {
      if (!reached(j!, name)) await this.writeJournal((j = { ...j!, step: name }));
    };
    let kitSecret: Uint8Array | null = null;
    let created: Identity | null = null;
    let authSecret: Uint8Array | null = null;
    let found: { recoveryKey: Uint8Array; setupId: string } | null = null;
    try {
      // Wrappers of the new root: written again on every run, as the new password and kit exist only in this one.
      if (combined) {
        const id = spaceWrapperId("primary", { version: T });
        await this.host.gated("PUT", `/v1/spaces/${sp}/migrations/${mid}/wrappers/${enc(id)}`, { wrapperKind: "primary", blob: b64(sealRootWrapper(this.host.codes.wrapKey(), newRoot, this.ctx(me, "primary", id, T))) });
      } else {
        if (typeof opts.newPassword !== "string" || !salt) throw invalid("Escribe la nueva segunda contraseña maestra");
        const master = await derivePasswordKeyAsync(opts.newPassword, salt, { kdfVersion: 1 });
        kitSecret = randomBytes(16);
        let pw: SpaceWrapper | null = null;
        let kit: SpaceWrapper | null = null;
        try {
          pw = passwordWrapper(master);
          kit = kitWrapper(kitSecret);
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
      await this.host.request("POST", `/v1/spaces/${sp}/migrations/${mid}/commit`, commit, { grant: true });
      await this.writeJournal(null);
      await this.adoptNewRoot(newRoot, T, combined ? "codes" : "password");
      if (found) await this.host.resealRecovery(found).catch(() => this.host.alert("space_recovery_stale", "reseal failed"));
      return kitSecret ? newKit(kitSecret) : null;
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

  async merge(input: { warningAccepted: boolean; codesPassword: string; spacePassword: string; keep: "codes" | "passwords"; codesKitCode?: string }): Promise<{ needsCodesKit: boolean }> {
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
    const a = await this.host.gated<{ migrationId?: unknown; targetKeysVersion?: unknown }>("POST", `/v1/spaces/${enc(me.space.spaceId)}/migrations`, { kind: "merge" });
    if (typeof a?.migrationId !== "string" || typeof a.targetKeysVersion !== "number") throw new SdkError("NETWORK", "Malformed answer from the service");
    let j: MigrationJournal = { migrationId: a.migrationId, kind: "merge", spaceId: me.space.spaceId, targetKeysVersion: a.targetKeysVersion, step: "started", keep: input.keep };
    await this.writeJournal(j);
    if (input.keep === "passwords") {
      await this.host.changeCodesPassword(input.codesPassword, input.spacePassword);
      await this.writeJournal((j = { ...j, step: "password-changed" }));
    }
    return this.finishMerge(j, input.codesKitCode);
  }

  private async finishMerge(j: MigrationJournal, codesKitCode?: string): Promise<{ needsCodesKit: boolean }> {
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
    await this.host.request("POST", `/v1/spaces/${sp}/migrations/${mid}/commit`, { spaceAuthPub: meta.spaceAuthPub, metaSig: b64(signSpaceMeta(auth.secretKey, meta)) }, { grant: true });
    await this.writeJournal(null);
    // The root stays; only its wrappers and META changed.
    await this.adoptNewRoot(secrets.root.slice(), T, "codes");
    await this.host.coverWithCodesContacts().catch(() => false);
    return { needsCodesKit: kit === null };
  }

  // ---- a migration left behind ----

  pendingMigration(): { kind: MigrationKind; step: string } | null {
    return this.journal ? { kind: this.journal.kind, step: this.journal.step } : null;
  }

  async resumeMigration(input: { codesKitCode?: string; newPassword?: string } = {}): Promise<{ needsCodesKit: boolean } | { kitCode: string; kitLastBlock: string } | null> {
    await this.host.whenSynced();
    const j = this.journal;
    if (!j) return null;
    if (j.kind === "merge") return this.finishMerge(j, input.codesKitCode);
    if (j.kind === "rotate" && j.combined) {
      await this.rotateCombinedRoot(j);
      return { needsCodesKit: true };
    }
    if (typeof input.newPassword !== "string" || input.newPassword === "") throw invalid("Escribe la nueva segunda contraseña maestra");
    return (await this.runRootMigration(j.kind, { newPassword: input.newPassword, rotateIdentity: false }, j))!;
  }

  async cancelMigration(): Promise<void> {
    await this.host.whenSynced();
    // Without a journal (its start's answer was lost, or another device began it) the service names the migration.
    if (!this.journal) await this.host.refresh().catch(() => false);
    const me = this.host.meta();
    const migrationId = this.journal?.migrationId ?? me?.migration?.migrationId;
    if (me && migrationId) {
      await this.host.gated("POST", `/v1/spaces/${enc(me.space.spaceId)}/migrations/${enc(migrationId)}/cancel`, {}).catch(() => undefined);
    }
    await this.writeJournal(null);
    await this.host.refresh().catch(() => false);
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

function newKit(secret: Uint8Array): NewKit {
  const kitCode = "P-" + formatKitCode(secret);
  return { kitCode, kitLastBlock: kitLastBlock(kitCode) };
}
