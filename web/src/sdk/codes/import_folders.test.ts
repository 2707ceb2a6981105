import { describe, expect, it } from "vitest";
import { planImportFolders, type ImportFolderInput } from "./import_folders";

const plan = (over: Partial<ImportFolderInput>) =>
  planImportFolders({ existing: [], paths: [], maxDepth: 3, remaining: 200, mode: "folders", ...over });

describe("planImportFolders", () => {
  it("folds levels beyond the depth into the last folder", () => {
    const p = plan({ paths: [["Work", "Clients", "Acme", "Prod"]] });
    expect(p.create.map((c) => c.name)).toEqual(["Work", "Clients", "Acme / Prod"]);
    expect(p.create[2]).toMatchObject({ parent: { kind: "new", index: 1 }, path: ["Work", "Clients", "Acme / Prod"] });
    expect(p.targets).toEqual([{ kind: "new", index: 2 }]);
  });

  it("reuses existing and earlier planned folders, counting each existing one once", () => {
    const p = plan({
      existing: [
        { id: "w", name: "Work", parentId: null },
        { id: "x", name: "Cafe\u0301", parentId: "w" },
      ],
      paths: [[" Work ", "Café"], ["Work", "Café"], ["Work", "New"], ["Work", "New"], null, []],
    });
    expect(p.create).toEqual([{ index: 0, name: "New", parent: { kind: "existing", folderId: "w" }, path: ["Work", "New"], color: null, icon: null }]);
    expect(p.targets).toEqual([
      { kind: "existing", folderId: "x" }, { kind: "existing", folderId: "x" }, { kind: "new", index: 0 }, { kind: "new", index: 0 }, null, null,
    ]);
    expect(p.reused).toBe(2);
    expect(p.warnings).toEqual([]);
  });

  it("matches names as folder creation does, ignoring case and accents", () => {
    const p = plan({
      existing: [{ id: "b", name: "Bancos", parentId: null }],
      paths: [["bancos"], ["BANCOS", "Tarjetas"], ["Álbum"], ["album"], ["Album", "Fotos"], ["álbum", "fotos"]],
      folderDefs: [{ path: ["ALBUM"], color: "teal" }],
    });
    expect(p.create.map((c) => [c.name, c.color])).toEqual([["Tarjetas", null], ["Álbum", "teal"], ["Fotos", null]]);
    expect(p.targets).toEqual([
      { kind: "existing", folderId: "b" }, { kind: "new", index: 0 }, { kind: "new", index: 1 }, { kind: "new", index: 1 }, { kind: "new", index: 2 }, { kind: "new", index: 2 },
    ]);
    expect(p.reused).toBe(1);
  });

  it("turns groups beyond the quota into tags with one warning", () => {
    const p = plan({ paths: [["A"], ["B"], ["C"], ["D"], ["E"], ["D"]], remaining: 3 });
    expect(p.create.map((c) => c.name)).toEqual(["A", "B", "C"]);
    expect(p.targets.slice(3)).toEqual([null, null, null]);
    expect(p.addTags).toEqual([[], [], [], ["D"], ["E"], ["D"]]);
    expect(p.overflowGroups).toBe(2);
    expect(p.warnings).toEqual([{ index: -1, code: "FOLDER_QUOTA", message: "2 groups exceed the folder quota and were converted to tags" }]);
  });

  it("imports bad groups at the root with a warning", () => {
    const p = plan({ paths: [["  ", ""], ["x".repeat(65)], ["ok", "😀".repeat(64)]] });
    expect(p.targets).toEqual([null, null, { kind: "new", index: 1 }]);
    expect(p.warnings).toEqual([
      { index: 0, code: "INVALID_FOLDER_NAME", message: "Group with an empty name: imported at the root" },
      { index: 1, code: "INVALID_FOLDER_NAME", message: "Group name longer than 64 characters: imported at the root" },
    ]);
  });

  it("makes tags instead of folders in tags mode", () => {
    const p = plan({ mode: "tags", paths: [["Work", " Acme "], null], folderDefs: [{ path: ["Empty"] }] });
    expect(p.create).toEqual([]);
    expect(p.addTags).toEqual([["Work/Acme"], []]);
    expect(p.targets).toEqual([null, null]);
  });

  it("plans the source's empty folders after the entries, with their colour and icon", () => {
    const p = plan({
      paths: [["Work"]],
      folderDefs: [
        { path: ["Work"], color: "teal", icon: "briefcase" },
        { path: ["Games"], color: "neon", icon: "game" },
        { path: [] },
      ],
    });
    expect(p.create).toEqual([
      { index: 0, name: "Work", parent: null, path: ["Work"], color: "teal", icon: "briefcase" },
      { index: 1, name: "Games", parent: null, path: ["Games"], color: null, icon: "game" },
    ]);
    // Empty folders beyond the quota are left out without a tag warning.
    expect(plan({ paths: [["Work"]], folderDefs: [{ path: ["Games"] }], remaining: 1 }).warnings).toEqual([]);
  });
});
