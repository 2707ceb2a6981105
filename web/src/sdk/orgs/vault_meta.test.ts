import { describe, expect, it } from "vitest";
import { dueVaults } from "./team_service";
import {
  effectiveParents,
  folderDescendants,
  missingUserIds,
  parseVaultMeta,
  planFolderRemovals,
  summarizeFolderChanges,
  type ParentCandidate,
  type VaultMeta,
} from "./vault_meta";

const meta = (m: Partial<VaultMeta> = {}): VaultMeta => ({ name: "x", newFoldersPrivate: false, parentVaultId: null, parentFolderId: null, inheritedAdmins: [], ...m });

describe("reading a vault's name record", () => {
  it.each([
    ["a plain vault", { schema: 1, name: "Casa" }, meta({ name: "Casa" })],
    ["new folders private", { schema: 1, name: "Equipo", newFoldersPrivate: true }, meta({ name: "Equipo", newFoldersPrivate: true })],
    [
      "a folder vault, admins sorted once, bad ones dropped",
      { name: "F", parentVaultId: "p1", parentFolderId: "f1", inheritedAdmins: ["u2", "u1", "u2", "no spaces", 7], newFoldersPrivate: true },
      meta({ name: "F", parentVaultId: "p1", parentFolderId: "f1", inheritedAdmins: ["u1", "u2"] }),
    ],
    ["a parent id out of the pattern drops the folder and admins", { name: "F", parentVaultId: "../p", parentFolderId: "f1", inheritedAdmins: ["u1"] }, meta({ name: "F" })],
    ["a folder without a parent is dropped", { name: "F", parentFolderId: "f1" }, meta({ name: "F" })],
    ["a name that is not text", { name: 5 }, meta({ name: null })],
    ["not an object", ["x"], meta({ name: null })],
  ])("%s", (_name, raw, expected) => {
    expect(parseVaultMeta(raw)).toEqual(expected);
  });
});

describe("effective parents", () => {
  const team = (vaultId: string, m: Partial<VaultMeta> = {}, extra: Partial<ParentCandidate> = {}): ParentCandidate => ({ vaultId, type: "team", orgId: "o1", blocked: false, meta: meta(m), ...extra });
  const live = (vaultId: string, folderId: string) => vaultId === "p" && folderId === "f-live";

  it.each([
    ["honoured, with a live folder", [team("p"), team("c", { parentVaultId: "p", parentFolderId: "f-live" })], { parentVaultId: "p", parentFolderId: "f-live" }],
    ["honoured; a folder gone from the parent is dropped", [team("p"), team("c", { parentVaultId: "p", parentFolderId: "f-gone" })], { parentVaultId: "p", parentFolderId: null }],
    ["a parent of another organisation", [team("p", {}, { orgId: "o2" }), team("c", { parentVaultId: "p" })], { parentVaultId: null, parentFolderId: null }],
    ["a blocked parent", [team("p", {}, { blocked: true }), team("c", { parentVaultId: "p" })], { parentVaultId: null, parentFolderId: null }],
    ["a personal parent", [team("p", {}, { type: "personal" }), team("c", { parentVaultId: "p" })], { parentVaultId: null, parentFolderId: null }],
    ["a parent that has a parent", [team("g"), team("p", { parentVaultId: "g" }), team("c", { parentVaultId: "p" })], { parentVaultId: null, parentFolderId: null }],
    ["itself", [team("c", { parentVaultId: "c" })], { parentVaultId: null, parentFolderId: null }],
    ["an unknown parent", [team("c", { parentVaultId: "p" })], { parentVaultId: null, parentFolderId: null }],
  ])("%s", (_name, vaults, expected) => {
    expect(effectiveParents(vaults, live).get("c")).toEqual(expected);
  });
});

describe("folder plans", () => {
  it("descendants come level by level, the root and other branches left out, a cycle ending", () => {
    const folders = [
      { id: "a", parentId: null },
      { id: "b", parentId: "a" },
      { id: "c", parentId: "b" },
      { id: "d", parentId: "a" },
      { id: "e", parentId: null },
      { id: "x", parentId: "y" },
      { id: "y", parentId: "x" },
    ];
    expect(folderDescendants(folders, "a")).toEqual(["b", "d", "c"]);
    expect(folderDescendants(folders, "x")).toEqual(["y"]);
  });

  it("removals: an owner gone from the parent hands over to the acting admin, else the first admin, else is orphaned; inherited admins no longer admins leave", () => {
    const parent = [
      { userId: "me", role: "admin" },
      { userId: "kept", role: "manager" },
      { userId: "inh-ok", role: "admin" },
      { userId: "inh-down", role: "manager" },
    ];
    const folders = [
      { vaultId: "f1", members: [{ userId: "gone", role: "owner" }, { userId: "z-admin", role: "admin" }, { userId: "me", role: "admin" }], inheritedAdmins: [] },
      { vaultId: "f2", members: [{ userId: "gone", role: "owner" }, { userId: "b-admin", role: "admin" }, { userId: "a-admin", role: "admin" }], inheritedAdmins: [] },
      { vaultId: "f3", members: [{ userId: "gone", role: "owner" }, { userId: "kept", role: "viewer" }], inheritedAdmins: [] },
      { vaultId: "f4", members: [{ userId: "kept", role: "owner" }, { userId: "inh-ok", role: "admin" }, { userId: "inh-down", role: "admin" }, { userId: "guard", role: "admin" }], inheritedAdmins: ["inh-ok", "inh-down", "guard"] },
    ];
    expect(planFolderRemovals(folders, parent, { actingUserId: "me", protectedUserIds: ["guard"] })).toEqual([
      { vaultId: "f1", userId: "gone", kind: "transfer_and_remove", newOwner: "me" },
      { vaultId: "f2", userId: "gone", kind: "transfer_and_remove", newOwner: "a-admin" },
      { vaultId: "f3", userId: "gone", kind: "orphaned" },
      { vaultId: "f4", userId: "inh-down", kind: "remove" },
    ]);
    expect(planFolderRemovals(folders, parent, { actingUserId: "me", protectedUserIds: ["guard"], onlyUserIds: ["inh-down"] })).toEqual([{ vaultId: "f4", userId: "inh-down", kind: "remove" }]);
  });

  it("missing ids come once and sorted", () => {
    expect(missingUserIds(["c", "a", "b", "a"], [{ userId: "b" }])).toEqual(["a", "c"]);
  });

  it("a summary counts what was done and lists every failure, grants included", () => {
    const s = summarizeFolderChanges(
      [
        { vaultId: "f1", userId: "u1", kind: "transfer_and_remove", status: "done", keyEpoch: 2, newOwner: "me" },
        { vaultId: "f1", userId: "u2", kind: "remove", status: "done", keyEpoch: 3 },
        { vaultId: "f2", userId: "u3", kind: "orphaned", status: "failed", code: "NO_FOLDER_ADMIN" },
        { vaultId: "f3", userId: "u4", kind: "remove", status: "failed" },
      ],
      [
        { vaultId: "f4", userId: "u5", status: "granted" },
        { vaultId: "f5", userId: "u6", status: "pending", code: "MEMBER_NOT_VERIFIED" },
        { vaultId: "f1", userId: "u7", status: "failed", code: "NOT_ORG_MEMBER" },
      ],
    );
    expect(s).toMatchObject({
      folders: 4,
      removed: 2,
      rotated: 2,
      ownersTransferred: 1,
      granted: 1,
      failures: [
        { vaultId: "f2", userId: "u3", kind: "orphaned", code: "NO_FOLDER_ADMIN" },
        { vaultId: "f3", userId: "u4", kind: "remove", code: "ERROR" },
        { vaultId: "f1", userId: "u7", kind: "grant", code: "NOT_ORG_MEMBER" },
      ],
      pendingGrants: [{ vaultId: "f5", userId: "u6", status: "pending", code: "MEMBER_NOT_VERIFIED" }],
    });
  });
});

describe("vaults due for a key rotation", () => {
  const now = Date.parse("2026-12-16T00:00:00Z");
  const daysAgo = (d: number) => new Date(now - d * 24 * 3600 * 1000).toISOString();
  const vaults = [
    { vaultId: "rotated-180", lastRotatedAt: daysAgo(180), createdAt: daysAgo(900) },
    { vaultId: "rotated-179", lastRotatedAt: daysAgo(179), createdAt: daysAgo(900) },
    { vaultId: "created-200", lastRotatedAt: null, createdAt: daysAgo(200), vaultKind: "passwords" },
    { vaultId: "garbled", lastRotatedAt: "yesterday-ish", createdAt: daysAgo(900) },
  ];
  it.each([
    ["the default period of 180 days", {}, [{ vaultId: "rotated-180", vaultKind: "codes" }, { vaultId: "created-200", vaultKind: "passwords" }]],
    ["a period of 190 days", { rotationIntervalDays: 190 }, [{ vaultId: "created-200", vaultKind: "passwords" }]],
    ["the period set to 0", { rotationIntervalDays: 0 }, []],
  ])("%s", (_name, settings, expected) => {
    expect(dueVaults({ vaults, settings }, now)).toEqual(expected);
  });
});
