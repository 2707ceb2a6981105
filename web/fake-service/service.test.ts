import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { Agent, request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createConfigVerifier } from "../src/sdk/platform/config_verifier";
import { normalizeConfig } from "../src/sdk/platform/platform_config";
import { LOCAL_CONFIG_KEY } from "./local_config_key";
import { startTestService, type TestService } from "./testing";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

const post = (base: string, path: string, body: unknown, headers: Record<string, string> = {}) =>
  fetch(base + path, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
const key = () => Buffer.alloc(32, Math.floor(Math.random() * 256)).toString("base64url");

async function verifiedUser(base: TestService, email: string, authKey: string) {
  await post(base.url, "/v1/auth/register", { email, authKey });
  await post(base.url, "/v1/auth/verify-email", { email, code: await base.lastCode(email) });
}

describe("CORS", () => {
  it.each(["morvalen://localhost", "http://localhost:1420"])("admits %s and exposes the headers the client reads", async (origin) => {
    const pre = await fetch(`${svc.url}/v1/auth/login`, {
      method: "OPTIONS",
      headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "authorization, x-audit-nonce" },
    });
    expect(pre.status).toBe(204);
    expect(pre.headers.get("access-control-allow-origin")).toBe(origin);
    expect(pre.headers.get("access-control-allow-headers")).toContain("x-audit-nonce");
    const res = await post(svc.url, "/v1/auth/prelogin", { email: "a@example.com" }, { origin });
    const exposed = res.headers.get("access-control-expose-headers") ?? "";
    for (const h of ["retry-after", "x-audit-sign", "x-amzn-errortype"]) expect(exposed).toContain(h);
  });

  it("gives other origins nothing", async () => {
    const res = await post(svc.url, "/v1/auth/prelogin", { email: "a@example.com" }, { origin: "https://elsewhere.example" });
    expect(res.headers.get("access-control-allow-origin")).toBeNull();
  });
});

describe("service behaviour", () => {
  it.each([
    // A missing route has a code of its own: it must never read as a record or vault that is gone.
    ["GET", "/v1/nothing-here", 501, "NO_ROUTE"],
    ["GET", "/v1/auth/login", 405, "METHOD_NOT_ALLOWED"],
  ])("%s %s is %i", async (method, path, status, code) => {
    const res = await fetch(svc.url + path, { method });
    expect(res.status).toBe(status);
    expect((await res.json()).error.code).toBe(code);
  });

  it("a bad body is VALIDATION_ERROR in the error shape", async () => {
    const res = await fetch(`${svc.url}/v1/auth/login`, { method: "POST", body: "{not json" });
    expect(res.status).toBe(400);
    expect(await res.json()).toEqual({ error: { code: "VALIDATION_ERROR", message: "Body is not JSON" } });
  });

  it("a spent refresh token shown again ends the whole session", async () => {
    const email = "reuse@example.com";
    const authKey = key();
    await verifiedUser(svc, email, authKey);
    const login = await (await post(svc.url, "/v1/auth/login", { email, authKey, deviceId: "d", clientType: "desktop" })).json();
    const next = await (await post(svc.url, "/v1/auth/refresh", { refreshToken: login.refreshToken })).json();
    expect((await post(svc.url, "/v1/auth/refresh", { refreshToken: login.refreshToken })).status).toBe(401);
    // The thief's replay also kills the token the rightful client holds.
    expect((await post(svc.url, "/v1/auth/refresh", { refreshToken: next.refreshToken })).status).toBe(401);
  });

  it("an e-mailed code runs out after 15 minutes", async () => {
    const email = "late@example.com";
    await post(svc.url, "/v1/auth/register", { email, authKey: key() });
    const code = await svc.lastCode(email);
    await svc.advance(15 * 60 * 1000);
    const res = await post(svc.url, "/v1/auth/verify-email", { email, code });
    expect(res.status).toBe(400);
    expect(await res.json()).toMatchObject({ error: { code: "INVALID_CODE" }, reason: "expired" });
  });

  it("a scripted failure answers the given number of times", async () => {
    await svc.fail({ path: "/health", status: 503, code: "MAINTENANCE", times: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await fetch(`${svc.url}/health`)).status);
    expect(statuses).toEqual([503, 503, 200]);
  });
});

describe("lost answers", () => {
  const register = (email: string) => post(svc.url, "/v1/auth/register", { email, authKey: key() });
  const outcome = (p: Promise<Response>) => p.then((r) => r.status, () => "lost");

  it.each([
    ["applies the nth matching call and closes its connection unanswered", false],
    ["closes the nth matching call's connection before applying it (the request never arrived)", true],
  ] as const)("%s, then answers again", async (_, unapplied) => {
    await svc.forgetCalls();
    const who = unapplied ? "u" : "l";
    await svc.dropAnswer({ method: "POST", path: "/v1/auth/register", nth: 2, ...(unapplied ? { unapplied } : {}) });
    const seen = [];
    for (const n of [1, 2, 3]) seen.push(await outcome(register(`${who}${n}@example.com`)));
    expect(seen).toEqual([204, "lost", 204]);
    // Only a lost answer was applied: its account exists and was mailed a code.
    const mailed = await svc.lastCode(`${who}2@example.com`).then(() => true, () => false);
    expect(mailed).toBe(!unapplied);
    const calls = (await svc.calls()).filter((c) => c.path === "/v1/auth/register");
    expect(calls.slice(0, 3).map((c) => [c.route, c.status, c.dropped])).toEqual([
      ["/v1/auth/register", 204, false],
      ["/v1/auth/register", unapplied ? 0 : 204, true],
      ["/v1/auth/register", 204, false],
    ]);
  });

  it("a route pattern and a count select the calls; methods and other paths pass", async () => {
    await svc.dropAnswer({ path: "/v1/auth/{step}", method: "POST", times: 2 });
    expect(await outcome(fetch(`${svc.url}/health`))).toBe(200);
    expect(await outcome(fetch(`${svc.url}/v1/auth/config`))).toBe(200);
    expect(await outcome(post(svc.url, "/v1/auth/prelogin", { email: "p@example.com" }))).toBe("lost");
    expect(await outcome(register("pattern@example.com"))).toBe("lost");
    expect(await outcome(register("pattern2@example.com"))).toBe(204);
    expect((await svc.control<{ pending: unknown[] }>("GET", "/__control/drop-answers")).pending).toEqual([]);
  });

  it("the recorded writes replay as one case each: the same steps again lose just that answer", async () => {
    const steps = async (n: number) => {
      const out = [];
      out.push(await outcome(register(`steps${n}@example.com`)));
      out.push(await outcome(post(svc.url, "/v1/auth/verify-email", { email: `steps${n}@example.com`, code: "000000" })));
      out.push(await outcome(post(svc.url, "/v1/auth/verify-email", { email: `steps${n}@example.com`, code: "000000" })));
      return out;
    };
    await svc.forgetCalls();
    expect(await steps(0)).toEqual([204, 400, 400]);
    const cases = await svc.writeCalls();
    expect(cases.map((c) => c.label)).toEqual(["POST /v1/auth/register", "POST /v1/auth/verify-email", "POST /v1/auth/verify-email #2"]);
    const results = [];
    for (const [i, c] of cases.entries()) {
      await svc.dropAnswer(c);
      results.push(await steps(i + 1));
    }
    expect(results).toEqual([
      ["lost", 400, 400],
      [204, "lost", 400],
      [204, 400, "lost"],
    ]);
  });

  it("while a rule waits, no answer keeps its connection open, a preflight's neither", async () => {
    // A browser sends a request again by itself when a reused connection closes unanswered.
    const connection = (method: string) =>
      new Promise<string | undefined>((done, fail) => {
        // A connection of its own: arming a rule closes the idle ones.
        const agent = new Agent({ keepAlive: true });
        const req = request(`${svc.url}/v1/auth/config`, { method, agent, headers: { origin: "http://localhost:1420", "access-control-request-method": "POST" } }, (res) => {
          res.resume();
          agent.destroy();
          done(res.headers.connection);
        });
        req.on("error", fail);
        req.end();
      });
    expect([await connection("GET"), await connection("OPTIONS")]).toEqual(["keep-alive", "keep-alive"]);
    await svc.dropAnswer({ path: "/v1/never" });
    expect([await connection("GET"), await connection("OPTIONS")]).toEqual(["close", "close"]);
    await svc.control("DELETE", "/__control/drop-answers");
  });

  it("refuses a rule it could not follow", async () => {
    for (const body of [{ path: "/v1/x", nth: 0 }, { path: "/v1/x", times: 1.5 }, { nth: 1 }, { path: "/v1/x", unapplied: "yes" }]) {
      expect((await post(svc.url, "/__control/drop-answers", body)).status).toBe(400);
    }
    await svc.dropAnswer({ path: "/v1/never" });
    await svc.control("DELETE", "/__control/drop-answers");
    expect((await svc.control<{ pending: unknown[] }>("GET", "/__control/drop-answers")).pending).toEqual([]);
  });
});

describe("persistence", () => {
  it("keeps accounts and the decoy salts across a restart", async () => {
    const dir = mkdtempSync(join(tmpdir(), "fake-service-"));
    const file = join(dir, "state.json");
    try {
      const a = await startTestService({ persist: file });
      const authKey = key();
      await verifiedUser(a, "kept@example.com", authKey);
      const decoy = await (await post(a.url, "/v1/auth/prelogin", { email: "ghost@example.com" })).json();
      await a.close();
      expect(readFileSync(file, "utf8")).not.toContain(authKey);

      const b = await startTestService({ persist: file });
      expect(await (await post(b.url, "/v1/auth/prelogin", { email: "ghost@example.com" })).json()).toEqual(decoy);
      const login = await post(b.url, "/v1/auth/login", { email: "kept@example.com", authKey, deviceId: "d", clientType: "desktop" });
      expect(login.status).toBe(200);
      await b.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("run command", () => {
  it("server.ts starts on the port it is given, and signs a configuration with the product's switches under the key the local profile pins", async () => {
    // node with the tsx loader: one process, so ending it leaves nothing behind.
    const child = spawn(process.execPath, ["--import", "tsx", "fake-service/server.ts", "--host", "127.0.0.1", "--port", "0"], {
      cwd: join(__dirname, ".."),
      stdio: ["ignore", "pipe", "pipe"],
    });
    try {
      const port = await new Promise<number>((resolve, reject) => {
        let out = "";
        child.stdout.on("data", (d: Buffer) => {
          out += d.toString();
          const m = /on http:\/\/localhost:(\d+)/.exec(out);
          if (m) resolve(Number(m[1]));
        });
        child.on("exit", (code) => reject(new Error(`exited ${code}`)));
      });
      const health = await (await fetch(`http://127.0.0.1:${port}/health`)).json();
      expect(health).toEqual({ status: "ok", mode: "local" });

      const profile = readFileSync(join(__dirname, "../../config/local.cmake"), "utf8");
      const setting = (name: string) => new RegExp(`set\\(${name} "([^"]*)"\\)`).exec(profile)?.[1];
      const pinned = { keyId: setting("MORVALEN_CONFIG_KEY_ID")!, spkiBase64Url: setting("MORVALEN_CONFIG_KEY_SPKI")! };
      expect(pinned).toEqual(LOCAL_CONFIG_KEY);
      const doc = await (await fetch(`http://127.0.0.1:${port}/v1/config`)).json();
      expect(await createConfigVerifier({ pinnedKeys: [pinned] }).verify(doc)).toBe(true);
      const values = normalizeConfig(doc, true).values;
      const on = ["flags.passwords.enabled", "flags.unlockWithDevice.enabled", "flags.signinWithDevice.enabled", "flags.folders.enabled", "flags.secretKey.enabled"];
      expect(on.filter((k) => values[k] !== true)).toEqual([]);
    } finally {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
    }
  });
});
