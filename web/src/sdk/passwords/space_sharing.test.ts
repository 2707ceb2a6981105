import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { base64urlDecode } from "../crypto/base64url";
import { toHex } from "../crypto/bytes";
import { peer } from "../crypto/fixtures/peer_client";
import { join, team } from "../orgs/people_fixture";
import { spacesOf } from "../../../fake-service/space_world";
import { certifySpaceIdentity, newIdentity, parseMembershipManifest, utf8Decode } from "../crypto";
import { device, failure } from "../sync/fixture";
import type { FetchFn } from "../api/api_client";
import type { PasswordsSpace } from "./space";
import { randomId } from "../api/random";
import { sealRecord } from "./records";
import { chainEntry } from "./space_meta";
import { CONFIG, SPACE_PASSWORD, member as newMember, setUp, type Member } from "./sharing_fixture";

// Three or four accounts meet on the local service in each test: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const member = (options: Parameters<typeof newMember>[1] = {}) => newMember(service, options);

const control = (path: string, body: unknown) => service.control("POST", path, body);
const titles = (m: Member, vaultId: string) => m.space.listLogins({ vaultId }).map((l) => l.login.title);
const stored = (vaultId: string) => service.service.vaults.vaults.get(vaultId)!;

/** Ana's team with Bea in it, both with spaces, and Ana's shared passwords vault holding one login. */
async function sharedTeam(anaOptions: Parameters<typeof newMember>[1] = {}) {
  const [ana, bea] = [await member(anaOptions), await member()];
  const { orgId } = await team(ana, [{ p: bea }]);
  for (const m of [ana, bea]) await setUp(m);
  const vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
  const login = await ana.space.createLogin(vaultId, { title: "Banco", username: "ana", password: "uno", urls: [{ url: "https://banco.example", match: "base-domain" }] });
  return { ana, bea, orgId, vaultId, login };
}

/**
 * A device whose next rotation commit waits until a sync of its space, started just then, has read the vault list:
 * that sync is still running, with the list from before the commit, when the commit lands.
 */
function syncRacingTheCommit() {
  let space: PasswordsSpace | null = null;
  let listed: (() => void) | null = null;
  const fetchFn: FetchFn = async (input, init) => {
    const method = init?.method ?? "GET";
    if (space && method === "POST" && /\/rotations\/[^/]+\/commit$/.test(input)) {
      const read = new Promise<void>((resolve) => (listed = resolve));
      void space.syncAll().catch(() => undefined);
      space = null;
      await read;
    }
    const answer = await fetch(input, init);
    if (listed && method === "GET" && /\/v1\/spaces\/[^/]+\/vaults$/.test(input)) {
      listed();
      listed = null;
    }
    return answer;
  };
  return { fetch: fetchFn, arm: (s: PasswordsSpace) => void (space = s) };
}

describe("sharing passwords vaults", () => {
  it("a member gets the vault by their space identity; a lying service is caught; a member without a space waits and gets it after setting one up", async () => {
    const { ana, bea, orgId, vaultId } = await sharedTeam();
    expect(await ana.space.shareVault(vaultId, bea.id.userId, "manager")).toEqual({ status: "granted" });
    await bea.space.syncAll();
    expect(titles(bea, vaultId)).toEqual(["Banco"]);
    // Bea checked Ana's signature on the membership with Ana's space identity.
    const status = (m: Member) => m.space.listVaults().find((x) => x.vaultId === vaultId)?.manifestStatus;
    expect(status(bea)).toBe("valid");
    const withBea = { manifest: stored(vaultId).manifest!, manifestSig: stored(vaultId).manifestSig! };
    expect((await ana.space.vaultMembers(vaultId)).map((m) => [m.userId, m.role, m.noSpace]).sort()).toEqual(
      [[ana.id.userId, "owner", false], [bea.id.userId, "manager", false]].sort(),
    );
    const seen = await ana.space.memberSpaceIdentity(orgId, bea.id.userId);
    expect(seen).toMatchObject({ pending: false, state: "unverified", codesVerified: true });
    expect(seen.safetyNumber).toMatch(/^\d{60}$/);

    // The service answers the grant as done and keeps nothing.
    const cruz = await member();
    await join(ana, cruz, orgId);
    await setUp(cruz);
    await control(`/__control/vaults/${vaultId}/drop-grants`, { times: 1 });
    expect(await failure(ana.space.shareVault(vaultId, cruz.id.userId, "viewer"))).toMatchObject({ code: "GRANT_IGNORED", message: "The server did not apply the grant" });
    expect(ana.alerts).toContainEqual({ kind: "grant_ignored", detail: `${vaultId}/${cruz.id.userId}` });

    // The service shows Bea's space identity as Cruz's: the chain does not verify against Cruz's codes key.
    await control("/__control/space-identity", { userId: cruz.id.userId, as: bea.id.userId });
    expect(await failure(ana.space.shareVault(vaultId, cruz.id.userId, "viewer"))).toMatchObject({ code: "SIGNATURE_INVALID" });
    expect(ana.alerts).toContainEqual({ kind: "space_identity_substituted", detail: cruz.id.userId });
    expect(stored(vaultId).members.has(cruz.id.userId)).toBe(false);
    await control("/__control/space-identity", { userId: cruz.id.userId });
    expect(await ana.space.shareVault(vaultId, cruz.id.userId, "viewer")).toEqual({ status: "granted" });
    // The direct successor is taken as it is.
    await bea.space.syncAll();
    expect(status(bea)).toBe("valid");
    expect(bea.alerts.map((a) => a.kind)).not.toContain("manifest_gap");

    // Dani was named for the vault when invited, but has no space yet.
    const dani = await member();
    await join(ana, dani, orgId, { vaultGrants: [{ vaultId, role: "viewer" }] });
    expect(await failure(ana.space.shareVault(vaultId, dani.id.userId, "viewer"))).toMatchObject({
      code: "SPACE_REQUIRED",
      message: "Esta persona todavía no activa Contraseñas: pídele que la active y vuelve a compartir",
    });
    expect(await ana.space.pendingMembers(vaultId)).toEqual([{ userId: dani.id.userId, role: "viewer", hasSpace: false }]);
    expect(await ana.space.completePendingShares(vaultId)).toEqual([{ userId: dani.id.userId, status: "pending" }]);
    expect((await dani.space.myPendingShares()).map((s) => [s.vaultId, s.orgId])).toEqual([[vaultId, orgId]]);
    await setUp(dani);
    expect(await ana.space.pendingMembers(vaultId)).toEqual([{ userId: dani.id.userId, role: "viewer", hasSpace: true }]);
    expect(await ana.space.completePendingShares(vaultId)).toEqual([{ userId: dani.id.userId, status: "granted" }]);
    expect(await ana.space.pendingMembers(vaultId)).toEqual([]);
    await dani.space.syncAll();
    expect(titles(dani, vaultId)).toEqual(["Banco"]);

    // Bea skipped two versions: the newer one is taken and the gap is told; a member the service lists
    // but no manifest names is told too.
    await ana.space.shareVault(vaultId, cruz.id.userId, "manager");
    await control(`/__control/vaults/${vaultId}/listing`, { mode: "unsigned_member" });
    await bea.space.syncAll();
    await control(`/__control/vaults/${vaultId}/listing`, { mode: null });
    expect(status(bea)).toBe("valid");
    expect(bea.alerts).toContainEqual({ kind: "manifest_gap", detail: vaultId });
    expect(bea.alerts).toContainEqual({ kind: "unsigned_member", detail: `${vaultId}/u_planted` });

    // The service serves an older manifest again, from before Cruz and Dani: refused, and the vault emptied here.
    await control(`/__control/vaults/${vaultId}/manifest`, withBea);
    await bea.space.syncAll();
    expect(status(bea)).toBe("invalid");
    expect(bea.alerts).toContainEqual({ kind: "manifest_invalid", detail: `${vaultId}: MANIFEST_REPLAYED` });
    expect(bea.space.listLogins({ vaultId })).toEqual([]);
    // Ana's device refuses it too, and an invalid membership blocks every change to it.
    await ana.space.syncAll();
    expect(status(ana)).toBe("invalid");
    expect(await failure(ana.space.shareVault(vaultId, bea.id.userId, "viewer"))).toMatchObject({ code: "VAULT_BLOCKED" });
    expect(await failure(ana.space.removeMember(vaultId, bea.id.userId))).toMatchObject({ code: "VAULT_BLOCKED" });

    // Opened again, Ana's device shows the cached list before any request: the replayed manifest carries Ana's
    // own signature, but it is not the one this device last verified.
    ana.space.lockSpace();
    let cached: unknown = null;
    ana.space.events.on("space.unlocked", () => {
      cached ??= ana.space.manifestStatus(vaultId);
    });
    await ana.space.unlockWithPassword(SPACE_PASSWORD);
    expect(cached).toEqual({ status: "unverified" });
  });

  it("records other members wrote are checked against their space identities: an honest write verifies, a tampered or foreign signature is caught", async () => {
    const { ana, bea, orgId, vaultId } = await sharedTeam();
    const cruz = await member();
    await join(ana, cruz, orgId);
    await setUp(cruz);
    await ana.space.shareVault(vaultId, bea.id.userId, "manager");
    await ana.space.shareVault(vaultId, cruz.id.userId, "viewer");
    for (const m of [bea, cruz]) await m.space.syncAll();
    const wifi = await bea.space.createLogin(vaultId, { title: "Wifi", username: "casa", password: "clave larga" });
    // Bea stores records whose signatures are not hers as they claim, or are by someone who may not write.
    const key = bea.space.vaultKey(vaultId, 1)!;
    const record = bea.space.content.login(vaultId, wifi.itemId)!.login;
    const forged: Array<[string, (ctx: { vaultId: string; itemId: string; version: number; keyEpoch: number; blob: string }) => unknown, string]> = [
      ["a date changed after signing", (ctx) => ({ ...bea.space.signRecord(ctx)!, signedAt: "2020-01-01T00:00:00.000Z" }), "SIGNATURE_INVALID"],
      ["Cruz's key in Bea's name", (ctx) => ({ ...cruz.space.signRecord(ctx)!, authorId: bea.id.userId }), "SIGNATURE_INVALID"],
      ["Cruz, a viewer, as himself", (ctx) => cruz.space.signRecord(ctx), "AUTHOR_NOT_WRITER"],
    ];
    const ids: string[] = [];
    for (const [title, sign] of forged) {
      const itemId = randomId();
      const ctx = { vaultId, itemId, version: 1, keyEpoch: 1, blob: sealRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, { kind: "login", record: { ...record, title } }, 8192) };
      await bea.space.gated("PUT", `/v1/vaults/${vaultId}/items/${itemId}`, { baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob: ctx.blob, sig: sign(ctx) });
      ids.push(itemId);
    }
    await ana.space.syncAll();
    const verdict = (m: Member, itemId: string) => m.space.content.login(vaultId, itemId)!.signature;
    expect(verdict(ana, wifi.itemId)).toMatchObject({ state: "valid", reason: "write", editorId: bea.id.userId, self: false, pinVerified: false });
    expect(ids.map((id) => [verdict(ana, id).state, verdict(ana, id).code])).toEqual(forged.map(([, , code]) => ["invalid", code]));
    for (const [i, [, , code]] of forged.entries()) expect(ana.alerts).toContainEqual({ kind: "item_signature_invalid", detail: `${vaultId}/${ids[i]}: ${code} v1` });

    // Once Ana compared the passwords numbers with Bea, Bea's writes show as by a verified person.
    const seen = await ana.space.memberSpaceIdentity(orgId, bea.id.userId);
    await ana.space.verifyMemberSpace(orgId, bea.id.userId, seen.identity!);
    const cached = (await ana.space.content.cachedRecords(vaultId)).find((c) => c.itemId === wifi.itemId)!;
    expect(await ana.space.classifyRecord(vaultId, cached)).toMatchObject({ state: "valid", editorId: bea.id.userId, pinVerified: true });
    // Opened again, the verdicts shown before any request come from this device's pins.
    ana.space.lockSpace();
    let early: unknown = null;
    ana.space.events.on("space.unlocked", () => {
      early ??= ana.space.content.login(vaultId, wifi.itemId)?.signature;
    });
    await ana.space.unlockWithPassword(SPACE_PASSWORD);
    expect(early).toMatchObject({ state: "valid", editorId: bea.id.userId, pinVerified: true });

    // After Cruz is removed, Ana's re-sealed copy still names Bea as the one who wrote it.
    await ana.space.whenSynced();
    await ana.space.removeMember(vaultId, cruz.id.userId);
    expect(verdict(ana, wifi.itemId)).toMatchObject({ state: "valid", reason: "rotate", editorId: bea.id.userId, attestedBy: ana.id.userId });
  });

  it("a removal rotates to the next key and records what the member could read; a pending member is only cancelled; a changed identity stops the rotation", async () => {
    const racing = syncRacingTheCommit();
    const { ana, bea, orgId, vaultId, login } = await sharedTeam({ fetch: racing.fetch });
    const other = await ana.space.createLogin(vaultId, { title: "Correo", username: "ana@example.com", password: "dos" });
    await ana.space.shareVault(vaultId, bea.id.userId, "viewer");
    const cruz = await member();
    await join(ana, cruz, orgId, { vaultGrants: [{ vaultId, role: "viewer" }] });
    await setUp(cruz);
    await ana.space.shareVault(vaultId, cruz.id.userId, "viewer");

    // A sync that read the vault list before the commit is still running when the removal syncs: the list shown
    // afterwards is the one after the commit.
    racing.arm(ana.space);
    const removed = await ana.space.removeMember(vaultId, bea.id.userId);
    expect(removed.keyEpoch).toBe(2);
    expect(ana.space.listVaults().find((x) => x.vaultId === vaultId)?.keyEpoch).toBe(2);
    expect(removed.exposed).toMatchObject({ vaultId, userId: bea.id.userId });
    expect([...removed.exposed!.itemIds].sort()).toEqual([login.itemId, other.itemId].sort());
    const v = stored(vaultId);
    expect(v.keyEpoch).toBe(2);
    expect([...v.members.keys()].sort()).toEqual([ana.id.userId, cruz.id.userId].sort());
    expect([...v.items.values()].filter((i) => !i.deleted).every((i) => i.keyEpoch === 2)).toBe(true);
    // Cruz, kept, reads the records under the new key; Bea no longer has the vault.
    await cruz.space.syncAll();
    expect(titles(cruz, vaultId).sort()).toEqual(["Banco", "Correo"]);
    await bea.space.syncAll();
    expect(bea.space.listLogins({ vaultId })).toEqual([]);

    const exposure = async () => (await ana.space.exposedPasswords(vaultId))[0]!.logins.find((l) => l.itemId === login.itemId);
    expect(await exposure()).toEqual({ itemId: login.itemId, title: "Banco", username: "ana", url: "https://banco.example", changed: false, deleted: false });
    await ana.space.updateLogin(vaultId, login.itemId, { password: "nueva y larga" });
    expect(await exposure()).toMatchObject({ changed: true, deleted: false });
    await ana.space.deleteLogin(vaultId, login.itemId);
    expect(await exposure()).toEqual({ itemId: login.itemId, title: "", username: "", url: null, changed: false, deleted: true });
    await ana.space.dismissExposed(vaultId, bea.id.userId);
    expect(await ana.space.exposedPasswords(vaultId)).toEqual([]);

    // Dani never set up a space: removing Dani only cancels the waiting share.
    const dani = await member();
    await join(ana, dani, orgId, { vaultGrants: [{ vaultId, role: "viewer" }] });
    expect(await ana.space.removeMember(vaultId, dani.id.userId)).toMatchObject({ keyEpoch: 2, exposed: null, folders: { folders: 0, removed: 0, results: [] } });
    expect(await ana.space.pendingMembers(vaultId)).toEqual([]);
    expect(stored(vaultId).keyEpoch).toBe(2);

    // Cruz's space identity is now another one, certified by the same codes identity (as after making the
    // space anew), while Cruz stays listed. Nothing is sent before the check.
    const s = spacesOf(service.service).get(cruz.id.userId)!;
    s.identityChain = [chainEntry(certifySpaceIdentity(cruz.acct.self.identity, newIdentity(1), cruz.id.userId, s.spaceId))];
    expect(await failure(ana.space.rotateSharedVault(vaultId))).toMatchObject({
      code: "KEY_CHANGED",
      message: "La identidad de Contraseñas de un miembro cambió; compárala antes de rotar",
      details: { userIds: [cruz.id.userId] },
    });
    expect(ana.alerts).toContainEqual({ kind: "space_identity_substituted", detail: cruz.id.userId });
    expect(stored(vaultId).rotation).toBeNull();
    expect(stored(vaultId).keyEpoch).toBe(2);
  });

  it("an interrupted rotation resumes with its epoch and key; pending rotations report a block until asked to retry", async () => {
    const { ana, bea, orgId, vaultId } = await sharedTeam();
    await ana.space.shareVault(vaultId, bea.id.userId, "viewer");
    const cruz = await member();
    await join(ana, cruz, orgId);
    await setUp(cruz);
    await ana.space.shareVault(vaultId, cruz.id.userId, "viewer");

    await service.fail({ path: "/v1/vaults/*/rotations/*/commit", method: "POST", status: 500, code: "INTERNAL", times: 1 });
    expect((await failure(ana.space.removeMember(vaultId, bea.id.userId)))?.code).toBe("INTERNAL");
    expect(stored(vaultId).rotation?.newKeyEpoch).toBe(2);
    // A second start at epoch 2 would be refused while this one runs: only a resumed one can finish.
    expect(await ana.space.completePendingRotations({ orgId })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "resume" }], blocked: [] });
    expect([stored(vaultId).keyEpoch, stored(vaultId).rotation]).toEqual([2, null]);
    expect([...stored(vaultId).members.keys()].sort()).toEqual([ana.id.userId, cruz.id.userId].sort());
    await cruz.space.syncAll();
    expect(titles(cruz, vaultId)).toEqual(["Banco"]);

    const s = spacesOf(service.service).get(cruz.id.userId)!;
    const truth = s.identityChain;
    s.identityChain = [chainEntry(certifySpaceIdentity(cruz.acct.self.identity, newIdentity(1), cruz.id.userId, s.spaceId))];
    const block = { vaultId, code: "KEY_CHANGED", userIds: [cruz.id.userId] };
    expect(await ana.space.completePendingRotations({ dueVaultIds: [vaultId] })).toEqual({ rotated: [], blocked: [block] });
    s.identityChain = truth;
    // Remembered until asked to retry.
    expect(await ana.space.completePendingRotations({ dueVaultIds: [vaultId] })).toEqual({ rotated: [], blocked: [block] });
    expect(await ana.space.completePendingRotations({ dueVaultIds: [vaultId], retryBlocked: true })).toEqual({ rotated: [{ vaultId, keyEpoch: 3, reason: "periodic" }], blocked: [] });
  });

  it("a rotation asked for after a revocation records the exposure first; another admin finishes it with the key boxed for them; re-sealed records carry the signature they replace", async () => {
    const { ana, bea, orgId, vaultId, login } = await sharedTeam();
    await ana.space.shareVault(vaultId, bea.id.userId, "admin");
    const cruz = await member();
    await join(ana, cruz, orgId);
    await setUp(cruz);
    await ana.space.shareVault(vaultId, cruz.id.userId, "viewer");
    await ana.d.client.teams.revokeMember(orgId, cruz.id.userId);
    await ana.space.syncAll();
    expect(ana.space.listVaults().find((v) => v.vaultId === vaultId)?.rotationRequired).toBe(true);

    await service.fail({ path: "/v1/vaults/*/rotations/*/commit", method: "POST", status: 500, code: "INTERNAL", times: 1 });
    expect((await failure(ana.space.rotateSharedVault(vaultId)))?.code).toBe("INTERNAL");
    expect((await ana.space.exposedPasswords(vaultId)).map((r) => [r.userId, r.logins.map((l) => l.title)])).toEqual([[cruz.id.userId, ["Banco"]]]);
    expect(stored(vaultId).rotation?.newKeyEpoch).toBe(2);
    const item = stored(vaultId).items.get(login.itemId)!;
    expect(item.keyEpoch).toBe(2);
    expect(item.sig).toMatchObject({ reason: "rotate", authorId: ana.id.userId, prev: { authorId: ana.id.userId, version: login.version, keyEpoch: 1 } });

    // Bea holds the new key only as Ana boxed it for her; she finishes the same rotation.
    await bea.space.syncAll();
    expect(await bea.space.completePendingRotations({ orgId })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "resume" }], blocked: [] });
    expect([stored(vaultId).keyEpoch, stored(vaultId).rotation, stored(vaultId).rotationRequired]).toEqual([2, null, false]);
    for (const m of [ana, bea]) {
      await m.space.syncAll();
      expect(m.space.listLogins({ vaultId }).map((l) => [l.login.title, l.keyEpoch])).toEqual([["Banco", 2]]);
    }
    // Ana's device knows whose edit the re-sealed record is: the signature it replaced came along.
    expect(ana.space.listLogins({ vaultId })[0]!.signature).toMatchObject({ state: "valid", reason: "rotate", editorId: ana.id.userId });
  });

  it("a new team vault is given to the team's other owners as admins; an owner without a space waits until they have one", async () => {
    const [ana, bea, dani] = [await member(), await member(), await member()];
    const { orgId } = await team(ana, [{ p: bea }, { p: dani }]);
    for (const m of [ana, bea]) await setUp(m);
    for (const m of [bea, dani]) await ana.d.client.teams.setOrgRole(orgId, m.id.userId, "owner");
    const vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Dirección" });
    expect(stored(vaultId).members.get(bea.id.userId)?.role).toBe("admin");
    const none = { granted: [], pending: [], needsVerification: [], failed: [] };
    expect(await ana.space.completeOwnerAccess(orgId)).toEqual({ ...none, pending: [{ vaultId, userId: dani.id.userId }] });
    await setUp(dani);
    expect(await ana.space.completeOwnerAccess(orgId, [vaultId])).toEqual({ ...none, granted: [{ vaultId, userId: dani.id.userId }] });
    await dani.space.syncAll();
    expect(dani.space.listVaults().find((v) => v.vaultId === vaultId)).toMatchObject({ name: "Dirección", role: "admin" });
  });

  it("policy and role changes are signed successors; a manifest the service strips is re-signed only by a device that never knew the vault", async () => {
    const { ana, bea, vaultId } = await sharedTeam();
    await ana.space.shareVault(vaultId, bea.id.userId, "viewer");
    expect(ana.space.vaultPolicy(vaultId)).toEqual({ requireVerifiedMembers: true });
    expect(await ana.space.setVaultPolicy(vaultId, { requireVerifiedMembers: "yes" })).toEqual({ requireVerifiedMembers: false });
    await ana.space.changeMemberRole(vaultId, bea.id.userId, "manager");
    expect(stored(vaultId).members.get(bea.id.userId)!.role).toBe("manager");
    const roleRefusals: Array<[string, string, string, string]> = [
      [ana.id.userId, "admin", "ROLE", "The owner role cannot be changed"],
      ["u_nobody", "viewer", "VAULT_NOT_FOUND", "Not a member of this vault"],
    ];
    for (const [userId, role, code, message] of roleRefusals) expect(await failure(ana.space.changeMemberRole(vaultId, userId, role as "admin")), userId).toMatchObject({ code, message });
    await bea.space.syncAll();
    expect(bea.space.manifestStatus(vaultId)).toEqual({ status: "verified" });
    expect(bea.space.vaultPolicy(vaultId)).toEqual({ requireVerifiedMembers: false });
    expect(await ana.space.spaceSafetyNumber(vaultId, bea.id.userId)).toBe(await bea.space.spaceSafetyNumber(vaultId, ana.id.userId));

    // The service stops showing the manifest. Ana's device knew the vault: it signs nothing and tells.
    await control(`/__control/vaults/${vaultId}/listing`, { mode: "strip_manifest" });
    await ana.space.syncAll();
    expect(ana.space.manifestStatus(vaultId)).toEqual({ status: "unverified", code: "MANIFEST_MISSING" });
    const before = stored(vaultId).manifest;
    expect(await ana.space.migrateLegacyManifest(vaultId)).toBe("skipped");
    expect(ana.alerts).toContainEqual({ kind: "manifest_unverified", detail: `${vaultId}: ANCHORED` });
    expect(await failure(ana.space.rotateSharedVault(vaultId))).toMatchObject({ code: "MANIFEST_UNVERIFIED", message: "An admin must re-sign this vault membership first" });
    expect(stored(vaultId).manifest).toBe(before);

    // A new device of Ana's has no anchor: its first sync signs the members the service lists, as a new chain, once.
    const fresh = await device(service, ana.acct, { config: CONFIG, session: { idleTimeoutMs: 0 } });
    const other = fresh.client.passwords as PasswordsSpace;
    await other.unlockWithPassword(SPACE_PASSWORD);
    await other.whenSynced();
    expect(stored(vaultId).manifest).not.toBe(before);
    const once = stored(vaultId).manifest;
    await other.syncAll();
    expect(await other.migrateLegacyManifest(vaultId)).toBe("skipped");
    expect(stored(vaultId).manifest).toBe(once);
    const signed = parseMembershipManifest(utf8Decode(base64urlDecode(stored(vaultId).manifest!)));
    expect(signed.members.map((m) => [m.userId, m.role]).sort()).toEqual([[ana.id.userId, "owner"], [bea.id.userId, "manager"]].sort());
    expect([signed.prevManifestHash, signed.policy.requireVerifiedMembers]).toEqual([null, true]);
    await control(`/__control/vaults/${vaultId}/listing`, { mode: null });
    await other.syncAll();
    expect(other.manifestStatus(vaultId)).toEqual({ status: "verified" });
    // The first device had verified the old chain: a membership restarting it is not taken.
    await ana.space.syncAll();
    expect(ana.space.manifestStatus(vaultId)).toMatchObject({ status: "invalid" });
    fresh.client.dispose();
  });

  it("share links of a team vault's login: limits checked before any request, notes only when asked, a payload PyNaCl opens, and revocation", async () => {
    const { ana, vaultId, login } = await sharedTeam();
    const ref = { vaultId, itemId: login.itemId };
    const refusals: Array<[string, Parameters<PasswordsSpace["createShareLink"]>[1], string, string]> = [
      ["no limit", {}, "SHARE_LIMIT_REQUIRED", "Set a max number of opens, an expiry, or both"],
      ["0 opens", { maxViews: 0 }, "INVALID_INPUT", "maxViews must be 1–100"],
      ["101 opens", { maxViews: 101 }, "INVALID_INPUT", "maxViews must be 1–100"],
      ["1.5 opens", { maxViews: 1.5 }, "INVALID_INPUT", "maxViews must be 1–100"],
      ["a year", { expiresIn: "1y" as "1d" }, "INVALID_INPUT", "Unknown expiry"],
    ];
    for (const [name, options, code, message] of refusals) expect(await failure(ana.space.createShareLink(ref, options)), name).toMatchObject({ code, message });
    expect(stored(vaultId).shareLinks.size).toBe(0);
    expect(await failure(ana.space.createShareLink({ vaultId: ana.space.personalVaultId(), itemId: login.itemId }, { maxViews: 1 }))).toMatchObject({ code: "SHARE_TEAM_ONLY" });
    expect(ana.space.shareLinkAvailability(vaultId)).toBe("available");
    expect(ana.space.shareLinkAvailability(ana.space.personalVaultId())).toBe("hidden");

    await ana.space.updateLogin(vaultId, login.itemId, { notes: "PIN 1234" });
    const opened = async (url: string) => {
      const m = /\/s\/([A-Za-z0-9_-]{22})#([A-Za-z0-9_-]{43})$/.exec(url)!;
      const link = stored(vaultId).shareLinks.get(m[1]!)!;
      const [out] = peer([{ op: "share_open", linkKey: toHex(base64urlDecode(m[2]!)), shareId: m[1]!, blob: toHex(base64urlDecode(link.ciphertext)) }]);
      return out as Record<string, unknown>;
    };
    const plain = await ana.space.createShareLink(ref, { expiresIn: "30d", origin: "https://app.example/" });
    expect(plain.url.startsWith("https://app.example/s/")).toBe(true);
    expect(plain.share).toMatchObject({ maxViews: null, views: 0, hasPassphrase: false });
    expect(await opened(plain.url)).toEqual({ v: 1, title: "Banco", username: "ana", password: "uno", urls: ["https://banco.example"] });
    const withNotes = await ana.space.createShareLink(ref, { maxViews: 3, includeNotes: true });
    expect(await opened(withNotes.url)).toMatchObject({ notes: "PIN 1234" });
    // A secure note is its notes: they always travel.
    const note = await ana.space.createLogin(vaultId, { kind: "note", title: "Alarma", notes: "Código 4321" });
    expect(await opened((await ana.space.createShareLink({ vaultId, itemId: note.itemId }, { maxViews: 1 })).url)).toMatchObject({ kind: "note", notes: "Código 4321" });

    expect((await ana.space.listShareLinks(ref)).map((s) => s.shareId).sort()).toEqual([...stored(vaultId).shareLinks.values()].filter((s) => s.itemId === login.itemId).map((s) => s.shareId).sort());
    expect(await ana.space.listVaultShareLinks(vaultId)).toHaveLength(3);
    const shareId = /\/s\/([^#]+)#/.exec(plain.url)![1]!;
    await ana.space.revokeShareLink(vaultId, shareId);
    expect((await ana.space.listShareLinks(ref)).map((s) => s.shareId)).not.toContain(shareId);
  });
});
