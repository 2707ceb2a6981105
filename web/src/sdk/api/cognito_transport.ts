import { base64urlDecode, memzero, utf8Decode } from "../crypto/index";
import type { FetchFn } from "./api_client";
import { CognitoProviderError, mapCognitoError, providerErrorType, type CognitoOperation } from "./cognito_errors";
import { deviceLinkMessage } from "./device_link";
import { ApiError, SdkError, isPlainObject } from "./errors";
import { base64StdDecode, randomId } from "./random";
import type { AccountState, ClientKind, KitChallenge, TokenAnswer, TokenScope } from "./schema";
import {
  claimSignature,
  newClientKey,
  newDeviceSecret,
  parseHexInt,
  passwordAuthenticationKey,
  srpTimestamp,
  type SrpClientKey,
} from "./srp";
import type { AuthTransport, DeviceLinkSigner, PasskeyCredentialInfo } from "./auth_transport";

/** Kept in the client's kv store under "cognito.device". */
export interface RememberedDevice {
  email: string;
  username: string;
  deviceKey: string;
  deviceGroupKey: string;
  devicePassword: string;
}

export interface CognitoTransportOptions {
  region: string;
  userPoolId: string;
  clientIds: Record<string, string>;
  passkeySignIn?: boolean;
  clientKind?: ClientKind;
  fetch?: FetchFn | undefined;
  now?: (() => number) | undefined;
  deviceName?: string | undefined;
  deviceStore: {
    get(): Promise<RememberedDevice | null> | RememberedDevice | null;
    set(device: RememberedDevice | null): Promise<void> | void;
  };
  endpoint?: string | undefined;
  signupNotice?: (email: string) => Promise<void>;
  accountState?: (accessToken: string) => Promise<AccountState>;
}

interface AuthResult {
  AccessToken: string;
  RefreshToken?: string;
  IdToken?: string;
  ExpiresIn?: number;
  NewDeviceMetadata?: { DeviceKey?: string; DeviceGroupKey?: string };
}

interface ChallengeAnswer {
  ChallengeName?: string;
  Session?: string;
  ChallengeParameters?: Record<string, string>;
  AvailableChallenges?: string[];
  AuthenticationResult?: AuthResult;
}

interface PendingChallenge {
  session: string;
  username: string;
}

/** Both recovery tables stay this small: they only hold steps a user is in the middle of. */
const TABLE_LIMIT = 8;

export function normalizeEmail(email: string): string {
  return email.trim().normalize("NFC").toLowerCase();
}

function unsupported(name: string | undefined): ApiError {
  return new ApiError(502, "IDENTITY_PROVIDER_ERROR", `Unsupported Cognito challenge: ${name ?? "none"}`, {
    provider: "cognito",
  });
}

/** Sign-in through an Amazon Cognito user pool's JSON API, with SRP-6a and remembered devices. */
export class CognitoTransport implements AuthTransport {
  readonly mode = "cognito" as const;
  readonly passkeySignIn: boolean;
  private readonly poolName: string;
  private readonly endpoint: string;
  private readonly fetchFn: FetchFn;
  private readonly now: () => number;
  private lastKind: ClientKind;
  private readonly emailSessions = new Map<string, PendingChallenge>();
  private readonly kitChallenges = new Map<string, PendingChallenge>();

  constructor(private readonly options: CognitoTransportOptions) {
    const sep = options.userPoolId.indexOf("_");
    const region = sep > 0 ? options.userPoolId.slice(0, sep) : "";
    const pool = sep > 0 ? options.userPoolId.slice(sep + 1) : "";
    if (!region || region !== options.region || !pool) {
      throw new SdkError("CONFIG_INVALID", "userPoolId does not match the region");
    }
    this.poolName = pool;
    this.endpoint = options.endpoint ?? `https://cognito-idp.${options.region}.amazonaws.com/`;
    const f = options.fetch ?? (typeof globalThis.fetch === "function" ? globalThis.fetch.bind(globalThis) : undefined);
    if (!f) throw new SdkError("INVALID_INPUT", "No fetch implementation available");
    this.fetchFn = f;
    this.now = options.now ?? Date.now;
    this.lastKind = options.clientKind ?? "web";
    this.passkeySignIn = options.passkeySignIn === true;
  }

  private clientId(kind: ClientKind): string {
    const id = this.options.clientIds[kind];
    if (typeof id !== "string" || id === "") throw new SdkError("CONFIG_INVALID", `No Cognito app client for ${kind}`);
    return id;
  }

  /** One provider operation; failures are raw provider errors, mapped by the public method. */
  private async call<T>(operation: string, body: Record<string, unknown>): Promise<T> {
    let res: Response;
    try {
      res = await this.fetchFn(this.endpoint, {
        method: "POST",
        headers: {
          "content-type": "application/x-amz-json-1.1",
          "x-amz-target": `AWSCognitoIdentityProviderService.${operation}`,
        },
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw new SdkError("NETWORK", "Network request failed", { cause: e });
    }
    let text = "";
    try {
      text = await res.text();
    } catch (e) {
      throw new SdkError("NETWORK", "Network request failed", { cause: e });
    }
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : {};
    } catch {
      parsed = null;
    }
    if (!res.ok) {
      const obj = isPlainObject(parsed) ? parsed : {};
      const type = providerErrorType(obj.__type, res.headers.get("x-amzn-errortype"));
      const message = typeof obj.message === "string" ? obj.message : typeof obj.Message === "string" ? obj.Message : "";
      throw new CognitoProviderError(type, message, res.status);
    }
    if (!isPlainObject(parsed)) throw new SdkError("NETWORK", "Malformed answer from the identity provider");
    return parsed as T;
  }

  private async mapped<T>(op: CognitoOperation, run: () => Promise<T>): Promise<T> {
    try {
      return await run();
    } catch (e) {
      throw mapCognitoError(e, op);
    }
  }

  private async rememberedDevice(): Promise<RememberedDevice | null> {
    return (await this.options.deviceStore.get()) ?? null;
  }

  private tokens(result: AuthResult, scope: TokenScope): TokenAnswer {
    const sub = accessTokenSub(result.AccessToken);
    const answer: TokenAnswer = {
      accessToken: result.AccessToken,
      tokenType: "Bearer",
      expiresIn: typeof result.ExpiresIn === "number" ? result.ExpiresIn : 900,
      scope,
      userId: sub,
    };
    if (typeof result.RefreshToken === "string") answer.refreshToken = result.RefreshToken;
    return answer;
  }

  private async withAccountState(answer: TokenAnswer): Promise<TokenAnswer> {
    if (this.options.accountState) answer.accountState = await this.options.accountState(answer.accessToken);
    return answer;
  }

  // ---- password sign-in ----

  async login(email: string, authKey: string, _deviceId: string, clientKind: ClientKind): Promise<TokenAnswer> {
    this.lastKind = clientKind;
    const e = normalizeEmail(email);
    return this.mapped("login", async () => {
      let device = await this.rememberedDevice();
      if (device && device.email !== e) device = null;
      let signedIn: { result: AuthResult; username: string };
      try {
        signedIn = await this.srpSignIn(e, authKey, clientKind, device);
      } catch (err) {
        const refused =
          err instanceof CognitoProviderError &&
          (err.type === "ResourceNotFoundException" || (err.type === "NotAuthorizedException" && err.deviceStep));
        if (!device || !refused) throw err;
        // The pool no longer knows this device: forget it and sign in as a new one.
        await this.options.deviceStore.set(null);
        signedIn = await this.srpSignIn(e, authKey, clientKind, null);
      }
      const answer = this.tokens(signedIn.result, "full");
      await this.confirmDevice(signedIn.result, e, signedIn.username);
      return this.withAccountState(answer);
    });
  }

  private async srpSignIn(
    email: string,
    authKey: string,
    kind: ClientKind,
    device: RememberedDevice | null,
  ): Promise<{ result: AuthResult; username: string }> {
    const clientId = this.clientId(kind);
    const key = newClientKey();
    const params: Record<string, string> = { USERNAME: email, SRP_A: key.A.toString(16) };
    if (device) params.DEVICE_KEY = device.deviceKey;
    const init = await this.call<ChallengeAnswer>("InitiateAuth", {
      AuthFlow: "USER_SRP_AUTH",
      ClientId: clientId,
      AuthParameters: params,
    });
    const cp = init.ChallengeParameters ?? {};
    if (init.ChallengeName !== "PASSWORD_VERIFIER" || !cp.USER_ID_FOR_SRP || !cp.SALT || !cp.SRP_B || !cp.SECRET_BLOCK) {
      throw unsupported(init.ChallengeName);
    }
    const username = cp.USER_ID_FOR_SRP;
    const responses = this.claim(key, this.poolName, username, authKey, cp);
    responses.USERNAME = username;
    if (device) responses.DEVICE_KEY = device.deviceKey;
    let res = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
      ChallengeName: "PASSWORD_VERIFIER",
      ClientId: clientId,
      ChallengeResponses: responses,
      ...(init.Session ? { Session: init.Session } : {}),
    });
    if (res.ChallengeName === "DEVICE_SRP_AUTH" && device) {
      try {
        res = await this.deviceStep(clientId, username, device, res.Session);
      } catch (err) {
        if (err instanceof CognitoProviderError) err.deviceStep = true;
        throw err;
      }
    }
    if (!res.AuthenticationResult || res.ChallengeName) throw unsupported(res.ChallengeName);
    return { result: res.AuthenticationResult, username };
  }

  private async deviceStep(
    clientId: string,
    username: string,
    device: RememberedDevice,
    session: string | undefined,
  ): Promise<ChallengeAnswer> {
    const key = newClientKey();
    const start = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
      ChallengeName: "DEVICE_SRP_AUTH",
      ClientId: clientId,
      ChallengeResponses: { USERNAME: username, DEVICE_KEY: device.deviceKey, SRP_A: key.A.toString(16) },
      ...(session ? { Session: session } : {}),
    });
    const cp = start.ChallengeParameters ?? {};
    if (start.ChallengeName !== "DEVICE_PASSWORD_VERIFIER" || !cp.SALT || !cp.SRP_B || !cp.SECRET_BLOCK) {
      throw unsupported(start.ChallengeName);
    }
    const responses = this.claim(key, device.deviceGroupKey, device.deviceKey, device.devicePassword, cp);
    responses.USERNAME = username;
    responses.DEVICE_KEY = device.deviceKey;
    return this.call<ChallengeAnswer>("RespondToAuthChallenge", {
      ChallengeName: "DEVICE_PASSWORD_VERIFIER",
      ClientId: clientId,
      ChallengeResponses: responses,
      ...(start.Session ? { Session: start.Session } : {}),
    });
  }

  private claim(
    key: SrpClientKey,
    poolName: string,
    userName: string,
    password: string,
    cp: Record<string, string>,
  ): Record<string, string> {
    const sessionKey = passwordAuthenticationKey({
      key,
      B: parseHexInt(cp.SRP_B!),
      salt: parseHexInt(cp.SALT!),
      poolName,
      userName,
      password,
    });
    try {
      const timestamp = srpTimestamp(this.now());
      return {
        PASSWORD_CLAIM_SECRET_BLOCK: cp.SECRET_BLOCK!,
        PASSWORD_CLAIM_SIGNATURE: claimSignature(sessionKey, poolName, userName, base64StdDecode(cp.SECRET_BLOCK!), timestamp),
        TIMESTAMP: timestamp,
      };
    } finally {
      memzero(sessionKey);
    }
  }

  /** Best effort: a sign-in stands even when the new device cannot be remembered. */
  private async confirmDevice(result: AuthResult, email: string, username: string): Promise<void> {
    const meta = result.NewDeviceMetadata;
    if (!meta?.DeviceKey || !meta.DeviceGroupKey) return;
    try {
      const secret = newDeviceSecret(meta.DeviceGroupKey, meta.DeviceKey);
      const body: Record<string, unknown> = {
        AccessToken: result.AccessToken,
        DeviceKey: meta.DeviceKey,
        DeviceSecretVerifierConfig: { PasswordVerifier: secret.passwordVerifier, Salt: secret.salt },
      };
      if (this.options.deviceName) body.DeviceName = this.options.deviceName.slice(0, 1024);
      await this.call("ConfirmDevice", body);
      await this.options.deviceStore.set({
        email,
        username,
        deviceKey: meta.DeviceKey,
        deviceGroupKey: meta.DeviceGroupKey,
        devicePassword: secret.devicePassword,
      });
    } catch {
      /* the next sign-in offers no device and gets a new one */
    }
  }

  refresh(refreshToken: string): Promise<TokenAnswer> {
    return this.mapped("refresh", async () => {
      const device = await this.rememberedDevice();
      const params: Record<string, string> = { REFRESH_TOKEN: refreshToken };
      if (device) params.DEVICE_KEY = device.deviceKey;
      const res = await this.call<ChallengeAnswer>("InitiateAuth", {
        AuthFlow: "REFRESH_TOKEN_AUTH",
        ClientId: this.clientId(this.lastKind),
        AuthParameters: params,
      });
      if (!res.AuthenticationResult) throw unsupported(res.ChallengeName);
      return this.tokens(res.AuthenticationResult, "full");
    });
  }

  logout(refreshToken: string): Promise<void> {
    return this.mapped("logout", async () => {
      await this.call("RevokeToken", { Token: refreshToken, ClientId: this.clientId(this.lastKind) });
    });
  }

  // ---- registration ----

  register(email: string, authKey: string): Promise<void> {
    const e = normalizeEmail(email);
    return this.mapped("register", async () => {
      try {
        await this.call("SignUp", {
          ClientId: this.clientId(this.lastKind),
          Username: e,
          Password: authKey,
          UserAttributes: [{ Name: "email", Value: e }],
        });
      } catch (err) {
        if (!(err instanceof CognitoProviderError) || err.type !== "UsernameExistsException") throw err;
        // Same answer as a new account; the owner hears about it by e-mail.
        await this.options.signupNotice?.(e).catch(() => undefined);
      }
    });
  }

  verifyEmail(email: string, code: string): Promise<void> {
    return this.mapped("confirm", async () => {
      await this.call("ConfirmSignUp", {
        ClientId: this.clientId(this.lastKind),
        Username: normalizeEmail(email),
        ConfirmationCode: code,
      });
    });
  }

  resendCode(email: string): Promise<void> {
    return this.mapped("resend", async () => {
      try {
        await this.call("ResendConfirmationCode", { ClientId: this.clientId(this.lastKind), Username: normalizeEmail(email) });
      } catch (err) {
        const quiet = ["InvalidParameterException", "UserNotFoundException", "NotAuthorizedException"];
        if (!(err instanceof CognitoProviderError) || !quiet.includes(err.type)) throw err;
      }
    });
  }

  // ---- recovery with the kit ----

  startKitRecovery(email: string): Promise<void> {
    const e = normalizeEmail(email);
    this.emailSessions.delete(e);
    return this.mapped("kitStart", async () => {
      let res: ChallengeAnswer;
      try {
        res = await this.call<ChallengeAnswer>("InitiateAuth", {
          AuthFlow: "CUSTOM_AUTH",
          ClientId: this.clientId("recovery"),
          AuthParameters: { USERNAME: e },
        });
      } catch (err) {
        // Whether the account exists stays unknown to the caller.
        const quiet = ["NotAuthorizedException", "UserNotFoundException", "UserNotConfirmedException"];
        if (err instanceof CognitoProviderError && quiet.includes(err.type)) return;
        throw err;
      }
      const p = res.ChallengeParameters ?? {};
      if (res.ChallengeName === "CUSTOM_CHALLENGE" && p.step === "email" && res.Session) {
        if (this.emailSessions.size >= TABLE_LIMIT) this.emailSessions.clear();
        this.emailSessions.set(e, { session: res.Session, username: p.USERNAME ?? e });
      }
    });
  }

  verifyKitRecoveryEmail(email: string, code: string, _deviceId: string): Promise<KitChallenge> {
    const e = normalizeEmail(email);
    const invalid = () => new ApiError(401, "INVALID_CODE", "Invalid or expired code");
    const pending = this.emailSessions.get(e);
    this.emailSessions.delete(e);
    return this.mapped("kitCode", async () => {
      if (!pending) throw invalid();
      const res = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
        ChallengeName: "CUSTOM_CHALLENGE",
        ClientId: this.clientId("recovery"),
        Session: pending.session,
        ChallengeResponses: { USERNAME: pending.username, ANSWER: code },
      });
      const p = res.ChallengeParameters ?? {};
      if (res.ChallengeName !== "CUSTOM_CHALLENGE" || p.step !== "kit" || !p.userId || !p.nonce || !res.Session) {
        throw invalid();
      }
      const challengeId = randomId();
      if (this.kitChallenges.size >= TABLE_LIMIT) this.kitChallenges.clear();
      this.kitChallenges.set(challengeId, { session: res.Session, username: pending.username });
      return { challengeId, userId: p.userId, nonce: p.nonce, expiresIn: 180 };
    });
  }

  respondKitChallenge(challengeId: string, signature: string): Promise<TokenAnswer> {
    const pending = this.kitChallenges.get(challengeId);
    this.kitChallenges.delete(challengeId);
    return this.mapped("kitSignature", async () => {
      if (!pending) throw new ApiError(401, "INVALID_TOKEN", "Challenge invalid or expired");
      const res = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
        ChallengeName: "CUSTOM_CHALLENGE",
        ClientId: this.clientId("recovery"),
        Session: pending.session,
        ChallengeResponses: { USERNAME: pending.username, ANSWER: signature },
      });
      if (!res.AuthenticationResult) throw new ApiError(401, "INVALID_CREDENTIALS", "Recovery proof rejected");
      const answer = this.tokens(res.AuthenticationResult, "recovery");
      // A recovery session is short and single-purpose: it never renews itself.
      delete answer.refreshToken;
      return answer;
    });
  }

  // ---- device link and device sign-in ----

  deviceLinkLogin(
    email: string,
    userId: string,
    grantId: string,
    _deviceId: string,
    clientKind: ClientKind,
    sign: DeviceLinkSigner,
  ): Promise<TokenAnswer> {
    const rejected = () => new ApiError(401, "INVALID_CREDENTIALS", "Desktop sign-in rejected");
    return this.customSignIn("deviceLink", email, clientKind, "link", rejected, async (p) => {
      if (!p.nonce) throw rejected();
      const signature = await sign(deviceLinkMessage("redeem", userId, grantId, p.nonce));
      return `${grantId}.${signature}`;
    }, userId);
  }

  deviceSigninLogin(
    email: string,
    requestId: string,
    signinToken: string,
    _deviceId: string,
    clientKind: ClientKind,
  ): Promise<TokenAnswer> {
    const rejected = () => new ApiError(401, "INVALID_CREDENTIALS", "Sign-in rejected");
    return this.customSignIn("deviceSignin", email, clientKind, "approval", rejected, async () => `approval.${requestId}.${signinToken}`);
  }

  private customSignIn(
    op: CognitoOperation,
    email: string,
    kind: ClientKind,
    step: string,
    rejected: () => ApiError,
    answerFor: (params: Record<string, string>) => Promise<string>,
    expectedUserId?: string,
  ): Promise<TokenAnswer> {
    this.lastKind = kind;
    const e = normalizeEmail(email);
    return this.mapped(op, async () => {
      await this.options.deviceStore.set(null);
      const clientId = this.clientId(kind);
      const init = await this.call<ChallengeAnswer>("InitiateAuth", {
        AuthFlow: "CUSTOM_AUTH",
        ClientId: clientId,
        AuthParameters: { USERNAME: e },
      });
      const p = init.ChallengeParameters ?? {};
      if (init.ChallengeName !== "CUSTOM_CHALLENGE" || p.step !== step || !init.Session) throw rejected();
      const username = p.USERNAME ?? e;
      const res = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
        ChallengeName: "CUSTOM_CHALLENGE",
        ClientId: clientId,
        Session: init.Session,
        ChallengeResponses: { USERNAME: username, ANSWER: await answerFor(p) },
      });
      if (!res.AuthenticationResult) throw rejected();
      const answer = this.tokens(res.AuthenticationResult, "full");
      if (expectedUserId !== undefined && answer.userId !== expectedUserId) throw rejected();
      await this.confirmDevice(res.AuthenticationResult, e, username);
      return this.withAccountState(answer);
    });
  }

  // ---- passkeys (web client) ----

  passkeyLogin(email: string, assert: (options: unknown) => Promise<unknown>): Promise<TokenAnswer> {
    const e = normalizeEmail(email);
    return this.mapped("passkey", async () => {
      const clientId = this.clientId(this.lastKind);
      let res = await this.call<ChallengeAnswer>("InitiateAuth", {
        AuthFlow: "USER_AUTH",
        ClientId: clientId,
        AuthParameters: { USERNAME: e, PREFERRED_CHALLENGE: "WEB_AUTHN" },
      });
      if (res.ChallengeName === "SELECT_CHALLENGE" && (res.AvailableChallenges ?? []).includes("WEB_AUTHN")) {
        res = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
          ChallengeName: "SELECT_CHALLENGE",
          ClientId: clientId,
          ChallengeResponses: { USERNAME: e, ANSWER: "WEB_AUTHN" },
          ...(res.Session ? { Session: res.Session } : {}),
        });
      }
      const raw = res.ChallengeParameters?.CREDENTIAL_REQUEST_OPTIONS;
      if (res.ChallengeName !== "WEB_AUTHN" || !raw) {
        throw new ApiError(401, "PASSKEY_NOT_REGISTERED", "No passkey for this account", {
          provider: "cognito",
          challenge: res.ChallengeName ?? null,
        });
      }
      let requestOptions: unknown;
      try {
        requestOptions = JSON.parse(raw);
      } catch {
        throw new ApiError(502, "IDENTITY_PROVIDER_ERROR", "Malformed WebAuthn options", { provider: "cognito" });
      }
      const credential = await assert(requestOptions);
      const done = await this.call<ChallengeAnswer>("RespondToAuthChallenge", {
        ChallengeName: "WEB_AUTHN",
        ClientId: clientId,
        ChallengeResponses: { USERNAME: e, CREDENTIAL: JSON.stringify(credential) },
        ...(res.Session ? { Session: res.Session } : {}),
      });
      if (!done.AuthenticationResult || done.ChallengeName) throw unsupported(done.ChallengeName);
      const answer = this.tokens(done.AuthenticationResult, "full");
      await this.confirmDevice(done.AuthenticationResult, e, answer.userId);
      return this.withAccountState(answer);
    });
  }

  startPasskeyRegistration(accessToken: string): Promise<unknown> {
    return this.mapped("passkey", async () => {
      const res = await this.call<{ CredentialCreationOptions?: unknown }>("StartWebAuthnRegistration", { AccessToken: accessToken });
      return res.CredentialCreationOptions;
    });
  }

  completePasskeyRegistration(accessToken: string, credential: unknown): Promise<void> {
    return this.mapped("passkey", async () => {
      await this.call("CompleteWebAuthnRegistration", { AccessToken: accessToken, Credential: credential });
    });
  }

  listPasskeyCredentials(accessToken: string): Promise<PasskeyCredentialInfo[]> {
    return this.mapped("passkey", async () => {
      const out: PasskeyCredentialInfo[] = [];
      let next: string | undefined;
      for (let page = 0; page < 10; page++) {
        const res = await this.call<{ Credentials?: Array<Record<string, unknown>>; NextToken?: string }>(
          "ListWebAuthnCredentials",
          { AccessToken: accessToken, MaxResults: 20, ...(next ? { NextToken: next } : {}) },
        );
        for (const c of res.Credentials ?? []) {
          if (typeof c.CredentialId !== "string" || c.CredentialId === "") continue;
          const info: PasskeyCredentialInfo = { credentialId: c.CredentialId };
          if (typeof c.FriendlyCredentialName === "string") info.friendlyName = c.FriendlyCredentialName;
          const created = typeof c.CreatedAt === "number" ? c.CreatedAt : undefined;
          if (created !== undefined) info.createdAt = created < 1e12 ? created * 1000 : created;
          if (typeof c.AuthenticatorAttachment === "string") info.attachment = c.AuthenticatorAttachment;
          out.push(info);
        }
        next = res.NextToken;
        if (!next) break;
      }
      return out;
    });
  }

  deletePasskeyCredential(accessToken: string, credentialId: string): Promise<void> {
    return this.mapped("passkey", async () => {
      try {
        await this.call("DeleteWebAuthnCredential", { AccessToken: accessToken, CredentialId: credentialId });
      } catch (err) {
        if (!(err instanceof CognitoProviderError) || err.type !== "ResourceNotFoundException") throw err;
      }
    });
  }
}

/** The `sub` of a JWT-shaped access token; its signature is the service's to check. */
export function accessTokenSub(token: string): string {
  let payload: unknown;
  try {
    const part = token.split(".")[1];
    if (part === undefined) throw new Error("no payload");
    payload = JSON.parse(utf8Decode(base64urlDecode(part.replace(/=+$/, ""))));
  } catch (e) {
    throw new SdkError("INVALID_INPUT", "Malformed token", { cause: e });
  }
  const sub = isPlainObject(payload) ? payload.sub : undefined;
  if (typeof sub !== "string") throw new SdkError("INVALID_INPUT", "Access token without sub");
  return sub;
}
