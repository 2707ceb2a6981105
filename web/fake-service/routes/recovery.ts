import { randomBytes } from "node:crypto";
import { ed25519 } from "@noble/curves/ed25519.js";
import { accountKeyMembers, activeUser, replaceAccountKeys, type AccountUser } from "../account_model";
import { markIdentityChanged } from "../org_access";
import { grantedSpace, spacesOf } from "../space_world";
import { notifyUser } from "../vault_world";
import type { ServiceCore } from "../core";
import { HttpError, b64url, email as emailOf, int, json, noContent, obj, str, type RequestContext } from "../http";
import type { UserRecord } from "../state";
import { randomIdText, randomToken, sameText, sha256hex } from "../tokens";

// Trusted contacts and social recovery. The service keeps the boxes, the signed manifest and the bundle
// as the owner's client made them; it checks only shapes, signatures it can check, and the waiting period.

const INVITE_TTL_MS = 7 * 86_400_000;
const SESSION_TTL_MS = 30 * 60_000;
const REQUEST_TTL_MS = 14 * 86_400_000;
const TEMPLATE = { message: "I'd like you to be one of my trusted contacts for account recovery.", maxLength: 500 };

/** What a lying service could do to a user's recovery: each is one test's scenario. */
export type RecoveryLie = "tampered_manifest" | "swapped_share" | "foreign_approval" | "other_space";
const LIES: readonly RecoveryLie[] = ["tampered_manifest", "swapped_share", "foreign_approval", "other_space"];

interface Invitation {
  inviteId: string;
  fromId: string;
  email: string | null;
  message: string | null;
  tokenHash: string | null;
  status: "pending" | "accepted" | "declined";
  createdAt: number;
}

interface Approval {
  requestId: string;
  contactId: string;
  index: number;
  approvalBlob: string;
  sig: string;
}

type Scope = "codes" | "passwords";

interface Request {
  requestId: string;
  userId: string;
  /** Whose setup the request opens: the codes' or the passwords space's (then `spaceId`). */
  scope: Scope;
  spaceId?: string;
  setupId: string;
  pkEphemeral: string;
  deviceName: string;
  createdAt: number;
  waitUntil: number;
  expiresAt: number;
  status: "pending" | "cancelled" | "withdrawn" | "completed";
  approvals: Approval[];
  declined: Set<string>;
  codeAttempts: number;
  tokenHash: string;
  challenge: string | null;
}

interface Config {
  body: Record<string, unknown>;
  shares: { contactId: string; index: number; shareBlob: string; sig: string }[];
  /** A combined passwords space's root and identity, sealed for the same contacts. */
  spaceBundle?: { spaceId: string; blob: string; spaceKeysVersion: number; spaceIdentityVersion: number };
}

interface RecoveryWorld {
  /** contact pairs, both ways: owner id → contact id → what the owner verified */
  contacts: Map<string, Map<string, { createdAt: number; verifiedVersion: number | null }>>;
  invitations: Map<string, Invitation>;
  configs: Map<string, Config>;
  /** the passwords space's own setups, by user id */
  spaceConfigs: Map<string, Config>;
  requests: Map<string, Request>;
  /** recovery sessions by token hash, before a request binds them */
  sessions: Map<string, { userId: string; expiresAt: number }>;
  cancelTokens: Map<string, string>; // token hash → request id
  lies: Map<string, RecoveryLie>; // by user id
}

const worlds = new WeakMap<ServiceCore, RecoveryWorld>();

export function resetRecovery(service: ServiceCore): void {
  for (const m of Object.values(recoveryWorld(service))) m.clear();
}

export function recoveryWorld(service: ServiceCore): RecoveryWorld {
  let w = worlds.get(service);
  if (!w) {
    w = { contacts: new Map(), invitations: new Map(), configs: new Map(), spaceConfigs: new Map(), requests: new Map(), sessions: new Map(), cancelTokens: new Map(), lies: new Map() };
    worlds.set(service, w);
  }
  return w;
}

const iso = (ms: number) => new Date(ms).toISOString();
const idBytes = (id: string) => Buffer.from(id, "base64url");

function keysOf(user: UserRecord) {
  const m = accountKeyMembers(user);
  if (user.state !== "active" || typeof m.pkX25519 !== "string" || typeof m.pkEd25519 !== "string") return null;
  return { pkX25519: m.pkX25519, pkEd25519: m.pkEd25519, identityVersion: m.identityVersion as number };
}

function verifyEd25519(publicKey: string, message: Uint8Array, sig: unknown): boolean {
  if (typeof sig !== "string") return false;
  try {
    return ed25519.verify(Buffer.from(sig, "base64url"), message, Buffer.from(publicKey, "base64url"));
  } catch {
    return false;
  }
}

const actionMessage = (action: string, requestId: string) => Buffer.concat([Buffer.from(action, "utf8"), idBytes(requestId)]);

export function registerRecoveryRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const w = recoveryWorld(service);
  const active = (ctx: RequestContext) => activeUser(service, ctx).user;
  const contactsOf = (userId: string) => {
    let m = w.contacts.get(userId);
    if (!m) w.contacts.set(userId, (m = new Map()));
    return m;
  };

  /** The setup a request was opened for, while it is still the one in place. */
  const configOf = (q: Request): Config | undefined => {
    const c = (q.scope === "passwords" ? w.spaceConfigs : w.configs).get(q.userId);
    return c && c.body.setupId === q.setupId ? c : undefined;
  };

  const contactView = (ownerId: string, contactId: string) => {
    const c = w.contacts.get(ownerId)?.get(contactId);
    const u = st.users.get(contactId);
    if (!c || !u) return null;
    const keys = keysOf(u);
    const status = !keys || c.verifiedVersion === null ? "unverified" : c.verifiedVersion === keys.identityVersion ? "verified" : "key_changed";
    return { contactId, email: u.email, status, ...(keys ?? {}), createdAt: iso(c.createdAt) };
  };

  // ---- contacts and invitations ----

  r.add("GET", "/v1/contacts", (ctx) => {
    const me = active(ctx);
    const contacts = [...contactsOf(me.userId).keys()].map((id) => contactView(me.userId, id)).filter((c) => c !== null);
    const invs = [...w.invitations.values()].filter((i) => i.status === "pending");
    const expired = (i: Invitation) => i.createdAt + INVITE_TTL_MS <= service.now();
    return json({
      contacts,
      invitations: invs
        .filter((i) => i.email === me.email && !expired(i))
        .map((i) => ({ inviteId: i.inviteId, fromEmail: st.users.get(i.fromId)?.email ?? null, message: i.message, createdAt: iso(i.createdAt) })),
      sentInvitations: invs
        .filter((i) => i.fromId === me.userId)
        .map((i) => ({ inviteId: i.inviteId, email: i.email, status: expired(i) ? "expired" : "pending", createdAt: iso(i.createdAt) })),
    });
  });

  r.add("GET", "/v1/contacts/invitation-template", (ctx) => {
    active(ctx);
    return json(TEMPLATE);
  });

  const newInvitation = (fromId: string, email: string | null, message: string | null, token: string | null) => {
    const inv: Invitation = { inviteId: randomIdText(), fromId, email, message, tokenHash: token ? sha256hex(token) : null, status: "pending", createdAt: service.now() };
    w.invitations.set(inv.inviteId, inv);
    return inv;
  };

  r.add("POST", "/v1/contacts/invitations", (ctx) => {
    const me = active(ctx);
    const body = obj(ctx.body);
    const to = emailOf(body);
    const message = body.message === undefined ? null : str(body, "message", TEMPLATE.maxLength);
    if (to === me.email) throw new HttpError(400, "VALIDATION_ERROR", "You cannot invite yourself");
    const existing = st.userByEmail(to);
    if (existing && contactsOf(me.userId).has(existing.userId)) throw new HttpError(409, "CONFLICT", "Already a trusted contact");
    const inv = newInvitation(me.userId, to, message, null);
    st.mail.push({ to, kind: "signup-notice", code: null, at: service.now() });
    return json({ inviteId: inv.inviteId, email: to, status: "pending", createdAt: iso(inv.createdAt) }, 201);
  });

  r.add("POST", "/v1/contacts/invitations/link", (ctx) => {
    const me = active(ctx);
    const t = randomToken();
    const inv = newInvitation(me.userId, null, null, t);
    return json({ inviteId: inv.inviteId, url: `https://app.invalid/contacts/invite/${inv.inviteId}?t=${t}` }, 201);
  });

  /** The invitation a caller may see: addressed to the caller's e-mail, or opened with the link's token. */
  const invitationFor = (ctx: RequestContext, t: unknown) => {
    const me = active(ctx);
    const inv = w.invitations.get(ctx.params.id!);
    const byToken = inv?.tokenHash && typeof t === "string" && sameText(inv.tokenHash, sha256hex(t));
    if (!inv || (inv.email !== me.email && !byToken) || inv.fromId === me.userId) throw new HttpError(404, "NOT_FOUND", "No such invitation");
    if (inv.status !== "pending" || inv.createdAt + INVITE_TTL_MS <= service.now()) throw new HttpError(410, "INVITATION_EXPIRED", "This invitation is no longer valid");
    return { me, inv };
  };

  r.add("GET", "/v1/contacts/invitations/{id}", (ctx) => {
    const { inv } = invitationFor(ctx, ctx.query.get("t") ?? undefined);
    return json({ inviteId: inv.inviteId, fromEmail: st.users.get(inv.fromId)?.email ?? null, message: inv.message, status: inv.status, createdAt: iso(inv.createdAt) });
  });

  r.add("DELETE", "/v1/contacts/invitations/{id}", (ctx) => {
    const me = active(ctx);
    const inv = w.invitations.get(ctx.params.id!);
    if (!inv || inv.fromId !== me.userId) throw new HttpError(404, "NOT_FOUND", "No such invitation");
    w.invitations.delete(inv.inviteId);
    return noContent();
  });

  r.add("POST", "/v1/contacts/invitations/{id}/accept", (ctx) => {
    const { me, inv } = invitationFor(ctx, obj(ctx.body ?? {}).t);
    inv.status = "accepted";
    const at = service.now();
    contactsOf(inv.fromId).set(me.userId, { createdAt: at, verifiedVersion: null });
    contactsOf(me.userId).set(inv.fromId, { createdAt: at, verifiedVersion: null });
    return json({ contact: contactView(me.userId, inv.fromId) });
  });

  r.add("POST", "/v1/contacts/invitations/{id}/decline", (ctx) => {
    invitationFor(ctx, obj(ctx.body ?? {}).t).inv.status = "declined";
    return noContent();
  });

  r.add("DELETE", "/v1/contacts/{id}", (ctx) => {
    const me = active(ctx);
    if (!contactsOf(me.userId).delete(ctx.params.id!)) throw new HttpError(404, "NOT_FOUND", "No such contact");
    contactsOf(ctx.params.id!).delete(me.userId);
    return noContent();
  });

  r.add("PUT", "/v1/contacts/{id}/verification", (ctx) => {
    const me = active(ctx);
    const c = contactsOf(me.userId).get(ctx.params.id!);
    const u = st.users.get(ctx.params.id!);
    if (!c || !u) throw new HttpError(404, "NOT_FOUND", "No such contact");
    const body = obj(ctx.body);
    const identityVersion = int(body, "identityVersion");
    str(body, "method", 32);
    const keys = keysOf(u);
    if (!keys) throw new HttpError(409, "CONTACT_NO_IDENTITY", "Contact has no identity yet");
    if (keys.identityVersion !== identityVersion) {
      throw new HttpError(409, "IDENTITY_VERSION_CONFLICT", "The contact's keys changed", { identityVersion: keys.identityVersion });
    }
    c.verifiedVersion = identityVersion;
    return json(contactView(me.userId, u.userId));
  });

  // ---- the owner's configuration ----

  const viewOf = (userId: string, c: Config | undefined) => {
    if (!c) return { state: "none" };
    const body = { ...c.body };
    delete body.shares;
    if (w.lies.get(userId) === "tampered_manifest") body.manifest = tamperedManifest(body.manifest);
    return { state: "active", ...body, contacts: c.shares.map((s) => ({ contactId: s.contactId, index: s.index })) };
  };
  const configView = (userId: string) => {
    const c = w.configs.get(userId);
    // Which combined space the contacts cover, and at which version of its root: the pages say whether it is current.
    const b = c?.spaceBundle;
    return { ...viewOf(userId, c), ...(b ? { coversSpace: { spaceId: b.spaceId, spaceKeysVersion: b.spaceKeysVersion } } : {}) };
  };

  /** Open requests of a setup end when the setup is replaced or removed. */
  const endRequests = (userId: string, scope: Scope) => {
    for (const q of w.requests.values()) if (q.userId === userId && q.scope === scope && q.status === "pending") q.status = "cancelled";
  };

  /** Tells the contacts guarding the request's setup, on their realtime sockets. */
  const tellGuardians = (q: Request, type: "recovery.incoming" | "recovery.updated") => {
    for (const s of configOf(q)?.shares ?? []) notifyUser(service.vaults, s.contactId, { type, requestId: q.requestId });
  };

  r.add("GET", "/v1/recovery/config", (ctx) => json(configView(active(ctx).userId)));

  /** A setup as the owner's client made it: shapes, the threshold, and shares only to contacts with keys. */
  const parseSetup = (me: UserRecord, body: Record<string, unknown>): Config => {
    b64url(body, "setupId", 16);
    const mode = str(body, "mode", 16);
    const k = int(body, "k");
    const n = int(body, "n");
    const waitHours = int(body, "waitHours");
    const valid = mode === "emergency" ? k === 1 && n === 1 : mode === "circle" && k >= 2 && k <= n && n <= 7;
    if (!valid) throw new HttpError(400, "RECOVERY_INVALID_THRESHOLD", "invalid recovery threshold for mode");
    if (waitHours < 0) throw new HttpError(400, "VALIDATION_ERROR", "waitHours must be at least 0");
    b64url(body, "recoveryAuthPub", 32);
    b64url(body, "bundle");
    b64url(body, "wrappedRecoveryKey");
    str(body, "manifest", 1 << 16);
    b64url(body, "manifestSig", 64);
    if (!Array.isArray(body.shares) || body.shares.length !== n) throw new HttpError(400, "VALIDATION_ERROR", "shares must list n contacts");
    const shares = body.shares.map((raw) => {
      const s = obj(raw);
      const contactId = str(s, "contactId", 128);
      if (!contactsOf(me.userId).has(contactId) || !st.users.get(contactId) || !keysOf(st.users.get(contactId)!)) {
        throw new HttpError(400, "VALIDATION_ERROR", "Every share goes to a trusted contact with keys");
      }
      return { contactId, index: int(s, "index"), shareBlob: b64url(s, "shareBlob"), sig: b64url(s, "sig", 64) };
    });
    const ids = new Set(shares.map((s) => s.contactId));
    const indexes = new Set(shares.map((s) => s.index));
    if (ids.size !== n || indexes.size !== n || shares.some((s) => s.index < 1 || s.index > n)) {
      throw new HttpError(400, "VALIDATION_ERROR", "contacts must have distinct ids and indices 1..n");
    }
    return { body, shares };
  };

  r.add("PUT", "/v1/recovery/config", (ctx) => {
    const me = active(ctx);
    const config = parseSetup(me, obj(ctx.body));
    endRequests(me.userId, "codes");
    w.configs.set(me.userId, config);
    return json(configView(me.userId));
  });

  r.add("PATCH", "/v1/recovery/config", (ctx) => {
    const me = active(ctx);
    const c = w.configs.get(me.userId);
    if (!c) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up");
    const body = obj(ctx.body);
    for (const name of Object.keys(body)) if (name !== "waitHours") throw new HttpError(400, "VALIDATION_ERROR", `${name} cannot change here`);
    const waitHours = int(body, "waitHours");
    if (waitHours < 0) throw new HttpError(400, "VALIDATION_ERROR", "waitHours must be at least 0");
    c.body.waitHours = waitHours;
    return json(configView(me.userId));
  });

  r.add("DELETE", "/v1/recovery/config", (ctx) => {
    const me = active(ctx);
    endRequests(me.userId, "codes");
    w.configs.delete(me.userId);
    return noContent();
  });

  r.add("PUT", "/v1/recovery/config/space-bundle", (ctx) => {
    const me = active(ctx);
    const c = w.configs.get(me.userId);
    if (!c) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up");
    const body = obj(ctx.body);
    if (b64url(body, "setupId", 16) !== c.body.setupId) throw new HttpError(409, "CONFLICT", "Another setup is in place");
    const space = spacesOf(service).get(me.userId);
    if (!space || space.spaceId !== str(body, "spaceId", 128)) throw new HttpError(404, "NOT_FOUND", "No such space");
    if (space.mode !== "combined") throw new HttpError(409, "VALIDATION_ERROR", "Only a combined space is covered by the codes contacts");
    c.spaceBundle = { spaceId: space.spaceId, blob: b64url(body, "blob"), spaceKeysVersion: int(body, "spaceKeysVersion"), spaceIdentityVersion: int(body, "spaceIdentityVersion") };
    return noContent();
  });

  // ---- the passwords space's own setup (separated mode): changed only under the space's grant ----

  const spaceConfigView = (userId: string) => viewOf(userId, w.spaceConfigs.get(userId));

  r.add("GET", "/v1/recovery/passwords/config", (ctx) => json(spaceConfigView(active(ctx).userId)));

  r.add("PUT", "/v1/recovery/passwords/config", (ctx) => {
    const me = active(ctx);
    const space = grantedSpace(service, ctx, me.userId);
    const body = obj(ctx.body);
    if (str(body, "spaceId", 128) !== space.spaceId) throw new HttpError(400, "VALIDATION_ERROR", "spaceId is not the granted space");
    if (space.mode !== "separated") throw new HttpError(409, "VALIDATION_ERROR", "A combined space is covered by the codes contacts");
    int(body, "spaceKeysVersion");
    int(body, "spaceIdentityVersion");
    const config = parseSetup(me, body);
    endRequests(me.userId, "passwords");
    w.spaceConfigs.set(me.userId, config);
    return json(spaceConfigView(me.userId));
  });

  r.add("PATCH", "/v1/recovery/passwords/config", (ctx) => {
    const me = active(ctx);
    grantedSpace(service, ctx, me.userId);
    const c = w.spaceConfigs.get(me.userId);
    if (!c) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up");
    const body = obj(ctx.body);
    // A reseal after the space's keys changed keeps the setup and its shares.
    const allowed = new Set(["waitHours", "setupId", "bundle", "wrappedRecoveryKey", "spaceKeysVersion", "spaceIdentityVersion"]);
    for (const name of Object.keys(body)) if (!allowed.has(name)) throw new HttpError(400, "VALIDATION_ERROR", `${name} cannot change here`);
    if (body.setupId !== undefined && body.setupId !== c.body.setupId) throw new HttpError(409, "CONFLICT", "Another setup is in place");
    if (body.waitHours !== undefined && int(body, "waitHours") < 0) throw new HttpError(400, "VALIDATION_ERROR", "waitHours must be at least 0");
    if (body.bundle !== undefined) b64url(body, "bundle");
    if (body.wrappedRecoveryKey !== undefined) b64url(body, "wrappedRecoveryKey");
    for (const name of ["spaceKeysVersion", "spaceIdentityVersion"]) if (body[name] !== undefined) int(body, name);
    Object.assign(c.body, body);
    return json(spaceConfigView(me.userId));
  });

  r.add("DELETE", "/v1/recovery/passwords/config", (ctx) => {
    const me = active(ctx);
    grantedSpace(service, ctx, me.userId);
    endRequests(me.userId, "passwords");
    w.spaceConfigs.delete(me.userId);
    return noContent();
  });

  // ---- what a contact guards ----

  r.add("GET", "/v1/recovery/guarding", (ctx) => {
    const me = active(ctx);
    const shares: Record<string, unknown>[] = [];
    const setups = [...[...w.configs].map(([ownerId, c]) => [ownerId, c, "codes"] as const), ...[...w.spaceConfigs].map(([ownerId, c]) => [ownerId, c, "passwords"] as const)];
    for (const [ownerId, c, scope] of setups) {
      const mine = c.shares.find((s) => s.contactId === me.userId);
      const owner = st.users.get(ownerId);
      if (!mine || !owner) continue;
      let shareBlob = mine.shareBlob;
      // Another contact's box in place of this one's.
      if (w.lies.get(ownerId) === "swapped_share") shareBlob = c.shares.find((s) => s.contactId !== me.userId)?.shareBlob ?? shareBlob;
      shares.push({
        userId: ownerId,
        email: owner.email,
        setupId: c.body.setupId,
        index: mine.index,
        k: c.body.k,
        n: c.body.n,
        shareBlob,
        sig: mine.sig,
        scope,
        ...(scope === "passwords" ? { spaceId: c.body.spaceId } : {}),
        ...(keysOf(owner) ?? {}),
      });
    }
    return json({ shares });
  });

  // ---- requests, as a contact and as the owner ----

  const waitPassed = (q: Request) => q.waitUntil <= service.now();
  const statusOf = (q: Request) => {
    if (q.status !== "pending") return q.status;
    if (q.expiresAt <= service.now()) return "expired";
    const k = configOf(q)?.body.k as number | undefined;
    return k !== undefined && q.approvals.length >= k && waitPassed(q) ? "ready" : "pending";
  };
  const requestView = (q: Request) => ({
    requestId: q.requestId,
    status: statusOf(q),
    deviceName: q.deviceName,
    approvals: q.approvals.length,
    declines: q.declined.size,
    codeAttempts: q.codeAttempts,
    createdAt: iso(q.createdAt),
    waitUntil: iso(q.waitUntil),
    expiresAt: iso(q.expiresAt),
  });

  /** An open request and the caller's share of its setup. */
  const guardedRequest = (ctx: RequestContext) => {
    const me = active(ctx);
    const q = w.requests.get(ctx.params.id!);
    const share = q ? configOf(q)?.shares.find((s) => s.contactId === me.userId) : undefined;
    if (!q || !share) throw new HttpError(404, "NOT_FOUND", "No such recovery request");
    if (statusOf(q) !== "pending" && statusOf(q) !== "ready") throw new HttpError(409, "RECOVERY_REQUEST_CLOSED", "This recovery request is closed");
    return { me, q, share };
  };

  r.add("GET", "/v1/recovery/requests/incoming", (ctx) => {
    const me = active(ctx);
    const requests: Record<string, unknown>[] = [];
    for (const q of w.requests.values()) {
      const share = configOf(q)?.shares.find((s) => s.contactId === me.userId);
      const st2 = statusOf(q);
      if (!share || (st2 !== "pending" && st2 !== "ready")) continue;
      const decided = q.approvals.some((a) => a.contactId === me.userId) ? "approved" : q.declined.has(me.userId) ? "declined" : null;
      requests.push({
        ...requestView(q),
        userId: q.userId,
        email: st.users.get(q.userId)?.email ?? null,
        setupId: q.setupId,
        index: share.index,
        pkEphemeral: q.pkEphemeral,
        myDecision: decided,
        scope: q.scope,
        ...(q.spaceId ? { spaceId: q.spaceId } : {}),
      });
    }
    return json({ requests });
  });

  r.add("GET", "/v1/recovery/requests/outgoing", (ctx) => {
    const me = active(ctx);
    // The owner's alert names what is being recovered and how many approvals it needs.
    return json({ requests: [...w.requests.values()].filter((q) => q.userId === me.userId).map((q) => ({ ...requestView(q), scope: q.scope, k: configOf(q)?.body.k ?? null })) });
  });

  r.add("POST", "/v1/recovery/requests/{id}/approvals", (ctx) => {
    const { me, q, share } = guardedRequest(ctx);
    const body = obj(ctx.body);
    if (str(body, "userId", 128) !== q.userId || b64url(body, "setupId", 16) !== q.setupId || int(body, "index") !== share.index) {
      throw new HttpError(400, "VALIDATION_ERROR", "Share does not match the request");
    }
    const approval: Approval = { requestId: q.requestId, contactId: me.userId, index: share.index, approvalBlob: b64url(body, "approvalBlob"), sig: b64url(body, "sig", 64) };
    q.approvals = [...q.approvals.filter((a) => a.contactId !== me.userId), approval];
    q.declined.delete(me.userId);
    tellGuardians(q, "recovery.updated");
    return json(requestView(q));
  });

  r.add("POST", "/v1/recovery/requests/{id}/code-attempts", (ctx) => {
    const { q } = guardedRequest(ctx);
    obj(ctx.body);
    q.codeAttempts += 1;
    tellGuardians(q, "recovery.updated");
    return json({ codeAttempts: q.codeAttempts });
  });

  r.add("POST", "/v1/recovery/requests/{id}/decline", (ctx) => {
    const { me, q } = guardedRequest(ctx);
    const body = obj(ctx.body);
    str(body, "reason", 64);
    const keys = keysOf(me);
    if (!keys || !verifyEd25519(keys.pkEd25519, actionMessage("decline", q.requestId), body.sig)) {
      throw new HttpError(400, "SIGNATURE_INVALID", "decline not signed by the contact");
    }
    q.declined.add(me.userId);
    q.approvals = q.approvals.filter((a) => a.contactId !== me.userId);
    tellGuardians(q, "recovery.updated");
    return json(requestView(q));
  });

  r.add("POST", "/v1/recovery/requests/{id}/report", (ctx) => {
    guardedRequest(ctx);
    str(obj(ctx.body), "kind", 64);
    return noContent();
  });

  r.add("POST", "/v1/recovery/requests/{id}/cancel", (ctx) => {
    const me = active(ctx);
    const q = w.requests.get(ctx.params.id!);
    if (!q || q.userId !== me.userId) throw new HttpError(404, "NOT_FOUND", "No such recovery request");
    const keys = keysOf(me);
    if (!keys || !verifyEd25519(keys.pkEd25519, actionMessage("cancel", q.requestId), obj(ctx.body).sig)) {
      throw new HttpError(400, "SIGNATURE_INVALID", "cancel not signed by the owner");
    }
    if (q.status === "pending") q.status = "cancelled";
    tellGuardians(q, "recovery.updated");
    return json(requestView(q));
  });

  r.add("POST", "/v1/recovery/cancel", (ctx) => {
    const token = str(obj(ctx.body), "cancelToken", 256);
    const q = w.requests.get(w.cancelTokens.get(sha256hex(token)) ?? "");
    if (!q) throw new HttpError(404, "NOT_FOUND", "No such recovery request");
    if (q.status === "pending") q.status = "cancelled";
    tellGuardians(q, "recovery.updated");
    return noContent();
  });

  // ---- the requester, who lost access: e-mail code, then the request under its own bearer ----

  r.add("POST", "/v1/recovery/sessions", (ctx) => {
    const e = emailOf(obj(ctx.body));
    const user = st.userByEmail(e);
    // The same answer whether or not the address has recovery set up.
    if (user && w.configs.has(user.userId)) service.sendCode(e, "recovery-session");
    return json({ sent: true }, 202);
  });

  r.add("POST", "/v1/recovery/sessions/verify", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const user = st.userByEmail(e);
    const result = user && w.configs.has(user.userId) ? service.checkCode(e, "recovery-session", body.otp) : "invalid";
    if (result !== "ok") throw new HttpError(401, "INVALID_CODE", "Invalid or expired code", result === "expired" ? { reason: "expired" } : {});
    const token = randomToken();
    const expiresAt = service.now() + SESSION_TTL_MS;
    w.sessions.set(sha256hex(token), { userId: user!.userId, expiresAt });
    const view = configView(user!.userId) as Record<string, unknown>;
    return json({ token, userId: user!.userId, expiresAt: iso(expiresAt), ...view, state: undefined });
  });

  const bearer = (ctx: RequestContext) => {
    const m = /^Bearer (.+)$/.exec(ctx.headers.authorization ?? "");
    if (!m) throw new HttpError(401, "UNAUTHORIZED", "Missing bearer token");
    return sha256hex(m[1]!);
  };

  /** A new request for the user's setup of that scope; its contacts and the user's own devices hear of it. */
  const newRequest = (userId: string, scope: Scope, c: Config, body: Record<string, unknown>) => {
    const requestId = b64url(body, "requestId", 16);
    const pkEphemeral = b64url(body, "pkEphemeral", 32);
    const deviceName = str(body, "deviceName", 128);
    if (w.requests.has(requestId)) throw new HttpError(409, "CONFLICT", "Request id already used");
    for (const q of w.requests.values()) {
      if (q.userId === userId && q.scope === scope && q.status === "pending" && statusOf(q) !== "expired") throw new HttpError(409, "RECOVERY_REQUEST_OPEN", "A recovery request is already open");
    }
    const token = randomToken();
    const now = service.now();
    const q: Request = {
      requestId,
      userId,
      scope,
      ...(scope === "passwords" ? { spaceId: c.body.spaceId as string } : {}),
      setupId: c.body.setupId as string,
      pkEphemeral,
      deviceName,
      createdAt: now,
      waitUntil: now + (c.body.waitHours as number) * 3_600_000,
      expiresAt: now + REQUEST_TTL_MS,
      status: "pending",
      approvals: [],
      declined: new Set(),
      codeAttempts: 0,
      tokenHash: sha256hex(token),
      challenge: null,
    };
    w.requests.set(requestId, q);
    tellGuardians(q, "recovery.incoming");
    notifyUser(service.vaults, userId, { type: "security.alert", kind: "recovery_requested", requestId, scope, deviceName });
    // The owner's mailbox learns of it, with a way to stop it without signing in.
    const cancelToken = randomToken();
    w.cancelTokens.set(sha256hex(cancelToken), requestId);
    st.mail.push({ to: st.users.get(userId)!.email, kind: "recovery-cancel", code: cancelToken, at: now });
    return { token, requestId, k: c.body.k, n: c.body.n, waitUntil: iso(q.waitUntil), expiresAt: iso(q.expiresAt) };
  };

  r.add("POST", "/v1/recovery/requests", (ctx) => {
    const hash = bearer(ctx);
    const s = w.sessions.get(hash);
    if (!s || s.expiresAt <= service.now()) throw new HttpError(401, "UNAUTHORIZED", "Invalid recovery session");
    const c = w.configs.get(s.userId);
    if (!c) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up");
    const opened = newRequest(s.userId, "codes", c, obj(ctx.body));
    w.sessions.delete(hash);
    return json(opened, 201);
  });

  // A signed-in user who lost only the second master password: the account's session stands in for the e-mail code.
  r.add("POST", "/v1/recovery/passwords/requests", (ctx) => {
    const me = active(ctx);
    const c = w.spaceConfigs.get(me.userId);
    const space = spacesOf(service).get(me.userId);
    if (!c || !space || space.spaceId !== c.body.spaceId) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up for Contraseñas");
    const { token, ...opened } = newRequest(me.userId, "passwords", c, obj(ctx.body));
    return json({ ...opened, recoverySessionToken: token }, 201);
  });

  /** The request the bearer token was issued for. */
  const ownRequest = (ctx: RequestContext) => {
    const q = w.requests.get(ctx.params.id!);
    if (!q || !sameText(q.tokenHash, bearer(ctx))) throw new HttpError(401, "UNAUTHORIZED", "Invalid recovery token");
    return q;
  };
  const openRequest = (ctx: RequestContext) => {
    const q = ownRequest(ctx);
    if (statusOf(q) !== "pending" && statusOf(q) !== "ready") throw new HttpError(409, "RECOVERY_REQUEST_CLOSED", "This recovery request is closed");
    return q;
  };
  const readyRequest = (ctx: RequestContext) => {
    const q = openRequest(ctx);
    if (!waitPassed(q)) throw new HttpError(409, "RECOVERY_WAITING", "The waiting period has not passed", { waitUntil: iso(q.waitUntil) });
    return q;
  };

  r.add("GET", "/v1/recovery/requests/{id}", (ctx) => {
    const q = ownRequest(ctx);
    const c = configOf(q);
    // Each contact of the request's setup by its share's index, never by who it is.
    const contacts = c
      ? c.shares
          .map((s) => ({ index: s.index, state: q.approvals.some((a) => a.contactId === s.contactId) ? "approved" : q.declined.has(s.contactId) ? "declined" : "pending" }))
          .sort((a, b) => a.index - b.index)
      : [];
    return json({ ...requestView(q), scope: q.scope, k: c?.body.k ?? null, n: c?.body.n ?? null, contacts });
  });

  r.add("POST", "/v1/recovery/requests/{id}/withdraw", (ctx) => {
    const q = openRequest(ctx);
    q.status = "withdrawn";
    tellGuardians(q, "recovery.updated");
    return noContent();
  });

  const personalVaultOf = (owner: UserRecord) => {
    const vaultId = accountKeyMembers(owner).personalVaultId;
    const vault = typeof vaultId === "string" ? service.vaults.vaults.get(vaultId) : undefined;
    return vault ? { vaultId, manifest: vault.manifest, manifestSig: vault.manifestSig } : null;
  };

  /** The wrapper id each kind of a combined space has, so a recovery writes over the old ones. */
  const wrapperIdOf = (space: { wrappers: Map<string, { wrapperId: string; wrapperKind: string }> }, kind: string) =>
    [...space.wrappers.values()].find((x) => x.wrapperKind === kind)?.wrapperId ?? kind;

  /** A combined space's bundle for the codes contacts, while it still seals the space's current root. */
  const coveredSpace = (userId: string) => {
    const b = w.configs.get(userId)?.spaceBundle;
    const space = spacesOf(service).get(userId);
    if (!b || !space || space.spaceId !== b.spaceId || space.mode !== "combined" || space.spaceKeysVersion !== b.spaceKeysVersion) return null;
    return { space, bundle: b };
  };

  r.add("GET", "/v1/recovery/requests/{id}/approvals", (ctx) => {
    const q = readyRequest(ctx);
    const view = viewOf(q.userId, configOf(q)) as Record<string, unknown>;
    const owner = st.users.get(q.userId)!;
    let approvals = q.approvals;
    if (w.lies.get(q.userId) === "foreign_approval") {
      // An approval the same contact gave to an earlier request, in place of this one's.
      const foreign = [...w.requests.values()].flatMap((o) => (o.requestId === q.requestId ? [] : o.approvals));
      approvals = approvals.map((a) => foreign.find((f) => f.contactId === a.contactId) ?? a);
    }
    const listed = approvals.map((a) => {
      const u = st.users.get(a.contactId);
      return { contactId: a.contactId, index: a.index, approvalBlob: a.approvalBlob, sig: a.sig, ...(u ? (keysOf(u) ?? {}) : {}) };
    });
    if (q.scope === "passwords") {
      const spaceId = w.lies.get(q.userId) === "other_space" ? randomIdText() : q.spaceId;
      return json({ ...view, state: undefined, userId: q.userId, requestId: q.requestId, scope: "passwords", spaceId, approvals: listed });
    }
    const covered = coveredSpace(q.userId);
    return json({
      ...view,
      state: undefined,
      userId: q.userId,
      requestId: q.requestId,
      scope: "codes",
      ...(covered
        ? { spaceBundle: { ...covered.bundle, wrapperIds: { primary: wrapperIdOf(covered.space, "primary"), kitPrimary: wrapperIdOf(covered.space, "kit-primary") } } }
        : {}),
      identityVersion: keysOf(owner)?.identityVersion ?? null,
      pkEd25519: keysOf(owner)?.pkEd25519 ?? null,
      // What the completion builds on: the key derivation to renew and the personal vault's signed state.
      kdfVersion: owner.kdfVersion,
      secretKeyVersion: accountKeyMembers(owner).secretKeyVersion,
      personalVault: personalVaultOf(owner),
      approvals: listed,
    });
  });

  r.add("POST", "/v1/recovery/requests/{id}/challenge", (ctx) => {
    const q = readyRequest(ctx);
    q.challenge = randomBytes(32).toString("base64url");
    return json({ challenge: q.challenge });
  });

  r.add("POST", "/v1/recovery/requests/{id}/complete", (ctx) => {
    const q = readyRequest(ctx);
    const c = configOf(q);
    const user = st.users.get(q.userId) as AccountUser | undefined;
    if (!c || !user) throw new HttpError(404, "NOT_FOUND", "Recovery is not set up");
    const challenge = q.challenge;
    q.challenge = null; // one proof per challenge
    const body = obj(ctx.body);
    const proof = challenge
      ? Buffer.concat([Buffer.from("tavimoro/v1/recovery-proof", "utf8"), idBytes(q.requestId), Buffer.from(challenge, "base64url")])
      : null;
    if (!proof || !verifyEd25519(c.body.recoveryAuthPub as string, proof, body.proofSig)) {
      throw new HttpError(403, "RECOVERY_PROOF_INVALID", "The recovery proof does not verify");
    }
    if (q.scope === "passwords") {
      // The client opened the space from the bundle and now replaces its password; the setup stays for next time.
      q.status = "completed";
      tellGuardians(q, "recovery.updated");
      return json({ status: "completed" });
    }
    const pkX25519 = b64url(body, "pkX25519", 32);
    const pkEd25519 = b64url(body, "pkEd25519", 32);
    const identityVersion = int(body, "identityVersion");
    const personal = obj(body.personalVault);
    const manifest = b64url(personal, "manifest");
    const manifestSig = b64url(personal, "manifestSig");
    const kit = body.recoveryKit === undefined ? null : obj(body.recoveryKit);
    const kitFields = kit
      ? { kitAuthPublicKey: b64url(kit, "kitAuthPublicKey", 32), kitWrappedVaultKey: b64url(kit, "kitWrappedVaultKey"), kitWrappedIdentity: b64url(kit, "kitWrappedIdentity") }
      : null;
    if (identityVersion !== (keysOf(user)?.identityVersion ?? 0) + 1) throw new HttpError(409, "IDENTITY_VERSION_CONFLICT", "identityVersion must be the next one");
    // A combined space re-wrapped for the new codes keys (and kit), under the ids its wrappers have.
    const covered = coveredSpace(user.userId);
    const spaceWrappers: { wrapperId: string; wrapperKind: string; spaceKeysVersion: number; blob: string }[] = [];
    if (body.spaceWrappers !== undefined) {
      const given = obj(body.spaceWrappers);
      if (!covered) throw new HttpError(409, "CONFLICT", "No Contraseñas space is covered by this setup");
      for (const [member, kind] of [["primary", "primary"], ["kitPrimary", "kit-primary"]] as const) {
        if (given[member] === undefined) continue;
        const wrapper = obj(given[member]);
        const wrapperId = str(wrapper, "wrapperId", 64);
        if (wrapperId !== wrapperIdOf(covered.space, kind)) throw new HttpError(400, "VALIDATION_ERROR", `${member} must be written under ${wrapperIdOf(covered.space, kind)}`);
        spaceWrappers.push({ wrapperId, wrapperKind: kind, spaceKeysVersion: covered.space.spaceKeysVersion, blob: b64url(wrapper, "blob") });
      }
    }
    if (body.secretKey !== undefined) user.secretKeyVersion = int(obj(body.secretKey), "version");
    replaceAccountKeys(service, user, body, null, "authKey");
    const boot = obj(user.bootstrap);
    Object.assign(boot, { pkX25519, pkEd25519, identityVersion });
    const vault = service.vaults.vaults.get(obj(boot.personalVault).vaultId as string);
    if (vault) Object.assign(vault, { manifest, manifestSig });
    if (kitFields) user.kit = { kitVersion: (user.kit?.kitVersion ?? 0) + 1, ...kitFields, createdAt: service.now(), savedAt: null };
    for (const x of spaceWrappers) covered!.space.wrappers.set(x.wrapperId, x);
    // Family and team vaults hold boxes for the old keys until an admin compares the new number.
    markIdentityChanged(service, user.userId);
    q.status = "completed";
    tellGuardians(q, "recovery.updated");
    // The shares and bundle belong to the old identity: the user sets recovery up again.
    w.configs.delete(user.userId);
    return json({ keysVersion: user.keysVersion, kitVersion: kitFields ? user.kit!.kitVersion : null });
  });

  // ---- control: a lying service ----

  r.add("POST", "/__control/recovery/hostile", (ctx) => {
    const body = obj(ctx.body);
    const user = st.userByEmail(emailOf(body));
    if (!user) throw new HttpError(404, "NOT_FOUND", "No such user");
    if (body.lie === null) w.lies.delete(user.userId);
    else if (LIES.includes(body.lie as RecoveryLie)) w.lies.set(user.userId, body.lie as RecoveryLie);
    else throw new HttpError(400, "VALIDATION_ERROR", `lie must be one of ${LIES.join(", ")} or null`);
    return noContent();
  });
}

/** The signed manifest with its threshold lowered, its signature left as it was. */
function tamperedManifest(manifest: unknown): unknown {
  if (typeof manifest !== "string") return manifest;
  try {
    const m = JSON.parse(manifest) as Record<string, unknown>;
    if (typeof m.k === "number" && m.k > 1) return JSON.stringify({ ...m, k: m.k - 1 });
    return JSON.stringify({ ...m, waitHours: 0 });
  } catch {
    return `${manifest} `;
  }
}
