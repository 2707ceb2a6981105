import { createHash, randomBytes } from "node:crypto";
import type { ListedSigninRequest, SigninRequestList } from "../../src/sdk/api/schema";
import { accountKeyMembers, activeUser, redeemSignin, spendPresenceToken, twoFactorOn, type AccountUser } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, email as emailOf, json, noContent, obj, str, type RequestContext } from "../http";
import type { SigninRequest, UserRecord } from "../state";
import { issueSession, sameText, sha256hex } from "../tokens";
import { notifyUser } from "../vault_world";

// A new device asking a signed-in one to sign it in, and the account's switch for it.

const SIGNIN_TTL_MS = 180_000;
/** After "that was not me", new device sign-ins of the account wait this long. */
const REPORT_BLOCK_MS = 24 * 3600 * 1000;

export function registerDeviceSigninRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const active = (ctx: RequestContext) => activeUser(service, ctx);

  r.add("GET", "/v1/account/signin-with-device", (ctx) => json({ enabled: active(ctx).user.signinWithDevice === true }));
  r.add("PUT", "/v1/account/signin-with-device", (ctx) => {
    const { user } = active(ctx);
    const enabled = obj(ctx.body).enabled;
    if (typeof enabled !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", "enabled must be a boolean");
    user.signinWithDevice = enabled;
    return json({ enabled });
  });


  // ---- a new device asking a signed-in one ----

  const signins = st.signins;
  const pollable = (ctx: RequestContext): SigninRequest => {
    const req = signins.get(ctx.params.id!);
    const secret = String(ctx.headers["x-poll-secret"] ?? "");
    const hash = createHash("sha256").update(Buffer.from(secret, "base64url")).digest("base64url");
    if (!req || req.expiresAt <= service.now() || !secret || !sameText(hash, req.pollHash)) throw new HttpError(404, "NOT_FOUND", "No such request");
    return req;
  };

  r.add("POST", "/v1/auth/device-signin", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const requestId = b64url(body, "requestId", 32);
    const epk = b64url(body, "epk", 32);
    const pollHash = b64url(body, "pollHash", 32);
    const deviceId = str(body, "deviceId", 256);
    const platform = str(body, "platform", 64);
    const name = str(body, "name", 64);
    const user = st.userByEmail(e) as AccountUser | undefined;
    const accountPk = accountKeyMembers(user ?? ({} as UserRecord)).pkX25519;
    if (!user || user.state !== "active" || typeof accountPk !== "string" || user.signinWithDevice === false) {
      throw new HttpError(404, "NOT_FOUND", "Sign-in with another device is not available");
    }
    if (signins.has(requestId)) throw new HttpError(409, "CONFLICT", "Request id already used");
    const blockedUntil = st.signinBlockedUntil.get(user.userId) ?? 0;
    if (blockedUntil > service.now()) {
      throw new HttpError(429, "RATE_LIMITED", "Sign-in with another device is paused for this account", {}, Math.ceil((blockedUntil - service.now()) / 1000));
    }
    const createdAt = service.now();
    const expiresAt = createdAt + SIGNIN_TTL_MS;
    signins.set(requestId, { requestId, userId: user.userId, epk, pollHash, deviceId, platform, name, createdAt, expiresAt, state: "pending", box: null, scope: null, tokenHash: null, choiceProof: null });
    notifyUser(service.vaults, user.userId, { type: "device.signinRequested", requestId, deviceType: platform, expiresAt: new Date(expiresAt).toISOString() });
    return json({ accountPk, expiresAt: new Date(expiresAt).toISOString() }, 201);
  });

  r.add("GET", "/v1/auth/device-signin/{id}", (ctx) => {
    const req = pollable(ctx);
    if (req.state !== "approved") return json({ state: req.state });
    // The token is handed out once; redeeming it is what signs the new device in.
    const signinToken = randomBytes(32).toString("base64url");
    req.tokenHash = sha256hex(signinToken);
    return json({ state: "approved", box: req.box, scope: req.scope, userId: req.userId, signinToken });
  });

  r.add("DELETE", "/v1/auth/device-signin/{id}", (ctx) => {
    pollable(ctx).state = "cancelled";
    return noContent();
  });

  r.add("POST", "/v1/auth/device-signin/{id}/redeem", (ctx) => {
    const body = obj(ctx.body);
    const redeemed = redeemSignin(service, ctx.params.id!, str(body, "signinToken", 256), emailOf(body));
    if (!redeemed) throw new HttpError(401, "INVALID_CREDENTIALS", "Sign-in rejected");
    const { req, user } = redeemed;
    const issued = issueSession(st, user, service.now(), { scope: "full", renewable: true, deviceId: req.deviceId, clientType: str(body, "clientType", 32), provider: "local" });
    return json({ accessToken: issued.accessToken, refreshToken: issued.refreshToken, tokenType: "Bearer", expiresIn: issued.expiresIn, scope: "full", userId: user.userId, accountState: user.state });
  });

  r.add("GET", "/v1/devices/signin-requests", (ctx) => {
    const { user } = active(ctx);
    const requests: ListedSigninRequest[] = [...signins.values()]
      .filter((q) => q.userId === user.userId && q.state === "pending" && q.expiresAt > service.now())
      .map((q) => ({
        requestId: q.requestId,
        declared: { name: q.name, deviceType: q.platform },
        requesterDeviceId: q.deviceId,
        epk: q.epk,
        differentNetwork: false,
        createdAt: new Date(q.createdAt).toISOString(),
        expiresAt: new Date(q.expiresAt).toISOString(),
      }));
    const list: SigninRequestList = { requests, enabled: user.signinWithDevice !== false, twoFactorEnabled: twoFactorOn(user), travelMode: user.travelMode === true };
    return json(list);
  });

  /** A pending request of the caller's account; answering it tells the account's devices. */
  const answerable = (ctx: RequestContext): { user: AccountUser; req: SigninRequest } => {
    const { user } = active(ctx);
    const req = signins.get(ctx.params.id!);
    if (!req || req.userId !== user.userId || req.state !== "pending" || req.expiresAt <= service.now()) throw new HttpError(404, "NOT_FOUND", "No such request");
    return { user, req };
  };
  const answered = (req: SigninRequest) => notifyUser(service.vaults, req.userId, { type: "device.signinUpdated", requestId: req.requestId });

  r.add("POST", "/v1/devices/signin-requests/{id}/approve", (ctx) => {
    const { user, req } = answerable(ctx);
    const body = obj(ctx.body);
    const box = b64url(body, "box");
    if (body.scope !== "codes" && body.scope !== "codes+passwords") throw new HttpError(400, "VALIDATION_ERROR", "Unknown scope");
    const choiceProof = b64url(body, "choiceProof", 32);
    if (body.presenceToken !== undefined) spendPresenceToken(service, user.userId, "approve-signin", req.requestId, body.presenceToken);
    Object.assign(req, { box, scope: body.scope, choiceProof, state: "approved" });
    answered(req);
    return json({ approved: true });
  });

  r.add("POST", "/v1/devices/signin-requests/{id}/deny", (ctx) => {
    const { req } = answerable(ctx);
    req.state = "denied";
    answered(req);
    return noContent();
  });

  r.add("POST", "/v1/devices/signin-requests/{id}/report", (ctx) => {
    const { user, req } = answerable(ctx);
    req.state = "denied";
    st.signinBlockedUntil.set(user.userId, service.now() + REPORT_BLOCK_MS);
    answered(req);
    return noContent();
  });
}
