/** Vault roles in rising rank; owners and admins may sign manifests and attest records. */
export const VAULT_ROLES = ["viewer", "manager", "admin", "owner"] as const;

export type VaultRole = (typeof VAULT_ROLES)[number];

export const ROLE_RANK: Readonly<Record<VaultRole, number>> = { viewer: 1, manager: 2, admin: 3, owner: 4 };

export function isVaultRole(value: unknown): value is VaultRole {
  return typeof value === "string" && (VAULT_ROLES as readonly string[]).includes(value);
}

export function isAdminRole(role: VaultRole | null | undefined): boolean {
  return role === "owner" || role === "admin";
}

export function isWriterRole(role: VaultRole | null | undefined): boolean {
  return role === "owner" || role === "admin" || role === "manager";
}

/** The higher of two roles; an absent one loses. */
export function higherRole(a: VaultRole | null | undefined, b: VaultRole | null | undefined): VaultRole | undefined {
  if (!a) return b ?? undefined;
  if (!b) return a;
  return ROLE_RANK[a] >= ROLE_RANK[b] ? a : b;
}
