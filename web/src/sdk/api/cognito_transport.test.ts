import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bootstrapBody, newExtensionKey, newKitAuthKey, startTestService, type TestService } from "../../../fake-service/testing";
import { base64urlDecode, concatBytes, utf8Encode } from "../crypto/index";
import { ApiClient, type FetchFn, type TokenSet } from "./api_client";
import { CognitoTransport, type RememberedDevice } from "./cognito_transport";
import { ApiError, SdkError } from "./errors";
import { randomId } from "./random";
import { TransportResolver } from "./transport";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({ mode: "cognito" });
});
afterAll(async () => {
  await svc.close();
});

interface ProviderCall {
  op: string;
  body: Record<string, unknown>;
}

async function setup(kind = "desktop") {
  let stored: TokenSet | null = null;
  let device: RememberedDevice | null = null;
  const calls: ProviderCall[] = [];
  const fetchFn: FetchFn = (url, init) => {
    const target = (init?.headers as Record<string, string> | undefined)?.["x-amz-target"];
    if (target) calls.push({ op: target.split(".")[1]!, body: JSON.parse(String(init!.body)) as Record<string, unknown> });
    return fetch(url, init);
  };
  const api = new ApiClient({
    baseUrl: svc.url,
    clientKind: kind,
    tokenStore: { get: () => stored, set: (t) => void (stored = t) },
    fetch: fetchFn,
  });
  const deviceStore = { get: () => device, set: (d: RememberedDevice | null) => void (device = d) };
  const resolver = new TransportResolver(api, { fetch: fetchFn, deviceStore, cognitoEndpoint: `${svc.url}/`, deviceName: "Escritorio de prueba" });
  const transport = (await resolver.get()) as CognitoTransport;
  api.refresher = (rt) => transport.refresh(rt);
  return {
    api,
    transport,
    calls,
    device: () => device,
    setDevice: (d: RememberedDevice | null) => void (device = d),
    tokens: () => stored,
  };
}

const freshEmail = () => `c.${randomId().slice(0, 8)}@example.com`.toLowerCase();
const authKey = () => randomId() + randomId().slice(0, 21);
/** The challenge names sent, to see which SRP steps ran. */
const steps = (calls: ProviderCall[]) =>
  calls.map((c) => (c.op === "RespondToAuthChallenge" ? String(c.body.ChallengeName) : c.op === "InitiateAuth" ? `Initiate:${String(c.body.AuthFlow)}` : c.op));

async function confirmedUser(c: Awaited<ReturnType<typeof setup>>) {
  const email = freshEmail();
  const key = authKey();
  await c.transport.register(email, key);
  await c.transport.verifyEmail(email, await svc.lastCode(email));
  return { email, key };
}

describe("SRP sign-in against the fake identity provider", () => {
  it("signs up, confirms, signs in and remembers the device; the next sign-in proves it", async () => {
    const c = await setup();
    expect(c.transport.mode).toBe("cognito");
    const { email, key } = await confirmedUser(c);

    const first = await c.transport.login(email, key, "dev", "desktop");
    expect(first).toMatchObject({ scope: "full", tokenType: "Bearer", accountState: "pending" });
    expect(first.refreshToken).toBeTruthy();
    const remembered = c.device();
    expect(remembered).toMatchObject({ email, username: first.userId });
    const confirm = c.calls.find((x) => x.op === "ConfirmDevice")!;
    expect(confirm.body).toMatchObject({ DeviceKey: remembered!.deviceKey, DeviceName: "Escritorio de prueba" });

    c.calls.length = 0;
    const second = await c.transport.login(email, key, "dev", "desktop");
    expect(second.userId).toBe(first.userId);
    expect(steps(c.calls)).toEqual(["Initiate:USER_SRP_AUTH", "PASSWORD_VERIFIER", "DEVICE_SRP_AUTH", "DEVICE_PASSWORD_VERIFIER"]);
    expect(c.calls[0]!.body.AuthParameters).toMatchObject({ USERNAME: email, DEVICE_KEY: remembered!.deviceKey });
    expect(c.device()).toEqual(remembered);
  });

  it("a device the pool forgot is dropped and the password sign-in succeeds on the second pass", async () => {
    const c = await setup();
    const { email, key } = await confirmedUser(c);
    await c.transport.login(email, key, "dev", "desktop");
    const old = c.device()!;
    await svc.control("POST", "/__control/cognito/forget-devices", { email });

    c.calls.length = 0;
    await expect(c.transport.login(email, key, "dev", "desktop")).resolves.toMatchObject({ scope: "full" });
    expect(steps(c.calls)).toEqual(["Initiate:USER_SRP_AUTH", "PASSWORD_VERIFIER", "Initiate:USER_SRP_AUTH", "PASSWORD_VERIFIER", "ConfirmDevice"]);
    expect(c.calls[2]!.body.AuthParameters).not.toHaveProperty("DEVICE_KEY");
    expect(c.device()!.deviceKey).not.toBe(old.deviceKey);
  });

  it("a remembered device of another address is not offered", async () => {
    const c = await setup();
    const { email, key } = await confirmedUser(c);
    c.setDevice({ email: "other@example.com", username: "x", deviceKey: "local-1_other", deviceGroupKey: "-g", devicePassword: "p" });
    await c.transport.login(` ${email.toUpperCase()} `, key, "dev", "desktop");
    expect(c.calls.find((x) => x.op === "InitiateAuth" && (x.body.AuthFlow as string) === "USER_SRP_AUTH")!.body.AuthParameters).not.toHaveProperty("DEVICE_KEY");
    expect(c.device()!.email).toBe(email);
  });

  it.each([
    ["a wrong auth key", true, 401, "INVALID_CREDENTIALS"],
    ["an unconfirmed address", false, 403, "EMAIL_NOT_VERIFIED"],
  ])("%s is mapped", async (_n, confirmed, status, code) => {
    const c = await setup();
    const email = freshEmail();
    const key = authKey();
    await c.transport.register(email, key);
    if (confirmed) await c.transport.verifyEmail(email, await svc.lastCode(email));
    const e = await c.transport.login(email, confirmed ? authKey() : key, "dev", "desktop").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e).toMatchObject({ status, code, details: { provider: "cognito" } });
  });

  it("a wrong confirmation code is INVALID_CODE 400", async () => {
    const c = await setup();
    const email = freshEmail();
    await c.transport.register(email, authKey());
    await expect(c.transport.verifyEmail(email, "nope")).rejects.toMatchObject({ status: 400, code: "INVALID_CODE", details: { cognitoType: "CodeMismatchException" } });
  });

  it("registering an existing address reports success and sends the signup notice", async () => {
    const c = await setup();
    const { email } = await confirmedUser(c);
    await expect(c.transport.register(email, authKey())).resolves.toBeUndefined();
    const { mail } = await svc.control<{ mail: Array<{ kind: string }> }>("GET", `/__control/mail?to=${email}`);
    expect(mail.map((m) => m.kind)).toContain("signup-notice");
  });

  it("refresh keeps the refresh token the provider does not resend; revoke ends it", async () => {
    const c = await setup();
    const { email, key } = await confirmedUser(c);
    await c.api.setTokens(await c.transport.login(email, key, "dev", "desktop"));
    const before = c.tokens()!;
    const after = await c.api.refreshTokens();
    expect(after!.accessToken).not.toBe(before.accessToken);
    expect(after!.refreshToken).toBe(before.refreshToken);
    await c.transport.logout(before.refreshToken!);
    await expect(c.transport.refresh(before.refreshToken!)).rejects.toMatchObject({
      status: 401,
      code: "INVALID_TOKEN",
      message: "Refresh token invalid or expired",
    });
  });
});

describe("custom challenges against the fake identity provider", () => {
  async function activeUser() {
    const c = await setup();
    const { email, key } = await confirmedUser(c);
    await c.api.setTokens(await c.transport.login(email, key, "dev", "desktop"));
    const kit = newKitAuthKey();
    await c.api.bootstrap(bootstrapBody(kit.publicKey));
    return { ...c, email, key, kit };
  }

  it("kit recovery: code, then signed challenge, gives recovery tokens without refresh", async () => {
    const u = await activeUser();
    const r = await setup("web");
    await r.transport.startKitRecovery(u.email);
    await expect(r.transport.verifyKitRecoveryEmail("nobody@example.com", "1", "d")).rejects.toMatchObject({ status: 401, code: "INVALID_CODE" });
    const ch = await r.transport.verifyKitRecoveryEmail(u.email, await svc.lastCode(u.email, "recovery"), "d");
    expect(ch).toMatchObject({ userId: u.tokens()!.userId, expiresIn: 180 });
    const message = concatBytes(utf8Encode("tavimoro/v1/kit-challenge"), utf8Encode(ch.userId), base64urlDecode(ch.nonce));
    const answer = await r.transport.respondKitChallenge(ch.challengeId, u.kit.sign(message));
    expect(answer.scope).toBe("recovery");
    expect(answer).not.toHaveProperty("refreshToken");
    await expect(r.transport.respondKitChallenge(ch.challengeId, "x")).rejects.toMatchObject({ code: "INVALID_TOKEN", message: "Challenge invalid or expired" });
  });

  it("kit recovery with a forged proof is refused", async () => {
    const u = await activeUser();
    const r = await setup("web");
    await r.transport.startKitRecovery(u.email);
    const ch = await r.transport.verifyKitRecoveryEmail(u.email, await svc.lastCode(u.email, "recovery"), "d");
    const message = concatBytes(utf8Encode("tavimoro/v1/kit-challenge"), utf8Encode(ch.userId), base64urlDecode(ch.nonce));
    await expect(r.transport.respondKitChallenge(ch.challengeId, newKitAuthKey().sign(message))).rejects.toMatchObject({
      status: 401,
      code: "INVALID_CREDENTIALS",
      message: "Recovery proof rejected",
    });
  });

  it("kit recovery for an unknown address ends quietly", async () => {
    const r = await setup("web");
    await expect(r.transport.startKitRecovery("ghost@example.com")).resolves.toBeUndefined();
  });

  it("device link: forgets the old device, signs the redeem message and remembers a new device", async () => {
    const u = await activeUser();
    const ext = newExtensionKey();
    const { grantId } = await u.api.createDeviceLinkGrant(ext.extPub);
    const w = await setup("web");
    w.setDevice({ email: u.email, username: "x", deviceKey: "local-1_stale", deviceGroupKey: "-g", devicePassword: "p" });
    const answer = await w.transport.deviceLinkLogin(u.email, u.tokens()!.userId, grantId, "d", "web", (m) => ext.sign(m));
    expect(answer).toMatchObject({ userId: u.tokens()!.userId, scope: "full", accountState: "active" });
    expect(w.device()!.deviceKey).not.toBe("local-1_stale");
    expect(w.calls[0]!.body.ClientId).toBe("local-web-client");
  });

  it.each([
    ["a user id that is not the account's", "other"],
    ["another key", "key"],
  ])("device link refuses %s", async (_n, fault) => {
    const u = await activeUser();
    const ext = newExtensionKey();
    const { grantId } = await u.api.createDeviceLinkGrant(ext.extPub);
    const w = await setup("web");
    const signer = fault === "key" ? newExtensionKey() : ext;
    const userId = fault === "other" ? "not-the-user" : u.tokens()!.userId;
    await expect(w.transport.deviceLinkLogin(u.email, userId, grantId, "d", "web", (m) => signer.sign(m))).rejects.toMatchObject({
      status: 401,
      code: "INVALID_CREDENTIALS",
      message: "Desktop sign-in rejected",
    });
  });

  it("device sign-in refuses a challenge of another step", async () => {
    const u = await activeUser();
    const w = await setup("web");
    await expect(w.transport.deviceSigninLogin(u.email, "req", "tok", "d", "web")).rejects.toMatchObject({
      status: 401,
      code: "INVALID_CREDENTIALS",
      message: "Sign-in rejected",
    });
  });
});

// ---- behaviour that needs an exact provider answer: a scripted endpoint ----

type ProviderScript = (op: string, body: Record<string, unknown>) => { status?: number; body: unknown };

function scripted(script: ProviderScript, extra: Partial<ConstructorParameters<typeof CognitoTransport>[0]> = {}) {
  const ops: string[] = [];
  const fetchFn: FetchFn = async (_url, init) => {
    const op = String((init!.headers as Record<string, string>)["x-amz-target"]).split(".")[1]!;
    ops.push(op);
    const out = script(op, JSON.parse(String(init!.body)) as Record<string, unknown>);
    return new Response(JSON.stringify(out.body), { status: out.status ?? 200 });
  };
  let device: RememberedDevice | null = null;
  const transport = new CognitoTransport({
    region: "eu-west-1",
    userPoolId: "eu-west-1_Pool",
    clientIds: { web: "w", desktop: "d", recovery: "r" },
    fetch: fetchFn,
    deviceStore: { get: () => device, set: (d) => void (device = d) },
    ...extra,
  });
  return { transport, ops };
}

const jwt = (payload: unknown) => `e30.${Buffer.from(JSON.stringify(payload)).toString("base64url")}.sig`;

describe("CognitoTransport with scripted answers", () => {
  it.each([
    [{ userPoolId: "us-east-1_Pool" }, "userPoolId does not match the region"],
    [{ userPoolId: "eu-west-1_" }, "userPoolId does not match the region"],
    [{ userPoolId: "nounderscore" }, "userPoolId does not match the region"],
  ])("refuses configuration %j", (cfg, message) => {
    expect(() => scripted(() => ({ body: {} }), cfg)).toThrow(expect.objectContaining({ code: "CONFIG_INVALID", message }));
  });

  it("needs an app client for the kind", async () => {
    const { transport } = scripted(() => ({ body: {} }), { clientIds: { web: "w" } });
    await expect(transport.login("a@b.c", "k", "d", "desktop")).rejects.toMatchObject({ code: "CONFIG_INVALID", message: "No Cognito app client for desktop" });
  });

  it("an unexpected challenge is IDENTITY_PROVIDER_ERROR 502", async () => {
    const { transport } = scripted(() => ({ body: { ChallengeName: "NEW_PASSWORD_REQUIRED", ChallengeParameters: {} } }));
    await expect(transport.login("a@b.c", "k", "d", "web")).rejects.toMatchObject({
      status: 502,
      code: "IDENTITY_PROVIDER_ERROR",
      message: "Unsupported Cognito challenge: NEW_PASSWORD_REQUIRED",
    });
  });

  it.each([
    ["no sub", jwt({ foo: 1 }), "Access token without sub"],
    ["not a token", "garbage", "Malformed token"],
  ])("an access token with %s is refused", async (_n, token, message) => {
    const { transport } = scripted(() => ({ body: { AuthenticationResult: { AccessToken: token } } }));
    const e = await transport.refresh("rt").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(SdkError);
    expect(e).toMatchObject({ code: "INVALID_INPUT", message });
  });

  it("a refresh answer gets expiresIn 900 when the provider gives none", async () => {
    const { transport } = scripted(() => ({ body: { AuthenticationResult: { AccessToken: jwt({ sub: "u1" }) } } }));
    await expect(transport.refresh("rt")).resolves.toEqual({ accessToken: jwt({ sub: "u1" }), tokenType: "Bearer", expiresIn: 900, scope: "full", userId: "u1" });
  });

  it("a rejected fetch is NETWORK", async () => {
    const transport = new CognitoTransport({
      region: "r",
      userPoolId: "r_p",
      clientIds: { web: "w" },
      fetch: async () => {
        throw new TypeError("offline");
      },
      deviceStore: { get: () => null, set: () => undefined },
    });
    await expect(transport.refresh("x")).rejects.toMatchObject({ name: "SdkError", code: "NETWORK", message: "Network request failed" });
  });

  it("a ninth pending kit recovery empties the table; the oldest then fails", async () => {
    let n = 0;
    const { transport, ops } = scripted((op) =>
      op === "InitiateAuth"
        ? { body: { ChallengeName: "CUSTOM_CHALLENGE", Session: `s${++n}`, ChallengeParameters: { step: "email" } } }
        : { body: { ChallengeName: "CUSTOM_CHALLENGE", Session: "k", ChallengeParameters: { step: "kit", userId: "u", nonce: "n" } } },
    );
    for (let i = 1; i <= 9; i++) await transport.startKitRecovery(`user${i}@example.com`);
    await expect(transport.verifyKitRecoveryEmail("user1@example.com", "123", "d")).rejects.toMatchObject({ status: 401, code: "INVALID_CODE" });
    expect(ops.filter((o) => o === "RespondToAuthChallenge")).toHaveLength(0);
    await expect(transport.verifyKitRecoveryEmail("user9@example.com", "123", "d")).resolves.toMatchObject({ userId: "u", expiresIn: 180 });
  });

  it.each([
    [1_700_000_000, 1_700_000_000_000],
    [1_700_000_000_123, 1_700_000_000_123],
    [1e12, 1e12],
  ])("passkey creation time %s is %s ms", async (given, ms) => {
    const { transport } = scripted(() => ({ body: { Credentials: [{ CredentialId: "c1", CreatedAt: given }, { FriendlyCredentialName: "no id" }] } }));
    await expect(transport.listPasskeyCredentials("at")).resolves.toEqual([{ credentialId: "c1", createdAt: ms }]);
  });

  it("passkey listing follows at most 10 pages", async () => {
    const { transport, ops } = scripted(() => ({ body: { Credentials: [{ CredentialId: "c" }], NextToken: "more" } }));
    await expect(transport.listPasskeyCredentials("at")).resolves.toHaveLength(10);
    expect(ops).toHaveLength(10);
  });

  it("provider error bodies are mapped with their type", async () => {
    const { transport } = scripted(() => ({ status: 400, body: { __type: "aws#UserNotConfirmedException", message: "not confirmed" } }));
    await expect(transport.login("a@b.c", "k", "d", "web")).rejects.toMatchObject({ status: 403, code: "EMAIL_NOT_VERIFIED", details: { cognitoType: "UserNotConfirmedException" } });
  });
});

describe("the fake identity provider and the peer library", () => {
  // amazon-cognito-identity-js signs in with its own SRP client: the fake's server side is then
  // checked by code that shares nothing with ours.
  it("amazon-cognito-identity-js signs in with the auth key our transport registered", async () => {
    const lib = (await import("amazon-cognito-identity-js")) as unknown as {
      CognitoUserPool: new (o: Record<string, unknown>) => unknown;
      CognitoUser: new (o: Record<string, unknown>) => {
        authenticateUser(details: unknown, cb: { onSuccess(s: { getAccessToken(): { getJwtToken(): string } }): void; onFailure(e: unknown): void }): void;
      };
      AuthenticationDetails: new (o: Record<string, unknown>) => unknown;
    };
    const c = await setup();
    const { email, key } = await confirmedUser(c);
    const memory = new Map<string, string>();
    const storage = {
      setItem: (k: string, v: string) => void memory.set(k, v),
      getItem: (k: string) => memory.get(k) ?? null,
      removeItem: (k: string) => void memory.delete(k),
      clear: () => memory.clear(),
    };
    const pool = new lib.CognitoUserPool({ UserPoolId: "local-1_Morvalen", ClientId: "local-desktop-client", endpoint: `${svc.url}/`, Storage: storage });
    const user = new lib.CognitoUser({ Username: email, Pool: pool, Storage: storage });
    const token = await new Promise<string>((resolve, reject) =>
      user.authenticateUser(new lib.AuthenticationDetails({ Username: email, Password: key }), {
        onSuccess: (s) => resolve(s.getAccessToken().getJwtToken()),
        onFailure: reject,
      }),
    );
    const ours = await c.transport.login(email, key, "dev", "desktop");
    expect(JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString()).sub).toBe(ours.userId);
    const wrong = new lib.CognitoUser({ Username: email, Pool: pool, Storage: storage });
    await expect(
      new Promise((resolve, reject) =>
        wrong.authenticateUser(new lib.AuthenticationDetails({ Username: email, Password: authKey() }), { onSuccess: resolve, onFailure: reject }),
      ),
    ).rejects.toMatchObject({ code: "NotAuthorizedException" });
  });
});

describe("passkey sign-in with scripted answers", () => {
  const token = jwt({ sub: "u-pk" });

  it("answers a challenge selection with WEB_AUTHN and sends the assertion as JSON text", async () => {
    const sent: Array<Record<string, unknown>> = [];
    const { transport } = scripted((op, body) => {
      sent.push(body);
      if (op === "InitiateAuth") return { body: { ChallengeName: "SELECT_CHALLENGE", Session: "s1", AvailableChallenges: ["PASSWORD_SRP", "WEB_AUTHN"] } };
      if (body.ChallengeName === "SELECT_CHALLENGE") {
        return { body: { ChallengeName: "WEB_AUTHN", Session: "s2", ChallengeParameters: { CREDENTIAL_REQUEST_OPTIONS: '{"challenge":"abc"}' } } };
      }
      if (op === "RespondToAuthChallenge") return { body: { AuthenticationResult: { AccessToken: token, ExpiresIn: 600 } } };
      return { body: {} };
    });
    const assert = async (options: unknown) => ({ id: "cred", seen: options });
    const answer = await transport.passkeyLogin("A@B.C", assert);
    expect(answer).toMatchObject({ userId: "u-pk", scope: "full", expiresIn: 600 });
    expect(sent[0]).toMatchObject({ AuthFlow: "USER_AUTH", AuthParameters: { USERNAME: "a@b.c", PREFERRED_CHALLENGE: "WEB_AUTHN" } });
    expect(sent[1]).toMatchObject({ ChallengeResponses: { ANSWER: "WEB_AUTHN" }, Session: "s1" });
    expect(JSON.parse(String((sent[2]!.ChallengeResponses as Record<string, string>).CREDENTIAL))).toEqual({ id: "cred", seen: { challenge: "abc" } });
  });

  it.each([
    ["no WebAuthn challenge", { ChallengeName: "PASSWORD_VERIFIER", ChallengeParameters: {} }, 401, "PASSKEY_NOT_REGISTERED"],
    ["options that are not JSON", { ChallengeName: "WEB_AUTHN", ChallengeParameters: { CREDENTIAL_REQUEST_OPTIONS: "{" } }, 502, "IDENTITY_PROVIDER_ERROR"],
  ])("%s", async (_n, first, status, code) => {
    const { transport } = scripted(() => ({ body: first }));
    await expect(transport.passkeyLogin("a@b.c", async () => ({}))).rejects.toMatchObject({ status, code, details: { provider: "cognito" } });
  });

  it("a refused passkey is PASSKEY_REJECTED; deleting a missing credential succeeds", async () => {
    const { transport } = scripted(() => ({ status: 400, body: { __type: "NotAuthorizedException", message: "nope" } }));
    await expect(transport.passkeyLogin("a@b.c", async () => ({}))).rejects.toMatchObject({ status: 401, code: "PASSKEY_REJECTED" });
    const gone = scripted(() => ({ status: 400, body: { __type: "ResourceNotFoundException", message: "gone" } }));
    await expect(gone.transport.deletePasskeyCredential("at", "c1")).resolves.toBeUndefined();
  });
});
