import { activeUser, type AccountUser } from "./account_model";
import type { ServiceCore } from "./core";
import { HttpError, type Reply, type RequestContext } from "./http";
import { travelOn } from "./routes/travel";
import { grantedSpace } from "./space_world";
import { VAULT_ROLES, ensurePersonal, type StoredVault, type VaultRole } from "./vault_world";

// Who may reach a vault, shared by the vault, item and share-link routes.

/** The caller, with the personal vault made from their first keys. */
export function vaultUser(service: ServiceCore, ctx: RequestContext): AccountUser {
  const { user } = activeUser(service, ctx);
  ensurePersonal(service.vaults, user);
  return user;
}

/** A vault the caller is a member of, with their role at least one of `roles`. */
export function memberVault(service: ServiceCore, ctx: RequestContext, roles: readonly VaultRole[] = VAULT_ROLES): { v: StoredVault; user: AccountUser; role: VaultRole } {
  const user = vaultUser(service, ctx);
  const v = service.vaults.vaults.get(ctx.params.vaultId!);
  const member = v?.members.get(user.userId);
  // Someone else's vault is not found, so its existence is not revealed.
  if (!v || !member) throw new HttpError(404, "VAULT_NOT_FOUND", "No such vault");
  // A passwords vault is reached only with the space's grant, as the space's other calls are.
  if (v.vaultKind === "passwords") grantedSpace(service, ctx, user.userId);
  if (!roles.includes(member.role)) throw new HttpError(403, "ROLE", "Your role in this vault does not allow this");
  // The service stops delivering what travel mode hides; a client that still holds it refreshes.
  if (!v.safeForTravel && travelOn(service, user)) throw new HttpError(409, "TRAVEL_MODE_STALE", "This vault is hidden while travel mode is on");
  return { v, user, role: member.role };
}

/** Marks an answer for the audit signer when the vault belongs to an organisation and the request was signable. */
export function auditSigned(ctx: RequestContext, v: StoredVault, reply: Reply): Reply {
  if (!v.orgId || !ctx.headers["x-audit-nonce"]) return reply;
  return { ...reply, headers: { ...(reply.headers ?? {}), "x-audit-sign": v.orgId } };
}
