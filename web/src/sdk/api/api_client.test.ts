import { describe, expect, it, vi } from "vitest";
import { ApiClient, queryString, type TokenSet } from "./api_client";
import { ApiError, SdkError } from "./errors";
import type { TokenAnswer } from "./schema";

interface Call {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

type Script = (call: Call, index: number) => Response | Promise<Response>;

const jsonAnswer = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
const err = (status: number, code: string, headers: Record<string, string> = {}) =>
  jsonAnswer(status, { error: { code, message: code } }, headers);

function memoryStore(initial: TokenSet | null = null) {
  let value = initial;
  return {
    get: () => value,
    set: vi.fn((t: TokenSet | null) => {
      value = t;
    }),
    peek: () => value,
  };
}

const NOW = 1_800_000_000_000;

function setup(script: Script, tokens: TokenSet | null = null) {
  const calls: Call[] = [];
  const store = memoryStore(tokens);
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const call: Call = {
      url,
      method: init?.method ?? "GET",
      headers: (init?.headers ?? {}) as Record<string, string>,
      body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined,
    };
    calls.push(call);
    return script(call, calls.length - 1);
  });
  const api = new ApiClient({
    baseUrl: "https://api.example.test///",
    clientKind: "desktop",
    tokenStore: store,
    fetch,
    now: () => NOW,
    getDeviceId: () => "dev-1",
  });
  const hooks = { revoked: vi.fn(), signedOut: vi.fn(), online: vi.fn(), audit: vi.fn() };
  api.onDeviceRevoked = hooks.revoked;
  api.onSignedOut = hooks.signedOut;
  api.onOnlineChange = hooks.online;
  api.onAuditSign = hooks.audit;
  return { api, calls, store, fetch, hooks };
}

const tokens = (expiresInMs: number, refreshToken: string | null = "rt-1"): TokenSet => ({
  accessToken: "at-1",
  refreshToken,
  accessExpiresAt: NOW + expiresInMs,
  scope: "full",
  userId: "u1",
});

const refreshed: TokenAnswer = { accessToken: "at-2", tokenType: "Bearer", expiresIn: 900, scope: "full", userId: "u1" };

describe("request building", () => {
  it("joins base URL and path, drops undefined query values, adds bearer, nonce and device id", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, { ok: true }), tokens(600_000));
    await expect(api.request("PUT", "/v1/x", { body: { a: 1 }, query: { a: "b c", skip: undefined, n: 2 }, headers: { "x-space-grant": "g" } })).resolves.toEqual({ ok: true });
    const c = calls[0]!;
    expect(c.url).toBe("https://api.example.test/v1/x?a=b%20c&n=2");
    expect(c.headers).toMatchObject({
      authorization: "Bearer at-1",
      "content-type": "application/json",
      "x-device-id": "dev-1",
      "x-space-grant": "g",
    });
    expect(c.headers["x-audit-nonce"]).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(c.body).toEqual({ a: 1 });
  });

  it("sends no bearer, nonce or content type for an unauthenticated call without body", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, {}));
    await api.request("GET", "/v1/auth/config", { auth: "none" });
    expect(calls[0]!.headers).toEqual({ "x-device-id": "dev-1" });
  });

  it.each([
    [{ a: undefined }, ""],
    [undefined, ""],
    [{ "a&b": "=" }, "?a%26b=%3D"],
    [{ t: true, z: 0 }, "?t=true&z=0"],
  ])("query %j → %j", (q, text) => {
    expect(queryString(q)).toBe(text);
  });

  it("fresh nonce per request", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, {}), tokens(600_000));
    await api.request("GET", "/v1/a");
    await api.request("GET", "/v1/a", { auth: { bearer: "explicit" } });
    expect(calls[1]!.headers.authorization).toBe("Bearer explicit");
    expect(calls[0]!.headers["x-audit-nonce"]).not.toBe(calls[1]!.headers["x-audit-nonce"]);
  });

  it("recovery mode needs a recovery token", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, {}));
    await expect(api.request("GET", "/v1/account/recovery/kit", { auth: "recovery" })).rejects.toMatchObject({
      name: "SdkError",
      code: "NOT_SIGNED_IN",
      message: "No recovery session",
    });
    api.setRecoveryToken("rec");
    await api.request("GET", "/v1/account/recovery/kit", { auth: "recovery" });
    expect(calls[0]!.headers.authorization).toBe("Bearer rec");
  });

  it("full mode without tokens is NOT_SIGNED_IN before any request", async () => {
    const { api, fetch } = setup(() => jsonAnswer(200, {}));
    await expect(api.getAccount()).rejects.toMatchObject({ code: "NOT_SIGNED_IN", message: "Not signed in" });
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("answers", () => {
  it.each([
    ["204", () => new Response(null, { status: 204 })],
    ["200 with an empty body", () => new Response("", { status: 200 })],
  ])("%s returns nothing", async (_n, make) => {
    const { api } = setup(make);
    await expect(api.request("POST", "/v1/x", { auth: "none" })).resolves.toBeUndefined();
  });

  it("a success that is not JSON is a NETWORK error, not a parse error", async () => {
    const { api } = setup(() => new Response("<html>captive portal</html>", { status: 200, headers: { "content-type": "text/html" } }));
    const e = await api.request("GET", "/v1/x", { auth: "none" }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(SdkError);
    expect(e).toMatchObject({ code: "NETWORK" });
    expect((e as SdkError).cause).toBeInstanceOf(SyntaxError);
  });

  it("a rejected fetch is NETWORK and reports offline; any answer reports online", async () => {
    const { api, hooks } = setup((_c, i) => {
      if (i === 0) throw new TypeError("fetch failed");
      return err(500, "BOOM");
    });
    await expect(api.request("GET", "/v1/x", { auth: "none" })).rejects.toMatchObject({ name: "SdkError", code: "NETWORK", message: "Network request failed" });
    expect(hooks.online).toHaveBeenLastCalledWith(false);
    await expect(api.request("GET", "/v1/x", { auth: "none" })).rejects.toMatchObject({ name: "ApiError", status: 500, code: "BOOM" });
    expect(hooks.online).toHaveBeenLastCalledWith(true);
  });

  it("an error keeps retry-after", async () => {
    const { api } = setup(() => err(429, "RATE_LIMITED", { "retry-after": "7" }));
    await expect(api.request("GET", "/v1/x", { auth: "none" })).rejects.toMatchObject({ status: 429, retryAfterSec: 7 });
  });
});

describe("token refresh before expiry", () => {
  it.each([
    [29_000, 1],
    [30_000, 1],
    [31_000, 0],
  ])("a token expiring in %i ms makes %i refresh calls", async (ms, refreshes) => {
    const { api } = setup(() => jsonAnswer(200, {}), tokens(ms));
    const refresher = vi.fn(async () => refreshed);
    api.refresher = refresher;
    await api.request("GET", "/v1/x");
    expect(refresher).toHaveBeenCalledTimes(refreshes);
  });

  it("concurrent requests with an expired token share one refresh; the old refresh token is kept", async () => {
    const { api, calls, store } = setup(() => jsonAnswer(200, {}), tokens(-1));
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const refresher = vi.fn(async () => {
      await gate;
      return refreshed;
    });
    api.refresher = refresher;
    const all = Promise.all([api.request("GET", "/v1/a"), api.request("GET", "/v1/b"), api.refreshTokens()]);
    await Promise.resolve();
    release();
    await all;
    expect(refresher).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.headers.authorization)).toEqual(["Bearer at-2", "Bearer at-2"]);
    expect(store.peek()).toEqual({ ...tokens(900_000), accessToken: "at-2" });
  });

  it("a refresh after the first settled runs again", async () => {
    const { api } = setup(() => jsonAnswer(200, {}), tokens(-1));
    const refresher = vi.fn(async () => ({ ...refreshed, refreshToken: "rt-new" }));
    api.refresher = refresher;
    await api.refreshTokens();
    await api.refreshTokens();
    expect(refresher).toHaveBeenCalledTimes(2);
    expect(refresher).toHaveBeenLastCalledWith("rt-new");
  });

  it.each([
    ["DEVICE_REVOKED", "revoked"],
    ["INVALID_TOKEN", "signedOut"],
  ] as const)("a refresh refused with 401 %s clears tokens and calls %s", async (code, hook) => {
    const { api, store, hooks } = setup(() => jsonAnswer(200, {}), tokens(-1));
    api.refresher = async () => {
      throw new ApiError(401, code, code);
    };
    await expect(api.refreshTokens("session_revoked")).resolves.toBeNull();
    expect(store.peek()).toBeNull();
    expect(hooks[hook]).toHaveBeenCalledTimes(1);
    if (hook === "signedOut") expect(hooks.signedOut).toHaveBeenCalledWith("session_revoked");
  });

  it("a refresh failing otherwise propagates and keeps the tokens", async () => {
    const { api, store } = setup(() => jsonAnswer(200, {}), tokens(-1));
    api.refresher = async () => {
      throw new SdkError("NETWORK", "Network request failed");
    };
    await expect(api.request("GET", "/v1/x")).rejects.toMatchObject({ code: "NETWORK" });
    expect(store.peek()?.accessToken).toBe("at-1");
  });

  it("without refresh token or refresher, an expired token is still sent", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, {}), tokens(-1, null));
    await api.request("GET", "/v1/x");
    expect(calls[0]!.headers.authorization).toBe("Bearer at-1");
  });
});

describe("401 handling", () => {
  it("UNAUTHORIZED: refresh once and resend with the same nonce", async () => {
    const { api, calls } = setup((_c, i) => (i === 0 ? err(401, "UNAUTHORIZED") : jsonAnswer(200, { v: 1 })), tokens(600_000));
    api.refresher = vi.fn(async () => refreshed);
    await expect(api.request("POST", "/v1/x", { body: { a: 1 } })).resolves.toEqual({ v: 1 });
    expect(calls).toHaveLength(2);
    expect(calls[1]!.headers.authorization).toBe("Bearer at-2");
    expect(calls[1]!.headers["x-audit-nonce"]).toBe(calls[0]!.headers["x-audit-nonce"]);
  });

  it("a second 401 clears tokens and signs out with session_revoked", async () => {
    const { api, store, hooks } = setup(() => err(401, "UNAUTHORIZED"), tokens(600_000));
    api.refresher = async () => refreshed;
    await expect(api.request("GET", "/v1/x")).rejects.toMatchObject({ status: 401, code: "UNAUTHORIZED" });
    expect(store.peek()).toBeNull();
    expect(hooks.signedOut).toHaveBeenCalledWith("session_revoked");
  });

  it("SESSION_REVOKED refreshes with that reason", async () => {
    const { api, hooks } = setup(() => err(401, "SESSION_REVOKED"), tokens(600_000));
    api.refresher = async () => {
      throw new ApiError(401, "INVALID_TOKEN", "gone");
    };
    await expect(api.request("GET", "/v1/x")).rejects.toMatchObject({ code: "SESSION_REVOKED" });
    expect(hooks.signedOut).toHaveBeenCalledWith("session_revoked");
  });

  it("DEVICE_REVOKED clears tokens and calls the hook without a refresh", async () => {
    const { api, store, hooks } = setup(() => err(401, "DEVICE_REVOKED"), tokens(600_000));
    const refresher = vi.fn(async () => refreshed);
    api.refresher = refresher;
    await expect(api.request("GET", "/v1/x")).rejects.toMatchObject({ code: "DEVICE_REVOKED" });
    expect(refresher).not.toHaveBeenCalled();
    expect(store.peek()).toBeNull();
    expect(hooks.revoked).toHaveBeenCalledTimes(1);
  });

  it.each([["none"], ["bearer"], ["other code"]])("no refresh for a 401 with %s", async (kind) => {
    const { api, store, calls } = setup(() => err(401, kind === "other code" ? "INVALID_CREDENTIALS" : "UNAUTHORIZED"), tokens(600_000));
    const refresher = vi.fn(async () => refreshed);
    api.refresher = refresher;
    const auth = kind === "none" ? "none" : kind === "bearer" ? { bearer: "b" } : "full";
    await expect(api.request("GET", "/v1/x", { auth })).rejects.toMatchObject({ status: 401 });
    expect(refresher).not.toHaveBeenCalled();
    expect(calls).toHaveLength(1);
    expect(store.peek()).not.toBeNull();
  });
});

describe("audit hook", () => {
  it("receives the org ids after the request settled, and its failure changes nothing", async () => {
    const { api, hooks, calls } = setup(() => jsonAnswer(200, { done: true }, { "x-audit-sign": "org1,,org2 " }), tokens(600_000));
    hooks.audit.mockImplementation(() => {
      throw new Error("signer broke");
    });
    const result = await api.request("post", "/v1/orgs/org1/x", { body: { b: 1 }, query: { q: "1" } });
    expect(result).toEqual({ done: true });
    expect(hooks.audit).not.toHaveBeenCalled();
    await new Promise((r) => setTimeout(r, 0));
    expect(hooks.audit).toHaveBeenCalledWith({
      nonce: calls[0]!.headers["x-audit-nonce"],
      method: "POST",
      path: "/v1/orgs/org1/x",
      orgIds: ["org1", "org2"],
      query: { q: "1" },
      body: { b: 1 },
    });
  });

  it("is not called without a nonce (no bearer)", async () => {
    const { api, hooks } = setup(() => jsonAnswer(200, {}, { "x-audit-sign": "org1" }));
    await api.request("GET", "/v1/x", { auth: "none" });
    await new Promise((r) => setTimeout(r, 0));
    expect(hooks.audit).not.toHaveBeenCalled();
  });

  it("also runs for a failed answer", async () => {
    const { api, hooks } = setup(() => err(409, "ROLE", { "x-audit-sign": "o" }), tokens(600_000));
    await expect(api.request("GET", "/v1/x")).rejects.toBeInstanceOf(ApiError);
    await new Promise((r) => setTimeout(r, 0));
    expect(hooks.audit).toHaveBeenCalledTimes(1);
  });
});

describe("construction and tokens", () => {
  it("needs a fetch", () => {
    vi.stubGlobal("fetch", undefined);
    try {
      expect(() => new ApiClient({ baseUrl: "https://x", clientKind: "web", tokenStore: memoryStore() })).toThrow(
        expect.objectContaining({ name: "SdkError", code: "INVALID_INPUT", message: "No fetch implementation available" }),
      );
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("setTokens computes the expiry from the client clock", async () => {
    const { api, store } = setup(() => jsonAnswer(200, {}));
    await api.setTokens({ accessToken: "a", refreshToken: "r", tokenType: "Bearer", expiresIn: 60, scope: "full", userId: "u" });
    expect(store.peek()).toEqual({ accessToken: "a", refreshToken: "r", accessExpiresAt: NOW + 60_000, scope: "full", userId: "u" });
    await api.setTokens(null);
    expect(store.peek()).toBeNull();
  });

  it("listItems drops a null cursor", async () => {
    const { api, calls } = setup(() => jsonAnswer(200, { items: [], nextCursor: null, hasMore: false }), tokens(600_000));
    await api.listItems("v/1", { since: null, limit: 50 });
    expect(calls[0]!.url).toBe("https://api.example.test/v1/vaults/v%2F1/items?limit=50");
  });
});
