import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";
import { HttpError, int, json, noContent, obj, str, type RequestContext } from "./http";
import type { Service } from "./service";
import type { UserRecord } from "./state";
import { authenticate, randomToken } from "./tokens";

const PAGE_MAX = 500;
const TICKET_TTL_MS = 60_000;

export interface VaultItem {
  itemId: string;
  version: number;
  seq: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: unknown;
  /** Change order behind the cursor; equals `seq` unless a hostile answer forged `seq`. */
  order: number;
}

export interface StoredVault {
  vaultId: string;
  ownerId: string;
  type: string;
  keyEpoch: number;
  wrappedVaultKey: string;
  manifest: string | null;
  manifestSig: string | null;
  nameBlob: string | null;
  orgId: string | null;
  seq: number;
  items: Map<string, VaultItem>;
  /** Earlier versions, so that a hostile answer can replay one. */
  history: Map<string, VaultItem[]>;
  /** Set by the control API: the next accepted write of this item is stored with `deleted` flipped. */
  relabelNext: string | null;
  /** Set by the control API: every write is answered with this per-write status. */
  rejectWrites: { status: string; code?: string } | null;
  /** Part of every cursor; the control API bumps it to expire the cursors issued so far. */
  cursorGeneration: number;
}

interface VaultWorld {
  vaults: Map<string, StoredVault>;
  tickets: Map<string, { userId: string; expiresAt: number }>;
  sockets: Map<string, Set<WebSocket>>;
}

const worlds = new WeakMap<Service, VaultWorld>();

export function vaultWorld(service: Service): VaultWorld {
  let w = worlds.get(service);
  if (!w) {
    w = { vaults: new Map(), tickets: new Map(), sockets: new Map() };
    worlds.set(service, w);
  }
  return w;
}

function newVault(v: Omit<StoredVault, "seq" | "items" | "history" | "relabelNext" | "rejectWrites" | "cursorGeneration">): StoredVault {
  return { ...v, seq: 0, items: new Map(), history: new Map(), relabelNext: null, rejectWrites: null, cursorGeneration: 0 };
}

/** The personal vault comes from the account's first keys. */
function ensurePersonal(w: VaultWorld, user: UserRecord): void {
  const pv = (user.bootstrap as { personalVault?: Record<string, string> } | null)?.personalVault;
  if (!pv?.vaultId || w.vaults.has(pv.vaultId)) return;
  w.vaults.set(
    pv.vaultId,
    newVault({
      vaultId: pv.vaultId,
      ownerId: user.userId,
      type: "personal",
      keyEpoch: 1,
      wrappedVaultKey: pv.wrappedVaultKey ?? "",
      manifest: pv.manifest ?? null,
      manifestSig: pv.manifestSig ?? null,
      nameBlob: null,
      orgId: null,
    }),
  );
}

const view = (i: VaultItem) => {
  const out: Record<string, unknown> = { itemId: i.itemId, version: i.version, seq: i.seq, keyEpoch: i.keyEpoch, deleted: i.deleted, blob: i.blob };
  if (i.sig !== undefined) out.sig = i.sig;
  return out;
};

function broadcast(w: VaultWorld, userId: string, event: unknown): void {
  const text = JSON.stringify(event);
  for (const s of w.sockets.get(userId) ?? []) if (s.readyState === 1) s.send(text);
}

export function registerVaultRoutes(service: Service): void {
  const r = service.router;
  const st = service.state;
  const w = vaultWorld(service);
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

  r.add("POST", "/v1/ws-ticket", (ctx) => {
    const u = user(ctx);
    const ticket = randomToken();
    w.tickets.set(ticket, { userId: u.userId, expiresAt: service.now() + TICKET_TTL_MS });
    return json({ ticket });
  });

  // ---- control: a service that lies, for the client's integrity checks ----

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
      default:
        throw new HttpError(400, "VALIDATION_ERROR", "Unknown mode");
    }
    v.items.set(itemId, forged);
    broadcast(w, v.ownerId, { type: "vault.changed", vaultId: v.vaultId, seq: order });
    return noContent();
  });

  r.add("POST", "/__control/vaults/{vaultId}/reject", (ctx) => {
    const v = controlled(ctx);
    const body = obj(ctx.body ?? {});
    v.rejectWrites = typeof body.status === "string" ? { status: body.status, ...(typeof body.code === "string" ? { code: body.code } : {}) } : null;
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

/** The realtime socket at /v1/ws?ticket=…: one use per ticket, pings answered with a pong. */
export function attachRealtime(service: Service, server: Server): void {
  const w = vaultWorld(service);
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const ticket = url.searchParams.get("ticket") ?? "";
    const held = w.tickets.get(ticket);
    w.tickets.delete(ticket);
    if (url.pathname !== "/v1/ws" || !held || held.expiresAt <= service.now()) {
      socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const set = w.sockets.get(held.userId) ?? new Set();
      set.add(ws);
      w.sockets.set(held.userId, set);
      ws.on("message", (data) => {
        try {
          if ((JSON.parse(String(data)) as { action?: unknown }).action === "ping") ws.send(JSON.stringify({ type: "pong" }));
        } catch {
          /* not JSON: ignored */
        }
      });
      ws.on("close", () => set.delete(ws));
    });
  });
  // Upgraded sockets leave the server's own bookkeeping, so closing it must end them here.
  const close = server.close.bind(server);
  server.close = ((done?: (err?: Error) => void) => {
    for (const set of w.sockets.values()) for (const s of set) s.terminate();
    wss.close();
    return close(done);
  }) as Server["close"];
}
