import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, sign, type KeyPairKeyObjectResult } from "node:crypto";
import { IDBFactory } from "fake-indexeddb";
import { WebSocket } from "ws";
import sodium from "libsodium-wrappers-sumo";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { createPresenceKeyAdapter } from "../../desktop/adapters";
import { FakeShell } from "../../desktop/fake_shell";
import type { FetchFn } from "../api/api_client";
import { isApiError, isSdkError } from "../api/errors";
import type { SignInResult } from "../account/account_service";
import { createClient, type Client } from "../client/client";
import { base64urlDecode, base64urlEncode, choiceProof, formatSecretKey, initCrypto, toHex } from "../crypto";
import type { PasswordsSpace } from "../passwords/space";
import { createConfigVerifier } from "../platform/config_verifier";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import { MemoryTokens } from "../sync/fixture";
import { UNLOCK_PROMPT, type UnlockRequest } from "./index";
import { unlockRecordId } from "./unlock_records";

const EMAIL = "lucia@example.com";
const PASSWORD = "correct horse battery staple";
const SPACE_PASSWORD = "otra frase larga para las contraseñas 42";
const FLAGS = { "flags.unlockWithDevice.enabled": true, "flags.signinWithDevice.enabled": true, "flags.passwords.enabled": true };

interface Dev {
  client: Client;
  store: IndexedDbStore;
  tokens: MemoryTokens;
  /** "METHOD /path" of every request sent. */
  sent: string[];
}

let service: TestService;
let a: Dev;
let secretKeyText: string;
let dbs = 0;

async function device(extra: { presence?: boolean; realtime?: boolean } = {}): Promise<Dev> {
  const store = await IndexedDbStore.open(`devices-${dbs++}`, new IDBFactory());
  const tokens = new MemoryTokens();
  const sent: string[] = [];
  const fetchFn: FetchFn = (input, init) => {
    sent.push(`${init?.method ?? "GET"} ${new URL(String(input)).pathname}`);
    return fetch(input, init);
  };
  const client = await createClient({
    baseUrl: service.url,
    clientKind: "desktop",
    device: { name: "Morvalen de escritorio", platform: "desktop" },
    ...(extra.realtime ? { wsUrl: service.url.replace(/^http/, "ws") + "/v1" } : {}),
    sync: { realtime: extra.realtime === true, pollIntervalMs: 3_600_000 },
    adapters: {
      localStore: store,
      tokenStore: tokens,
      fetch: fetchFn,
      webSocket: (url) => new WebSocket(url),
      ...(extra.presence ? { devicePresence: createPresenceKeyAdapter() } : {}),
      configVerifier: createConfigVerifier({ pinnedKeys: [service.configKey] }),
    },
  });
  await client.platform.refresh();
  return { client, store, tokens, sent };
}

function signedIn(r: SignInResult) {
  if (r.status !== "signed_in") throw new Error(`expected signed_in, got ${r.status}`);
  return r;
}

/** Another device of the account, signed in with the password and the Secret Key; enrolled once its unlock settles. */
async function secondDevice(): Promise<Dev> {
  const d = await device();
  signedIn(await d.client.account.login({ email: EMAIL, password: PASSWORD, secretKey: secretKeyText }));
  await d.client.wiring.afterUnlock();
  return d;
}

const code = (e: unknown) => (e as { code?: string }).code;
const failure = (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e as { code?: string; message?: string });
const idOf = (d: Dev) => d.client.devices.currentDeviceId!;

/** The device-unlock record of a device as another device of the account reads it after a pull. */
async function recordOn(reader: Dev, of: Dev) {
  const vaultId = (await reader.store.getAccount())!.personalVaultId;
  await reader.client.sync.pullVault(vaultId);
  return (await reader.client.sync.engine.effectiveItems(vaultId)).find((i) => i.itemId === unlockRecordId(idOf(of))) ?? null;
}

beforeAll(async () => {
  await initCrypto();
  service = await startTestService({ configValues: FLAGS });
  a = await device({ presence: true });
  const flow = await a.client.account.register({ email: EMAIL, password: PASSWORD, secretKey: true });
  secretKeyText = flow.secretKeyText!;
  await flow.verifyEmail(await service.lastCode(EMAIL));
  await flow.finish({ kitConfirmation: flow.kitLastBlock });
  await a.client.wiring.afterUnlock();
}, 120_000);

afterAll(async () => {
  await service?.close();
});

describe("device setup", () => {
  it("carries the e-mail and Secret Key to a new device that shows the same six digits, which then signs in", { timeout: 60_000 }, async () => {
    const b = await device();
    const setup = await b.client.deviceSetup.start("desktop");
    expect(setup.code).toMatch(/^\d{6}$/);
    const scanned = a.client.deviceSetup.parse(setup.qr);
    if (scanned.kind !== "request") throw new Error("not a request");
    expect(scanned.setupId).toBe(setup.setupId);
    expect(await a.client.deviceSetup.inspect(scanned.setupId, scanned.epk)).toEqual({ platform: "desktop", code: setup.code });
    await a.client.deviceSetup.approve(scanned.setupId, scanned.epk);
    expect(await setup.waitForApproval({ intervalMs: 10 })).toEqual({ email: EMAIL, secretKeyText });
    expect(signedIn(await b.client.account.login({ email: EMAIL, password: PASSWORD, secretKey: secretKeyText })).email).toBe(EMAIL);
    // Used once: neither side can reach it again.
    expect(code(await failure(a.client.deviceSetup.inspect(scanned.setupId, scanned.epk)))).toBe("SETUP_EXPIRED");
  });

  it.each([
    ["a newer version", (q: string) => q.replace("v=1", "v=2"), "Setup code from a newer version: update the app"],
    ["no version", (q: string) => q.replace("v=1&", ""), "Setup code from a newer version: update the app"],
    ["another scheme", (q: string) => q.replace("morvalen://", "https://"), "Not a Morvalen setup code"],
    ["a short setup id", (q: string) => q.replace(/id=[^&]/, "id="), "Not a Morvalen setup code"],
    ["a key of 31 bytes", (q: string) => q.replace(/k=.*$/, `k=${base64urlEncode(new Uint8Array(31))}`), "Not a Morvalen setup code"],
    ["a broken escape", (q: string) => `${q}&x=%E0%A4%A`, "Not a Morvalen setup code"],
  ])("a scanned code with %s is refused", async (_name, change, message) => {
    const setup = await (await device()).client.deviceSetup.start("desktop");
    const e = (() => {
      try {
        a.client.deviceSetup.parse(change(setup.qr));
      } catch (err) {
        return err;
      }
    })();
    expect(isSdkError(e, "INVALID_INPUT")).toBe(true);
    expect((e as Error).message).toBe(message);
    await setup.cancel();
  });

  it("refuses a scanned key other than the service's, and seals nothing", async () => {
    const setup = await (await device()).client.deviceSetup.start("desktop");
    const other = base64urlEncode(sodium.crypto_box_keypair().publicKey);
    const e = await failure(a.client.deviceSetup.inspect(setup.setupId, other));
    expect([code(e), e?.message]).toEqual(["INVALID_INPUT", "The setup request does not match the code you scanned"]);
    expect(a.sent).not.toContain(`PUT /v1/device-setup/${setup.setupId}`);
    await setup.cancel();
  });

  it("a setup that runs out meets NOT_FOUND and ends as SETUP_EXPIRED; a cancelled one is gone from the service", async () => {
    const own = await startTestService();
    try {
      const store = await IndexedDbStore.open(`devices-${dbs++}`, new IDBFactory());
      const b = await createClient({ baseUrl: own.url, clientKind: "desktop", device: { name: "n", platform: "desktop" }, adapters: { localStore: store, tokenStore: new MemoryTokens() } });
      const late = await b.deviceSetup.start("desktop");
      await own.advance(600_001);
      const e = await failure(late.waitForApproval({ intervalMs: 10 }));
      expect([code(e), e?.message]).toEqual(["SETUP_EXPIRED", "The setup code expired or was already used"]);

      const dropped = await b.deviceSetup.start("desktop");
      await dropped.cancel();
      expect(own.service.state.setups.has(dropped.setupId)).toBe(false);
      expect(await own.hits(`DELETE /v1/device-setup/${dropped.setupId}`)).toBe(1);
      expect((await failure(dropped.waitForApproval()))?.message).toBe("Setup cancelled");

      const aborted = await b.deviceSetup.start("desktop");
      const stop = new AbortController();
      const waiting = failure(aborted.waitForApproval({ signal: stop.signal, intervalMs: 60_000 }));
      await vi.waitFor(async () => expect(await own.hits(`POST /v1/device-setup/${aborted.setupId}/result`)).toBe(1));
      stop.abort();
      expect((await waiting)?.message).toBe("Setup cancelled");
    } finally {
      await own.close();
    }
  });

  it("the sealed payload opens with PyNaCl, and the six digits are the ones Python computes", async () => {
    // Python plays the new device: its key pair, its poll, its open.
    const pair = sodium.crypto_box_keypair();
    const epk = base64urlEncode(pair.publicKey);
    const post = async (path: string, body: unknown) => (await fetch(service.url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })).json();
    const { setupId, pollToken } = (await post("/v1/device-setup", { epk, platform: "android" })) as { setupId: string; pollToken: string };
    const shown = await a.client.deviceSetup.inspect(setupId, epk);
    expect(shown.platform).toBe("android");
    await a.client.deviceSetup.approve(setupId, epk);
    const { sealed } = (await post(`/v1/device-setup/${setupId}/result`, { pollToken })) as { sealed: string };
    const py = String.raw`
import hashlib, json, struct, sys
from nacl.public import PrivateKey, SealedBox
r = json.load(sys.stdin)
fields = [b"tavimoro/setup", r["setupId"].encode(), bytes.fromhex(r["epk"])]
digest = hashlib.sha256(b"".join(struct.pack(">H", len(f)) + f for f in fields)).digest()
plain = SealedBox(PrivateKey(bytes.fromhex(r["sk"]))).decrypt(bytes.fromhex(r["sealed"]))
print(json.dumps({"code": "%06d" % (int.from_bytes(digest[:4], "big") % 1000000), "plain": plain.decode()}))
`;
    const out = JSON.parse(
      execFileSync("/usr/bin/python3", ["-c", py], {
        input: JSON.stringify({ setupId, epk: toHex(pair.publicKey), sk: toHex(pair.privateKey), sealed: toHex(base64urlDecode(sealed)) }),
      }).toString(),
    ) as { code: string; plain: string };
    sodium.memzero(pair.privateKey);
    expect(out.code).toBe(shown.code);
    const sk = /"sk":"([A-Za-z0-9_-]+)"/.exec(out.plain)?.[1] ?? "";
    expect(out.plain).toBe(`{"v":1,"email":"${EMAIL}","sk":"${sk}","skv":1}`);
    expect(formatSecretKey(base64urlDecode(sk))).toBe(secretKeyText);
  });

  it("shows the Secret Key as a setup code only after the password", async () => {
    expect(isApiError(await failure(a.client.showSecretKeyQr("not the password")), "INVALID_CREDENTIALS")).toBe(true);
    const uri = await a.client.showSecretKeyQr(PASSWORD);
    expect(a.client.deviceSetup.parse(uri)).toEqual({ kind: "key", email: EMAIL, secretKeyText });
    expect(uri).toBe(`morvalen://setup?v=1&e=${encodeURIComponent(EMAIL)}&sk=${encodeURIComponent(secretKeyText)}`);
  });
});

describe("unlock from another device", () => {
  let b: Dev;

  beforeAll(async () => {
    b = await secondDevice();
  }, 60_000);

  /** B locked and asking A; the request as both sides see it. */
  async function ask(): Promise<{ req: UnlockRequest; listedWords: string[] | undefined }> {
    if (b.client.session.isUnlocked()) await b.client.lockAll();
    const req = (await b.client.session.requestUnlockFromDevice()) as UnlockRequest;
    const listed = (await a.client.deviceApprovals.listUnlockRequests()).find((r) => r.requestId === req.requestId);
    return { req, listedWords: listed?.words };
  }

  it("a device enrolled at its unlock is unlocked by another after both show the same five words", { timeout: 30_000 }, async () => {
    expect(await b.client.deviceApprovals.available()).toBe(true);
    expect(await b.store.getKv(KV.unlockDevice)).toMatchObject({ v: 1, userId: (await b.store.getAccount())!.userId, deviceId: idOf(b) });
    expect(await recordOn(a, b)).toMatchObject({ deleted: false, verified: true });

    const { req, listedWords } = await ask();
    expect(req.words).toHaveLength(5);
    expect(listedWords).toEqual(req.words);
    expect(req.devices.map((d) => d.deviceId)).toContain(idOf(a));
    await a.client.deviceApprovals.approveUnlock(req.requestId, () => true);
    await req.wait();
    expect(b.client.session.getSnapshot().status).toBe("unlocked");
  });

  it("a device that never unlocked here is refused before anything is sent; an unlocked one may not ask", async () => {
    const c = await device();
    await c.store.putAccount((await b.store.getAccount())!);
    c.tokens.tokens = { ...(await b.tokens.get())! };
    await c.store.setKv(KV.deviceId, "never-unlocked");
    const reloaded = await createClient({ ...c.client.wiring.options });
    expect(await reloaded.deviceApprovals.available()).toBe(false);
    const e = await failure(reloaded.session.requestUnlockFromDevice());
    expect([code(e), e?.message]).toEqual(["UNLOCK_FROM_DEVICE_UNAVAILABLE", "Unlock this device once with the master password to enable it"]);
    expect(c.sent.filter((k) => k.startsWith("POST /v1/devices/unlock-requests"))).toEqual([]);

    const own = await failure(a.client.deviceApprovals.request());
    expect([code(own), own?.message]).toEqual(["INVALID_INPUT", "Only a signed-in, locked device asks to be unlocked"]);
  });

  it.each([
    ["denied by the other device", (id: string) => a.client.deviceApprovals.denyUnlock(id), "UNLOCK_DENIED"],
    ["cancelled here", (_id: string, req: UnlockRequest) => req.cancel(), "UNLOCK_CANCELLED"],
    ["left to expire", () => service.advance(121_000), "UNLOCK_EXPIRED"],
  ])("a request %s ends with %s and stays locked", async (_name, end, expected) => {
    const { req } = await ask();
    await end(req.requestId, req);
    expect(code(await failure(req.wait()))).toBe(expected);
    expect(b.client.session.isUnlocked()).toBe(false);
    expect((await a.client.deviceApprovals.listUnlockRequests()).some((r) => r.requestId === req.requestId)).toBe(false);
  });

  it("the account's other devices hear of a request, and of its answer, on the realtime socket", { timeout: 30_000 }, async () => {
    const listener = await device({ realtime: true });
    signedIn(await listener.client.account.login({ email: EMAIL, password: PASSWORD, secretKey: secretKeyText }));
    listener.client.sync.start();
    await vi.waitFor(() => expect(listener.client.sync.realtimeConnected).toBe(true), { timeout: 10_000 });
    const heard: [string, unknown][] = [];
    for (const name of ["unlockRequested", "unlockRequestUpdated"]) listener.client.events.on(name, (p) => heard.push([name, p]));
    const { req } = await ask();
    await a.client.deviceApprovals.denyUnlock(req.requestId);
    await vi.waitFor(() => expect(heard).toHaveLength(2), { timeout: 10_000 });
    expect(heard).toEqual([
      ["unlockRequested", { requestId: req.requestId, deviceType: "desktop", platform: "desktop" }],
      ["unlockRequestUpdated", { requestId: req.requestId }],
    ]);
    listener.client.dispose();
  });

  it("a new request withdraws the one before it", async () => {
    const first = (await ask()).req;
    const second = (await ask()).req;
    expect(code(await failure(first.wait()))).toBe("UNLOCK_CANCELLED");
    expect((await a.client.deviceApprovals.listUnlockRequests()).map((r) => r.requestId)).toContain(second.requestId);
    await second.cancel();
  });

  it.each([
    ["re-authentication is cancelled", "REAUTH_CANCELLED", "Re-authentication is required to approve", async () => () => false],
    ["the request is not pending", "UNLOCK_EXPIRED", "The request is no longer pending", async (req: UnlockRequest) => {
      await req.cancel();
      return () => true;
    }],
    ["the requester has no unlock record", "UNLOCK_NOT_ENROLLED", "That device has to be unlocked once with the master password first", async () => {
      await a.client.deviceApprovals.forgetDevice(idOf(b));
      expect(await recordOn(a, b)).toMatchObject({ deleted: true });
      return () => true;
    }],
  ] as const)("an approval is refused when %s, and nothing is sent", async (_name, expected, message, arrange) => {
    const { req } = await ask();
    const reauth = await arrange(req);
    const e = await failure(a.client.deviceApprovals.approveUnlock(req.requestId, reauth));
    expect([code(e), e?.message]).toEqual([expected, message]);
    expect(a.sent).not.toContain(`POST /v1/devices/unlock-requests/${req.requestId}/approve`);
    await req.cancel();
  });

  it("an approver that is locked is refused, and the next unlock enrols the requester again", { timeout: 30_000 }, async () => {
    const { req } = await ask();
    await a.client.lockAll();
    const e = await failure(a.client.deviceApprovals.approveUnlock(req.requestId, () => true));
    expect([code(e), e?.message]).toEqual(["LOCKED", "Unlock this device to approve"]);
    await a.client.session.unlockWithPassword(PASSWORD);
    await a.client.wiring.afterUnlock();
    await req.cancel();
    await b.client.session.unlockWithPassword(PASSWORD);
    await b.client.wiring.afterUnlock();
    expect(await recordOn(a, b)).toMatchObject({ deleted: false });
  });
});

describe("sign-in approvals", () => {
  const newDeviceAsks = async () => {
    const n = await device();
    const req = await n.client.account.signInWithDevice(EMAIL);
    const listed = (await a.client.deviceApprovals.listSigninRequests()).requests.find((r) => r.requestId === req.requestId)!;
    const right = listed.choices.filter((s) => s.join(" ") === req.words.join(" "));
    expect(right).toHaveLength(1);
    return { n, req, listed, right: right[0]!, wrong: listed.choices.find((s) => s !== right[0])! };
  };

  it("a wrong word set denies the request; the right one signs the new device in with its Secret Key", { timeout: 60_000 }, async () => {
    const first = await newDeviceAsks();
    expect(first.listed.choices).toHaveLength(3);
    const e = await failure(a.client.deviceApprovals.approveSignin(first.req.requestId, { choice: first.wrong, reauthenticate: () => true }));
    expect([code(e), e?.message]).toEqual(["SIGNIN_WRONG_WORDS", "Those are not the words on the new device"]);
    expect(service.service.state.signins.get(first.req.requestId)?.state).toBe("denied");
    expect(code(await failure(first.req.wait()))).toBe("SIGNIN_EXPIRED");

    const second = await newDeviceAsks();
    await a.client.deviceApprovals.approveSignin(second.req.requestId, { choice: second.right, reauthenticate: () => true });
    expect(service.service.state.signins.get(second.req.requestId)?.choiceProof).toBe(choiceProof(second.req.words));
    expect(signedIn(await second.req.wait()).email).toBe(EMAIL);
    expect(second.n.client.session.getSnapshot().status).toBe("unlocked");
    expect(await second.n.client.account.secretKeyText()).toMatchObject({ text: secretKeyText, version: 1 });
  });

  it("the passwords go along only while they are open here; the handed root is wiped on every path", { timeout: 60_000 }, async () => {
    const space = a.client.passwords as PasswordsSpace;
    const { spaceId } = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    space.lockSpace();
    const handoff = vi.spyOn(space, "rootForSigninHandoff");
    const handed = () => handoff.mock.results.map((r) => (r.value as { root: Uint8Array } | null)?.root ?? null);
    const { n, req, right } = await newDeviceAsks();
    const approve = (reauthenticate: () => boolean) => a.client.deviceApprovals.approveSignin(req.requestId, { choice: right, reauthenticate, includePasswords: true });

    const locked = await failure(approve(() => true));
    expect([code(locked), locked?.message]).toEqual(["SIGNIN_PASSWORDS_LOCKED", "Unlock Contraseñas on this device first"]);
    expect(handed()).toEqual([null]);

    await space.unlockWithPassword(SPACE_PASSWORD);
    expect(code(await failure(approve(() => false)))).toBe("REAUTH_CANCELLED");
    expect(a.sent).not.toContain(`POST /v1/devices/signin-requests/${req.requestId}/approve`);
    expect(service.service.state.signins.get(req.requestId)?.state).toBe("pending");

    await approve(() => true);
    expect(service.service.state.signins.get(req.requestId)?.scope).toBe("codes+passwords");
    const roots = handed();
    expect(roots).toHaveLength(3);
    for (const root of roots.slice(1)) expect(root!.every((x) => x === 0)).toBe(true);
    handoff.mockRestore();

    signedIn(await req.wait());
    const theirs = n.client.passwords as PasswordsSpace;
    await vi.waitFor(() => expect(theirs.unlocked).toBe(true));
    expect([theirs.currentSpaceId(), theirs.unlockMethod]).toEqual([spaceId, "device"]);
    expect(space.unlocked).toBe(true);
  });

  it("\"that was not me\" refuses the request and pauses new ones for the account", async () => {
    const { req, n } = await newDeviceAsks();
    await a.client.deviceApprovals.reportSignin(req.requestId);
    expect(code(await failure(req.wait()))).toBe("SIGNIN_EXPIRED");
    const again = await failure(n.client.account.signInWithDevice(EMAIL));
    expect(isApiError(again) && (again as { status?: number }).status).toBe(429);
    service.service.state.signinBlockedUntil.clear();
  });
});

/** A software Windows Hello behind the native presence commands: an RSA key that signs RS256. */
class SoftwareHello {
  key: KeyPairKeyObjectResult | null = null;
  cancelNext = false;
  readonly signed: { fields: string[]; reason: unknown }[] = [];

  constructor(shell: FakeShell) {
    shell
      .handle("presence_key_available", () => true)
      .handle("presence_key_ensure", () => {
        this.key ??= generateKeyPairSync("rsa", { modulusLength: 2048 });
        return { alg: "RS256", publicKey: this.key.publicKey.export({ format: "der", type: "spki" }).toString("base64url") };
      })
      .handle("presence_key_sign", ({ messageB64url, reason }) => {
        if (!this.key) throw "not_found";
        const message = Buffer.from(String(messageB64url), "base64url");
        const fields: string[] = [];
        for (let at = 0; at < message.length; ) {
          const len = message.readUInt16BE(at);
          fields.push(message.subarray(at + 2, at + 2 + len).toString("utf8"));
          at += 2 + len;
        }
        if (fields.length !== 6 || fields[0] !== "tavimoro/v1/device-presence") throw "invalid_input";
        this.signed.push({ fields, reason });
        if (this.cancelNext) {
          this.cancelNext = false;
          return null;
        }
        return sign("sha256", message, this.key.privateKey).toString("base64url");
      })
      .handle("presence_key_delete", () => {
        this.key = null;
        return null;
      });
  }
}

describe("the device presence key", () => {
  let b: Dev;
  let hello: SoftwareHello;
  let uninstall: () => void;

  beforeAll(async () => {
    b = await secondDevice();
    vi.stubGlobal("window", globalThis);
    const shell = new FakeShell("main");
    uninstall = shell.install(globalThis as unknown as Window);
    hello = new SoftwareHello(shell);
  }, 60_000);

  afterAll(() => {
    uninstall?.();
    vi.unstubAllGlobals();
  });

  it("enrolled with the password, it proves presence for an approval through the desktop adapter", { timeout: 30_000 }, async () => {
    const approvals = a.client.deviceApprovals;
    expect(await approvals.devicePresenceStatus()).toEqual({ available: true, registered: false });
    await approvals.enrollDevicePresenceKey(PASSWORD);
    expect(await approvals.devicePresenceStatus()).toEqual({ available: true, registered: true });

    await b.client.lockAll();
    const req = (await b.client.session.requestUnlockFromDevice()) as UnlockRequest;
    const byPresence = async (id: string) => ({ presenceToken: await approvals.devicePresence(id) });
    hello.cancelNext = true;
    const cancelled = await failure(approvals.approveUnlock(req.requestId, byPresence));
    expect([code(cancelled), cancelled?.message]).toEqual(["REAUTH_CANCELLED", "Presence prompt cancelled"]);
    await approvals.approveUnlock(req.requestId, byPresence);
    await req.wait();
    expect(b.client.session.isUnlocked()).toBe(true);
    const userId = (await a.store.getAccount())!.userId;
    expect(hello.signed.at(-1)).toMatchObject({ fields: ["tavimoro/v1/device-presence", userId, idOf(a), "approve-unlock", req.requestId, expect.any(String)], reason: UNLOCK_PROMPT });

    // A presence token is good for its own request only.
    const token = await approvals.devicePresence("some-other-request");
    await b.client.lockAll();
    const next = (await b.client.session.requestUnlockFromDevice()) as UnlockRequest;
    expect(isApiError(await failure(approvals.approveUnlock(next.requestId, () => ({ presenceToken: token }))), "PRESENCE_INVALID")).toBe(true);
    await next.cancel();
  });

  it("removed, the key is gone at the service and at the adapter; passkey presence is not on the desktop", async () => {
    const approvals = a.client.deviceApprovals;
    await approvals.removeDevicePresenceKey();
    expect(hello.key).toBeNull();
    expect(await approvals.devicePresenceStatus()).toEqual({ available: true, registered: false });
    const e = await failure(approvals.devicePresence("r"));
    expect([code(e), e?.message]).toEqual(["PASSKEY_UNSUPPORTED", "This device has no registered presence key"]);
    expect(await approvals.passkeyPresenceAvailable()).toBe(false);
    expect(code(await failure(approvals.passkeyPresence("r", "approve-unlock")))).toBe("PASSKEY_UNSUPPORTED");
  });
});

describe("devices", () => {
  it("lists the account's devices and keeps a nickname, a blank one removing it", { timeout: 30_000 }, async () => {
    const listed = await a.client.devices.list();
    expect(listed.find((d) => d.current)?.deviceId).toBe(idOf(a));
    expect(await a.client.devices.setNickname(idOf(a), "  Trabajo ")).toBe("Trabajo");
    expect((await a.client.devices.list()).find((d) => d.current)).toMatchObject({ nickname: "Trabajo", deviceLabel: "Trabajo" });
    expect(await a.client.devices.setNickname(idOf(a), "   ")).toBeNull();
    await a.client.devices.rename(idOf(a), "Oficina");
    expect((await a.client.devices.list()).find((d) => d.current)).toMatchObject({ name: "Oficina", nickname: null });
  });

  it("revoked from another device, a device wipes its data and signs out with device_revoked at its next request", { timeout: 60_000 }, async () => {
    const r = await secondDevice();
    expect(await recordOn(a, r)).toMatchObject({ deleted: false });
    const signedOut = new Promise((resolve) => r.client.events.on("signedOut", resolve));
    await a.client.devices.revoke(idOf(r));
    expect((await a.client.devices.list()).some((d) => d.deviceId === idOf(r))).toBe(false);
    expect(await recordOn(a, r)).toMatchObject({ deleted: true });

    expect(isApiError(await failure(r.client.devices.list()), "DEVICE_REVOKED")).toBe(true);
    expect(await signedOut).toEqual({ reason: "device_revoked" });
    expect(r.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "device_revoked" });
    expect([await r.store.getAccount(), await r.store.listVaults(), await r.store.getKv(KV.unlockDevice), r.tokens.tokens]).toEqual([null, [], null, null]);
  });

  it("a registration retried after the store was closed waits for the next try instead of rejecting", { timeout: 30_000 }, async () => {
    const r = await secondDevice();
    r.client.dispose();
    r.store.close();
    await expect(r.client.devices.retryRegistration()).resolves.toBeUndefined();
  });

  it("a device revoking itself takes its unlock record along and signs out at once", { timeout: 60_000 }, async () => {
    const r = await secondDevice();
    const id = idOf(r);
    await r.client.devices.revoke(id);
    expect(r.client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "device_revoked" });
    expect(await r.store.getAccount()).toBeNull();
    expect((await a.client.devices.list()).some((d) => d.deviceId === id)).toBe(false);
    const vaultId = (await a.store.getAccount())!.personalVaultId;
    await a.client.sync.pullVault(vaultId);
    expect((await a.client.sync.engine.effectiveItems(vaultId)).find((i) => i.itemId === unlockRecordId(id))).toMatchObject({ deleted: true });
  });

  it("the unlock records of devices the service no longer lists are removed", async () => {
    const vaultId = (await a.store.getAccount())!.personalVaultId;
    const stray = unlockRecordId("a-device-long-gone");
    const now = new Date().toISOString();
    await a.client.sync.engine.enqueue(vaultId, stray, { schema: 1, type: "device-unlock", deviceId: "a-device-long-gone", key: base64urlEncode(new Uint8Array(32)), createdAt: now, updatedAt: now, updatedByDevice: idOf(a) }, { create: true });
    await a.client.sync.flush({ force: true });
    expect(await a.client.deviceApprovals.cleanupRevoked()).toBeGreaterThanOrEqual(1);
    const items = service.service.vaults.vaults.get(vaultId)!.items;
    expect(items.get(stray)?.deleted).toBe(true);
    expect(items.get(unlockRecordId(idOf(a)))?.deleted).toBe(false);
  });
});
