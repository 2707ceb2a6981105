import "fake-indexeddb/auto";
import { watchWipes } from "../crypto/fixtures/heap_probe";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { isApiError } from "../api/errors";
import { randomId } from "../api/random";
import {
  base64urlDecode,
  base64urlEncode,
  derivePasswordKey,
  disposeSpaceWrapper,
  hkdf,
  openRootWrapper,
  passwordWrapper,
  randomBytes,
  sealRootWrapper,
  signSpaceMeta,
  signWrapperProof,
  spaceAuthKeys,
} from "../crypto";
import { LostAnswers, keptStore } from "../account/lost_answers_fixture";
import { parseOtpauthUri } from "../codes/otpauth_uri";
import { totpCode } from "../codes/otp_codes";
import { newKitCode } from "../recovery/kit";
import { ManualScheduler } from "../session/testing";
import { device, nextEvent, registerAccount, resetSpace, type Device, type DeviceOptions, type TestAccount } from "../sync/fixture";
import type { PasswordsSpace, SpaceBiometricStore, SpacePasskeys } from "./space";
import type { SpaceLock } from "./space_lock";

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const CODES_PASSWORD = "correct horse battery staple";
const ON = { "flags.passwords.enabled": true };
const DAY = 86_400_000;

let service: TestService;
let acct: TestAccount;
let clock = Date.now();
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  // The tests move the client clock by days: without a refresh token no device renews (and so rotates) the shared session.
  acct.tokens = { ...acct.tokens, refreshToken: null };
});

afterAll(async () => {
  await service?.close();
});

// One account for the file: each test starts without a space.
afterEach(async () => {
  clock = Date.now();
  for (const d of devices.splice(0)) d.client.dispose();
  await resetSpace(service, acct);
});

async function open(options: DeviceOptions = {}): Promise<{ d: Device; space: PasswordsSpace }> {
  const d = await device(service, acct, { now: () => clock, config: ON, session: { idleTimeoutMs: 0 }, ...options });
  devices.push(d);
  return { d, space: d.client.passwords as PasswordsSpace };
}

/** The buffers the lock owns; a test keeps them to see them wiped. */
const held = (space: PasswordsSpace) => (space as unknown as { lock: SpaceLock }).lock.secrets!;

const code = async (p: Promise<unknown>) => {
  const e = await p.then(
    () => null,
    (err: unknown) => err,
  );
  return e ? { code: (e as { code?: string }).code, message: (e as Error).message } : null;
};

function biometricDouble() {
  const stored = new Map<string, Uint8Array>();
  const double = {
    stored,
    failNext: false,
    adapter: {
      isAvailable: () => true,
      async save(spaceId: string, root: Uint8Array) {
        stored.set(spaceId, root.slice());
      },
      async load(spaceId: string) {
        if (double.failNext) throw new Error("BIOMETRIC_FAILED (failed)");
        return stored.get(spaceId)?.slice() ?? null;
      },
      async clear(spaceId: string) {
        stored.delete(spaceId);
      },
    } satisfies SpaceBiometricStore,
  };
  return double;
}

/** Passkeys with a PRF secret each; `reuse` makes the next registration answer with that credential. */
function passkeyDouble(): SpacePasskeys & { secrets: Map<string, Uint8Array>; reuse: string | null } {
  const secrets = new Map<string, Uint8Array>();
  return {
    secrets,
    reuse: null,
    async register() {
      const credentialId = this.reuse ?? randomId();
      secrets.set(credentialId, randomBytes(32));
      return { credentialId, prfOutput: secrets.get(credentialId)!.slice() };
    },
    async assert({ credentialIds }) {
      const id = credentialIds.find((c) => secrets.has(c));
      return id ? { credentialId: id, prfOutput: secrets.get(id)!.slice() } : null;
    },
  };
}

describe("a separated space", () => {
  it("is set up, locks, and opens again with its own password; the lock zeroes every key it held", async () => {
    const { space } = await open();
    const setup = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    expect(setup.kitCode).toMatch(/^P-([0-9A-Z]{4}-){6}[0-9A-Z*~$=U]{3}$/);
    expect(setup.kitLastBlock).toBe(setup.kitCode.slice(-3));
    expect(space.status()).toMatchObject({ configured: true, mode: "separated", spaceKeysVersion: 1, locked: false, spaceId: setup.spaceId });
    expect(space.unlockMethod).toBe("password");

    const s = held(space);
    const personal = (await space.gated<{ vaults: { vaultId: string }[] }>("GET", `/v1/spaces/${setup.spaceId}/vaults`))!.vaults[0]!.vaultId;
    const kept = [s.root, s.auth.secretKey, s.identity.x25519SecretKey, s.identity.ed25519SecretKey, space.vaultKey(personal, 1)!];
    const wipes = watchWipes();
    const locked = nextEvent(space.events, "space.locked");
    try {
      space.lockSpace();
      for (const buffer of kept) {
        expect(wipes.wiped(buffer)).toBe(true);
        expect(buffer.every((b) => b === 0)).toBe(true);
      }
    } finally {
      wipes.restore();
    }
    expect(await locked).toEqual({ reason: "manual" });
    expect(await code(space.gated("GET", `/v1/spaces/${setup.spaceId}/vaults`))).toEqual({ code: "LOCKED", message: "Contraseñas está bloqueado" });
    expect(() => space.deriveLocalKey("desktop-ext-unlock")).toThrow("Contraseñas está bloqueado");

    const unlocked = nextEvent(space.events, "space.unlocked");
    await space.unlockWithPassword(SPACE_PASSWORD);
    expect(await unlocked).toEqual({ method: "password" });
    expect(space.isContentReady()).toBe(true);
    expect(space.vaultKey(personal, 1)).toHaveLength(32);
    expect(space.deriveLocalKey("desktop-ext-unlock")).toEqual(hkdf(held(space).root, "tavimoro/v1/space/local/desktop-ext-unlock", new Uint8Array(0), 32));
    expect(() => space.deriveLocalKey("Desktop")).toThrow("Invalid local key label");
  });

  it("counts wrong passwords: the fifth sets a 30 s wait, the sixth 60 s, and quick unlock needs the password again", async () => {
    const bio = biometricDouble();
    const { d, space } = await open({ passwords: { biometric: bio.adapter } });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    await space.enableBiometric();
    space.lockSpace();
    expect(space.status().methods.biometric).toBe(true);

    for (let i = 1; i <= 5; i++) {
      expect(await code(space.unlockWithPassword(`not it ${i}`))).toEqual({ code: "WRONG_PASSWORD", message: "Wrong password or recovery code" });
    }
    expect(await code(space.unlockWithPassword(SPACE_PASSWORD))).toEqual({ code: "RATE_LIMITED", message: "retry after 30000 ms" });
    expect(space.status()).toMatchObject({ retryAfterMs: 30_000, methods: { biometric: false } });
    expect(await code(space.unlockWithBiometric())).toEqual({ code: "LOCKED", message: "Master password required" });
    expect(await d.store.getKv("space.lockCounters")).toMatchObject({ failedPasswordAttempts: 5, lastPasswordUnlockAt: null });

    clock += 30_000;
    expect(await code(space.unlockWithPassword("still not it"))).toMatchObject({ code: "WRONG_PASSWORD" });
    expect(await code(space.unlockWithPassword(SPACE_PASSWORD))).toEqual({ code: "RATE_LIMITED", message: "retry after 60000 ms" });

    clock += 60_000;
    await space.unlockWithPassword(SPACE_PASSWORD);
    expect(await d.store.getKv("space.lockCounters")).toEqual({ failedPasswordAttempts: 0, nextPasswordAttemptAt: 0, failedBiometricAttempts: 0, lastPasswordUnlockAt: clock });
    space.lockSpace();
    await space.unlockWithBiometric();
    expect(space.unlockMethod).toBe("biometric");
  });

  it("allows quick unlock for the reprompt days after a password unlock and until five biometric failures", async () => {
    const bio = biometricDouble();
    const passkeys = passkeyDouble();
    const { d, space } = await open({ passwords: { biometric: bio.adapter, passkey: passkeys } });
    const { spaceId } = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    await space.enableBiometric();
    await space.addPasskey(["codes-credential"]);
    expect(space.status().methods).toEqual({ password: true, passkey: true, biometric: true, kit: true, codes: false });

    space.lockSpace();
    clock += 13 * DAY;
    await space.unlockWithPasskey();
    expect(space.unlockMethod).toBe("passkey");
    space.lockSpace();
    clock += 2 * DAY;
    // Fifteen days after the last password unlock, with the default fourteen.
    expect(await code(space.unlockWithPasskey())).toEqual({ code: "LOCKED", message: "Master password required" });
    expect(await code(space.unlockWithBiometric())).toEqual({ code: "LOCKED", message: "Master password required" });
    expect(space.status().methods).toMatchObject({ passkey: false, biometric: false });

    await space.unlockWithPassword(SPACE_PASSWORD);
    space.lockSpace();
    bio.failNext = true;
    for (let i = 0; i < 5; i++) expect(await code(space.unlockWithBiometric())).toMatchObject({ message: "BIOMETRIC_FAILED (failed)" });
    bio.failNext = false;
    expect(await code(space.unlockWithBiometric())).toEqual({ code: "LOCKED", message: "Master password required" });
    expect(await d.store.getKv("space.lockCounters")).toMatchObject({ failedBiometricAttempts: 5 });
    expect(bio.stored.has(spaceId)).toBe(true);
  });

  it("a passkey already used for the codes is refused, and a wrong passkey proof counts no password failure", async () => {
    const passkeys = passkeyDouble();
    const { d, space } = await open({ passwords: { passkey: passkeys } });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    passkeys.reuse = "codes-credential";
    expect(await code(space.addPasskey(["codes-credential"]))).toEqual({ code: "PASSKEY_REUSED", message: "Usa otra passkey para Contraseñas" });
    passkeys.reuse = null;
    const { credentialId } = await space.addPasskey();
    space.lockSpace();
    passkeys.secrets.set(credentialId, randomBytes(32));
    expect(await code(space.unlockWithPasskey())).toMatchObject({ code: "WRONG_PASSWORD" });
    expect(await d.store.getKv("space.lockCounters")).toMatchObject({ failedPasswordAttempts: 0 });
    passkeys.secrets.clear();
    expect(await code(space.unlockWithPasskey())).toEqual({ code: "PASSKEY_CANCELLED", message: "Cancelled" });
  });

  it("locks after its idle time, five minutes unless set otherwise; touch restarts the wait", async () => {
    const scheduler = new ManualScheduler();
    const { space } = await open({ scheduler });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    const timers = () => [...scheduler.pending.values()].map((t) => t.ms);
    expect(timers()).toEqual([300_000]);
    space.setAutoLockMinutes(2.4);
    expect(timers()).toEqual([120_000]);
    space.setAutoLockMinutes(5000);
    expect(timers()).toEqual([1_440 * 60_000]);
    space.setAutoLockMinutes(null);
    space.touch();
    expect(timers()).toEqual([300_000]);
    const locked = nextEvent(space.events, "space.locked");
    scheduler.fireAll();
    expect(await locked).toEqual({ reason: "idle" });
    expect(space.status().locked).toBe(true);
    expect(timers()).toEqual([]);
  });

  it("a disposed client holds no key of either side and leaves no timer armed", async () => {
    const scheduler = new ManualScheduler();
    const { d, space } = await open({ scheduler, session: { idleTimeoutMs: 60_000 } });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    expect(scheduler.pending.size).toBeGreaterThan(0);
    const secrets = held(space);
    const wrapKey = d.client.session.core.getWrapKey();
    const wipes = watchWipes();
    try {
      d.client.dispose();
      expect(wipes.wiped(secrets.root)).toBe(true);
      expect(wipes.wiped(wrapKey)).toBe(true);
    } finally {
      wipes.restore();
    }
    expect(space.status().locked).toBe(true);
    expect(d.client.session.isUnlocked()).toBe(false);
    expect([...scheduler.pending.values()].map((t) => t.ms)).toEqual([]);
  });

  it("re-authenticates with its own password and counts a wrong one", async () => {
    const { d, space } = await open();
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    expect(await code(space.reauthenticate("not it"))).toMatchObject({ code: "WRONG_PASSWORD" });
    expect(await d.store.getKv("space.lockCounters")).toMatchObject({ failedPasswordAttempts: 1 });
    await space.reauthenticate(SPACE_PASSWORD);
    expect(space.unlocked).toBe(true);
  });
});

describe("set-up refusals", () => {
  it.each([
    ["the switch off", { config: {} }, { password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD }, "INVALID_INPUT", "Contraseñas is not available yet"],
    ["the codes password again", {}, { password: "Ñandú Ñandú 2024 sol", codesPassword: "N\u0303andu\u0301 Ñandú 2024 sol" }, "SPACE_PASSWORD_REUSED", "Usa una contraseña distinta a la de Códigos"],
    ["a short password", {}, { password: "corta1!", codesPassword: CODES_PASSWORD }, "WEAK_PASSWORD", "Muy corta · usa al menos 12 caracteres"],
    ["a weak one", {}, { password: "aaaaaaaaaaaaaaaa", codesPassword: CODES_PASSWORD }, "WEAK_PASSWORD", "Muy débil · 16 caracteres"],
  ])("separated with %s", async (_name, options, input, c, message) => {
    const { space } = await open(options as DeviceOptions);
    expect(await code(space.setupSeparated(input))).toEqual({ code: c, message });
  });

  it("combined without the switch, the warning or the codes unlock, and any mode once a space exists", async () => {
    const off = await open({ config: { ...ON, "flags.passwords.combinedMode.enabled": false } });
    expect(await code(off.space.setupCombined({ warningAccepted: true }))).toEqual({ code: "INVALID_INPUT", message: "Combined mode is disabled" });
    const { d, space } = await open();
    expect(await code(space.setupCombined({ warningAccepted: false }))).toEqual({ code: "INVALID_INPUT", message: "The combined-mode warning must be accepted" });
    d.client.session.lock("manual");
    expect(await code(space.setupCombined({ warningAccepted: true }))).toEqual({ code: "LOCKED", message: "Desbloquea Códigos" });
    await d.client.session.unlockWithPassword(CODES_PASSWORD);
    expect(await space.setupCombined({ warningAccepted: true })).toMatchObject({ needsCodesKit: true });
    expect(await code(space.setupCombined({ warningAccepted: true }))).toEqual({ code: "INVALID_INPUT", message: "Contraseñas is already set up" });
    expect(await code(space.unlockWithPassword(SPACE_PASSWORD))).toEqual({ code: "INVALID_INPUT", message: "This space opens with the Códigos unlock (combined mode)" });
  });
});

describe("a combined space", () => {
  it("opens with the codes unlock, has no idle timer, and locks when the codes session locks", async () => {
    const scheduler = new ManualScheduler();
    const { d, space } = await open({ scheduler });
    const setup = await space.setupCombined({ warningAccepted: true });
    expect(space.unlockMethod).toBe("codes");
    expect(scheduler.pending.size).toBe(0);
    d.client.session.lock("manual");
    expect(space.status().locked).toBe(true);

    const other = await open({ scheduler, unlock: false });
    // A device that has seen the space before begins opening it as soon as the codes unlock starts.
    await other.space.refresh();
    const events: unknown[] = [];
    for (const name of ["space.opening", "space.unlocked", "space.locked"]) other.space.events.on(name, (p) => events.push([name, p]));
    await other.d.client.session.unlockWithPassword(CODES_PASSWORD);
    expect(await other.space.whenOpenedFromCodes()).toBe(true);
    expect(other.space.status()).toMatchObject({ locked: false, spaceId: setup.spaceId, methods: { password: false, passkey: false, biometric: false, kit: false, codes: true } });
    expect(scheduler.pending.size).toBe(0);
    other.d.client.session.lock("manual");
    await vi.waitFor(() => expect(other.space.status().locked).toBe(true));
    expect(events).toEqual([
      ["space.opening", { active: true }],
      ["space.unlocked", { method: "codes" }],
      ["space.opening", { active: false }],
      ["space.locked", { reason: "codes-locked" }],
    ]);
    expect(await code(other.space.unlockFromCodes())).toEqual({ code: "LOCKED", message: "Desbloquea Códigos" });
  });

  it("a codes kit recovery's unlock does not open it from the new codes keys, nor call that a wrong wrapper", async () => {
    const own = await registerAccount(service);
    const first = await device(service, own, { config: ON, session: { idleTimeoutMs: 0 } });
    devices.push(first);
    const { recoveryKitCode } = await first.client.account.regenerateRecoveryKit(CODES_PASSWORD);
    await (first.client.passwords as PasswordsSpace).setupCombined({ warningAccepted: true });

    const d = await device(service, own, { config: ON, session: { idleTimeoutMs: 0 }, unlock: false });
    devices.push(d);
    const space = d.client.passwords as PasswordsSpace;
    await space.refresh();
    const seen: unknown[] = [];
    for (const name of ["space.opening", "space.unlocked", "integrity.alert"]) space.events.on(name, (p) => seen.push([name, p]));
    await d.client.account.startKitRecovery(own.email);
    const emailCode = await service.lastCode(own.email, "recovery");
    const recovered = await d.client.account.completeKitRecovery({ email: own.email, emailCode, recoveryKitCode, newPassword: "una contraseña recuperada" });
    expect(recovered.status).toBe("signed_in");
    expect(d.client.session.getSnapshot().status).toBe("unlocked");
    expect(await space.whenOpenedFromCodes()).toBe(false);
    expect(seen).toEqual([]);
  });

  // The completion's answer lost: the user recovers again (or after a restart), and the space follows once the second factor passes.
  for (const next of ["answered", "retry", "restart"] as const) {
    it(`a codes kit recovery behind its two-factor step opens it with the old codes kit, then the new kit covers it and the old one no more (${next})`, async () => {
      const own = await registerAccount(service);
      const first = await device(service, own, { config: ON, session: { idleTimeoutMs: 0 } });
      devices.push(first);
      const { recoveryKitCode: oldKit } = await first.client.account.regenerateRecoveryKit(CODES_PASSWORD);
      const firstSpace = first.client.passwords as PasswordsSpace;
      await firstSpace.setupCombined({ warningAccepted: true, codesKitCode: oldKit });
      await firstSpace.createLogin(firstSpace.personalVaultId()!, { title: "Correo", password: "s3cret" });
      await firstSpace.syncAll();
      const totp = await first.client.account.startTotpSetup(CODES_PASSWORD);
      const now = (await service.control<{ now: number }>("POST", "/__control/clock", {})).now;
      const { recoveryCodes } = await first.client.account.enableTotp(totpCode(parseOtpauthUri(totp.otpauthUri).item.secret, Math.floor(now / 1000)));

      const secretKeys = keptStore();
      let d = await device(service, null, { config: ON, session: { idleTimeoutMs: 0 }, secretKeys });
      devices.push(d);
      const recover = async () => {
        await d.client.account.startKitRecovery(own.email);
        const emailCode = await service.lastCode(own.email, "recovery");
        return d.client.account.completeKitRecovery({ email: own.email, emailCode, recoveryKitCode: oldKit, newPassword: "una contraseña recuperada" });
      };
      if (next !== "answered") {
        await service.dropAnswer({ method: "POST", path: "/v1/account/recovery/kit/complete" });
        await expect(recover()).rejects.toMatchObject({ code: "NETWORK" });
        if (next === "restart") {
          d.client.dispose();
          d = await device(service, null, { reopen: d, config: ON, session: { idleTimeoutMs: 0 }, secretKeys });
          devices.push(d);
        }
      }
      const recovered = await recover();
      if (recovered.status !== "two_factor") throw new Error("expected the two-factor step");
      const space = d.client.passwords as PasswordsSpace;
      expect(space.unlocked).toBe(false);
      await recovered.challenge.submit(recoveryCodes[0]!);
      expect(space.unlocked).toBe(true);
      expect(space.listLogins().map((l) => l.login.title)).toEqual(["Correo"]);
      const kits = new LostAnswers(() => service);
      expect(kits.accountTakesKit(own, recovered.recoveryKitCode)).toBe(true);
      expect(kits.kitOpensSpace(own, recovered.recoveryKitCode)).toBe(true);
      expect(kits.kitOpensSpace(own, oldKit)).toBe(false);
      expect(await d.client.account.spaceFollow.get()).toBeNull();
      // The codes keys it follows open it anywhere.
      d.client.session.lock("manual");
      await d.client.session.unlockWithPassword("una contraseña recuperada");
      expect(await space.openFromCodes()).toBe(true);
    });
  }

  it("a codes kit given at set-up becomes a second wrapper the codes kit opens", async () => {
    const { space } = await open();
    const kitCode = newKitCode().code;
    expect(await code(space.setupCombined({ warningAccepted: true, codesKitCode: "not a kit" }))).toMatchObject({ code: "INVALID_KIT_CODE" });
    expect(await space.setupCombined({ warningAccepted: true, codesKitCode: kitCode })).toMatchObject({ needsCodesKit: false });
    expect(space.status().methods.codes).toBe(true);
    const me = await space.gated<{ vaults: unknown[] }>("GET", `/v1/spaces/${space.currentSpaceId()}/vaults`);
    expect(me?.vaults).toHaveLength(1);
  });
});

describe("grants", () => {
  it("a call answered SPACE_LOCKED is sent again once with a new grant, and a second refusal propagates", async () => {
    const seen: string[] = [];
    const recording: FetchFn = (input, init) => {
      const url = String(input);
      if (url.includes("/v1/spaces/") && url.endsWith("/vaults")) seen.push(new Headers(init?.headers).get("x-space-grant") ?? "");
      return fetch(input, init);
    };
    const { space } = await open({ fetch: recording });
    const { spaceId } = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    const path = `/v1/spaces/${spaceId}/vaults`;
    seen.length = 0;
    await service.fail({ path, method: "GET", status: 403, code: "SPACE_LOCKED", message: "grant expired", times: 2 });
    const err = await space.gated("GET", path).catch((e: unknown) => e);
    expect(isApiError(err, "SPACE_LOCKED")).toBe(true);
    expect(seen).toHaveLength(2);
    expect(new Set(seen).size).toBe(2);

    seen.length = 0;
    await service.fail({ path, method: "GET", status: 403, code: "SPACE_LOCKED", message: "grant expired" });
    expect(await space.gated<{ vaults: unknown[] }>("GET", path)).toMatchObject({ vaults: [{ type: "personal" }] });
    expect(seen).toHaveLength(2);
    expect(seen[0]).not.toBe(seen[1]);
  });

  it("the service throttling unlocks is RATE_LIMITED 'Too many attempts'", async () => {
    const { space } = await open();
    const { spaceId } = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    space.lockSpace();
    await service.fail({ path: `/v1/spaces/${spaceId}/wrappers/w_password/open`, method: "POST", status: 429, code: "SPACE_UNLOCK_THROTTLED", retryAfter: 300 });
    expect(await code(space.unlockWithPassword(SPACE_PASSWORD))).toEqual({ code: "RATE_LIMITED", message: "Too many attempts" });
  });
});

describe("another device changes the mode", () => {
  /** What a merge does on the service, done by the device that holds the root. */
  async function mergeFrom(a: Device, space: PasswordsSpace): Promise<number> {
    const handed = space.rootForSigninHandoff()!;
    const me = (await a.client.api.request<{ space: { pkX25519: string; pkEd25519: string; identityVersion: number } }>("GET", "/v1/spaces/me"))!.space;
    const base = `/v1/spaces/${handed.spaceId}/migrations`;
    const { migrationId, targetKeysVersion: t } = (await space.gated<{ migrationId: string; targetKeysVersion: number }>("POST", base, { kind: "merge" }))!;
    const place = { userId: acct.userId, spaceId: handed.spaceId, wrapperKind: "primary" as const, wrapperId: `primary_v${t}`, spaceKeysVersion: t };
    const blob = sealRootWrapper(a.client.session.core.getWrapKey(), handed.root, place);
    await space.gated("PUT", `${base}/${migrationId}/wrappers/primary_v${t}`, { wrapperKind: "primary", blob: base64urlEncode(blob) });
    const auth = spaceAuthKeys(handed.root);
    const meta = { userId: acct.userId, spaceId: handed.spaceId, mode: "combined" as const, spaceKeysVersion: t, spaceAuthPub: base64urlEncode(auth.publicKey), pkX25519: me.pkX25519, pkEd25519: me.pkEd25519, identityVersion: me.identityVersion };
    await space.gated("POST", `${base}/${migrationId}/commit`, { spaceAuthPub: meta.spaceAuthPub, metaSig: base64urlEncode(signSpaceMeta(auth.secretKey, meta)) });
    return t;
  }

  it("a second client locks with 'mode-changed', opens at the new version, and refuses the old wrapper the service replays", async () => {
    const { d: a, space: spaceA } = await open();
    const { spaceId } = await spaceA.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    const { d: b, space: spaceB } = await open({ realtime: true });
    await spaceB.unlockWithPassword(SPACE_PASSWORD);
    b.sync.start();
    await vi.waitFor(() => expect(b.sync.realtimeConnected).toBe(true));

    // An event at the version B already holds changes nothing.
    const noise: unknown[] = [];
    spaceB.events.on("space.locked", (p) => noise.push(p));
    await spaceB.handleServerEvent({ type: "space.modeChanged", mode: "separated", spaceKeysVersion: 1 });
    expect(noise).toEqual([]);
    expect(spaceB.unlocked).toBe(true);

    const locked = nextEvent<{ reason: string }>(spaceB.events, "space.locked");
    const changed = nextEvent(spaceB.events, "space.modeChanged");
    const t = await mergeFrom(a, spaceA);
    expect(await locked).toEqual({ reason: "mode-changed" });
    expect(await changed).toEqual({ mode: "combined", spaceKeysVersion: t });
    await vi.waitFor(() => expect(spaceB.status()).toMatchObject({ mode: "combined", spaceKeysVersion: 2, locked: true }));

    await spaceB.unlockFromCodes();
    expect(spaceB.unlockMethod).toBe("codes");
    expect(await b.store.getKv("space.maxSpaceKeysVersionSeen")).toEqual({ [spaceId]: 2 });
    spaceB.lockSpace();

    // The service answers as it was before the merge: the old password wrapper still opens with the old password.
    await service.control("POST", `/__control/spaces/${acct.userId}/replay`, { back: 1 });
    expect(await spaceB.refresh()).toBe(true);
    expect(spaceB.status()).toMatchObject({ mode: "separated", spaceKeysVersion: 1 });
    const alerts: unknown[] = [];
    spaceB.events.on("integrity.alert", (p) => alerts.push(p));
    expect(await code(spaceB.unlockWithPassword(SPACE_PASSWORD))).toMatchObject({ code: "KEY_EPOCH_REGRESSED" });
    expect(alerts).toEqual([{ kind: "space_rollback", detail: "wrapper spaceKeysVersion below the highest seen" }]);
    expect(spaceB.unlocked).toBe(false);

    // It does decrypt: only the version floor refuses it.
    const old = (await b.client.api.request<{ space: { spaceSalt: string } }>("GET", "/v1/spaces/me"))!;
    const keys = passwordWrapper(derivePasswordKey(SPACE_PASSWORD, base64urlDecode(old.space.spaceSalt), { kdfVersion: 1 }));
    const nonce = (await b.client.api.request<{ nonce: string }>("POST", `/v1/spaces/${spaceId}/wrappers/w_password/challenge`, { body: {} }))!.nonce;
    const opened = (await b.client.api.request<{ blob: string }>("POST", `/v1/spaces/${spaceId}/wrappers/w_password/open`, {
      body: { nonce, signature: base64urlEncode(signWrapperProof(keys.auth.secretKey, acct.userId, spaceId, "w_password", nonce)) },
    }))!;
    const ctx = { userId: acct.userId, spaceId, wrapperKind: "password" as const, wrapperId: "w_password", spaceKeysVersion: 1 };
    expect(openRootWrapper(keys.wrapKey, base64urlDecode(opened.blob), ctx, 0)).toHaveLength(32);
    disposeSpaceWrapper(keys);
    await service.control("POST", `/__control/spaces/${acct.userId}/replay`, { back: 0 });
  });

  it("a reset elsewhere locks with 'reset' and forgets the local data but the old space's floors; a new space starts its own", async () => {
    const { d, space } = await open({ realtime: true });
    const { spaceId } = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    d.sync.start();
    await vi.waitFor(() => expect(d.sync.realtimeConnected).toBe(true));
    const reset = nextEvent(space.events, "space.reset");
    const locked = nextEvent(space.events, "space.locked");
    await d.client.api.request("POST", `/v1/spaces/${spaceId}/reset`, { body: { confirm: "RESTABLECER" } });
    await reset;
    expect(await locked).toEqual({ reason: "reset" });
    expect(space.status()).toMatchObject({ configured: false, locked: true });
    for (const key of ["space.meta", "space.vaultList"]) expect(await d.store.getKv(key)).toBeNull();
    expect(await d.store.getKv("space.maxSpaceKeysVersionSeen")).toEqual({ [spaceId]: 1 });
    expect(await space.refresh()).toBe(false);
    expect(space.status()).toMatchObject({ known: true, configured: false });
    const again = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
    expect(space.unlocked).toBe(true);
    expect(await d.store.getKv("space.maxSpaceKeysVersionSeen")).toEqual({ [spaceId]: 1, [again.spaceId]: 1 });
  });
});
