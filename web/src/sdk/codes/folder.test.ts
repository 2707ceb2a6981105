import { describe, expect, it } from "vitest";
import { folderTombstone, newFolder, parseFolder, validateFolder, type FolderRecordBody } from "./folder";
import { folderSettings } from "./folder_settings";

const base = newFolder({ name: "Trabajo", deviceId: "d1" }, Date.UTC(2026, 0, 1));

describe("folder records", () => {
  it("creates a validated folder with defaults", () => {
    expect(newFolder({ name: "  Cafe\u0301 ", parentId: "p", color: "teal", icon: "bank", deviceId: "d" }, 0)).toEqual({
      schema: 1, type: "folder", name: "Café", parentId: "p", color: "teal", icon: "bank", sortKey: "V",
      createdAt: "1970-01-01T00:00:00.000Z", updatedAt: "1970-01-01T00:00:00.000Z", deviceId: "d",
    });
  });

  it("counts name length in code points", () => {
    expect(() => validateFolder({ ...base, name: "😀".repeat(64) })).not.toThrow();
    expect(() => validateFolder({ ...base, name: "😀".repeat(65) })).toThrow("Folder name must have 1 to 64 characters");
  });

  it.each([
    [{ name: 5 }, "INVALID_NAME", "Folder name must be text"],
    [{ name: "   " }, "INVALID_NAME", "Folder name must have 1 to 64 characters"],
    [{ color: "beige" }, "INVALID_COLOR", "Unknown folder color"],
    [{ icon: "rocket" }, "INVALID_ICON", "Unknown folder icon"],
    [{ sortKey: "V0" }, "INVALID_SORT_KEY", "Invalid sortKey"],
    [{ parentId: "" }, "INVALID_FOLDER", "Invalid parentId"],
  ])("validateFolder refuses %j", (over, code, message) => {
    expect(() => validateFolder({ ...base, ...over } as unknown as FolderRecordBody)).toThrow(
      expect.objectContaining({ name: "FolderError", code, message }),
    );
  });

  it("reads stored folders leniently", () => {
    const f = parseFolder({ schema: 1, type: "folder", name: " Bancos ", parentId: "", color: "beige", icon: "x", sortKey: "V0", updatedAt: "t", extra: 1 });
    expect(f).toEqual({
      schema: 1, type: "folder", name: "Bancos", parentId: null, color: null, icon: null, sortKey: "V",
      createdAt: "t", updatedAt: "t", deviceId: "",
    });
    expect(parseFolder({ schema: 1, type: "folder", deleted: true, parentId: "p", updatedAt: "u", deviceId: "d" })).toEqual(
      folderTombstone("p", "u", "d"),
    );
  });

  it.each([
    [[], "INVALID_FOLDER", "Folder is not an object"],
    [null, "INVALID_FOLDER", "Folder is not an object"],
    [{ schema: 2, type: "folder", name: "a" }, "INVALID_FOLDER", "Unknown folder schema"],
    [{ schema: 1, type: "item", name: "a" }, "INVALID_FOLDER", "Unknown folder schema"],
    [{ schema: 1, type: "folder", name: "" }, "INVALID_NAME", "Folder name must have 1 to 64 characters"],
  ])("parseFolder refuses %j", (v, code, message) => {
    expect(() => parseFolder(v)).toThrow(expect.objectContaining({ code, message }));
  });
});

describe("folderSettings", () => {
  it.each([
    [{}, {}, { enabled: false, maxDepth: 3, perVault: 200 }],
    [{}, { "flags.folders.enabled": true, "limits.folderMaxDepth": 2.9, "limits.foldersPerVault": 5 }, { enabled: true, maxDepth: 2, perVault: 10 }],
    [{}, { "flags.folders.enabled": "true", "limits.folderMaxDepth": "2", "limits.foldersPerVault": 9999 }, { enabled: false, maxDepth: 3, perVault: 500 }],
    [{ enabled: false, maxDepth: 0, perVault: 42 }, { "flags.folders.enabled": true, "limits.folderMaxDepth": 2 }, { enabled: false, maxDepth: 1, perVault: 42 }],
  ])("options %j over configuration %j", (options, config, want) => {
    expect(folderSettings(options, config)).toEqual(want);
  });
});
