import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { bootstrapBody, newExtensionKey, newKitAuthKey, startTestService, type TestService } from "../../../fake-service/testing";
import { base64urlDecode, concatBytes, deriveAccountKeys, encodeAuthKey, initCrypto, utf8Encode, wipeAccountKeys } from "../crypto/index";
import { ApiClient, type TokenSet } from "./api_client";
import { ApiError, SdkError } from "./errors";
import { LocalAuthTransport } from "./local_transport";
import { randomBytes, randomId } from "./random";
import { TransportResolver } from "./transport";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

function client() {
  let stored: TokenSet | null = null;
  const api = new ApiClient({
    baseUrl: svc.url,
    clientKind: "desktop",
    tokenStore: { get: () => stored, set: (t) => void (stored = t) },
    getDeviceId: () => "device-1",
  });
  const transport = new LocalAuthTransport(api);
  api.refresher = (rt) => transport.refresh(rt);
  return { api, transport, tokens: () => stored };
}

let n = 0;
const freshEmail = () => `user${++n}.${randomId().slice(0, 6)}@example.com`.toLowerCase();
const authKey = () => randomId() + randomId().slice(0, 21); // 43 characters: 32 bytes

/** Registered, verified and with first keys: a usable account. */
async function activeAccount() {
  const c = client();
  const email = freshEmail();
  const key = authKey();
  await c.transport.register(email, key);
  await c.transport.verifyEmail(email, await svc.lastCode(email));
  await c.api.setTokens(await c.transport.login(email, key, "device-1", "desktop"));
  const kit = newKitAuthKey();
  await c.api.bootstrap(bootstrapBody(kit.publicKey));
  return { ...c, email, key, kit };
}

describe("registration and sign-in against the local service", () => {
  it("registers, verifies the e-mailed code, signs in, refreshes once for two callers and signs out", async () => {
    const { api, transport, tokens } = client();
    const email = freshEmail();
    const key = authKey();
    await transport.register(email, key);
    await expect(transport.login(email, key, "device-1", "desktop")).rejects.toMatchObject({ status: 403, code: "EMAIL_NOT_VERIFIED" });
    await expect(transport.verifyEmail(email, "000000x")).rejects.toMatchObject({ status: 400, code: "INVALID_CODE" });
    await transport.verifyEmail(email, await svc.lastCode(email));

    const answer = await transport.login(email, key, "device-1", "desktop");
    expect(answer).toMatchObject({ tokenType: "Bearer", scope: "full", accountState: "pending", expiresIn: 900 });
    await api.setTokens(answer);
    await expect(api.getAccount()).rejects.toMatchObject({ status: 403, code: "ACCOUNT_PENDING" });
    await api.bootstrap(bootstrapBody(newKitAuthKey().publicKey));
    await expect(api.getAccount()).resolves.toMatchObject({ email, state: "active", userId: answer.userId });

    const before = await svc.hits("POST /v1/auth/refresh");
    const [a, b] = await Promise.all([api.refreshTokens(), api.refreshTokens()]);
    expect(await svc.hits("POST /v1/auth/refresh")).toBe(before + 1);
    expect(a).toBe(b);
    expect(a!.accessToken).not.toBe(answer.accessToken);
    expect(a!.refreshToken).not.toBe(answer.refreshToken);
    // The exchanged refresh token is spent.
    await expect(transport.refresh(answer.refreshToken!)).rejects.toMatchObject({ status: 401, code: "INVALID_TOKEN" });

    const signedOut = vi.fn();
    api.onSignedOut = signedOut;
    await transport.logout(tokens()!.refreshToken!);
    await expect(api.getAccount()).rejects.toMatchObject({ status: 401 });
    expect(signedOut).toHaveBeenCalledTimes(1);
    expect(tokens()).toBeNull();
  });

  it("an expired access token is refreshed by the next request", async () => {
    const { api, tokens } = await activeAccount();
    const first = tokens()!.accessToken;
    await svc.advance(15 * 60 * 1000);
    await expect(api.getAccount()).resolves.toMatchObject({ state: "active" });
    expect(tokens()!.accessToken).not.toBe(first);
  });

  it.each([
    ["wrong password", true],
    ["unknown address", false],
  ])("%s gives INVALID_CREDENTIALS", async (_n, known) => {
    const { email, transport } = known ? await activeAccount() : { email: freshEmail(), transport: client().transport };
    const e = await transport.login(email, authKey(), "device-1", "desktop").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e).toMatchObject({ status: 401, code: "INVALID_CREDENTIALS", message: "Invalid email or password" });
  });

  it("re-registering a verified address answers the same and mails a notice instead", async () => {
    const { email, key, transport } = await activeAccount();
    await expect(transport.register(email, authKey())).resolves.toBeUndefined();
    const { mail } = await svc.control<{ mail: Array<{ kind: string }> }>("GET", `/__control/mail?to=${email}`);
    expect(mail.map((m) => m.kind)).toEqual(["verify", "signup-notice"]);
    await expect(transport.login(email, key, "d", "desktop")).resolves.toMatchObject({ scope: "full" });
  });
});

describe("with a derived auth key", () => {
  // The only test here that runs the password hash: the rest use random auth keys.
  it("the auth key of the master password signs in; another password's does not", async () => {
    await initCrypto();
    const { api, transport } = client();
    const email = freshEmail();
    const { salt, kdfVersion } = await api.prelogin(email);
    const keyOf = (password: string) => {
      const keys = deriveAccountKeys(password, base64urlDecode(salt), { kdfVersion });
      try {
        return encodeAuthKey(keys.authKey);
      } finally {
        wipeAccountKeys(keys);
      }
    };
    const right = keyOf("correct horse battery staple");
    await transport.register(email, right);
    await transport.verifyEmail(email, await svc.lastCode(email));
    await expect(transport.login(email, right, "d", "desktop")).resolves.toMatchObject({ scope: "full" });
    await expect(transport.login(email, keyOf("correct horse battery stapler"), "d", "desktop")).rejects.toMatchObject({
      status: 401,
      code: "INVALID_CREDENTIALS",
    });
  });
});

describe("rate limits", () => {
  it("repeated wrong passwords pause the address until retry-after has passed", async () => {
    const { email, key, transport } = await activeAccount();
    let last: unknown;
    for (let i = 0; i < 5; i++) last = await transport.login(email, authKey(), "d", "desktop").catch((x: unknown) => x);
    expect(last).toMatchObject({ status: 429, code: "ACCOUNT_LOCKED", retryAfterSec: 60 });
    // The right password does not get through the pause either.
    const during = (await transport.login(email, key, "d", "desktop").catch((x: unknown) => x)) as ApiError;
    expect(during).toMatchObject({ status: 429, code: "ACCOUNT_LOCKED" });
    await svc.advance(during.retryAfterSec! * 1000);
    await expect(transport.login(email, key, "d", "desktop")).resolves.toMatchObject({ scope: "full" });
  });

  it("a 429 answer carries its retry-after to the caller", async () => {
    const { transport } = client();
    await svc.fail({ path: "/v1/auth/prelogin", status: 429, code: "RATE_LIMITED", message: "Too many requests", retryAfter: 7 });
    const e = await client().api.prelogin("x@example.com").catch((x: unknown) => x);
    expect(e).toMatchObject({ status: 429, code: "RATE_LIMITED", retryAfterSec: 7 });
    await expect(transport.resendCode("x@example.com")).resolves.toBeUndefined();
  });
});

describe("prelogin", () => {
  it("an unknown address gets a stable decoy salt of the real form", async () => {
    const { api } = client();
    const { email } = await activeAccount();
    const real = await api.prelogin(email);
    const unknown = freshEmail();
    const decoy = await api.prelogin(unknown);
    expect(await api.prelogin(` ${unknown.toUpperCase()} `)).toEqual(decoy);
    expect(Object.keys(decoy).sort()).toEqual(Object.keys(real).sort());
    expect(decoy.kdfVersion).toBe(real.kdfVersion);
    expect(base64urlDecode(decoy.salt)).toHaveLength(16);
    expect(base64urlDecode(real.salt)).toHaveLength(16);
    expect((await api.prelogin(freshEmail())).salt).not.toBe(decoy.salt);
  });
});

describe("answers that are not JSON", () => {
  it("a success page from a proxy is SdkError NETWORK", async () => {
    await svc.fail({ path: "/v1/auth/config", status: 200, raw: "<html>Sign in to the Wi-Fi</html>" });
    const e = await client().api.getAuthConfig().catch((x: unknown) => x);
    expect(e).toBeInstanceOf(SdkError);
    expect(e).toMatchObject({ code: "NETWORK" });
  });
});

describe("recovery with the kit", () => {
  const kitMessage = (userId: string, nonce: string) =>
    concatBytes(utf8Encode("tavimoro/v1/kit-challenge"), utf8Encode(userId), base64urlDecode(nonce));

  it("e-mail code, then a signed challenge, gives a recovery session without refresh", async () => {
    const { email, kit } = await activeAccount();
    const { api, transport } = client();
    await transport.startKitRecovery(email);
    const challenge = await transport.verifyKitRecoveryEmail(email, await svc.lastCode(email, "recovery"), "device-2");
    expect(challenge.expiresIn).toBe(180);
    const answer = await transport.respondKitChallenge(challenge.challengeId, kit.sign(kitMessage(challenge.userId, challenge.nonce)));
    expect(answer.scope).toBe("recovery");
    expect(answer.refreshToken).toBeUndefined();
    api.setRecoveryToken(answer.accessToken);
    await expect(api.getKitRecoveryData()).resolves.toMatchObject({ userId: challenge.userId, kitAuthPublicKey: kit.publicKey });
    // A recovery token opens nothing else.
    await expect(api.request("GET", "/v1/account", { auth: { bearer: answer.accessToken } })).rejects.toMatchObject({ status: 403 });
  });

  it("a proof by another key is refused, and the challenge cannot be tried again", async () => {
    const { email } = await activeAccount();
    const { transport } = client();
    await transport.startKitRecovery(email);
    const challenge = await transport.verifyKitRecoveryEmail(email, await svc.lastCode(email, "recovery"), "device-2");
    const forged = newKitAuthKey().sign(kitMessage(challenge.userId, challenge.nonce));
    await expect(transport.respondKitChallenge(challenge.challengeId, forged)).rejects.toMatchObject({
      status: 401,
      code: "INVALID_CREDENTIALS",
      message: "Recovery proof rejected",
    });
    await expect(transport.respondKitChallenge(challenge.challengeId, forged)).rejects.toMatchObject({ status: 401, code: "INVALID_TOKEN" });
  });

  it("a wrong e-mail code is INVALID_CODE", async () => {
    const { email } = await activeAccount();
    const { transport } = client();
    await transport.startKitRecovery(email);
    await expect(transport.verifyKitRecoveryEmail(email, "12345x", "d")).rejects.toMatchObject({ status: 401, code: "INVALID_CODE" });
  });
});

describe("sign-in through the desktop app's device link", () => {
  it("signs in with the extension's signature over the redeem message", async () => {
    const owner = await activeAccount();
    const ext = newExtensionKey();
    const { grantId } = await owner.api.createDeviceLinkGrant(ext.extPub);
    const { transport } = client();
    const sign = vi.fn((m: Uint8Array) => ext.sign(m));
    const answer = await transport.deviceLinkLogin(owner.email, owner.tokens()!.userId, grantId, "web-dev", "web", sign);
    expect(answer).toMatchObject({ scope: "full", userId: owner.tokens()!.userId, accountState: "active" });
    const text = new TextDecoder().decode(sign.mock.calls[0]![0]);
    expect(text.split("\n").slice(0, 3)).toEqual(["tavimoro/v1/device-link/redeem", owner.tokens()!.userId, grantId]);
  });

  it.each([
    ["another key", "other-key"],
    ["a revoked grant", "revoked"],
    ["the wrong user id in the message", "wrong-user"],
  ])("refuses %s", async (_n, fault) => {
    const owner = await activeAccount();
    const ext = newExtensionKey();
    const { grantId } = await owner.api.createDeviceLinkGrant(ext.extPub);
    if (fault === "revoked") await owner.api.revokeDeviceLinkGrant(grantId);
    const signer = fault === "other-key" ? newExtensionKey() : ext;
    const userId = fault === "wrong-user" ? "someone-else" : owner.tokens()!.userId;
    await expect(
      client().transport.deviceLinkLogin(owner.email, userId, grantId, "web-dev", "web", (m) => signer.sign(m)),
    ).rejects.toMatchObject({ status: 401, code: "INVALID_CREDENTIALS", message: "Desktop sign-in rejected" });
  });

  it("a grant needs a P-256 key", async () => {
    const owner = await activeAccount();
    const bogus = Buffer.from(randomBytes(91)).toString("base64url");
    await expect(owner.api.createDeviceLinkGrant(bogus)).rejects.toMatchObject({ status: 400, code: "VALIDATION_ERROR" });
  });
});

describe("choice of transport", () => {
  it("asks the service once, and again after a failed question", async () => {
    const { api } = client();
    const resolver = new TransportResolver(api, { deviceStore: { get: () => null, set: () => undefined } });
    await svc.fail({ path: "/v1/auth/config", status: 503 });
    await expect(resolver.get()).rejects.toMatchObject({ status: 503 });
    const before = await svc.hits("GET /v1/auth/config");
    const [t1, t2] = await Promise.all([resolver.get(), resolver.get()]);
    expect(t1).toBe(t2);
    expect(t1.mode).toBe("local");
    await resolver.get();
    expect(await svc.hits("GET /v1/auth/config")).toBe(before + 1);
  });
});
