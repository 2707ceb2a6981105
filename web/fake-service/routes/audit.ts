import { randomBytes } from "node:crypto";
import { activeUser } from "../account_model";
import { GENESIS, appendEvent, auditAround, auditLogOf, eventHash, rechain, type AuditEvent } from "../audit_log";
import type { ServiceCore } from "../core";
import { HttpError, int, json, noContent, obj, str, type RequestContext } from "../http";
import { memberOrg } from "../org_access";
import { ADMIN_ORG_ROLES } from "../org_world";

// The organisation's audit log: reading it in pages, the caller's events awaiting a signature,
// signatures, and the events a client reports (a code copied or shown).

const PAGE_DEFAULT = 100;
const PAGE_MAX = 500;
const BATCH_MAX = 100;
const EXPORT_TTL_MS = 10 * 60_000;
const CSV_COLUMNS = ["seq", "serverTs", "type", "source", "actorUserId", "actorDeviceId", "vaultId", "itemId", "targetUserId", "hash"] as const;
const CLIENT_TYPES = ["item.code_copied", "item.code_revealed", "item.secret_revealed", "item.autofilled", "export.performed"];

interface AuditExportFile {
  orgId: string;
  by: string;
  token: string;
  format: "csv" | "json";
  content: string;
  expiresAt: number;
}

const exportFiles = new WeakMap<ServiceCore, Map<string, AuditExportFile>>();
const exportUrls = new WeakMap<ServiceCore, string | null>();
/** How many more reads of an export answer "pending" before it is ready. */
const exportWaits = new WeakMap<ServiceCore, number>();

function exportsOf(service: ServiceCore): Map<string, AuditExportFile> {
  let m = exportFiles.get(service);
  if (!m) exportFiles.set(service, (m = new Map()));
  return m;
}

/** Forgets the exports and the lying export address. */
export function resetAuditExports(service: ServiceCore): void {
  exportFiles.delete(service);
  exportUrls.delete(service);
  exportWaits.delete(service);
}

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

  const headOf = (e: AuditEvent | undefined) => (e ? { seq: e.seq, eventId: e.eventId, hash: e.hash, serverTs: e.serverTs } : null);

  r.add("GET", "/v1/orgs/{orgId}/audit/heads", (ctx) => {
    const { org, log } = member(ctx, ADMIN_ORG_ROLES);
    const retention = (org.settings as { auditRetentionDays?: unknown }).auditRetentionDays;
    return json({ head: headOf(log.events[log.events.length - 1]), tail: headOf(log.events[0]), retentionDays: typeof retention === "number" ? retention : null });
  });

  // The service's own look at its chain; clients check it themselves and only show this as a hint.
  r.add("GET", "/v1/orgs/{orgId}/audit/verify", (ctx) => {
    const { log } = member(ctx, ADMIN_ORG_ROLES);
    let brokenAtSeq: number | null = null;
    log.events.forEach((e, i) => {
      const prev = i === 0 ? (e.seq === 1 ? GENESIS : e.prevHash) : log.events[i - 1]!.hash;
      if (brokenAtSeq === null && (e.prevHash !== prev || eventHash(e) !== e.hash)) brokenAtSeq = e.seq;
    });
    return json({ valid: brokenAtSeq === null, checked: log.events.length, brokenAtSeq });
  });

  r.add("POST", "/v1/orgs/{orgId}/audit/export", (ctx) => {
    const { user, org, log } = member(ctx, ADMIN_ORG_ROLES);
    const b = obj(ctx.body);
    const format = b.format;
    if (format !== "csv" && format !== "json") throw new HttpError(400, "VALIDATION_ERROR", "format must be csv or json");
    const from = Date.parse(str(b, "from", 64));
    const to = Date.parse(str(b, "to", 64));
    if (!Number.isFinite(from) || !Number.isFinite(to) || from > to) throw new HttpError(400, "VALIDATION_ERROR", "from and to must be times in order");
    const opt = (k: string) => (typeof b[k] === "string" && b[k] ? (b[k] as string) : undefined);
    const [actor, vaultId, type] = [opt("actor"), opt("vaultId"), opt("type")];
    const events = log.events.filter((e) => {
      const at = Date.parse(e.serverTs);
      return at >= from && at <= to && (!actor || e.actorUserId === actor) && (!vaultId || e.vaultId === vaultId) && (!type || e.type === type);
    });
    const cell = (v: unknown) => {
      const t = v === undefined || v === null ? "" : String(v);
      // A cell a spreadsheet would run as a formula is quoted as text.
      const safe = /^[=+\-@\t\r]/.test(t) ? `'${t}` : t;
      return /[",\r\n]/.test(safe) ? `"${safe.replace(/"/g, '""')}"` : safe;
    };
    const content =
      format === "csv"
        ? [CSV_COLUMNS.join(","), ...events.map((e) => CSV_COLUMNS.map((c) => cell(e[c])).join(","))].join("\r\n") + "\r\n"
        : JSON.stringify({ orgId: org.orgId, events, signatures: signatureOf(log, events) });
    const exportId = randomBytes(12).toString("base64url");
    exportsOf(service).set(exportId, { orgId: org.orgId, by: user.userId, token: randomBytes(24).toString("base64url"), format, content, expiresAt: service.now() + EXPORT_TTL_MS });
    return json({ exportId, status: "ready" }, 201);
  });

  r.add("GET", "/v1/orgs/{orgId}/audit/export/{exportId}", (ctx) => {
    const { org } = member(ctx, ADMIN_ORG_ROLES);
    const made = exportsOf(service).get(ctx.params.exportId!);
    if (!made || made.orgId !== org.orgId) throw new HttpError(404, "NOT_FOUND", "No such export");
    const waits = exportWaits.get(service) ?? 0;
    if (waits > 0) {
      exportWaits.set(service, waits - 1);
      return json({ exportId: ctx.params.exportId, status: "pending" });
    }
    const url = exportUrls.get(service) ?? `http://${ctx.headers.host ?? "localhost"}/files/audit-exports/${made.token}`;
    return json({ exportId: ctx.params.exportId, status: "ready", url, expiresAt: new Date(made.expiresAt).toISOString() });
  });

  // The download address: its token is the credential, as a storage link's would be.
  r.add("GET", "/files/audit-exports/{token}", (ctx) => {
    const made = [...exportsOf(service).values()].find((x) => x.token === ctx.params.token);
    if (!made || made.expiresAt < service.now()) throw new HttpError(404, "NOT_FOUND", "No such export");
    const csv = made.format === "csv";
    return {
      status: 200,
      raw: made.content,
      headers: { "content-type": csv ? "text/csv; charset=utf-8" : "application/json", "content-disposition": `attachment; filename="bitacora.${made.format}"` },
    };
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
        // with `label`, someone's label; `legacy` leaves out the signing era's mark, `source` names another writer
        // (the service's own events may name no actor), `serverTs` dates it at a time of the service's choosing.
        const opt = (k: string) => (typeof body[k] === "string" ? (body[k] as string) : undefined);
        const e = appendEvent(
          service,
          ctx.params.orgId!,
          {
            type: opt("type") ?? "vault.access_granted",
            source: (opt("source") as AuditEvent["source"] | undefined) ?? "member",
            v: body.legacy === true ? undefined : 2,
            actorUserId: body.source === "server" && body.actorUserId === undefined ? undefined : str(body, "actorUserId", 128),
            actorDeviceId: opt("actorDeviceId") ?? "forged-device",
            reqNonce: opt("reqNonce") ?? randomBytes(16).toString("base64url"),
            vaultId: opt("vaultId"),
            itemId: opt("itemId"),
            targetUserId: opt("targetUserId"),
            serverTs: opt("serverTs"),
          },
          body.label,
        );
        const version = typeof body.signatureVersion === "number" ? body.signatureVersion : 1;
        if (body.signature === true) log.signatures.set(e.eventId, { identityVersion: version, sig: randomBytes(64).toString("base64url") });
        return json({ eventId: e.eventId, seq: e.seq });
      }
      case "export-url":
        // Answers an export with an address elsewhere, as a lying service could.
        exportUrls.set(service, typeof body.url === "string" ? body.url : null);
        break;
      case "export-pending":
        // Exports take a while: the next reads answer "pending".
        exportWaits.set(service, typeof body.reads === "number" ? body.reads : 0);
        break;
      case "page":
        log.pageSize = typeof body.pageSize === "number" ? body.pageSize : 0;
        break;
      default:
        throw new HttpError(400, "VALIDATION_ERROR", "unknown mode");
    }
    return noContent();
  });
}
