import {
  isAdminRole,
  isWriterRole,
  parseItemAttestation,
  verifyItemAttestation,
  verifyLegacyItemSignature,
  type ItemSignatureContext,
  type ItemSignatureReason,
  type VaultRole,
} from "../crypto";

export type SignatureState = "valid" | "invalid" | "unverifiable" | "unsigned" | "legacy";

export type SignatureVerdictCode =
  | "MALFORMED"
  | "UNKNOWN_KEY"
  | "SIGNATURE_INVALID"
  | "MANIFEST_UNVERIFIED"
  | "AUTHOR_NOT_WRITER"
  | "SIGNER_NOT_ADMIN";

export interface SignatureVerdict {
  state: SignatureState;
  code: SignatureVerdictCode | null;
  signerId: string | null;
  signedAt: string | null;
  reason: ItemSignatureReason | null;
  editorId: string | null;
  editedAt: string | null;
  attestedBy: string | null;
  pinVerified: boolean;
  self: boolean;
}

export interface SignerKey {
  ed25519: Uint8Array;
  /** Whether the pin of this identity was verified by the user. */
  verified: boolean;
}

/** A signer's key at one of their identity versions. */
export interface VersionedSignerKey extends SignerKey {
  identityVersion: number;
}

/** The users whose keys a signature's verdict needs: its signer and, for a rotation, the author it carries. */
export function attestationAuthors(sig: unknown): string[] {
  const a = parseItemAttestation(sig);
  return a ? [a.authorId, ...(a.prev ? [a.prev.authorId] : [])] : [];
}

/** Gathers the keys of each user once; a user whose keys cannot be had gets none. */
export async function gatherSignerKeys(userIds: Iterable<string>, keysOf: (userId: string) => Promise<readonly VersionedSignerKey[]>): Promise<Map<string, readonly VersionedSignerKey[]>> {
  const out = new Map<string, readonly VersionedSignerKey[]>();
  for (const id of new Set(userIds)) {
    try {
      const keys = await keysOf(id);
      if (keys.length) out.set(id, keys);
    } catch {
      /* no key: the verdict says so */
    }
  }
  return out;
}

/** The verdict's key lookup over gathered keys: the key of exactly the identity version the signature names. */
export function signerKeyReader(keys: ReadonlyMap<string, readonly VersionedSignerKey[]>): ClassifyInput["key"] {
  return (authorId, identityVersion) => {
    const k = keys.get(authorId)?.find((x) => x.identityVersion === identityVersion);
    return k ? { ed25519: k.ed25519, verified: k.verified } : null;
  };
}

/** A role, "none" for someone who is not a member, "unknown" while no manifest of the vault is verified. */
export type RoleAnswer = VaultRole | "none" | "unknown";

export interface ClassifyInput {
  ctx: ItemSignatureContext;
  sig: unknown;
  /** The highest version of the item this device has seen signed, or null. */
  signedSeen: number | null;
  selfId: string;
  key(authorId: string, identityVersion: number): SignerKey | null | undefined;
  role(keyEpoch: number, authorId: string): RoleAnswer;
}

const EMPTY: Omit<SignatureVerdict, "state"> = {
  code: null,
  signerId: null,
  signedAt: null,
  reason: null,
  editorId: null,
  editedAt: null,
  attestedBy: null,
  pinVerified: false,
  self: false,
};

/** Never raises: every problem is a verdict. */
export function classifyItemSignature(input: ClassifyInput): SignatureVerdict {
  const { ctx, selfId } = input;
  if (input.sig === undefined || input.sig === null) {
    // A signature that this device saw on an older version and that is now gone was stripped.
    const stripped = input.signedSeen !== null && input.signedSeen < ctx.version;
    return { ...EMPTY, state: stripped ? "unsigned" : "legacy" };
  }
  const a = parseItemAttestation(input.sig);
  if (!a) return { ...EMPTY, state: "invalid", code: "MALFORMED" };
  const base = { ...EMPTY, signerId: a.authorId, signedAt: a.signedAt, reason: a.reason };
  const key = input.key(a.authorId, a.identityVersion);
  if (!key) return { ...base, state: "unverifiable", code: "UNKNOWN_KEY" };
  if (!verifyItemAttestation(key.ed25519, ctx, a)) return { ...base, state: "invalid", code: "SIGNATURE_INVALID" };
  const role = input.role(ctx.keyEpoch, a.authorId);
  if (role === "unknown") return { ...base, state: "unverifiable", code: "MANIFEST_UNVERIFIED" };
  const known = role === "none" ? undefined : role;
  if (a.reason === "write") {
    if (!isWriterRole(known)) return { ...base, state: "invalid", code: "AUTHOR_NOT_WRITER" };
    return { ...base, state: "valid", editorId: a.authorId, editedAt: a.signedAt, pinVerified: key.verified, self: a.authorId === selfId };
  }
  if (!isAdminRole(known)) return { ...base, state: "invalid", code: "SIGNER_NOT_ADMIN" };
  if (a.reason === "rotate" && a.prev) {
    const prevKey = input.key(a.prev.authorId, a.prev.identityVersion);
    if (prevKey && verifyLegacyItemSignature(prevKey.ed25519, ctx, a.prev)) {
      return {
        ...base,
        state: "valid",
        editorId: a.prev.authorId,
        editedAt: a.prev.signedAt,
        attestedBy: a.authorId,
        pinVerified: prevKey.verified,
        self: a.prev.authorId === selfId,
      };
    }
  }
  return { ...base, state: "valid", editorId: a.authorId, editedAt: a.signedAt, attestedBy: a.authorId, pinVerified: key.verified };
}

/** In a personal vault the account itself is the owner and nobody else is a member. */
export function personalVaultRole(selfId: string): (keyEpoch: number, userId: string) => RoleAnswer {
  return (_keyEpoch, userId) => (userId === selfId ? "owner" : "none");
}

/** The integrity alert an "invalid" verdict raises: its code and the record version. */
export function itemSignatureAlert(verdict: SignatureVerdict, version: number): { kind: "item_signature_invalid"; detail: string } | undefined {
  if (verdict.state !== "invalid") return undefined;
  return { kind: "item_signature_invalid", detail: `${verdict.code} v${version}` };
}
