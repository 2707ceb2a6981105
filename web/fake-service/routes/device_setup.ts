import type { SetupResult, SetupStarted, SetupView } from "../../src/sdk/api/schema";
import { activeUser } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, json, noContent, obj, str, type RequestContext } from "../http";
import type { SetupRequest } from "../state";
import { randomToken, sameText, sha256hex } from "../tokens";

// A new device waiting for a signed-in one to seal the account's Secret Key to it. The service sees
// only the new device's ephemeral key and the sealed box; a result is handed out once.

const SETUP_TTL_MS = 600_000;

export function registerDeviceSetupRoutes(service: ServiceCore): void {
  const r = service.router;
  const setups = service.state.setups;
  const iso = (ms: number) => new Date(ms).toISOString();
  const gone = () => new HttpError(404, "NOT_FOUND", "No such setup");

  const current = (id: string): SetupRequest => {
    const s = setups.get(id);
    if (!s) throw gone();
    if (s.expiresAt <= service.now()) {
      setups.delete(id);
      throw gone();
    }
    return s;
  };
  /** The new device's own setup, proved by its poll token. */
  const polled = (ctx: RequestContext): SetupRequest => {
    const s = current(ctx.params.id!);
    if (!sameText(sha256hex(str(obj(ctx.body), "pollToken", 256)), s.pollHash)) throw gone();
    return s;
  };
  /** A setup the signed-in caller may still approve. */
  const open = (ctx: RequestContext): SetupRequest => {
    activeUser(service, ctx);
    const s = current(ctx.params.id!);
    if (s.sealed) throw new HttpError(409, "SETUP_ALREADY_APPROVED", "This setup was already approved");
    return s;
  };

  r.add("POST", "/v1/device-setup", (ctx) => {
    const body = obj(ctx.body);
    const epk = b64url(body, "epk", 32);
    const platform = str(body, "platform", 64);
    const setupId = randomToken(32);
    const pollToken = randomToken(32);
    const s: SetupRequest = { setupId, epk, platform, pollHash: sha256hex(pollToken), createdAt: service.now(), expiresAt: service.now() + SETUP_TTL_MS, sealed: null, approvedBy: null };
    setups.set(setupId, s);
    const started: SetupStarted = { setupId, pollToken, expiresAt: iso(s.expiresAt) };
    return json(started, 201);
  });

  r.add("GET", "/v1/device-setup/{id}", (ctx) => {
    const s = open(ctx);
    const view: SetupView = { setupId: s.setupId, epk: s.epk, platform: s.platform, createdAt: iso(s.createdAt), expiresAt: iso(s.expiresAt) };
    return json(view);
  });

  r.add("PUT", "/v1/device-setup/{id}", (ctx) => {
    const { user } = activeUser(service, ctx);
    const s = open(ctx);
    s.sealed = b64url(obj(ctx.body), "sealed");
    s.approvedBy = user.userId;
    return json({ approved: true });
  });

  r.add("DELETE", "/v1/device-setup/{id}", (ctx) => {
    setups.delete(polled(ctx).setupId);
    return noContent();
  });

  r.add("POST", "/v1/device-setup/{id}/result", (ctx) => {
    const s = polled(ctx);
    if (!s.sealed) return json<SetupResult>({ state: "pending" });
    // Handed out once: the setup is used up.
    setups.delete(s.setupId);
    return json<SetupResult>({ state: "approved", sealed: s.sealed });
  });
}
