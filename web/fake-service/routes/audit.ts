import { randomBytes } from "node:crypto";
import { activeUser } from "../account_model";
import { appendEvent, auditAround, auditLogOf, rechain, type AuditEvent } from "../audit_log";
import type { ServiceCore } from "../core";
import { HttpError, int, json, noContent, obj, str, type RequestContext } from "../http";
import { memberOrg } from "../org_access";
import { ADMIN_ORG_ROLES } from "../org_world";

// The organisation's audit log: reading it in pages, the caller's events awaiting a signature,
// signatures, and the events a client reports (a code copied or shown).

const PAGE_DEFAULT = 100;
const PAGE_MAX = 500;
const BATCH_MAX = 100;
const CLIENT_TYPES = ["item.code_copied", "item.code_revealed", "item.secret_revealed", "item.autofilled", "export.performed"];

export function registerAuditRoutes(service: ServiceCore): void {
  const r = service.router;
  service.around.push((ctx, next) => auditAround(service, ctx, next));

  const member = (ctx: RequestContext, roles?: readonly string[]) => {
    const { user, session } = activeUser(service, ctx);
    const { org } = memberOrg(service, ctx.params.orgId!, user.userId, roles);
    return { user, session, org, log: auditLogOf(service, org.orgId) };
  };
  const signatureOf = (log: ReturnType<typeof auditLogOf>, events: readonly AuditEvent[]) =>
    Object.fromEntries(events.filter((e) => log.signatures.has(e.eventId)).map((e) => [e.eventId, log.signatures.get(e.eventId)!]));

  r.add("GET", "/v1/orgs/{orgId}/audit", (ctx) => {
    const { log } = member(ctx, ADMIN_ORG_ROLES);
    const q = ctx.query;
    const from = q.get("from") ? Date.parse(q.get("from")!) : NaN;
    if (q.get("from") && !Number.isFinite(from)) throw new HttpError(400, "VALIDATION_ERROR", "from is not a time");
    const cursor = q.get("cursor") ? Number(q.get("cursor")) : 0;
    if (!Number.isInteger(cursor) || cursor < 0) throw new HttpError(400, "VALIDATION_ERROR", "cursor is not a cursor");
    let limit = Math.min(PAGE_MAX, Math.max(1, Number(q.get("limit") ?? PAGE_DEFAULT) || PAGE_DEFAULT));
    if (log.pageSize > 0) limit = Math.min(limit, log.pageSize);
    const matching = log.events.filter(
      (e) =>
        e.seq > cursor &&
        (!Number.isFinite(from) || Date.parse(e.serverTs) >= from) &&
        (!q.get("actor") || e.actorUserId === q.get("actor")) &&
        (!q.get("vaultId") || e.vaultId === q.get("vaultId")) &&
        (!q.get("type") || e.type === q.get("type")),
    );
    const page = matching.slice(0, limit);
    const labels = Object.fromEntries(page.filter((e) => log.labels.has(e.eventId)).map((e) => [e.eventId, log.labels.get(e.eventId)]));
    return json({ events: page, nextCursor: matching.length > limit ? String(page[page.length - 1]!.seq) : null, signatures: signatureOf(log, page), labels });
  });

  r.add("GET", "/v1/orgs/{orgId}/audit/pending", (ctx) => {
    const { user, log } = member(ctx);
    const events = log.events.filter((e) => e.v === 2 && e.source !== "server" && e.actorUserId === user.userId && !log.signatures.has(e.eventId));
    return json({ events });
  });

  r.add("POST", "/v1/orgs/{orgId}/audit/signatures", (ctx) => {
    const { user, log } = member(ctx);
    const list = obj(ctx.body).signatures;
    if (!Array.isArray(list) || list.length === 0 || list.length > BATCH_MAX) throw new HttpError(400, "VALIDATION_ERROR", `signatures must hold 1 to ${BATCH_MAX} entries`);
    const results = list.map((raw) => {
      const s = obj(raw);
      const eventId = str(s, "eventId", 128);
      const event = log.events.find((e) => e.eventId === eventId);
      if (!event) return { eventId, status: "not_found" };
      if (event.actorUserId !== user.userId) return { eventId, status: "not_actor" };
      if (log.signatures.has(eventId)) return { eventId, status: "exists" };
      log.signatures.set(eventId, { identityVersion: int(s, "identityVersion"), sig: str(s, "sig", 128) });
      return { eventId, status: "stored" };
    });
    return json({ results });
  });

  r.add("POST", "/v1/orgs/{orgId}/audit/events", (ctx) => {
    const { user, session, org } = member(ctx);
    const list = obj(ctx.body).events;
    if (!Array.isArray(list) || list.length === 0 || list.length > BATCH_MAX) throw new HttpError(400, "VALIDATION_ERROR", `events must hold 1 to ${BATCH_MAX} events`);
    const nonce = typeof ctx.headers["x-audit-nonce"] === "string" ? ctx.headers["x-audit-nonce"] : undefined;
    const events = list.map((raw) => {
      const e = obj(raw);
      const type = str(e, "type", 64);
      if (!CLIENT_TYPES.includes(type)) throw new HttpError(400, "VALIDATION_ERROR", `a client does not report ${type}`);
      const vaultId = typeof e.vaultId === "string" ? e.vaultId : undefined;
      if (vaultId && service.vaults.vaults.get(vaultId)?.orgId !== org.orgId) throw new HttpError(400, "VALIDATION_ERROR", "The vault is not of this organization");
      const meta = { ...(e.meta && typeof e.meta === "object" ? (e.meta as Record<string, unknown>) : {}), ...(session.clientType ? { platform: session.clientType } : {}) };
      const deviceId = typeof ctx.headers["x-device-id"] === "string" ? ctx.headers["x-device-id"] : (session.deviceId ?? undefined);
      const itemId = typeof e.itemId === "string" ? e.itemId : undefined;
      const made = appendEvent(service, org.orgId, { type, source: "client", v: 2, actorUserId: user.userId, actorDeviceId: deviceId, reqNonce: nonce, vaultId, itemId, meta }, e.auditLabel);
      return { clientEventId: typeof e.clientEventId === "string" ? e.clientEventId : null, eventId: made.eventId };
    });
    return json({ events }, 201, nonce ? { "x-audit-sign": org.orgId } : {});
  });

  // ---- a lying service ----

  r.add("POST", "/__control/orgs/{orgId}/audit", (ctx) => {
    const log = auditLogOf(service, ctx.params.orgId!);
    const body = obj(ctx.body);
    const at = (seq: unknown) => {
      const i = log.events.findIndex((e) => e.seq === seq);
      if (i < 0) throw new HttpError(404, "NOT_FOUND", "No such event");
      return i;
    };
    switch (body.mode) {
      case "rewrite": {
        // The event changes and every later hash is computed again: a consistent other history.
        const i = at(body.seq);
        log.events[i]!.meta = { ...log.events[i]!.meta, rewritten: true };
        rechain(log, i);
        break;
      }
      case "tamper": {
        // The event changes and keeps its old hash.
        log.events[at(body.seq)]!.meta.tampered = true;
        break;
      }
      case "truncate":
        log.events = log.events.filter((e) => e.seq <= (body.toSeq as number));
        break;
      case "expire":
        // What the retention does: the oldest events, up to `toSeq`, are gone.
        log.events = log.events.filter((e) => e.seq > (body.toSeq as number));
        break;
      case "forge": {
        // An event in a member's name that no client of theirs asked for, even naming one of their
        // requests and devices; with `signature`, a signature that is not theirs (at `signatureVersion`);
        // with `label`, someone's label; `legacy` leaves out the signing era's mark, `source` names another writer.
        const opt = (k: string) => (typeof body[k] === "string" ? (body[k] as string) : undefined);
        const e = appendEvent(
          service,
          ctx.params.orgId!,
          {
            type: opt("type") ?? "vault.access_granted",
            source: (opt("source") as AuditEvent["source"] | undefined) ?? "member",
            v: body.legacy === true ? undefined : 2,
            actorUserId: str(body, "actorUserId", 128),
            actorDeviceId: opt("actorDeviceId") ?? "forged-device",
            reqNonce: opt("reqNonce") ?? randomBytes(16).toString("base64url"),
            vaultId: opt("vaultId"),
            itemId: opt("itemId"),
            targetUserId: opt("targetUserId"),
          },
          body.label,
        );
        const version = typeof body.signatureVersion === "number" ? body.signatureVersion : 1;
        if (body.signature === true) log.signatures.set(e.eventId, { identityVersion: version, sig: randomBytes(64).toString("base64url") });
        return json({ eventId: e.eventId, seq: e.seq });
      }
      case "page":
        log.pageSize = typeof body.pageSize === "number" ? body.pageSize : 0;
        break;
      default:
        throw new HttpError(400, "VALIDATION_ERROR", "unknown mode");
    }
    return noContent();
  });
}
