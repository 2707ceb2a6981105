import type {
  DeviceAnswer,
  ListedUnlockRequest,
  PresenceKeyStatus,
  PresenceOptions,
  RequestDevice,
  UnlockRequestCreated,
  UnlockRequestState,
} from "../../src/sdk/api/schema";
import { activeUser, deviceRevoked, deviceRevokedError, spendPresenceToken, type AccountUser, type DeviceRecord, type GatedSession } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, json, noContent, obj, str, type RequestContext } from "../http";
import { presenceMessage, rsaKey, verifyRs256 } from "../signatures";
import type { UnlockRequest } from "../state";
import { randomToken, readAccessToken, sha256hex } from "../tokens";
import { notifyUser } from "../vault_world";

// The account's devices: registration, names, revocation that holds for every session of the device,
// presence keys and proofs, and a locked device's request to be unlocked by another.

const UNLOCK_TTL_MS = 120_000;
const PRESENCE_TTL_MS = 120_000;
const PURPOSES = new Set(["approve-unlock", "approve-signin"]);

const deviceOf = (ctx: RequestContext): string | null => {
  const h = ctx.headers["x-device-id"];
  return typeof h === "string" && h !== "" ? h : null;
};

export function registerDeviceRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const active = (ctx: RequestContext) => activeUser(service, ctx);
  // How long an unlock request lives; a test may make the service grant more than it should.
  let unlockTtlMs = UNLOCK_TTL_MS;
  r.add("POST", "/__control/devices/unlock-ttl", (ctx) => {
    const ms = obj(ctx.body ?? {}).ms;
    unlockTtlMs = typeof ms === "number" && ms > 0 ? ms : UNLOCK_TTL_MS;
    return json({ ms: unlockTtlMs });
  });
  // The presence proofs the service accepted, as it checked them: a test checks each signature
  // again against the key the device registered, with a verifier of its own.
  const acceptedProofs: { publicKey: string; message: string; signature: string; purpose: string }[] = [];
  r.add("GET", "/__control/devices/presence-proofs", () => json({ proofs: acceptedProofs }));
  const registry = (user: AccountUser) => (user.registry ??= {});
  const view = (d: DeviceRecord, current: string | null): DeviceAnswer => ({
    deviceId: d.deviceId,
    name: d.name,
    nickname: d.nickname,
    platform: d.platform,
    deviceType: d.platform,
    deviceLabel: d.nickname ?? d.name,
    createdAt: new Date(d.createdAt).toISOString(),
    lastSeenAt: new Date(d.lastSeenAt).toISOString(),
    current: d.deviceId === current,
  });

  /** A session of a revoked device gets nowhere; the others mark their device as seen. */
  service.checks.push((ctx) => {
    const m = /^Bearer (.+)$/.exec(ctx.headers.authorization ?? "");
    const claims = m ? readAccessToken(st, m[1]!) : null;
    const session = claims ? st.sessions.get(claims.sid) : undefined;
    const user = session ? (st.users.get(session.userId) as AccountUser | undefined) : undefined;
    if (!session || !user) return;
    const deviceId = session.deviceId ?? deviceOf(ctx);
    if (deviceRevoked(user, deviceId)) throw deviceRevokedError();
    const known = deviceId ? user.registry?.[deviceId] : undefined;
    if (known) known.lastSeenAt = service.now();
  });

  r.add("POST", "/v1/devices", (ctx) => {
    const { session, user } = active(ctx);
    const body = obj(ctx.body);
    const deviceId = str(body, "deviceId", 256);
    const name = str(body, "name", 256);
    const platform = str(body, "platform", 64);
    const pushToken = typeof body.pushToken === "string" ? body.pushToken : null;
    if (deviceRevoked(user, deviceId)) throw deviceRevokedError();
    // A session that did not say its device at sign-in (the identity provider's) is bound to it now.
    session.deviceId ??= deviceId;
    const devices = registry(user);
    const existing = devices[deviceId];
    if (existing) {
      Object.assign(existing, { name, platform, lastSeenAt: service.now() }, pushToken ? { pushToken } : {});
      return json({ created: false });
    }
    devices[deviceId] = { deviceId, name, nickname: null, platform, pushToken, createdAt: service.now(), lastSeenAt: service.now(), revokedAt: null };
    return json({ created: true }, 201);
  });

  r.add("GET", "/v1/devices", (ctx) => {
    const { session, user } = active(ctx);
    const current = session.deviceId ?? deviceOf(ctx);
    return json({ devices: Object.values(registry(user)).filter((d) => !d.revokedAt).map((d) => view(d, current)) });
  });

  r.add("PATCH", "/v1/devices/{deviceId}", (ctx) => {
    const { session, user } = active(ctx);
    const d = registry(user)[ctx.params.deviceId!];
    if (!d || d.revokedAt) throw new HttpError(404, "DEVICE_NOT_FOUND", "No such device");
    const body = obj(ctx.body);
    if (body.name === undefined && body.nickname === undefined && body.pushToken === undefined) {
      throw new HttpError(400, "VALIDATION_ERROR", "Give a name, a nickname or a push token");
    }
    if (body.name !== undefined) d.name = str(body, "name", 256);
    if (body.nickname !== undefined) {
      if (body.nickname !== null && typeof body.nickname !== "string") throw new HttpError(400, "VALIDATION_ERROR", "nickname must be text");
      const nick = typeof body.nickname === "string" ? body.nickname.trim().slice(0, 64) : "";
      d.nickname = nick === "" ? null : nick;
    }
    if (body.pushToken !== undefined) d.pushToken = typeof body.pushToken === "string" ? body.pushToken : null;
    return json(view(d, session.deviceId ?? deviceOf(ctx)));
  });

  r.add("DELETE", "/v1/devices/{deviceId}", (ctx) => {
    const { user } = active(ctx);
    const d = registry(user)[ctx.params.deviceId!];
    if (!d || d.revokedAt) throw new HttpError(404, "DEVICE_NOT_FOUND", "No such device");
    d.revokedAt = service.now();
    d.pushToken = null;
    d.presenceKey = null;
    return noContent();
  });

  // ---- presence keys and presence proofs ----

  /** The caller's own registered device. */
  const me = (ctx: RequestContext): { session: GatedSession; user: AccountUser; device: DeviceRecord } => {
    const { session, user } = active(ctx);
    const id = session.deviceId ?? deviceOf(ctx);
    const device = id ? registry(user)[id] : undefined;
    if (!device || device.revokedAt) throw new HttpError(404, "DEVICE_NOT_FOUND", "This device is not registered");
    return { session, user, device };
  };

  r.add("GET", "/v1/devices/me/presence-key", (ctx) => {
    const key = me(ctx).device.presenceKey;
    const status: PresenceKeyStatus = key ? { registered: true, alg: key.alg, kind: key.kind } : { registered: false };
    return json(status);
  });

  r.add("PUT", "/v1/devices/me/presence-key", (ctx) => {
    const { device } = me(ctx);
    const body = obj(ctx.body);
    if (body.alg !== "RS256") throw new HttpError(400, "VALIDATION_ERROR", "alg must be RS256");
    const publicKey = b64url(body, "publicKey");
    if (!rsaKey(publicKey)) throw new HttpError(400, "VALIDATION_ERROR", "publicKey must be an RSA key of 2048 bits or more");
    device.presenceKey = { alg: "RS256", kind: str(body, "kind", 64), publicKey, createdAt: service.now() };
    return json({ registered: true });
  });

  r.add("DELETE", "/v1/devices/me/presence-key", (ctx) => {
    me(ctx).device.presenceKey = null;
    return noContent();
  });

  const purposeOf = (body: Record<string, unknown>): string => {
    const purpose = str(body, "purpose", 64);
    if (!PURPOSES.has(purpose)) throw new HttpError(400, "VALIDATION_ERROR", "Unknown purpose");
    return purpose;
  };

  r.add("POST", "/v1/passkeys/presence/options", (ctx) => {
    const { session, user } = active(ctx);
    const body = obj(ctx.body);
    const purpose = purposeOf(body);
    const requestId = str(body, "requestId", 256);
    const deviceId = session.deviceId ?? deviceOf(ctx);
    const device = deviceId ? registry(user)[deviceId] : undefined;
    const challenge = randomToken();
    st.presenceChallenges.set(challenge, { challenge, userId: user.userId, deviceId: deviceId ?? null, purpose, requestId, expiresAt: service.now() + PRESENCE_TTL_MS, used: false });
    const options: PresenceOptions = {
      challenge,
      rpId: "localhost",
      allowCredentials: Object.values(user.passkeys ?? {})
        .filter((p) => p.presence)
        .map((p) => ({ type: "public-key", id: p.credentialId })),
      userVerification: "required",
      timeout: PRESENCE_TTL_MS,
      ...(device?.presenceKey && !device.revokedAt ? { deviceKey: { alg: device.presenceKey.alg, kind: device.presenceKey.kind } } : {}),
    };
    return json(options);
  });

  r.add("POST", "/v1/passkeys/presence/verify", (ctx) => {
    const { user } = active(ctx);
    const body = obj(ctx.body);
    const purpose = purposeOf(body);
    const requestId = str(body, "requestId", 256);
    if (body.deviceSignature === undefined) {
      // Passkey assertions need the authenticator's public key, which this service does not keep.
      throw new HttpError(400, "PASSKEY_INVALID", "This service checks device presence keys only");
    }
    const proof = obj(body.deviceSignature);
    const held = st.presenceChallenges.get(str(proof, "challenge", 256));
    const refused = () => new HttpError(403, "PRESENCE_INVALID", "The presence proof was not accepted");
    if (!held || held.used || held.expiresAt <= service.now() || held.userId !== user.userId || held.purpose !== purpose || held.requestId !== requestId) {
      throw refused();
    }
    held.used = true;
    const key = held.deviceId ? registry(user)[held.deviceId]?.presenceKey : null;
    const message = presenceMessage({ userId: user.userId, deviceId: held.deviceId ?? "", purpose, requestId, challenge: held.challenge });
    if (!key || !verifyRs256(key.publicKey, message, str(proof, "signature", 4096))) throw refused();
    acceptedProofs.push({ publicKey: key.publicKey, message: message.toString("base64url"), signature: str(proof, "signature", 4096), purpose });
    const presenceToken = randomToken();
    st.presenceTokens.set(sha256hex(presenceToken), { userId: user.userId, purpose, requestId, expiresAt: service.now() + PRESENCE_TTL_MS });
    return json({ presenceToken });
  });

  // ---- a locked device asking another to unlock it ----

  const requestDevice = (d: DeviceRecord): RequestDevice => ({ deviceId: d.deviceId, name: d.name, deviceType: d.platform, deviceLabel: d.nickname ?? d.name, platform: d.platform });
  const live = (q: UnlockRequest) => q.state === "pending" && q.expiresAt > service.now();
  const ownRequest = (ctx: RequestContext): UnlockRequest => {
    const { session, user } = active(ctx);
    const q = st.unlocks.get(ctx.params.id!);
    if (!q || q.userId !== user.userId || q.deviceId !== (session.deviceId ?? deviceOf(ctx))) throw new HttpError(404, "NOT_FOUND", "No such request");
    return q;
  };
  /** A request of another device of the caller's account, still open to an answer. */
  const answerable = (ctx: RequestContext): { user: AccountUser; q: UnlockRequest } => {
    const { session, user } = active(ctx);
    const q = st.unlocks.get(ctx.params.id!);
    if (!q || q.userId !== user.userId) throw new HttpError(404, "NOT_FOUND", "No such request");
    if (q.deviceId === (session.deviceId ?? deviceOf(ctx))) throw new HttpError(403, "FORBIDDEN", "A device does not answer its own request");
    if (deviceRevoked(user, q.deviceId)) throw new HttpError(409, "REQUESTER_REVOKED", "The requesting device was removed");
    if (!live(q)) throw new HttpError(409, "UNLOCK_REQUEST_CLOSED", "The request is no longer pending");
    return { user, q };
  };
  const updated = (q: UnlockRequest) => notifyUser(service.vaults, q.userId, { type: "device.unlockUpdated", requestId: q.requestId });

  r.add("POST", "/v1/devices/unlock-requests", (ctx) => {
    const { device, user } = me(ctx);
    const body = obj(ctx.body);
    const requestId = b64url(body, "requestId", 32);
    const epk = b64url(body, "epk", 32);
    if (body.scope !== "codes") throw new HttpError(400, "VALIDATION_ERROR", "scope must be codes");
    if (st.unlocks.has(requestId)) throw new HttpError(409, "CONFLICT", "Request id already used");
    const approvers = Object.values(registry(user)).filter((d) => !d.revokedAt && d.deviceId !== device.deviceId);
    if (approvers.length === 0) throw new HttpError(409, "NO_OTHER_DEVICE", "No other device of this account can approve");
    // One open request a device: a new one replaces the last.
    for (const q of st.unlocks.values()) if (q.deviceId === device.deviceId && q.state === "pending") q.state = "cancelled";
    const q: UnlockRequest = { requestId, userId: user.userId, deviceId: device.deviceId, epk, scope: "codes", createdAt: service.now(), expiresAt: service.now() + unlockTtlMs, state: "pending", sealed: null };
    st.unlocks.set(requestId, q);
    notifyUser(service.vaults, user.userId, { type: "device.unlockRequested", requestId, deviceType: device.platform, platform: device.platform });
    const created: UnlockRequestCreated = { requestId, approvers: approvers.map(requestDevice), expiresAt: new Date(q.expiresAt).toISOString() };
    return json(created, 201);
  });

  r.add("GET", "/v1/devices/unlock-requests", (ctx) => {
    const { session, user } = active(ctx);
    const self = session.deviceId ?? deviceOf(ctx);
    const devices = registry(user);
    const requests: ListedUnlockRequest[] = [...st.unlocks.values()]
      .filter((q) => q.userId === user.userId && live(q) && q.deviceId !== self && devices[q.deviceId] && !devices[q.deviceId]!.revokedAt)
      .map((q) => ({
        requestId: q.requestId,
        device: requestDevice(devices[q.deviceId]!),
        epk: q.epk,
        createdAt: new Date(q.createdAt).toISOString(),
        expiresAt: new Date(q.expiresAt).toISOString(),
      }));
    return json({ requests });
  });

  r.add("GET", "/v1/devices/unlock-requests/{id}", (ctx) => {
    const q = ownRequest(ctx);
    const state: UnlockRequestState["state"] = q.state === "pending" && q.expiresAt <= service.now() ? "expired" : q.state;
    const answer: UnlockRequestState = { state, expiresAt: new Date(q.expiresAt).toISOString(), ...(state === "approved" && q.sealed ? { sealed: q.sealed } : {}) };
    return json(answer);
  });

  r.add("DELETE", "/v1/devices/unlock-requests/{id}", (ctx) => {
    const q = ownRequest(ctx);
    if (live(q)) {
      q.state = "cancelled";
      updated(q);
    }
    return noContent();
  });

  r.add("POST", "/v1/devices/unlock-requests/{id}/approve", (ctx) => {
    const { user, q } = answerable(ctx);
    const body = obj(ctx.body);
    const sealed = b64url(body, "sealed");
    if (body.presenceToken !== undefined) spendPresenceToken(service, user.userId, "approve-unlock", q.requestId, body.presenceToken);
    q.sealed = sealed;
    q.state = "approved";
    updated(q);
    return json({ approved: true });
  });

  r.add("POST", "/v1/devices/unlock-requests/{id}/deny", (ctx) => {
    const { q } = answerable(ctx);
    q.state = "denied";
    updated(q);
    return noContent();
  });
}
