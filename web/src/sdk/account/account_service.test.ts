import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { newExtensionKey, startTestService, type TestService } from "../../../fake-service/testing";
import type { TokenSet, TokenStore } from "../api/api_client";
import { isApiError, isSdkError } from "../api/errors";
import { createClient, type Client } from "../client/client";
import { parseOtpauthUri } from "../codes/otpauth_uri";
import { totpCode } from "../codes/otp_codes";
import {
  CryptoError,
  type AccountKeys,
  base64urlDecode,
  base64urlEncode,
  choiceProof,
  deviceSigninWords,
  initCrypto,
  newIdentity,
  sealSigninPayload,
  type Identity,
} from "../crypto";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import type { AccountService, SignInResult } from "./account_service";

class MemoryTokens implements TokenStore {
  tokens: TokenSet | null = null;
  get() {
    return this.tokens;
  }
  set(t: TokenSet | null) {
    this.tokens = t;
  }
}

interface Device {
  client: Client;
  account: AccountService;
  store: IndexedDbStore;
  /** Bodies of the requests sent, by "METHOD /path". */
  sent: { key: string; body: unknown }[];
  /** A request for which this answers true fails as a dropped connection. */
  failWhen: ((key: string) => boolean) | null;
  /** Replaces the JSON answer of a request. */
  rewrite: ((key: string, body: Record<string, unknown>) => Record<string, unknown>) | null;
}

let service: TestService;
let dbs = 0;

beforeAll(async () => {
  await initCrypto();
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

async function device(svc: TestService = service, options: { cognitoEndpoint?: string } = {}): Promise<Device> {
  const store = await IndexedDbStore.open(`account-${dbs++}`, new IDBFactory());
  const sent: Device["sent"] = [];
  const fetchFn = async (input: string, init?: RequestInit) => {
    const key = `${init?.method ?? "GET"} ${new URL(input).pathname}`;
    sent.push({ key, body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined });
    if (dev.failWhen?.(key)) throw new TypeError("connection reset");
    const res = await fetch(input, init);
    if (!dev.rewrite || !res.headers.get("content-type")?.includes("json")) return res;
    const body = dev.rewrite(key, (await res.json()) as Record<string, unknown>);
    return new Response(JSON.stringify(body), { status: res.status, headers: res.headers });
  };
  const client = await createClient({
    baseUrl: svc.url,
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "windows" },
    ...options,
    adapters: { localStore: store, tokenStore: new MemoryTokens(), fetch: fetchFn },
  });
  const dev: Device = { client, account: client.account, store, sent, failWhen: null, rewrite: null };
  return dev;
}

/** The service's clock, moved on one step so that each code is new to it. */
async function nextStep(): Promise<number> {
  await service.advance(30_000);
  return (await service.control<{ now: number }>("POST", "/__control/clock", {})).now;
}

const oathtool = (secret: string, atMs: number) =>
  execFileSync("oathtool", ["--totp", "-b", secret, "--now", `@${Math.floor(atMs / 1000)}`], { encoding: "utf8" }).trim();

function signedIn(r: SignInResult) {
  if (r.status !== "signed_in") throw new Error(`expected signed_in, got ${r.status}`);
  return r;
}

const EMAIL = "Ana.Sofia@Example.com ";
const PASSWORD = "correct horse battery staple";
const NEW_PASSWORD = "a whole new password";

describe("the account against the local service", () => {
  it("registers, signs in on two devices, gates with two-factor, changes the password and recovers with the kit", { timeout: 240_000 }, async () => {
    // Registration with a Secret Key.
    const a = await device();
    const flow = await a.account.register({ email: EMAIL, password: PASSWORD, secretKey: true });
    const email = "ana.sofia@example.com";
    expect(flow.email).toBe(email);
    expect(flow.recoveryKitCode).toMatch(/^([0-9A-Z]{4}-){6}[0-9A-Z*~$=U]{3}$/);
    expect(flow.kitLastBlock).toBe(flow.recoveryKitCode.slice(-3));
    expect(flow.secretKeyText).toMatch(/^Q2-/);
    const kitCode = flow.recoveryKitCode;
    const secretKeyText = flow.secretKeyText!;
    await flow.verifyEmail(await service.lastCode(email));
    expect(flow.emailVerified).toBe(true);
    await expect(flow.finish({ kitConfirmation: "ZZZ" })).rejects.toMatchObject({ code: "KIT_NOT_CONFIRMED" });
    // Typed as a person would: lower case, with blanks and O for zero.
    const typed = ` ${flow.kitLastBlock.toLowerCase().replace(/0/g, "o").split("").join(" ")} `;
    const first = await flow.finish({ kitConfirmation: typed });
    expect(first.email).toBe(email);
    expect(a.client.session.getSnapshot()).toMatchObject({ status: "unlocked", userId: first.userId });
    await expect(flow.finish({ kitConfirmation: typed })).rejects.toMatchObject({ code: "INVALID_INPUT", message: "Registration already finished" });
    expect(await a.store.getKv(KV.pendingRegistration)).toBeNull();
    expect((await a.account.recoveryKitStatus()).savedAt).not.toBeNull();
    expect(await a.account.secretKeyText()).toMatchObject({ text: secretKeyText, version: 1 });

    // A second device needs the Secret Key, then signs in.
    const b = await device();
    await expect(b.account.login({ email, password: PASSWORD })).rejects.toMatchObject({ code: "SECRET_KEY_REQUIRED" });
    const bIn = signedIn(await b.account.login({ email, password: PASSWORD, secretKey: secretKeyText.toLowerCase() }));
    expect(bIn.userId).toBe(first.userId);
    expect(b.client.session.getSnapshot().status).toBe("unlocked");

    // Two-factor on device A with a code from oathtool.
    const setup = await a.account.startTotpSetup(PASSWORD);
    const { recoveryCodes } = await a.account.enableTotp(oathtool(setup.secret, (await service.control<{ now: number }>("POST", "/__control/clock", {})).now));
    expect(recoveryCodes).toHaveLength(10);
    const secret = parseOtpauthUri(setup.otpauthUri).item.secret;

    // B signs in again: a refused remembered token is forgotten and the challenge shown.
    await b.account.logout({ wipe: false });
    expect(b.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "logout" });
    await b.store.setKv(KV.twoFactorDevice, { email, token: "not-a-token" });
    const gated = await b.account.login({ email, password: PASSWORD, secretKey: secretKeyText });
    if (gated.status !== "two_factor") throw new Error("expected a challenge");
    expect(await b.store.getKv(KV.twoFactorDevice)).toBeNull();
    expect(gated.challenge.rememberDays).toBe(30);
    const code = totpCode(secret, Math.floor((await nextStep()) / 1000));
    await expect(gated.challenge.submit("000000")).rejects.toSatisfy((e) => isApiError(e, "TWO_FACTOR_INVALID"));
    const spaced = `${code.slice(0, 3)} ${code.slice(3)}`;
    await gated.challenge.submit(spaced, true);
    const verify = b.sent.filter((s) => s.key === "POST /v1/account/two-factor/verify").pop();
    expect(verify?.body).toEqual({ method: "totp", code, rememberDevice: true });
    expect(b.client.session.getSnapshot().status).toBe("unlocked");
    await expect(gated.challenge.submit(spaced)).rejects.toMatchObject({ message: "This sign-in already finished" });

    // The remembered device passes the gate without a code.
    await b.account.logout({ wipe: false });
    signedIn(await b.account.login({ email, password: PASSWORD, secretKey: secretKeyText }));
    expect(b.sent.filter((s) => s.key === "POST /v1/account/two-factor/verify").pop()?.body).toMatchObject({ method: "device" });

    // A changes the password: B is signed out, A opens with the new password only.
    const bOut = new Promise((resolve) => b.client.events.on("signedOut", resolve));
    expect(await a.account.changePassword({ currentPassword: PASSWORD, newPassword: NEW_PASSWORD })).toEqual({ passkeysRemoved: 0 });
    await expect(b.client.api.getAccount()).rejects.toBeTruthy();
    expect(await bOut).toEqual({ reason: "session_revoked" });
    expect(b.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "session_revoked" });
    a.client.session.lock("manual");
    await expect(a.client.session.unlockWithPassword(PASSWORD)).rejects.toSatisfy((e) => e instanceof CryptoError && e.code === "WRONG_PASSWORD");
    await a.client.session.unlockWithPassword(NEW_PASSWORD);
    expect(a.client.session.getSnapshot().status).toBe("unlocked");

    // A third device recovers with the kit, passes the gate with a recovery code, and gets a new Secret Key.
    const c = await device();
    await c.account.startKitRecovery(email);
    const emailCode = await service.lastCode(email, "recovery");
    await expect(
      c.account.completeKitRecovery({ email, emailCode, recoveryKitCode: kitCode.slice(0, -1) + (kitCode.endsWith("0") ? "1" : "0"), newPassword: "x" }),
    ).rejects.toMatchObject({ code: "INVALID_KIT_CODE" });
    const recovered = await c.account.completeKitRecovery({ email, emailCode, recoveryKitCode: kitCode.toLowerCase(), newPassword: "recovered password" });
    if (recovered.status !== "two_factor") throw new Error("expected a challenge");
    expect(recovered.recoveryKitCode).not.toBe(kitCode);
    expect(recovered.secretKeyText).toMatch(/^Q2-/);
    expect(recovered.secretKeyText).not.toBe(secretKeyText);
    await recovered.challenge.submit(` ${recoveryCodes[0]} `);
    expect(c.sent.filter((s) => s.key === "POST /v1/account/two-factor/verify").pop()?.body).toEqual({ method: "recovery", code: recoveryCodes[0] });
    expect(c.client.session.getSnapshot().status).toBe("unlocked");
    expect(await c.account.secretKeyText()).toMatchObject({ text: recovered.secretKeyText, version: 2 });
    expect((await c.account.getAccount()).kitVersion).toBe(2);

    // The old kit no longer opens the account.
    await c.account.startKitRecovery(email);
    await expect(
      c.account.completeKitRecovery({ email, emailCode: await service.lastCode(email, "recovery"), recoveryKitCode: kitCode, newPassword: "x" }),
    ).rejects.toSatisfy((e) => isSdkError(e, "KIT_RECOVERY_FAILED"));

    // Logout wipes the device and its Secret Key.
    await c.account.logout();
    expect(await c.store.getAccount()).toBeNull();
    expect(await c.account.secretKeyText()).toBeNull();
    expect(c.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "logout" });
  });

  it("a password change whose sign-in afterwards fails still leaves the device opening with the new password", { timeout: 120_000 }, async () => {
    const a = await device();
    const email = "bruno@example.com";
    const flow = await a.account.register({ email, password: PASSWORD });
    expect(flow.secretKeyText).toBeNull();
    await flow.verifyEmail(await service.lastCode(email));
    await flow.finish({ contactsOnly: true });
    // The user never saw this kit, so it is not marked as saved.
    expect((await a.account.recoveryKitStatus()).savedAt).toBeNull();

    // The first login is the re-authentication, the second the sign-in with the new key.
    let logins = 0;
    a.failWhen = (key) => key === "POST /v1/auth/login" && ++logins === 2;
    const err = await a.account.changePassword({ currentPassword: PASSWORD, newPassword: NEW_PASSWORD }).catch((e: unknown) => e);
    expect(isSdkError(err, "NETWORK")).toBe(true);
    expect(logins).toBe(2);
    a.client.session.lock("manual");
    await a.client.session.unlockWithPassword(NEW_PASSWORD);
    expect(a.client.session.getSnapshot().status).toBe("unlocked");
    a.client.session.lock("manual");
    await expect(a.client.session.unlockWithPassword(PASSWORD)).rejects.toSatisfy((e) => e instanceof CryptoError && e.code === "WRONG_PASSWORD");
  });

  it("a sign-in before the registration finished reuses the stored salt and hands back the registration", { timeout: 120_000 }, async () => {
    const a = await device();
    const email = "carla@example.com";
    const flow = await a.account.register({ email, password: PASSWORD });
    await flow.verifyEmail(await service.lastCode(email));
    const pending = await a.account.login({ email, password: PASSWORD });
    if (pending.status !== "pending") throw new Error("expected a pending registration");
    expect(a.sent.some((s) => s.key === "POST /v1/auth/prelogin")).toBe(false);
    expect(pending.registration.emailVerified).toBe(true);
    const done = await pending.registration.finish({ kitConfirmation: pending.registration.kitLastBlock });
    expect(done.email).toBe(email);
    expect(a.client.session.getSnapshot().status).toBe("unlocked");
    expect((await a.account.recoveryKitStatus()).savedAt).not.toBeNull();
  });
});

interface Listed {
  requestId: string;
  requesterDeviceId: string;
  epk: string;
  expiresAt: string;
}

/** What the approving device does: list the request, seal the box and approve. */
async function approveSignin(approver: Device, email: string, secretKeyText: string, requestId: string, sealer?: Identity): Promise<string[]> {
  const { requests } = (await approver.client.api.request<{ requests: Listed[] }>("GET", "/v1/devices/signin-requests"))!;
  const req = requests.find((q) => q.requestId === requestId)!;
  const core = approver.client.session.core;
  const identity = sealer ?? core.getIdentity();
  const userId = approver.client.session.getSnapshot().userId!;
  const box = sealSigninPayload(
    identity,
    base64urlDecode(req.epk),
    { userId, requestId, requesterDeviceId: req.requesterDeviceId, expiresAt: req.expiresAt, scope: "codes" },
    { userId, wrapKey: core.getWrapKey().slice(), kdfVersion: 2, secretKey: secretKeyText, secretKeyVersion: 1 },
  );
  const words = deviceSigninWords({
    emailNorm: email,
    requestId,
    requesterDeviceId: req.requesterDeviceId,
    epk: base64urlDecode(req.epk),
    accountPk: identity.x25519PublicKey,
  });
  await approver.client.api.request("POST", `/v1/devices/signin-requests/${encodeURIComponent(requestId)}/approve`, {
    body: { box: base64urlEncode(box), scope: "codes", choiceProof: choiceProof(words) },
  });
  return words;
}

describe("sign-in with another device", () => {
  const email = "dora@example.com";
  let approver: Device;
  let secretKeyText: string;

  beforeAll(async () => {
    approver = await device();
    const flow = await approver.account.register({ email, password: PASSWORD, secretKey: true });
    secretKeyText = flow.secretKeyText!;
    await flow.verifyEmail(await service.lastCode(email));
    await flow.finish({ kitConfirmation: flow.kitLastBlock });
  }, 120_000);

  const approve = (requestId: string, sealer?: Identity) => approveSignin(approver, email, secretKeyText, requestId, sealer);

  it("the new device shows the approver's words, signs in and keeps the Secret Key it was handed", { timeout: 60_000 }, async () => {
    const n = await device();
    const req = await n.account.signInWithDevice(" Dora@Example.com");
    const words = await approve(req.requestId);
    expect(req.words).toEqual(words);
    const result = signedIn(await req.wait());
    expect(result.email).toBe(email);
    expect(n.client.session.getSnapshot().status).toBe("unlocked");
    expect(await n.account.secretKeyText()).toMatchObject({ text: secretKeyText, version: 1 });
  });

  it("an approval sealed by a key other than this account's is refused and leaves no Secret Key behind", { timeout: 60_000 }, async () => {
    const n = await device();
    const intruder = newIdentity(1);
    // The service (or someone in its place) names another account key for the request.
    n.rewrite = (key, body) => (key === "POST /v1/auth/device-signin" ? { ...body, accountPk: base64urlEncode(intruder.x25519PublicKey) } : body);
    const req = await n.account.signInWithDevice(email);
    n.rewrite = null;
    await approve(req.requestId, intruder);
    const err = await req.wait().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CryptoError);
    expect((err as CryptoError).message).toBe("The approving account key does not match this account");
    expect(n.client.session.isUnlocked()).toBe(false);
    expect(await n.account.secretKeyText()).toBeNull();
  });

  it.each([
    ["polled as cancelled", { state: "cancelled" }, "SIGNIN_CANCELLED"],
    ["polled as denied", { state: "denied" }, "SIGNIN_EXPIRED"],
    ["approved without a box", { state: "approved", userId: "u" }, "SIGNIN_EXPIRED"],
    ["gone", null, "SIGNIN_EXPIRED"],
  ])("a request %s ends with %s", async (_name, polled, code) => {
    const n = await device();
    const req = await n.account.signInWithDevice(email);
    const path = `/v1/auth/device-signin/${req.requestId}`;
    if (polled) await service.fail({ path, method: "GET", status: 200, raw: JSON.stringify(polled), contentType: "application/json" });
    else await service.fail({ path, method: "GET", status: 404, code: "NOT_FOUND" });
    await expect(req.wait()).rejects.toSatisfy((e) => isSdkError(e, code));
  });

  it("a request the user cancels ends with SIGNIN_CANCELLED and is withdrawn at the service", async () => {
    const n = await device();
    const req = await n.account.signInWithDevice(email);
    await req.cancel();
    await expect(req.wait()).rejects.toSatisfy((e) => isSdkError(e, "SIGNIN_CANCELLED"));
    const { requests } = (await approver.client.api.request<{ requests: Listed[] }>("GET", "/v1/devices/signin-requests"))!;
    expect(requests.some((q) => q.requestId === req.requestId)).toBe(false);
  });
  it("the desktop app's device link signs a client in, its signature passing the second factor", { timeout: 60_000 }, async () => {
    const ext = newExtensionKey();
    const { grantId } = await approver.account.createDeviceLinkGrant(ext.extPub);
    const setup = await approver.account.startTotpSetup(PASSWORD);
    const now = (await service.control<{ now: number }>("POST", "/__control/clock", {})).now;
    await approver.account.enableTotp(oathtool(setup.secret, now));
    const userId = approver.client.session.getSnapshot().userId!;
    const linked = await device();
    const wrapKey = approver.client.session.core.getWrapKey().slice();
    const result = await linked.account.loginWithDeviceLink({ email, userId, grantId, wrapKey, sign: ext.sign });
    expect(result).toEqual({ userId, email });
    expect(linked.client.session.getSnapshot().status).toBe("unlocked");
    expect(linked.sent.filter((q) => q.key === "POST /v1/account/two-factor/verify").pop()?.body).toMatchObject({ method: "link", grantId });

    // A sign-in that fails after the service let the device in still wipes the wrap key it was given.
    const failing = await device();
    await service.fail({ path: "/v1/account", method: "GET", status: 503, code: "UNAVAILABLE" });
    const handed = approver.client.session.core.getWrapKey().slice();
    await expect(failing.account.loginWithDeviceLink({ email, userId, grantId, wrapKey: handed, sign: ext.sign })).rejects.toSatisfy((e) => isApiError(e, "UNAVAILABLE"));
    expect(handed.every((b) => b === 0)).toBe(true);

    // A withdrawn grant signs nobody in, and the wrap key it was given is wiped.
    await approver.account.revokeDeviceLinkGrant(grantId);
    const other = await device();
    const again = approver.client.session.core.getWrapKey().slice();
    await expect(other.account.loginWithDeviceLink({ email, userId, grantId, wrapKey: again, sign: ext.sign })).rejects.toSatisfy((e) =>
      isApiError(e, "INVALID_CREDENTIALS"),
    );
    expect(again.every((b) => b === 0)).toBe(true);

    // Re-authentication whose session proof is refused fails as needing the code; a pause passes through.
    const verify = "/v1/account/two-factor/verify";
    await service.fail({ path: verify, method: "POST", status: 401, code: "TWO_FACTOR_INVALID" });
    await expect(approver.account.reauthenticate(PASSWORD)).rejects.toSatisfy((e) => isApiError(e, "TWO_FACTOR_REQUIRED") && e.status === 403);
    await service.fail({ path: verify, method: "POST", status: 429, code: "TWO_FACTOR_LOCKED" });
    await expect(approver.account.reauthenticate(PASSWORD)).rejects.toSatisfy((e) => isApiError(e, "TWO_FACTOR_LOCKED"));

    // New recovery codes with an authenticator code; one of them then turns the factor off.
    const secret = parseOtpauthUri(setup.otpauthUri).item.secret;
    const code = totpCode(secret, Math.floor((await nextStep()) / 1000));
    const { recoveryCodes } = await approver.account.regenerateTwoFactorRecoveryCodes({ password: PASSWORD, code: ` ${code} ` });
    expect(recoveryCodes).toHaveLength(10);
    await approver.account.disableTotp({ password: PASSWORD, code: recoveryCodes[0]! });
    expect((await approver.account.twoFactorStatus()).totpEnabled).toBe(false);
  });
});

describe("sign-in with another device through the identity provider", () => {
  let pool: TestService;
  beforeAll(async () => {
    pool = await startTestService({ mode: "cognito" });
  });
  afterAll(async () => {
    await pool?.close();
  });

  it("the approved device redeems its sign-in at the pool's approval step and is remembered there", { timeout: 120_000 }, async () => {
    const email = "pia@example.com";
    // The endpoint is a deployment setting: the pool of the local service, as the "local" profile sets it.
    const approver = await device(pool, { cognitoEndpoint: `${pool.url}/` });
    const flow = await approver.account.register({ email, password: PASSWORD, secretKey: true });
    const secretKeyText = flow.secretKeyText!;
    await flow.verifyEmail(await pool.lastCode(email));
    const { userId } = await flow.finish({ kitConfirmation: flow.kitLastBlock });

    const n = await device(pool, { cognitoEndpoint: `${pool.url}/` });
    const req = await n.account.signInWithDevice(email);
    expect(req.words).toEqual(await approveSignin(approver, email, secretKeyText, req.requestId));
    expect(signedIn(await req.wait())).toEqual({ status: "signed_in", userId, email });
    expect(n.client.session.getSnapshot().status).toBe("unlocked");
    const answers = n.sent.filter((q) => q.key === "POST /").map((q) => (q.body as { ChallengeResponses?: { ANSWER?: string } }).ChallengeResponses?.ANSWER);
    expect(answers).toContainEqual(expect.stringMatching(new RegExp(`^approval\\.${req.requestId}\\.`)));
    expect(n.sent.some((q) => q.key.endsWith("/redeem"))).toBe(false);
    expect(await n.store.getKv(KV.cognitoDevice)).toMatchObject({ email });
  });
});

describe("recovery kit upkeep and account deletion", () => {
  it("regenerates the kit as the next version, marks it saved, removes it, and deletes the account", { timeout: 120_000 }, async () => {
    const a = await device();
    const email = "eva@example.com";
    const flow = await a.account.register({ email, password: PASSWORD });
    await flow.verifyEmail(await service.lastCode(email));
    await flow.finish({ kitConfirmation: flow.kitLastBlock });
    expect(await a.account.recoveryKitStatus()).toMatchObject({ kitVersion: 1 });

    const kit = await a.account.regenerateRecoveryKit(PASSWORD);
    expect(kit.kitVersion).toBe(2);
    expect(kit.recoveryKitCode).not.toBe(flow.recoveryKitCode);
    expect(await a.account.recoveryKitStatus()).toMatchObject({ kitVersion: 2, savedAt: null });
    // An old version is a conflict that answers with the current status.
    expect(await a.account.markRecoveryKitSaved(1)).toMatchObject({ kitVersion: 2, savedAt: null });
    const saved = await a.account.markRecoveryKitSaved();
    expect(saved.kitVersion).toBe(2);
    expect(saved.savedAt).toMatch(/^\d{4}-/);

    // A device holding an older copy of the keys takes up the service's after a password unlock.
    const oldAccount = (await a.store.getAccount())!;
    const oldPersonal = (await a.store.getVault(oldAccount.personalVaultId))!;
    await a.account.changePassword({ currentPassword: PASSWORD, newPassword: PASSWORD });
    expect((await a.store.getAccount())!.keysVersion).toBe(2);
    await a.store.putAccount(oldAccount);
    await a.store.putVault(oldPersonal);
    a.client.session.lock("manual");
    const derived: AccountKeys[] = [];
    const derive = a.account.deriveKeys.bind(a.account);
    const spy = vi.spyOn(a.account, "deriveKeys").mockImplementation(async (...args) => {
      const keys = await derive(...args);
      derived.push(keys);
      return keys;
    });
    await a.client.session.unlockWithPassword(PASSWORD);
    spy.mockRestore();
    expect(await a.store.getAccount()).toMatchObject({ keysVersion: 2, salt: expect.not.stringMatching(oldAccount.salt) });
    // The session took the new wrap and master keys; the auth key derived beside them is wiped.
    expect(derived).toHaveLength(1);
    expect(derived[0]!.authKey.every((b) => b === 0)).toBe(true);
    expect(derived[0]!.wrapKey).toEqual(a.client.session.core.getWrapKey());
    expect(await a.account.adoptRemoteKeys(PASSWORD)).toBe("unchanged");
    a.client.session.lock("manual");
    await a.client.session.unlockWithPassword(PASSWORD);

    await a.account.removeRecoveryKit(PASSWORD);
    expect((await a.account.recoveryKitStatus()).kitVersion).toBeNull();

    const out = new Promise((resolve) => a.client.events.on("signedOut", resolve));
    await a.account.deleteAccount(PASSWORD);
    expect(await out).toEqual({ reason: "account_deleted" });
    expect(await a.store.getAccount()).toBeNull();
    expect(a.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "account_deleted" });
    await expect(a.client.api.getAccount()).rejects.toSatisfy((e) => isSdkError(e, "NOT_SIGNED_IN"));
  });
});
