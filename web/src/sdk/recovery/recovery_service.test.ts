import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { base64urlDecode, base64urlEncode, newIdentity, openSpaceRecoveryBundle, recoveryCodeWords, spaceAuthKeys, verifyRecoveryManifest } from "../crypto";
import { recoveryWorld } from "../../../fake-service/routes/recovery";
import type { PasswordsSpace } from "../passwords/space";
import { PASSWORD, device, failure, nextEvent, registerAccount } from "../sync/fixture";
import { approveAfterWords, askForHelp as helpOf, inboxOf, kept, recoveryOf, signInAndRead as readBack, verifiedCircle as circleOf, type Person } from "./contacts_fixture";
import type { Contact } from "./recovery_service";
import { combineRecoveryApprovals, openRecoveryBundle, recoveryAuthKeys, recoveryWrapKey, unwrapRecoveryKey } from "./social";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

const recovery = recoveryOf;
const inbox = inboxOf;
const verifiedCircle = (n: number) => circleOf(svc, n);
const askForHelp = (owner: Person) => helpOf(svc, owner);
const signInAndRead = (email: string, password: string, secretKey?: string) => readBack(svc, email, password, secretKey);
const controlMail = async (email: string) => svc.lastCode(email, "recovery-session");
const SECRET = new TextEncoder().encode("12345678901234567890");
const NEW_PASSWORD = "a brand new master password";

describe("the recovery service of the client", () => {
  // Four accounts set up, then a recovery: a loaded machine needs more than the default.
  it("a 2-of-3 circle: set up from verified contacts, a request, two approvals after the words, the wait, the old vault key back", { timeout: 120_000 }, async () => {
    const { owner, contacts, ordered } = await verifiedCircle(3);
    const unverified = { ...ordered[0]!, contactId: "someone-else" } as Contact;
    expect(await failure(recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 72, contacts: [unverified, ordered[1]!] }))).toMatchObject({ code: "CONTACT_NOT_VERIFIED" });
    expect(await failure(recovery(owner.dev).configureRecovery({ mode: "circle", k: 1, waitHours: 72, contacts: ordered }))).toMatchObject({ code: "RECOVERY_INVALID_THRESHOLD" });
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 72, contacts: ordered });
    const config = await recovery(owner.dev).getConfig();
    expect(config).toMatchObject({ state: "active", mode: "circle", k: 2, n: 3, waitHours: 72 });

    // The user forgot the password: only the e-mail is left.
    const asker = recovery(owner.dev);
    await asker.startSession(owner.acct.email);
    const session = await asker.verifySession(owner.acct.email, await controlMail(owner.acct.email));
    const pending = await asker.createRecoveryRequest({ ...session, email: owner.acct.email } as never, "Portátil");
    expect(pending).toMatchObject({ userId: owner.acct.userId, k: 2, n: 3, waitHours: 72, mode: "circle" });
    const readOut = recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral));

    for (const c of contacts.slice(0, 2)) {
      const box = inbox(c.dev);
      const changed = new Promise((resolve) => c.dev.client.events.on("recoveryRequestsChanged", resolve));
      await box.refresh();
      await changed;
      const request = box.latest().find((q) => q.requestId === pending.requestId)!;
      expect(recoveryCodeWords(base64urlDecode(request.requestId), base64urlDecode(request.pkEphemeral))).toEqual(readOut);
      const { shares } = await recovery(c.dev).listGuarding();
      expect(shares.map((s) => [s.userId, s.ownerTrust])).toEqual([[owner.acct.userId, "unverified"]]);
      const share = recovery(c.dev).findGuardedShare(shares, request)!;
      await recovery(c.dev).approveRecoveryRequest({ identity: c.dev.client.session.core.getIdentity(), userId: c.acct.userId }, request, share);
    }
    const third = contacts[2]!;
    await recovery(third.dev).decline(pending.requestId, { userId: owner.acct.userId, reason: "not_recognized", sig: recovery(third.dev).signRecoveryAction("decline", pending.requestId) });

    expect(await failure(asker.getApprovals(pending.token, pending.requestId))).toMatchObject({ code: "RECOVERY_WAITING" });
    await svc.advance(72 * 3_600_000);
    expect((await asker.getRequest(pending.token, pending.requestId)).status).toBe("ready");
    const data = await asker.getApprovals(pending.token, pending.requestId);
    const manifest = verifyRecoveryManifest(owner.acct.self.identity.ed25519PublicKey, data.manifest, base64urlDecode(data.manifestSig));
    const ephemeral = { publicKey: base64urlDecode(pending.pkEphemeral), secretKey: base64urlDecode(pending.skEphemeral) };
    const combined = combineRecoveryApprovals({
      manifest,
      ephemeral,
      requestId: base64urlDecode(pending.requestId),
      approvals: data.approvals.map((a: Record<string, any>) => ({
        contact: { userId: a.contactId, identityVersion: a.identityVersion, x25519PublicKey: base64urlDecode(a.pkX25519), ed25519PublicKey: base64urlDecode(a.pkEd25519) },
        index: a.index,
        approvalBlob: base64urlDecode(a.approvalBlob),
        sig: base64urlDecode(a.sig),
      })),
    });
    expect(combined.usedIndices).toEqual([1, 2]);
    expect(base64urlEncode(recoveryAuthKeys(combined.recoveryKey).publicKey)).toBe(config.recoveryAuthPub);
    const bundle = openRecoveryBundle(combined.recoveryKey, base64urlDecode(config.bundle), { userId: owner.acct.userId, setupId: base64urlDecode(config.setupId), identityVersion: 1 });
    expect(bundle.vaultKey).toEqual(owner.acct.personalKey);
  });

  it("a full recovery: 2-of-3, the password forgotten, two approvals after the words, the wait, a new password and the old codes", { timeout: 240_000 }, async () => {
    const { owner, contacts, ordered } = await verifiedCircle(3);
    await owner.dev.client.vaults.createItem(owner.acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
    await owner.dev.sync.engine.flush({ force: true });
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 72, contacts: ordered });
    const email = owner.acct.email;

    const { lost, pending, words } = await askForHelp(owner);
    const asker = recovery(lost);
    // The last word swapped for one it is not (a random last word is "casa" once in 2048 requests).
    const typo = [...words.slice(0, 5), words[5] === "casa" ? "perro" : "casa"];
    await approveAfterWords(contacts[0]!, pending, [typo, words.map((w) => ` ${w.toUpperCase()} `)]);
    await approveAfterWords(contacts[1]!, pending, [words]);
    const third = contacts[2]!;
    await recovery(third.dev).decline(pending.requestId, { userId: owner.acct.userId, reason: "not_recognized", sig: recovery(third.dev).signRecoveryAction("decline", pending.requestId) });
    // The requester sees the refusal and the mistyped words beside the two approvals.
    const view = await asker.getRequest(pending.token, pending.requestId);
    expect(view).toMatchObject({ approvals: 2, declines: 1, codeAttempts: 1 });
    // Each contact by its share's number, none by who it is.
    expect(view.contacts).toEqual(ordered.map((c, i) => ({ index: i + 1, state: c.contactId === third.acct.userId ? "declined" : "approved" })));

    expect(await failure(asker.completeRecovery(pending, NEW_PASSWORD))).toMatchObject({ code: "RECOVERY_WAITING" });
    await svc.advance(72 * 3_600_000);

    // A service that lowers the threshold in the manifest is caught before it is asked for a challenge.
    await svc.control("POST", "/__control/recovery/hostile", { email, lie: "tampered_manifest" });
    const challenges = () => svc.hits(`POST /v1/recovery/requests/${pending.requestId}/challenge`);
    expect(await failure(asker.completeRecovery(pending, NEW_PASSWORD))).toMatchObject({ code: "SIGNATURE_INVALID", message: "recovery manifest signature invalid" });
    expect(await challenges()).toBe(0);
    await svc.control("POST", "/__control/recovery/hostile", { email, lie: null });

    const done = await asker.completeRecovery(pending, NEW_PASSWORD);
    expect(done).toMatchObject({ rejected: [], kitVersion: 2, secretKeyText: null, secretKeyVersion: null });
    expect(done.recoveryKitCode).toMatch(/^([0-9A-Z]{4}-){6}[0-9A-Z*~$=U]{3}$/);
    expect(await challenges()).toBe(1);

    // The old password opens nothing; the new one reads the old codes under the next identity.
    expect(await failure(lost.client.account.login({ email, password: PASSWORD }))).toMatchObject({ code: "INVALID_CREDENTIALS" });
    const back = await signInAndRead(email, NEW_PASSWORD);
    expect(back.result.status).toBe("signed_in");
    expect(back.issuers).toEqual(["Banco"]);
    expect(await back.d.client.api.getAccount()).toMatchObject({ identityVersion: 2, kitVersion: 2 });
    expect(await recovery(back.d).getConfig()).toEqual({ state: "none" });

    // The new kit opens the account too: it wraps the same vault key for the new identity.
    const kitDevice = await device(svc, null);
    await kitDevice.client.account.startKitRecovery(email);
    const viaKit = await kitDevice.client.account.completeKitRecovery({ email, emailCode: await svc.lastCode(email, "recovery"), recoveryKitCode: done.recoveryKitCode!, newPassword: "third password" });
    expect(viaKit.status).toBe("signed_in");
    await kitDevice.sync.engine.syncAll();
    expect((await kitDevice.client.vaults.listItems()).map((e) => e.item.issuer)).toEqual(["Banco"]);
  });

  it("a recovery set up before the personal vault's key changed is refused before the proof is asked for", { timeout: 120_000 }, async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });
    await owner.dev.sync.engine.syncAll();
    expect(await owner.dev.client.vaults.rotateKey(owner.acct.personal.vaultId)).toEqual({ keyEpoch: 2 });
    const { lost, pending, words } = await askForHelp(owner);
    for (const c of contacts) await approveAfterWords(c, pending, [words]);
    const e = await failure(recovery(lost).completeRecovery(pending, NEW_PASSWORD));
    expect(e).toMatchObject({ code: "RECOVERY_STALE" });
    expect(await svc.hits(`POST /v1/recovery/requests/${pending.requestId}/challenge`)).toBe(0);
    expect(await svc.hits(`POST /v1/recovery/requests/${pending.requestId}/complete`)).toBe(0);
    // The account still opens with the old password.
    expect((await signInAndRead(owner.acct.email, PASSWORD)).result.status).toBe("signed_in");
  });

  it("an account with a Secret Key comes back with a new Secret Key, one version on, which the new password needs", { timeout: 180_000 }, async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    const dev = await device(svc, owner.acct, { secretKeys: kept() });
    await dev.client.vaults.createItem(owner.acct.personal.vaultId, { issuer: "Correo", secret: SECRET });
    await dev.sync.engine.flush({ force: true });
    const kit = await dev.client.secretKey.enable(PASSWORD);
    await dev.client.secretKey.confirmKit(kit.secretKeyTail!);
    await recovery(dev).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });

    const { lost, pending, words } = await askForHelp(owner);
    for (const c of contacts) await approveAfterWords(c, pending, [words]);
    const done = await recovery(lost).completeRecovery(pending, NEW_PASSWORD, { newKit: false });
    expect(done).toMatchObject({ rejected: [], recoveryKitCode: null, kitVersion: null, secretKeyVersion: 2 });
    expect(done.secretKeyText).toMatch(/^Q2-/);
    expect(done.secretKeyText).not.toBe(kit.secretKeyText);
    // Not kept by the completion: the page signs in with it.
    expect(await lost.client.account.secretKeyText()).toBeNull();

    expect(await failure(signInAndRead(owner.acct.email, NEW_PASSWORD))).toMatchObject({ code: "SECRET_KEY_REQUIRED" });
    const back = await signInAndRead(owner.acct.email, NEW_PASSWORD, done.secretKeyText!);
    expect(back.issuers).toEqual(["Correo"]);
    expect(await back.d.client.api.getAccount()).toMatchObject({ identityVersion: 2, kdfVersion: 2, secretKeyVersion: 2 });
  });

  it("a contact's inbox hears of a new request, and of another contact's decision, over the realtime socket", { timeout: 120_000 }, async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 24, contacts: ordered });
    const listening = await device(svc, contacts[0]!.acct, { realtime: true });
    listening.sync.start();
    try {
      await vi.waitFor(() => expect(listening.sync.realtimeConnected).toBe(true));
      type Changed = { requestId: string | null; incoming: boolean; requests: { requestId: string; declines: number }[] };
      // The refresh after the unlock names no request; the events' refreshes do.
      const heard = nextEvent<Changed>(listening.client.events, "recoveryRequestsChanged", (p) => p.requestId !== null);
      const { pending } = await askForHelp(owner);
      expect(await heard).toMatchObject({ requestId: pending.requestId, incoming: true, requests: [{ requestId: pending.requestId, declines: 0 }] });

      const updated = nextEvent<Changed>(listening.client.events, "recoveryRequestsChanged", (p) => p.requestId !== null);
      const other = contacts[1]!;
      await recovery(other.dev).decline(pending.requestId, { userId: owner.acct.userId, reason: "not_recognized", sig: recovery(other.dev).signRecoveryAction("decline", pending.requestId) });
      expect(await updated).toMatchObject({ requestId: pending.requestId, incoming: false, requests: [{ requestId: pending.requestId, declines: 1 }] });
      expect(inbox(listening).latest()).toMatchObject([{ requestId: pending.requestId, declines: 1 }]);
    } finally {
      listening.sync.stop();
    }
  });

  it("a share box the service swapped is refused before anything is sent", async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });
    await svc.control("POST", "/__control/recovery/hostile", { email: owner.acct.email, lie: "swapped_share" });
    await recovery(owner.dev).startSession(owner.acct.email);
    const session = await recovery(owner.dev).verifySession(owner.acct.email, await controlMail(owner.acct.email));
    const pending = await recovery(owner.dev).createRecoveryRequest({ ...session, email: owner.acct.email } as never, "Portátil");
    const c = contacts[0]!;
    const request = (await recovery(c.dev).listIncomingRequests()).requests[0]!;
    const share = recovery(c.dev).findGuardedShare((await recovery(c.dev).listGuarding()).shares, request)!;
    const e = await failure(recovery(c.dev).approveRecoveryRequest({ identity: c.dev.client.session.core.getIdentity(), userId: c.acct.userId }, request, share));
    expect(e).toMatchObject({ code: "SIGNATURE_INVALID", message: "share not signed by the verified user" });
    expect((await recovery(owner.dev).getRequest(pending.token, pending.requestId)).approvals).toBe(0);
  });

  it("a contact's changed keys show as key_changed with one alert, though the service still says verified; another device of the owner lists them verified", async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    await recovery(owner.dev).configureRecovery({ mode: "circle", k: 2, waitHours: 72, contacts: ordered });

    const second = await device(svc, owner.acct);
    const listed = (await recovery(second).listContacts()).contacts;
    expect(listed.map((c) => [c.status, c.trust === "changed"])).toEqual(contacts.map(() => ["verified", false]));

    // The service now hands out other keys for the first contact, and still calls it verified.
    const user = svc.service.state.users.get(contacts[0]!.acct.userId)!;
    (user.bootstrap as Record<string, unknown>).pkEd25519 = base64urlEncode(newIdentity().ed25519PublicKey);
    for (let i = 0; i < 2; i++) {
      const again = (await recovery(owner.dev).listContacts()).contacts.find((c) => c.contactId === contacts[0]!.acct.userId)!;
      expect([again.status, again.serverStatus, again.trust]).toEqual(["key_changed", "verified", "changed"]);
    }
    const alerts = (await owner.dev.client.alerts()).filter((a) => a.kind === "contact_key_changed");
    expect(alerts).toHaveLength(1);
  });

  it("two events in quick succession give two refreshes, never two requests at once; a failure keeps the list", async () => {
    const acct = await registerAccount(svc);
    let inFlight = 0;
    let most = 0;
    let calls = 0;
    let fail = false;
    const watch: FetchFn = async (input, init) => {
      const incoming = String(input).includes("/v1/recovery/requests/incoming");
      if (!incoming) return fetch(input, init);
      calls++;
      most = Math.max(most, ++inFlight);
      try {
        await new Promise((r) => setTimeout(r, 30));
        if (fail) return new Response(JSON.stringify({ error: { code: "INTERNAL", message: "x" } }), { status: 500 });
        return await fetch(input, init);
      } finally {
        inFlight--;
      }
    };
    const dev = await device(svc, acct, { fetch: watch });
    await dev.client.wiring.afterUnlock();
    const box = inbox(dev);
    const before = calls;
    const seen: unknown[] = [];
    dev.client.events.on("recoveryRequestsChanged", (p) => seen.push(p));
    expect(box.handleServerEvent({ type: "recovery.incoming", requestId: "r1" })).toBe(true);
    expect(box.handleServerEvent({ type: "recovery.updated", requestId: "r1" })).toBe(true);
    expect(box.handleServerEvent({ type: "vault.changed" })).toBe(false);
    await new Promise((r) => setTimeout(r, 200));
    expect([calls - before, most]).toEqual([2, 1]);
    expect(seen).toEqual([
      { requestId: "r1", incoming: true, requests: [] },
      { requestId: "r1", incoming: false, requests: [] },
    ]);
    fail = true;
    await box.refresh();
    expect(seen).toHaveLength(2);
    expect(box.latest()).toEqual([]);
  });

  it("a Secret Key change shares recovery again under the new keys, with the same contacts, mode, k and wait", async () => {
    const { owner, contacts, ordered } = await verifiedCircle(2);
    const dev = await device(svc, owner.acct, { secretKeys: kept() });
    await recovery(dev).configureRecovery({ mode: "circle", k: 2, waitHours: 5, contacts: ordered });
    const before = await recovery(dev).getConfig();
    const first = await dev.client.secretKey.enable(PASSWORD);
    await dev.client.secretKey.confirmKit(first.secretKeyTail!);
    const after = await recovery(dev).getConfig();
    expect(after.setupId).not.toBe(before.setupId);
    expect(after).toMatchObject({ state: "active", mode: "circle", k: 2, n: 2, waitHours: 5, contacts: before.contacts });
    expect(await dev.client.secretKey.followUp()).toBeNull();
    // The contacts now guard the new setup's shares.
    const { shares } = await recovery(contacts[0]!.dev).listGuarding();
    expect(shares.map((x) => x.setupId)).toEqual([after.setupId]);

    // With a contact gone, the re-share gives up and the follow-up asks for a new setup.
    await recovery(dev).removeContact(contacts[1]!.acct.userId);
    await dev.client.secretKey.disable(PASSWORD);
    const second = await dev.client.secretKey.enable(PASSWORD);
    await dev.client.secretKey.confirmKit(second.secretKeyTail!);
    expect(await dev.client.secretKey.followUp()).toMatchObject({ contactsNeedSetup: true });
    expect((await recovery(dev).getConfig()).setupId).toBe(after.setupId);
  });
});

describe("a combined passwords space", () => {
  it("is sealed for the codes contacts when they are set up; their recovery key gives back its root and identity", async () => {
    await svc.setConfig({ "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true });
    try {
      const { owner, ordered } = await verifiedCircle(1);
      await owner.dev.client.platform.refresh();
      const space = owner.dev.client.passwords as PasswordsSpace;
      await space.setupCombined({ warningAccepted: true });
      const stored = () => recoveryWorld(svc.service).configs.get(owner.acct.userId);
      await recovery(owner.dev).configureRecovery({ mode: "emergency", k: 1, waitHours: 0, contacts: ordered });
      const { spaceBundle, body } = stored()!;
      const spaceId = space.currentSpaceId()!;
      expect(spaceBundle).toMatchObject({ spaceId, spaceKeysVersion: 1, spaceIdentityVersion: 1 });

      const userId = owner.acct.userId;
      const setupId = base64urlDecode(body.setupId as string);
      const recoveryKey = unwrapRecoveryKey(owner.dev.client.session.core.getWrapKey(), base64urlDecode(body.wrappedRecoveryKey as string), userId, setupId);
      const opened = openSpaceRecoveryBundle(recoveryWrapKey(recoveryKey), base64urlDecode(spaceBundle!.blob), { userId, spaceId, setupId, identityVersion: 1 });
      const described = (await owner.dev.client.api.request<{ space: { spaceAuthPub: string; pkEd25519: string } }>("GET", "/v1/spaces/me"))!.space;
      expect(base64urlEncode(spaceAuthKeys(opened.spaceRootKey).publicKey)).toBe(described.spaceAuthPub);
      expect(base64urlEncode(opened.identity.ed25519PublicKey)).toBe(described.pkEd25519);
      // Outside combined mode there is nothing to cover.
      space.lockSpace();
      expect(await space.coverWithCodesContacts()).toBe(false);
    } finally {
      await svc.setConfig({});
    }
  });

  it("comes back with a codes recovery: the new codes password and the new kit open it, under the wrapper ids it had", { timeout: 180_000 }, async () => {
    const config = { "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true };
    try {
      const { owner, contacts, ordered } = await circleOf(svc, 1, { config });
      const space = owner.dev.client.passwords as PasswordsSpace;
      const oldKit = (await owner.dev.client.account.regenerateRecoveryKit(PASSWORD)).recoveryKitCode;
      await space.setupCombined({ warningAccepted: true, codesKitCode: oldKit });
      await space.createLogin(space.personalVaultId()!, { title: "Correo", password: "s3cret" });
      await recovery(owner.dev).configureRecovery({ mode: "emergency", k: 1, waitHours: 0, contacts: ordered });

      const { lost, pending, words } = await askForHelp(owner);
      await approveAfterWords(contacts[0]!, pending, [words]);
      const done = await recovery(lost).completeRecovery(pending, NEW_PASSWORD);

      const back = await readBack(svc, owner.acct.email, NEW_PASSWORD, undefined, { config });
      const described = (await back.d.client.api.request<{ wrappers: { wrapperId: string; spaceKeysVersion: number }[] }>("GET", "/v1/spaces/me"))!;
      expect(described.wrappers.map((w) => [w.wrapperId, w.spaceKeysVersion]).sort()).toEqual([["kit-primary", 1], ["primary", 1]]);
      const reopened = back.d.client.passwords as PasswordsSpace;
      await reopened.openFromCodes();
      await reopened.syncAll();
      expect(reopened.listLogins().map((l) => l.login.title)).toEqual(["Correo"]);
      // The kit the recovery made covers the space; the old one no longer does.
      reopened.lockSpace();
      expect(await failure(reopened.unlockWithCodesKit(oldKit))).toMatchObject({ code: expect.any(String) });
      await reopened.unlockWithCodesKit(done.recoveryKitCode!);
      expect(reopened.status()).toMatchObject({ locked: false, mode: "combined", spaceKeysVersion: 1 });
    } finally {
      await svc.setConfig({});
    }
  });
});
