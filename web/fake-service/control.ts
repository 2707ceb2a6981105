import { HttpError, email as emailOf, json, noContent, obj } from "./http";
import type { Service } from "./service";

/** One scripted answer for matching requests, used `times` times. */
export interface ScriptedFailure {
  path: string;
  method?: string;
  /** identity-provider operation, such as "InitiateAuth" */
  target?: string;
  status: number;
  code?: string;
  message?: string;
  retryAfter?: number;
  extra?: Record<string, unknown>;
  /** a body that is not JSON, sent with `contentType` */
  raw?: string;
  contentType?: string;
  /** answer in the identity provider's error shape */
  cognitoType?: string;
  times: number;
}

/** Test-only controls; the service listens on loopback alone. */
export function registerControl(service: Service): void {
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

  r.add("POST", "/__control/reset", () => {
    st.users.clear();
    st.sessions.clear();
    st.grants.clear();
    st.codes.clear();
    st.locks.clear();
    st.mail = [];
    st.hits.clear();
    service.failures = [];
    service.clockOffsetMs = 0;
    service.frozenAt = null;
    return noContent();
  });
}
