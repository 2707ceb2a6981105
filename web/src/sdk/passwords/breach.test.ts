import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { SeenRequest } from "../../../fake-service/outside_world";
import { initCrypto } from "../crypto/sodium";
import { BreachChecker, hashParts, parseRange, type BreachCheckerOptions } from "./breach";

let service: TestService;
beforeAll(async () => {
  await initCrypto();
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});
beforeEach(async () => {
  await service.control("POST", "/__control/outside", { rangeMode: "honest", forget: true });
});

const seen = async () => (await service.control<{ rangeRequests: SeenRequest[] }>("GET", "/__control/outside")).rangeRequests;
const checker = (o: Partial<BreachCheckerOptions> = {}) => new BreachChecker({ fetch: (i, init) => fetch(i, init), base: service.url, ...o });

/** Two different texts whose SHA-1 begins with the same five hex characters. */
function samePrefixPair(): [string, string] {
  const by = new Map<string, string>();
  for (let i = 0; ; i++) {
    const pw = `compartida-${i}`;
    const p = hashParts(pw).prefix;
    const other = by.get(p);
    if (other) return [other, pw];
    by.set(p, pw);
  }
}

describe("range answers", () => {
  it("keeps 35-hex suffixes with a count in any case, drops padding and anything else", () => {
    const text = [
      "0018A45C4D1DEF81644B54AB7F969B88D65:1",
      "00d4f6e8fa6eecad2a3aa415eec418d38ec:2  ",
      "011053FD0102E94D6AE2F8B83D76FAF94F6:0",
      "0001\r",
      "012A7CA357541F0AC487871FEEC1891C49C:x",
      "012C192B2F16F82EA0EB9EF18D9D539B0DD:-4",
      "01330C689E5D64F660D6947A93AD634EF8F",
      "<html></html>",
    ].join("\r\n") + "\n01C7A1D6D4E7B79DF8F8C1C83F3B9B6B7B7:12";
    expect([...parseRange(text)]).toEqual([
      ["0018A45C4D1DEF81644B54AB7F969B88D65", 1],
      ["00D4F6E8FA6EECAD2A3AA415EEC418D38EC", 2],
      ["01C7A1D6D4E7B79DF8F8C1C83F3B9B6B7B7", 12],
    ]);
  });
});

describe("the breach checker against the local range server", () => {
  it("sends only the prefix sha1sum gives, with padding asked for and nothing identifying", async () => {
    const c = checker();
    expect(await c.check("password")).toEqual({ status: "pwned", count: 9_600_000 });
    expect(await c.check("ñandú-violeta-Sur-48")).toEqual({ status: "clean" });
    const sums = ["password", "ñandú-violeta-Sur-48"].map((pw) => execFileSync("sha1sum", { input: Buffer.from(pw, "utf8") }).toString().slice(0, 40).toUpperCase());
    const got = await seen();
    expect(got.map((r) => r.path)).toEqual(sums.map((s) => `/range/${s.slice(0, 5)}`));
    for (const r of got) {
      expect(r.headers["add-padding"]).toBe("true");
      expect(r.headers.cookie).toBeUndefined();
      expect(r.headers.referer).toBeUndefined();
      expect(r.headers.authorization).toBeUndefined();
      expect(r.query).toBe("");
      expect(r.body).toBe("");
    }
    // Neither the rest of the hash nor the whole of it appears anywhere in what the server received.
    const everything = JSON.stringify(got).toUpperCase();
    for (const s of sums) {
      expect(everything).not.toContain(s.slice(5));
      expect(everything).not.toContain(s);
    }
    expect(c.requests).toBe(2);
  });

  it("costs one request for passwords sharing a prefix, at once or one after the other", async () => {
    const [a, b] = samePrefixPair();
    const c = checker();
    expect(await c.checkMany([a, b, a])).toEqual([{ status: "clean" }, { status: "clean" }, { status: "clean" }]);
    await Promise.all([c.check(a), c.check(b)]);
    expect(c.requests).toBe(1);
    expect(await seen()).toHaveLength(1);
    c.clear();
    await c.check(b);
    expect(c.requests).toBe(2);
  });

  it("keeps the most recently used ranges only", async () => {
    const small = checker({ rangeCacheSize: 1 });
    const none = checker({ rangeCacheSize: 0 });
    for (const pw of ["uno", "dos", "uno"]) {
      await small.check(pw);
      await none.check(pw);
    }
    expect(small.requests).toBe(3);
    expect(none.requests).toBe(3);
    const two = checker({ rangeCacheSize: 2 });
    for (const pw of ["uno", "dos", "uno", "tres", "uno"]) await two.check(pw);
    // "uno" was used last before "tres" came, so "dos" went.
    expect(two.requests).toBe(3);
  });

  it.each([
    ["zero-counts", { status: "clean" }],
    ["malformed", { status: "pwned", count: 9_600_000 }],
    ["error", { status: "unknown" }],
    ["redirect", { status: "unknown" }],
    ["huge", { status: "unknown" }],
    ["timeout", { status: "unknown" }],
  ])("a range server in mode %s gives %j", async (mode, result) => {
    await service.control("POST", "/__control/outside", { rangeMode: mode });
    // Only the server that never answers needs a short wait; the others must answer in
    // time even on a busy machine.
    const timeoutMs = mode === "timeout" ? 300 : 30_000;
    expect(await checker({ timeoutMs }).check("password")).toEqual(result);
  });

  it("a fetch that fails at once gives unknown", async () => {
    const c = new BreachChecker({ fetch: () => Promise.reject(new TypeError("fetch failed")), base: service.url });
    expect(await c.check("password")).toEqual({ status: "unknown" });
  });

  it("starts at most ten requests a second: the eleventh waits until the first is a second old", async () => {
    let t = 1_000_000;
    const slept: number[] = [];
    const sentAt: number[] = [];
    const c = new BreachChecker({
      base: service.url,
      now: () => t,
      sleep: async (ms) => {
        slept.push(ms);
        t += ms;
      },
      fetch: (input, init) => {
        sentAt.push(t);
        return fetch(input, init);
      },
    });
    const parts = Array.from({ length: 11 }, (_, i) => ({ prefix: i.toString(16).toUpperCase().padStart(5, "0"), suffix: "0".repeat(35) }));
    const progress: number[] = [];
    const results = await c.checkHashes(parts, { onProgress: (p) => progress.push(p.done) });
    expect(results.every((r) => r.status === "clean")).toBe(true);
    expect(sentAt.slice(0, 10)).toEqual(Array(10).fill(1_000_000));
    expect(sentAt[10]).toBe(1_001_000);
    expect(slept).toEqual([1000]);
    expect(progress).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(c.requests).toBe(11);
  });

  it("runs at most four fetches at once", async () => {
    let active = 0;
    let most = 0;
    const c = new BreachChecker({
      base: service.url,
      fetch: async (input, init) => {
        most = Math.max(most, ++active);
        try {
          return await fetch(input, init);
        } finally {
          active--;
        }
      },
    });
    await c.checkMany(["a", "b", "c", "d", "e", "f", "g", "h"]);
    expect(most).toBe(4);
  });

  it("a cancelled check fails with AbortError and sends nothing more", async () => {
    await service.control("POST", "/__control/outside", { rangeMode: "timeout" });
    const stop = new AbortController();
    const c = checker({ concurrency: 1 });
    const run = c.checkMany(["uno", "dos", "tres"], { signal: stop.signal });
    await new Promise((r) => setTimeout(r, 100));
    stop.abort();
    await expect(run).rejects.toMatchObject({ name: "AbortError", message: "Breach check cancelled" });
    expect(c.requests).toBe(1);
  });
});
