import { ApiError, SdkError, isApiError, isSdkError } from "../api/errors";
import type { TokenAnswer } from "../api/schema";
import type { AuthTransport, DeviceLinkSigner } from "../api/auth_transport";
import { deviceLinkMessage } from "../api/device_link";
import { randomId } from "../api/random";
import type { ClientWiring } from "../client/wiring";
import type { DeviceService } from "../devices/device_service";
import {
  base64urlDecode,
  base64urlEncode,
  deriveAccountKeysAsync,
  disposeIdentity,
  ed25519Sign,
  encodeAuthKey,
  formatSecretKey,
  initCrypto,
  memzero,
  newIdentity,
  newKdfSalt,
  newRandomKey,
  newSecretKey,
  parseSecretKey,
  requiresSecretKey,
  secretKeyLast4,
  signMembershipManifest,
  unwrapIdentity,
  unwrapVaultKey,
  utf8Encode,
  wipeAccountKeys,
  wrapIdentity,
  wrapVaultKey,
  type AccountKeys,
  type Identity,
  type KdfParams,
} from "../crypto";
import { normalizeAccountEmail } from "../session/adapters";
import { KV } from "../store/keys";
import type { AccountRecord } from "../store/records";
import { disposeKitKeys, formatKitCode, kitChallengeMessage, kitKeys, kitMaterial, newKitCode, parseKitCode } from "../recovery/kit";
import { DeviceSigninRequest, startDeviceSignin } from "./device_signin";
import { PendingKeys, type PendingKeyChange } from "./pending_keys";
import { SpaceFollow } from "./space_follow";
import type { CodesFollowResult, KeptPrimary } from "../passwords/space_codes_follow";
import { RegistrationFlow, type PendingRegistration } from "./registration";
import type { BootstrapInput, GateProofs, SignedIn } from "./account_types";
import type { SignInResult } from "./sign_in_result";
import { TwoFactorService, type TwoFactorProof, type TwoFactorStatus } from "./two_factor";
import { TwoFactorChallenge, type RememberedTwoFactorDevice } from "./two_factor_challenge";

export type { BootstrapInput, GateProofs, SignedIn } from "./account_types";
export type { SignInResult } from "./sign_in_result";
export { TwoFactorChallenge } from "./two_factor_challenge";

export type Deriver = (password: string, salt: Uint8Array, params: KdfParams, secretKey?: Uint8Array) => AccountKeys | Promise<AccountKeys>;

export type AdoptResult = "unchanged" | "offline" | "secret_key_required" | "updated";

export interface RecoveryKitStatus {
  kitVersion: number | null;
  createdAt: string | null;
  savedAt: string | null;
}

export interface AccountServiceOptions {
  /** Tests replace the Argon2id derivation. */
  derive?: Deriver;
}

/** Account lifecycle: registration, sign-in behind the second factor, password and kit changes, sign-out. */
export class AccountService {
  readonly twoFactor: TwoFactorService;
  readonly kdfParams = (kdfVersion: number): KdfParams => ({ kdfVersion });
  onSigninSpace: ((root: Uint8Array, spaceId: string) => unknown) | null = null;
  /** Told when a key change whose answer was lost turns out to have taken effect (the Secret Key service's journal). */
  onKeyChangeSettled: ((change: PendingKeyChange) => Promise<void>) | null = null;
  /** A change of the account keys sent but not known to be applied, and what it made. */
  readonly pendingKeys: PendingKeys;
  /** What a combined passwords space still owes a change of the codes keys or kit. */
  readonly spaceFollow: SpaceFollow;
  private readonly derive: Deriver;
  /** Unlocks made by a kit recovery's sign-in: the codes keys are new, a combined space is still under the old ones. */
  private kitUnlocks = 0;

  constructor(
    private readonly w: ClientWiring,
    options: AccountServiceOptions = {},
  ) {
    this.twoFactor = new TwoFactorService(w.api);
    this.derive = options.derive ?? deriveAccountKeysAsync;
    this.pendingKeys = new PendingKeys(() => w.store, () => w.session.secretKeys);
    this.spaceFollow = new SpaceFollow(w, this.pendingKeys);
  }

  get wiring(): ClientWiring {
    return this.w;
  }
  now(): number {
    return this.w.now();
  }
  store() {
    return this.w.store;
  }
  transport(): Promise<AuthTransport> {
    return this.w.transports.get();
  }
  async deriveKeys(password: string, salt: Uint8Array, kdfVersion: number, secretKey?: Uint8Array): Promise<AccountKeys> {
    return this.derive(password, salt, { kdfVersion }, secretKey);
  }
  private get secretKeys() {
    return this.w.session.secretKeys;
  }

  // ---- registration ----

  async register(input: { email: string; password: string; secretKey?: boolean }): Promise<RegistrationFlow> {
    // A client that started locked loads the library in the background; a sign-out may come first.
    await initCrypto();
    const email = normalizeAccountEmail(input.email);
    const kdfVersion = input.secretKey ? 2 : (await this.w.api.getAuthConfig()).kdfVersion;
    const salt = newKdfSalt();
    const secretKey = requiresSecretKey(kdfVersion) ? newSecretKey() : null;
    let keys: AccountKeys | null = null;
    try {
      keys = await this.deriveKeys(input.password, salt, kdfVersion, secretKey ?? undefined);
      await (await this.transport()).register(email, encodeAuthKey(keys.authKey));
    } catch (e) {
      wipeAccountKeys(keys);
      memzero(secretKey ?? undefined);
      throw e;
    }
    const pending: PendingRegistration = { email, salt: base64urlEncode(salt), kdfVersion };
    await this.w.store.setKv(KV.pendingRegistration, pending);
    if (secretKey) await this.secretKeys.set(email, secretKey, 1);
    return new RegistrationFlow(this, { email, password: input.password, salt, kdfVersion, keys, secretKey, emailVerified: false });
  }

  /** First keys of a new account: identity, personal vault, manifest and kit; then the normal sign-in. */
  async bootstrap(flow: BootstrapInput): Promise<SignedIn> {
    const api = this.w.api;
    const deviceId = await this.w.ensureDeviceId();
    const tokens = await (await this.transport()).login(flow.email, encodeAuthKey(flow.keys.authKey), deviceId, api.clientKind);
    await api.setTokens(tokens);
    if (tokens.accountState !== "active") {
      const userId = tokens.userId;
      const identity = newIdentity(1);
      const vaultKey = newRandomKey();
      try {
        const vaultId = randomId();
        const signed = signMembershipManifest(identity, {
          vaultId,
          keyEpoch: 1,
          members: [{ userId, role: "owner", identityVersion: 1 }],
          prevManifestHash: null,
          signedBy: userId,
        });
        const { device } = this.w.options;
        await api.bootstrap({
          salt: base64urlEncode(flow.salt),
          kdfVersion: flow.kdfVersion,
          pkX25519: base64urlEncode(identity.x25519PublicKey),
          pkEd25519: base64urlEncode(identity.ed25519PublicKey),
          wrappedIdentity: base64urlEncode(wrapIdentity(flow.keys.wrapKey, identity, userId)),
          personalVault: {
            vaultId,
            wrappedVaultKey: base64urlEncode(wrapVaultKey(flow.keys.wrapKey, vaultKey, { userId, vaultId, keyEpoch: 1 })),
            manifest: base64urlEncode(utf8Encode(signed.manifest)),
            manifestSig: base64urlEncode(signed.manifestSig),
          },
          recoveryKit: kitMaterial(flow.kitBytes, { userId, personalVaultId: vaultId, vaultKey, identity, keyEpoch: 1 }),
          device: { deviceId, name: device.name, platform: device.platform },
          ...(flow.secretKey ? { secretKey: { version: 1 } } : {}),
        });
      } finally {
        memzero(vaultKey);
        disposeIdentity(identity);
      }
    }
    await this.w.store.deleteKv(KV.pendingRegistration);
    return this.completeSignIn(flow.password);
  }

  // ---- sign-in ----

  async login(input: { email: string; password: string; secretKey?: string | Uint8Array }, during?: "kit-recovery"): Promise<SignInResult> {
    await initCrypto();
    const email = normalizeAccountEmail(input.email);
    const api = this.w.api;
    const pending = await this.w.store.getKv<PendingRegistration>(KV.pendingRegistration);
    const pre = pending?.email === email ? pending : await api.prelogin(email);
    // A key change whose answer was lost took effect when the account shows its salt: its key is the one.
    const change = pending?.email === email ? null : await this.pendingKeys.against(email, pre.salt);
    let secretKey: Uint8Array | null = null;
    if (requiresSecretKey(pre.kdfVersion)) {
      if (typeof input.secretKey === "string") secretKey = parseSecretKey(input.secretKey);
      else if (input.secretKey instanceof Uint8Array) secretKey = input.secretKey.slice();
      else if (change?.secretKeyVersion != null) secretKey = (await this.pendingKeys.secretKey(email))?.secretKey ?? null;
      else secretKey = (await this.secretKeys.get(email))?.secretKey ?? null;
      if (!secretKey) throw new SdkError("SECRET_KEY_REQUIRED", "This account needs its Secret Key on this device");
    }
    const salt = base64urlDecode(pre.salt);
    let keys: AccountKeys | null = null;
    let tokens: TokenAnswer;
    try {
      keys = await this.deriveKeys(input.password, salt, pre.kdfVersion, secretKey ?? undefined);
      tokens = await (await this.transport()).login(email, encodeAuthKey(keys.authKey), await this.w.ensureDeviceId(), api.clientKind);
    } catch (e) {
      wipeAccountKeys(keys);
      memzero(secretKey ?? undefined);
      throw e;
    }
    if (tokens.accountState === "pending") {
      await api.setTokens(tokens);
      const registration = new RegistrationFlow(this, {
        email,
        password: input.password,
        salt,
        kdfVersion: pre.kdfVersion,
        keys: keys!,
        secretKey,
        emailVerified: true,
      });
      return { status: "pending", registration };
    }
    wipeAccountKeys(keys);
    try {
      if (secretKey) {
        const stored = await this.secretKeys.get(email);
        await this.secretKeys.set(email, secretKey, change?.secretKeyVersion ?? stored?.version ?? 0);
        memzero(stored?.secretKey);
      }
      if (change) await this.settled(change);
    } finally {
      memzero(secretKey ?? undefined);
    }
    const password = input.password;
    return this.passSigninGate(email, tokens, {}, async (t) => {
      await api.setTokens(t);
      if (during !== "kit-recovery") return this.completeSignIn(password);
      this.kitUnlocks++;
      try {
        const signedIn = await this.completeSignIn(password);
        // The codes keys are new: a combined space follows them now, else when it next opens.
        await this.followSpace().catch(() => "none");
        return signedIn;
      } finally {
        this.kitUnlocks--;
      }
    });
  }

  /** The second factor for new tokens: passed at once, or a challenge whose success runs `onSuccess`. */
  async passSigninGate(
    email: string,
    tokens: TokenAnswer,
    proofs: GateProofs,
    onSuccess: (t: TokenAnswer) => Promise<SignedIn>,
    onCancel?: () => void,
  ): Promise<SignInResult> {
    let verdict: "pass" | "challenge";
    try {
      verdict = await this.runGate(email, tokens, proofs);
    } catch (e) {
      onCancel?.();
      throw e;
    }
    if (verdict === "pass") return { status: "signed_in", ...(await onSuccess(tokens)) };
    return { status: "two_factor", challenge: new TwoFactorChallenge(email, tokens, this, onSuccess, onCancel) };
  }

  /** Tries each proof this device holds; "challenge" means the user must type a code. */
  async runGate(email: string, tokens: TokenAnswer, proofs: GateProofs): Promise<"pass" | "challenge"> {
    const bearer = { bearer: tokens.accessToken };
    const status: TwoFactorStatus = await this.twoFactor.status(bearer);
    if (!status.session?.required) return "pass";
    const attempt = async (proof: TwoFactorProof): Promise<boolean> => {
      try {
        await this.twoFactor.verify(proof, bearer);
        return true;
      } catch (e) {
        if (isApiError(e, "TWO_FACTOR_LOCKED")) throw e;
        return false;
      }
    };
    if (proofs.previousAccessToken && (await attempt({ method: "session", accessToken: proofs.previousAccessToken }))) return "pass";
    const remembered = await this.w.store.getKv<RememberedTwoFactorDevice>(KV.twoFactorDevice);
    if (remembered && remembered.email === normalizeAccountEmail(email)) {
      if (await attempt({ method: "device", token: remembered.token })) return "pass";
      await this.w.store.deleteKv(KV.twoFactorDevice);
    }
    if (proofs.link && status.session.challenge) {
      const signature = await proofs.link.sign(deviceLinkMessage("2fa", tokens.userId, proofs.link.grantId, status.session.challenge));
      if (await attempt({ method: "link", grantId: proofs.link.grantId, signature })) return "pass";
    }
    return "challenge";
  }

  /** True while the session unlocks at the end of a codes kit recovery (also after its two-factor step). */
  isRecoveringWithKit(): boolean {
    return this.kitUnlocks > 0;
  }

  /** Reads the account, registers the device and unlocks. */
  async completeSignIn(unlock: string | (() => Promise<void>)): Promise<SignedIn> {
    const api = this.w.api;
    const remote = await api.getAccount();
    const local = await this.w.store.getAccount();
    if (local && local.userId !== remote.userId) await this.w.wipeLocal("other_account");
    const record = accountRecordOf(remote);
    await this.w.store.putAccount(record);
    await this.syncSecretKeyVersion(record);
    // A registration that fails on the way is made later: it must not cost the sign-in.
    await this.w.slots.get<DeviceService>("devices").registerAfterSignIn();
    this.w.session.markLocked(record.userId, record.email);
    await this.w.directory.refresh();
    if (typeof unlock === "string") await this.w.session.unlockWithPassword(unlock);
    else await unlock();
    const sync = this.w.slots.peek<{ syncNow?(): Promise<unknown> }>("sync");
    await Promise.resolve(sync?.syncNow?.()).catch(() => undefined);
    return { userId: record.userId, email: record.email };
  }

  private async syncSecretKeyVersion(record: AccountRecord): Promise<void> {
    const email = normalizeAccountEmail(record.email);
    if (!requiresSecretKey(record.kdfVersion)) {
      await this.secretKeys.delete(email);
      return;
    }
    const stored = await this.secretKeys.get(email);
    if (!stored) return;
    try {
      if (stored.version !== record.secretKeyVersion) await this.secretKeys.set(email, stored.secretKey, record.secretKeyVersion ?? 0);
    } finally {
      memzero(stored.secretKey);
    }
  }

  async loginWithDeviceLink(input: { email: string; userId: string; grantId: string; wrapKey: Uint8Array; sign: DeviceLinkSigner }): Promise<SignedIn> {
    const api = this.w.api;
    const email = normalizeAccountEmail(input.email);
    try {
      const transport = await this.transport();
      if (!transport.deviceLinkLogin) throw new SdkError("INVALID_INPUT", "This identity provider cannot sign in through the desktop app");
      const tokens = await transport.deviceLinkLogin(email, input.userId, input.grantId, await this.w.ensureDeviceId(), api.clientKind, input.sign);
      const reject = async (status: number, code: string, message: string) => {
        if (tokens.refreshToken) await transport.logout(tokens.refreshToken).catch(() => undefined);
        throw new ApiError(status, code, message);
      };
      if (tokens.userId !== input.userId || tokens.accountState === "pending") await reject(401, "INVALID_CREDENTIALS", "Desktop sign-in rejected");
      if ((await this.runGate(email, tokens, { link: { grantId: input.grantId, sign: input.sign } })) !== "pass") {
        await reject(403, "TWO_FACTOR_REQUIRED", "The desktop sign-in could not prove the second factor");
      }
      await api.setTokens(tokens);
    } catch (e) {
      memzero(input.wrapKey);
      throw e;
    }
    // Until the session takes the wrap key, a failure here must wipe it.
    let handed = false;
    try {
      return await this.completeSignIn(() => {
        handed = true;
        return this.w.session.unlockWithLinkedKey(input.wrapKey);
      });
    } finally {
      if (!handed) memzero(input.wrapKey);
    }
  }

  /** A new device asks a signed-in one; the handle shows the words and waits for the approval. */
  signInWithDevice(email: string, options: { name?: string; platform?: string } = {}): Promise<DeviceSigninRequest> {
    return startDeviceSignin(this, email, options);
  }

  async storeSecretKeyText(email: string, text: string, version: number): Promise<void> {
    const key = parseSecretKey(text);
    try {
      await this.secretKeys.set(normalizeAccountEmail(email), key, version);
    } finally {
      memzero(key);
    }
  }

  async createDeviceLinkGrant(extPub: string) {
    return this.w.api.createDeviceLinkGrant(extPub);
  }

  async revokeDeviceLinkGrant(grantId: string): Promise<void> {
    await this.w.api.revokeDeviceLinkGrant(grantId).catch(() => undefined);
  }

  // ---- re-authentication ----

  async reauthenticate(password: string): Promise<void> {
    const account = await this.requireLocalAccount();
    const api = this.w.api;
    const email = normalizeAccountEmail(account.email);
    let secretKey: Uint8Array | null = null;
    let keys: AccountKeys | null = null;
    try {
      if (requiresSecretKey(account.kdfVersion)) {
        secretKey = (await this.secretKeys.get(email))?.secretKey ?? null;
        if (!secretKey) throw new SdkError("SECRET_KEY_REQUIRED", "This account needs its Secret Key on this device");
      }
      keys = await this.deriveKeys(password, base64urlDecode(account.salt), account.kdfVersion, secretKey ?? undefined);
      const previous = await api.getTokens();
      const transport = await this.transport();
      const tokens = await transport.login(email, encodeAuthKey(keys.authKey), await this.w.ensureDeviceId(), api.clientKind);
      if ((await this.runGate(email, tokens, { previousAccessToken: previous?.accessToken })) !== "pass") {
        if (tokens.refreshToken) await transport.logout(tokens.refreshToken).catch(() => undefined);
        throw new ApiError(403, "TWO_FACTOR_REQUIRED", "Sign in again with your authenticator code");
      }
      await api.setTokens(tokens);
    } finally {
      wipeAccountKeys(keys);
      memzero(secretKey ?? undefined);
    }
  }

  // ---- two-factor settings ----

  twoFactorStatus(): Promise<TwoFactorStatus> {
    return this.twoFactor.status();
  }

  async startTotpSetup(password: string) {
    await this.reauthenticate(password);
    return this.twoFactor.setup();
  }

  async enableTotp(code: string): Promise<{ recoveryCodes: string[] }> {
    const { recoveryCodes } = await this.twoFactor.enable(code);
    return { recoveryCodes };
  }

  async disableTotp(input: { password: string; code: string }): Promise<void> {
    await this.reauthenticate(input.password);
    await this.twoFactor.disable(input.code);
    await this.w.store.deleteKv(KV.twoFactorDevice);
  }

  async regenerateTwoFactorRecoveryCodes(input: { password: string; code: string }): Promise<{ recoveryCodes: string[] }> {
    await this.reauthenticate(input.password);
    return this.twoFactor.regenerateRecoveryCodes(input.code);
  }

  async signinWithDevice(): Promise<boolean> {
    const answer = await this.w.api.request<{ enabled: boolean }>("GET", "/v1/account/signin-with-device");
    return answer?.enabled === true;
  }

  async setSigninWithDevice(enabled: boolean, password?: string): Promise<void> {
    if (enabled && password !== undefined) await this.reauthenticate(password);
    await this.w.api.request("PUT", "/v1/account/signin-with-device", { body: { enabled } });
  }

  // ---- Secret Key and remote keys ----

  async secretKeyText(): Promise<{ text: string; tail: string; version: number } | null> {
    const account = await this.w.store.getAccount();
    if (!account) return null;
    const stored = await this.secretKeys.get(normalizeAccountEmail(account.email));
    if (!stored) return null;
    try {
      return { text: formatSecretKey(stored.secretKey), tail: secretKeyLast4(stored.secretKey), version: stored.version };
    } finally {
      memzero(stored.secretKey);
    }
  }

  /** After a password unlock: takes up keys that another device changed (a password change or recovery). */
  async adoptRemoteKeys(password: string, givenSecretKey?: string | Uint8Array): Promise<AdoptResult> {
    const local = await this.w.store.getAccount();
    if (!local || !this.w.session.isUnlocked()) return "unchanged";
    let remote: AccountRecord;
    try {
      remote = accountRecordOf(await this.w.api.getAccount());
    } catch {
      return "offline";
    }
    if (remote.userId !== local.userId) return "unchanged";
    const email = normalizeAccountEmail(remote.email);
    const needsKey = requiresSecretKey(remote.kdfVersion);
    const stored = needsKey ? await this.secretKeys.get(email) : null;
    const change = await this.pendingKeys.against(email, remote.salt);
    let secretKey: Uint8Array | null = null;
    let keys: AccountKeys | null = null;
    let identity: Identity | null = null;
    try {
      const storedFits = !!stored && stored.version === (remote.secretKeyVersion ?? 0);
      if (remote.keysVersion === local.keysVersion && (!needsKey || storedFits)) {
        // Stopped after storing what the change made: only the pending record was left.
        if (change) await this.settled(change);
        return "unchanged";
      }
      if (needsKey) {
        if (typeof givenSecretKey === "string") secretKey = parseSecretKey(givenSecretKey);
        else if (givenSecretKey instanceof Uint8Array) secretKey = givenSecretKey.slice();
        else if (storedFits) secretKey = stored!.secretKey.slice();
        else if (change?.secretKeyVersion != null) secretKey = (await this.pendingKeys.secretKey(email))?.secretKey ?? null;
        if (!secretKey) return "secret_key_required";
      }
      keys = await this.deriveKeys(password, base64urlDecode(remote.salt), remote.kdfVersion, secretKey ?? undefined);
      try {
        identity = unwrapIdentity(keys.wrapKey, base64urlDecode(remote.wrappedIdentity), remote.userId, remote.identityVersion);
      } catch {
        if (givenSecretKey !== undefined) throw new SdkError("SECRET_KEY_REQUIRED", "That Secret Key does not open this account");
        return "secret_key_required";
      }
      if (secretKey) await this.secretKeys.set(email, secretKey, remote.secretKeyVersion ?? 0);
      else await this.secretKeys.delete(email);
      await this.w.store.putAccount(remote);
      // This device's own change, whose answer was lost: nobody sealed a combined space for the new
      // keys yet, so it is opened with the keys the session still holds and sealed again once settled.
      if (change) await this.w.slots.peek<{ openFromCodes?(): Promise<boolean> }>("passwords")?.openFromCodes?.().catch(() => false);
      await this.w.directory.refresh();
      this.w.session.core.replaceWrapKey(keys.wrapKey, keys.masterKey);
      // The session holds the wrap and master keys now; the auth key is not needed.
      memzero(keys.authKey);
      keys = null;
      await this.w.session.disableBiometric();
      if (change) await this.settled(change);
      return "updated";
    } finally {
      wipeAccountKeys(keys);
      disposeIdentity(identity);
      memzero(secretKey ?? undefined, stored?.secretKey);
    }
  }

  /** A pending key change found applied: its key is the account's now; the flow that made it goes on. */
  private async settled(change: PendingKeyChange): Promise<void> {
    await this.pendingKeys.applied();
    await this.onKeyChangeSettled?.(change);
  }

  // ---- sign-out and deletion ----

  async logout(options: { wipe?: boolean } = {}): Promise<void> {
    const api = this.w.api;
    const tokens = await api.getTokens();
    if (tokens?.refreshToken) await (await this.transport()).logout(tokens.refreshToken).catch(() => undefined);
    await api.setTokens(null);
    const account = await this.w.store.getAccount();
    const email = account?.email ?? this.w.session.getSnapshot().email;
    if (email) await this.secretKeys.delete(normalizeAccountEmail(email));
    if (options.wipe !== false) {
      await this.w.wipeLocal("logout");
      return;
    }
    this.w.session.signedOut("logout");
    this.w.events.emit("signedOut", { reason: "logout" });
  }

  async deleteAccount(password: string): Promise<void> {
    await this.reauthenticate(password);
    await this.w.api.deleteAccount();
    await this.w.api.setTokens(null);
    await this.w.wipeLocal("account_deleted");
  }

  getAccount() {
    return this.w.api.getAccount();
  }

  getPersonalData() {
    return this.w.api.getPersonalData();
  }

  // ---- password change ----

  async changePassword(input: { currentPassword: string; newPassword: string }): Promise<{ passkeysRemoved: number }> {
    const session = this.w.session;
    if (!session.isUnlocked()) throw new SdkError("LOCKED", "Unlock before changing the master password");
    const account = await this.requireLocalAccount();
    const personal = await this.w.store.getVault(account.personalVaultId);
    const personalEpoch = personal?.keyEpoch ?? 1;
    if (!personal || !session.core.getVaultKey(account.personalVaultId, personalEpoch)) {
      throw new SdkError("VAULT_NOT_FOUND", "The personal vault key is not open");
    }
    const api = this.w.api;
    const email = normalizeAccountEmail(account.email);
    // A change this device sent before that took effect (its answer lost, or the sign-in after it): it is finished, not made again.
    const earlier = await this.earlierPasswordChange(email);
    if (earlier) return this.finishPasswordChange(earlier, input.newPassword);
    await this.reauthenticate(input.currentPassword);
    const space = await this.spaceForNewCodesKeys();
    const salt = newKdfSalt();
    let secretKey: Uint8Array | null = null;
    let keys: AccountKeys | null = null;
    let answer;
    try {
      if (requiresSecretKey(account.kdfVersion)) {
        secretKey = (await this.secretKeys.get(email))?.secretKey ?? null;
        if (!secretKey) throw new SdkError("SECRET_KEY_REQUIRED", "This account needs its Secret Key on this device");
      }
      keys = await this.deriveKeys(input.newPassword, salt, account.kdfVersion, secretKey ?? undefined);
      const identity = session.core.getIdentity();
      const vaultKey = session.core.getVaultKey(account.personalVaultId, personalEpoch)!;
      const wrappedIdentity = base64urlEncode(wrapIdentity(keys.wrapKey, identity, account.userId));
      const wrappedVaultKey = base64urlEncode(
        wrapVaultKey(keys.wrapKey, vaultKey, { userId: account.userId, vaultId: account.personalVaultId, keyEpoch: personalEpoch }),
      );
      // Kept before it is sent: a change the service applies unanswered is recognised by its salt, and a
      // combined space, sealed under the new keys beforehand, opens with them after a restart too.
      const saltText = base64urlEncode(salt);
      await this.pendingKeys.keep({ flow: "password_change", email, salt: saltText, kdfVersion: account.kdfVersion, secretKeyVersion: null, at: this.now() });
      const kept = space?.keptPrimaryFor(keys.wrapKey) ?? null;
      if (kept) await this.spaceFollow.keep({ userId: account.userId, salt: saltText, wrapKey: keys.wrapKey, kept });
      try {
        answer = await api.changePassword({
          keysVersion: account.keysVersion,
          newAuthKey: encodeAuthKey(keys.authKey),
          salt: saltText,
          kdfVersion: account.kdfVersion,
          wrappedVaultKey,
          wrappedIdentity,
        });
      } catch (e) {
        if (e instanceof ApiError && (await this.changeRefused(email))) throw answerLost(e);
        if (e instanceof ApiError && kept) await this.spaceFollow.drop();
        throw e;
      }
      // Stored before signing in again: if that fails, this device must still open with the new password.
      await this.w.store.putAccount({ ...account, salt: saltText, keysVersion: answer.keysVersion, wrappedIdentity });
      await this.w.store.putVault({ ...personal, wrappedVaultKey });
      await session.disableBiometric();
      const authKey = encodeAuthKey(keys.authKey);
      session.core.replaceWrapKey(keys.wrapKey, keys.masterKey);
      keys = { ...keys, masterKey: new Uint8Array(0), wrapKey: new Uint8Array(0) };
      await this.signInWithNewKey(email, authKey);
      await this.pendingKeys.drop();
    } finally {
      wipeAccountKeys(keys);
      memzero(secretKey ?? undefined);
    }
    await session.unlockWithPassword(input.newPassword);
    await this.followSpace().catch(() => "none");
    return { passkeysRemoved: answer.passkeysRemoved ?? 0 };
  }

  /** Fresh tokens for the new auth key; the second factor is the old session's. */
  private async signInWithNewKey(email: string, authKey: string): Promise<void> {
    const api = this.w.api;
    const previous = await api.getTokens();
    const transport = await this.transport();
    const tokens = await transport.login(email, authKey, await this.w.ensureDeviceId(), api.clientKind);
    if ((await this.runGate(email, tokens, { previousAccessToken: previous?.accessToken })) !== "pass") {
      if (tokens.refreshToken) await transport.logout(tokens.refreshToken).catch(() => undefined);
      throw new ApiError(403, "TWO_FACTOR_REQUIRED", "Sign in again with your authenticator code");
    }
    await api.setTokens(tokens);
  }

  /**
   * A combined passwords space is sealed again under the new codes keys, so it has to be open before they
   * replace the current ones, and owe nothing to an earlier change. Null when there is no combined space.
   */
  private async spaceForNewCodesKeys(): Promise<{ keptPrimaryFor(wrapKey: Uint8Array): KeptPrimary | null } | null> {
    const space = this.w.slots.peek<{
      currentMode?(): string | null;
      refresh?(): Promise<boolean>;
      readonly unlocked?: boolean;
      openFromCodes?(): Promise<boolean>;
      keptPrimaryFor?(wrapKey: Uint8Array): KeptPrimary | null;
    }>("passwords");
    if (!space?.keptPrimaryFor || !space.currentMode) return null;
    if (space.currentMode() === null && space.refresh) await space.refresh();
    if (space.currentMode() !== "combined") return null;
    await this.followSpace();
    if (space.unlocked !== true) await space.openFromCodes?.();
    if (space.unlocked !== true) throw new SdkError("LOCKED", "Contraseñas did not open; the password was not changed");
    return space as { keptPrimaryFor(wrapKey: Uint8Array): KeptPrimary | null };
  }

  /** A password change of this device the account shows applied (it carries its salt), or null. */
  private async earlierPasswordChange(email: string): Promise<PendingKeyChange | null> {
    const p = await this.pendingKeys.of(email);
    if (!p || p.applied || p.flow !== "password_change") return null;
    return this.pendingKeys.against(email, (await this.w.api.prelogin(email)).salt);
  }

  /**
   * Finishes a password change that took effect: the new password must open the account's keys now; this
   * device takes them up (a combined space opened first with the keys it still holds), signs in with them
   * and the space follows.
   */
  private async finishPasswordChange(change: PendingKeyChange, newPassword: string): Promise<{ passkeysRemoved: number }> {
    const { session, store } = this.w;
    const remote = accountRecordOf(await this.w.api.getAccount());
    const local = await this.requireLocalAccount();
    let secretKey: Uint8Array | null = null;
    let keys: AccountKeys | null = null;
    let identity: Identity | null = null;
    try {
      if (requiresSecretKey(remote.kdfVersion)) {
        secretKey = (await this.secretKeys.get(change.email))?.secretKey ?? null;
        if (!secretKey) throw new SdkError("SECRET_KEY_REQUIRED", "This account needs its Secret Key on this device");
      }
      keys = await this.deriveKeys(newPassword, base64urlDecode(remote.salt), remote.kdfVersion, secretKey ?? undefined);
      try {
        identity = unwrapIdentity(keys.wrapKey, base64urlDecode(remote.wrappedIdentity), remote.userId, remote.identityVersion);
      } catch {
        throw new SdkError(PASSWORD_CHANGE_DONE_OTHER, "The password already changed to the new one chosen then");
      }
      const authKey = encodeAuthKey(keys.authKey);
      if (local.salt !== remote.salt) {
        // The session still holds the keys from before, which open a combined space once more for its follow.
        await this.w.slots.peek<{ openFromCodes?(): Promise<boolean> }>("passwords")?.openFromCodes?.().catch(() => false);
        await store.putAccount(remote);
        await this.w.directory.refresh();
        await session.disableBiometric();
        session.core.replaceWrapKey(keys.wrapKey, keys.masterKey);
        keys = { ...keys, masterKey: new Uint8Array(0), wrapKey: new Uint8Array(0) };
      }
      await this.signInWithNewKey(change.email, authKey);
      await this.pendingKeys.drop();
    } finally {
      wipeAccountKeys(keys);
      disposeIdentity(identity);
      memzero(secretKey ?? undefined);
    }
    await session.unlockWithPassword(newPassword);
    await this.followSpace().catch(() => "none");
    return { passkeysRemoved: 0 };
  }

  /**
   * Before a password unlock: a password change this device sent, found applied, gives the lock screen
   * the account's new keys, so the password the user chose opens it (also after a restart); a device whose
   * sign-in stopped before its vaults were read reads them now.
   */
  async beforePasswordUnlock(): Promise<void> {
    const local = await this.w.store.getAccount();
    if (!local) return;
    // A sign-in cut short after storing the account left no vaults here: the unlock would open no codes.
    if (!(await this.w.store.getVault(local.personalVaultId))) await this.w.directory.refresh().catch(() => undefined);
    const p = await this.pendingKeys.of(local.email);
    if (!p || p.applied || p.flow !== "password_change" || p.salt === local.salt) return;
    let remote: AccountRecord;
    try {
      remote = accountRecordOf(await this.w.api.getAccount());
    } catch {
      return;
    }
    if (remote.userId !== local.userId || !(await this.pendingKeys.against(local.email, remote.salt))) return;
    await this.w.store.putAccount(remote);
    await this.w.directory.refresh().catch(() => undefined);
  }

  // ---- passkeys: a web-client facility ----

  passkeysAvailable(): boolean {
    return false;
  }

  private passkeysUnsupported(): never {
    throw new SdkError("PASSKEY_UNSUPPORTED", "Passkeys are only available in the web app");
  }
  async loginWithPasskey(_input: { email: string }): Promise<SignInResult> {
    this.passkeysUnsupported();
  }
  async enrollPasskey(_input: { name: string; password: string }): Promise<void> {
    this.passkeysUnsupported();
  }
  async listPasskeys(): Promise<unknown[]> {
    this.passkeysUnsupported();
  }
  async renamePasskey(_id: string, _name: string): Promise<void> {
    this.passkeysUnsupported();
  }
  async deletePasskey(_id: string): Promise<void> {
    this.passkeysUnsupported();
  }

  // ---- recovery kit ----

  async regenerateRecoveryKit(password: string): Promise<{ recoveryKitCode: string; kitVersion: number }> {
    await this.reauthenticate(password);
    return this.issueRecoveryKit();
  }

  /** A new kit for the open keys, stored on the service as the version after its current one. */
  async issueRecoveryKit(): Promise<{ recoveryKitCode: string; kitVersion: number }> {
    const session = this.w.session;
    if (!session.isUnlocked()) throw new SdkError("LOCKED", "Unlock before making a new recovery kit");
    const account = await this.requireLocalAccount();
    const personal = await this.w.store.getVault(account.personalVaultId);
    const keyEpoch = personal?.keyEpoch ?? 1;
    const vaultKey = session.core.getVaultKey(account.personalVaultId, keyEpoch);
    if (!vaultKey) throw new SdkError("VAULT_NOT_FOUND", "The personal vault key is not open");
    const current = (await this.w.api.getAccount()).kitVersion;
    const kit = newKitCode();
    let made: { recoveryKitCode: string; kitVersion: number };
    try {
      const material = kitMaterial(kit.bytes, {
        userId: account.userId,
        personalVaultId: account.personalVaultId,
        vaultKey,
        identity: session.core.getIdentity(),
        keyEpoch,
      });
      const kitVersion = (typeof current === "number" ? current : 0) + 1;
      // A combined passwords space is covered with the new kit once the account holds it.
      await this.spaceFollow.keep({ userId: account.userId, salt: account.salt, wrapKey: session.core.getWrapKey(), newKit: kit.bytes, kitPending: true });
      const answer = await this.w.api.putRecoveryKit({ kitVersion, ...material });
      await this.spaceFollow.kitTaken();
      made = { recoveryKitCode: kit.code, kitVersion: answer.kitVersion };
    } finally {
      memzero(kit.bytes);
    }
    // The account takes the kit whatever the space does: a follow cut short runs when the space next opens.
    await this.followSpace().catch(() => "none");
    return made;
  }

  /**
   * Runs what a combined passwords space still owes a change of the codes keys or kit made on this device
   * (kept until done): "none" when it owes nothing now.
   */
  followSpace(): Promise<CodesFollowResult> {
    return this.spaceFollow.run();
  }

  async markRecoveryKitSaved(version?: number): Promise<RecoveryKitStatus> {
    const kitVersion = version ?? (await this.recoveryKitStatus()).kitVersion;
    if (kitVersion === null) return this.recoveryKitStatus();
    // The kit a recovery made was the one left to show; the user confirmed it, so nothing is pending.
    if ((await this.pendingKeys.get())?.applied) await this.pendingKeys.drop();
    try {
      const answer = await this.w.api.markKitSaved(kitVersion);
      return { ...(await this.recoveryKitStatus()), kitVersion: answer.kitVersion, savedAt: answer.kitSavedAt };
    } catch (e) {
      if (isApiError(e, "KIT_VERSION_CONFLICT")) return this.recoveryKitStatus();
      throw e;
    }
  }

  async recoveryKitStatus(): Promise<RecoveryKitStatus> {
    const a = await this.w.api.getAccount();
    const text = (v: unknown) => (typeof v === "string" ? v : null);
    return { kitVersion: typeof a.kitVersion === "number" ? a.kitVersion : null, createdAt: text(a.kitCreatedAt), savedAt: text(a.kitSavedAt) };
  }

  async removeRecoveryKit(password: string): Promise<void> {
    await this.reauthenticate(password);
    await this.w.api.deleteRecoveryKit();
  }

  async startKitRecovery(email: string): Promise<void> {
    await (await this.transport()).startKitRecovery(normalizeAccountEmail(email));
  }

  async completeKitRecovery(input: {
    email: string;
    emailCode: string;
    recoveryKitCode: string;
    newPassword: string;
  }): Promise<
    | { status: "signed_in"; userId: string; email: string; recoveryKitCode: string; secretKeyText: string | null }
    | { status: "two_factor"; challenge: TwoFactorChallenge; recoveryKitCode: string; secretKeyText: string | null }
  > {
    const email = normalizeAccountEmail(input.email);
    const api = this.w.api;
    // A completion sent before from this device, whose answer was lost or whose kit was never confirmed.
    const earlier = await this.earlierRecovery(email, "kit_recovery");
    const again = earlier ? await this.signInAfterRecovery(email, input.newPassword, earlier) : null;
    if (again) return again;
    const code = parseKitCode(input.recoveryKitCode);
    const kit = kitKeys(code);
    const failed = () => new SdkError("KIT_RECOVERY_FAILED", "Kit does not open this account");
    let vaultKey: Uint8Array | null = null;
    let identity: Identity | null = null;
    let keys: AccountKeys | null = null;
    let secretKey: Uint8Array | null = null;
    let next: ReturnType<typeof newKitCode> | null = null;
    let secretKeyText: string | null = null;
    try {
      const transport = await this.transport();
      const challenge = await transport.verifyKitRecoveryEmail(email, input.emailCode, await this.w.ensureDeviceId());
      const signature = ed25519Sign(kit.authSecretKey, kitChallengeMessage(challenge.userId, challenge.nonce));
      const recovery = await transport.respondKitChallenge(challenge.challengeId, base64urlEncode(signature));
      api.setRecoveryToken(recovery.accessToken);
      const data = await api.getKitRecoveryData();
      const userId = data.userId;
      const vaultId = typeof data.personalVaultId === "string" ? data.personalVaultId : "";
      let keyEpoch = 0;
      const wrappedVault = base64urlDecode(data.kitWrappedVaultKey);
      for (let e = 1; e <= 16 && !vaultKey; e++) {
        try {
          vaultKey = unwrapVaultKey(kit.kitKey, wrappedVault, { userId, vaultId, keyEpoch: e });
          keyEpoch = e;
        } catch {
          /* the next epoch */
        }
      }
      const wrappedIdentity = base64urlDecode(data.kitWrappedIdentity);
      for (let v = 1; v <= 16 && vaultKey && !identity; v++) {
        try {
          identity = unwrapIdentity(kit.kitKey, wrappedIdentity, userId, v);
        } catch {
          /* the next version */
        }
      }
      if (!vaultKey || !identity) throw failed();

      const kdfVersion = data.kdfVersion;
      const salt = newKdfSalt();
      const previousVersion = typeof data.secretKeyVersion === "number" ? data.secretKeyVersion : 0;
      const secretKeyVersion = previousVersion + 1;
      if (requiresSecretKey(kdfVersion)) secretKey = newSecretKey();
      keys = await this.deriveKeys(input.newPassword, salt, kdfVersion, secretKey ?? undefined);
      next = newKitCode();
      // What the completion makes is kept before it is sent: the service may apply it and the answer never come.
      await this.pendingKeys.keep(
        { flow: "kit_recovery", email, salt: base64urlEncode(salt), kdfVersion, secretKeyVersion: secretKey ? secretKeyVersion : null, at: this.now() },
        { secretKey, kit: next.bytes },
      );
      // A combined passwords space is still sealed for the codes keys and kit from before: it opens with the old kit.
      await this.spaceFollow.keep({ userId, salt: base64urlEncode(salt), wrapKey: keys.wrapKey, oldKit: code, newKit: next.bytes });
      try {
        await api.completeKitRecovery({
          newAuthKey: encodeAuthKey(keys.authKey),
          salt: base64urlEncode(salt),
          kdfVersion,
          wrappedVaultKey: base64urlEncode(wrapVaultKey(keys.wrapKey, vaultKey, { userId, vaultId, keyEpoch })),
          wrappedIdentity: base64urlEncode(wrapIdentity(keys.wrapKey, identity, userId)),
          recoveryKit: kitMaterial(next.bytes, { userId, personalVaultId: vaultId, vaultKey, identity, keyEpoch }),
          ...(secretKey ? { secretKey: { version: secretKeyVersion } } : {}),
        });
      } catch (e) {
        if (e instanceof ApiError && (await this.changeRefused(email))) throw answerLost(e);
        throw e;
      }
      if (secretKey) {
        await this.secretKeys.set(email, secretKey, secretKeyVersion);
        secretKeyText = formatSecretKey(secretKey);
      }
      // The key is the account's now; the kit stays kept until the user confirms it.
      await this.pendingKeys.applied();
    } catch (e) {
      // A kit whose proof the service refuses does not open the account either.
      if (isApiError(e, "INVALID_CREDENTIALS")) throw failed();
      throw e;
    } finally {
      api.setRecoveryToken(null);
      disposeKitKeys(kit);
      memzero(code, vaultKey ?? undefined, secretKey ?? undefined, next?.bytes);
      disposeIdentity(identity);
      wipeAccountKeys(keys);
    }
    const recoveryKitCode = next!.code;
    const result = await this.login({ email, password: input.newPassword }, "kit-recovery");
    if (result.status === "two_factor") return { status: "two_factor", challenge: result.challenge, recoveryKitCode, secretKeyText };
    if (result.status !== "signed_in") throw new SdkError("KIT_RECOVERY_FAILED", "Account is not active");
    return { status: "signed_in", userId: result.userId, email: result.email, recoveryKitCode, secretKeyText };
  }

  /**
   * A recovery of this flow that this device completed before: applied but unconfirmed, or sent with its
   * answer lost and found applied now (the account carries its salt). Null otherwise; one never applied is
   * forgotten.
   */
  async earlierRecovery(email: string, flow: "kit_recovery" | "social_recovery", requestId?: string): Promise<PendingKeyChange | null> {
    const change = await this.pendingKeys.of(email);
    if (!change || change.flow !== flow || (requestId !== undefined && change.requestId !== requestId)) return null;
    if (change.applied) return change;
    return this.pendingKeys.against(email, (await this.w.api.prelogin(normalizeAccountEmail(email))).salt);
  }

  /** An error answer to a change of the account keys: true when it took effect all the same (see `PendingKeys.refused`). */
  changeRefused(email: string): Promise<boolean> {
    return this.pendingKeys.refused(email, async () => (await this.w.api.prelogin(normalizeAccountEmail(email))).salt);
  }

  /** The kit code and the Secret Key text an earlier recovery made, as kept on this device. */
  async recoveryMade(change: PendingKeyChange): Promise<{ recoveryKitCode: string | null; secretKeyText: string | null }> {
    const kit = await this.pendingKeys.kit(change.email);
    const key = change.secretKeyVersion === null ? null : change.applied ? await this.secretKeys.get(change.email) : await this.pendingKeys.secretKey(change.email);
    try {
      return { recoveryKitCode: kit ? formatKitCode(kit) : null, secretKeyText: key ? formatSecretKey(key.secretKey) : null };
    } finally {
      memzero(kit ?? undefined, key?.secretKey);
    }
  }

  /**
   * Signs in with the new password after a kit recovery found done; the kit it made is shown again. Null
   * when an earlier, settled recovery does not take this password: this is a recovery of its own.
   */
  private async signInAfterRecovery(email: string, newPassword: string, change: PendingKeyChange) {
    const made = await this.recoveryMade(change);
    let result: SignInResult;
    try {
      result = await this.signInRecovered(email, newPassword, change, made.secretKeyText);
    } catch (e) {
      if (change.applied && isSdkError(e, RECOVERY_DONE_OTHER_PASSWORD)) {
        await this.pendingKeys.drop();
        return null;
      }
      throw e;
    }
    if (result.status === "two_factor") return { status: "two_factor" as const, challenge: result.challenge, recoveryKitCode: made.recoveryKitCode ?? "", secretKeyText: made.secretKeyText };
    if (result.status !== "signed_in") throw new SdkError("KIT_RECOVERY_FAILED", "Account is not active");
    // A store that forgot the kit (one kept in memory only): a new one, so the kit the account takes is one shown.
    const recoveryKitCode = made.recoveryKitCode ?? (await this.issueRecoveryKit()).recoveryKitCode;
    return { status: "signed_in" as const, userId: result.userId, email: result.email, recoveryKitCode, secretKeyText: made.secretKeyText };
  }

  /** The sign-in that follows a recovery found done: a password the account refuses is not the one chosen then. */
  async signInRecovered(email: string, newPassword: string, change: PendingKeyChange, secretKeyText: string | null): Promise<SignInResult> {
    try {
      return await this.login({ email, password: newPassword, ...(secretKeyText ? { secretKey: secretKeyText } : {}) }, change.flow === "kit_recovery" ? "kit-recovery" : undefined);
    } catch (e) {
      if (isApiError(e, "INVALID_CREDENTIALS")) {
        throw new SdkError(RECOVERY_DONE_OTHER_PASSWORD, "The recovery finished with the new password chosen then", { cause: e, details: { flow: change.flow } });
      }
      throw e;
    }
  }

  private async requireLocalAccount(): Promise<AccountRecord> {
    const account = await this.w.store.getAccount();
    if (!account) throw new SdkError("NOT_SIGNED_IN", "Not signed in");
    return account;
  }
}

/** An error answer to a change the account shows applied: to the user, the answer was lost. */
export const answerLost = (cause: unknown) => new SdkError("NETWORK", "The change took effect but its answer was lost", { cause });

/** A password change found already done takes only the new password chosen when it was sent. */
export const PASSWORD_CHANGE_DONE_OTHER = "PASSWORD_CHANGE_DONE_OTHER";

/** A recovery found already done takes only the new password chosen when it was sent. */
export const RECOVERY_DONE_OTHER_PASSWORD = "RECOVERY_DONE_OTHER_PASSWORD";

/** The local account record from GET /v1/account. */
export function accountRecordOf(a: Record<string, unknown>): AccountRecord {
  const text = (name: string): string => {
    const v = a[name];
    if (typeof v !== "string" || v === "") throw new SdkError("NETWORK", `Account answer lacks ${name}`);
    return v;
  };
  const num = (name: string, fallback?: number): number => {
    const v = a[name];
    if (typeof v === "number" && Number.isSafeInteger(v)) return v;
    if (fallback !== undefined) return fallback;
    throw new SdkError("NETWORK", `Account answer lacks ${name}`);
  };
  const record: AccountRecord = {
    userId: text("userId"),
    email: text("email"),
    kdfVersion: num("kdfVersion"),
    salt: text("salt"),
    keysVersion: num("keysVersion"),
    identityVersion: num("identityVersion", 1),
    pkX25519: text("pkX25519"),
    pkEd25519: text("pkEd25519"),
    wrappedIdentity: text("wrappedIdentity"),
    personalVaultId: text("personalVaultId"),
  };
  if (requiresSecretKey(record.kdfVersion)) record.secretKeyVersion = num("secretKeyVersion", 1);
  return record;
}

export function registerAccountService(w: ClientWiring, options: AccountServiceOptions = {}): AccountService {
  const service = new AccountService(w, options);
  // A passwords-space root handed over at a device sign-in opens the space, when there is one.
  service.onSigninSpace = async (root, spaceId) => {
    const space = w.slots.peek<{ unlockWithHandedRoot?(root: Uint8Array, spaceId: string): unknown }>("passwords");
    if (!space?.unlockWithHandedRoot) {
      memzero(root);
      return;
    }
    await space.unlockWithHandedRoot(root, spaceId);
  };
  w.slots.fill("account", service);
  return service;
}
