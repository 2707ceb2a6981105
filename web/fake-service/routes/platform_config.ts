import type { ServiceCore } from "../core";
import { HttpError, int, json, obj } from "../http";
import { CONFIG_LIES, type ConfigLie } from "../platform_config";

// The signed platform configuration, and the control calls that change or falsify it.
export function registerPlatformConfigRoutes(service: ServiceCore): void {
  const r = service.router;
  const config = service.config;

  r.add("GET", "/v1/config", () => json(config.served()));

  r.add("GET", "/__control/config", () => json({ keyId: config.keyId, spkiBase64Url: config.spkiBase64Url, document: config.current(), lie: config.lie }));

  r.add("POST", "/__control/config", (ctx) => {
    const body = obj(ctx.body);
    if (body.lie !== undefined) {
      if (body.lie !== null && !CONFIG_LIES.includes(body.lie as ConfigLie)) throw new HttpError(400, "VALIDATION_ERROR", `lie must be one of ${CONFIG_LIES.join(", ")} or null`);
      config.lie = body.lie as ConfigLie | null;
    }
    if (body.values !== undefined) config.publish(obj(body.values), body.configVersion === undefined ? undefined : int(body, "configVersion"));
    return json({ document: config.current(), lie: config.lie });
  });
}
