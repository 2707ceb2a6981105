import type { AuditLabel, AuditLabelKind } from "../api/schema";
import type { ApiClient } from "../api/api_client";
import { SdkError } from "../api/errors";
import { base64urlEncode, utf8Encode, type PublicIdentity, type SignedManifest } from "../crypto";
import { pinIdentity } from "../trust/pins";
import type { VaultMeta } from "../orgs/vault_meta";
import type { LocalStore } from "../store/local_store";
import type { VaultRecord } from "../store/records";
import type { VaultDirectory } from "../store/vault_directory";
import type { SyncEngine } from "../sync/engine";
import type { EffectiveItem } from "../sync/types";
import type { TrustService } from "../trust/trust_service";
import type { FolderRecordBody } from "./folder";
import type { FolderTree } from "./folder_tree";
import type { OtpItem } from "./otp_item";
import type { DecodedRecord } from "./record_codec";

// What the codes vault service lends the parts of it that live in their own files
// (sharing, key rotation, restricted folders): its collaborators and a few of its readers.

export interface ItemRef {
  vaultId: string;
  itemId: string;
}

export interface LoadedVault {
  codes: { itemId: string; item: OtpItem; version: number; pending: boolean }[];
  folders: { folderId: string; record: FolderRecordBody; version: number; pending: boolean }[];
  tombstones: { folderId: string; parentId: string | null }[];
}

export interface CodesVaultContext {
  readonly api: ApiClient;
  readonly store: LocalStore;
  readonly dir: VaultDirectory;
  readonly engine: SyncEngine;
  trust(): TrustService | null;
  now(): number;
  iso(): string;
  device(): string;
  foldersEnabled(): boolean;
  requireUnlocked(): void;
  decodeEffective(e: EffectiveItem): DecodedRecord | null;
  loadVault(vaultId: string): Promise<LoadedVault>;
  tree(loaded: LoadedVault): FolderTree;
  decryptName(vault: VaultRecord): VaultMeta | null;
  /** Encrypts a name record under the vault's current key. */
  sealName(vault: VaultRecord, fields: Record<string, unknown>): string;
  /** The audit label of a write to a team vault, when labels are on. */
  label(vaultId: string, itemId: string, text: string, kind?: AuditLabelKind): Promise<AuditLabel | undefined>;
  /** The vault's own label for its organisation, when labels are on. */
  orgLabel(orgId: string | null, type: string, vaultId: string, text: string): Promise<AuditLabel | undefined>;
  codeLabel(item: OtpItem): string;
  /** A code's record body, stamped with this device. */
  body(item: OtpItem): Record<string, unknown>;
  list(): Promise<VaultSummaryView[]>;
  createPlainFolder(vaultId: string, input: { name: string; parentId?: string | null }): Promise<string>;
  /** Seals, sends and keeps a vault's new name record. */
  rewriteName(vault: VaultRecord, fields: Record<string, unknown>, name: string): Promise<void>;
}

/** What the parent rules need of a vault summary. */
export interface VaultSummaryView {
  vaultId: string;
  restricted: boolean;
  parentVaultId: string | null;
}

export const sdkError = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});

export const isShared = (v: VaultRecord) => v.type === "family" || v.type === "team";

export const administers = (v: VaultRecord) => v.role === "owner" || v.role === "admin";

/** A member as every grant names it: the public keys in base64url. */
export interface MemberIdentity {
  userId: string;
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
}

export function memberPublic(identity: Partial<MemberIdentity> | null | undefined): PublicIdentity {
  const pub = identity && typeof identity.pkX25519 === "string" && typeof identity.pkEd25519 === "string" ? pinIdentity(identity as MemberIdentity) : null;
  if (!pub) throw sdkError("INVALID_INPUT", "Member has no identity keys");
  return pub;
}

/**
 * Before a vault key is boxed: nobody may present other keys than pinned, and under the vault's
 * policy only verified members receive it.
 */
export async function requireShareableMembers(
  trust: TrustService | null,
  dir: VaultDirectory,
  vaultId: string,
  members: readonly PublicIdentity[],
  policy: { requireVerifiedMembers?: boolean },
): Promise<void> {
  const required = { requireVerifiedMembers: policy.requireVerifiedMembers === true };
  if (trust) await trust.requireShareable(members, required, vaultId);
  else if (required.requireVerifiedMembers) await dir.assertShareable(vaultId, members.map((m) => m.userId));
}

export function requireShareable(ctx: CodesVaultContext, vaultId: string, members: readonly PublicIdentity[], policy: { requireVerifiedMembers?: boolean }): Promise<void> {
  return requireShareableMembers(ctx.trust(), ctx.dir, vaultId, members, policy);
}

/** The manifest fields of a request body. */
export function manifestFields(signed: SignedManifest): { manifest: string; manifestSig: string } {
  return { manifest: base64urlEncode(utf8Encode(signed.manifest)), manifestSig: base64urlEncode(signed.manifestSig) };
}
