import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bootstrapBody, newKitAuthKey, startTestService, totp, type TestService } from "../testing";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

async function call(method: string, path: string, body?: unknown, bearer?: string) {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["content-type"] = "application/json";
  if (bearer) headers.authorization = `Bearer ${bearer}`;
  const res = await fetch(svc.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: (text ? JSON.parse(text) : null) as Record<string, any> };
}

const login = async (email: string, authKey: string) =>
  (await call("POST", "/v1/auth/login", { email, authKey, deviceId: "d1", clientType: "desktop" })).body.accessToken as string;

const clock = async () => (await call("POST", "/__control/clock", {})).body.now as number;

/** An active account with the authenticator on; returns a verified bearer. */
async function twoFactorAccount(email: string) {
  const authKey = randomBytes(32).toString("base64url");
  await call("POST", "/v1/auth/register", { email, authKey });
  await call("POST", "/v1/auth/verify-email", { email, code: await svc.lastCode(email) });
  const first = await login(email, authKey);
  expect((await call("POST", "/v1/account/bootstrap", bootstrapBody(newKitAuthKey().publicKey), first)).status).toBe(200);
  const { secret } = (await call("POST", "/v1/account/two-factor/totp/setup", {}, first)).body;
  const enabled = await call("POST", "/v1/account/two-factor/totp/enable", { code: totp(secret, await clock()) }, first);
  expect(enabled.body.recoveryCodes).toHaveLength(10);
  return { authKey, secret, first, recoveryCodes: enabled.body.recoveryCodes as string[] };
}

describe("two-factor at the local service", () => {
  it("holds a new session at the gate until it proves the factor, once per code", async () => {
    const email = "gate@example.com";
    const { authKey, secret, first } = await twoFactorAccount(email);
    const second = await login(email, authKey);
    expect((await call("GET", "/v1/account", undefined, second)).body.error.code).toBe("TWO_FACTOR_REQUIRED");
    const status = (await call("GET", "/v1/account/two-factor", undefined, second)).body;
    expect(status.session.required).toBe(true);
    expect(status.session.challenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
    // The session that turned the factor on is not held.
    expect((await call("GET", "/v1/account/two-factor", undefined, first)).body.session.required).toBe(false);

    await svc.advance(30_000);
    const code = totp(secret, await clock());
    const ok = await call("POST", "/v1/account/two-factor/verify", { method: "totp", code, rememberDevice: true }, second);
    expect(ok.body.deviceToken).toMatch(/^[A-Za-z0-9_-]+$/);
    expect((await call("GET", "/v1/account", undefined, second)).status).toBe(200);

    // The same code cannot open a third session; the remembered device can.
    const third = await login(email, authKey);
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "totp", code }, third)).body.error.code).toBe("TWO_FACTOR_INVALID");
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "device", token: ok.body.deviceToken }, third)).status).toBe(200);
  });

  it("a session proof counts only from a verified session of the same user", async () => {
    const email = "session-proof@example.com";
    const { authKey, first } = await twoFactorAccount(email);
    const held = await login(email, authKey);
    const next = await login(email, authKey);
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "session", accessToken: held }, next)).body.error.code).toBe("TWO_FACTOR_INVALID");
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "session", accessToken: first }, next)).status).toBe(200);
  });

  it("five wrong codes pause the factor; recovery codes work once", async () => {
    const email = "lock@example.com";
    const { authKey, recoveryCodes } = await twoFactorAccount(email);
    const s = await login(email, authKey);
    const left: unknown[] = [];
    for (let i = 0; i < 5; i++) left.push((await call("POST", "/v1/account/two-factor/verify", { method: "totp", code: "000000" }, s)).body.attemptsLeft);
    expect(left).toEqual([4, 3, 2, 1, 0]);
    const locked = await call("POST", "/v1/account/two-factor/verify", { method: "recovery", code: recoveryCodes[0] }, s);
    expect([locked.status, locked.body.error.code]).toEqual([429, "TWO_FACTOR_LOCKED"]);
    await svc.advance(5 * 60_000);
    expect(recoveryCodes.every((c) => /^[A-Z2-7]{5}-[A-Z2-7]{5}$/.test(c))).toBe(true);
    const typed = recoveryCodes[0]!.toLowerCase().replace("-", " ");
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "recovery", code: typed }, s)).status).toBe(200);
    const again = await login(email, authKey);
    expect((await call("POST", "/v1/account/two-factor/verify", { method: "recovery", code: recoveryCodes[0] }, again)).status).toBe(401);
  });
});

describe("password change at the local service", () => {
  it("ends every other session, keeps the caller's and refuses a stale keys version", async () => {
    const email = "pw@example.com";
    const authKey = randomBytes(32).toString("base64url");
    await call("POST", "/v1/auth/register", { email, authKey });
    await call("POST", "/v1/auth/verify-email", { email, code: await svc.lastCode(email) });
    const caller = await login(email, authKey);
    const boot = bootstrapBody(newKitAuthKey().publicKey);
    await call("POST", "/v1/account/bootstrap", boot, caller);
    const other = await login(email, authKey);
    const change = {
      keysVersion: 1,
      newAuthKey: randomBytes(32).toString("base64url"),
      salt: randomBytes(16).toString("base64url"),
      kdfVersion: 1,
      wrappedVaultKey: randomBytes(80).toString("base64url"),
      wrappedIdentity: randomBytes(120).toString("base64url"),
    };
    expect((await call("POST", "/v1/account/password", change, caller)).body).toEqual({ keysVersion: 2, passkeysRemoved: 0 });
    expect((await call("GET", "/v1/account", undefined, other)).body.error.code).toBe("SESSION_REVOKED");
    const account = (await call("GET", "/v1/account", undefined, caller)).body;
    expect(account).toMatchObject({ keysVersion: 2, salt: change.salt, wrappedIdentity: change.wrappedIdentity });
    const listed = (await call("GET", "/v1/vaults", undefined, caller)).body.vaults.find((v: { vaultId: string }) => v.vaultId === boot.personalVault.vaultId);
    expect(listed.wrappedVaultKey).toBe(change.wrappedVaultKey);
    expect((await call("POST", "/v1/account/password", change, caller)).body.error.code).toBe("KEYS_VERSION_CONFLICT");
    expect((await call("POST", "/v1/auth/login", { email, authKey, deviceId: "d", clientType: "desktop" })).status).toBe(401);
  });
});
