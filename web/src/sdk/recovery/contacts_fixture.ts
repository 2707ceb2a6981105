import { expect } from "vitest";
import type { TestService } from "../../../fake-service/testing";
import { base64urlDecode, mismatchedWordPositions, recoveryCodeWords } from "../crypto";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { device, registerAccount, type Device, type DeviceOptions, type TestAccount } from "../sync/fixture";
import type { PendingRecovery, RecoveryInbox, RecoveryService } from "./recovery_service";

// Trusted contacts between real accounts on the local service, each on its own client.

export const recoveryOf = (d: Device) => (d.client as unknown as { recovery: RecoveryService }).recovery;
export const inboxOf = (d: Device) => (d.client as unknown as { recoveryInbox: RecoveryInbox }).recoveryInbox;

export interface Person {
  acct: TestAccount;
  dev: Device;
}

export const person = async (svc: TestService, options: DeviceOptions = {}): Promise<Person> => {
  const acct = await registerAccount(svc);
  return { acct, dev: await device(svc, acct, options) };
};

/** n new contacts of an owner (any client of its account), verified there; `ordered` are the owner's listings of them. */
export async function verifiedContacts(svc: TestService, owner: { email: string; recovery: RecoveryService }, n: number) {
  const contacts: Person[] = [];
  for (let i = 0; i < n; i++) contacts.push(await person(svc));
  for (const c of contacts) {
    await owner.recovery.inviteContact(c.acct.email);
    const { invitations } = await recoveryOf(c.dev).listContacts();
    await recoveryOf(c.dev).acceptContactInvitation(invitations.find((i: { fromEmail: string }) => i.fromEmail === owner.email).inviteId);
  }
  const first = (await owner.recovery.listContacts()).contacts;
  expect(first.map((c) => [c.status, c.needsReverify ?? false])).toEqual(contacts.map(() => ["unverified", false]));
  for (const c of first) await owner.recovery.verifyContactIdentity(c, "words");
  const listed = (await owner.recovery.listContacts()).contacts;
  expect(listed.map((c) => [c.status, c.serverStatus, c.trust])).toEqual(contacts.map(() => ["verified", "verified", "verified"]));
  const ordered = contacts.map((p) => listed.find((c) => c.contactId === p.acct.userId)!);
  return { contacts, ordered };
}

/** An owner and n contacts it verified on its device. */
export async function verifiedCircle(svc: TestService, n: number, ownerOptions: DeviceOptions = {}) {
  const owner = await person(svc, ownerOptions);
  return { owner, ...(await verifiedContacts(svc, { email: owner.acct.email, recovery: recoveryOf(owner.dev) }, n)) };
}

/** The user forgot the password: a device that never saw the account asks for help with the e-mail alone. */
export async function askForHelp(svc: TestService, owner: Person): Promise<{ lost: Device; pending: PendingRecovery; words: string[] }> {
  const lost = await device(svc, null);
  const asker = recoveryOf(lost);
  await asker.startSession(owner.acct.email);
  const session = await asker.verifySession(owner.acct.email, await svc.lastCode(owner.acct.email, "recovery-session"));
  const pending = await asker.createRecoveryRequest({ ...session, email: owner.acct.email } as never, "Portátil");
  return { lost, pending, words: recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral)) };
}

/** A contact types the words the requester reads out; a mismatch is reported, the right words approve. */
export async function approveAfterWords(c: Person, pending: { requestId: string }, typedAttempts: string[][]) {
  const box = inboxOf(c.dev);
  await box.refresh();
  const request = box.latest().find((q) => q.requestId === pending.requestId)!;
  const expected = recoveryCodeWords(base64urlDecode(request.requestId), base64urlDecode(request.pkEphemeral));
  for (const typed of typedAttempts) {
    const wrong = mismatchedWordPositions(expected, typed);
    if (wrong.length) {
      await recoveryOf(c.dev).reportCodeAttempt(request.requestId, { userId: request.userId, positions: wrong });
      continue;
    }
    const share = recoveryOf(c.dev).findGuardedShare((await recoveryOf(c.dev).listGuarding()).shares, request)!;
    await recoveryOf(c.dev).approveRecoveryRequest({ identity: c.dev.client.session.core.getIdentity(), userId: c.acct.userId }, request, share);
    return request;
  }
  return request;
}

/** A contact declines with its signature. */
export async function decline(c: Person, owner: Person, requestId: string) {
  await recoveryOf(c.dev).decline(requestId, { userId: owner.acct.userId, reason: "not_recognized", sig: recoveryOf(c.dev).signRecoveryAction("decline", requestId) });
}

/** The OS credential store, which outlives the page. */
export const kept = (): SecretKeyStore => {
  const inner = new MemorySecretKeyStore();
  return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
};

/** Signs in on a device that never saw the account and lists the personal vault's codes. */
export async function signInAndRead(svc: TestService, email: string, password: string, secretKey?: string, options: DeviceOptions = {}) {
  const d = await device(svc, null, { secretKeys: kept(), ...options });
  const result = await d.client.account.login({ email, password, ...(secretKey ? { secretKey } : {}) });
  if (result.status !== "signed_in") return { result, d, issuers: [] as string[] };
  await d.sync.engine.syncAll();
  return { result, d, issuers: (await d.client.vaults.listItems()).map((e) => e.item.issuer) };
}
