import { activeUser, deviceRevoked, deviceRevokedError, type AccountUser, type DeviceRecord } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, json, noContent, obj, str, type RequestContext } from "../http";
import { readAccessToken } from "../tokens";

// The account's devices: registration, names, and revocation that holds for every session of the device.

const deviceOf = (ctx: RequestContext): string | null => {
  const h = ctx.headers["x-device-id"];
  return typeof h === "string" && h !== "" ? h : null;
};

export function registerDeviceRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const active = (ctx: RequestContext) => activeUser(service, ctx);
  const registry = (user: AccountUser) => (user.registry ??= {});
  const view = (d: DeviceRecord, current: string | null) => ({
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
    return noContent();
  });
}
