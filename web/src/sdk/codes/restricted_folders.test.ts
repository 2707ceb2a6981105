import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { join, person, team, type Person } from "../orgs/people_fixture";
import { device } from "../sync/fixture";

// Several accounts meet on the local service in each test: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

let service: TestService;

beforeAll(async () => {
  service = await startTestService();
});

afterEach(async () => {
  await service.control("DELETE", "/__control/failures");
});

afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");
const FOLDERS = { folders: { enabled: true } };

interface Tree {
  ana: Person;
  bea: Person;
  orgId: string;
  vaultId: string;
  trabajo: string;
  bancos: string;
  correo: string;
}

/**
 * A team vault of Ana's that Bea administers, holding «Trabajo» with two subfolders and five
 * codes (one directly in it, two in each subfolder), and «Fuera» outside it.
 */
async function tree(anaOptions: Parameters<typeof person>[1] = {}): Promise<Tree> {
  const ana = await person(service, { ...FOLDERS, ...anaOptions });
  const bea = await person(service, FOLDERS);
  const { orgId, vaultId } = await team(ana, [{ p: bea, orgRole: "admin", vaultRole: "admin" }]);
  const v = ana.d.client.vaults;
  const folder = async (name: string, parentId: string | null) => {
    const made = await v.addFolder(vaultId, { name, parentId, shared: true });
    if (made.private) throw new Error("a folder for the whole vault was asked for");
    return made.folderId;
  };
  const trabajo = await folder("Trabajo", null);
  const bancos = await folder("Bancos", trabajo);
  const correo = await folder("Correo", trabajo);
  const code = (issuer: string, folderId: string | null) => v.createItem(vaultId, { issuer, secret: SECRET, folderId });
  await code("Intranet", trabajo);
  await code("Banco A", bancos);
  await code("Banco B", bancos);
  await code("Correo A", correo);
  await code("Correo B", correo);
  await code("Fuera", null);
  await ana.d.sync.flush({ force: true });
  return { ana, bea, orgId, vaultId, trabajo, bancos, correo };
}

const issuers = async (p: Person, vaultId: string) => (await p.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer).sort();
const folderNames = async (p: Person, vaultId: string) => (await p.d.client.vaults.folderTree(vaultId)).folders.map((f) => f.name).sort();
const vaultIds = async (p: Person) => (await p.d.client.vaults.list()).map((v) => v.vaultId).sort();

describe("restricting a folder", () => {
  it("builds a vault of its own from the folder's tree, grants the parent's admins, and empties the source", async () => {
    const { ana, bea, vaultId, trabajo } = await tree();
    const r = await ana.d.client.vaults.restrictFolder(vaultId, trabajo);
    expect(r).toEqual({ vaultId: expect.any(String), moved: 5, folders: 2, sourceNotDeleted: 0, shares: [{ userId: bea.id.userId, status: "granted" }] });

    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === r.vaultId)).toMatchObject({ name: "Trabajo", restricted: true, parentVaultId: vaultId, parentFolderId: null });
    // The moved folder is the new vault's root: its subfolders sit at the root there, their codes follow them.
    const moved = await ana.d.client.vaults.folderTree(r.vaultId);
    expect(moved.folders.map((f) => [f.name, f.effectiveParentId])).toEqual([
      ["Bancos", null],
      ["Correo", null],
    ]);
    const folderOf = new Map(moved.folders.map((f) => [f.id, f.name] as const));
    const placed = (await ana.d.client.vaults.listItems(r.vaultId)).map((c) => [c.item.issuer, c.item.folderId ? folderOf.get(c.item.folderId) : null]).sort();
    expect(placed).toEqual([
      ["Banco A", "Bancos"],
      ["Banco B", "Bancos"],
      ["Correo A", "Correo"],
      ["Correo B", "Correo"],
      ["Intranet", null],
    ]);
    expect(await ana.d.client.vaults.restrictedFolderMembers(r.vaultId)).toEqual(
      expect.arrayContaining([
        { userId: ana.id.userId, role: "owner", inheritedAdmin: false },
        { userId: bea.id.userId, role: "admin", inheritedAdmin: true },
      ]),
    );

    expect(await issuers(ana, vaultId)).toEqual(["Fuera"]);
    expect(await folderNames(ana, vaultId)).toEqual([]);
    await bea.d.sync.syncNow();
    expect(await issuers(bea, r.vaultId)).toEqual(["Banco A", "Banco B", "Correo A", "Correo B", "Intranet"]);
    expect(await issuers(bea, vaultId)).toEqual(["Fuera"]);
  });

  it("an unsent edit inside the folder refuses the move before anything is created", async () => {
    const { ana, vaultId, trabajo } = await tree();
    const intranet = (await ana.d.client.vaults.listItems(vaultId)).find((c) => c.item.issuer === "Intranet")!;
    const before = await vaultIds(ana);
    const created = await service.hits("POST /v1/vaults");
    ana.d.net.offline = true;
    await ana.d.client.vaults.updateItem(intranet.ref, { account: "cambiado" });
    await expect(ana.d.client.vaults.restrictFolder(vaultId, trabajo)).rejects.toMatchObject({
      code: "MOVE_INCOMPLETE",
      message: "Sync the pending changes of this vault first; nothing was moved",
      details: { failed: 0, copied: 0 },
    });
    ana.d.net.offline = false;
    expect(await service.hits("POST /v1/vaults")).toBe(created);
    expect(await vaultIds(ana)).toEqual(before);
    expect(await folderNames(ana, vaultId)).toEqual(["Bancos", "Correo", "Trabajo"]);
  });

  it.each([
    ["the copies are rejected", false],
    ["the copies are rejected and so is deleting the new vault", true],
  ])("%s: the source is untouched and the new vault goes, or is reported as left over", async (_name, deletionFails) => {
    const { ana, vaultId, trabajo } = await tree();
    const before = await vaultIds(ana);
    const hitsBefore = await service.hits(`POST /v1/vaults/${vaultId}/items:batch`);
    await service.fail({ path: "/v1/vaults/*/items:batch", method: "POST", status: 400, code: "VALIDATION_ERROR", times: 50 });
    if (deletionFails) await service.fail({ path: "/v1/vaults/*", method: "DELETE", status: 503, code: "UNAVAILABLE", times: 50 });

    const failure = await ana.d.client.vaults.restrictFolder(vaultId, trabajo).catch((e: unknown) => e);
    expect(failure).toMatchObject({ code: "MOVE_INCOMPLETE", message: "7 records were not copied; nothing was moved", details: { failed: 7, copied: 0 } });
    const leftover = (failure as { details: { leftoverVaultId?: string } }).details.leftoverVaultId;
    if (deletionFails) expect(leftover).toEqual(expect.any(String));
    else expect(leftover).toBeUndefined();
    await service.control("DELETE", "/__control/failures");

    // Nothing was sent to the source vault; locally only the parent and the personal vault remain.
    expect(await service.hits(`POST /v1/vaults/${vaultId}/items:batch`)).toBe(hitsBefore);
    expect(await vaultIds(ana)).toEqual(before);
    const fresh = await device(service, ana.acct, FOLDERS);
    await fresh.sync.syncNow();
    expect((await fresh.client.vaults.listItems(vaultId)).map((c) => c.item.issuer).sort()).toEqual(["Banco A", "Banco B", "Correo A", "Correo B", "Fuera", "Intranet"]);
    expect((await fresh.client.vaults.folderTree(vaultId)).folders.map((f) => f.name).sort()).toEqual(["Bancos", "Correo", "Trabajo"]);
    const onService = (await fresh.client.vaults.list()).map((v) => v.vaultId);
    expect(onService.filter((id) => !before.includes(id))).toEqual(deletionFails ? [leftover] : []);
  });

  it("a code edited on another device during the move stays behind with the folders, and is counted", async () => {
    // Once the copies have landed, before the source is read again, another device edits one of the codes.
    let during: (() => Promise<void>) | null = null;
    let parent = "";
    const fetchFn: FetchFn = async (input, init) => {
      const res = await fetch(input, init);
      if (during && parent && init?.method === "POST" && input.endsWith("/items:batch") && !input.includes(parent)) {
        const run = during;
        during = null;
        await run();
      }
      return res;
    };
    const { ana, vaultId, trabajo } = await tree({ fetch: fetchFn });
    parent = vaultId;
    const other = await device(service, ana.acct, FOLDERS);
    await other.sync.syncNow();
    during = async () => {
      const bancoA = (await other.client.vaults.listItems(vaultId)).find((c) => c.item.issuer === "Banco A")!;
      await other.client.vaults.updateItem(bancoA.ref, { account: "editado" });
      await other.sync.flush({ force: true });
    };

    const r = await ana.d.client.vaults.restrictFolder(vaultId, trabajo);
    expect(during).toBeNull();
    // The kept code, plus the three moved folders that stay because of it.
    expect(r).toMatchObject({ moved: 5, folders: 2, sourceNotDeleted: 4 });
    expect(await issuers(ana, vaultId)).toEqual(["Banco A", "Fuera"]);
    expect((await ana.d.client.vaults.listItems(vaultId)).find((c) => c.item.issuer === "Banco A")!.item.account).toBe("editado");
    expect(await folderNames(ana, vaultId)).toEqual(["Bancos", "Correo", "Trabajo"]);
    expect(await issuers(ana, r.vaultId)).toEqual(["Banco A", "Banco B", "Correo A", "Correo B", "Intranet"]);
  });
});

describe("unrestricting a folder", () => {
  it("moves the folder's tree and codes back under a plain folder of the parent and deletes the folder vault", async () => {
    const { ana, vaultId, trabajo } = await tree();
    const { vaultId: folderVault } = await ana.d.client.vaults.restrictFolder(vaultId, trabajo);
    await expect(ana.d.client.vaults.unrestrictFolder(folderVault, { confirmation: "Otra cosa" })).rejects.toMatchObject({ code: "CONFIRMATION_MISMATCH", message: "Type the folder name to confirm" });
    await expect(ana.d.client.vaults.unrestrictFolder(vaultId, { confirmation: "Clientes" })).rejects.toMatchObject({ code: "INVALID_INPUT", message: "Not a restricted folder" });

    const r = await ana.d.client.vaults.unrestrictFolder(folderVault, { confirmation: " trabajo " });
    expect(r).toEqual({ parentVaultId: vaultId, folderId: expect.any(String), moved: 5, folders: 2 });
    expect((await ana.d.client.vaults.list()).some((v) => v.vaultId === folderVault)).toBe(false);
    const back = await ana.d.client.vaults.folderTree(vaultId);
    const byId = new Map(back.folders.map((f) => [f.id, f] as const));
    expect(back.folders.map((f) => [f.name, f.effectiveParentId ? byId.get(f.effectiveParentId)!.name : null]).sort()).toEqual([
      ["Bancos", "Trabajo"],
      ["Correo", "Trabajo"],
      ["Trabajo", null],
    ]);
    const placed = (await ana.d.client.vaults.listItems(vaultId)).map((c) => [c.item.issuer, c.item.folderId ? byId.get(c.item.folderId)!.name : null]).sort();
    expect(placed).toEqual([
      ["Banco A", "Bancos"],
      ["Banco B", "Bancos"],
      ["Correo A", "Correo"],
      ["Correo B", "Correo"],
      ["Fuera", null],
      ["Intranet", "Trabajo"],
    ]);
  });
});

describe("unrestricting a folder that cannot be copied back", () => {
  it("deletes the copies that landed, keeps none of the new folders in the parent, and the folder stays restricted", async () => {
    const { ana, vaultId, trabajo } = await tree();
    const { vaultId: folderVault } = await ana.d.client.vaults.restrictFolder(vaultId, trabajo);
    // The parent refuses the new plain folder and the two folder copies; the five codes land.
    await service.control("POST", `/__control/vaults/${vaultId}/reject`, { status: "invalid", code: "VALIDATION_ERROR", times: 3 });
    await expect(ana.d.client.vaults.unrestrictFolder(folderVault, { confirmation: "Trabajo" })).rejects.toMatchObject({
      code: "MOVE_INCOMPLETE",
      message: "2 records were not copied; the folder stays restricted",
      details: { failed: 2, copied: 5 },
    });
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === folderVault)).toMatchObject({ restricted: true });
    expect(await issuers(ana, folderVault)).toEqual(["Banco A", "Banco B", "Correo A", "Correo B", "Intranet"]);
    const fresh = await device(service, ana.acct, FOLDERS);
    await fresh.sync.syncNow();
    expect((await fresh.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Fuera"]);
    expect((await fresh.client.vaults.folderTree(vaultId)).folders).toEqual([]);
  });
});

describe("new restricted folders and their admins", () => {
  it("a private folder takes the parent's other admins; one who loses the parent's admin role is removed and the key rotates", async () => {
    const { ana, bea, vaultId } = await tree();
    const made = await ana.d.client.vaults.addFolder(vaultId, { name: "Privada" });
    expect(made).toEqual({ private: true, vaultId: expect.any(String), parentVaultId: vaultId, parentFolderId: null, shares: [{ userId: bea.id.userId, status: "granted" }] });
    const folderVault = made.vaultId;
    expect(await ana.d.client.vaults.restrictedFolderMembers(folderVault)).toContainEqual({ userId: bea.id.userId, role: "admin", inheritedAdmin: true });

    const { folders } = await ana.d.client.teams.changeVaultRole(vaultId, bea.id.userId, "manager");
    expect(folders).toMatchObject({ folders: 1, removed: 1, rotated: 1, failures: [], results: [{ vaultId: folderVault, userId: bea.id.userId, kind: "remove", status: "done", keyEpoch: 2 }] });
    expect((await ana.d.client.vaults.manifestMembers(folderVault)).map((m) => m.userId)).toEqual([ana.id.userId]);
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.list()).some((v) => v.vaultId === folderVault)).toBe(false);
  });

  it("a restricted folder for someone outside the parent needs their verified number before anything is made", async () => {
    const { ana, bea, orgId, vaultId } = await tree();
    // Cruz joins the team through Bea, who compared numbers with him; Ana never did.
    const cruz = await person(service);
    await join(bea, cruz, orgId);
    const created = await service.hits("POST /v1/vaults");
    const members = [
      { ...bea.id, role: "manager" as const },
      { ...cruz.id, role: "viewer" as const },
    ];
    await expect(ana.d.client.vaults.createRestrictedFolder(vaultId, { name: "Solo algunos", members })).rejects.toMatchObject({
      code: "MEMBER_NOT_VERIFIED",
      details: { userIds: [cruz.id.userId] },
    });
    expect(await service.hits("POST /v1/vaults")).toBe(created);

    await ana.d.client.trust.verify(cruz.pub, { method: "numeric", context: "vault_member" });
    const r = await ana.d.client.vaults.createRestrictedFolder(vaultId, { name: "Solo algunos", members });
    expect(r.shares).toEqual([
      { userId: bea.id.userId, status: "granted" },
      { userId: cruz.id.userId, status: "granted" },
    ]);
    await cruz.d.sync.syncNow();
    expect((await cruz.d.client.vaults.list()).find((v) => v.vaultId === r.vaultId)).toMatchObject({ role: "viewer", name: "Solo algunos" });
  });
});

describe("admins of restricted folders kept in line with the parent", () => {
  it("a new admin of the parent waits as a pending grant until the reconciliation is asked to grant, then is an inherited admin", async () => {
    const { ana, bea, orgId, vaultId } = await tree();
    const made = await ana.d.client.vaults.addFolder(vaultId, { name: "Privada" });
    const folderVault = made.vaultId;
    const cruz = await person(service);
    await join(ana, cruz, orgId);
    await ana.d.client.teams.grantVault(vaultId, cruz.id, "admin");

    const pending = { space: "codes", folderVaultId: folderVault, parentVaultId: vaultId, userId: cruz.id.userId };
    expect(await ana.d.client.vaults.pendingAdminGrants()).toEqual([pending]);
    await expect(ana.d.client.vaults.grantAdminAccess(folderVault, bea.id.userId)).rejects.toMatchObject({ code: "INVALID_INPUT", message: "Not a pending admin of this folder" });
    expect(await ana.d.client.vaults.reconcileFolderAdmins({ parentVaultId: vaultId })).toMatchObject({ granted: 0, failures: [], pendingGrants: [{ vaultId: folderVault, userId: cruz.id.userId, status: "pending" }] });

    expect(await ana.d.client.vaults.reconcileFolderAdmins({ parentVaultId: vaultId, grantVerified: true })).toMatchObject({ granted: 1, failures: [], pendingGrants: [] });
    expect(await ana.d.client.vaults.restrictedFolderMembers(folderVault)).toContainEqual({ userId: cruz.id.userId, role: "admin", inheritedAdmin: true });
    expect(await ana.d.client.vaults.pendingAdminGrants()).toEqual([]);
    await cruz.d.sync.syncNow();
    expect((await cruz.d.client.vaults.list()).find((v) => v.vaultId === folderVault)).toMatchObject({ role: "admin", restricted: true, parentVaultId: vaultId });
  });

  it("a folder whose owner leaves the parent passes to the acting admin, and the old owner is removed with a new key", async () => {
    const { ana, bea, vaultId } = await tree();
    const made = await bea.d.client.vaults.addFolder(vaultId, { name: "De Bea" });
    const folderVault = made.vaultId;
    await ana.d.sync.syncNow();
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === folderVault)).toMatchObject({ role: "admin" });

    const { folders } = await ana.d.client.teams.removeFromVault(vaultId, bea.id.userId);
    expect(folders).toMatchObject({
      ownersTransferred: 1,
      removed: 1,
      rotated: 1,
      failures: [],
      results: [{ vaultId: folderVault, userId: bea.id.userId, kind: "transfer_and_remove", status: "done", keyEpoch: 2, newOwner: ana.id.userId }],
    });
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === folderVault)).toMatchObject({ role: "owner", keyEpoch: 2 });
    expect((await ana.d.client.vaults.manifestMembers(folderVault)).map((m) => [m.userId, m.role])).toEqual([[ana.id.userId, "owner"]]);
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.list()).some((v) => v.vaultId === folderVault || v.vaultId === vaultId)).toBe(false);
  });
});
