import { randomBytes } from "node:crypto";
import type { ServiceCore } from "../core";
import { HttpError, int, json, obj, str } from "../http";
import { activeUser } from "../account_model";

// Donations: the payment provider's checkout and portal pages, a monthly donation and the history.
// A checkout becomes a donation when the provider reports it paid (here a control call does).

const SETTINGS = {
  enabled: true,
  currency: "mxn",
  oneTimeTiers: [10_000, 20_000, 50_000],
  monthlyTiers: [5_000, 10_000, 20_000],
  minAmountMinor: 5_000,
  maxAmountMinor: 2_000_000,
};
const PERIOD_MS = 30 * 86_400_000;

interface Donation {
  donationId: string;
  mode: "one_time" | "monthly";
  amountMinor: number;
  createdAt: string;
}

interface Monthly {
  amountMinor: number;
  status: "active" | "past_due";
  cancelAtPeriodEnd: boolean;
  currentPeriodEnd: string;
}

interface DonationWorld {
  enabled: boolean;
  /** A hostile service may answer with any address; the front end opens only secure pages. */
  checkoutUrl: string | null;
  pending: Map<string, { userId: string; mode: Donation["mode"]; amountMinor: number }>;
  history: Map<string, Donation[]>;
  monthly: Map<string, Monthly>;
}

const worlds = new WeakMap<ServiceCore, DonationWorld>();
const fresh = (): DonationWorld => ({ enabled: true, checkoutUrl: null, pending: new Map(), history: new Map(), monthly: new Map() });

function worldOf(service: ServiceCore): DonationWorld {
  let w = worlds.get(service);
  if (!w) worlds.set(service, (w = fresh()));
  return w;
}

export function resetDonations(service: ServiceCore): void {
  worlds.set(service, fresh());
}

export function registerDonationRoutes(service: ServiceCore): void {
  const r = service.router;

  r.add("GET", "/v1/donations", (ctx) => {
    const { user } = activeUser(service, ctx);
    const w = worldOf(service);
    return json({
      settings: { ...SETTINGS, enabled: w.enabled },
      monthly: w.monthly.get(user.userId) ?? null,
      donations: [...(w.history.get(user.userId) ?? [])].reverse(),
    });
  });

  r.add("POST", "/v1/donations/checkout", (ctx) => {
    const { user } = activeUser(service, ctx);
    const w = worldOf(service);
    const body = obj(ctx.body);
    const mode = str(body, "mode", 16);
    if (mode !== "one_time" && mode !== "monthly") throw new HttpError(400, "VALIDATION_ERROR", "mode must be one_time or monthly");
    const amountMinor = int(body, "amountMinor");
    if (!w.enabled) throw new HttpError(403, "PLAN_DISABLED", "Donations are off");
    if (amountMinor < SETTINGS.minAmountMinor || amountMinor > SETTINGS.maxAmountMinor || amountMinor % 100 !== 0) {
      throw new HttpError(400, "OUT_OF_RANGE", "The amount is outside the allowed range");
    }
    if (mode === "monthly" && w.monthly.has(user.userId)) throw new HttpError(409, "ALREADY_SUBSCRIBED", "A monthly donation is active");
    const sessionId = `cs_test_${randomBytes(12).toString("hex")}`;
    w.pending.set(sessionId, { userId: user.userId, mode, amountMinor });
    return json({ sessionId, checkoutUrl: w.checkoutUrl ?? `https://checkout.stripe.com/c/pay/${sessionId}` });
  });

  r.add("POST", "/v1/donations/portal", (ctx) => {
    const { user } = activeUser(service, ctx);
    if (!worldOf(service).monthly.has(user.userId)) throw new HttpError(404, "NOT_FOUND", "No monthly donation");
    return json({ portalUrl: `https://billing.stripe.com/p/session/test_${randomBytes(8).toString("hex")}` });
  });

  r.add("POST", "/v1/donations/monthly/cancel", (ctx) => {
    const { user } = activeUser(service, ctx);
    const monthly = worldOf(service).monthly.get(user.userId);
    if (!monthly) throw new HttpError(404, "NOT_FOUND", "No monthly donation");
    monthly.cancelAtPeriodEnd = true;
    return json({ monthly });
  });

  // ---- what the payment provider would report ----

  r.add("POST", "/__control/donations/{sessionId}/paid", (ctx) => {
    const w = worldOf(service);
    const p = w.pending.get(ctx.params.sessionId!);
    if (!p) throw new HttpError(404, "NOT_FOUND", "No such checkout");
    w.pending.delete(ctx.params.sessionId!);
    const now = service.now();
    const list = w.history.get(p.userId) ?? [];
    list.push({ donationId: randomBytes(8).toString("hex"), mode: p.mode, amountMinor: p.amountMinor, createdAt: new Date(now).toISOString() });
    w.history.set(p.userId, list);
    if (p.mode === "monthly") {
      w.monthly.set(p.userId, { amountMinor: p.amountMinor, status: "active", cancelAtPeriodEnd: false, currentPeriodEnd: new Date(now + PERIOD_MS).toISOString() });
    }
    return json({ ok: true });
  });

  r.add("POST", "/__control/donations", (ctx) => {
    const body = obj(ctx.body);
    const w = worldOf(service);
    if (typeof body.enabled === "boolean") w.enabled = body.enabled;
    if (body.checkoutUrl === null || typeof body.checkoutUrl === "string") w.checkoutUrl = body.checkoutUrl as string | null;
    return json({ enabled: w.enabled, checkoutUrl: w.checkoutUrl });
  });
}
