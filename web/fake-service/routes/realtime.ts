import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer } from "ws";
import { activeUser } from "../account_model";
import type { ServiceCore } from "../core";
import { json } from "../http";
import { randomToken } from "../tokens";

// The realtime socket and its one-use tickets.

const TICKET_TTL_MS = 60_000;

export function registerRealtimeRoutes(service: ServiceCore): void {
  const w = service.vaults;
  service.router.add("POST", "/v1/ws-ticket", (ctx) => {
    const u = activeUser(service, ctx).user;
    const ticket = randomToken();
    w.tickets.set(ticket, { userId: u.userId, expiresAt: service.now() + TICKET_TTL_MS });
    return json({ ticket });
  });
}

/** The realtime socket at /v1?ticket=… (the websocket base and "/v1", as the desktop client opens it): one use per ticket, pings answered with a pong. */
export function attachRealtime(service: ServiceCore, server: Server): void {
  const w = service.vaults;
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const ticket = url.searchParams.get("ticket") ?? "";
    const held = w.tickets.get(ticket);
    w.tickets.delete(ticket);
    if (url.pathname !== "/v1" || !held || held.expiresAt <= service.now()) {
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
