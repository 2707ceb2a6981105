import { createHash } from "node:crypto";
import { canonicalJson } from "../src/sdk/crypto/canonical_json";
import { activeUser } from "./account_model";
import type { ServiceCore } from "./core";
import { Router, type Reply, type RequestContext } from "./http";
import { randomIdText } from "./tokens";

// Each organisation's audit log: a hash chain of events the service appends as members act,
// the signatures members' clients add later, and the labels their clients sealed.

export interface AuditEvent {
  eventId: string;
  orgId: string;
  seq: number;
  prevHash: string;
  hash: string;
  serverTs: string;
  type: string;
  source: "member" | "client" | "server";
  v?: number;
  actorUserId?: string;
  actorDeviceId?: string;
  reqNonce?: string;
  vaultId?: string;
  itemId?: string;
  targetUserId?: string;
  meta: Record<string, unknown>;
}

export interface AuditSignature {
  identityVersion: number;
  sig: string;
}

export interface AuditLog {
  events: AuditEvent[];
  signatures: Map<string, AuditSignature>;
  labels: Map<string, unknown>;
  /** A lying service's cap on the events of one page (0: none). */
  pageSize: number;
}

export const GENESIS = Buffer.alloc(32).toString("base64url");

/** SHA-256 over the previous hash's bytes and the event's canonical JSON without its own hash. */
export function eventHash(e: Omit<AuditEvent, "hash"> & { hash?: string }): string {
  const { hash: _hash, ...rest } = e;
  return createHash("sha256").update(Buffer.from(e.prevHash, "base64url")).update(canonicalJson(rest), "utf8").digest("base64url");
}

const logs = new WeakMap<ServiceCore, Map<string, AuditLog>>();

export function auditLogOf(core: ServiceCore, orgId: string): AuditLog {
  let byOrg = logs.get(core);
  if (!byOrg) logs.set(core, (byOrg = new Map()));
  let log = byOrg.get(orgId);
  if (!log) {
    log = { events: [], signatures: new Map(), labels: new Map(), pageSize: 0 };
    byOrg.set(orgId, log);
  }
  return log;
}

export function resetAudit(core: ServiceCore): void {
  logs.get(core)?.clear();
}

export type EventFields = Partial<Pick<AuditEvent, "v" | "actorUserId" | "actorDeviceId" | "reqNonce" | "vaultId" | "itemId" | "targetUserId" | "serverTs">> & {
  type: string;
  source: AuditEvent["source"];
  meta?: Record<string, unknown>;
};

/** Appends at the head of the chain; absent members stay absent, as the hash covers what is there. */
export function appendEvent(core: ServiceCore, orgId: string, fields: EventFields, label?: unknown): AuditEvent {
  const log = auditLogOf(core, orgId);
  const last = log.events[log.events.length - 1];
  const e: Record<string, unknown> = {
    eventId: randomIdText(),
    orgId,
    seq: (last?.seq ?? 0) + 1,
    prevHash: last?.hash ?? GENESIS,
    serverTs: new Date(core.now()).toISOString(),
    meta: {},
  };
  for (const [k, val] of Object.entries(fields)) if (val !== undefined && val !== null) e[k] = val;
  const event = { ...e, hash: eventHash(e as Omit<AuditEvent, "hash">) } as AuditEvent;
  log.events.push(event);
  if (label !== undefined && label !== null && typeof label === "object") log.labels.set(event.eventId, label);
  return event;
}

/** Computes every hash again from `from` on, so the changed history is a chain of its own. */
export function rechain(log: AuditLog, from: number): void {
  for (let i = Math.max(0, from); i < log.events.length; i++) {
    const e = log.events[i]!;
    e.prevHash = i === 0 ? GENESIS : log.events[i - 1]!.hash;
    e.hash = eventHash(e);
  }
}

// ---- which requests write which events ----

interface Planned {
  orgId: string;
  events: (Omit<EventFields, "source"> & { label?: unknown })[];
}

type Planner = (core: ServiceCore, ctx: RequestContext) => Planned | null;

const obj = (x: unknown): Record<string, unknown> => (x && typeof x === "object" && !Array.isArray(x) ? (x as Record<string, unknown>) : {});
const text = (x: unknown): string | undefined => (typeof x === "string" && x !== "" ? x : undefined);

function vaultOrg(core: ServiceCore, vaultId: string | undefined): string | null {
  const v = vaultId ? core.vaults.vaults.get(vaultId) : undefined;
  return v?.orgId && core.orgs.orgs.has(v.orgId) ? v.orgId : null;
}

function itemWrite(vaultId: string, itemId: string | undefined, body: Record<string, unknown>) {
  const type = body.deleted === true ? "item.deleted" : body.baseVersion === 0 ? "item.created" : "item.updated";
  return { type, vaultId, itemId: itemId ?? text(body.itemId), label: body.auditLabel };
}

/** Decided before the handler runs, so an event of a vault or invitation that goes away still finds its organisation. */
const PLANNERS: [string, string, Planner][] = [];
const plan = (method: string, path: string, planner: Planner) => PLANNERS.push([method, path, planner]);

const onVault = (type: string, extra: (ctx: RequestContext) => Record<string, unknown> = () => ({})): Planner => (core, ctx) => {
  const vaultId = ctx.params.vaultId!;
  const orgId = vaultOrg(core, vaultId);
  return orgId ? { orgId, events: [{ type, vaultId, ...extra(ctx), label: obj(ctx.body).auditLabel }] } : null;
};
const onOrg = (type: string, extra: (ctx: RequestContext) => Record<string, unknown> = () => ({})): Planner => (core, ctx) => {
  const orgId = ctx.params.orgId!;
  return core.orgs.orgs.has(orgId) ? { orgId, events: [{ type, ...extra(ctx) }] } : null;
};
const target = (ctx: RequestContext) => ({ targetUserId: ctx.params.userId });

plan("PUT", "/v1/vaults/{vaultId}/items/{itemId}", (core, ctx) => {
  const orgId = vaultOrg(core, ctx.params.vaultId);
  return orgId ? { orgId, events: [itemWrite(ctx.params.vaultId!, ctx.params.itemId, obj(ctx.body))] } : null;
});
plan("POST", "/v1/vaults/{vaultId}/items:batch", (core, ctx) => {
  const orgId = vaultOrg(core, ctx.params.vaultId);
  const body = obj(ctx.body);
  const list = Array.isArray(body.writes) ? body.writes : Array.isArray(body.items) ? body.items : [];
  return orgId ? { orgId, events: list.map((w) => itemWrite(ctx.params.vaultId!, undefined, obj(w))) } : null;
});
plan("POST", "/v1/vaults/{vaultId}/items/{itemId}/service-rotated", onVault("item.service_rotated", (ctx) => ({ itemId: ctx.params.itemId })));
plan("POST", "/v1/vaults/{vaultId}/items/{itemId}/share-links", onVault("share.created", (ctx) => ({ itemId: ctx.params.itemId })));
plan("DELETE", "/v1/vaults/{vaultId}/share-links/{shareId}", onVault("share.revoked"));
plan("PUT", "/v1/vaults/{vaultId}/members/{userId}", onVault("vault.access_granted", target));
plan("PUT", "/v1/vaults/{vaultId}/pending-members/{userId}", onVault("vault.access_granted", target));
plan("PATCH", "/v1/vaults/{vaultId}/members/{userId}", onVault("vault.role_changed", (ctx) => ({ ...target(ctx), meta: { role: obj(ctx.body).role } })));
plan("DELETE", "/v1/vaults/{vaultId}/members/{userId}", onVault("vault.access_removed", target));
plan("DELETE", "/v1/vaults/{vaultId}/pending-members/{userId}", onVault("vault.access_removed", target));
plan("POST", "/v1/vaults/{vaultId}/rotations/{rotationId}/commit", onVault("vault.key_rotated"));
plan("PUT", "/v1/vaults/{vaultId}/manifest", onVault("vault.policy_changed"));
plan("PATCH", "/v1/vaults/{vaultId}", onVault("vault.renamed"));
plan("POST", "/v1/vaults/{vaultId}/owner", onVault("vault.owner_transferred", (ctx) => ({ targetUserId: text(obj(ctx.body).userId) })));
plan("DELETE", "/v1/vaults/{vaultId}", onVault("vault.deleted"));
plan("POST", "/v1/vaults", (core, ctx) => {
  const body = obj(ctx.body);
  const orgId = text(body.orgId);
  if (!orgId || !core.orgs.orgs.has(orgId)) return null;
  const privateFolderOf = text(body.privateFolderOf);
  return { orgId, events: [{ type: "vault.created", vaultId: text(body.vaultId), label: body.auditLabel, ...(privateFolderOf ? { meta: { privateFolderOf } } : {}) }] };
});
plan("POST", "/v1/orgs/{orgId}/invitations", onOrg("member.invited", (ctx) => ({ meta: { role: obj(ctx.body).orgRole ?? "member" } })));
plan("POST", "/v1/invitations/{inviteId}/accept", (core, ctx) => {
  for (const org of core.orgs.orgs.values()) if (org.invitations.has(ctx.params.inviteId!)) return { orgId: org.orgId, events: [{ type: "member.joined" }] };
  return null;
});
plan("PATCH", "/v1/orgs/{orgId}/members/{userId}", onOrg("member.org_role_changed", (ctx) => ({ ...target(ctx), meta: { orgRole: obj(ctx.body).orgRole } })));
plan("POST", "/v1/orgs/{orgId}/members/{userId}/revoke", onOrg("member.revoked", target));
plan("DELETE", "/v1/orgs/{orgId}/members/{userId}", onOrg("member.revoked", target));
plan("POST", "/v1/orgs/{orgId}/leave", onOrg("member.left"));
plan("GET", "/v1/orgs/{orgId}/members/{userId}/space-identity", onOrg("member.space_identity_viewed", target));
plan("PUT", "/v1/orgs/{orgId}/policy/two-factor", onOrg("org.policy_changed"));
plan("PATCH", "/v1/orgs/{orgId}/rotation-policy", onOrg("org.rotation_policy_changed", (ctx) => ({ meta: { rotationIntervalDays: obj(ctx.body).rotationIntervalDays } })));
plan("POST", "/v1/orgs/{orgId}/vault-admins/reconcile", onOrg("org.vault_admins_reconciled"));

// The routes' own path syntax finds the planner and its parameters; the handler only hands it back.
const planRouter = new Router();
for (const [method, path, planner] of PLANNERS) planRouter.add(method, path, () => ({ status: 200, body: planner }));

function plannedFor(core: ServiceCore, ctx: RequestContext): Planned | null {
  const found = planRouter.find(ctx.method, ctx.path);
  if (!found.handler) return null;
  const planner = (found.handler(ctx) as Reply).body as Planner;
  return planner(core, { ...ctx, params: found.params });
}

/**
 * Around every request: what it did goes into its organisation's log once it succeeded, as a
 * member's event of the signing era, and the answer asks the caller's client to sign it.
 */
export async function auditAround(core: ServiceCore, ctx: RequestContext, next: () => Promise<Reply>): Promise<Reply> {
  let planned: Planned | null = null;
  let actor: { userId: string; deviceId: string | undefined; platform: string | undefined } | null = null;
  try {
    planned = plannedFor(core, ctx);
    if (planned) {
      const { session, user } = activeUser(core, ctx);
      actor = { userId: user.userId, deviceId: text(ctx.headers["x-device-id"]) ?? session.deviceId ?? undefined, platform: session.clientType ?? undefined };
    }
  } catch {
    // The handler refuses such a request itself; nothing is logged for it.
    planned = null;
  }
  const reply = await next();
  if (!planned || !actor || reply.status >= 300) return reply;
  const nonce = text(ctx.headers["x-audit-nonce"]);
  for (const { label, meta, ...fields } of planned.events) {
    appendEvent(core, planned.orgId, { ...fields, source: "member", v: 2, actorUserId: actor.userId, actorDeviceId: actor.deviceId, reqNonce: nonce, meta: { ...(actor.platform ? { platform: actor.platform } : {}), ...(meta ?? {}) } }, label);
  }
  if (!nonce) return reply;
  return { ...reply, headers: { ...(reply.headers ?? {}), "x-audit-sign": planned.orgId } };
}
