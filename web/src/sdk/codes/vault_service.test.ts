import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { device, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import { decodeRecord } from "./record_codec";
import { encodeOtpRecord } from "./otp_record";
import { newOtpItem } from "./otp_item";
import { otpShareWindow, type CodesVaultService } from "./vault_service";

let service: TestService;
let acct: TestAccount;
let vaultId: string;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  vaultId = acct.personal.vaultId;
});

afterAll(async () => {
  await service?.close();
});

const RFC_SECRET = new TextEncoder().encode("12345678901234567890");

async function codes(options: { folders?: boolean } = {}): Promise<{ d: Device; vaults: CodesVaultService }> {
  const d = await device(service, acct, options.folders ? { folders: { enabled: true } } : {});
  const vaults = d.client.vaults;
  await d.sync.syncNow();
  return { d, vaults };
}

const serverItem = async (v: string, itemId: string) => {
  const { items } = await service.control<{ items: { itemId: string; version: number; deleted: boolean; blob: string; keyEpoch: number }[] }>("GET", `/__control/vaults/${v}/items`);
  return items.find((i) => i.itemId === itemId) ?? null;
};

describe("codes", () => {
  it("advanceHotp on the RFC 4226 secret gives 755224 then 287082 and stores counter 2", async () => {
    const { d, vaults } = await codes();
    const ref = await vaults.createItem(vaultId, { type: "hotp", issuer: "RFC", account: "4226", secret: RFC_SECRET, counter: 0 });
    expect(await vaults.advanceHotp(ref)).toBe("755224");
    expect(await vaults.advanceHotp(ref)).toBe("287082");
    expect((await vaults.getItem(ref))!.item.counter).toBe(2);
    await d.sync.flush({ force: true });
    const stored = (await serverItem(vaultId, ref.itemId))!;
    const rec = decodeRecord(acct.personalKey, { vaultId, itemId: ref.itemId, version: stored.version, keyEpoch: stored.keyEpoch }, stored.blob);
    expect(rec).toMatchObject({ kind: "otp", item: { counter: 2 } });
  });

  it("on the desktop a mobile-only HOTP code is refused and its counter stays", async () => {
    const { vaults } = await codes();
    const ref = await vaults.createItem(vaultId, { type: "hotp", issuer: "Phone", secret: RFC_SECRET, counter: 5, mobileOnly: true });
    await expect(vaults.advanceHotp(ref)).rejects.toMatchObject({ code: "MOBILE_ONLY", message: "Codes of mobile-only items are only available on the mobile app" });
    await expect(vaults.updateItem(ref, { mobileOnly: false })).rejects.toMatchObject({ code: "MOBILE_ONLY" });
    expect((await vaults.getItem(ref))!.item.counter).toBe(5);
  });

  it("an edit keeps the fields a newer client wrote, and patching them or the folder is refused", async () => {
    const { d, vaults } = await codes();
    const item = newOtpItem({ issuer: "Future", secret: RFC_SECRET }, Date.parse("2026-01-01T00:00:00Z"));
    await d.sync.engine.enqueue(vaultId, "future-1", { ...encodeOtpRecord(item), futureField: { x: 1 }, updatedByDevice: "newer" }, { create: true });
    const ref = { vaultId, itemId: "future-1" };
    await vaults.updateItem(ref, { issuer: "Renamed" });
    const got = (await vaults.getItem(ref))!;
    expect(got.item).toMatchObject({ issuer: "Renamed", extra: { futureField: { x: 1 } } });
    expect(got.pending).toBe(true);
    await expect(vaults.updateItem(ref, { folderId: "elsewhere" })).rejects.toMatchObject({ code: "INVALID_INPUT", message: "Use moveItemsToFolder to change the folder of an item" });
    await expect(vaults.updateItem(ref, { extra: {} })).rejects.toMatchObject({ message: "Unknown fields are preserved, not patched" });
    await vaults.deleteItem(ref);
    await expect(vaults.deleteItem(ref)).rejects.toMatchObject({ code: "ITEM_NOT_FOUND" });
  });

  it("a new code naming a folder that is not live is stored at the root", async () => {
    const { vaults } = await codes({ folders: true });
    const ref = await vaults.createItem(vaultId, { issuer: "Rootless", secret: RFC_SECRET, folderId: "no-such-folder" });
    expect(await vaults.getItem(ref)).toMatchObject({ folderId: null, folderPath: [], item: { folderId: null } });
  });
});

describe("reading everything at once", () => {
  it("the codes and folder trees read together are those listItems and folderTrees give, each vault opened once", async () => {
    const { vaults } = await codes({ folders: true });
    const top = await vaults.createFolder(vaultId, { name: "Junto" });
    const sub = await vaults.createFolder(vaultId, { name: "Dentro", parentId: top });
    await vaults.createItem(vaultId, { issuer: "Anidado", secret: RFC_SECRET, folderId: sub });
    await vaults.createItem(vaultId, { issuer: "Suelto", secret: RFC_SECRET });
    const opened = vi.spyOn(vaults, "loadVault");
    const both = await vaults.listItemsAndTrees();
    const vaultCount = (await vaults.list()).filter((v) => !v.blocked).length;
    expect(opened).toHaveBeenCalledTimes(vaultCount);
    opened.mockRestore();
    const strip = (trees: Awaited<ReturnType<CodesVaultService["folderTrees"]>>) => trees.map(({ tree: _tree, ...rest }) => rest);
    expect([both.entries, strip(both.folderTrees)]).toEqual([await vaults.listItems(), strip(await vaults.folderTrees())]);
    expect(both.entries.find((e) => e.item.issuer === "Anidado")?.folderPath).toEqual(["Junto", "Dentro"]);
  });
});

describe("many new codes at once", () => {
  it("go in with their folders checked once; a batch the vault has no room for is refused whole", async () => {
    const own = await registerAccount(service);
    // The service asks for 50; the client holds to its floor of 100 items a vault.
    const d = await device(service, own, { folders: { enabled: true }, config: { limits: { itemsPerVault: 50 } } });
    try {
      const v = own.personal.vaultId;
      const bank = await d.client.vaults.createFolder(v, { name: "Banco" });
      const opened = vi.spyOn(d.client.vaults, "loadVault");
      await d.client.vaults.createItems(v, [
        { issuer: "Filed", secret: RFC_SECRET, folderId: bank },
        { issuer: "Gone", secret: RFC_SECRET, folderId: "no-such-folder" },
        { issuer: "Plain", secret: RFC_SECRET },
      ]);
      // Not once per code (the folder check reads the vault once; the change it announces may read it again).
      expect(opened.mock.calls.length).toBeLessThan(3);
      opened.mockRestore();
      const placed = async () => Object.fromEntries((await d.client.vaults.listItems(v)).map((e) => [e.item.issuer, e.folderId]));
      expect(await placed()).toEqual({ Filed: bank, Gone: null, Plain: null });
      d.net.offline = true;
      const more = (n: number) => Array.from({ length: n }, (_, i) => ({ issuer: `Más ${i}`, secret: RFC_SECRET }));
      await expect(d.client.vaults.createItems(v, more(97))).rejects.toMatchObject({ code: "VAULT_ITEM_LIMIT" });
      expect(Object.keys(await placed()).length).toBe(3);
      await d.client.vaults.createItems(v, more(96));
      expect(Object.keys(await placed()).length).toBe(99);
    } finally {
      await service.setConfig({});
    }
  });

  it("cost the store the same few whole-outbox reads and item writes however many codes a batch holds", async () => {
    const own = await registerAccount(service);
    const d = await device(service, own);
    const store = d.client.wiring.store;
    const counted = ["listOutbox", "putOutbox", "putOutboxEntries", "putItems", "setKv", "listItems"] as const;
    const spies = counted.map((name) => vi.spyOn(store, name));
    const cost = async (n: number) => {
      for (const spy of spies) spy.mockClear();
      await d.client.vaults.createItems(
        own.personal.vaultId,
        Array.from({ length: n }, (_, i) => ({ issuer: `Lote ${n}-${i}`, secret: RFC_SECRET })),
      );
      await d.client.sync.flush({ force: true });
      return Object.fromEntries(counted.map((name, i) => [name, spies[i]!.mock.calls.length]));
    };
    const small = await cost(25);
    const large = await cost(100);
    // 75 codes more may add a few calls per batch of 25 sent, never one per code.
    for (const name of counted) expect(large[name]! - small[name]!, name).toBeLessThanOrEqual(15);
    expect((await d.client.vaults.listItems(own.personal.vaultId)).length).toBe(125);
    for (const spy of spies) spy.mockRestore();
  });
});

describe("moving a code between vaults", () => {
  it("the source is deleted only after the service accepted the copy", async () => {
    const { d, vaults } = await codes();
    const team = await acct.addVault();
    await d.sync.syncNow();
    const ref = await vaults.createItem(vaultId, { issuer: "Movable", secret: RFC_SECRET });
    await d.sync.flush({ force: true });
    const moved = await vaults.moveItem(ref, team.vaultId);
    expect(moved.vaultId).toBe(team.vaultId);
    await vi.waitFor(async () => expect((await serverItem(vaultId, ref.itemId))?.deleted).toBe(true));
    expect(await serverItem(team.vaultId, moved.itemId)).toMatchObject({ version: 1, deleted: false });
    expect((await vaults.getItem(moved))!.item.issuer).toBe("Movable");
  });

  it("a copy the destination refuses leaves the original in place and reports the failure", async () => {
    const { d, vaults } = await codes();
    const team = await acct.addVault();
    await d.sync.syncNow();
    const ref = await vaults.createItem(vaultId, { issuer: "Stays", secret: RFC_SECRET });
    await d.sync.flush({ force: true });
    await service.control("POST", `/__control/vaults/${team.vaultId}/reject`, { status: "invalid", code: "FORBIDDEN" });
    await expect(vaults.moveItem(ref, team.vaultId)).rejects.toMatchObject({ code: "MOVE_FAILED", details: { code: "FORBIDDEN" } });
    await d.sync.flush({ force: true });
    expect(await serverItem(vaultId, ref.itemId)).toMatchObject({ deleted: false, version: 1 });
    expect((await vaults.getItem(ref))!.item.issuer).toBe("Stays");
    expect(await vaults.listItems(team.vaultId)).toEqual([]);
  });

  it("an offline move waits: the original goes only when the copy has been sent", async () => {
    const { d, vaults } = await codes();
    const team = await acct.addVault();
    await d.sync.syncNow();
    const ref = await vaults.createItem(vaultId, { issuer: "Later", secret: RFC_SECRET });
    await d.sync.flush({ force: true });
    d.net.offline = true;
    d.client.session.update({ online: false });
    const moved = await vaults.moveItem(ref, team.vaultId);
    await d.sync.flush({ force: true });
    expect((await vaults.getItem(ref))!.item.issuer).toBe("Later");
    expect(await serverItem(vaultId, ref.itemId)).toMatchObject({ deleted: false });
    d.net.offline = false;
    await d.sync.flush({ force: true });
    await vi.waitFor(async () => expect((await serverItem(vaultId, ref.itemId))?.deleted).toBe(true));
    expect(await serverItem(team.vaultId, moved.itemId)).toMatchObject({ deleted: false });
  });
});

describe("folders", () => {
  it("deleting a folder with 60 codes writes them in groups of 25, 25 and 10, then the tombstone; the codes go to its parent", async () => {
    const { d, vaults } = await codes({ folders: true });
    const parent = await vaults.createFolder(vaultId, { name: "Trabajo" });
    const child = await vaults.createFolder(vaultId, { name: "Clientes", parentId: parent });
    const refs = [];
    for (let i = 0; i < 60; i++) refs.push(await vaults.createItem(vaultId, { issuer: `c${i}`, secret: RFC_SECRET, folderId: child }));
    await d.sync.flush({ force: true });
    const engine = d.sync.engine;
    const order: string[] = [];
    const realEnqueue = engine.enqueue.bind(engine);
    const enqueue = vi.spyOn(engine, "enqueue").mockImplementation(async (...args) => {
      order.push(args[1] === child ? "tombstone" : "write");
      return realEnqueue(...args);
    });
    const flush = vi.spyOn(engine, "flush").mockImplementation(async () => {
      order.push("flush");
      return { sent: 0, conflicts: 0, failed: 0, remaining: 0 };
    });
    const summary = await vaults.deleteFolder(vaultId, child);
    enqueue.mockRestore();
    flush.mockRestore();
    expect(summary).toMatchObject({ folderId: child, items: 60, subfolders: 0, targetParentId: parent, targetName: "Trabajo" });
    const groups = order.join(",").split(",flush").filter((g) => g !== "").map((g) => g.split(",").filter(Boolean));
    expect(groups.map((g) => g.length)).toEqual([25, 25, 10, 1]);
    expect(groups[3]).toEqual(["tombstone"]);
    const listed = await vaults.listItems(vaultId);
    for (const r of refs) expect(listed.find((e) => e.ref.itemId === r.itemId)).toMatchObject({ folderId: parent, folderPath: ["Trabajo"] });
  });

  it("a folder deleted by another device: the codes still filed in it are moved out as soon as the change arrives", async () => {
    const a = await codes({ folders: true });
    const b = await codes({ folders: true });
    const folderId = await a.vaults.createFolder(vaultId, { name: "Viejos" });
    const ref = await a.vaults.createItem(vaultId, { issuer: "Filed", secret: RFC_SECRET, folderId });
    await a.d.sync.flush({ force: true });
    await b.d.sync.pullVault(vaultId);
    // An older client deletes the folder without refiling its codes.
    await b.d.sync.engine.enqueue(vaultId, folderId, { schema: 1, type: "folder", deleted: true, parentId: null, updatedAt: new Date().toISOString(), deviceId: "old" });
    await b.d.sync.flush();
    await a.d.sync.pullVault(vaultId);
    await vi.waitFor(async () => expect((await serverItem(vaultId, ref.itemId))?.version).toBe(2));
    const server = (await serverItem(vaultId, ref.itemId))!;
    const record = decodeRecord(acct.personalKey, { vaultId, itemId: ref.itemId, version: 2, keyEpoch: server.keyEpoch }, server.blob);
    expect(record).toMatchObject({ kind: "otp", item: { issuer: "Filed", folderId: null } });
  });

  it("names are unique among siblings whatever their case and accents; moving codes already there writes nothing", async () => {
    const { vaults } = await codes({ folders: true });
    const a = await vaults.createFolder(vaultId, { name: "Bancos" });
    await vaults.createFolder(vaultId, { name: "Álbum" });
    await vaults.renameFolder(vaultId, a, "BANCOS");
    for (const taken of ["bancos", "Album", "ALBUM", " álbum "]) {
      await expect(vaults.createFolder(vaultId, { name: taken })).rejects.toMatchObject({ code: "FOLDER_NAME_TAKEN" });
    }
    await expect(vaults.renameFolder(vaultId, a, "Albúm")).rejects.toMatchObject({ code: "FOLDER_NAME_TAKEN" });
    const ref = await vaults.createItem(vaultId, { issuer: "In", secret: RFC_SECRET, folderId: a });
    expect(await vaults.moveItemsToFolder([ref], a)).toEqual({ moves: [] });
    const { moves } = await vaults.moveItemsToFolder([ref], null);
    expect(moves).toEqual([{ ref, from: a }]);
    await vaults.undoMoveItems(moves);
    expect((await vaults.getItem(ref))!.folderId).toBe(a);
  });
});

describe("folder settings and audit labels", () => {
  it.each([
    ["options beyond the bounds are clamped", { enabled: true, maxDepth: 9, perVault: 5 }, null, { canManage: true, maxDepth: 3, limit: 10 }],
    ["fractions are cut", { enabled: true, maxDepth: 2.9, perVault: 99.5 }, null, { canManage: true, maxDepth: 2, limit: 99 }],
    ["the platform configuration fills what the options leave", {}, { "flags.folders.enabled": true, "limits.folderMaxDepth": 2, "limits.foldersPerVault": 9999 }, { canManage: true, maxDepth: 2, limit: 500 }],
    ["options win over the configuration", { enabled: false, maxDepth: 1 }, { "flags.folders.enabled": true, "limits.folderMaxDepth": 2 }, { canManage: false, maxDepth: 1, limit: 200 }],
    ["a value that is not a number takes the default", {}, { "flags.folders.enabled": "yes", "limits.folderMaxDepth": "2" }, { canManage: false, maxDepth: 3, limit: 200 }],
  ])("%s", async (_, folders, config, want) => {
    const d = await device(service, acct, { folders, config: config ?? {} });
    const tree = await d.client.vaults.folderTree(vaultId);
    expect({ canManage: tree.canManage, maxDepth: tree.maxDepth, limit: tree.limit }).toEqual(want);
  });

  it("every folder rewrite in a team vault carries its audit label", async () => {
    const { d, vaults } = await codes({ folders: true });
    const team = (await acct.addVault("team", { orgId: "org-1" })).vaultId;
    await d.sync.syncNow();
    // A marker label: its sender names the organisation and the text it was made from.
    vaults.auditLabels = { seal: (org, _vault, _item, text) => ({ v: 1, k: "item", from: `${org}:${text}`, fromV: 1, to: {} }) };
    const top = await vaults.createFolder(team, { name: "Top" });
    const sub = await vaults.createFolder(team, { name: "Sub", parentId: top });
    const orphan = await vaults.createFolder(team, { name: "Orphan", parentId: sub });
    const code = await vaults.createItem(team, { issuer: "Bank", account: "ana", secret: RFC_SECRET, folderId: sub });
    const labels: [string, string | undefined][] = [];
    const realEnqueue = d.sync.engine.enqueue.bind(d.sync.engine);
    vi.spyOn(d.sync.engine, "enqueue").mockImplementation(async (...args) => {
      labels.push([args[1], args[3]?.auditLabel?.from]);
      return realEnqueue(...args);
    });

    const { moves } = await vaults.moveItemsToFolder([code], top);
    await vaults.undoMoveItems(moves);
    // The orphan's parent disappears under it (another device deleted it): once the change is
    // seen, the client repairs what stood in it, and the repairs are labelled too.
    await realEnqueue(team, sub, { schema: 1, type: "folder", deleted: true, parentId: top, updatedAt: new Date().toISOString(), deviceId: "other" });
    await d.sync.flush();
    await vi.waitFor(() => expect(labels).toHaveLength(4));
    expect(await vaults.repairFolders(team)).toBe(0);
    await vaults.moveItemsToFolder([code], orphan);
    await vaults.deleteFolder(team, orphan);
    vi.restoreAllMocks();

    const codeLabel = "org-1:Bank · ana";
    expect(labels).toEqual([
      [code.itemId, codeLabel],
      [code.itemId, codeLabel],
      [orphan, "org-1:Orphan"],
      [code.itemId, codeLabel],
      [code.itemId, codeLabel],
      [code.itemId, codeLabel],
      [orphan, "org-1:Orphan"],
    ]);
  });
});

describe("vault administration and links", () => {
  it("an unnamed vault is deleted with the confirmation 'eliminar' in any case", async () => {
    const { d, vaults } = await codes();
    const team = await acct.addVault();
    await d.sync.syncNow();
    await expect(vaults.deleteVault(team.vaultId, { confirmation: "  " })).rejects.toMatchObject({ code: "CONFIRMATION_MISMATCH" });
    await expect(vaults.deleteVault(vaultId, { confirmation: "x" })).rejects.toMatchObject({ code: "PERSONAL_VAULT" });
    expect(await vaults.deleteVault(team.vaultId, { confirmation: "Eliminar" })).toEqual({ moved: 0 });
    expect(await d.store.getVault(team.vaultId)).toBeNull();
  });

  it("a renamed vault lists its name on another device", async () => {
    const { d, vaults } = await codes();
    const team = await acct.addVault();
    await d.sync.syncNow();
    await vaults.renameVault(team.vaultId, "  Equipo  ");
    const other = await codes();
    expect((await other.vaults.list()).find((v) => v.vaultId === team.vaultId)).toMatchObject({ name: "Equipo", type: "team", restricted: false });
  });

  it("a link for a 30-second code without expiry carries 7 days of codes plus four", () => {
    expect(otpShareWindow(Date.parse("2026-01-01T00:00:00Z"), 30)).toEqual({ startStep: Math.floor(Date.parse("2026-01-01T00:00:00Z") / 30_000) - 1, count: 20_164 });
    expect(otpShareWindow(0, 30, "1h").count).toBe(124);
  });
});

describe("conflicts and preferences", () => {
  it("a kept loser is listed and can be restored", async () => {
    const a = await codes();
    const b = await codes();
    const ref = await a.vaults.createItem(vaultId, { issuer: "Base", secret: RFC_SECRET });
    await a.d.sync.flush({ force: true });
    await b.d.sync.syncNow();
    b.d.net.offline = true;
    await b.vaults.updateItem(ref, { issuer: "Older edit" });
    await new Promise((r) => setTimeout(r, 5));
    await a.vaults.updateItem(ref, { issuer: "Newer edit" });
    await a.d.sync.flush({ force: true });
    b.d.net.offline = false;
    await b.d.sync.flush({ force: true });
    const [conflict] = await b.vaults.conflicts();
    expect(conflict).toMatchObject({ ref, reason: "lww", source: "local", item: { issuer: "Older edit" } });
    await b.vaults.restoreConflict(conflict!.id);
    await b.d.sync.flush({ force: true });
    expect((await b.vaults.getItem(ref))!.item.issuer).toBe("Older edit");
    expect(await b.vaults.conflicts()).toEqual([]);
    await expect(b.vaults.restoreConflict("gone")).rejects.toMatchObject({ code: "ITEM_NOT_FOUND", message: "Conflict not found" });
  });

  it("preferences merge by the later updatedAt and start at the epoch", async () => {
    const { vaults } = await codes();
    const first = await vaults.getPreferences();
    expect(first.updatedAt).toBe("1970-01-01T00:00:00.000Z");
    const saved = await vaults.savePreferences({ ...first, sortMode: "alphabetical", updatedAt: "2026-05-01T00:00:00.000Z" });
    expect((await vaults.getPreferences()).sortMode).toBe(saved.sortMode);
  });
});
