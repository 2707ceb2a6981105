import { ApiError, SdkError, isApiError } from "../api/errors";
import type { TokenAnswer } from "../api/schema";
import {
  CryptoError,
  base64urlDecode,
  base64urlEncode,
  boxKeyPair,
  constantTimeEqual,
  deviceSigninWords,
  initCrypto,
  memzero,
  normalizeEmail,
  openSigninPayload,
  randomBytes,
  sha256,
  type BoxKeyPair,
  type DeviceScope,
  type DeviceSigninPayload,
} from "../crypto";
import type { AuthTransport } from "../api/auth_transport";
import type { ClientWiring } from "../client/wiring";
import type { GateProofs, SignedIn } from "./account_types";
import type { SignInResult } from "./sign_in_result";

/** What a device sign-in needs of the account service. */
export interface DeviceSigninAccount {
  readonly wiring: ClientWiring;
  readonly onSigninSpace: ((root: Uint8Array, spaceId: string) => unknown) | null;
  transport(): Promise<AuthTransport>;
  passSigninGate(
    email: string,
    tokens: TokenAnswer,
    proofs: GateProofs,
    onSuccess: (t: TokenAnswer) => Promise<SignedIn>,
    onCancel?: () => void,
  ): Promise<SignInResult>;
  completeSignIn(unlock: () => Promise<void>): Promise<SignedIn>;
  storeSecretKeyText(email: string, text: string, version: number): Promise<void>;
}

const POLL_MS = 2_000;

interface PollAnswer {
  state: string;
  box?: string;
  userId?: string;
  signinToken?: string;
  scope?: DeviceScope;
}

/** A new device's request to be signed in by one that already is. */
export class DeviceSigninRequest {
  readonly words: string[];
  private cancelled = false;
  private running: Promise<SignInResult> | null = null;
  private wakeUp: (() => void) | null = null;
  private timer: unknown = null;

  constructor(
    private readonly account: DeviceSigninAccount,
    readonly email: string,
    readonly requestId: string,
    readonly expiresAt: string,
    private readonly deviceId: string,
    private readonly accountPk: Uint8Array,
    private readonly ephemeral: BoxKeyPair,
    private readonly pollSecret: Uint8Array,
  ) {
    this.words = deviceSigninWords({ emailNorm: email, requestId, requesterDeviceId: deviceId, epk: ephemeral.publicKey, accountPk });
  }

  /** One shared run until the request is approved, refused, gone or cancelled. */
  wait(): Promise<SignInResult> {
    this.running ??= this.run().finally(() => memzero(this.ephemeral.secretKey, this.pollSecret));
    return this.running;
  }

  async cancel(): Promise<void> {
    if (this.cancelled) return;
    this.cancelled = true;
    const w = this.account.wiring;
    if (this.timer !== null) w.scheduler.clear(this.timer);
    this.wakeUp?.();
    await w.api
      .request("DELETE", `/v1/auth/device-signin/${encodeURIComponent(this.requestId)}`, { auth: "none", headers: this.pollHeader() })
      .catch(() => undefined);
  }

  private pollHeader(): Record<string, string> {
    return { "x-poll-secret": base64urlEncode(this.pollSecret) };
  }

  private async run(): Promise<SignInResult> {
    const cancelledError = () => new SdkError("SIGNIN_CANCELLED", "Cancelled");
    const expired = () => new SdkError("SIGNIN_EXPIRED", "The request was not approved");
    for (;;) {
      if (this.cancelled) throw cancelledError();
      let answer: PollAnswer | undefined;
      try {
        answer = await this.account.wiring.api.request<PollAnswer>("GET", `/v1/auth/device-signin/${encodeURIComponent(this.requestId)}`, {
          auth: "none",
          headers: this.pollHeader(),
        });
      } catch (e) {
        if (isApiError(e, "NOT_FOUND")) throw expired();
        throw e;
      }
      if (this.cancelled || answer?.state === "cancelled") throw cancelledError();
      if (answer?.state === "approved" && answer.box && answer.userId && answer.signinToken) return this.finish(answer);
      if (answer?.state !== "pending") throw expired();
      await new Promise<void>((resolve) => {
        this.wakeUp = resolve;
        this.timer = this.account.wiring.scheduler.set(resolve, POLL_MS);
      });
      this.timer = null;
    }
  }

  private async finish(answer: PollAnswer): Promise<SignInResult> {
    const payload = openSigninPayload(
      this.ephemeral,
      this.accountPk,
      { userId: answer.userId!, requestId: this.requestId, requesterDeviceId: this.deviceId, expiresAt: this.expiresAt, scope: answer.scope ?? "codes" },
      base64urlDecode(answer.box!),
    );
    let handedOff = false;
    try {
      const account = this.account;
      const transport = await account.transport();
      if (!transport.deviceSigninLogin) throw new SdkError("INVALID_INPUT", "This identity provider cannot sign in with another device");
      const api = account.wiring.api;
      const tokens: TokenAnswer = await transport.deviceSigninLogin(this.email, this.requestId, answer.signinToken!, this.deviceId, api.clientKind);
      if (tokens.userId !== payload.userId || tokens.accountState === "pending") {
        if (tokens.refreshToken) await transport.logout(tokens.refreshToken).catch(() => undefined);
        throw new ApiError(401, "INVALID_CREDENTIALS", "Sign-in rejected");
      }
      handedOff = true;
      const onSuccess = async (t: TokenAnswer) => {
        let used = false;
        try {
          await api.setTokens(t);
          return await account.completeSignIn(() => {
            used = true;
            return this.unlock(payload);
          });
        } finally {
          if (!used) disposePayload(payload);
        }
      };
      return await account.passSigninGate(this.email, tokens, {}, onSuccess, () => disposePayload(payload));
    } finally {
      if (!handedOff) disposePayload(payload);
    }
  }

  private async unlock(payload: DeviceSigninPayload): Promise<void> {
    const account = this.account;
    const session = account.wiring.session;
    try {
      await session.unlockWithLinkedKey(payload.wrapKey);
      if (!constantTimeEqual(session.core.getIdentity().x25519PublicKey, this.accountPk)) {
        session.lock("manual");
        throw new CryptoError("AUTH_FAILED", "The approving account key does not match this account");
      }
      // Only now is the approver known to hold this account's key; its Secret Key may be kept.
      if (payload.secretKey !== undefined) await account.storeSecretKeyText(this.email, payload.secretKey, payload.secretKeyVersion ?? 0);
      if (payload.space) {
        const hook = account.onSigninSpace;
        if (hook) await hook(payload.space.root, payload.space.spaceId);
        else memzero(payload.space.root);
        payload.space = undefined;
      }
    } finally {
      disposePayload(payload, false);
    }
  }
}

function disposePayload(payload: DeviceSigninPayload, wrapKeyToo = true): void {
  if (wrapKeyToo) memzero(payload.wrapKey);
  if (payload.space) memzero(payload.space.root);
}

/** POST /v1/auth/device-signin and the request handle. */
export async function startDeviceSignin(account: DeviceSigninAccount, emailIn: string, options: { name?: string; platform?: string } = {}): Promise<DeviceSigninRequest> {
  await initCrypto();
  const w = account.wiring;
  const email = normalizeEmail(emailIn);
  const deviceId = await w.ensureDeviceId();
  const requestId = base64urlEncode(randomBytes(32));
  const pollSecret = randomBytes(32);
  const ephemeral = boxKeyPair();
  try {
    const answer = await w.api.request<{ accountPk: string; expiresAt: string }>("POST", "/v1/auth/device-signin", {
      auth: "none",
      body: {
        email,
        requestId,
        epk: base64urlEncode(ephemeral.publicKey),
        pollHash: base64urlEncode(sha256(pollSecret)),
        deviceId,
        platform: options.platform ?? w.options.device.platform,
        name: (options.name ?? w.options.device.name).slice(0, 64),
      },
    });
    if (!answer) throw new SdkError("NETWORK", "Empty answer from the service");
    return new DeviceSigninRequest(account, email, requestId, answer.expiresAt, deviceId, base64urlDecode(answer.accountPk), ephemeral, pollSecret);
  } catch (e) {
    memzero(ephemeral.secretKey, pollSecret);
    throw e;
  }
}
