import { randomBytes, randomUUID } from "node:crypto";
import { COGNITO } from "../config";
import { HttpError, b64url, email as emailOf, json, noContent, obj, str } from "../http";
import type { AuthConfig, DeviceLinkChallenge, KitChallenge, PreloginAnswer, TokenAnswer } from "../../src/sdk/api/schema";
import { authHash, deviceRevoked, deviceRevokedError } from "../account_model";
import type { ServiceCore } from "../core";
import { deviceLinkRedeemMessage, kitChallengeMessage, verifyEd25519, verifyP256 } from "../signatures";
import type { UserRecord } from "../state";
import { exchangeRefresh, issueSession, randomIdText, revokeByRefresh, sameText } from "../tokens";

const CHALLENGE_TTL_MS = 180_000;

interface PendingChallenge {
  kind: "kit" | "link";
  email: string;
  userId: string | null;
  nonce: string;
  expiresAt: number;
}

function tokenAnswer(
  issued: { accessToken: string; refreshToken: string | null; expiresIn: number },
  scope: "full" | "recovery",
  user: UserRecord,
  withState: boolean,
): TokenAnswer {
  const out: TokenAnswer = {
    accessToken: issued.accessToken,
    tokenType: "Bearer",
    expiresIn: issued.expiresIn,
    scope,
    userId: user.userId,
  };
  if (issued.refreshToken) out.refreshToken = issued.refreshToken;
  if (withState) out.accountState = user.state;
  return out;
}

export function registerAuthRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const challenges = new Map<string, PendingChallenge>();

  const takeChallenge = (id: unknown, kind: PendingChallenge["kind"]): PendingChallenge | null => {
    if (typeof id !== "string") return null;
    const c = challenges.get(id);
    challenges.delete(id);
    return c && c.kind === kind && c.expiresAt > service.now() ? c : null;
  };
  const newChallenge = (c: PendingChallenge): string => {
    // Abandoned challenges are dropped rather than kept forever.
    for (const [k, v] of challenges) if (v.expiresAt <= service.now()) challenges.delete(k);
    const id = randomIdText();
    challenges.set(id, c);
    return id;
  };

  r.add("GET", "/health", () => json({ status: "ok", mode: service.mode }));

  r.add("GET", "/v1/auth/config", () =>
    json<AuthConfig>(
      service.mode === "cognito"
        ? {
            mode: "cognito",
            region: COGNITO.region,
            userPoolId: COGNITO.userPoolId,
            clientIds: { ...COGNITO.clientIds },
            passkeySignIn: false,
            kdfVersion: service.kdfVersion,
          }
        : { mode: "local", kdfVersion: service.kdfVersion },
    ),
  );

  r.add("POST", "/v1/auth/prelogin", (ctx) => {
    const e = emailOf(obj(ctx.body));
    const user = st.userByEmail(e);
    if (user?.salt) return json<PreloginAnswer>({ kdfVersion: user.kdfVersion, salt: user.salt });
    return json<PreloginAnswer>({ kdfVersion: service.kdfVersion, salt: service.decoySalt(e) });
  });

  r.add("POST", "/v1/auth/register", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const authKey = b64url(body, "authKey", 32);
    const existing = st.userByEmail(e);
    if (existing?.verified) {
      // Same answer as for a new address; the owner is told by e-mail instead.
      st.mail.push({ to: e, kind: "signup-notice", code: null, at: service.now() });
      return noContent();
    }
    const user: UserRecord = existing ?? {
      userId: randomUUID(),
      email: e,
      verified: false,
      state: "pending",
      authHash: null,
      srpSalt: null,
      srpVerifier: null,
      salt: null,
      kdfVersion: service.kdfVersion,
      keysVersion: 1,
      bootstrap: null,
      kit: null,
      devices: [],
      createdAt: service.now(),
    };
    user.authHash = authHash(service, authKey);
    st.users.set(user.userId, user);
    service.sendCode(e, "verify");
    return noContent();
  });

  r.add("POST", "/v1/auth/verify-email", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const user = st.userByEmail(e);
    const result = user && !user.verified ? service.checkCode(e, "verify", body.code) : "invalid";
    if (result !== "ok") {
      throw new HttpError(400, "INVALID_CODE", "Invalid or expired code", result === "expired" ? { reason: "expired" } : {});
    }
    user!.verified = true;
    return noContent();
  });

  r.add("POST", "/v1/auth/resend-code", (ctx) => {
    const e = emailOf(obj(ctx.body));
    const user = st.userByEmail(e);
    if (user && !user.verified) service.sendCode(e, "verify");
    return noContent();
  });

  r.add("POST", "/v1/auth/signup-notice", (ctx) => {
    const e = emailOf(obj(ctx.body));
    if (st.userByEmail(e)) st.mail.push({ to: e, kind: "signup-notice", code: null, at: service.now() });
    return noContent();
  });

  r.add("POST", "/v1/auth/login", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const authKey = str(body, "authKey", 256);
    const deviceId = str(body, "deviceId", 256);
    const clientType = str(body, "clientType", 32);
    service.checkLock(e);
    const user = st.userByEmail(e);
    if (!user?.authHash || !sameText(user.authHash, authHash(service, authKey))) {
      service.recordFailure(e);
      service.checkLock(e);
      throw new HttpError(401, "INVALID_CREDENTIALS", "Invalid email or password");
    }
    if (!user.verified) throw new HttpError(403, "EMAIL_NOT_VERIFIED", "Confirm the email code first");
    service.clearFailures(e);
    const issued = issueSession(st, user, service.now(), { scope: "full", renewable: true, deviceId, clientType, provider: "local" });
    return json(tokenAnswer(issued, "full", user, true));
  });

  r.add("POST", "/v1/auth/refresh", (ctx) => {
    const token = str(obj(ctx.body), "refreshToken", 512);
    const out = exchangeRefresh(st, token, service.now(), true);
    if (!out) throw new HttpError(401, "INVALID_TOKEN", "Refresh token invalid or expired");
    if (deviceRevoked(out.user, out.session.deviceId)) throw deviceRevokedError();
    return json(tokenAnswer(out, "full", out.user, false));
  });

  r.add("POST", "/v1/auth/logout", (ctx) => {
    revokeByRefresh(st, str(obj(ctx.body), "refreshToken", 512));
    return noContent();
  });

  // ---- recovery with the kit ----

  r.add("POST", "/v1/auth/recovery/start", (ctx) => {
    const e = emailOf(obj(ctx.body));
    const user = st.userByEmail(e);
    if (user?.kit && user.state === "active") service.sendCode(e, "recovery");
    return noContent();
  });

  r.add("POST", "/v1/auth/recovery/verify-email", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    str(body, "deviceId", 256);
    const user = st.userByEmail(e);
    const result = user?.kit ? service.checkCode(e, "recovery", body.code) : "invalid";
    if (result !== "ok") {
      throw new HttpError(401, "INVALID_CODE", "Invalid or expired code", result === "expired" ? { reason: "expired" } : {});
    }
    const nonce = randomBytes(32).toString("base64url");
    const challengeId = newChallenge({ kind: "kit", email: e, userId: user!.userId, nonce, expiresAt: service.now() + CHALLENGE_TTL_MS });
    return json<KitChallenge>({ challengeId, userId: user!.userId, nonce, expiresIn: CHALLENGE_TTL_MS / 1000 });
  });

  r.add("POST", "/v1/auth/recovery/respond", (ctx) => {
    const body = obj(ctx.body);
    const c = takeChallenge(body.challengeId, "kit");
    if (!c) throw new HttpError(401, "INVALID_TOKEN", "Challenge invalid or expired");
    const user = c.userId ? st.users.get(c.userId) : undefined;
    const signature = typeof body.signature === "string" ? body.signature : "";
    if (!user?.kit || !verifyEd25519(user.kit.kitAuthPublicKey, kitChallengeMessage(user.userId, c.nonce), signature)) {
      throw new HttpError(401, "INVALID_CREDENTIALS", "Recovery proof rejected");
    }
    const issued = issueSession(st, user, service.now(), { scope: "recovery", renewable: false, provider: "local" });
    return json(tokenAnswer(issued, "recovery", user, false));
  });

  // ---- sign-in through the desktop app's device link ----

  r.add("POST", "/v1/auth/device-link/start", (ctx) => {
    const e = emailOf(obj(ctx.body));
    // Unknown addresses get a challenge too; it can simply never be answered.
    const user = st.userByEmail(e);
    const nonce = randomBytes(32).toString("base64url");
    const challengeId = newChallenge({ kind: "link", email: e, userId: user?.userId ?? null, nonce, expiresAt: service.now() + CHALLENGE_TTL_MS });
    return json<DeviceLinkChallenge>({ challengeId, nonce });
  });

  r.add("POST", "/v1/auth/device-link/respond", (ctx) => {
    const body = obj(ctx.body);
    const grantId = str(body, "grantId", 256);
    const signature = str(body, "signature", 256);
    const deviceId = str(body, "deviceId", 256);
    const clientType = str(body, "clientType", 32);
    const rejected = () => new HttpError(401, "INVALID_CREDENTIALS", "Desktop sign-in rejected");
    const c = takeChallenge(body.challengeId, "link");
    const user = c?.userId ? st.users.get(c.userId) : undefined;
    const grant = st.grants.get(grantId);
    if (!c || !user || !grant || grant.revoked || grant.userId !== user.userId || grant.expiresAt <= service.now()) throw rejected();
    if (!verifyP256(grant.extPub, deviceLinkRedeemMessage(user.userId, grantId, c.nonce), signature)) throw rejected();
    const issued = issueSession(st, user, service.now(), { scope: "full", renewable: true, deviceId, clientType, provider: "local" });
    return json(tokenAnswer(issued, "full", user, true));
  });
}
