import type { ServiceCore } from "../core";
import { activeUser } from "../account_model";
import { json, obj, str, type RequestContext } from "../http";

// The account's devices.

export function registerDeviceRoutes(service: ServiceCore): void {
  const r = service.router;
  const active = (ctx: RequestContext) => activeUser(service, ctx);

  r.add("POST", "/v1/devices", (ctx) => {
    active(ctx);
    const body = obj(ctx.body);
    str(body, "deviceId", 256);
    str(body, "name", 256);
    str(body, "platform", 64);
    return json({ created: true });
  });
}
