import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { team } from "../orgs/people_fixture";
import { member as newMember, setUp, type Member } from "../passwords/sharing_fixture";
import { readPasswordCsv } from "./password_csv";

// Four accounts meet on the local service: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 240_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const HEADER = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n";
const csv = (rows: [folder: string, name: string][]) => readPasswordCsv(HEADER + rows.map(([f, n]) => `${f},,login,${n},,,0,https://${n.toLowerCase()}.example,u,clave ${n},\n`).join("")).rows;

/** The private folder vaults of the vault that this member holds, by name, with the titles in each and their folders. */
function folderVaults(m: Member, vaultId: string): Record<string, [string, string | null][]> {
  const out: Record<string, [string, string | null][]> = {};
  for (const v of m.space.listVaults().filter((x) => x.parentVaultId === vaultId)) {
    const names = new Map(m.space.listFolders(v.vaultId).map((f) => [f.folderId, f.name] as const));
    out[v.name ?? "?"] = m.space
      .listLogins({ vaultId: v.vaultId })
      .map((l) => [String(l.login.title), typeof l.login.folderId === "string" ? (names.get(l.login.folderId) ?? "?") : null] as [string, string | null])
      .sort();
  }
  return out;
}
const rootTitles = (m: Member, vaultId: string) => m.space.listLogins({ vaultId }).map((l) => String(l.login.title)).sort();

describe("importing into a team vault whose new folders are private", () => {
  it("a manager's and an owner's groups become their own private folder vaults: nothing fails, no other member sees them", async () => {
    const [ana, bea, cruz, dani] = [await newMember(service), await newMember(service), await newMember(service), await newMember(service)];
    const { orgId } = await team(ana, [{ p: bea, orgRole: "admin" }, { p: cruz }, { p: dani }]);
    for (const m of [ana, bea, cruz, dani]) await setUp(m);
    const vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves", newFoldersPrivate: true });
    await ana.space.shareVault(vaultId, bea.id.userId, "admin");
    await ana.space.shareVault(vaultId, cruz.id.userId, "manager");
    await ana.space.shareVault(vaultId, dani.id.userId, "manager");
    await cruz.space.syncAll();

    // The manager: before, a folder for the whole vault was asked for and every row with a group failed with ROLE.
    const byCruz = await cruz.space.commitImport(csv([["Bancos/MX", "Banorte"], ["Bancos", "BBVA"], ["Correo", "Gmail"], ["", "Raíz"]]), { vaultId, totp: "skip" });
    expect(byCruz.failed).toEqual([]);
    expect(byCruz.created).toBe(4);
    // Cruz never compared safety numbers with Bea, so her key to each of his folders waits (the shell offers it later).
    expect(byCruz.privateFolders).toEqual({ created: 2, grantsFailed: 2 });
    expect(folderVaults(cruz, vaultId)).toEqual({ Bancos: [["BBVA", null], ["Banorte", "MX"]], Correo: [["Gmail", null]] });
    expect(rootTitles(cruz, vaultId)).toEqual(["Raíz"]);
    // Each row's item says which vault it went to when not the target.
    const inFolders = new Set(cruz.space.listVaults().filter((v) => v.parentVaultId === vaultId).map((v) => v.vaultId));
    expect(byCruz.items.filter((i) => i.vaultId !== undefined).every((i) => inFolders.has(i.vaultId!))).toBe(true);
    expect(byCruz.items.filter((i) => i.vaultId === undefined)).toHaveLength(1);

    // The owner: her groups are hers, not the manager's folder of the same name, and a second import finds them again.
    const byAna = await ana.space.commitImport(csv([["Bancos", "Santander"]]), { vaultId, totp: "skip" });
    const again = await ana.space.commitImport(csv([["Bancos", "HSBC"]]), { vaultId, totp: "skip" });
    expect([byAna.failed, again.failed]).toEqual([[], []]);
    expect(byAna.privateFolders).toEqual({ created: 1, grantsFailed: 0 });
    expect(again.privateFolders).toBeUndefined();
    const anasBancos = ana.space.listVaults().filter((v) => v.parentVaultId === vaultId && v.name === "Bancos" && v.role === "owner");
    expect(anasBancos).toHaveLength(1);
    expect(rootTitles(ana, anasBancos[0]!.vaultId)).toEqual(["HSBC", "Santander"]);

    // Dani, another manager, sees only the vault's root; Cruz does not see the owner's folder; the admin sees them all.
    await dani.space.syncAll();
    expect(folderVaults(dani, vaultId)).toEqual({});
    expect(rootTitles(dani, vaultId)).toEqual(["Raíz"]);
    await cruz.space.syncAll();
    expect(Object.keys(folderVaults(cruz, vaultId)).sort()).toEqual(["Bancos", "Correo"]);
    expect(folderVaults(cruz, vaultId).Bancos).toEqual([["BBVA", null], ["Banorte", "MX"]]);
    await bea.space.syncAll();
    expect(bea.space.listVaults().filter((v) => v.parentVaultId === vaultId).map((v) => v.name)).toEqual(["Bancos"]);
    await ana.space.syncAll();
    // The owner administers every private folder of the vault.
    expect(ana.space.listVaults().filter((v) => v.parentVaultId === vaultId).map((v) => v.name).sort()).toEqual(["Bancos", "Bancos", "Correo"]);
  });
});
