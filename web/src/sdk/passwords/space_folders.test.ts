import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { join, team } from "../orgs/people_fixture";
import { failure } from "../sync/fixture";
import { member as newMember, setUp, type Member } from "./sharing_fixture";

// Three or four accounts meet on the local service in each test: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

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

const member = () => newMember(service);
const NEWCOMERS = "Compara el número de seguridad de las personas nuevas antes de crear la carpeta";

/** Where each login of a vault sits: title and the name of its folder (or null at the root). */
function placed(m: Member, vaultId: string): [string, string | null][] {
  const names = new Map(m.space.listFolders(vaultId).map((f) => [f.folderId, f.name] as const));
  return m.space
    .listLogins({ vaultId })
    .map((l) => [l.login.title as string, typeof l.login.folderId === "string" ? (names.get(l.login.folderId) ?? "?") : null] as [string, string | null])
    .sort((a, b) => a[0].localeCompare(b[0]));
}
const folderTree = (m: Member, vaultId: string) => {
  const folders = m.space.listFolders(vaultId);
  const name = (id: string | null) => (id === null ? null : (folders.find((f) => f.folderId === id)?.name ?? "?"));
  return folders.map((f) => [f.name, name(f.parentId)]).sort();
};
const summary = (m: Member, vaultId: string) => m.space.listVaults().find((v) => v.vaultId === vaultId);

/**
 * Ana's team with Bea (an admin of the shared vault) and Cruz (in the team, not in the vault), all with
 * spaces; the vault «Claves» holds «Trabajo» › «Bancos» with a login in each, and «Fuera» at the root.
 * Its new folders are shared with the whole vault unless `newFoldersPrivate`.
 */
async function claves(options: { newFoldersPrivate?: boolean } = {}) {
  const [ana, bea, cruz] = [await member(), await member(), await member()];
  const { orgId } = await team(ana, [{ p: bea, orgRole: "admin" }, { p: cruz }]);
  for (const m of [ana, bea, cruz]) await setUp(m);
  const vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves", newFoldersPrivate: options.newFoldersPrivate === true });
  await ana.space.shareVault(vaultId, bea.id.userId, "admin");
  const folder = async (name: string, parentId: string | null) => {
    const made = await ana.space.addFolder(vaultId, { name, parentId, shared: true });
    if (made.private) throw new Error("a folder for the whole vault was asked for");
    return made.folderId;
  };
  const trabajo = await folder("Trabajo", null);
  const bancos = await folder("Bancos", trabajo);
  const login = (title: string, folderId: string | null) => ana.space.createLogin(vaultId, { title, username: "ana", password: `clave ${title}`, folderId });
  await login("Intranet", trabajo);
  await login("Banco A", bancos);
  await login("Fuera", null);
  return { ana, bea, cruz, orgId, vaultId, trabajo, bancos };
}

describe("restricted folders of passwords vaults", () => {
  it("a folder's tree moves into a folder vault of its own for the parent's admins, and back again", async () => {
    const { ana, bea, vaultId, trabajo } = await claves();
    const r = await ana.space.restrictFolder(vaultId, trabajo);
    expect(r).toEqual({ vaultId: expect.any(String), moved: 2, folders: 1, sourceNotDeleted: 0, shares: [{ userId: bea.id.userId, status: "granted" }] });
    expect(summary(ana, r.vaultId)).toMatchObject({ name: "Trabajo", type: "team", restricted: true, parentVaultId: vaultId, parentFolderId: null, role: "owner" });
    // The moved folder is the new vault's root: its subfolder sits at the root there, each login follows its folder.
    expect(placed(ana, r.vaultId)).toEqual([["Banco A", "Bancos"], ["Intranet", null]]);
    expect(folderTree(ana, r.vaultId)).toEqual([["Bancos", null]]);
    expect(placed(ana, vaultId)).toEqual([["Fuera", null]]);
    expect(folderTree(ana, vaultId)).toEqual([]);
    // Bea administers the parent, so she holds the folder vault too.
    await bea.space.syncAll();
    expect(summary(bea, r.vaultId)).toMatchObject({ role: "admin", restricted: true, parentVaultId: vaultId });
    expect(placed(bea, r.vaultId)).toEqual([["Banco A", "Bancos"], ["Intranet", null]]);

    expect(await failure(ana.space.unrestrictFolder(r.vaultId, { confirmation: "Claves" }))).toMatchObject({ code: "CONFIRMATION_MISMATCH", message: "Type the folder name to confirm" });
    expect(await failure(ana.space.unrestrictFolder(vaultId, { confirmation: "Claves" }))).toMatchObject({ code: "INVALID_INPUT", message: "This vault is not a restricted folder of a vault you can open" });
    const back = await ana.space.unrestrictFolder(r.vaultId, { confirmation: " trabajo " });
    expect(back).toEqual({ parentVaultId: vaultId, folderId: expect.any(String), moved: 2, folders: 1 });
    expect(folderTree(ana, vaultId)).toEqual([["Bancos", "Trabajo"], ["Trabajo", null]]);
    expect(placed(ana, vaultId)).toEqual([["Banco A", "Bancos"], ["Fuera", null], ["Intranet", "Trabajo"]]);
    expect(summary(ana, r.vaultId)).toBeUndefined();
    expect(service.service.vaults.vaults.has(r.vaultId)).toBe(false);
  });

  it("a copy that fails leaves everything where it was and no folder vault behind", async () => {
    const { ana, vaultId, trabajo } = await claves();
    const before = ana.space.listVaults().map((v) => v.vaultId).sort();
    await service.control("POST", "/__control/failures", { method: "POST", path: "/v1/vaults/*/items:batch", status: 500, code: "INTERNAL", times: 1 });
    const e = await failure(ana.space.restrictFolder(vaultId, trabajo));
    expect(e).toMatchObject({ code: "MOVE_INCOMPLETE", message: "Some logins were not copied; nothing was moved", details: { failed: 2, copied: 1 } });
    expect(ana.space.listVaults().map((v) => v.vaultId).sort()).toEqual(before);
    expect([...service.service.vaults.vaults.values()].filter((v) => v.privateFolderOf === vaultId)).toEqual([]);
    expect(placed(ana, vaultId)).toEqual([["Banco A", "Bancos"], ["Fuera", null], ["Intranet", "Trabajo"]]);
    expect(folderTree(ana, vaultId)).toEqual([["Bancos", "Trabajo"], ["Trabajo", null]]);
  });

  it("a new restricted folder takes only members of the team, and newcomers to the vault once compared", async () => {
    const { ana, bea, cruz, orgId, vaultId, trabajo } = await claves();
    const outsider = await member();
    const dani = await member();
    await join(ana, dani, orgId);
    const refusals: [string, Parameters<Member["space"]["createRestrictedFolder"]>, { code: string; message: string; details?: unknown }][] = [
      ["a personal parent", [ana.space.listVaults().find((v) => v.type === "personal")!.vaultId, { name: "Mía" }], { code: "PERSONAL_VAULT", message: "Restricted folders live in a family or team vault" }],
      ["an unknown parent folder", [vaultId, { name: "X", parentFolderId: "no-such-folder" }], { code: "INVALID_INPUT", message: "Folder not in the parent vault" }],
      ["someone outside the team", [vaultId, { name: "X", members: [{ userId: outsider.id.userId, role: "viewer" }] }], { code: "INVALID_INPUT", message: "Only members of this family / team can be added", details: { userIds: [outsider.id.userId] } }],
      ["a newcomer without a space", [vaultId, { name: "X", members: [{ userId: dani.id.userId, role: "viewer" }] }], { code: "SPACE_REQUIRED", message: NEWCOMERS, details: { userIds: [dani.id.userId] } }],
    ];
    for (const [, args, expected] of refusals) expect(await failure(ana.space.createRestrictedFolder(...args))).toMatchObject(expected);
    expect([...service.service.vaults.vaults.values()].filter((v) => v.privateFolderOf === vaultId)).toEqual([]);
    // Bea may not change who is in it: a viewer of the parent cannot make one.
    await ana.space.changeMemberRole(vaultId, bea.id.userId, "viewer");
    await bea.space.syncAll();
    expect(await failure(bea.space.createRestrictedFolder(vaultId, { name: "X" }))).toMatchObject({ code: "ROLE" });

    // Cruz compared numbers with Ana when joining the team: he is a newcomer she may add.
    const r = await ana.space.createRestrictedFolder(vaultId, { name: "Nóminas", parentFolderId: trabajo, members: [{ userId: cruz.id.userId, role: "manager" }] });
    expect(r).toEqual({ vaultId: expect.any(String), moved: 0, folders: 0, sourceNotDeleted: 0, shares: [{ userId: cruz.id.userId, status: "granted" }] });
    expect(summary(ana, r.vaultId)).toMatchObject({ name: "Nóminas", restricted: true, parentVaultId: vaultId, parentFolderId: trabajo });
    await ana.space.createLogin(r.vaultId, { title: "Nómina", username: "rrhh", password: "n" });
    await cruz.space.syncAll();
    expect(summary(cruz, r.vaultId)).toMatchObject({ role: "manager", restricted: true });
    expect(placed(cruz, r.vaultId)).toEqual([["Nómina", null]]);
    expect(summary(cruz, vaultId)).toBeUndefined();
    await bea.space.syncAll();
    expect(summary(bea, r.vaultId)).toBeUndefined();
  });

  it("private folders: made for the parent's admins, and kept in line when the parent's admins change", async () => {
    const { ana, bea, cruz, vaultId } = await claves({ newFoldersPrivate: true });
    const made = await ana.space.addFolder(vaultId, { name: "Personal", parentId: null });
    expect(made).toEqual({ private: true, vaultId: expect.any(String), parentVaultId: vaultId, parentFolderId: null, shares: [{ userId: bea.id.userId, status: "granted" }] });
    const folderVault = made.vaultId;
    await bea.space.syncAll();
    expect(summary(bea, folderVault)).toMatchObject({ role: "admin", restricted: true, parentVaultId: vaultId });

    // Bea is no longer an admin of the parent: she leaves the private folder, under a new key.
    const demoted = await ana.space.changeMemberRole(vaultId, bea.id.userId, "manager");
    expect(demoted.folders).toMatchObject({ folders: 1, removed: 1, rotated: 1, failures: [] });
    expect(service.service.vaults.vaults.get(folderVault)!.members.has(bea.id.userId)).toBe(false);
    expect(summary(ana, folderVault)).toMatchObject({ keyEpoch: 2 });

    // Cruz becomes an admin of the parent: he waits as a pending admin until the grant is asked for.
    await ana.space.shareVault(vaultId, cruz.id.userId, "admin");
    expect(await ana.space.pendingAdminGrants()).toEqual([{ space: "passwords", folderVaultId: folderVault, parentVaultId: vaultId, userId: cruz.id.userId }]);
    expect(await ana.space.reconcileFolderAdmins()).toMatchObject({ granted: 0, pendingGrants: [{ vaultId: folderVault, userId: cruz.id.userId, status: "pending" }] });
    expect(await ana.space.reconcileFolderAdmins({ grantVerified: true })).toMatchObject({ granted: 1, failures: [] });
    expect(await ana.space.pendingAdminGrants()).toEqual([]);

    expect(await failure(ana.space.transferFolderOwner(folderVault, bea.id.userId))).toMatchObject({ code: "INVALID_INPUT", message: "The new owner must be an admin of this folder" });
    expect(await failure(ana.space.grantAdminAccess(folderVault, bea.id.userId))).toMatchObject({ code: "INVALID_INPUT", message: "Not a pending admin of this folder" });
    await ana.space.transferFolderOwner(folderVault, cruz.id.userId);
    await cruz.space.syncAll();
    expect(summary(cruz, folderVault)).toMatchObject({ role: "owner" });
    expect(summary(ana, folderVault)).toMatchObject({ role: "admin" });

    // Cruz leaves the parent: his folder passes back to Ana, and he is removed from it.
    const removed = await ana.space.removeMember(vaultId, cruz.id.userId);
    expect(removed.folders).toMatchObject({ ownersTransferred: 1, removed: 1, failures: [] });
    const stored = service.service.vaults.vaults.get(folderVault)!;
    expect([...stored.members.keys()]).toEqual([ana.id.userId]);
    expect(summary(ana, folderVault)).toMatchObject({ role: "owner" });
  });
});
