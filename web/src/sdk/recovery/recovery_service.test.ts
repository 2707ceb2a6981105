import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { base64urlDecode, base64urlEncode, newIdentity, recoveryCodeWords, verifyRecoveryManifest } from "../crypto";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { PASSWORD, device, failure, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import type { Contact, RecoveryInbox, RecoveryService } from "./recovery_service";
import { combineRecoveryApprovals, openRecoveryBundle, recoveryAuthKeys } from "./social";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

const recovery = (d: Device) => (d.client as unknown as { recovery: RecoveryService }).recovery;
const inbox = (d: Device) => (d.client as unknown as { recoveryInbox: RecoveryInbox }).recoveryInbox;

interface Person {
  acct: TestAccount;
  dev: Device;
}
const person = async (): Promise<Person> => {
  const acct = await registerAccount(svc);
  return { acct, dev: await device(svc, acct) };
};

/** The owner invites each contact, who accepts from its own client. */
async function befriend(owner: Person, contacts: Person[]) {
  for (const c of contacts) {
    await recovery(owner.dev).inviteContact(c.acct.email);
    const { invitations } = await recovery(c.dev).listContacts();
    await recovery(c.dev).acceptContactInvitation(invitations.find((i: { fromEmail: string }) => i.fromEmail === owner.acct.email).inviteId);
  }
}

async function verifiedCircle(n: number) {
  const owner = await person();
  const contacts: Person[] = [];
  for (let i = 0; i < n; i++) contacts.push(await person());
  await befriend(owner, contacts);
  const first = (await recovery(owner.dev).listContacts()).contacts;
  expect(first.map((c) => [c.status, c.needsReverify ?? false])).toEqual(contacts.map(() => ["unverified", false]));
  for (const c of first) await recovery(owner.dev).verifyContactIdentity(c, "words");
  const listed = (await recovery(owner.dev).listContacts()).contacts;
  expect(listed.map((c) => [c.status, c.serverStatus, c.trust])).toEqual(contacts.map(() => ["verified", "verified", "verified"]));
  const ordered = contacts.map((p) => listed.find((c) => c.contactId === p.acct.userId)!);
  return { owner, contacts, ordered };
}

const controlMail = async (email: string) => svc.lastCode(email, "recovery-session");

describe("the recovery service of the client", () => {
  it("a 2-of-3 circle: set up from verified contacts, a request, two approvals after the words, the wait, the old vault key back", async () => {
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
    const kept = (): SecretKeyStore => {
      const inner = new MemorySecretKeyStore();
      return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
    };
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
