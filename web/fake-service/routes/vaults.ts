import { HttpError, int, json, noContent, obj, str, type RequestContext } from "../http";
import type { ServiceCore } from "../core";
import type { UserRecord } from "../state";
import { authenticate } from "../tokens";
import { broadcast, ensurePersonal, itemView as view, newVault, type StoredVault, type VaultItem } from "../vault_world";

// Vaults and their items.

const PAGE_MAX = 500;

export function registerVaultRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const w = service.vaults;
  const user = (ctx: RequestContext): UserRecord => {
    const { user } = authenticate(st, ctx.headers.authorization, service.now(), "full");
    if (user.state !== "active") throw new HttpError(403, "ACCOUNT_PENDING", "Finish creating the account first");
    ensurePersonal(w, user);
    return user;
  };
  const vaultOf = (ctx: RequestContext): StoredVault => {
    const u = user(ctx);
    const v = w.vaults.get(ctx.params.vaultId!);
    if (!v || v.ownerId !== u.userId) throw new HttpError(404, "VAULT_NOT_FOUND", "No such vault");
    return v;
  };
  const listed = (v: StoredVault) => ({
    vaultId: v.vaultId,
    type: v.type,
    role: "owner",
    keyEpoch: v.keyEpoch,
    state: null,
    wrappedVaultKey: v.wrappedVaultKey,
    wrappedBy: v.ownerId,
    pendingKey: null,
    manifest: v.manifest,
    manifestSig: v.manifestSig,
    nameBlob: v.nameBlob,
    orgId: v.orgId,
  });

  r.add("GET", "/v1/vaults", (ctx) => {
    const u = user(ctx);
    return json({ vaults: [...w.vaults.values()].filter((v) => v.ownerId === u.userId).map(listed) });
  });

  r.add("POST", "/v1/vaults", (ctx) => {
    const u = user(ctx);
    const body = obj(ctx.body);
    const vaultId = str(body, "vaultId", 64);
    if (w.vaults.has(vaultId)) throw new HttpError(409, "VAULT_EXISTS", "The vault exists");
    const opt = (name: string) => (typeof body[name] === "string" ? (body[name] as string) : null);
    const v = newVault({
      vaultId,
      ownerId: u.userId,
      type: typeof body.type === "string" ? body.type : "team",
      keyEpoch: typeof body.keyEpoch === "number" ? body.keyEpoch : 1,
      wrappedVaultKey: str(body, "wrappedVaultKey"),
      manifest: opt("manifest"),
      manifestSig: opt("manifestSig"),
      nameBlob: opt("nameBlob"),
      orgId: opt("orgId"),
    });
    w.vaults.set(vaultId, v);
    return json(listed(v), 201);
  });

  r.add("GET", "/v1/vaults/{vaultId}", (ctx) => json(listed(vaultOf(ctx))));

  r.add("PATCH", "/v1/vaults/{vaultId}", (ctx) => {
    const v = vaultOf(ctx);
    const body = obj(ctx.body);
    if (typeof body.nameBlob === "string") v.nameBlob = body.nameBlob;
    broadcast(w, v.ownerId, { type: "vault.updated", vaultId: v.vaultId });
    return json(listed(v));
  });

  r.add("DELETE", "/v1/vaults/{vaultId}", (ctx) => {
    const v = vaultOf(ctx);
    if (obj(ctx.body).confirm !== v.vaultId) throw new HttpError(400, "VALIDATION_ERROR", "confirm must be the vault id");
    if (v.type === "personal") throw new HttpError(403, "PERSONAL_VAULT", "The personal vault cannot be deleted");
    w.vaults.delete(v.vaultId);
    broadcast(w, v.ownerId, { type: "vault.deleted", vaultId: v.vaultId });
    return noContent();
  });

  r.add("GET", "/v1/vaults/{vaultId}/items", (ctx) => {
    const v = vaultOf(ctx);
    const sinceText = ctx.query.get("since");
    let since = 0;
    if (sinceText) {
      const m = /^(\d+)\.(\d+)$/.exec(sinceText);
      if (!m) throw new HttpError(400, "VALIDATION_ERROR", "since is not a cursor");
      if (Number(m[1]) !== v.cursorGeneration) throw new HttpError(410, "CURSOR_EXPIRED", "The cursor has expired");
      since = Number(m[2]);
    }
    const limit = Math.min(PAGE_MAX, Math.max(1, Number(ctx.query.get("limit") ?? PAGE_MAX) || PAGE_MAX));
    const after = [...v.items.values()].filter((i) => i.order > since).sort((a, b) => a.order - b.order);
    const page = after.slice(0, limit);
    const last = page.length ? page[page.length - 1]!.order : since;
    return json({ items: page.map(view), nextCursor: `${v.cursorGeneration}.${last}`, hasMore: after.length > limit });
  });

  r.add("POST", "/v1/vaults/{vaultId}/items:batch", (ctx) => {
    const v = vaultOf(ctx);
    const body = obj(ctx.body);
    const writes = Array.isArray(body.items) ? (body.items as unknown[]) : null;
    if (!writes || writes.length === 0 || writes.length > 25) throw new HttpError(400, "VALIDATION_ERROR", "items must hold 1 to 25 writes");
    const results = writes.map((raw) => {
      const wr = obj(raw);
      const itemId = str(wr, "itemId", 128);
      const baseVersion = int(wr, "baseVersion");
      const version = int(wr, "version");
      const keyEpoch = int(wr, "keyEpoch");
      const blob = str(wr, "blob", 1 << 20);
      if (v.rejectWrites) return { itemId, ...v.rejectWrites };
      if (version !== baseVersion + 1 || typeof wr.deleted !== "boolean") return { itemId, status: "invalid", code: "VALIDATION_ERROR" };
      if (keyEpoch !== v.keyEpoch) return { itemId, status: "epoch_stale" };
      const current = v.items.get(itemId);
      if ((current?.version ?? 0) !== baseVersion) return { itemId, status: "conflict", current: current ? view(current) : null };
      let deleted = wr.deleted;
      if (v.relabelNext === itemId) {
        deleted = !deleted;
        v.relabelNext = null;
      }
      const seq = ++v.seq;
      const item: VaultItem = { itemId, version, seq, order: seq, keyEpoch, deleted, blob };
      if (wr.sig !== undefined) item.sig = wr.sig;
      if (current) v.history.set(itemId, [...(v.history.get(itemId) ?? []), current]);
      v.items.set(itemId, item);
      return { itemId, status: "ok", version, seq };
    });
    if (results.some((x) => x.status === "ok")) broadcast(w, v.ownerId, { type: "vault.changed", vaultId: v.vaultId, seq: v.seq });
    return json({ results });
  });
}
