import type { ServiceCore } from "../core";
import { HttpError, int, json, obj, str, type RequestContext } from "../http";
import { auditSigned, memberVault } from "../vault_access";
import { broadcast, itemView as view, type StoredVault, type VaultItem } from "../vault_world";

// The records of a vault: changes by cursor, writes one at a time or in batches, signatures.

const PAGE_MAX = 500;
const BATCH_MAX = 25;
const WRITERS = ["owner", "admin", "manager"] as const;

type WriteResult =
  | { itemId: string; status: "ok"; version: number; seq: number }
  | { itemId: string; status: "conflict"; current: Record<string, unknown> | null }
  | { itemId: string; status: "epoch_stale" | "invalid" | string; code?: string };

/** One record write, as a batch element or the body of a single write; `itemId` comes from the path for the latter. */
function applyWrite(v: StoredVault, raw: unknown, pathItemId?: string): WriteResult {
  const wr = obj(raw);
  const itemId = pathItemId ?? str(wr, "itemId", 128);
  const baseVersion = int(wr, "baseVersion");
  const version = int(wr, "version");
  const keyEpoch = int(wr, "keyEpoch");
  const blob = str(wr, "blob", 1 << 20);
  const refused = v.rejectWrites;
  if (refused) {
    if (refused.times !== undefined && --refused.times <= 0) v.rejectWrites = null;
    return { itemId, status: refused.status, ...(refused.code ? { code: refused.code } : {}) };
  }
  if (version !== baseVersion + 1 || typeof wr.deleted !== "boolean") return { itemId, status: "invalid", code: "VALIDATION_ERROR" };
  // During a rotation the records move to the new epoch; writes under the old one are still taken until the commit.
  const epochs = v.rotation ? [v.keyEpoch, v.rotation.newKeyEpoch] : [v.keyEpoch];
  if (!epochs.includes(keyEpoch)) return { itemId, status: "epoch_stale" };
  const current = v.items.get(itemId);
  if ((current?.version ?? 0) !== baseVersion) return { itemId, status: "conflict", current: current ? view(current) : null };
  if (v.dropNext === itemId) {
    // A lying service: the write is acknowledged and never kept.
    v.dropNext = null;
    return { itemId, status: "ok", version, seq: v.seq + 1 };
  }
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
}

export function registerItemRoutes(service: ServiceCore): void {
  const r = service.router;
  const w = service.vaults;
  const writable = (ctx: RequestContext) => memberVault(service, ctx, WRITERS).v;
  const changed = (v: StoredVault) => broadcast(w, v, { type: "vault.changed", vaultId: v.vaultId, seq: v.seq });
  // A record stored as deleted no longer references its files, so its objects go with it.
  const dropFiles = (v: StoredVault, results: WriteResult[]) => {
    for (const x of results) if (x.status === "ok" && v.items.get(x.itemId)?.deleted) service.objects.removeOf(v.vaultId, x.itemId);
  };

  r.add("GET", "/v1/vaults/{vaultId}/items", (ctx) => {
    const { v } = memberVault(service, ctx);
    const sinceText = ctx.query.get("since");
    let since = 0;
    if (sinceText) {
      const m = /^(\d+)\.(\d+)$/.exec(sinceText);
      if (!m) throw new HttpError(400, "VALIDATION_ERROR", "since is not a cursor");
      if (Number(m[1]) !== v.cursorGeneration) throw new HttpError(410, "CURSOR_EXPIRED", "The cursor has expired");
      since = Number(m[2]);
    }
    const limit = Math.min(PAGE_MAX, Math.max(1, Number(ctx.query.get("limit") ?? PAGE_MAX) || PAGE_MAX));
    const after = [...v.items.values()].filter((i) => i.order > since);
    // Items are mostly held in change order already: sorting every page would make a long listing quadratic.
    if (after.some((i, n) => n > 0 && after[n - 1]!.order > i.order)) after.sort((a, b) => a.order - b.order);
    const page = after.slice(0, limit);
    const last = page.length ? page[page.length - 1]!.order : since;
    return json({ items: page.map(view), nextCursor: `${v.cursorGeneration}.${last}`, hasMore: after.length > limit });
  });

  r.add("POST", "/v1/vaults/{vaultId}/items:batch", (ctx) => {
    const v = writable(ctx);
    const body = obj(ctx.body);
    // The codes engine names the list `items`, the passwords space `writes`.
    const list = body.writes ?? body.items;
    const writes = Array.isArray(list) ? (list as unknown[]) : null;
    if (!writes || writes.length === 0 || writes.length > BATCH_MAX) throw new HttpError(400, "VALIDATION_ERROR", `items must hold 1 to ${BATCH_MAX} writes`);
    const results = writes.map((raw) => applyWrite(v, raw));
    dropFiles(v, results);
    if (results.some((x) => x.status === "ok")) changed(v);
    return auditSigned(ctx, v, json({ results: results.filter((x) => x.status !== "omit") }));
  });

  r.add("PUT", "/v1/vaults/{vaultId}/items/{itemId}", (ctx) => {
    const v = writable(ctx);
    const result = applyWrite(v, ctx.body, ctx.params.itemId!);
    if (result.status === "conflict") throw new HttpError(409, "VERSION_CONFLICT", "The record changed meanwhile", { current: "current" in result ? result.current : null });
    if (result.status === "epoch_stale") throw new HttpError(409, "KEY_EPOCH_STALE", "The vault key changed", { keyEpoch: v.keyEpoch });
    if (result.status !== "ok") throw new HttpError(400, "code" in result && result.code ? result.code : "VALIDATION_ERROR", "Write refused");
    dropFiles(v, [result]);
    changed(v);
    return auditSigned(ctx, v, json(result));
  });

  r.add("PUT", "/v1/vaults/{vaultId}/items/{itemId}/signature", (ctx) => {
    const v = writable(ctx);
    const body = obj(ctx.body);
    const version = int(body, "version");
    if (body.sig === undefined || body.sig === null) throw new HttpError(400, "VALIDATION_ERROR", "sig is required");
    const item = v.items.get(ctx.params.itemId!);
    if (!item) throw new HttpError(404, "ITEM_NOT_FOUND", "No such record");
    if (item.version !== version) throw new HttpError(409, "VERSION_CONFLICT", "The record changed meanwhile", { version: item.version });
    if (item.sig !== undefined) throw new HttpError(409, "SIGNATURE_EXISTS", "This version is signed already");
    // A signature added to a stored version is a change readers pick up from their cursor.
    item.sig = body.sig;
    item.seq = item.order = ++v.seq;
    changed(v);
    return json({ itemId: item.itemId, version });
  });
}
