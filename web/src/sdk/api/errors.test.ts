import { describe, expect, it } from "vitest";
import { ApiError, SdkError, isApiError, isSdkError, isTransient, memberNotVerifiedIds, parseErrorResponse } from "./errors";

const answer = (status: number, body: string | null, headers: Record<string, string> = {}) =>
  new Response(body, { status, headers });

describe("parseErrorResponse", () => {
  it.each([
    ["service error with extras", answer(409, '{"error":{"code":"KIT_VERSION_CONFLICT","message":"conflict"},"kitVersion":3}'), 409, "KIT_VERSION_CONFLICT", "conflict", { kitVersion: 3 }],
    ["no body", answer(503, null), 503, "HTTP_503", "HTTP 503", {}],
    ["HTML body", answer(502, "<html>bad gateway</html>"), 502, "HTTP_502", "HTTP 502", {}],
    ["error member not an object", answer(400, '{"error":"nope","x":1}'), 400, "HTTP_400", "HTTP 400", { x: 1 }],
    ["code and message not text", answer(400, '{"error":{"code":7,"message":null}}'), 400, "HTTP_400", "HTTP 400", {}],
    ["JSON array body", answer(500, "[1,2]"), 500, "HTTP_500", "HTTP 500", {}],
  ])("%s", async (_name, res, status, code, message, details) => {
    const e = await parseErrorResponse(res);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe("ApiError");
    expect({ status: e.status, code: e.code, message: e.message, details: e.details }).toEqual({ status, code, message, details });
  });

  it.each([
    ["header wins over body", { "retry-after": "7" }, '{"error":{"code":"RATE_LIMITED","message":"m"},"retryAfter":30}', 7],
    ["body when no header", {}, '{"error":{"code":"RATE_LIMITED","message":"m"},"retryAfter":30}', 30],
    ["body value not a number", {}, '{"error":{"code":"RATE_LIMITED","message":"m"},"retryAfter":"30"}', undefined],
    ["header that is a date is not a number", { "retry-after": "Wed, 21 Oct 2026 07:28:00 GMT" }, "{}", undefined],
    ["nothing", {}, "{}", undefined],
  ])("retry-after: %s", async (_name, headers, body, expected) => {
    const e = await parseErrorResponse(answer(429, body, headers));
    expect(e.retryAfterSec).toBe(expected);
  });
});

describe("predicates", () => {
  const api429 = new ApiError(429, "RATE_LIMITED", "m");
  const api500 = new ApiError(500, "HTTP_500", "m");
  const api404 = new ApiError(404, "NOT_FOUND", "m");
  const net = new SdkError("NETWORK", "Network request failed");
  const other = new SdkError("LOCKED", "locked");

  it.each([
    [api429, true],
    [api500, true],
    [api404, false],
    [net, true],
    [other, false],
    [new Error("x"), false],
  ])("isTransient(%s) is %s", (e, t) => {
    expect(isTransient(e)).toBe(t);
  });

  it("match by class and optional code", () => {
    expect(isApiError(api404)).toBe(true);
    expect(isApiError(api404, "NOT_FOUND")).toBe(true);
    expect(isApiError(api404, "OTHER")).toBe(false);
    expect(isApiError(net)).toBe(false);
    expect(isSdkError(net, "NETWORK")).toBe(true);
    expect(isSdkError(api404)).toBe(false);
  });

  it("member-not-verified ids keep only text entries", () => {
    const e = new SdkError("MEMBER_NOT_VERIFIED", "m", { details: { userIds: ["a", 3, "b", null] } });
    expect(memberNotVerifiedIds(e)).toEqual(["a", "b"]);
    expect(memberNotVerifiedIds(new SdkError("LOCKED", "m", { details: { userIds: ["a"] } }))).toEqual([]);
    expect(memberNotVerifiedIds(new SdkError("MEMBER_NOT_VERIFIED", "m"))).toEqual([]);
  });

  it("SdkError keeps its cause and details", () => {
    const cause = new TypeError("fetch failed");
    const e = new SdkError("NETWORK", "Network request failed", { cause });
    expect(e.name).toBe("SdkError");
    expect(e.cause).toBe(cause);
    expect(e.details).toEqual({});
  });
});
