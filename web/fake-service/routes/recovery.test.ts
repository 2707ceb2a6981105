import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode, initCrypto, newIdentity, verifyRecoveryManifest, type Identity, type PublicIdentity } from "../../src/sdk/crypto";
import {
  combineRecoveryApprovals,
  newRecoveryEphemeral,
  newRecoveryRequestId,
  openRecoveryApproval,
  openRecoveryShare,
  recoveryAuthKeys,
  recoveryProof,
  sealRecoveryApproval,
  setupRecovery,
  signRecoveryAction,
} from "../../src/sdk/recovery/social";
import { bootstrapBody, newKitAuthKey, startTestService, type TestService } from "../testing";

let svc: TestService;
beforeAll(async () => {
  await initCrypto();
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

type Body = Record<string, any>;
async function call(method: string, path: string, body?: unknown, bearer?: string): Promise<{ status: number; body: Body }> {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["content-type"] = "application/json";
  if (bearer) headers.authorization = `Bearer ${bearer}`;
  const res = await fetch(svc.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: (text ? JSON.parse(text) : null) as Body };
}

const b64 = (n: number) => randomBytes(n).toString("base64url");
let seq = 0;

interface Person {
  email: string;
  userId: string;
  token: string;
  authKey: string;
  identity: Identity;
}

/** An active account whose published keys are a real identity's. */
async function person(name: string): Promise<Person> {
  const email = `${name}-${++seq}@example.com`;
  const authKey = b64(32);
  await call("POST", "/v1/auth/register", { email, authKey });
  await call("POST", "/v1/auth/verify-email", { email, code: await svc.lastCode(email) });
  const token = (await call("POST", "/v1/auth/login", { email, authKey, deviceId: b64(16), clientType: "desktop" })).body.accessToken as string;
  const identity = newIdentity();
  const boot = { ...bootstrapBody(newKitAuthKey().publicKey), pkX25519: base64urlEncode(identity.x25519PublicKey), pkEd25519: base64urlEncode(identity.ed25519PublicKey) };
  expect((await call("POST", "/v1/account/bootstrap", boot, token)).status).toBe(200);
  const userId = (await call("GET", "/v1/account", undefined, token)).body.userId as string;
  return { email, userId, token, authKey, identity };
}

/** The public identity as a listing gives it. */
const listed = (x: Body): PublicIdentity => ({
  userId: x.contactId ?? x.userId,
  identityVersion: x.identityVersion,
  x25519PublicKey: base64urlDecode(x.pkX25519),
  ed25519PublicKey: base64urlDecode(x.pkEd25519),
});

async function befriend(owner: Person, contact: Person) {
  const sent = await call("POST", "/v1/contacts/invitations", { email: contact.email, message: "¿Me ayudas?" }, owner.token);
  expect(sent.status).toBe(201);
  const received = (await call("GET", "/v1/contacts", undefined, contact.token)).body.invitations;
  expect(received).toMatchObject([{ inviteId: sent.body.inviteId, fromEmail: owner.email, message: "¿Me ayudas?" }]);
  expect((await call("POST", `/v1/contacts/invitations/${sent.body.inviteId}/accept`, {}, contact.token)).status).toBe(200);
}

/** An owner with a verified circle set up through the service; `k` of `n`, `waitHours` 72. */
async function circle(k: number, n: number) {
  const owner = await person("owner");
  const contacts: Person[] = [];
  for (let i = 0; i < n; i++) {
    const c = await person(`contact${i + 1}`);
    await befriend(owner, c);
    contacts.push(c);
  }
  const list = (await call("GET", "/v1/contacts", undefined, owner.token)).body.contacts as Body[];
  expect(list.map((c) => c.status)).toEqual(contacts.map(() => "unverified"));
  for (const c of list) expect((await call("PUT", `/v1/contacts/${c.contactId}/verification`, { identityVersion: c.identityVersion, method: "words" }, owner.token)).body.status).toBe("verified");
  const byId = new Map(list.map((c) => [c.contactId as string, c]));
  const config = setupRecovery({
    identity: owner.identity,
    userId: owner.userId,
    mode: "circle",
    k,
    waitHours: 72,
    verifiedContacts: contacts.map((c) => listed(byId.get(c.userId)!)),
    createdAt: new Date().toISOString(),
    bundleOf: { scope: "codes", wrapKey: randomBytes(32), vaultKey: randomBytes(32), vaultKeyEpoch: 1 },
  });
  const put = await call("PUT", "/v1/recovery/config", config, owner.token);
  expect(put.status, JSON.stringify(put.body)).toBe(200);
  return { owner, contacts, config };
}

/** The requester's side: e-mail code, session, then a request with a fresh ephemeral key. */
async function request(owner: Person) {
  expect((await call("POST", "/v1/recovery/sessions", { email: owner.email })).status).toBe(202);
  const session = (await call("POST", "/v1/recovery/sessions/verify", { email: owner.email, otp: await svc.lastCode(owner.email, "recovery-session") })).body;
  const requestId = newRecoveryRequestId();
  const ephemeral = newRecoveryEphemeral();
  const created = await call("POST", "/v1/recovery/requests", { requestId: base64urlEncode(requestId), pkEphemeral: base64urlEncode(ephemeral.publicKey), deviceName: "Portátil" }, session.token);
  expect(created.status, JSON.stringify(created.body)).toBe(201);
  return { session, requestId, id: base64urlEncode(requestId), ephemeral, token: created.body.token as string, created: created.body };
}

/** A contact approves as its client would: its guarded share, opened and re-boxed to the request's key. */
async function approve(contact: Person, owner: Person) {
  const incoming = (await call("GET", "/v1/recovery/requests/incoming", undefined, contact.token)).body.requests as Body[];
  const req = incoming.find((q) => q.userId === owner.userId)!;
  const share = ((await call("GET", "/v1/recovery/guarding", undefined, contact.token)).body.shares as Body[]).find((s) => s.userId === owner.userId)!;
  const payload = openRecoveryShare({
    identity: contact.identity,
    contactId: contact.userId,
    verifiedUser: listed(share),
    context: { setupId: base64urlDecode(share.setupId), index: share.index, k: share.k, n: share.n },
    shareBlob: base64urlDecode(share.shareBlob),
    sig: base64urlDecode(share.sig),
  });
  const sealed = sealRecoveryApproval({ identity: contact.identity, contactId: contact.userId, requestId: base64urlDecode(req.requestId), pkEphemeral: base64urlDecode(req.pkEphemeral), payload });
  const body = { userId: owner.userId, setupId: share.setupId, index: share.index, approvalBlob: base64urlEncode(sealed.approvalBlob), sig: base64urlEncode(sealed.sig) };
  return call("POST", `/v1/recovery/requests/${req.requestId}/approvals`, body, contact.token);
}

const newKeys = () => ({
  authKey: b64(32),
  salt: b64(16),
  kdfVersion: 1,
  wrappedVaultKey: b64(80),
  wrappedIdentity: b64(120),
  pkX25519: b64(32),
  pkEd25519: b64(32),
  identityVersion: 2,
  personalVault: { manifest: b64(200), manifestSig: b64(64) },
});

describe("social recovery at the local service", () => {
  it("a 2-of-3 circle: two approvals, the wait on the service clock, a signed proof, new keys", async () => {
    const { owner, contacts, config } = await circle(2, 3);
    const mine = (await call("GET", "/v1/recovery/config", undefined, owner.token)).body;
    expect(mine).toMatchObject({ state: "active", setupId: config.setupId, mode: "circle", k: 2, n: 3, manifest: config.manifest, wrappedRecoveryKey: config.wrappedRecoveryKey });
    expect(mine.contacts).toEqual(contacts.map((c, i) => ({ contactId: c.userId, index: i + 1 })));
    expect(mine.shares).toBeUndefined();

    const r = await request(owner);
    expect(r.session).toMatchObject({ userId: owner.userId, mode: "circle", k: 2, waitHours: 72, manifest: config.manifest, recoveryAuthPub: config.recoveryAuthPub });
    expect(r.created).toMatchObject({ requestId: r.id, k: 2, n: 3 });
    // The session token is spent by the request; only the request's own token reads it.
    expect((await call("POST", "/v1/recovery/requests", { requestId: b64(16), pkEphemeral: b64(32), deviceName: "x" }, r.session.token)).status).toBe(401);
    expect((await call("GET", `/v1/recovery/requests/${r.id}`, undefined, r.session.token)).status).toBe(401);

    expect((await approve(contacts[0]!, owner)).status).toBe(200);
    expect((await approve(contacts[1]!, owner)).status).toBe(200);
    const declined = contacts[2]!;
    const badDecline = { userId: owner.userId, reason: "not_recognized", sig: signRecoveryAction(owner.identity, "decline", r.requestId) };
    expect((await call("POST", `/v1/recovery/requests/${r.id}/decline`, badDecline, declined.token)).body.error.code).toBe("SIGNATURE_INVALID");
    const decline = { ...badDecline, sig: signRecoveryAction(declined.identity, "decline", r.requestId) };
    expect((await call("POST", `/v1/recovery/requests/${r.id}/decline`, decline, declined.token)).status).toBe(200);
    const seen = (await call("GET", "/v1/recovery/requests/incoming", undefined, declined.token)).body.requests;
    expect(seen).toMatchObject([{ requestId: r.id, index: 3, myDecision: "declined", pkEphemeral: base64urlEncode(r.ephemeral.publicKey) }]);

    // Two approvals are not enough before the waiting period ends.
    expect((await call("GET", `/v1/recovery/requests/${r.id}`, undefined, r.token)).body).toMatchObject({ status: "pending", approvals: 2, declines: 1 });
    expect((await call("GET", `/v1/recovery/requests/${r.id}/approvals`, undefined, r.token)).body.error.code).toBe("RECOVERY_WAITING");
    expect((await call("POST", `/v1/recovery/requests/${r.id}/challenge`, {}, r.token)).body.error.code).toBe("RECOVERY_WAITING");
    await svc.advance(72 * 3_600_000);
    expect((await call("GET", `/v1/recovery/requests/${r.id}`, undefined, r.token)).body.status).toBe("ready");

    const data = (await call("GET", `/v1/recovery/requests/${r.id}/approvals`, undefined, r.token)).body;
    const manifest = verifyRecoveryManifest(base64urlDecode(data.pkEd25519), data.manifest, base64urlDecode(data.manifestSig));
    const combined = combineRecoveryApprovals({
      manifest,
      ephemeral: r.ephemeral,
      requestId: r.requestId,
      approvals: (data.approvals as Body[]).map((a) => ({ contact: listed(a), index: a.index, approvalBlob: base64urlDecode(a.approvalBlob), sig: base64urlDecode(a.sig) })),
    });
    expect(combined.usedIndices).toEqual([1, 2]);
    const auth = recoveryAuthKeys(combined.recoveryKey);

    // A proof over another challenge does not count, and that challenge is spent.
    const first = base64urlDecode((await call("POST", `/v1/recovery/requests/${r.id}/challenge`, {}, r.token)).body.challenge);
    const wrong = await call("POST", `/v1/recovery/requests/${r.id}/complete`, { ...newKeys(), proofSig: base64urlEncode(recoveryProof(auth.secretKey, r.requestId, randomBytes(32))) }, r.token);
    expect([wrong.status, wrong.body.error.code]).toEqual([403, "RECOVERY_PROOF_INVALID"]);
    const replay = await call("POST", `/v1/recovery/requests/${r.id}/complete`, { ...newKeys(), proofSig: base64urlEncode(recoveryProof(auth.secretKey, r.requestId, first)) }, r.token);
    expect(replay.status).toBe(403);

    const challenge = base64urlDecode((await call("POST", `/v1/recovery/requests/${r.id}/challenge`, {}, r.token)).body.challenge);
    const keys = newKeys();
    const done = await call("POST", `/v1/recovery/requests/${r.id}/complete`, { ...keys, proofSig: base64urlEncode(recoveryProof(auth.secretKey, r.requestId, challenge)) }, r.token);
    expect(done.status, JSON.stringify(done.body)).toBe(200);
    expect(done.body.kitVersion).toBeNull();

    // The old sessions end, the old password no longer signs in, the new one does, with the new identity.
    expect((await call("GET", "/v1/account", undefined, owner.token)).body.error.code).toBe("SESSION_REVOKED");
    expect((await call("POST", "/v1/auth/login", { email: owner.email, authKey: owner.authKey, deviceId: b64(16), clientType: "desktop" })).status).toBe(401);
    const fresh = (await call("POST", "/v1/auth/login", { email: owner.email, authKey: keys.authKey, deviceId: b64(16), clientType: "desktop" })).body.accessToken;
    expect((await call("GET", "/v1/account", undefined, fresh)).body).toMatchObject({ salt: keys.salt, pkEd25519: keys.pkEd25519, identityVersion: 2, wrappedIdentity: keys.wrappedIdentity });
    expect((await call("GET", "/v1/recovery/config", undefined, fresh)).body).toEqual({ state: "none" });
    expect((await call("GET", `/v1/recovery/requests/${r.id}`, undefined, r.token)).body.status).toBe("completed");
    expect((await call("POST", `/v1/recovery/requests/${r.id}/challenge`, {}, r.token)).body.error.code).toBe("RECOVERY_REQUEST_CLOSED");
  });

  it("refuses what does not fit: strangers, wrong indexes, a second open request, foreign signatures", async () => {
    const { owner, contacts, config } = await circle(2, 3);
    const stranger = await person("stranger");
    const refusals: Array<[string, Promise<{ status: number; body: Body }>, number, string]> = [
      ["a share for a non-contact", call("PUT", "/v1/recovery/config", { ...config, shares: config.shares.map((s, i) => (i === 0 ? { ...s, contactId: stranger.userId } : s)) }, owner.token), 400, "VALIDATION_ERROR"],
      ["indexes repeated", call("PUT", "/v1/recovery/config", { ...config, shares: config.shares.map((s) => ({ ...s, index: 1 })) }, owner.token), 400, "VALIDATION_ERROR"],
      ["a circle of one", call("PUT", "/v1/recovery/config", { ...config, k: 1 }, owner.token), 400, "RECOVERY_INVALID_THRESHOLD"],
      ["a patch of the manifest", call("PATCH", "/v1/recovery/config", { manifest: "{}" }, owner.token), 400, "VALIDATION_ERROR"],
      ["a stale verification", call("PUT", `/v1/contacts/${contacts[0]!.userId}/verification`, { identityVersion: 7, method: "words" }, owner.token), 409, "IDENTITY_VERSION_CONFLICT"],
      ["inviting oneself", call("POST", "/v1/contacts/invitations", { email: owner.email }, owner.token), 400, "VALIDATION_ERROR"],
      ["inviting a contact again", call("POST", "/v1/contacts/invitations", { email: contacts[1]!.email }, owner.token), 409, "CONFLICT"],
      ["a wrong e-mail code", call("POST", "/v1/recovery/sessions/verify", { email: owner.email, otp: "000000" }), 401, "INVALID_CODE"],
    ];
    for (const [name, pending, status, code] of refusals) {
      const res = await pending;
      expect([res.status, res.body.error?.code], name).toEqual([status, code]);
    }

    const r = await request(owner);
    await call("POST", "/v1/recovery/sessions", { email: owner.email });
    const again = (await call("POST", "/v1/recovery/sessions/verify", { email: owner.email, otp: await svc.lastCode(owner.email, "recovery-session") })).body;
    expect((await call("POST", "/v1/recovery/requests", { requestId: b64(16), pkEphemeral: b64(32), deviceName: "x" }, again.token)).body.error.code).toBe("RECOVERY_REQUEST_OPEN");

    const approval = { userId: owner.userId, setupId: config.setupId, index: 2, approvalBlob: b64(100), sig: b64(64) };
    expect((await call("POST", `/v1/recovery/requests/${r.id}/approvals`, approval, stranger.token)).status).toBe(404);
    expect((await call("POST", `/v1/recovery/requests/${r.id}/approvals`, approval, contacts[0]!.token)).body.error.code).toBe("VALIDATION_ERROR");
    expect((await call("GET", "/v1/recovery/requests/incoming", undefined, stranger.token)).body.requests).toEqual([]);

    // Only the owner's own signature cancels; then the request is closed to contacts.
    const cancel = (who: Identity) => call("POST", `/v1/recovery/requests/${r.id}/cancel`, { sig: signRecoveryAction(who, "cancel", r.requestId) }, owner.token);
    expect((await cancel(contacts[0]!.identity)).body.error.code).toBe("SIGNATURE_INVALID");
    expect((await cancel(owner.identity)).body.status).toBe("cancelled");
    const closed = await call("POST", `/v1/recovery/requests/${r.id}/approvals`, { ...approval, index: 1 }, contacts[0]!.token);
    expect([closed.status, closed.body.error.code]).toEqual([409, "RECOVERY_REQUEST_CLOSED"]);
    expect((await call("GET", "/v1/recovery/requests/incoming", undefined, contacts[0]!.token)).body.requests).toEqual([]);
    expect((await call("GET", "/v1/recovery/requests/outgoing", undefined, owner.token)).body.requests).toMatchObject([{ requestId: r.id, status: "cancelled" }]);
  });

  it("the mailed cancel token stops a request without signing in", async () => {
    const { owner } = await circle(2, 2);
    const r = await request(owner);
    const { mail } = await svc.control<{ mail: Array<{ kind: string; code: string }> }>("GET", `/__control/mail?to=${encodeURIComponent(owner.email)}`);
    const cancelToken = mail.filter((m) => m.kind === "recovery-cancel").pop()!.code;
    expect((await call("POST", "/v1/recovery/cancel", { cancelToken: b64(32) })).status).toBe(404);
    expect((await call("POST", "/v1/recovery/cancel", { cancelToken })).status).toBe(204);
    expect((await call("GET", `/v1/recovery/requests/${r.id}`, undefined, r.token)).body.status).toBe("cancelled");
  });

  it("each lie of a hostile service is caught by the client's checks", async () => {
    const { owner, contacts } = await circle(2, 3);
    const lie = (l: string | null) => svc.control("POST", "/__control/recovery/hostile", { email: owner.email, lie: l });

    await lie("tampered_manifest");
    await call("POST", "/v1/recovery/sessions", { email: owner.email });
    const session = (await call("POST", "/v1/recovery/sessions/verify", { email: owner.email, otp: await svc.lastCode(owner.email, "recovery-session") })).body;
    expect(() => verifyRecoveryManifest(owner.identity.ed25519PublicKey, session.manifest, base64urlDecode(session.manifestSig))).toThrow(
      expect.objectContaining({ code: "SIGNATURE_INVALID", message: "recovery manifest signature invalid" }),
    );

    await lie("swapped_share");
    const r1 = await request(owner);
    await expect(approve(contacts[0]!, owner)).rejects.toMatchObject({ code: "SIGNATURE_INVALID", message: "share not signed by the verified user" });

    // An approval given to one request, served for the next.
    await lie(null);
    expect((await approve(contacts[0]!, owner)).status).toBe(200);
    expect((await call("POST", `/v1/recovery/requests/${r1.id}/withdraw`, {}, r1.token)).status).toBe(204);
    const r2 = await request(owner);
    expect((await approve(contacts[0]!, owner)).status).toBe(200);
    expect((await approve(contacts[1]!, owner)).status).toBe(200);
    await lie("foreign_approval");
    await svc.advance(72 * 3_600_000);
    const data = (await call("GET", `/v1/recovery/requests/${r2.id}/approvals`, undefined, r2.token)).body;
    const served = (data.approvals as Body[]).find((a) => a.contactId === contacts[0]!.userId)!;
    expect(() =>
      openRecoveryApproval({
        ephemeral: r2.ephemeral,
        contact: listed(served),
        userId: owner.userId,
        requestId: r2.requestId,
        setupId: base64urlDecode(data.setupId),
        index: served.index,
        approvalBlob: base64urlDecode(served.approvalBlob),
        sig: base64urlDecode(served.sig),
      }),
    ).toThrow(expect.objectContaining({ code: "SIGNATURE_INVALID" }));
    await expect(lie("made_up")).rejects.toThrow(/400/);
  });
});
