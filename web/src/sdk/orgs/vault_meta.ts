// The plaintext metadata of shared vaults and their private folders, and the plans that keep a
// folder's members in line with its parent. Pure: the codes and passwords services share them.

// The name record itself (reading and writing it) is shared with both spaces' vault code.
export { readNameRecord as parseVaultMeta, vaultMeta, folderVaultMeta, type NameRecord as VaultMeta } from "../codes/vault_name";
import type { NameRecord as VaultMeta } from "../codes/vault_name";

const distinctSorted = (ids: readonly string[]) => [...new Set(ids)].sort();

/** A vault as the parent rules see it. */
export interface ParentCandidate {
  vaultId: string;
  type: string;
  orgId: string | null;
  blocked: boolean;
  meta: VaultMeta | null;
}

export interface EffectiveParent {
  parentVaultId: string | null;
  parentFolderId: string | null;
}

/**
 * A declared parent counts only within one organisation, one level deep, between two shared
 * vaults, when the parent is not blocked; its folder only while it is live there.
 */
export function effectiveParents(vaults: readonly ParentCandidate[], folderExists: (vaultId: string, folderId: string) => boolean): Map<string, EffectiveParent> {
  const byId = new Map(vaults.map((v) => [v.vaultId, v] as const));
  const out = new Map<string, EffectiveParent>();
  for (const v of vaults) {
    const declared = v.meta?.parentVaultId;
    const p = declared ? byId.get(declared) : undefined;
    const ok = !!p && p.vaultId !== v.vaultId && v.type !== "personal" && p.type !== "personal" && !p.blocked && !!v.orgId && v.orgId === p.orgId && !p.meta?.parentVaultId;
    if (!ok) {
      out.set(v.vaultId, { parentVaultId: null, parentFolderId: null });
      continue;
    }
    const folder = v.meta!.parentFolderId;
    out.set(v.vaultId, { parentVaultId: p.vaultId, parentFolderId: folder && folderExists(p.vaultId, folder) ? folder : null });
  }
  return out;
}

/** The folders below the root, level by level (the root itself excluded). */
export function folderDescendants(folders: readonly { id: string; parentId: string | null }[], rootId: string): string[] {
  const out: string[] = [];
  const seen = new Set([rootId]);
  let level = [rootId];
  while (level.length > 0) {
    const next: string[] = [];
    for (const f of folders) {
      if (f.parentId !== null && level.includes(f.parentId) && !seen.has(f.id)) {
        seen.add(f.id);
        next.push(f.id);
      }
    }
    out.push(...next);
    level = next;
  }
  return out;
}

export interface FolderMember {
  userId: string;
  role: string;
}

export interface FolderVaultState {
  vaultId: string;
  members: readonly FolderMember[];
  inheritedAdmins: readonly string[];
}

export type FolderRemoval =
  | { vaultId: string; userId: string; kind: "transfer_and_remove"; newOwner: string }
  | { vaultId: string; userId: string; kind: "orphaned" }
  | { vaultId: string; userId: string; kind: "remove" };

const isAdmin = (role: string | undefined) => role === "owner" || role === "admin";

/**
 * Who must leave each folder vault now that the parent's membership changed: an owner no longer
 * in the parent hands the folder to an admin (or leaves it orphaned), an inherited admin who no
 * longer administers the parent is removed.
 */
export function planFolderRemovals(
  folderVaults: readonly FolderVaultState[],
  parentMembers: readonly FolderMember[],
  options: { actingUserId: string; protectedUserIds?: readonly string[]; onlyUserIds?: readonly string[] },
): FolderRemoval[] {
  const parentRole = new Map(parentMembers.map((m) => [m.userId, m.role] as const));
  const out: FolderRemoval[] = [];
  for (const fv of folderVaults) {
    const members = [...fv.members].sort((a, b) => (a.userId < b.userId ? -1 : a.userId > b.userId ? 1 : 0));
    for (const m of members) {
      if (m.userId === options.actingUserId || options.protectedUserIds?.includes(m.userId)) continue;
      if (options.onlyUserIds && !options.onlyUserIds.includes(m.userId)) continue;
      if (m.role === "owner") {
        if (parentRole.has(m.userId)) continue;
        const acting = members.find((x) => x.userId === options.actingUserId && x.role === "admin");
        const admin = acting ?? members.find((x) => x.role === "admin" && x.userId !== m.userId);
        out.push(admin ? { vaultId: fv.vaultId, userId: m.userId, kind: "transfer_and_remove", newOwner: admin.userId } : { vaultId: fv.vaultId, userId: m.userId, kind: "orphaned" });
      } else if (fv.inheritedAdmins.includes(m.userId) && !isAdmin(parentRole.get(m.userId))) {
        out.push({ vaultId: fv.vaultId, userId: m.userId, kind: "remove" });
      }
    }
  }
  return out;
}

/** The distinct ids that are not among the members, sorted. */
export function missingUserIds(ids: readonly string[], members: readonly { userId: string }[]): string[] {
  const have = new Set(members.map((m) => m.userId));
  return distinctSorted(ids.filter((id) => !have.has(id)));
}

export interface FolderChangeResult {
  vaultId: string;
  userId: string;
  kind: string;
  status: "done" | "failed";
  keyEpoch?: number;
  code?: string;
  newOwner?: string;
}

export interface FolderGrantResult {
  vaultId: string;
  userId: string;
  status: "granted" | "pending" | "failed";
  code?: string;
}

export interface FolderChangeSummary {
  folders: number;
  removed: number;
  rotated: number;
  ownersTransferred: number;
  granted: number;
  failures: { vaultId: string; userId: string; kind: string; code: string }[];
  results: FolderChangeResult[];
  pendingGrants: FolderGrantResult[];
}

/** Codes that mean a safety number must be compared before the change can go through. */
export const NEEDS_VERIFICATION = ["IDENTITY_NOT_VERIFIED", "MEMBER_NOT_VERIFIED", "IDENTITY_NOT_PINNED"];

export function summarizeFolderChanges(results: readonly FolderChangeResult[], grants: readonly FolderGrantResult[] = []): FolderChangeSummary {
  const done = results.filter((r) => r.status === "done");
  const failures = [
    ...results.filter((r) => r.status === "failed").map((r) => ({ vaultId: r.vaultId, userId: r.userId, kind: r.kind, code: r.code ?? "ERROR" })),
    ...grants.filter((g) => g.status === "failed").map((g) => ({ vaultId: g.vaultId, userId: g.userId, kind: "grant", code: g.code ?? "ERROR" })),
  ];
  return {
    folders: new Set([...results.map((r) => r.vaultId), ...grants.filter((g) => g.status !== "pending").map((g) => g.vaultId)]).size,
    removed: done.filter((r) => r.kind !== "orphaned").length,
    rotated: done.filter((r) => r.keyEpoch !== undefined).length,
    ownersTransferred: done.filter((r) => r.kind === "transfer_and_remove").length,
    granted: grants.filter((g) => g.status === "granted").length,
    failures,
    results: [...results],
    pendingGrants: grants.filter((g) => g.status === "pending"),
  };
}
