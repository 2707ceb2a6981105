// Keeping restricted folders in line with their parent vaults: the same steps in both spaces, each
// space giving its own reads and calls.
import {
  NEEDS_VERIFICATION,
  planFolderRemovals,
  summarizeFolderChanges,
  type FolderChangeResult,
  type FolderChangeSummary,
  type FolderGrantResult,
  type FolderMember,
} from "./vault_meta";

export interface FolderFamily {
  parent: { vaultId: string; type: string; orgId: string; members: readonly FolderMember[] };
  /** The folder vaults under the parent that this user administers. */
  folders: { vaultId: string; members: readonly FolderMember[]; inheritedAdmins: readonly string[] }[];
}

export interface PendingAdminGrant {
  space: "codes" | "passwords";
  folderVaultId: string;
  parentVaultId: string;
  userId: string;
}

export interface FolderReconcilePorts {
  space: PendingAdminGrant["space"];
  self(): string;
  families(parentVaultId?: string): Promise<FolderFamily[]>;
  transferOwner(folderVaultId: string, userId: string): Promise<void>;
  removeAndRotate(folderVaultId: string, userId: string): Promise<{ keyEpoch: number }>;
  grantAdmin(folderVaultId: string, userId: string): Promise<unknown>;
  get<T>(path: string): Promise<T | undefined>;
}

export const errorCode = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
};

const byUser = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const isAdmin = (role: string) => role === "owner" || role === "admin";

/** The owners and admins of a vault other than this user, sorted. */
export function otherAdmins(members: readonly FolderMember[], self: string | null): string[] {
  return [...new Set(members.filter((m) => isAdmin(m.role) && m.userId !== self).map((m) => m.userId))].sort(byUser);
}

/** The members after handing the vault to `userId`: the old owner stays as an admin. */
export function transferredMembers<M extends FolderMember>(members: readonly M[], userId: string): M[] {
  return members.map((m) => ({ ...m, role: m.userId === userId ? "owner" : m.role === "owner" ? "admin" : m.role }));
}

/** The active owners of a team (none for a family). */
export async function teamOwners(ports: Pick<FolderReconcilePorts, "get">, orgId: string): Promise<string[]> {
  const org = await ports.get<{ kind?: string; members?: { userId: string; orgRole: string; status: string }[] }>(`/v1/orgs/${encodeURIComponent(orgId)}`);
  return (org?.members ?? []).filter((m) => m.orgRole === "owner" && m.status === "active").map((m) => m.userId);
}

export async function reconcileFolders(ports: FolderReconcilePorts, options: { parentVaultId?: string; parentWithout?: readonly string[]; userIds?: readonly string[] } = {}): Promise<FolderChangeSummary> {
  const self = ports.self();
  const results: FolderChangeResult[] = [];
  for (const { parent, folders } of await ports.families(options.parentVaultId)) {
    let protectedUserIds: string[] = [];
    if (parent.type === "team") {
      try {
        protectedUserIds = await teamOwners(ports, parent.orgId);
      } catch {
        continue;
      }
    }
    const parentMembers = parent.members.filter((m) => !options.parentWithout?.includes(m.userId));
    const plans = planFolderRemovals(folders, parentMembers, { actingUserId: self, protectedUserIds, onlyUserIds: options.userIds });
    for (const plan of plans) {
      if (plan.kind === "orphaned") {
        results.push({ ...plan, status: "failed", code: "NO_FOLDER_ADMIN" });
        continue;
      }
      try {
        if (plan.kind === "transfer_and_remove") await ports.transferOwner(plan.vaultId, plan.newOwner);
        const { keyEpoch } = await ports.removeAndRotate(plan.vaultId, plan.userId);
        results.push({ ...plan, status: "done", keyEpoch });
      } catch (e) {
        results.push({ ...plan, status: "failed", code: errorCode(e) });
      }
    }
  }
  return summarizeFolderChanges(results);
}

/** Admins of a parent that a private folder (one that names inherited admins) does not hold yet. */
export async function pendingAdminGrants(ports: FolderReconcilePorts, options: { parentVaultId?: string } = {}): Promise<PendingAdminGrant[]> {
  const out: PendingAdminGrant[] = [];
  for (const { parent, folders } of await ports.families(options.parentVaultId)) {
    const admins = otherAdmins(parent.members, null);
    for (const f of folders) {
      if (!f.inheritedAdmins.length) continue;
      for (const userId of admins) {
        if (!f.members.some((m) => m.userId === userId)) out.push({ space: ports.space, folderVaultId: f.vaultId, parentVaultId: parent.vaultId, userId });
      }
    }
  }
  return out;
}

export async function reconcileFolderAdmins(ports: FolderReconcilePorts, options: { parentVaultId?: string; grantVerified?: boolean } = {}): Promise<FolderChangeSummary> {
  const reconciled = await reconcileFolders(ports, { parentVaultId: options.parentVaultId });
  const grants: FolderGrantResult[] = [];
  for (const g of await pendingAdminGrants(ports, { parentVaultId: options.parentVaultId })) {
    const place = { vaultId: g.folderVaultId, userId: g.userId };
    if (!options.grantVerified) {
      grants.push({ ...place, status: "pending" });
      continue;
    }
    try {
      await ports.grantAdmin(g.folderVaultId, g.userId);
      grants.push({ ...place, status: "granted" });
    } catch (e) {
      const code = errorCode(e);
      const waits = [...NEEDS_VERIFICATION, "KEY_CHANGED", "SPACE_REQUIRED"].includes(code);
      grants.push({ ...place, status: waits ? "pending" : "failed", code });
    }
  }
  return summarizeFolderChanges(reconciled.results, grants);
}
