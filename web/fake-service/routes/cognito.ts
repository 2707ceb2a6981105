import { createHmac, randomBytes, randomUUID } from "node:crypto";
import {
  SRP_G,
  SRP_K,
  SRP_N,
  bytesToBigInt,
  computeU,
  computeX,
  modPow,
  sessionKey,
} from "../../src/sdk/api/srp";
import { json, type Reply, type RequestContext } from "../http";
import { COGNITO } from "../config";
import { redeemSignin } from "../account_model";
import type { ServiceCore } from "../core";
import { deviceLinkRedeemMessage, kitChallengeMessage, verifyEd25519, verifyP256 } from "../signatures";
import type { UserRecord } from "../state";
import { authenticate, exchangeRefresh, issueSession, revokeByRefresh, sameText } from "../tokens";

/** An answer in the identity provider's error shape. */
class ProviderError extends Error {
  constructor(
    readonly type: string,
    message: string,
    readonly status = 400,
  ) {
    super(message);
  }
}

type Params = Record<string, string>;

interface SrpSession {
  flow: "password" | "device";
  userId: string;
  clientId: string;
  b: bigint;
  B: bigint;
  A: bigint;
  secretBlock: Buffer;
  deviceKey: string | null;
  expiresAt: number;
}

interface CustomSession {
  flow: "kit-email" | "kit-proof" | "link" | "approval";
  userId: string;
  clientId: string;
  nonce: string;
  expiresAt: number;
}

const SESSION_TTL_MS = 180_000;
const POOL_NAME = COGNITO.userPoolId.split("_")[1]!;
const TIMESTAMP_FORM = /^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d{2}:\d{2}:\d{2} UTC \d{4}$/;
const LOCK_AFTER = 5;

const hex = (n: bigint) => n.toString(16);
const notAuthorized = () => new ProviderError("NotAuthorizedException", "Incorrect username or password.");
const expiredSession = () => new ProviderError("NotAuthorizedException", "Invalid session for the user, session is expired.");

/** The server half of SRP-6a: B = k·v + g^b; S = (A·v^u)^b. */
function serverKey(v: bigint): { b: bigint; B: bigint } {
  for (;;) {
    const b = bytesToBigInt(randomBytes(128)) % SRP_N;
    const B = (SRP_K * v + modPow(SRP_G, b, SRP_N)) % SRP_N;
    if (b !== 0n && B !== 0n) return { b, B };
  }
}

function expectedClaim(s: SrpSession, v: bigint, poolName: string, userName: string, timestamp: string): string {
  const u = computeU(s.A, s.B);
  const S = modPow((s.A * modPow(v, u, SRP_N)) % SRP_N, s.b, SRP_N);
  const key = sessionKey(S, u);
  const msg = Buffer.concat([Buffer.from(poolName), Buffer.from(userName), s.secretBlock, Buffer.from(timestamp)]);
  return createHmac("sha256", key).update(msg).digest("base64");
}

export function newVerifier(poolName: string, userName: string, password: string): { salt: string; verifier: string } {
  const salt = bytesToBigInt(randomBytes(16));
  const v = modPow(SRP_G, computeX(salt, poolName, userName, password), SRP_N);
  return { salt: hex(salt), verifier: hex(v) };
}

export function registerCognito(service: ServiceCore): void {
  const st = service.state;
  const srpSessions = new Map<string, SrpSession>();
  const customSessions = new Map<string, CustomSession>();
  const failures = new Map<string, number>();
  const clientIds = new Set<string>(Object.values(COGNITO.clientIds));

  const sweep = () => {
    const now = service.now();
    for (const [k, v] of srpSessions) if (v.expiresAt <= now) srpSessions.delete(k);
    for (const [k, v] of customSessions) if (v.expiresAt <= now) customSessions.delete(k);
  };
  const newSession = (): string => randomBytes(48).toString("base64");
  const client = (p: Record<string, unknown>): string => {
    const id = p.ClientId;
    if (typeof id !== "string" || !clientIds.has(id)) throw new ProviderError("ResourceNotFoundException", "User pool client does not exist.");
    return id;
  };
  const params = (v: unknown): Params => (typeof v === "object" && v !== null ? (v as Params) : {});
  const lockedOut = (u: UserRecord) => (failures.get(u.userId) ?? 0) >= LOCK_AFTER;

  const result = (user: UserRecord, clientId: string, scope: "full" | "recovery", newDevice: boolean) => {
    const issued = issueSession(st, user, service.now(), { scope, renewable: scope === "full", provider: "cognito", clientId });
    const out: Record<string, unknown> = {
      AccessToken: issued.accessToken,
      IdToken: issued.accessToken.replace(/^[^.]+/, Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url")),
      ExpiresIn: issued.expiresIn,
      TokenType: "Bearer",
    };
    if (issued.refreshToken) out.RefreshToken = issued.refreshToken;
    if (newDevice) {
      const deviceKey = `${COGNITO.region}_${randomUUID()}`;
      const deviceGroupKey = `-${randomBytes(6).toString("base64url")}`;
      user.devices.push({ deviceKey, deviceGroupKey, salt: null, verifier: null, name: null });
      out.NewDeviceMetadata = { DeviceKey: deviceKey, DeviceGroupKey: deviceGroupKey };
    }
    return { AuthenticationResult: out, ChallengeParameters: {} };
  };

  const checkClaim = (s: SrpSession, v: bigint, poolName: string, userName: string, r: Params, user: UserRecord) => {
    const ts = r.TIMESTAMP ?? "";
    if (!TIMESTAMP_FORM.test(ts)) throw new ProviderError("InvalidParameterException", "TIMESTAMP format is wrong.");
    if (r.PASSWORD_CLAIM_SECRET_BLOCK !== s.secretBlock.toString("base64")) throw notAuthorized();
    const ok = sameText(expectedClaim(s, v, poolName, userName, ts), r.PASSWORD_CLAIM_SIGNATURE ?? "");
    if (!ok) {
      const n = (failures.get(user.userId) ?? 0) + 1;
      failures.set(user.userId, n);
      if (n >= LOCK_AFTER) throw new ProviderError("NotAuthorizedException", "Password attempts exceeded");
      throw notAuthorized();
    }
    failures.delete(user.userId);
  };

  const ops: Record<string, (p: Record<string, unknown>) => unknown> = {
    SignUp(p) {
      client(p);
      const username = typeof p.Username === "string" ? p.Username.trim().toLowerCase() : "";
      const password = typeof p.Password === "string" ? p.Password : "";
      if (!/^[^\s@]+@[^\s@]+$/.test(username)) throw new ProviderError("InvalidParameterException", "Username should be an email.");
      if (password.length < 8) throw new ProviderError("InvalidPasswordException", "Password did not conform with policy.");
      if (st.userByEmail(username)) throw new ProviderError("UsernameExistsException", "An account with the given email already exists.");
      const userId = randomUUID();
      const v = newVerifier(POOL_NAME, userId, password);
      const user: UserRecord = {
        userId,
        email: username,
        verified: false,
        state: "pending",
        authHash: null,
        srpSalt: v.salt,
        srpVerifier: v.verifier,
        salt: null,
        kdfVersion: service.kdfVersion,
        keysVersion: 1,
        bootstrap: null,
        kit: null,
        devices: [],
        createdAt: service.now(),
      };
      st.users.set(userId, user);
      service.sendCode(username, "verify");
      return { UserConfirmed: false, UserSub: userId };
    },

    ConfirmSignUp(p) {
      client(p);
      const user = st.userByEmail(String(p.Username ?? "").toLowerCase());
      if (!user) throw new ProviderError("UserNotFoundException", "Username/client id combination not found.");
      if (user.verified) throw new ProviderError("NotAuthorizedException", "User cannot be confirmed. Current status is CONFIRMED");
      const r = service.checkCode(user.email, "verify", p.ConfirmationCode);
      if (r === "expired") throw new ProviderError("ExpiredCodeException", "Invalid code provided, please request a code again.");
      if (r !== "ok") throw new ProviderError("CodeMismatchException", "Invalid verification code provided, please try again.");
      user.verified = true;
      return {};
    },

    ResendConfirmationCode(p) {
      client(p);
      const user = st.userByEmail(String(p.Username ?? "").toLowerCase());
      if (!user) throw new ProviderError("UserNotFoundException", "Username/client id combination not found.");
      if (user.verified) throw new ProviderError("InvalidParameterException", "User is already confirmed.");
      service.sendCode(user.email, "verify");
      return { CodeDeliveryDetails: { DeliveryMedium: "EMAIL", AttributeName: "email" } };
    },

    InitiateAuth(p) {
      sweep();
      const clientId = client(p);
      const ap = params(p.AuthParameters);
      switch (p.AuthFlow) {
        case "USER_SRP_AUTH": {
          const user = st.userByEmail(String(ap.USERNAME ?? "").toLowerCase());
          if (!user?.srpVerifier || !user.srpSalt) throw notAuthorized();
          if (lockedOut(user)) throw new ProviderError("NotAuthorizedException", "Password attempts exceeded");
          const A = BigInt("0x" + (ap.SRP_A ?? "0"));
          if (A % SRP_N === 0n) throw new ProviderError("InvalidParameterException", "SRP_A is invalid.");
          const { b, B } = serverKey(BigInt("0x" + user.srpVerifier));
          const session = newSession();
          const secretBlock = randomBytes(64);
          srpSessions.set(session, {
            flow: "password",
            userId: user.userId,
            clientId,
            b,
            B,
            A,
            secretBlock,
            deviceKey: ap.DEVICE_KEY ?? null,
            expiresAt: service.now() + SESSION_TTL_MS,
          });
          return {
            ChallengeName: "PASSWORD_VERIFIER",
            Session: session,
            ChallengeParameters: {
              USER_ID_FOR_SRP: user.userId,
              USERNAME: user.userId,
              SALT: user.srpSalt,
              SRP_B: hex(B),
              SECRET_BLOCK: secretBlock.toString("base64"),
            },
          };
        }
        case "REFRESH_TOKEN_AUTH": {
          // The provider does not rotate refresh tokens: the answer carries none.
          const out = exchangeRefresh(st, String(ap.REFRESH_TOKEN ?? ""), service.now(), false);
          if (!out || out.session.provider !== "cognito") throw new ProviderError("NotAuthorizedException", "Invalid Refresh Token");
          return {
            AuthenticationResult: { AccessToken: out.accessToken, ExpiresIn: out.expiresIn, TokenType: "Bearer" },
            ChallengeParameters: {},
          };
        }
        case "CUSTOM_AUTH": {
          const user = st.userByEmail(String(ap.USERNAME ?? "").toLowerCase());
          if (!user) throw new ProviderError("UserNotFoundException", "User does not exist.");
          if (!user.verified) throw new ProviderError("UserNotConfirmedException", "User is not confirmed.");
          const session = newSession();
          if (clientId === COGNITO.clientIds.recovery) {
            if (!user.kit) throw new ProviderError("NotAuthorizedException", "Recovery is not set up.");
            service.sendCode(user.email, "recovery");
            customSessions.set(session, { flow: "kit-email", userId: user.userId, clientId, nonce: "", expiresAt: service.now() + SESSION_TTL_MS });
            return { ChallengeName: "CUSTOM_CHALLENGE", Session: session, ChallengeParameters: { step: "email", USERNAME: user.userId } };
          }
          // A device sign-in approved and handed its token waits for the approval step; otherwise a device link.
          const approved = [...st.signins.values()].some((q) => q.userId === user.userId && q.state === "approved" && q.tokenHash && q.expiresAt > service.now());
          if (approved) {
            customSessions.set(session, { flow: "approval", userId: user.userId, clientId, nonce: "", expiresAt: service.now() + SESSION_TTL_MS });
            return { ChallengeName: "CUSTOM_CHALLENGE", Session: session, ChallengeParameters: { step: "approval", USERNAME: user.userId } };
          }
          const nonce = randomBytes(32).toString("base64url");
          customSessions.set(session, { flow: "link", userId: user.userId, clientId, nonce, expiresAt: service.now() + SESSION_TTL_MS });
          return { ChallengeName: "CUSTOM_CHALLENGE", Session: session, ChallengeParameters: { step: "link", nonce, USERNAME: user.userId } };
        }
        default:
          throw new ProviderError("InvalidParameterException", "Unsupported auth flow.");
      }
    },

    RespondToAuthChallenge(p) {
      sweep();
      const clientId = client(p);
      const r = params(p.ChallengeResponses);
      const sessionId = typeof p.Session === "string" ? p.Session : "";
      switch (p.ChallengeName) {
        case "PASSWORD_VERIFIER": {
          const s = srpSessions.get(sessionId);
          srpSessions.delete(sessionId);
          if (!s || s.flow !== "password" || s.clientId !== clientId) throw expiredSession();
          const user = st.users.get(s.userId)!;
          if (lockedOut(user)) throw new ProviderError("NotAuthorizedException", "Password attempts exceeded");
          if (r.USERNAME !== user.userId) throw notAuthorized();
          checkClaim(s, BigInt("0x" + user.srpVerifier!), POOL_NAME, user.userId, r, user);
          if (!user.verified) throw new ProviderError("UserNotConfirmedException", "User is not confirmed.");
          const deviceKey = r.DEVICE_KEY ?? s.deviceKey;
          if (deviceKey) {
            const device = user.devices.find((d) => d.deviceKey === deviceKey && d.verifier);
            if (!device) throw new ProviderError("ResourceNotFoundException", "Device does not exist.");
            const next = newSession();
            srpSessions.set(next, { ...s, flow: "device", deviceKey, b: 0n, B: 0n, A: 0n, expiresAt: service.now() + SESSION_TTL_MS });
            return { ChallengeName: "DEVICE_SRP_AUTH", Session: next, ChallengeParameters: {} };
          }
          return result(user, clientId, "full", true);
        }
        case "DEVICE_SRP_AUTH": {
          const s = srpSessions.get(sessionId);
          if (!s || s.flow !== "device") throw expiredSession();
          const user = st.users.get(s.userId)!;
          const device = user.devices.find((d) => d.deviceKey === r.DEVICE_KEY && d.deviceKey === s.deviceKey && d.verifier);
          if (!device) throw new ProviderError("ResourceNotFoundException", "Device does not exist.");
          const A = BigInt("0x" + (r.SRP_A ?? "0"));
          if (A % SRP_N === 0n) throw new ProviderError("InvalidParameterException", "SRP_A is invalid.");
          const { b, B } = serverKey(BigInt("0x" + device.verifier));
          s.A = A;
          s.b = b;
          s.B = B;
          s.secretBlock = randomBytes(64);
          return {
            ChallengeName: "DEVICE_PASSWORD_VERIFIER",
            Session: sessionId,
            ChallengeParameters: { USERNAME: user.userId, SALT: device.salt, SRP_B: hex(B), SECRET_BLOCK: s.secretBlock.toString("base64") },
          };
        }
        case "DEVICE_PASSWORD_VERIFIER": {
          const s = srpSessions.get(sessionId);
          srpSessions.delete(sessionId);
          if (!s || s.flow !== "device" || s.B === 0n) throw expiredSession();
          const user = st.users.get(s.userId)!;
          const device = user.devices.find((d) => d.deviceKey === s.deviceKey && d.verifier);
          if (!device) throw new ProviderError("ResourceNotFoundException", "Device does not exist.");
          checkClaim(s, BigInt("0x" + device.verifier), device.deviceGroupKey, device.deviceKey, r, user);
          return result(user, clientId, "full", false);
        }
        case "CUSTOM_CHALLENGE": {
          const s = customSessions.get(sessionId);
          customSessions.delete(sessionId);
          if (!s || s.clientId !== clientId) throw expiredSession();
          const user = st.users.get(s.userId)!;
          const answer = r.ANSWER ?? "";
          if (s.flow === "kit-email") {
            const check = service.checkCode(user.email, "recovery", answer);
            if (check === "expired") throw new ProviderError("ExpiredCodeException", "Invalid code provided, please request a code again.");
            if (check !== "ok") throw notAuthorized();
            const nonce = randomBytes(32).toString("base64url");
            const next = newSession();
            customSessions.set(next, { flow: "kit-proof", userId: user.userId, clientId, nonce, expiresAt: service.now() + SESSION_TTL_MS });
            return { ChallengeName: "CUSTOM_CHALLENGE", Session: next, ChallengeParameters: { step: "kit", userId: user.userId, nonce, USERNAME: user.userId } };
          }
          if (s.flow === "kit-proof") {
            if (!user.kit || !verifyEd25519(user.kit.kitAuthPublicKey, kitChallengeMessage(user.userId, s.nonce), answer)) throw notAuthorized();
            return result(user, clientId, "recovery", false);
          }
          if (s.flow === "approval") {
            // "approval." + request id + "." + sign-in token
            const m = /^approval\.([^.]+)\.(.+)$/.exec(answer);
            if (!m || !redeemSignin(service, m[1]!, m[2]!, user.email)) throw notAuthorized();
            return result(user, clientId, "full", true);
          }
          const dot = answer.indexOf(".");
          const grant = dot > 0 ? st.grants.get(answer.slice(0, dot)) : undefined;
          if (
            !grant ||
            grant.revoked ||
            grant.userId !== user.userId ||
            grant.expiresAt <= service.now() ||
            !verifyP256(grant.extPub, deviceLinkRedeemMessage(user.userId, grant.grantId, s.nonce), answer.slice(dot + 1))
          ) {
            throw notAuthorized();
          }
          return result(user, clientId, "full", true);
        }
        default:
          throw new ProviderError("InvalidParameterException", "Unsupported challenge.");
      }
    },

    ConfirmDevice(p) {
      let user: UserRecord;
      try {
        user = authenticate(st, `Bearer ${String(p.AccessToken ?? "")}`, service.now(), "full").user;
      } catch {
        throw new ProviderError("NotAuthorizedException", "Invalid Access Token");
      }
      const device = user.devices.find((d) => d.deviceKey === p.DeviceKey);
      if (!device) throw new ProviderError("ResourceNotFoundException", "Device does not exist.");
      const cfg = params(p.DeviceSecretVerifierConfig);
      if (!cfg.PasswordVerifier || !cfg.Salt) throw new ProviderError("InvalidParameterException", "DeviceSecretVerifierConfig is required.");
      device.verifier = hex(bytesToBigInt(Buffer.from(cfg.PasswordVerifier, "base64")));
      device.salt = Buffer.from(cfg.Salt, "base64").toString("hex");
      device.name = typeof p.DeviceName === "string" ? p.DeviceName : null;
      return { UserConfirmationNecessary: false };
    },

    RevokeToken(p) {
      client(p);
      revokeByRefresh(st, String(p.Token ?? ""));
      return {};
    },
  };

  service.router.add("POST", "/", (ctx: RequestContext): Reply => {
    const target = String(ctx.headers["x-amz-target"] ?? "");
    const op = target.startsWith("AWSCognitoIdentityProviderService.") ? target.slice(34) : "";
    try {
      const run = ops[op];
      if (!run) throw new ProviderError("UnknownOperationException", "Unknown operation.");
      return json(run(typeof ctx.body === "object" && ctx.body !== null ? (ctx.body as Record<string, unknown>) : {}));
    } catch (e) {
      if (!(e instanceof ProviderError)) throw e;
      return {
        status: e.status,
        body: { __type: e.type, message: e.message },
        headers: { "x-amzn-errortype": `${e.type}:http://internal.amazon.com/coral/com.amazonaws.swbup.service/` },
      };
    }
  });
}
