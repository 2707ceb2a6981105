import { randomBytes } from "node:crypto";
import type { ServiceCore } from "../core";
import { HttpError, json, noContent, obj } from "../http";
import { activeUser } from "../account_model";
import { outsideOf, type MaskedAddress } from "../outside_world";

// The account service's own masked addresses: a forwarding address per site, which the relay
// forwards without keeping the message.

const ACTIVE_LIMIT = 30;
const PER_DAY = 20;
const DAY_MS = 86_400_000;

export function registerMaskedEmailRoutes(service: ServiceCore): void {
  const r = service.router;
  const mine = (userId: string): MaskedAddress[] => {
    const w = outsideOf(service);
    let list = w.masked.get(userId);
    if (!list) w.masked.set(userId, (list = []));
    return list;
  };
  const find = (userId: string, id: string | undefined): MaskedAddress => {
    const a = mine(userId).find((x) => x.id === id);
    if (!a) throw new HttpError(404, "NOT_FOUND", "No such address");
    return a;
  };
  const active = (list: MaskedAddress[]) => list.filter((a) => a.status === "active").length;

  r.add("GET", "/v1/masked-email/addresses", (ctx) => {
    const { user } = activeUser(service, ctx);
    return json({ addresses: mine(user.userId), limit: ACTIVE_LIMIT });
  });

  r.add("POST", "/v1/masked-email/addresses", (ctx) => {
    const { user } = activeUser(service, ctx);
    const body = obj(ctx.body ?? {});
    if (Object.keys(body).length > 0) throw new HttpError(400, "VALIDATION_ERROR", "The request takes no members");
    const w = outsideOf(service);
    const now = service.now();
    const today = (w.maskedToday.get(user.userId) ?? []).filter((t) => now - t < DAY_MS);
    if (today.length >= PER_DAY) throw new HttpError(429, "RATE_LIMITED", "Too many addresses today", {}, 3600);
    const list = mine(user.userId);
    if (active(list) >= ACTIVE_LIMIT) throw new HttpError(409, "MASKED_EMAIL_LIMIT", "Too many active addresses");
    const address: MaskedAddress = {
      id: randomBytes(16).toString("base64url"),
      email: `${randomBytes(6).toString("hex")}@relay.morvalen.test`,
      status: "active",
      createdAt: new Date(now).toISOString(),
    };
    list.unshift(address);
    w.maskedToday.set(user.userId, [...today, now]);
    return json({ address }, 201);
  });

  r.add("PATCH", "/v1/masked-email/addresses/{id}", (ctx) => {
    const { user } = activeUser(service, ctx);
    const a = find(user.userId, ctx.params.id);
    const status = obj(ctx.body).status;
    if (status !== "active" && status !== "paused") throw new HttpError(400, "VALIDATION_ERROR", "status must be active or paused");
    if (status === "active" && a.status !== "active" && active(mine(user.userId)) >= ACTIVE_LIMIT) throw new HttpError(409, "MASKED_EMAIL_LIMIT", "Too many active addresses");
    a.status = status;
    return json({ address: a });
  });

  r.add("DELETE", "/v1/masked-email/addresses/{id}", (ctx) => {
    const { user } = activeUser(service, ctx);
    const list = mine(user.userId);
    const a = find(user.userId, ctx.params.id);
    list.splice(list.indexOf(a), 1);
    return noContent();
  });
}
