import { SdkError } from "../api/errors";
import type {
  ListedSigninRequest,
  ListedUnlockRequest,
  PresenceKeyStatus,
  PresenceOptions,
  RequestDevice,
  SigninRequestList,
  UnlockRequestCreated,
} from "../api/schema";
import type { ClientWiring } from "../client/wiring";
import {
  base64urlDecode,
  base64urlEncode,
  boxKeyPair,
  choiceProof,
  deviceSigninWords,
  deviceUnlockWords,
  formatSecretKey,
  initCrypto,
  memzero,
  newDeviceUnlockKey,
  normalizeEmail,
  presenceMessage,
  randomBytes,
  sealDeviceUnlockKey,
  sealSigninPayload,
  signinWordChoices,
  wrapForDeviceUnlock,
  type DeviceScope,
  type DeviceSigninPayload,
} from "../crypto";
import { normalizeAccountEmail } from "../session/adapters";
import { KV } from "../store/keys";
import type { AccountRecord } from "../store/records";
import type { Device } from "./device_service";
import { UnlockRequest, type UnlockEnrolment } from "./unlock_request";
import { disposeUnlockRecords, type UnlockRecords } from "./unlock_records";

export type PresencePurpose = "approve-unlock" | "approve-signin";

/** The user's fresh proof before an approval: false (cancelled), true (password confirmed) or a presence token. */
export type Reauthenticate = (requestId: string, purpose: PresencePurpose) => Promise<boolean | { presenceToken: string }> | boolean | { presenceToken: string };

/** The device presence key (Windows Hello on the desktop). */
export interface DevicePresenceAdapter {
  readonly kind: string;
  isAvailable(): Promise<boolean>;
  ensureKey(): Promise<{ alg: "RS256"; publicKey: string }>;
  /** The signature in base64url, or null when the user cancelled the prompt. */
  sign(message: Uint8Array, reason: string): Promise<string | null>;
  deleteKey(): Promise<void>;
}

/** WebAuthn for presence assertions (web client only). */
export interface PresenceWebAuthn {
  isSupported(): boolean | Promise<boolean>;
  /** The assertion to send as `credential`, or null when the user cancelled. */
  get(options: { challenge: string; rpId: string; allowCredentials: PresenceOptions["allowCredentials"]; userVerification: string; timeout: number }): Promise<unknown>;
}

export const UNLOCK_PROMPT = "Aprobar el desbloqueo de otro dispositivo";
export const SIGNIN_PROMPT = "Aprobar el inicio de sesión en un dispositivo nuevo";
const CHOICES_FALLBACK_MS = 180_000;

export interface ListedUnlock extends ListedUnlockRequest {
  words: string[];
}

export interface ListedSignin {
  requestId: string;
  declared: ListedSigninRequest["declared"];
  choices: string[][];
  differentNetwork: boolean;
  createdAt: string;
  expiresAt: string;
}

export interface SigninListing {
  requests: ListedSignin[];
  travelMode: boolean;
  twoFactorEnabled: boolean;
  enabled: boolean;
}

export interface ApproveSigninOptions {
  /** The set the user picked: one of the listed choices, or its position. */
  choice: readonly string[] | number;
  reauthenticate: Reauthenticate;
  includePasswords?: boolean;
}

interface Choices {
  sets: string[][];
  words: string[];
  expiresAt: number;
  /** The request as listed, for the approval's context. */
  listed: ListedSigninRequest;
}

/** What the approvals need of the passwords space: a copy of its root to hand over, while it is open. */
interface SpaceHandoff {
  rootForSigninHandoff?(): { root: Uint8Array; spaceId: string } | null;
}

/** What they need of the account service. */
interface Reauthenticator {
  reauthenticate(password: string): Promise<void>;
}

const decoded32 = (text: unknown): Uint8Array | null => {
  if (typeof text !== "string") return null;
  try {
    const b = base64urlDecode(text);
    return b.length === 32 ? b : null;
  } catch {
    return null;
  }
};

const path = (kind: "unlock" | "signin", id: string, action?: string) =>
  `/v1/devices/${kind}-requests/${encodeURIComponent(id)}${action ? `/${action}` : ""}`;

/** The client's `deviceApprovals`: this device unlocked by another, and approvals given from here. */
export class DeviceApprovalService {
  private current: UnlockRequest | null = null;
  private enrolling: Promise<boolean> | null = null;
  private readonly choices = new Map<string, Choices>();

  constructor(
    private readonly w: ClientWiring,
    private readonly records: UnlockRecords,
    private readonly listDevices: () => Promise<Device[]>,
  ) {}

  private get presence(): DevicePresenceAdapter | null {
    return (this.w.options.adapters.devicePresence as DevicePresenceAdapter | undefined) ?? null;
  }

  private get webauthn(): PresenceWebAuthn | null {
    return (this.w.options.adapters.webauthn as PresenceWebAuthn | undefined) ?? null;
  }

  private flag(name: string): boolean {
    return this.w.platform.get().values[name] === true;
  }

  private async account(): Promise<AccountRecord> {
    const account = await this.w.store.getAccount();
    if (!account) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
    return account;
  }

  private requireUnlocked(): void {
    if (!this.w.session.isUnlocked()) throw new SdkError("LOCKED", "Unlock this device to approve");
  }

  // ---- enrolment ----

  /** After each unlock: makes this device unlockable by the account's others. Never throws. */
  ensureEnrolled(): Promise<boolean> {
    this.enrolling ??= this.enrol()
      .catch(() => false)
      .finally(() => (this.enrolling = null));
    return this.enrolling;
  }

  private async enrol(): Promise<boolean> {
    const w = this.w;
    const deviceId = w.deviceId();
    if (!this.flag("flags.unlockWithDevice.enabled") || !w.session.isUnlocked() || !deviceId) return false;
    const account = await this.account();
    await this.records.pull();
    const record = await this.records.read(deviceId);
    let key = record?.key ?? null;
    try {
      if (!key) {
        key = newDeviceUnlockKey();
        await this.records.write(deviceId, key, record);
      }
      const blob = wrapForDeviceUnlock(key, w.session.core.getWrapKey(), { userId: account.userId, deviceId });
      const enrolment: UnlockEnrolment = { v: 1, userId: account.userId, deviceId, blob: base64urlEncode(blob) };
      await w.store.setKv(KV.unlockDevice, enrolment);
    } finally {
      memzero(key ?? undefined);
    }
    await this.cleanupRevoked();
    return true;
  }

  /** Removes the unlock records of devices the service no longer lists; gives how many. */
  async cleanupRevoked(): Promise<number> {
    if (!this.w.session.isUnlocked()) return 0;
    let listed: Device[];
    try {
      listed = await this.listDevices();
    } catch {
      return 0;
    }
    const keep = new Set(listed.map((d) => d.deviceId));
    const self = this.w.deviceId();
    if (self) keep.add(self);
    const records = await this.records.list();
    disposeUnlockRecords(records);
    const stale = records.filter((r) => r.deviceId === null || !keep.has(r.deviceId)).map((r) => r.itemId);
    await this.records.remove(stale);
    return stale.length;
  }

  /** Drops the unlock record of a device (kept for later when this device is locked). */
  async forgetDevice(deviceId: string): Promise<void> {
    if (!this.w.session.isUnlocked()) return;
    const record = await this.records.read(deviceId);
    if (!record) return;
    disposeUnlockRecords([record]);
    await this.records.remove([record.itemId]);
  }

  private async enrolment(): Promise<UnlockEnrolment | null> {
    const e = await this.w.store.getKv<UnlockEnrolment>(KV.unlockDevice);
    return e && e.v === 1 && typeof e.blob === "string" ? e : null;
  }

  /** True when this device may ask another to unlock it. */
  async available(): Promise<boolean> {
    if (!this.flag("flags.unlockWithDevice.enabled")) return false;
    const [account, enrolment] = await Promise.all([this.w.store.getAccount(), this.enrolment()]);
    return !!account && !!enrolment && enrolment.userId === account.userId && enrolment.deviceId === this.w.deviceId();
  }

  // ---- asking another device to unlock this one ----

  async request(): Promise<UnlockRequest> {
    const w = this.w;
    // Asked from the lock screen, maybe before the library has loaded.
    await initCrypto();
    const account = await w.store.getAccount();
    if (!account || !(await w.api.getTokens()) || w.session.isUnlocked()) {
      throw new SdkError("INVALID_INPUT", "Only a signed-in, locked device asks to be unlocked");
    }
    const deviceId = w.deviceId();
    const enrolment = await this.enrolment();
    if (!deviceId || !enrolment || enrolment.userId !== account.userId || enrolment.deviceId !== deviceId) {
      throw new SdkError("UNLOCK_FROM_DEVICE_UNAVAILABLE", "Unlock this device once with the master password to enable it");
    }
    const previous = this.current;
    this.current = null;
    await previous?.cancel();
    const accountPk = base64urlDecode(account.pkX25519);
    const ephemeral = boxKeyPair();
    const requestId = base64urlEncode(randomBytes(32));
    let answer: UnlockRequestCreated | undefined;
    try {
      answer = await w.api.request<UnlockRequestCreated>("POST", "/v1/devices/unlock-requests", {
        body: { requestId, epk: base64urlEncode(ephemeral.publicKey), scope: "codes" },
      });
      if (!answer) throw new SdkError("NETWORK", "Empty answer from the service");
    } catch (e) {
      memzero(ephemeral.secretKey);
      throw e;
    }
    const words = deviceUnlockWords({ userId: account.userId, requestId, requesterDeviceId: deviceId, epk: ephemeral.publicKey, accountX25519PublicKey: accountPk });
    const devices: RequestDevice[] = Array.isArray(answer.approvers) ? answer.approvers : [];
    const place = { userId: account.userId, deviceId, accountPk, identityVersion: account.identityVersion, enrolment };
    const request = new UnlockRequest(w, requestId, words, devices, String(answer.expiresAt), place, ephemeral);
    this.current = request;
    return request;
  }

  // ---- approving another device's unlock ----

  async listUnlockRequests(): Promise<ListedUnlock[]> {
    const account = await this.account();
    const accountPk = base64urlDecode(account.pkX25519);
    const answer = await this.w.api.request<{ requests?: ListedUnlockRequest[] }>("GET", "/v1/devices/unlock-requests");
    const out: ListedUnlock[] = [];
    for (const r of Array.isArray(answer?.requests) ? answer.requests : []) {
      const epk = decoded32(r?.epk);
      if (!epk || typeof r.requestId !== "string" || typeof r.device?.deviceId !== "string") continue;
      const words = deviceUnlockWords({ userId: account.userId, requestId: r.requestId, requesterDeviceId: r.device.deviceId, epk, accountX25519PublicKey: accountPk });
      out.push({ ...r, words });
    }
    return out;
  }

  async approveUnlock(requestId: string, reauthenticate: Reauthenticate): Promise<void> {
    this.requireUnlocked();
    const account = await this.account();
    const req = (await this.listUnlockRequests()).find((r) => r.requestId === requestId);
    if (!req) throw new SdkError("UNLOCK_EXPIRED", "The request is no longer pending");
    const presenceToken = await this.proof(reauthenticate, requestId, "approve-unlock", "Re-authentication is required to approve");
    await this.records.pull();
    const record = await this.records.read(req.device.deviceId);
    if (!record?.key) {
      disposeUnlockRecords([record]);
      throw new SdkError("UNLOCK_NOT_ENROLLED", "That device has to be unlocked once with the master password first");
    }
    let sealed: Uint8Array;
    try {
      sealed = sealDeviceUnlockKey(
        this.w.session.core.getIdentity(),
        base64urlDecode(req.epk),
        { userId: account.userId, requestId, requesterDeviceId: req.device.deviceId, scope: "codes" },
        record.key,
      );
    } finally {
      disposeUnlockRecords([record]);
    }
    await this.w.api.request("POST", path("unlock", requestId, "approve"), {
      body: { sealed: base64urlEncode(sealed), ...(presenceToken ? { presenceToken } : {}) },
    });
  }

  async denyUnlock(requestId: string): Promise<void> {
    await this.w.api.request("POST", path("unlock", requestId, "deny"), { body: {} });
  }

  /** The presence token of a re-authentication, or none when the password was confirmed. */
  private async proof(reauthenticate: Reauthenticate, requestId: string, purpose: PresencePurpose, cancelled: string): Promise<string | null> {
    const outcome = await reauthenticate(requestId, purpose);
    if (outcome === true) return null;
    if (outcome && typeof outcome === "object" && typeof outcome.presenceToken === "string") return outcome.presenceToken;
    throw new SdkError("REAUTH_CANCELLED", cancelled);
  }

  // ---- approving a new device's sign-in ----

  signinApprovalsEnabled(): boolean {
    return this.flag("flags.signinWithDevice.enabled");
  }

  async listSigninRequests(): Promise<SigninListing> {
    const account = await this.account();
    const accountPk = base64urlDecode(account.pkX25519);
    const answer = await this.w.api.request<SigninRequestList>("GET", "/v1/devices/signin-requests");
    const now = this.w.now();
    for (const [id, c] of this.choices) if (c.expiresAt <= now) this.choices.delete(id);
    const requests: ListedSignin[] = [];
    for (const r of Array.isArray(answer?.requests) ? answer.requests : []) {
      const epk = decoded32(r?.epk);
      if (!epk || typeof r.requestId !== "string" || typeof r.requesterDeviceId !== "string" || typeof r.expiresAt !== "string") continue;
      let c = this.choices.get(r.requestId);
      if (!c) {
        const words = deviceSigninWords({ emailNorm: normalizeEmail(account.email), requestId: r.requestId, requesterDeviceId: r.requesterDeviceId, epk, accountPk });
        const expiry = Date.parse(r.expiresAt);
        c = { sets: signinWordChoices(words).sets, words, expiresAt: Number.isFinite(expiry) ? expiry : now + CHOICES_FALLBACK_MS, listed: r };
        this.choices.set(r.requestId, c);
      }
      if (c.expiresAt <= now) continue;
      c.listed = r;
      requests.push({
        requestId: r.requestId,
        declared: r.declared,
        choices: c.sets.map((s) => [...s]),
        differentNetwork: r.differentNetwork === true,
        createdAt: r.createdAt,
        expiresAt: r.expiresAt,
      });
    }
    return { requests, travelMode: answer?.travelMode === true, twoFactorEnabled: answer?.twoFactorEnabled === true, enabled: answer?.enabled !== false };
  }

  /** The three word sets shown for a listed request, or null when none are held. */
  signinWords(requestId: string): string[][] | null {
    return this.choices.get(requestId)?.sets.map((s) => [...s]) ?? null;
  }

  async approveSignin(requestId: string, options: ApproveSigninOptions): Promise<void> {
    this.requireUnlocked();
    const account = await this.account();
    const listed = (await this.listSigninRequests()).requests.some((r) => r.requestId === requestId);
    const held = this.choices.get(requestId);
    if (!listed || !held) throw new SdkError("SIGNIN_EXPIRED", "The request is no longer pending");
    const chosen = typeof options.choice === "number" ? held.sets[options.choice] : options.choice;
    if (!Array.isArray(chosen) || chosen.join(" ") !== held.words.join(" ")) {
      // A wrong pick may be someone reading words off another screen: the request ends here.
      await this.denySignin(requestId).catch(() => undefined);
      throw new SdkError("SIGNIN_WRONG_WORDS", "Those are not the words on the new device");
    }
    let space: { root: Uint8Array; spaceId: string } | null = null;
    let secretKey: Uint8Array | undefined;
    let wrapKey: Uint8Array | undefined;
    try {
      if (options.includePasswords) {
        space = this.w.slots.peek<SpaceHandoff>("passwords")?.rootForSigninHandoff?.() ?? null;
        if (!space) throw new SdkError("SIGNIN_PASSWORDS_LOCKED", "Unlock Contraseñas on this device first");
      }
      const presenceToken = await this.proof(options.reauthenticate, requestId, "approve-signin", "Re-authentication is required to approve");
      const scope: DeviceScope = space ? "codes+passwords" : "codes";
      const core = this.w.session.core;
      wrapKey = core.getWrapKey().slice();
      const payload: DeviceSigninPayload = { userId: account.userId, wrapKey, kdfVersion: account.kdfVersion };
      const stored = await this.w.session.secretKeys.get(normalizeAccountEmail(account.email));
      if (stored) {
        secretKey = stored.secretKey;
        payload.secretKey = formatSecretKey(secretKey);
        payload.secretKeyVersion = stored.version;
      }
      if (space) payload.space = space;
      const req = held.listed;
      const box = sealSigninPayload(
        core.getIdentity(),
        base64urlDecode(req.epk),
        { userId: account.userId, requestId, requesterDeviceId: req.requesterDeviceId, expiresAt: req.expiresAt, scope },
        payload,
      );
      await this.w.api.request("POST", path("signin", requestId, "approve"), {
        body: { box: base64urlEncode(box), scope, choiceProof: choiceProof(chosen), ...(presenceToken ? { presenceToken } : {}) },
      });
      this.choices.delete(requestId);
    } finally {
      memzero(space?.root, secretKey, wrapKey);
    }
  }

  async denySignin(requestId: string): Promise<void> {
    this.choices.delete(requestId);
    await this.w.api.request("POST", path("signin", requestId, "deny"), { body: {} });
  }

  /** "That was not me": refused, and reported to the service. */
  async reportSignin(requestId: string): Promise<void> {
    this.choices.delete(requestId);
    await this.w.api.request("POST", path("signin", requestId, "report"), { body: {} });
  }

  // ---- presence proofs ----

  private options(requestId: string, purpose: PresencePurpose): Promise<PresenceOptions | undefined> {
    return this.w.api.request<PresenceOptions>("POST", "/v1/passkeys/presence/options", { body: { purpose, requestId } });
  }

  private async verify(requestId: string, purpose: PresencePurpose, proof: Record<string, unknown>): Promise<string> {
    const answer = await this.w.api.request<{ presenceToken?: unknown }>("POST", "/v1/passkeys/presence/verify", { body: { purpose, requestId, ...proof } });
    if (typeof answer?.presenceToken !== "string") throw new SdkError("NETWORK", "The service gave no presence token");
    return answer.presenceToken;
  }

  async passkeyPresenceAvailable(): Promise<boolean> {
    try {
      if (!this.webauthn || !(await this.webauthn.isSupported())) return false;
      const { passkeys } = await this.w.api.listPasskeys<{ presence?: unknown }>();
      return Array.isArray(passkeys) && passkeys.some((p) => p?.presence === true);
    } catch {
      return false;
    }
  }

  async passkeyPresence(requestId: string, purpose: PresencePurpose): Promise<string> {
    const webauthn = this.webauthn;
    if (!webauthn) throw new SdkError("PASSKEY_UNSUPPORTED", "Passkeys are only available in the web app");
    const o = await this.options(requestId, purpose);
    if (!o || typeof o.challenge !== "string") throw new SdkError("NETWORK", "The service gave no presence challenge");
    const credential = await webauthn.get({ challenge: o.challenge, rpId: o.rpId, allowCredentials: o.allowCredentials ?? [], userVerification: o.userVerification, timeout: o.timeout });
    if (credential === null || credential === undefined) throw new SdkError("REAUTH_CANCELLED", "Presence prompt cancelled");
    return this.verify(requestId, purpose, { credential });
  }

  async devicePresenceStatus(): Promise<{ available: boolean; registered: boolean }> {
    const adapter = this.presence;
    const available = adapter ? await adapter.isAvailable().catch(() => false) : false;
    const status = await this.w.api.request<PresenceKeyStatus>("GET", "/v1/devices/me/presence-key");
    return { available, registered: status?.registered === true };
  }

  async enrollDevicePresenceKey(password: string): Promise<void> {
    const adapter = this.presence;
    if (!adapter || !(await adapter.isAvailable().catch(() => false))) {
      throw new SdkError("PASSKEY_UNSUPPORTED", "No hardware presence key on this device");
    }
    await this.w.slots.get<Reauthenticator>("account").reauthenticate(password);
    const key = await adapter.ensureKey();
    await this.w.api.request("PUT", "/v1/devices/me/presence-key", { body: { alg: key.alg, kind: adapter.kind, publicKey: key.publicKey } });
  }

  async removeDevicePresenceKey(): Promise<void> {
    await this.w.api.request("DELETE", "/v1/devices/me/presence-key").catch(() => undefined);
    await this.presence?.deleteKey();
  }

  async devicePresence(requestId: string, prompt?: string, purpose: PresencePurpose = "approve-unlock"): Promise<string> {
    const adapter = this.presence;
    const o = adapter ? await this.options(requestId, purpose) : undefined;
    if (!adapter || !o?.deviceKey || typeof o.challenge !== "string") {
      throw new SdkError("PASSKEY_UNSUPPORTED", "This device has no registered presence key");
    }
    const account = await this.account();
    const deviceId = this.w.deviceId() ?? "";
    const message = presenceMessage({ userId: account.userId, deviceId, purpose, requestId, challenge: o.challenge });
    const signature = await adapter.sign(message, prompt ?? (purpose === "approve-signin" ? SIGNIN_PROMPT : UNLOCK_PROMPT));
    if (signature === null) throw new SdkError("REAUTH_CANCELLED", "Presence prompt cancelled");
    return this.verify(requestId, purpose, { deviceSignature: { challenge: o.challenge, signature } });
  }

  signinPasskeyPresence(requestId: string): Promise<string> {
    return this.passkeyPresence(requestId, "approve-signin");
  }

  signinDevicePresence(requestId: string): Promise<string> {
    return this.devicePresence(requestId, SIGNIN_PROMPT, "approve-signin");
  }
}
