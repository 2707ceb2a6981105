import { SdkError, isApiError, isPlainObject } from "../api/errors";
import {
  CryptoError,
  base64urlDecode,
  base64urlEncode,
  derivePasswordKeyAsync,
  disposeIdentity,
  disposeSpaceWrapper,
  hkdf,
  isCryptoError,
  memzero,
  openRootWrapper,
  passkeyWrapper,
  passwordWrapper,
  sealRootWrapper,
  spaceAuthKeys,
  spacePrfInput,
  spaceWrapperId,
  signWrapperProof,
  unwrapSpaceIdentity,
  verifySpaceMeta,
  type Identity,
  type SpaceWrapper,
  type WrapperKind,
} from "../crypto";
import { activity, idle, timed } from "./perf_trace";
import type { SpaceContent } from "./space_content";
import { nonceOf, type SpaceGrants } from "./space_grant";
import type { SpaceUnlockMethod } from "./space_lock";
import type { SpaceLocking } from "./space_locking";
import { metaOf, wrapperOf, type SpaceDescription, type SpaceWrapperEntry } from "./space_meta";
import type { SpaceMigrations } from "./space_migration";
import type { SpaceReset } from "./space_reset";
import { SPACE_KV, type SpaceState } from "./space_state";

/** A wrapper of the root as the service stores it, before its version is added. */
export type WrapperDraft = { wrapperId: string; wrapperKind: WrapperKind; blob: string; wrapperAuthPub?: string; credentialId?: string };

const LOCAL_LABEL = /^[a-z0-9][a-z0-9-]{0,63}$/;

const invalid = (message: string) => new SdkError("INVALID_INPUT", message);
const codesLocked = () => new SdkError("LOCKED", "Desbloquea Códigos");
const wrongPassword = () => new SdkError("WRONG_PASSWORD", "Wrong password or recovery code");
const b64 = base64urlEncode;
const enc = encodeURIComponent;

/** Every way of opening the space, what an unlock does after the root is open, and the ways it is enrolled. */
export class SpaceUnlock {
  private opening: { promise: Promise<boolean>; resolve: (unlocked: boolean) => void } | null = null;
  private metaFreshAtUnlock = true;
  private syncing: Promise<void> | null = null;

  constructor(
    private readonly s: SpaceState,
    private readonly content: SpaceContent,
    private readonly grants: SpaceGrants,
    private readonly locking: SpaceLocking,
    private readonly reset: SpaceReset,
    private readonly migrations: () => SpaceMigrations,
  ) {}

  whenSynced(): Promise<void> {
    return this.syncing ?? Promise.resolve();
  }

  async reauthCodes(password: string): Promise<void> {
    if (!this.s.deps.reauthCodes) throw new SdkError("NOT_AVAILABLE", "Codes re-authentication is not available");
    await this.s.deps.reauthCodes(password);
  }

  async unlockWithPassword(password: string): Promise<void> {
    const me = await this.s.requireMe();
    const { space } = me;
    if (space.mode !== "separated" || !space.spaceSalt) throw invalid("This space opens with the Códigos unlock (combined mode)");
    const wait = this.s.lock.retryAfterMs();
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
      await this.s.saveCounters();
    }
  }

  /** The service hands the sealed root only to a holder of the wrapper's auth key. */
  async openWithProof(me: SpaceDescription, wrapperId: string, authSecretKey: Uint8Array, counts: boolean): Promise<Uint8Array> {
    const { api } = this.s.deps;
    const { spaceId, userId } = me.space;
    const nonce = nonceOf(await api.request("POST", `/v1/spaces/${enc(spaceId)}/wrappers/${enc(wrapperId)}/challenge`, { body: {} }));
    const signature = b64(signWrapperProof(authSecretKey, userId, spaceId, wrapperId, nonce));
    let answer: unknown;
    try {
      answer = await api.request("POST", `/v1/spaces/${enc(spaceId)}/wrappers/${enc(wrapperId)}/open`, { body: { nonce, signature } });
    } catch (e) {
      if (isApiError(e, "PROOF_REQUIRED")) {
        if (counts) this.s.lock.recordPasswordFailure();
        throw wrongPassword();
      }
      if (isApiError(e, "SPACE_UNLOCK_THROTTLED")) throw new SdkError("RATE_LIMITED", "Too many attempts", { cause: e });
      throw e;
    }
    if (!isPlainObject(answer) || typeof answer.blob !== "string") throw new SdkError("NETWORK", "Malformed answer from the service");
    return base64urlDecode(answer.blob);
  }

  async finishUnlock(wrapKey: Uint8Array, blob: Uint8Array, wrapper: SpaceWrapperEntry, method: SpaceUnlockMethod): Promise<void> {
    const me = this.s.meta!;
    const highest = await this.s.highestSeen();
    const context = { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind: wrapper.wrapperKind, wrapperId: wrapper.wrapperId, spaceKeysVersion: wrapper.spaceKeysVersion };
    let root: Uint8Array;
    try {
      root = openRootWrapper(wrapKey, blob, context, highest);
    } catch (e) {
      if (isCryptoError(e) && e.code === "KEY_EPOCH_REGRESSED") this.s.alert("space_rollback", "wrapper spaceKeysVersion below the highest seen");
      if (isCryptoError(e) && e.code === "AUTH_FAILED") {
        if (method === "password") this.s.lock.recordPasswordFailure();
        this.s.alert("space_wrapper_invalid", wrapper.wrapperKind);
      }
      throw e;
    }
    await this.adoptRoot(root, wrapper.spaceKeysVersion, method);
  }

  /** Takes ownership of `root`: it is held by the lock on success and wiped on every failure. */
  async adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void> {
    const me = this.s.meta;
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
      verifySpaceMeta({ meta: metaOf(space), signature: base64urlDecode(space.metaSig), root, minSpaceKeysVersion: await this.s.highestSeen() });
    } catch (e) {
      memzero(root);
      if (isCryptoError(e) && e.code === "KEY_EPOCH_REGRESSED") this.s.alert("space_rollback", e.message);
      else this.s.alert("space_meta_invalid", e instanceof Error ? e.message : String(e));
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
      this.s.alert("space_identity_invalid", e instanceof Error ? e.message : String(e));
      throw e;
    }
    await this.s.raiseHighestSeen(version);
    this.locking.wipeMemory();
    this.s.lock.markUnlocked(method, { root, auth: spaceAuthKeys(root), identity }, this.locking.idleMs());
    this.s.rootVersion = version;
    this.s.method = method;
    await this.s.saveCounters();
    await this.migrations().afterUnlock(version).catch(() => undefined);

    const loaded = await timed("pw.loadFromCache", () => this.loadFromCache().catch(() => false), (cached) => "cached=" + cached);
    if (!this.s.lock.unlocked) return;
    if (loaded) {
      this.s.ready = true;
      this.s.events.emit("space.unlocked", { method });
      this.syncing = this.backgroundSync();
      return;
    }
    this.metaFreshAtUnlock = true;
    try {
      await this.fetchAndUnpark();
    } catch (e) {
      // Nothing to show and no way to fetch it: the unlock fails and leaves no key behind.
      this.s.lock.lock("manual", false);
      this.locking.wipeMemory();
      throw e;
    } finally {
      idle();
    }
    if (!this.s.lock.unlocked) return;
    this.s.ready = true;
    this.s.events.emit("space.unlocked", { method });
  }

  beginOpenFromCodes(): void {
    if (this.opening || this.s.lock.unlocked || this.s.meta?.space.mode !== "combined" || !this.s.flags().enabled) return;
    let resolve!: (unlocked: boolean) => void;
    const promise = new Promise<boolean>((r) => (resolve = r));
    this.opening = { promise, resolve };
    this.s.events.emit("space.opening", { active: true });
  }

  isOpeningFromCodes(): boolean {
    return this.opening !== null;
  }

  whenOpenedFromCodes(): Promise<boolean> {
    return this.opening?.promise ?? Promise.resolve(this.s.lock.unlocked);
  }

  openFromCodes(): Promise<boolean> {
    return timed("pw.openFromCodes", () => this.runOpenFromCodes());
  }

  private async runOpenFromCodes(): Promise<boolean> {
    this.beginOpenFromCodes();
    try {
      if (!this.s.lock.unlocked && this.s.flags().enabled) {
        const fresh = !this.s.meta;
        if (fresh) await this.s.refresh();
        this.metaFreshAtUnlock = fresh;
        if (this.s.meta?.space.mode === "combined") await this.unlockFromCodes({ metaFresh: true });
      }
    } catch {
      /* the space stays locked; its own page offers the unlock */
    } finally {
      const pending = this.opening;
      this.opening = null;
      if (pending) {
        pending.resolve(this.s.lock.unlocked);
        this.s.events.emit("space.opening", { active: false });
      }
    }
    return this.s.lock.unlocked;
  }

  async unlockFromCodes(options: { metaFresh?: boolean } = {}): Promise<void> {
    // After a change of the codes keys the space has yet to follow, the primary wrapper is still under the old ones.
    if (this.s.deps.followCodes && (await this.s.deps.followCodes()) === "followed" && this.s.lock.unlocked) return;
    if (!(options.metaFresh && this.s.meta)) await this.s.refresh();
    const me = this.s.meta;
    if (!me) throw new SdkError("VAULT_NOT_FOUND", "Contraseñas is not set up");
    if (me.space.mode !== "combined") throw invalid("Separated mode: Contraseñas has its own unlock");
    const primary = wrapperOf(me, "primary");
    if (!primary?.blob) throw new SdkError("LOCKED", "No primary wrapper");
    if (!this.s.deps.session.isUnlocked()) throw codesLocked();
    try {
      await this.finishUnlock(this.s.deps.session.core.getWrapKey(), base64urlDecode(primary.blob), primary, "codes");
    } finally {
      await this.s.saveCounters();
    }
  }

  async unlockWithPasskey(): Promise<void> {
    const adapter = this.s.deps.adapters?.passkey;
    if (!adapter) throw new SdkError("PASSKEY_UNSUPPORTED", "No passkey adapter");
    if (!this.s.quickAllowed()) throw new SdkError("LOCKED", "Master password required");
    const me = await this.s.requireMe();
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
      await this.s.saveCounters();
    }
  }

  async unlockWithBiometric(): Promise<void> {
    const adapter = this.s.deps.adapters?.biometric;
    if (!adapter || !this.s.biometricOn) throw new SdkError("BIOMETRIC_UNAVAILABLE", "Biometrics not enabled for Contraseñas");
    if (!this.s.quickAllowed()) throw new SdkError("LOCKED", "Master password required");
    const me = await this.s.requireMe();
    let root: Uint8Array | null;
    try {
      root = await adapter.load(me.space.spaceId);
    } catch (e) {
      this.s.lock.recordBiometricFailure();
      await this.s.saveCounters();
      throw e;
    }
    if (!root) throw new SdkError("BIOMETRIC_UNAVAILABLE", "Cancelled");
    try {
      await this.adoptRoot(root, me.space.spaceKeysVersion, "biometric");
    } finally {
      await this.s.saveCounters();
    }
  }

  /** A copy of the root for another sign-in on this device; only a separated space hands it over. */
  rootForSigninHandoff(): { root: Uint8Array; spaceId: string } | null {
    const held = this.s.lock.secrets;
    if (!held || this.s.meta?.space.mode !== "separated") return null;
    return { root: held.root.slice(), spaceId: this.s.meta.space.spaceId };
  }

  async unlockWithHandedRoot(root: Uint8Array, spaceId: string): Promise<void> {
    if (!this.s.meta) await this.s.refresh().catch(() => false);
    const me = this.s.meta;
    if (!me || me.space.mode !== "separated" || me.space.spaceId !== spaceId) {
      memzero(root);
      throw invalid("The handed root is not for this space");
    }
    await this.adoptRoot(root, me.space.spaceKeysVersion, "device");
  }

  async enableBiometric(): Promise<void> {
    const held = this.s.requireUnlocked();
    const adapter = this.s.deps.adapters?.biometric;
    if (!adapter || (await Promise.resolve(adapter.isAvailable()).catch(() => false)) !== true) {
      throw new SdkError("BIOMETRIC_UNAVAILABLE", "No platform authenticator");
    }
    const copy = held.root.slice();
    try {
      await adapter.save(this.s.meta!.space.spaceId, copy);
    } finally {
      memzero(copy);
    }
    this.s.biometricOn = true;
    await this.s.deps.store.setKv(SPACE_KV.biometricEnabled, true);
  }

  async disableBiometric(): Promise<void> {
    const spaceId = this.s.currentSpaceId();
    if (spaceId && this.s.deps.adapters?.biometric) await this.s.deps.adapters.biometric.clear(spaceId);
    this.s.biometricOn = false;
    await this.s.deps.store.setKv(SPACE_KV.biometricEnabled, false);
  }

  async addPasskey(codesCredentialIds: string[] = [], options: { exclude?: "space-only" } = {}): Promise<{ credentialId: string }> {
    const held = this.s.requireUnlocked();
    const me = this.s.meta!;
    if (me.space.mode !== "separated") throw invalid("Space passkeys exist only in separated mode");
    const adapter = this.s.deps.adapters?.passkey;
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
    const me = this.s.meta!;
    return { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind, wrapperId, spaceKeysVersion: this.s.rootVersion ?? me.space.spaceKeysVersion };
  }

  async putWrapper(wrapper: WrapperDraft): Promise<void> {
    this.s.requireUnlocked();
    const { wrapperId, ...fields } = wrapper;
    await this.grants.gated("PUT", `/v1/spaces/${enc(this.s.meta!.space.spaceId)}/wrappers/${enc(wrapperId)}`, { ...fields, spaceKeysVersion: this.s.rootVersion });
    await this.s.refresh();
  }

  /** Proves the second master password again (in combined mode, the codes password). */
  async reauthenticate(password: string): Promise<void> {
    this.s.requireUnlocked();
    const me = this.s.meta!;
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
      root = openRootWrapper(keys.wrapKey, blob, context, await this.s.highestSeen());
      this.s.method = "password";
    } finally {
      memzero(master, root);
      disposeSpaceWrapper(keys);
      await this.s.saveCounters();
    }
  }

  deriveLocalKey(label: string): Uint8Array {
    if (typeof label !== "string" || !LOCAL_LABEL.test(label)) throw invalid("Invalid local key label");
    const held = this.s.requireUnlocked();
    return hkdf(held.root, "tavimoro/v1/space/local/" + label, new Uint8Array(0), 32);
  }

  private async loadFromCache(): Promise<boolean> {
    if (!this.s.lock.secrets || !this.s.meta) return false;
    return this.content.loadFromCache();
  }

  private backgroundSync(): Promise<void> {
    return timed("pw.backgroundSync", async () => {
      try {
        if (!this.metaFreshAtUnlock) await activity("pw.recheckMeta", () => this.recheckMeta());
        if (!this.s.lock.unlocked) return;
        await this.fetchAndUnpark();
        this.s.events.emit("space.synced", { ok: true });
      } catch {
        this.s.events.emit("space.synced", { ok: false });
      } finally {
        idle();
      }
    });
  }

  /** A grant, the vaults from the service, then the writes parked across a key change. */
  private async fetchAndUnpark(): Promise<void> {
    await activity("pw.obtainGrant", () => this.grants.obtainGrant());
    await activity("pw.syncAll", () => this.syncAll());
    await activity("pw.unparkOutbox", () => this.content.unparkOutbox()).catch(() => 0);
  }

  private async recheckMeta(): Promise<void> {
    const before = this.s.meta;
    if (!(await this.s.refresh())) {
      await this.reset.resetLocal();
      return;
    }
    const held = this.s.lock.secrets;
    const now = this.s.meta!;
    if (!held) return;
    if (now.space.spaceKeysVersion !== this.s.rootVersion) {
      await this.reset.onModeChanged(now.space.mode, now.space.spaceKeysVersion);
      return;
    }
    if (before && before.space.metaSig === now.space.metaSig && before.space.mode === now.space.mode) return;
    try {
      verifySpaceMeta({ meta: metaOf(now.space), signature: base64urlDecode(now.space.metaSig), root: held.root, minSpaceKeysVersion: await this.s.highestSeen() });
    } catch (e) {
      this.s.alert("space_meta_invalid", e instanceof Error ? e.message : String(e));
      this.locking.lockSpace("mode-changed");
    }
  }

  syncAll(): Promise<void> {
    this.s.requireUnlocked();
    return this.content.syncAll();
  }
}
