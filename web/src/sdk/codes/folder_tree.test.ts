import { describe, expect, it } from "vitest";
import { newFolder } from "./folder";
import {
  buildFolderTree,
  canCreateFolderIn,
  canMoveFolder,
  findFolders,
  folderDeletionPlan,
  listFoldersDepthFirst,
  mayCreateFolderIn,
  mayMoveFolder,
  type FolderEntry,
} from "./folder_tree";

const f = (id: string, parentId: string | null, opts: { sortKey?: string; at?: number; name?: string; device?: string } = {}): FolderEntry => ({
  id,
  folder: newFolder({ name: opts.name ?? id.toUpperCase(), parentId, sortKey: opts.sortKey, deviceId: opts.device ?? "d" }, opts.at ?? 0),
});

describe("buildFolderTree", () => {
  it("nests, orders by key then id, and counts items", () => {
    const t = buildFolderTree({
      folders: [f("b", null, { sortKey: "G" }), f("a", null), f("c", "a"), f("d", "c", { sortKey: "G" }), f("e", "c", { sortKey: "G" })],
      items: [{ id: "i1", folderId: "d" }, { id: "i2", folderId: "c" }, { id: "i3" }, { id: "i4", folderId: null }],
    });
    expect(t.rootIds).toEqual(["b", "a"]);
    expect(t.folders.get("c")).toMatchObject({ depth: 2, path: ["A", "C"], pathIds: ["a", "c"], childIds: ["d", "e"], itemCount: 1, totalItemCount: 2 });
    expect(t.folders.get("a")?.totalItemCount).toBe(2);
    expect(t.rootItemCount).toBe(2);
    expect(t.folderRepairs).toEqual([]);
    expect(t.itemRepairs).toEqual([]);
    expect(listFoldersDepthFirst(t).map((n) => n.id)).toEqual(["b", "a", "c", "d", "e"]);
  });

  it("re-attaches the children of a deleted folder to its parent and lists repairs", () => {
    const t = buildFolderTree({
      folders: [f("a", null), f("c", "gone")],
      tombstones: [{ id: "gone", parentId: "a" }],
      items: [{ id: "i1", folderId: "gone" }],
    });
    expect(t.folders.get("c")?.effectiveParentId).toBe("a");
    expect(t.folderRepairs).toEqual([{ folderId: "c", parentId: "a" }]);
    expect(t.itemFolder.get("i1")).toBe("a");
    expect(t.itemRepairs).toEqual([{ itemId: "i1", folderId: "a" }]);
  });

  it("shows a folder whose parent has not arrived at the root without a repair", () => {
    const t = buildFolderTree({ folders: [f("c", "later")], items: [{ id: "i", folderId: "nowhere" }] });
    expect(t.rootIds).toEqual(["c"]);
    expect(t.folderRepairs).toEqual([]);
    expect(t.itemRepairs).toEqual([]);
    expect(t.itemFolder.get("i")).toBeNull();
  });

  it("breaks a cycle at the folder written last", () => {
    const t = buildFolderTree({ folders: [f("x", "y", { at: 2000 }), f("y", "x", { at: 1000 })] });
    expect(t.rootIds).toEqual(["x"]);
    expect(t.folders.get("y")?.effectiveParentId).toBe("x");
    expect(t.folderRepairs).toEqual([{ folderId: "x", parentId: null }]);
    // Same time: the greater device wins.
    const u = buildFolderTree({ folders: [f("x", "y", { device: "a" }), f("y", "x", { device: "b" })] });
    expect(u.rootIds).toEqual(["y"]);
    const self = buildFolderTree({ folders: [f("s", "s")] });
    expect(self.rootIds).toEqual(["s"]);
    expect(self.folderRepairs).toEqual([{ folderId: "s", parentId: null }]);
  });

  it("survives a cycle through tombstones", () => {
    const t = buildFolderTree({ folders: [f("a", "t1")], tombstones: [{ id: "t1", parentId: "t2" }, { id: "t2", parentId: "t1" }] });
    expect(t.rootIds).toEqual(["a"]);
  });

  it("lifts a folder that would be too deep beside its parent", () => {
    const t = buildFolderTree({ folders: [f("a", null), f("b", "a"), f("c", "b"), f("d", "c")], maxDepth: 2 });
    expect(t.folders.get("c")).toMatchObject({ depth: 2, effectiveParentId: "a" });
    expect(t.folders.get("d")).toMatchObject({ depth: 2, effectiveParentId: "a" });
    expect(t.folders.get("a")?.childIds).toEqual(["b", "c", "d"]);
    expect(t.folderRepairs).toEqual([{ folderId: "c", parentId: "a" }, { folderId: "d", parentId: "a" }]);
  });

  it("takes the first record of a duplicated id and ignores a tombstone of a live folder", () => {
    const t = buildFolderTree({ folders: [f("a", null, { name: "One" }), f("a", null, { name: "Two" })], tombstones: [{ id: "a", parentId: null }] });
    expect(t.folders.size).toBe(1);
    expect(t.folders.get("a")?.name).toBe("One");
  });
});

describe("folder checks", () => {
  const tree = buildFolderTree({
    folders: [f("a", null), f("b", "a"), f("c", "b"), f("m", null), f("n", "m")],
    items: [{ id: "z", folderId: "b" }, { id: "y", folderId: "b" }, { id: "x", folderId: "c" }],
  });

  it.each([
    [null, null],
    ["b", null],
    ["c", "Folders nest at most 3 levels"],
    ["q", "Parent folder not found"],
  ])("creating in %j: %j", (parent, message) => {
    if (message === null) expect(() => canCreateFolderIn(tree, parent)).not.toThrow();
    else expect(() => canCreateFolderIn(tree, parent)).toThrow(message);
    expect(mayCreateFolderIn(tree, parent)).toBe(message === null);
  });

  it.each([
    ["m", "a", null],
    ["m", "b", "Folders nest at most 3 levels"],
    ["a", "c", "A folder cannot move into itself or a descendant"],
    ["a", "a", "A folder cannot move into itself or a descendant"],
    ["q", null, "Folder not found"],
    ["a", "q", "Target folder not found"],
    ["b", null, null],
    ["c", "n", null],
  ])("moving %s into %j: %j", (folder, target, message) => {
    if (message === null) expect(() => canMoveFolder(tree, folder, target)).not.toThrow();
    else expect(() => canMoveFolder(tree, folder, target)).toThrow(expect.objectContaining({ name: "FolderError", message }));
    expect(mayMoveFolder(tree, folder, target)).toBe(message === null);
  });

  it("plans a deletion that moves direct contents up", () => {
    expect(folderDeletionPlan(tree, "b")).toEqual({ folderId: "b", targetParentId: "a", subfolderIds: ["c"], itemIds: ["y", "z"] });
    expect(() => folderDeletionPlan(tree, "q")).toThrow(expect.objectContaining({ code: "NOT_FOUND" }));
  });

  it("finds folders by normalised name in depth-first order", () => {
    const t = buildFolderTree({ folders: [f("1", null, { name: "Bancos" }), f("2", "1", { name: "Banco Ñandú" }), f("3", null, { name: "Juegos" })] });
    expect(findFolders(t, "  BANCO ").map((n) => n.id)).toEqual(["1", "2"]);
    expect(findFolders(t, "nandu").map((n) => n.id)).toEqual(["2"]);
    expect(findFolders(t, "   ")).toEqual([]);
  });
});
