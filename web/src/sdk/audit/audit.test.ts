import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { PASSWORD, device } from "../sync/fixture";
import { confirmMatch, person, team, type Person } from "../orgs/people_fixture";
import type { ChainVerdict } from "./chain";
import type { AuditEvent } from "./events";
import { chainNotes, chainStatus, flaggedSummary, signatureBadge, tamperedExplanation } from "./vocabulary";

// Several accounts meet on the local service in each test: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");
const MINUTE = 60_000;
const DAY = 24 * 60 * MINUTE;
const CHECK = fileURLToPath(new URL("./fixtures/audit_check.py", import.meta.url));
const hostile = (orgId: string, body: Record<string, unknown>) => service.control<{ eventId?: string; seq?: number }>("POST", `/__control/orgs/${orgId}/audit`, body);

/** The whole log as an owner reads it, page after page. */
async function readLog(p: Person, orgId: string) {
  const events: AuditEvent[] = [];
  const signatures: Record<string, { identityVersion: number; sig: string }> = {};
  const labels: Record<string, unknown> = {};
  let cursor: string | undefined;
  do {
    const page = await p.d.client.teams.audit(orgId, { limit: 500, ...(cursor ? { cursor } : {}) });
    events.push(...(page.events ?? []));
    Object.assign(signatures, page.signatures ?? {});
    Object.assign(labels, page.labels ?? {});
    cursor = page.nextCursor ?? undefined;
  } while (cursor);
  return { events, signatures, labels };
}

/** Each person's client has signed what the service holds for them. */
async function signedBy(orgId: string, people: readonly Person[]) {
  await vi.waitFor(async () => {
    for (const p of people) expect(await p.d.client.teams.auditPending(orgId)).toEqual([]);
  });
}

/** The independent check of an exported log: Python's hashlib and PyNaCl, from the event record alone. */
function pythonCheck(orgId: string, log: Awaited<ReturnType<typeof readLog>>, people: readonly Person[]) {
  const keys = Object.fromEntries(people.map((p) => [p.id.userId, p.id.pkEd25519]));
  const out = execFileSync("/usr/bin/python3", [CHECK], { input: JSON.stringify({ orgId, ...log, keys }) });
  return JSON.parse(out.toString()) as { chain: "ok" | [string, number]; checked: number; signatures: Record<string, string> };
}

describe("a team's audit log", () => {
  it("the members' clients sign the events their requests caused, locked devices after the unlock, and nothing the service made up", async () => {
    const [ana, bea, cruz] = [await person(service), await person(service), await person(service)];
    const { orgId, vaultId } = await team(ana, [
      { p: bea, orgRole: "admin" },
      { p: cruz, orgRole: "admin" },
    ]);
    await ana.d.client.vaults.createItem(vaultId, { issuer: "Banco", account: "ana@example.com", secret: SECRET });
    await ana.d.sync.flush({ force: true });
    await signedBy(orgId, [ana, bea, cruz]);
    const members = (await ana.d.client.teams.get(orgId)).members;

    // Every member event of the set-up was signed by the client that made the request.
    let log = await readLog(ana, orgId);
    const types = log.events.map((e) => e.type);
    expect(types).toEqual(expect.arrayContaining(["vault.created", "member.invited", "member.joined", "vault.access_granted", "item.created"]));
    let verdicts = await ana.d.client.auditSignatures.check(orgId, log.events, log.signatures, members);
    expect(log.events.filter((e) => verdicts[e.eventId]?.state !== "valid")).toEqual([]);
    const joined = log.events.find((e) => e.type === "member.joined" && e.actorUserId === bea.id.userId)!;
    expect(verdicts[joined.eventId]).toEqual({ state: "valid", flagged: false, pinVerified: true });
    // The nonce of the request is the one the signer kept in its journal.
    const created = log.events.find((e) => e.type === "item.created")!;
    expect((await ana.d.client.auditSigner.journal()).find((j) => j.nonce === created.reqNonce)).toMatchObject({ method: "POST", path: `/v1/vaults/${vaultId}/items:batch`, orgIds: [orgId] });

    // A locked device keeps the request for later: the event is pending, another device of the
    // same member does not sign for it, and the unlock signs it.
    const anaPhone = await device(service, ana.acct);
    ana.d.client.session.lock();
    await ana.d.client.teams.setRotationPolicy(orgId, 90);
    await vi.waitFor(async () => expect(await ana.d.client.auditSigner.pendingOrgs()).toEqual([orgId]));
    const [waiting] = await ana.d.client.teams.auditPending(orgId);
    expect(waiting).toMatchObject({ type: "org.rotation_policy_changed", actorUserId: ana.id.userId });
    log = await readLog(ana, orgId);
    expect((await bea.d.client.auditSignatures.check(orgId, log.events, log.signatures, members))[waiting!.eventId]).toEqual({ state: "pending", flagged: false });
    expect(await anaPhone.client.auditSigner.flush([orgId])).toEqual({ signed: 0, skipped: [{ eventId: waiting!.eventId, reason: "other_device" }], deferred: false });
    await ana.d.client.session.unlockWithPassword(PASSWORD);
    await ana.d.client.wiring.afterUnlock();
    expect(await ana.d.client.auditSigner.pendingOrgs()).toEqual([]);
    log = await readLog(ana, orgId);
    expect((await bea.d.client.auditSignatures.check(orgId, log.events, log.signatures, members))[waiting!.eventId]).toEqual({ state: "valid", flagged: false, pinVerified: true });

    // Events in Ana's name that her requests do not explain, though they name her device and one of her requests.
    await ana.d.client.vaults.renameVault(vaultId, "Clientes 2026");
    await signedBy(orgId, [ana]);
    log = await readLog(ana, orgId);
    const renamed = log.events.find((e) => e.type === "vault.renamed")!;
    const other = await ana.d.client.teams.createVault(orgId, "Otra");
    await signedBy(orgId, [ana]);
    const asAna = { actorUserId: ana.id.userId, actorDeviceId: renamed.actorDeviceId, reqNonce: renamed.reqNonce };
    const forged: [string, Record<string, unknown>][] = [
      ["type_mismatch", { type: "vault.deleted", vaultId }],
      ["id_mismatch", { type: "vault.renamed", vaultId: other }],
      ["duplicate", { type: "vault.renamed", vaultId }],
      ["unknown_request", { type: "vault.renamed", vaultId, reqNonce: "never-sent-nonce" }],
    ];
    const ids: string[] = [];
    for (const [, fields] of forged) ids.push((await hostile(orgId, { mode: "forge", ...asAna, ...fields })).eventId!);
    const flush = await ana.d.client.auditSigner.flush([orgId]);
    expect(flush).toEqual({ signed: 0, skipped: forged.map(([reason], i) => ({ eventId: ids[i], reason })), deferred: false });

    // Bea sees them as unsigned once the quarter of an hour for signing has passed; a forged signature as invalid.
    const { eventId: badSig } = await hostile(orgId, { mode: "forge", actorUserId: ana.id.userId, type: "vault.access_granted", vaultId, targetUserId: cruz.id.userId, signature: true });
    log = await readLog(ana, orgId);
    let skew = 0;
    const beaLater = await device(service, bea.acct, { now: () => Date.now() + skew });
    verdicts = await beaLater.client.auditSignatures.check(orgId, log.events, log.signatures, members);
    expect(ids.map((id) => verdicts[id]!.state)).toEqual(["pending", "pending", "pending", "pending"]);
    skew = 16 * MINUTE;
    verdicts = await beaLater.client.auditSignatures.check(orgId, log.events, log.signatures, members);
    expect(ids.map((id) => verdicts[id])).toEqual(ids.map(() => ({ state: "unsigned", flagged: true })));
    expect(verdicts[badSig!]).toEqual({ state: "invalid", flagged: true });
    expect(Object.values(verdicts).filter((v) => v.flagged)).toHaveLength(5);

    // The exported log, read by a script of its own: the chain holds and the same events carry valid signatures.
    const py = pythonCheck(orgId, log, [ana, bea, cruz]);
    expect(py.chain).toBe("ok");
    expect(py.checked).toBe(log.events.length);
    const expected = Object.fromEntries(log.events.map((e) => [e.eventId, verdicts[e.eventId]!.state === "valid" ? "valid" : verdicts[e.eventId]!.state === "invalid" ? "invalid" : "missing"]));
    expect(py.signatures).toEqual(expected);
    await hostile(orgId, { mode: "tamper", seq: 3 });
    expect(pythonCheck(orgId, await readLog(ana, orgId), [ana, bea, cruz]).chain).toEqual(["broken_chain", 3]);
  });

  it("labels go to the team's owners and admins, are read by each of them and only from the member who acted", async () => {
    const on = { config: { flags: { auditLabels: { enabled: true } } } };
    const [ana, bea, cruz, dani] = [await person(service, on), await person(service, on), await person(service, on), await person(service, on)];
    const { orgId, vaultId } = await team(ana, [
      { p: bea, orgRole: "admin" },
      { p: cruz, orgRole: "admin" },
      { p: dani, vaultRole: "manager" },
    ]);
    const recipients = await ana.d.client.auditLabels.recipients(orgId);
    expect(recipients.map((r) => r.userId)).toEqual([ana.id.userId, ...[bea.id.userId, cruz.id.userId].sort()]);

    const code = await ana.d.client.vaults.createItem(vaultId, { issuer: "Banco", account: "ana@example.com", secret: SECRET });
    await ana.d.sync.flush({ force: true });
    const long = "Cuenta ".repeat(30).slice(0, 150);
    // Two copies of one code go as two requests: a request explains each of its events once.
    await ana.d.client.teams.sendAuditEvents(orgId, [{ clientEventId: "copy-1", type: "item.code_copied", vaultId, itemId: code.itemId, clientTs: new Date().toISOString() }]);
    await ana.d.client.teams.sendAuditEvents(orgId, [
      { clientEventId: "copy-2", type: "item.code_copied", vaultId, itemId: code.itemId, clientTs: new Date().toISOString(), auditLabel: await ana.d.client.auditLabels.seal({ orgId, vaultId, itemId: code.itemId }, { kind: "item", text: long }) },
    ]);
    await signedBy(orgId, [ana]);
    const log = await readLog(ana, orgId);
    const created = log.events.find((e) => e.type === "item.created")!;
    const [copied, copiedLong] = log.events.filter((e) => e.type === "item.code_copied");
    expect(Object.keys((log.labels[created.eventId] as { to: object }).to).sort()).toEqual([ana, bea, cruz].map((p) => p.id.userId).sort());

    for (const reader of [ana, bea, cruz]) {
      const opened = await reader.d.client.auditLabels.open(orgId, log.events, log.labels);
      expect(opened[created.eventId]).toEqual({ kind: "item", text: "Banco · ana@example.com" });
      expect(opened[copied!.eventId]).toEqual({ kind: "item", text: "Banco · ana@example.com" });
      expect(opened[copiedLong!.eventId]!.text).toBe(long.slice(0, 99) + "…");
    }
    // A member who is neither owner nor admin gets no box; and a label moved onto an event of
    // someone else is not taken from them, nor one that names them as sender but was not sealed by them.
    expect(await dani.d.client.auditLabels.open(orgId, log.events, log.labels)).toEqual({});
    await confirmMatch(cruz, bea.id);
    const moved = await hostile(orgId, { mode: "forge", actorUserId: bea.id.userId, type: "item.updated", vaultId, itemId: created.itemId, label: log.labels[created.eventId] });
    const claimed = await hostile(orgId, { mode: "forge", actorUserId: bea.id.userId, type: "item.updated", vaultId, itemId: created.itemId, label: { ...(log.labels[created.eventId] as object), from: bea.id.userId } });
    const after = await readLog(ana, orgId);
    const opened = await cruz.d.client.auditLabels.open(orgId, after.events, after.labels);
    expect(opened[moved.eventId!]).toBeUndefined();
    expect(opened[claimed.eventId!]).toBeUndefined();
    expect(opened[created.eventId]).toBeDefined();
  });
});

describe("signature verdicts", () => {
  it("tell legacy events from unsigned ones by the cutover, the service's own events, a key at another version, and pending ones by the clock", async () => {
    let skew = 0;
    const ana = await person(service, { now: () => Date.now() + skew });
    const { orgId } = await ana.d.client.teams.create("Firmas");
    const forge = async (fields: Record<string, unknown>) => (await hostile(orgId, { mode: "forge", actorUserId: ana.id.userId, type: "vault.renamed", ...fields })).eventId!;
    const legacyBefore = await forge({ legacy: true });
    await ana.d.client.teams.setRotationPolicy(orgId, 45);
    await signedBy(orgId, [ana]);
    const cases: [string, string, object, string][] = [
      ["before the first signed event", legacyBefore, { state: "legacy", flagged: false }, "Anterior a la firma"],
      ["this user's own", "", { state: "valid", flagged: false, pinVerified: true }, "Firmado"],
      ["without the mark after it", await forge({ legacy: true }), { state: "unsigned", flagged: true }, "Sin firma"],
      ["the service's own", await forge({ source: "server", type: "share.opened", actorUserId: undefined }), { state: "server", flagged: false }, "Registrado por el servidor"],
      // A member's action the service marks as its own is still the member's to sign.
      ["a member's kind marked as the service's", await forge({ source: "server", actorUserId: undefined, type: "vault.access_granted" }), { state: "unsigned", flagged: true }, "Sin firma"],
      ["naming a member, marked as the service's", await forge({ source: "server", type: "share.opened" }), { state: "unsigned", flagged: true }, "Sin firma"],
      ["dated an hour ahead, unsigned", await forge({ serverTs: new Date(Date.now() + 60 * MINUTE).toISOString() }), { state: "unsigned", flagged: true }, "Sin firma"],
      ["signed at another identity version", await forge({ signature: true, signatureVersion: 2 }), { state: "unverifiable", flagged: true }, "No verificable"],
      ["no signature a quarter of an hour on", await forge({}), { state: "unsigned", flagged: true }, "Sin firma"],
    ];
    const log = await readLog(ana, orgId);
    cases[1]![1] = log.events.find((e) => e.type === "org.rotation_policy_changed")!.eventId;
    const last = cases[cases.length - 1]![1];
    expect((await ana.d.client.auditSignatures.check(orgId, log.events, log.signatures, []))[last]).toEqual({ state: "pending", flagged: false });
    skew = 16 * MINUTE;
    const verdicts = await ana.d.client.auditSignatures.check(orgId, log.events, log.signatures, []);
    for (const [name, eventId, verdict, badge] of cases) {
      expect(verdicts[eventId], name).toEqual(verdict);
      expect(signatureBadge(verdicts[eventId]).label, name).toBe(badge);
    }
    // The cutover is remembered: a later page of only legacy events is still read against it.
    expect((await ana.d.client.auditSignatures.check(orgId, [log.events.find((e) => e.eventId === cases[2]![1])!], {}, []))[cases[2]![1]]!.state).toBe("unsigned");
    expect(flaggedSummary(Object.values(verdicts))).toBe("6 sin firma o sin poder verificarla. Los eventos de los miembros van firmados por su app; si falta la firma o no coincide, no confíes en ese evento.");
  });
});

describe("the audit chain on this device", () => {
  /** A team of Ana's alone whose log holds nine events, verified once so the pin is at 9. */
  async function pinnedAtNine(ana: Person) {
    const { orgId } = await ana.d.client.teams.create("Bitácora");
    for (let i = 1; i <= 9; i++) await ana.d.client.teams.setRotationPolicy(orgId, 30 + i);
    const first = await ana.d.client.auditChain.verify(orgId);
    expect(first).toMatchObject({ state: "verified", firstLoad: true, checked: 9, complete: true, head: { seq: 9, orgId } });
    expect(await ana.d.client.auditChain.pinned(orgId)).toEqual((first as { head: unknown }).head);
    await ana.d.client.teams.setRotationPolicy(orgId, 60);
    return orgId;
  }

  it("notices a changed, rewritten or shortened history at the right event, and never rechecks what lies before the pin", async () => {
    const ana = await person(service);
    const cases: [string, Record<string, unknown>, Partial<ChainVerdict> & { explanation?: string }][] = [
      ["event 10 changed under its old hash", { mode: "tamper", seq: 10 }, { state: "tampered", reason: "broken_chain", atSeq: 10, explanation: "La huella del evento #10 no coincide con su contenido o con el evento anterior. Exporta la bitácora, guarda este aviso y escríbenos." }],
      ["event 9 rewritten with a new chain", { mode: "rewrite", seq: 9 }, { state: "tampered", reason: "rewritten", atSeq: 9, explanation: "Un evento que este dispositivo ya había verificado (#9) ahora es distinto: alguien reescribió la historia. Exporta la bitácora, guarda este aviso y escríbenos." }],
      ["the log cut back to 8", { mode: "truncate", toSeq: 8 }, { state: "tampered", reason: "truncated", atSeq: 9, explanation: "Faltan eventos que este dispositivo ya había visto (desde #9), antes de que venciera su retención. Exporta la bitácora, guarda este aviso y escríbenos." }],
      ["event 5, before the pin, changed", { mode: "tamper", seq: 5 }, { state: "verified", checked: 2, firstLoad: false, reanchored: false }],
    ];
    for (const [name, lie, want] of cases) {
      const orgId = await pinnedAtNine(ana);
      await hostile(orgId, lie);
      const verdict = await ana.d.client.auditChain.verify(orgId);
      const { explanation, ...shape } = want;
      expect(verdict, name).toMatchObject(shape);
      if (verdict.state === "tampered") {
        expect(chainStatus(verdict)).toBe("La bitácora cambió de forma inesperada");
        expect(tamperedExplanation(verdict), name).toBe(explanation);
      } else expect(chainStatus(verdict)).toMatch(/^Verificada en este dispositivo · último bloque #10 · hash .{6}…$/);
    }
  });

  it("a tampered verdict stays across reloads until the user trusts the log as it is; an expired pin re-anchors", async () => {
    const ana = await person(service);
    const orgId = await pinnedAtNine(ana);
    await hostile(orgId, { mode: "rewrite", seq: 9 });
    const tampered = await ana.d.client.auditChain.verify(orgId);
    expect(tampered).toMatchObject({ state: "tampered", reason: "rewritten", atSeq: 9, pinned: { seq: 9 } });
    ana.d.client.dispose();
    const reloaded = await device(service, ana.acct, { reopen: ana.d });
    expect(await reloaded.client.auditChain.verify(orgId)).toEqual(tampered);
    await reloaded.client.auditChain.trustCurrent(orgId);
    const fresh = await reloaded.client.auditChain.verify(orgId);
    expect(fresh).toMatchObject({ state: "verified", firstLoad: true, head: { seq: 10 } });
    expect(chainNotes(fresh as Extract<ChainVerdict, { state: "verified" }>)).toEqual(["Primera verificación en este dispositivo: desde ahora detecta si alguien borra o reescribe eventos ya vistos."]);

    // A year on, with a 30-day retention, the pinned event is gone by age: the check goes on from the oldest left.
    await reloaded.client.teams.setRotationPolicy(orgId, 7);
    await reloaded.client.teams.setRotationPolicy(orgId, 8);
    await hostile(orgId, { mode: "expire", toSeq: 10 });
    const later = await device(service, ana.acct, { reopen: reloaded, now: () => Date.now() + 400 * DAY });
    const reanchored = await later.client.auditChain.verify(orgId, { retentionDays: 30 });
    expect(reanchored).toMatchObject({ state: "verified", reanchored: true, firstLoad: false, head: { seq: 12 } });
  });

  it("reads a long log twenty pages at a time: incomplete until the last page", async () => {
    const ana = await person(service);
    const { orgId } = await ana.d.client.teams.create("Larga");
    for (let batch = 0; batch < 5; batch++) {
      const events = Array.from({ length: 100 }, (_, i) => ({ clientEventId: `e${batch}-${i}`, type: "item.code_copied", clientTs: new Date().toISOString() }));
      await ana.d.client.teams.sendAuditEvents(orgId, events);
    }
    await hostile(orgId, { mode: "page", pageSize: 20 });
    const first = await ana.d.client.auditChain.verify(orgId);
    expect(first).toMatchObject({ state: "verified", complete: false, checked: 400, head: { seq: 400 } });
    expect(chainNotes(first as Extract<ChainVerdict, { state: "verified" }>)).toContain("Bitácora larga: se verificó una parte y el resto se verifica en la próxima carga.");
    const second = await ana.d.client.auditChain.verify(orgId);
    expect(second).toMatchObject({ state: "verified", complete: true, firstLoad: false, head: { seq: 500 } });
    expect(chainStatus(second)).toMatch(/^Verificada en este dispositivo · último bloque #500 · hash /);
  });
});
