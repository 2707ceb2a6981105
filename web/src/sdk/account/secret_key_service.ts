import { ApiError, SdkError, isApiError } from "../api/errors";
import type { ClientWiring } from "../client/wiring";
import {
  base64urlEncode,
  encodeAuthKey,
  formatSecretKey,
  memzero,
  newKdfSalt,
  newSecretKey,
  requiresSecretKey,
  secretKeyLast4,
  wipeAccountKeys,
  wrapIdentity,
  wrapVaultKey,
  type AccountKeys,
} from "../crypto";
import { kitLastBlock } from "../recovery/kit";
import { normalizeAccountEmail } from "../session/adapters";
import { KV } from "../store/keys";
import type { AccountRecord } from "../store/records";
import type { CodesVaultService } from "../codes/vault_service";
import { accountRecordOf, answerLost, type AccountService } from "./account_service";
import type { KeyChangeFlow, PendingKeyChange } from "./pending_keys";

export const ACTIVATION_STEPS = ["switched", "personal", "space", "shared", "contacts", "kit"] as const;
export type ActivationStep = (typeof ACTIVATION_STEPS)[number];

export interface RefusedVault {
  vaultId: string;
  code: string;
}

/** Where an activation stands; kept so that an interrupted one goes on from its step. */
export interface ActivationJournal {
  step: ActivationStep;
  startedAt: number;
  refused: RefusedVault[];
  contactsNeedSetup?: boolean;
  kitPending?: boolean;
  /** The combined space has its new root; a retry goes on to its vaults. */
  spaceRooted?: boolean;
}

/** What an activation left undone, kept after the kit is confirmed. */
export interface SecretKeyFollowUp {
  refused: RefusedVault[];
  contactsNeedSetup: boolean;
}

export interface NewKit {
  secretKeyText: string | null;
  secretKeyTail: string | null;
  recoveryKitCode: string;
  recoveryKitLastBlock: string;
}

export interface SecretKeyStatus {
  enabled: boolean;
  version: number | null;
  activation: ActivationJournal | null;
}

export interface UnrotatedVault {
  vaultId: string;
  type: string;
  role: string;
  name?: string;
  reason: string;
}

export type ActivationProgress = (p: { step: ActivationStep | "done"; fraction: number }) => void;

/** The passwords space's share in a change of the codes keys, when it has one. */
interface SpaceKeyChange {
  currentMode?(): string | null;
  readonly unlocked?: boolean;
  afterCodesKeysChanged?(): Promise<unknown>;
  pendingMigration?(): { kind: string; step: string } | null;
  resumeMigration?(input: Record<string, unknown>): Promise<unknown>;
  rotateCombinedRoot?(): Promise<unknown>;
  openFromCodes?(): Promise<boolean>;
  rotateAdministeredVaults?(): Promise<RefusedVault[] | { failures?: RefusedVault[] } | void>;
}

const ADMIN_ROLES = new Set(["owner", "admin"]);
const SWITCH_FLOWS: readonly KeyChangeFlow[] = ["enable", "regenerate", "disable"];

// Key-derivation versions: 1 without a Secret Key, 2 with one.
const WITH_SECRET_KEY = 2;
const WITHOUT_SECRET_KEY = 1;

function usesSecretKey(kdfVersion: number): boolean {
  try {
    return requiresSecretKey(kdfVersion);
  } catch {
    return false;
  }
}

const errorCode = (e: unknown): string => (typeof (e as { code?: unknown })?.code === "string" ? (e as { code: string }).code : "ROTATION_FAILED");

/**
 * Turns the account's Secret Key on and off and replaces it. Each change derives new account keys,
 * re-wraps the identity and the personal vault key; turning it on also rotates the vaults the user
 * administers and re-shares social recovery, under a journal that survives restarts.
 */
export class SecretKeyService {
  /** Re-shares social recovery under the new keys; set by the recovery service when it is installed. */
  redistributeRecovery: (() => Promise<unknown>) | null = null;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly w: ClientWiring,
    private readonly account: AccountService,
  ) {
    account.onKeyChangeSettled = (change) => this.afterLostSwitch(change);
  }

  // ---- reading ----

  async status(): Promise<SecretKeyStatus> {
    const local = await this.w.store.getAccount();
    const enabled = !!local && usesSecretKey(local.kdfVersion);
    return { enabled, version: enabled ? (local!.secretKeyVersion ?? null) : null, activation: await this.journal() };
  }

  /** This device holds a Secret Key for the signed-in account. */
  async isEnabledLocally(): Promise<boolean> {
    const local = await this.w.store.getAccount();
    if (!local) return false;
    const stored = await this.w.session.secretKeys.get(normalizeAccountEmail(local.email));
    memzero(stored?.secretKey);
    return !!stored;
  }

  async followUp(): Promise<SecretKeyFollowUp | null> {
    return (await this.w.store.getKv<SecretKeyFollowUp>(KV.secretKeyFollowUp)) ?? null;
  }

  async dismissFollowUp(): Promise<void> {
    await this.w.store.deleteKv(KV.secretKeyFollowUp);
  }

  /** The stored key of the account's e-mail; the caller wipes it. */
  async currentSecretKey(): Promise<{ secretKey: Uint8Array; version: number }> {
    const local = await this.w.store.getAccount();
    const stored = local ? await this.w.session.secretKeys.get(normalizeAccountEmail(local.email)) : null;
    if (!stored) throw new SdkError("SECRET_KEY_REQUIRED", "This device has no Secret Key");
    return stored;
  }

  /** Shared vaults whose keys the old account keys may still open. */
  async unrotatedSharedVaults(): Promise<UnrotatedVault[]> {
    const refused = new Map(((await this.followUp())?.refused ?? []).map((r) => [r.vaultId, r.code] as const));
    const names = new Map<string, string>();
    for (const v of await this.codes().list().catch(() => [])) if (v.name) names.set(v.vaultId, v.name);
    const out: UnrotatedVault[] = [];
    for (const v of await this.w.store.listVaults()) {
      if (v.type === "personal") continue;
      const reason = refused.get(v.vaultId) ?? (ADMIN_ROLES.has(v.role) ? null : "member");
      if (reason === null) continue;
      const name = names.get(v.vaultId);
      out.push({ vaultId: v.vaultId, type: v.type, role: v.role, ...(name ? { name } : {}), reason });
    }
    return out;
  }

  // ---- changes ----

  enable(password: string, progress?: ActivationProgress): Promise<NewKit> {
    return this.serial(async () => {
      const journal = await this.journal();
      const local = await this.w.store.getAccount();
      // A turn-off's kit left unconfirmed is not an activation: turning the key on issues another kit.
      if (journal && !(journal.step === "kit" && local && !usesSecretKey(local.kdfVersion))) return this.runActivation(progress);
      // A switch whose answer was lost, found applied, goes on to its journal.
      if ((await this.settleLostSwitch(password)) === "enable") return this.runActivation(progress);
      this.requireKeptStore();
      const remote = await this.remoteAccount();
      if (requiresSecretKey(remote.kdfVersion)) throw new SdkError("INVALID_INPUT", "The Secret Key is already on");
      await this.account.reauthenticate(password);
      await this.switchToNewKey(password, remote, "enable");
      await this.w.store.deleteKv(KV.secretKeyFollowUp);
      await this.saveJournal({ step: "switched", startedAt: this.w.now(), refused: [] });
      return this.runActivation(progress);
    });
  }

  continueActivation(progress?: ActivationProgress): Promise<NewKit> {
    return this.serial(() => this.runActivation(progress));
  }

  async confirmKit(text: string): Promise<void> {
    const stored = await this.currentSecretKey();
    let tail: string;
    try {
      tail = secretKeyLast4(stored.secretKey);
    } finally {
      memzero(stored.secretKey);
    }
    if (String(text).replace(/[\s-]/g, "").toUpperCase() !== tail) {
      throw new SdkError("SECRET_KEY_NOT_CONFIRMED", "Those are not the last 4 characters of your Secret Key");
    }
    await this.kitConfirmed();
  }

  /**
   * The user confirmed the kit the last change issued: the journal ends (leaving a follow-up when something
   * was left undone) and the kit counts as saved. A kit without a Secret Key is confirmed by its last block,
   * which the page compares.
   */
  async kitConfirmed(): Promise<void> {
    const journal = await this.journal();
    if (journal && (journal.refused.length > 0 || journal.contactsNeedSetup)) {
      await this.w.store.setKv(KV.secretKeyFollowUp, { refused: journal.refused, contactsNeedSetup: journal.contactsNeedSetup === true } satisfies SecretKeyFollowUp);
    }
    await this.w.store.deleteKv(KV.secretKeyActivation);
    await this.account.markRecoveryKitSaved().catch(() => undefined);
  }

  regenerate(password: string): Promise<NewKit> {
    return this.serial(async () => {
      if ((await this.settleLostSwitch(password)) !== "regenerate") {
        this.requireKeptStore();
        const remote = await this.remoteAccount();
        if (!requiresSecretKey(remote.kdfVersion)) throw new SdkError("INVALID_INPUT", "The Secret Key is off");
        await this.account.reauthenticate(password);
        await this.switchToNewKey(password, remote, "regenerate");
        // Kept before the kit is made: a kit whose answer is lost is made again on the next try.
        await this.saveJournal({ step: "kit", startedAt: this.w.now(), refused: [], kitPending: true });
      }
      return this.newKit();
    });
  }

  /** Turns the key off; vault keys stay as they are. */
  disable(password: string): Promise<{ recoveryKitCode: string; recoveryKitLastBlock: string }> {
    return this.serial(async () => {
      if ((await this.settleLostSwitch(password)) !== "disable") {
        const remote = await this.remoteAccount();
        const owesKit = (await this.journal())?.kitPending === true;
        if (!requiresSecretKey(remote.kdfVersion) && !owesKit) throw new SdkError("INVALID_INPUT", "The Secret Key is already off");
        if (requiresSecretKey(remote.kdfVersion)) {
          await this.account.reauthenticate(password);
          await this.switchKeys(password, null, null, "disable");
          // Kept before the kit is made: a kit whose answer is lost is made again on the next try.
          await this.saveJournal({ step: "kit", startedAt: this.w.now(), refused: [], kitPending: true });
        }
      }
      const kit = await this.runActivation();
      return { recoveryKitCode: kit.recoveryKitCode, recoveryKitLastBlock: kit.recoveryKitLastBlock };
    });
  }

  /** A new recovery kit for the open keys, with the Secret Key's text while the key is on. */
  async newKit(): Promise<NewKit> {
    const local = await this.w.store.getAccount();
    if (!local || !this.w.session.isUnlocked()) throw new SdkError("LOCKED", "Unlock first");
    const { recoveryKitCode } = await this.account.issueRecoveryKit();
    let secretKeyText: string | null = null;
    let secretKeyTail: string | null = null;
    if (usesSecretKey(local.kdfVersion)) {
      const stored = await this.currentSecretKey();
      try {
        secretKeyText = formatSecretKey(stored.secretKey);
        secretKeyTail = secretKeyLast4(stored.secretKey);
      } finally {
        memzero(stored.secretKey);
      }
    }
    return { secretKeyText, secretKeyTail, recoveryKitCode, recoveryKitLastBlock: kitLastBlock(recoveryKitCode) };
  }

  /**
   * New account keys from the password and the given Secret Key (none: without one), under a new
   * salt; the identity and the personal vault key are wrapped again and the session takes the keys.
   */
  async switchTo(password: string, secretKey: Uint8Array | null, version: number | null): Promise<void> {
    return this.switchKeys(password, secretKey, version, secretKey ? "regenerate" : "disable");
  }

  // ---- the steps ----

  /** A fresh random key at the version after the account's last one. */
  private async switchToNewKey(password: string, remote: AccountRecord, flow: KeyChangeFlow): Promise<void> {
    const secretKey = newSecretKey();
    try {
      await this.switchKeys(password, secretKey, (remote.secretKeyVersion ?? 0) + 1, flow);
    } finally {
      memzero(secretKey);
    }
  }

  /**
   * A switch sent earlier whose answer never came: when the account shows its salt, the pending key is
   * the account's now and this device takes it up (the account service does, as after any unlock).
   * Gives the flow of the switch found applied.
   */
  private async settleLostSwitch(password: string): Promise<KeyChangeFlow | null> {
    const local = await this.w.store.getAccount();
    const change = local ? await this.account.pendingKeys.of(local.email) : null;
    if (!change || change.applied || !SWITCH_FLOWS.includes(change.flow)) return null;
    await this.account.adoptRemoteKeys(password);
    // Taken up, the local account carries the switch's salt.
    return (await this.w.store.getAccount())?.salt === change.salt ? change.flow : null;
  }

  /** What a switch found applied after a lost answer still owes: the journal of its flow. */
  private async afterLostSwitch(change: PendingKeyChange): Promise<void> {
    if (!SWITCH_FLOWS.includes(change.flow)) return;
    if (change.flow === "enable" && !(await this.journal())) {
      await this.w.store.deleteKv(KV.secretKeyFollowUp);
      await this.saveJournal({ step: "switched", startedAt: this.w.now(), refused: [] });
    } else if (change.flow === "regenerate" || change.flow === "disable") {
      // The kit the change would have issued next.
      await this.saveJournal({ step: "kit", startedAt: this.w.now(), refused: [], kitPending: true });
    }
    const space = this.space();
    if (space?.afterCodesKeysChanged) await space.afterCodesKeysChanged().catch(() => undefined);
  }

  private async switchKeys(password: string, secretKey: Uint8Array | null, version: number | null, flow: KeyChangeFlow): Promise<void> {
    const { session, store, api } = this.w;
    if (!session.isUnlocked()) throw new SdkError("LOCKED", "Unlock first");
    let identity;
    try {
      identity = session.core.getIdentity();
    } catch {
      identity = null;
    }
    if (!identity) throw new SdkError("LOCKED", "Identity not loaded");
    const local = await store.getAccount();
    if (!local) throw new SdkError("NOT_SIGNED_IN", "Not signed in");
    const personal = await store.getVault(local.personalVaultId);
    const keyEpoch = personal?.keyEpoch ?? 1;
    const vaultKey = personal ? session.core.getVaultKey(local.personalVaultId, keyEpoch) : null;
    if (!personal || !vaultKey) throw new SdkError("LOCKED", "Personal vault key not loaded");

    const remote = await this.remoteAccount();
    const kdfVersion = secretKey ? WITH_SECRET_KEY : WITHOUT_SECRET_KEY;
    const salt = newKdfSalt();
    let keys: AccountKeys | null = null;
    try {
      keys = await this.account.deriveKeys(password, salt, kdfVersion, secretKey ?? undefined);
      const wrappedIdentity = base64urlEncode(wrapIdentity(keys.wrapKey, identity, local.userId));
      const wrappedVaultKey = base64urlEncode(wrapVaultKey(keys.wrapKey, vaultKey, { userId: local.userId, vaultId: local.personalVaultId, keyEpoch }));
      const email = normalizeAccountEmail(local.email);
      // The new key is kept before the account needs it: an answer lost on the way must not lose it.
      const pending = this.account.pendingKeys;
      await pending.keep({ flow, email, salt: base64urlEncode(salt), kdfVersion, secretKeyVersion: secretKey ? (version ?? 0) : null, at: this.w.now() }, { secretKey });
      let answer: { keysVersion: number };
      try {
        answer = await api.switchKdf({
          keysVersion: remote.keysVersion,
          newAuthKey: encodeAuthKey(keys.authKey),
          salt: base64urlEncode(salt),
          kdfVersion,
          wrappedVaultKey,
          wrappedIdentity,
          ...(secretKey && version !== null ? { secretKey: { version } } : {}),
        });
      } catch (e) {
        // An answer came: the service refused the switch, unless it answered a request sent again.
        if (e instanceof ApiError && (await this.account.changeRefused(email))) throw answerLost(e);
        if (isApiError(e, "KEYS_VERSION_CONFLICT")) throw new SdkError("INVALID_INPUT", "Another device changed the account keys: unlock again and retry", { cause: e });
        throw e;
      }
      if (secretKey) await session.secretKeys.set(email, secretKey, version ?? 0);
      else await session.secretKeys.delete(email);
      const next: AccountRecord = { ...local, salt: base64urlEncode(salt), kdfVersion, keysVersion: answer.keysVersion, wrappedIdentity };
      if (secretKey) next.secretKeyVersion = version ?? 0;
      else delete next.secretKeyVersion;
      await store.putAccount(next);
      await store.putVault({ ...personal, wrappedVaultKey });
      await pending.drop();
      memzero(keys.authKey);
      session.core.replaceWrapKey(keys.wrapKey, keys.masterKey);
      keys = null;
    } finally {
      wipeAccountKeys(keys);
    }
    // The stored biometric wrap key no longer opens anything.
    await session.disableBiometric().catch(() => undefined);
    const space = this.space();
    if (space?.afterCodesKeysChanged) await space.afterCodesKeysChanged().catch(() => undefined);
  }

  private async runActivation(progress?: ActivationProgress): Promise<NewKit> {
    const journal = await this.journal();
    if (!journal) throw new SdkError("INVALID_INPUT", "No activation in progress");
    const report = (step: ActivationStep) => progress?.({ step, fraction: (ACTIVATION_STEPS.indexOf(step) + 1) / 7 });
    const advance = async (step: ActivationStep) => {
      journal.step = step;
      await this.saveJournal(journal);
    };
    const local = await this.w.store.getAccount();
    if (!local) throw new SdkError("NOT_SIGNED_IN", "Not signed in");

    if (journal.step === "switched") {
      report("switched");
      await this.rotateVault(local.personalVaultId);
      await advance("personal");
    }
    if (journal.step === "personal") {
      report("personal");
      journal.refused.push(
        ...(await this.rotateSpace(!!journal.spaceRooted, async () => {
          journal.spaceRooted = true;
          await this.saveJournal(journal);
        })),
      );
      await advance("space");
    }
    if (journal.step === "space") {
      report("space");
      for (const v of await this.w.store.listVaults()) {
        if (v.type === "personal" || !ADMIN_ROLES.has(v.role)) continue;
        if (journal.refused.some((r) => r.vaultId === v.vaultId)) continue;
        try {
          await this.rotateVault(v.vaultId);
        } catch (e) {
          journal.refused.push({ vaultId: v.vaultId, code: errorCode(e) });
        }
      }
      await advance("shared");
    }
    if (journal.step === "shared") {
      report("shared");
      if (this.redistributeRecovery) {
        try {
          await this.redistributeRecovery();
        } catch {
          journal.contactsNeedSetup = true;
        }
      }
      await advance("contacts");
    }
    report(journal.step === "kit" ? "kit" : "contacts");
    // The account's new kit covers a combined space too (the account service's follow).
    const kit = await this.newKit();
    journal.kitPending = true;
    await advance("kit");
    progress?.({ step: "done", fraction: 1 });
    return kit;
  }

  /** Resumes the vault's rotation under way, else starts one. */
  private async rotateVault(vaultId: string): Promise<void> {
    const codes = this.codes();
    if ((await codes.resumeRotation(vaultId)) === null) await codes.rotateKey(vaultId);
  }

  /** A combined passwords space takes a new root and rotates the vaults it administers. */
  private async rotateSpace(rooted: boolean, onRooted: () => Promise<void>): Promise<RefusedVault[]> {
    const space = this.space();
    // A combined space opens with the codes session the activation runs in: it may have locked into a new
    // root meanwhile, or stayed locked when its opening under one lost an answer.
    if (space?.currentMode?.() === "combined" && space.unlocked !== true) await space.openFromCodes?.();
    if (!space || space.currentMode?.() !== "combined" || space.unlocked !== true) return [];
    if (rooted) return this.rotateSpaceVaults(space);
    const pending = space.pendingMigration?.() ?? null;
    // A split needs the new password the user chooses, and hands back a kit only its page shows: the user finishes or cancels it there first.
    if (pending?.kind === "split") throw new SdkError("MIGRATION_INCOMPLETE", "Finish or cancel the split of Contraseñas first");
    if (pending && space.resumeMigration) {
      try {
        await space.resumeMigration({});
      } catch (e) {
        if (errorCode(e) === "INVALID_INPUT") throw new SdkError("MIGRATION_INCOMPLETE", "Finish or cancel the mode change of Contraseñas first", { cause: e });
        throw e;
      }
    }
    // A merge done before the new keys left a root the old codes keys opened: it is rotated too.
    if ((!pending || pending.kind === "merge") && space.rotateCombinedRoot) await space.rotateCombinedRoot();
    await onRooted();
    // The new root opens only with a fresh read of the vaults (the cached keys are under the old one): a read
    // whose answer was lost leaves the space locked, and it is opened once more before its vaults are rotated.
    if (space.unlocked !== true && !(await space.openFromCodes?.())) throw new SdkError("NETWORK", "Contraseñas did not open under its new keys");
    return this.rotateSpaceVaults(space);
  }

  private async rotateSpaceVaults(space: SpaceKeyChange): Promise<RefusedVault[]> {
    if (!space.rotateAdministeredVaults) return [];
    const answer = await space.rotateAdministeredVaults();
    const failures = Array.isArray(answer) ? answer : (answer?.failures ?? []);
    return failures.map((f) => ({ vaultId: f.vaultId, code: f.code || "ROTATION_FAILED" }));
  }

  // ---- helpers ----

  private codes(): CodesVaultService {
    return this.w.slots.get<CodesVaultService>("vaults");
  }

  private space(): SpaceKeyChange | null {
    return this.w.slots.peek<SpaceKeyChange>("passwords");
  }

  /** Only a store that outlives the page may hold the only copy of a new key. */
  private requireKeptStore(): void {
    if (this.w.session.secretKeys.memoryOnly) {
      throw new SdkError("SECRET_KEY_STORE_UNAVAILABLE", "This device cannot keep a Secret Key safely right now");
    }
  }

  private async remoteAccount(): Promise<AccountRecord> {
    return accountRecordOf(await this.w.api.getAccount());
  }

  private async journal(): Promise<ActivationJournal | null> {
    const j = await this.w.store.getKv<ActivationJournal>(KV.secretKeyActivation);
    if (!j || !ACTIVATION_STEPS.includes(j.step)) return null;
    return { ...j, refused: Array.isArray(j.refused) ? [...j.refused] : [] };
  }

  private saveJournal(journal: ActivationJournal): Promise<void> {
    return this.w.store.setKv(KV.secretKeyActivation, { ...journal, refused: [...journal.refused] });
  }

  /** One change of the account keys at a time. */
  private serial<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => undefined);
    return run;
  }
}
