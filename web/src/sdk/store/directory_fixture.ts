// Real keys for directory and client tests: an account, its personal vault and a vault shared by
// another member, all wrapped and signed as the service would hand them out.
import {
  base64urlEncode,
  boxVaultKey,
  newIdentity,
  newRandomKey,
  signMembershipManifest,
  utf8Encode,
  wrapIdentity,
  wrapVaultKey,
  type Identity,
} from "../crypto";
import type { ListedVault } from "./vault_directory";
import type { AccountRecord, PinnedIdentity } from "./records";

export interface Member {
  userId: string;
  identity: Identity;
}

export function member(userId: string): Member {
  return { userId, identity: newIdentity(1) };
}

export function pinOf(m: Member, verified = false): PinnedIdentity {
  return {
    userId: m.userId,
    identityVersion: m.identity.identityVersion,
    pkX25519: base64urlEncode(m.identity.x25519PublicKey),
    pkEd25519: base64urlEncode(m.identity.ed25519PublicKey),
    verified,
    verifiedAt: verified ? "2026-01-02T00:00:00.000Z" : null,
    method: verified ? "numeric" : "tofu",
    contexts: ["vault_member"],
    pinnedAt: Date.parse("2026-01-01T00:00:00.000Z"),
  };
}

export function accountRecord(self: Member, wrapKey: Uint8Array, personalVaultId: string, email = "ana@example.com"): AccountRecord {
  return {
    userId: self.userId,
    email,
    kdfVersion: 1,
    salt: base64urlEncode(new Uint8Array(16)),
    keysVersion: 1,
    identityVersion: 1,
    pkX25519: base64urlEncode(self.identity.x25519PublicKey),
    pkEd25519: base64urlEncode(self.identity.ed25519PublicKey),
    wrappedIdentity: base64urlEncode(wrapIdentity(wrapKey, self.identity, self.userId)),
    personalVaultId,
  };
}

export function signedManifest(
  signer: Member,
  vaultId: string,
  keyEpoch: number,
  members: { userId: string; role: string }[],
  extra: { prevManifestHash?: string | null; seq?: number; requireVerifiedMembers?: boolean } = {},
): { manifest: string; manifestSig: string; manifestHash: string } {
  const signed = signMembershipManifest(signer.identity, {
    vaultId,
    keyEpoch,
    members: members.map((m) => ({ ...m, identityVersion: 1 })),
    prevManifestHash: extra.prevManifestHash ?? null,
    signedBy: signer.userId,
    seq: extra.seq ?? 1,
    policy: extra.requireVerifiedMembers ? { requireVerifiedMembers: true } : undefined,
  });
  return { manifest: base64urlEncode(utf8Encode(signed.manifest)), manifestSig: base64urlEncode(signed.manifestSig), manifestHash: signed.manifestHash };
}

export function personalListed(self: Member, wrapKey: Uint8Array, vaultId: string, vaultKey = newRandomKey(), keyEpoch = 1): ListedVault {
  const m = signedManifest(self, vaultId, keyEpoch, [{ userId: self.userId, role: "owner" }]);
  return {
    vaultId,
    type: "personal",
    role: "owner",
    keyEpoch,
    wrappedVaultKey: base64urlEncode(wrapVaultKey(wrapKey, vaultKey, { userId: self.userId, vaultId, keyEpoch })),
    wrappedBy: self.userId,
    manifest: m.manifest,
    manifestSig: m.manifestSig,
  };
}

/** A vault `owner` shares with `reader`, its key boxed by `owner`. */
export function sharedListed(owner: Member, reader: Member, vaultId: string, vaultKey = newRandomKey(), keyEpoch = 1): ListedVault {
  const box = boxVaultKey(owner.identity, { userId: reader.userId, x25519PublicKey: reader.identity.x25519PublicKey }, vaultKey, {
    senderUserId: owner.userId,
    vaultId,
    keyEpoch,
  });
  const joined = new Uint8Array([...box.wrappedVaultKey, ...box.signature]);
  const m = signedManifest(owner, vaultId, keyEpoch, [
    { userId: owner.userId, role: "owner" },
    { userId: reader.userId, role: "manager" },
  ]);
  return {
    vaultId,
    type: "shared",
    role: "manager",
    keyEpoch,
    wrappedVaultKey: base64urlEncode(joined),
    wrappedBy: owner.userId,
    manifest: m.manifest,
    manifestSig: m.manifestSig,
    members: [
      { userId: owner.userId, identityVersion: 1 },
      { userId: reader.userId, identityVersion: 1 },
    ],
  };
}
