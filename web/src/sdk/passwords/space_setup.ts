import { SdkError, isApiError, isPlainObject } from "../api/errors";
import { randomId } from "../api/random";
import {
  base64urlDecode,
  base64urlEncode,
  certifySpaceIdentity,
  derivePasswordKeyAsync,
  disposeIdentity,
  disposeSpaceWrapper,
  isCryptoError,
  kitWrapper,
  memzero,
  newIdentity,
  newKdfSalt,
  newRandomKey,
  newSpaceRoot,
  passwordWrapper,
  randomBytes,
  sealRootWrapper,
  sealSpaceRecoveryBundle,
  signMembershipManifest,
  signSpaceMeta,
  spaceAuthKeys,
  utf8Encode,
  wrapSpaceIdentity,
  wrapSpaceVaultKey,
  type SpaceMode,
  type SpaceWrapper,
} from "../crypto";
import { disposeKitKeys, kitKeys, parseKitCode } from "../recovery/kit";
import { recoveryWrapKey, unwrapRecoveryKey } from "../recovery/social";
import type { SpaceContent } from "./space_content";
import { chainEntry, wrapperOf } from "./space_meta";
import type { SpaceMigrations } from "./space_migration";
import { SPACE_KV, type SpaceState } from "./space_state";
import type { SpaceUnlock, WrapperDraft } from "./space_unlock";
import { passwordStrength } from "./strength";
import { newKit, type NewKit } from "./unseen_kit";

const invalid = (message: string) => new SdkError("INVALID_INPUT", message);
const codesLocked = () => new SdkError("LOCKED", "Desbloquea Códigos");
const b64 = base64urlEncode;

/** A new second master password: not the codes password, and strong enough. */
export function checkNewPassword(password: unknown, codesPassword: unknown): asserts password is string {
  if (typeof password !== "string" || typeof codesPassword !== "string") throw invalid("password required");
  if (password.normalize("NFKC") === codesPassword.normalize("NFKC")) {
    throw new SdkError("SPACE_PASSWORD_REUSED", "Usa una contraseña distinta a la de Códigos");
  }
  const strength = passwordStrength(password);
  if (!strength.acceptable) throw new SdkError("WEAK_PASSWORD", strength.label);
}

/** Setting the space up in either mode, finishing a set-up whose answer was lost, and the kit it hands over. */
export class SpaceSetup {
  private settingUp = 0;

  constructor(
    private readonly s: SpaceState,
    private readonly content: SpaceContent,
    private readonly unlock: SpaceUnlock,
    private readonly migrations: () => SpaceMigrations,
  ) {}

  async setupSeparated(input: { password: string; codesPassword: string }): Promise<{ spaceId: string; kitCode: string; kitLastBlock: string }> {
    if (!this.s.flags().enabled) throw invalid("Contraseñas is not available yet");
    const { password, codesPassword } = input;
    checkNewPassword(password, codesPassword);
    // Before the slow derivation: the set-up needs the codes keys.
    if (!this.s.deps.session.isUnlocked()) throw codesLocked();
    return this.busy(async () => {
      const own = await this.ownSetup("separated");
      if (own) {
        // The space of an earlier try: the password chosen then opens it, and its kit is the one kept.
        if (!this.s.lock.unlocked) await this.unlock.unlockWithPassword(password);
        const kit = this.unseenKit(true);
        const made = kit ?? (await this.migrations().replacePasswordAndKit(password));
        await this.s.kits.seen(own, 1, this.s.meta).catch(() => undefined);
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
    const flags = this.s.flags();
    if (!flags.enabled) throw invalid("Contraseñas is not available yet");
    if (!flags.combinedMode) throw invalid("Combined mode is disabled");
    if (input.warningAccepted !== true) throw invalid("The combined-mode warning must be accepted");
    if (!this.s.deps.session.isUnlocked()) throw codesLocked();
    const wrapKey = this.s.deps.session.core.getWrapKey();
    const kit = input.codesKitCode === undefined ? null : kitKeys(parseKitCode(input.codesKitCode));
    try {
      return await this.busy(async () => {
        const own = await this.ownSetup("combined");
        if (own) {
          if (!this.s.lock.unlocked) await this.unlock.unlockFromCodes();
          let covered = !!this.s.meta && wrapperOf(this.s.meta, "kit-primary") !== null;
          if (!covered && input.codesKitCode !== undefined) {
            await this.migrations().coverWithCodesKit(input.codesKitCode);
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
    const mark = this.s.pendingSetup;
    if (!(await this.s.refresh())) {
      if (mark) await this.endSetup();
      return null;
    }
    const s = this.s.meta!.space;
    if (!mark || mark.spaceId !== s.spaceId || s.mode !== mode) throw invalid("Contraseñas is already set up");
    return s.spaceId;
  }

  private async endSetup(): Promise<void> {
    this.s.pendingSetup = null;
    await this.s.deps.store.deleteKv(SPACE_KV.setup);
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
    const held = this.s.lock.secrets;
    if (!held || (!inFlow && (this.settingUp > 0 || this.migrations().busy))) return null;
    return this.s.kits.live(held.root, this.s.meta, this.s.rootVersion);
  }

  /** The page showed the kit of `unseenKit`. */
  async kitSeen(): Promise<void> {
    if (this.s.meta && this.s.rootVersion !== null) await this.s.kits.seen(this.s.meta.space.spaceId, this.s.rootVersion, this.s.meta);
  }

  /** In combined mode the codes trusted contacts recover the space too: its root and identity go into a bundle for them. */
  async coverWithCodesContacts(): Promise<boolean> {
    const held = this.s.lock.secrets;
    const me = this.s.meta;
    const recovery = this.s.deps.recovery?.() ?? null;
    if (!held || me?.space.mode !== "combined" || !this.s.deps.session.isUnlocked() || !recovery) return false;
    const config = await recovery.getConfig();
    if (!isPlainObject(config) || config.state === "none" || typeof config.setupId !== "string" || typeof config.wrappedRecoveryKey !== "string") return false;
    const { userId, spaceId } = me.space;
    const setupId = base64urlDecode(config.setupId);
    const recoveryKey = unwrapRecoveryKey(this.s.deps.session.core.getWrapKey(), base64urlDecode(config.wrappedRecoveryKey), userId, setupId);
    const bundleKey = recoveryWrapKey(recoveryKey);
    try {
      const blob = sealSpaceRecoveryBundle(bundleKey, held.root, held.identity, { userId, spaceId, setupId });
      await recovery.putSpaceBundle({ setupId: config.setupId, spaceId, blob: b64(blob), spaceKeysVersion: this.s.rootVersion ?? me.space.spaceKeysVersion, spaceIdentityVersion: held.identity.identityVersion });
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
    const { session, api } = this.s.deps;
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
      this.s.pendingSetup = { spaceId, mode };
      await this.s.deps.store.setKv(SPACE_KV.setup, this.s.pendingSetup);
      if (kit) await this.s.kits.keep(root, spaceId, 1, kit.secret, kit.authPub);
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
        const there = await this.s.refresh().then(
          (exists) => exists && this.s.meta?.space.spaceId === spaceId,
          () => null,
        );
        if (there !== true) {
          if (there === false || isApiError(e)) {
            await this.endSetup();
            await this.s.kits.drop(spaceId, 1);
          }
          throw e;
        }
      }
      if (this.s.meta?.space.spaceId !== spaceId) await this.s.refresh();
      await this.s.raiseHighestSeen(1);
      // The space exists: from here its kit goes back to the page whatever the first grant and sync do.
      await this.endSetup();
      if (kit) await this.s.kits.seen(spaceId, 1, null);
      rootGiven = true;
      // A new space has no cached vault list, so the adoption obtains the grant and syncs before it announces the unlock.
      try {
        await this.unlock.adoptRoot(root, 1, mode === "separated" ? "password" : "codes");
      } catch (e) {
        // A description that does not verify is refused; an unreachable grant or sync leaves the unlock to the page.
        if (isCryptoError(e)) throw e;
      }
      if (this.s.lock.unlocked) {
        this.content.setKey(vaultId, 1, vaultKey);
        keyGiven = true;
        this.s.ready = true;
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
}
