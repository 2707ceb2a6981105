import {
  CryptoError,
  manifestHash,
  manifestSignatureValid,
  parseMembershipManifest,
  unsignedMembers,
  verifyManifestAtLeast,
  verifyManifestChain,
  type ManifestAnchor,
  type MembershipManifest,
} from "../crypto";

export interface IntegrityAlert {
  kind: "manifest_gap" | "unsigned_member";
  detail: string;
  userId?: string;
}

export interface ListedMember {
  userId: string;
  identityVersion: number;
}

export interface VerifiedManifest {
  parsed: MembershipManifest;
  manifestHash: string;
  /** Accepted at-least against an anchor it does not name: the caller raises "manifest_gap". */
  gap: boolean;
}

/**
 * Verifies a manifest against the accepted anchor, trying each candidate signer key in turn
 * (a key that does not verify moves to the next; any other refusal is final). With an anchor
 * it is either its direct successor or, after a gap, not older than it; without one it is a
 * first manifest or a plain signed one.
 */
export function verifyManifestAgainstAnchor(input: {
  manifest: string;
  manifestSig: Uint8Array;
  signerKeys: readonly Uint8Array[];
  anchor?: ManifestAnchor | null;
}): VerifiedManifest {
  const { manifest, manifestSig, anchor } = input;
  const key = input.signerKeys.find((k) => manifestSignatureValid({ manifest, manifestSig, signerEd25519PublicKey: k }));
  if (!key) throw new CryptoError("SIGNATURE_INVALID", "membership manifest signature invalid");
  const signed = { manifest, manifestSig, signerEd25519PublicKey: key };
  const prevHash = parseMembershipManifest(manifest).prevManifestHash;
  if (anchor) {
    if (prevHash === manifestHash(anchor.manifest)) {
      return { parsed: verifyManifestChain({ ...signed, previous: anchor }), manifestHash: manifestHash(manifest), gap: false };
    }
    const { keyEpoch, vaultKind, seq } = anchor.parsed;
    return { parsed: verifyManifestAtLeast({ ...signed, atLeast: { keyEpoch, vaultKind, seq } }), manifestHash: manifestHash(manifest), gap: true };
  }
  const parsed = prevHash === null ? verifyManifestChain(signed) : verifyManifestAtLeast(signed);
  return { parsed, manifestHash: manifestHash(manifest), gap: false };
}

/** Trust pins (the trust service); its failures (the network) propagate and leave the vault as it was. */
export interface ManifestTrust {
  pinnedEd25519(userId: string): Promise<Uint8Array | null | undefined>;
  pinMembers(members: readonly ListedMember[], context: "vault_member"): Promise<void>;
}

export interface ManifestDelivery {
  vaultId: string;
  personal: boolean;
  readerId: string;
  readerEd25519PublicKey: Uint8Array;
  manifest: string;
  manifestSig: Uint8Array;
  /** The service's member list of the vault. */
  listedMembers: readonly ListedMember[];
  accepted?: ManifestAnchor | null;
}

export type ManifestBlock = "MANIFEST_VAULT_MISMATCH" | "UNKNOWN_SIGNER" | "SELF_NOT_IN_MANIFEST" | "MANIFEST_REFUSED";

export type ManifestAcceptance =
  | { status: "accepted"; manifest: string; parsed: MembershipManifest; manifestHash: string; unchanged: boolean; alerts: IntegrityAlert[] }
  | { status: "blocked"; block: ManifestBlock; error?: CryptoError; alerts: IntegrityAlert[] };

const GAP_ALERT: IntegrityAlert = { kind: "manifest_gap", detail: "manifest accepted after a gap in its chain" };

/** Accepts the manifest the service delivers with a vault, or says why the vault is blocked. */
export async function acceptVaultManifest(delivery: ManifestDelivery, trust: ManifestTrust): Promise<ManifestAcceptance> {
  const alerts: IntegrityAlert[] = [];
  const blocked = (block: ManifestBlock, error?: CryptoError): ManifestAcceptance => ({ status: "blocked", block, error, alerts });
  const { accepted, manifest } = delivery;

  let parsed: MembershipManifest;
  let hash: string;
  let unchanged = false;
  try {
    hash = manifestHash(manifest);
    if (accepted && hash === manifestHash(accepted.manifest)) {
      parsed = accepted.parsed;
      unchanged = true;
    } else {
      parsed = parseMembershipManifest(manifest);
    }
  } catch (e) {
    if (e instanceof CryptoError) return blocked("MANIFEST_REFUSED", e);
    throw e;
  }
  if (parsed.vaultId !== delivery.vaultId) return blocked("MANIFEST_VAULT_MISMATCH");

  if (!unchanged) {
    const key = await signerKey(delivery, parsed.signedBy, trust);
    if (!key) return blocked("UNKNOWN_SIGNER");
    try {
      const verified = verifyManifestAgainstAnchor({
        manifest,
        manifestSig: delivery.manifestSig,
        signerKeys: [key],
        anchor: accepted,
      });
      parsed = verified.parsed;
      if (verified.gap) alerts.push({ ...GAP_ALERT });
    } catch (e) {
      if (e instanceof CryptoError) return blocked("MANIFEST_REFUSED", e);
      throw e;
    }
  }

  if (!delivery.personal) {
    // Checked on an unchanged manifest too: the service may list someone new beside it.
    await trust.pinMembers(delivery.listedMembers, "vault_member");
    for (const userId of unsignedMembers(parsed, delivery.listedMembers)) {
      // Taken out by this very manifest: the service lists them until it deletes them, an instant later.
      if (!unchanged && accepted?.parsed.members.some((m) => m.userId === userId)) continue;
      alerts.push({ kind: "unsigned_member", detail: "member not in signed manifest", userId });
    }
    if (!parsed.members.some((m) => m.userId === delivery.readerId)) return blocked("SELF_NOT_IN_MANIFEST");
  }
  return { status: "accepted", manifest, parsed, manifestHash: hash, unchanged, alerts };
}

async function signerKey(delivery: ManifestDelivery, signedBy: string, trust: ManifestTrust): Promise<Uint8Array | undefined> {
  if (signedBy === delivery.readerId) return delivery.readerEd25519PublicKey;
  // Nobody else signs a personal vault's manifest.
  if (delivery.personal) return undefined;
  let key = await trust.pinnedEd25519(signedBy);
  if (!key) {
    await trust.pinMembers(delivery.listedMembers, "vault_member");
    key = await trust.pinnedEd25519(signedBy);
  }
  return key ?? undefined;
}
