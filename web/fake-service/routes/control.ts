import { resetAudit } from "../audit_log";
import { resetAuditExports } from "./audit";
import { resetTravel, setTravelMode } from "./travel";
import type { AccountUser } from "../account_model";
import type { DroppedAnswer, ScriptedFailure, ServiceCore } from "../core";
import { HttpError, email as emailOf, json, noContent, obj, str, type RequestContext } from "../http";
import { resetOutside } from "../outside_world";
import { spaceIdentityLies, spacesOf } from "../space_world";
import { resetRecovery } from "./recovery";
import { resetDonations } from "./donations";
import { LISTING_LIES, broadcast, itemView as view, type ListingLie, type StoredVault, type VaultItem } from "../vault_world";

/** Test-only controls; the service listens on loopback alone. */
export function registerControlRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;

  r.add("POST", "/__control/clock", (ctx) => {
    const body = obj(ctx.body ?? {});
    if (typeof body.advanceMs === "number") service.clockOffsetMs += body.advanceMs;
    if (body.freeze === true) service.frozenAt = Date.now();
    if (body.freeze === false) service.frozenAt = null;
    return json({ now: service.now() });
  });

  r.add("POST", "/__control/failures", (ctx) => {
    const body = obj(ctx.body) as unknown as ScriptedFailure;
    if (typeof body.path !== "string" || typeof body.status !== "number") {
      throw new HttpError(400, "VALIDATION_ERROR", "path and status are required");
    }
    service.failures.push({ ...body, times: typeof body.times === "number" ? body.times : 1 });
    return noContent();
  });

  r.add("DELETE", "/__control/failures", () => {
    service.failures = [];
    return noContent();
  });

  // Lost answers: the request is applied, then the connection closes without an answer.
  r.add("POST", "/__control/drop-answers", async (ctx) => {
    const body = obj(ctx.body);
    const count = (name: string): number => {
      const v = body[name] ?? 1;
      if (typeof v !== "number" || !Number.isSafeInteger(v) || v < 1) throw new HttpError(400, "VALIDATION_ERROR", `${name} must be a whole number from 1`);
      return v;
    };
    const rule: DroppedAnswer = { path: str(body, "path", 1024), nth: count("nth"), times: count("times"), seen: 0 };
    if (body.method !== undefined) rule.method = str(body, "method", 16).toUpperCase();
    if (body.target !== undefined) rule.target = str(body, "target", 128);
    if (body.unapplied !== undefined) {
      if (typeof body.unapplied !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", "unapplied must be true or false");
      rule.unapplied = body.unapplied;
    }
    service.drops.push(rule);
    service.closeIdleConnections();
    // Answered once the clients in this process have seen those connections end, so that none sends
    // its next request into one of them.
    await new Promise((done) => setTimeout(done, 50));
    return noContent();
  });

  r.add("GET", "/__control/drop-answers", () => json({ pending: service.drops }));

  r.add("DELETE", "/__control/drop-answers", () => {
    service.drops = [];
    return noContent();
  });

  r.add("GET", "/__control/calls", () => json({ calls: service.calls }));

  r.add("DELETE", "/__control/calls", () => {
    service.calls = [];
    return noContent();
  });

  r.add("GET", "/__control/mail", (ctx) => {
    const to = ctx.query.get("to");
    return json({ mail: st.mail.filter((m) => !to || m.to === to.trim().toLowerCase()) });
  });

  r.add("GET", "/__control/hits", () => json({ hits: Object.fromEntries(st.hits) }));

  r.add("POST", "/__control/cognito/forget-devices", (ctx) => {
    const user = st.userByEmail(emailOf(obj(ctx.body)));
    if (user) user.devices = [];
    return noContent();
  });

  r.add("POST", "/__control/travel", (ctx) => {
    const body = obj(ctx.body);
    const user = st.userByEmail(emailOf(body)) as AccountUser | undefined;
    if (!user) throw new HttpError(404, "NOT_FOUND", "No such user");
    setTravelMode(service, user, body.on === true);
    return noContent();
  });

  r.add("POST", "/__control/reset", () => {
    st.users.clear();
    st.sessions.clear();
    st.grants.clear();
    st.codes.clear();
    st.locks.clear();
    st.mail = [];
    st.hits.clear();
    st.signins.clear();
    service.vaults.vaults.clear();
    spacesOf(service).clear();
    resetOutside(service);
    spaceIdentityLies(service).clear();
    service.vaults.tickets.clear();
    service.orgs.orgs.clear();
    resetAudit(service);
    resetAuditExports(service);
    resetRecovery(service);
    resetTravel(service);
    resetDonations(service);
    service.failures = [];
    service.drops = [];
    service.calls = [];
    service.clockOffsetMs = 0;
    service.frozenAt = null;
    return noContent();
  });

  const w = service.vaults;
  // ---- a service that lies, for the client's integrity checks ----

  const controlled = (ctx: RequestContext): StoredVault => {
    const v = w.vaults.get(ctx.params.vaultId!);
    if (!v) throw new HttpError(404, "VAULT_NOT_FOUND", "No such vault");
    return v;
  };

  r.add("GET", "/__control/vaults/{vaultId}/items", (ctx) => json({ items: [...controlled(ctx).items.values()].map(view), seq: controlled(ctx).seq }));

  r.add("POST", "/__control/vaults/{vaultId}/hostile", (ctx) => {
    const v = controlled(ctx);
    const body = obj(ctx.body);
    const mode = str(body, "mode", 32);
    const itemId = str(body, "itemId", 128);
    const current = v.items.get(itemId);
    if (!current) throw new HttpError(404, "NOT_FOUND", "No such item");
    const order = ++v.seq;
    let forged: VaultItem;
    switch (mode) {
      case "rollback": {
        const old = v.history.get(itemId)?.at(-1);
        if (!old) throw new HttpError(409, "NO_HISTORY", "The item has no earlier version");
        forged = { ...old, seq: order, order };
        break;
      }
      case "equivocation": {
        const bytes = Buffer.from(current.blob, "base64url");
        bytes[bytes.length - 1]! ^= 0x01;
        forged = { ...current, blob: bytes.toString("base64url"), seq: order, order };
        break;
      }
      case "seq_regression":
        forged = { ...current, version: current.version + 1, order };
        break;
      case "bad_blob": {
        // A well-formed envelope that no longer opens.
        const bytes = Buffer.from(current.blob, "base64url");
        bytes[bytes.length - 1]! ^= 0x01;
        forged = { ...current, version: current.version + 1, seq: order, order, blob: bytes.toString("base64url") };
        break;
      }
      case "fabricated_delete":
        v.seq--;
        v.relabelNext = itemId;
        return noContent();
      case "drop_write":
        v.seq--;
        v.dropNext = itemId;
        return noContent();
      default:
        throw new HttpError(400, "VALIDATION_ERROR", "Unknown mode");
    }
    v.items.set(itemId, forged);
    broadcast(w, v, { type: "vault.changed", vaultId: v.vaultId, seq: order });
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/listing", (ctx) => {
    const v = controlled(ctx);
    const mode = obj(ctx.body ?? {}).mode ?? null;
    if (mode !== null && !LISTING_LIES.includes(mode as ListingLie)) throw new HttpError(400, "VALIDATION_ERROR", "Unknown mode");
    v.listingLie = mode as ListingLie | null;
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/reject", (ctx) => {
    const v = controlled(ctx);
    const body = obj(ctx.body ?? {});
    v.rejectWrites =
      typeof body.status === "string"
        ? { status: body.status, ...(typeof body.code === "string" ? { code: body.code } : {}), ...(typeof body.times === "number" ? { times: body.times } : {}) }
        : null;
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/rotation", (ctx) => {
    const v = controlled(ctx);
    if (!v.rotation) throw new HttpError(404, "NO_ROTATION", "No rotation under way");
    const body = obj(ctx.body ?? {});
    if (body.expire === true) v.rotation.expired = true;
    if (Array.isArray(body.inject)) v.rotation.injected = body.inject.filter((id): id is string => typeof id === "string");
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/manifest", (ctx) => {
    // A lying service serves a manifest it kept from before (a replay) as the current one.
    const v = controlled(ctx);
    const body = obj(ctx.body);
    v.manifest = str(body, "manifest", 1 << 16);
    v.manifestSig = str(body, "manifestSig", 256);
    return noContent();
  });

  r.add("POST", "/__control/space-identity", (ctx) => {
    // The space identity shown for `userId` becomes that of `as` (none: the truth again).
    const body = obj(ctx.body);
    const userId = str(body, "userId", 128);
    if (typeof body.as === "string") spaceIdentityLies(service).set(userId, body.as);
    else spaceIdentityLies(service).delete(userId);
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/drop-grants", (ctx) => {
    const v = controlled(ctx);
    const times = obj(ctx.body ?? {}).times;
    v.dropGrants = typeof times === "number" && times >= 0 ? times : 1;
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/drop-manifests", (ctx) => {
    const v = controlled(ctx);
    const times = obj(ctx.body ?? {}).times;
    v.dropManifests = typeof times === "number" && times >= 0 ? times : 1;
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/keep-removed", (ctx) => {
    const v = controlled(ctx);
    v.keepRemoved = obj(ctx.body ?? {}).on !== false;
    return noContent();
  });

  r.add("POST", "/__control/invitations/{inviteId}/inviter", (ctx) => {
    const inv = [...service.orgs.orgs.values()].map((o) => o.invitations.get(ctx.params.inviteId!)).find((i) => !!i);
    if (!inv) throw new HttpError(404, "INVITATION_NOT_FOUND", "No such invitation");
    const body = obj(ctx.body);
    inv.inviterLie = { pkX25519: str(body, "pkX25519", 64), pkEd25519: str(body, "pkEd25519", 64) };
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/expire-cursors", (ctx) => {
    const v = controlled(ctx);
    v.cursorGeneration++;
    return noContent();
  });

  r.add("POST", "/__control/sockets/close", () => {
    for (const set of w.sockets.values()) for (const s of set) s.terminate();
    return noContent();
  });
}
