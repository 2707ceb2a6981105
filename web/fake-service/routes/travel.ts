import { randomBytes } from "node:crypto";
import { activeUser, type AccountUser } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, int, json, noContent, obj, str, type RequestContext } from "../http";
import { kitTravelDisableMessage, verifyEd25519 } from "../signatures";
import { sameText, sha256hex } from "../tokens";
import { notifyUser } from "../vault_world";

// Travel mode: while it is on, the vault listings hold only the vaults marked safe for travel. It ends
// after a waiting period the user asks for, with the recovery kit, or with a team's one-use exit code.

export const TRAVEL_DISABLE_WAIT_HOURS = 24;
const EXIT_CODE_TTL_MS = 24 * 3_600_000;
const NONCE_TTL_MS = 5 * 60_000;

interface Travel {
  since: number;
  disableAt: number | null;
  /** deviceId → the activation it applied */
  acks: Map<string, number>;
}

interface TravelWorld {
  travel: Map<string, Travel>;
  nonces: Map<string, { userId: string; expiresAt: number }>;
  /** hash of the code → whom it lets out */
  exitCodes: Map<string, { userId: string; orgId: string; expiresAt: number }>;
  /** orgId → travel officers */
  officers: Map<string, Set<string>>;
}

const worlds = new WeakMap<ServiceCore, TravelWorld>();

export function travelWorld(service: ServiceCore): TravelWorld {
  let w = worlds.get(service);
  if (!w) worlds.set(service, (w = { travel: new Map(), nonces: new Map(), exitCodes: new Map(), officers: new Map() }));
  return w;
}

export function resetTravel(service: ServiceCore): void {
  for (const m of Object.values(travelWorld(service))) m.clear();
}

/** Whether travel mode hides vaults from the user now; a requested switch-off whose time came applies first. */
export function travelOn(service: ServiceCore, user: AccountUser): boolean {
  const t = travelWorld(service).travel.get(user.userId);
  if (t && t.disableAt !== null && t.disableAt <= service.now()) setTravelMode(service, user, false);
  return user.travelMode === true;
}

/** Turns travel mode on or off for the user, and tells the user's devices. */
export function setTravelMode(service: ServiceCore, user: AccountUser, on: boolean): void {
  const w = travelWorld(service);
  const was = w.travel.has(user.userId);
  if (on && !was) w.travel.set(user.userId, { since: service.now(), disableAt: null, acks: new Map() });
  if (!on) w.travel.delete(user.userId);
  user.travelMode = on;
  if (on !== was) notifyUser(service.vaults, user.userId, { type: "travelMode.changed" });
}

const iso = (ms: number | null) => (ms === null ? null : new Date(ms).toISOString());

export function registerTravelRoutes(service: ServiceCore): void {
  const r = service.router;
  const w = travelWorld(service);

  /** The caller, with a requested switch-off applied once its time has come. */
  const caller = (ctx: RequestContext) => {
    const { session, user } = activeUser(service, ctx);
    travelOn(service, user);
    return { session, user, travel: w.travel.get(user.userId) ?? null };
  };
  const activeTravel = (ctx: RequestContext) => {
    const c = caller(ctx);
    if (!c.travel) throw new HttpError(409, "TRAVEL_MODE_STALE", "Travel mode is not on");
    return { ...c, travel: c.travel };
  };

  r.add("GET", "/v1/account/travel-mode", (ctx) => {
    const { user, travel } = caller(ctx);
    const devices = Object.values(user.registry ?? {}).filter((d) => !d.revokedAt);
    return json({
      active: travel !== null,
      since: iso(travel?.since ?? null),
      disableAt: iso(travel?.disableAt ?? null),
      waitHours: TRAVEL_DISABLE_WAIT_HOURS,
      hasKit: !!user.kit,
      pendingDevices: travel ? devices.filter((d) => travel.acks.get(d.deviceId) !== travel.since).map((d) => ({ deviceId: d.deviceId, name: d.nickname ?? d.name })) : [],
    });
  });

  r.add("POST", "/v1/account/travel-mode/enable", (ctx) => {
    const { user } = caller(ctx);
    if (int(obj(ctx.body), "clientProtocol") !== 1) throw new HttpError(426, "CLIENT_UPDATE_REQUIRED", "Update the app to use travel mode");
    setTravelMode(service, user, true);
    return json({ active: true, since: iso(w.travel.get(user.userId)!.since) });
  });

  r.add("POST", "/v1/account/travel-mode/ack", (ctx) => {
    const { session, travel } = activeTravel(ctx);
    if (str(obj(ctx.body), "since", 64) !== iso(travel.since)) throw new HttpError(409, "TRAVEL_MODE_STALE", "Another activation is in force");
    if (session.deviceId) travel.acks.set(session.deviceId, travel.since);
    return noContent();
  });

  r.add("POST", "/v1/account/travel-mode/disable/request", (ctx) => {
    const { travel } = activeTravel(ctx);
    obj(ctx.body ?? {});
    travel.disableAt ??= service.now() + TRAVEL_DISABLE_WAIT_HOURS * 3_600_000;
    return json({ disableAt: iso(travel.disableAt) });
  });

  r.add("POST", "/v1/account/travel-mode/disable/cancel", (ctx) => {
    activeTravel(ctx).travel.disableAt = null;
    return noContent();
  });

  r.add("POST", "/v1/account/travel-mode/disable/kit-challenge", (ctx) => {
    const { user } = activeTravel(ctx);
    if (!user.kit) throw new HttpError(404, "NO_RECOVERY_KIT", "This account has no recovery kit");
    const nonce = randomBytes(32).toString("base64url");
    w.nonces.set(nonce, { userId: user.userId, expiresAt: service.now() + NONCE_TTL_MS });
    return json({ userId: user.userId, nonce });
  });

  r.add("POST", "/v1/account/travel-mode/disable", (ctx) => {
    const { user } = activeTravel(ctx);
    const body = obj(ctx.body);
    const method = str(body, "method", 16);
    const refused = () => new HttpError(403, "TRAVEL_PROOF_INVALID", "The kit or the code is not valid");
    if (method === "kit") {
      const signature = str(body, "signature", 128);
      // Each challenge answers once; any nonce of this user that the signature covers will do.
      const nonce = [...w.nonces.entries()].find(
        ([n, held]) => held.userId === user.userId && held.expiresAt > service.now() && !!user.kit && verifyEd25519(user.kit.kitAuthPublicKey, kitTravelDisableMessage(user.userId, n), signature),
      )?.[0];
      if (!nonce) throw refused();
      w.nonces.delete(nonce);
    } else if (method === "exit-code") {
      const hash = sha256hex(str(body, "code", 64).replace(/[\s-]/g, "").toUpperCase());
      const held = w.exitCodes.get(hash);
      if (!held || !sameText(held.userId, user.userId) || held.expiresAt <= service.now()) throw refused();
      w.exitCodes.delete(hash);
    } else {
      throw new HttpError(400, "VALIDATION_ERROR", "method must be kit or exit-code");
    }
    setTravelMode(service, user, false);
    return json({ active: false });
  });

  // ---- a team's travel officers ----

  const teamOf = (ctx: RequestContext) => {
    const { user } = activeUser(service, ctx);
    const org = service.orgs.orgs.get(ctx.params.orgId!);
    const me = org?.members.get(user.userId);
    if (!org || !me || me.status !== "active") throw new HttpError(404, "NOT_FOUND", "No such organisation");
    const target = org.members.get(ctx.params.userId!);
    if (!target || target.status !== "active") throw new HttpError(404, "NOT_FOUND", "No such member");
    return { user, org, me, target };
  };

  r.add("PUT", "/v1/orgs/{orgId}/members/{userId}/travel-officer", (ctx) => {
    const { org, me, target } = teamOf(ctx);
    if (me.orgRole !== "owner") throw new HttpError(403, "ROLE", "Only the owner names travel officers");
    const enabled = obj(ctx.body).enabled;
    if (typeof enabled !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", "enabled must be a boolean");
    const set = w.officers.get(org.orgId) ?? new Set<string>();
    if (enabled) set.add(target.userId);
    else set.delete(target.userId);
    w.officers.set(org.orgId, set);
    return json({ userId: target.userId, travelOfficer: enabled });
  });

  r.add("POST", "/v1/orgs/{orgId}/members/{userId}/travel-exit-code", (ctx) => {
    const { user, org, me, target } = teamOf(ctx);
    if (me.orgRole !== "owner" && !w.officers.get(org.orgId)?.has(user.userId)) throw new HttpError(403, "ROLE", "Only the owner or a travel officer issues exit codes");
    if (target.userId === user.userId) throw new HttpError(403, "TRAVEL_EXIT_SELF", "Someone else must issue your code");
    const code = randomBytes(10).toString("hex").toUpperCase();
    const expiresAt = service.now() + EXIT_CODE_TTL_MS;
    w.exitCodes.set(sha256hex(code), { userId: target.userId, orgId: org.orgId, expiresAt });
    return json({ code, expiresAt: iso(expiresAt) }, 201);
  });
}
