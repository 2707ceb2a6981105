import { describe, expect, it } from "vitest";
import { ApiClient } from "./api_client";
import { REST_CATALOGUE } from "./catalogue";

describe("REST catalogue", () => {
  it("holds 170 distinct paths, each verb once", () => {
    expect(new Set(REST_CATALOGUE.map((e) => e.path)).size).toBe(170);
    const keys = REST_CATALOGUE.map((e) => `${e.verb} ${e.path}`);
    expect(new Set(keys).size).toBe(keys.length);
  });

  const core = REST_CATALOGUE.filter((e) => e.method);

  it.each(core.map((e) => [e.method!, e]))("%s sends the verb, path and bearer the catalogue names", async (method, entry) => {
    const seen: Array<{ verb: string; path: string; authorization?: string }> = [];
    const api = new ApiClient({
      baseUrl: "https://api.test",
      clientKind: "desktop",
      tokenStore: {
        get: () => ({ accessToken: "at", refreshToken: null, accessExpiresAt: Date.now() + 3_600_000, scope: "full", userId: "u" }),
        set: () => undefined,
      },
      fetch: async (url, init) => {
        const headers = (init?.headers ?? {}) as Record<string, string>;
        seen.push({ verb: init?.method ?? "GET", path: new URL(url).pathname, authorization: headers.authorization });
        return new Response('{"ok":true}', { status: 200 });
      },
    });
    api.setRecoveryToken("rec");
    const fn = (api as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>)[method];
    expect(typeof fn).toBe("function");
    await fn!.call(api, "id1", "id2", {});
    expect(seen).toHaveLength(1);
    expect(seen[0]!.verb).toBe(entry.verb);
    expect(seen[0]!.path.replace(/\bid[12]\b/g, "{id}")).toBe(entry.path);
    const bearer = { full: "Bearer at", recovery: "Bearer rec", none: undefined, bearer: undefined }[entry.auth];
    expect(seen[0]!.authorization).toBe(bearer);
  });
});
