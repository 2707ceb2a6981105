import { createHash } from "node:crypto";

// Families and teams: their members, invitations, policies and revocations, kept beside the vaults.

export type OrgKind = "family" | "team";
export type MemberStatus = "pending_confirmation" | "active";

export interface VaultGrant {
  vaultId: string;
  role: string;
}

export interface OrgMember {
  userId: string;
  orgRole: string;
  status: MemberStatus;
  /** Vault roles the inviter chose; an admin's client boxes the keys when it confirms the member. */
  pendingGrants: VaultGrant[];
  /** The fingerprint of the keys the confirming (or accepting) client checked. */
  verifiedFingerprint: string | null;
  joinedAt: number;
  identityChangedAt: number | null;
}

export interface Invitation {
  inviteId: string;
  orgId: string;
  email: string;
  orgRole: string;
  vaultGrants: VaultGrant[];
  invitedBy: string;
  createdAt: number;
  expiresAt: number;
  /** Set by the control API: the inviter's keys as a lying service shows them. */
  inviterLie?: { pkX25519: string; pkEd25519: string };
}

export interface Revocation {
  userId: string;
  revokedAt: number;
  reason: string | null;
  affectedVaults: { vaultId: string; rotated: boolean }[];
  secretsToRotate: { vaultId: string; itemId: string; lastUsedAt: string | null; serviceRotatedAt: string | null }[];
}

export interface PendingTransfer {
  fromUserId: string;
  newOwnerUserId: string;
  vaultId: string;
  manifest: string;
  manifestSig: string;
  /** Hash of the family vault's manifest the transfer was signed against. */
  baseManifestHash: string | null;
}

export interface StoredOrg {
  orgId: string;
  kind: OrgKind;
  name: string;
  createdAt: number;
  members: Map<string, OrgMember>;
  invitations: Map<string, Invitation>;
  vaultIds: string[];
  settings: Record<string, unknown>;
  policy: { requireAdminTwoFactor: boolean; blockSigninWithDevice: boolean };
  transfer: PendingTransfer | null;
  revocations: Revocation[];
}

export class OrgWorld {
  readonly orgs = new Map<string, StoredOrg>();
}

export const INVITATION_TTL_MS = 7 * 24 * 3600 * 1000;
export const ADMIN_ORG_ROLES = ["owner", "admin"];

/** The manifest's hash as clients compute it: SHA-256 of the text, base64url. */
export function manifestTextHash(manifestB64: string | null): string | null {
  if (!manifestB64) return null;
  return createHash("sha256").update(Buffer.from(manifestB64, "base64url")).digest("base64url");
}

/** 30 bytes standing for a user's keys, computed as clients compute them for the safety number. */
export function keyFingerprint(userId: string, pkX25519: string, pkEd25519: string): string {
  const keys = Buffer.concat([Buffer.from(pkX25519, "base64url"), Buffer.from(pkEd25519, "base64url")]);
  let h: Buffer = Buffer.concat([Buffer.from([0, 1]), keys, Buffer.from(userId, "utf8")]);
  for (let i = 0; i < 5200; i++) h = createHash("sha512").update(Buffer.concat([h, keys])).digest();
  return h.subarray(0, 30).toString("base64url");
}
