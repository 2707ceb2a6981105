import { base64urlEncode } from "./base64url";
import { concatBytes, u32be, utf8Encode } from "./bytes";
import { canonicalJson, parseJsonPlaintext } from "./canonical_json";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { CryptoError } from "./errors";
import { sha256 } from "./hashes";
import type { Identity } from "./identity";
import { checkKeyEpoch } from "./key_epoch";
import { isAdminRole, isVaultRole, type VaultRole } from "./roles";

export const MANIFEST_LABEL = "tavimoro/v1/membership-manifest";

export type VaultKind = "codes" | "passwords";

export interface ManifestMember {
  userId: string;
  role: VaultRole;
  identityVersion: number;
}

export interface MembershipManifest {
  schema: 1 | 2 | 3;
  vaultId: string;
  keyEpoch: number;
  members: ManifestMember[];
  prevManifestHash: string | null;
  signedBy: string;
  policy: { requireVerifiedMembers: boolean };
  vaultKind: VaultKind;
  /** 0 when the text has none. */
  seq: number;
}

export interface ManifestFields {
  vaultId: string;
  keyEpoch: number;
  members: readonly { userId: string; role: string; identityVersion: number }[];
  prevManifestHash: string | null;
  signedBy: string;
  policy?: { requireVerifiedMembers?: boolean };
  vaultKind?: string;
  seq?: number;
}

export interface SignedManifest {
  manifest: string;
  manifestSig: Uint8Array;
  manifestHash: string;
}

/** The accepted manifest a new one is checked against. */
export interface ManifestAnchor {
  manifest: string;
  parsed: MembershipManifest;
}

export interface ManifestFloor {
  keyEpoch: number;
  vaultKind: VaultKind;
  seq: number;
}

export interface ManifestSignatureInput {
  manifest: string;
  manifestSig: Uint8Array;
  signerEd25519PublicKey: Uint8Array;
}

const invalid = (message: string) => new CryptoError("MANIFEST_INVALID", message);

export function manifestSignedMessage(manifest: string): Uint8Array {
  return concatBytes(utf8Encode(MANIFEST_LABEL), Uint8Array.of(0), utf8Encode(manifest));
}

export function manifestHash(manifest: string): string {
  return base64urlEncode(sha256(utf8Encode(manifest)));
}

function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function has(obj: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

/** Roles known, versions at least 1, no userId twice. */
function checkMembers(members: readonly { userId: unknown; role: unknown; identityVersion: unknown }[]): void {
  const seen = new Set<string>();
  for (const m of members) {
    if (
      typeof m.userId !== "string" ||
      seen.has(m.userId) ||
      !isVaultRole(m.role) ||
      typeof m.identityVersion !== "number" ||
      !Number.isSafeInteger(m.identityVersion) ||
      m.identityVersion < 1
    ) {
      throw invalid("invalid manifest member");
    }
    seen.add(m.userId);
  }
}

function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function signMembershipManifest(identity: Identity, fields: ManifestFields): SignedManifest {
  const kind = fields.vaultKind ?? "codes";
  if (kind !== "codes" && kind !== "passwords") throw invalid("unknown vaultKind");
  u32be(fields.keyEpoch, "keyEpoch");
  const seq = fields.seq ?? 0;
  if (!Number.isSafeInteger(seq) || seq < 0) throw invalid("invalid manifest seq");
  if (!Array.isArray(fields.members)) throw invalid("invalid manifest member");
  checkMembers(fields.members);
  if (typeof fields.vaultId !== "string" || typeof fields.signedBy !== "string") throw invalid("malformed manifest");
  if (fields.prevManifestHash !== null && typeof fields.prevManifestHash !== "string") throw invalid("malformed manifest");

  const requireVerified = fields.policy?.requireVerifiedMembers === true;
  const schema = kind === "passwords" ? 3 : requireVerified ? 2 : 1;
  const members = fields.members
    .map((m) => ({ userId: m.userId, role: m.role, identityVersion: m.identityVersion }))
    .sort((a, b) => compareCodeUnits(a.userId, b.userId));
  const body: Record<string, unknown> = {
    schema,
    vaultId: fields.vaultId,
    keyEpoch: fields.keyEpoch,
    members,
    prevManifestHash: fields.prevManifestHash,
    signedBy: fields.signedBy,
  };
  if (schema >= 2) body.policy = { requireVerifiedMembers: requireVerified };
  if (schema === 3) body.vaultKind = "passwords";
  if (seq > 0) body.seq = seq;
  const manifest = canonicalJson(body);
  return {
    manifest,
    manifestSig: ed25519Sign(identity.ed25519SecretKey, manifestSignedMessage(manifest)),
    manifestHash: manifestHash(manifest),
  };
}

function parsePolicy(value: unknown): boolean {
  if (!isPlainRecord(value)) throw invalid("malformed manifest policy");
  const keys = Object.keys(value);
  if (keys.length !== 1 || keys[0] !== "requireVerifiedMembers" || typeof value.requireVerifiedMembers !== "boolean") {
    throw invalid("malformed manifest policy");
  }
  return value.requireVerifiedMembers;
}

/** Checks in a fixed order so that a damaged manifest always reports the same first fault. */
export function parseMembershipManifest(text: string): MembershipManifest {
  if (typeof text !== "string") throw invalid("unknown manifest schema");
  const obj = parseJsonPlaintext(utf8Encode(text));
  if (!isPlainRecord(obj) || (obj.schema !== 1 && obj.schema !== 2 && obj.schema !== 3) || !Array.isArray(obj.members)) {
    throw invalid("unknown manifest schema");
  }
  const schema = obj.schema;
  if (schema !== 3 && has(obj, "vaultKind")) throw invalid("vaultKind needs manifest schema 3");
  if (schema === 1 && has(obj, "policy")) throw invalid("schema 1 manifest with a policy");
  let requireVerifiedMembers = false;
  if (schema === 3) {
    requireVerifiedMembers = parsePolicy(obj.policy);
    if (obj.vaultKind !== "passwords") throw invalid("non-canonical manifest vaultKind");
  }
  if (schema === 2) {
    requireVerifiedMembers = parsePolicy(obj.policy);
    if (!requireVerifiedMembers) throw invalid("non-canonical manifest policy");
  }
  if (
    typeof obj.vaultId !== "string" ||
    typeof obj.keyEpoch !== "number" ||
    typeof obj.signedBy !== "string" ||
    (obj.prevManifestHash !== null && typeof obj.prevManifestHash !== "string")
  ) {
    throw invalid("malformed manifest");
  }
  let seq = 0;
  if (has(obj, "seq")) {
    if (typeof obj.seq !== "number" || !Number.isSafeInteger(obj.seq) || obj.seq < 1) throw invalid("malformed manifest seq");
    seq = obj.seq;
  }
  const raw = obj.members as unknown[];
  for (const m of raw) {
    if (!isPlainRecord(m) || typeof m.userId !== "string" || typeof m.role !== "string" || typeof m.identityVersion !== "number") {
      throw invalid("malformed manifest member");
    }
  }
  const members = (raw as Array<Record<string, unknown>>).map((m) => ({
    userId: m.userId as string,
    role: m.role as VaultRole,
    identityVersion: m.identityVersion as number,
  }));
  checkMembers(members);
  const keyEpoch = obj.keyEpoch;
  if (!Number.isInteger(keyEpoch) || keyEpoch < 0 || keyEpoch > 0xffffffff) throw invalid("keyEpoch must be a uint32");
  return {
    schema,
    vaultId: obj.vaultId,
    keyEpoch,
    members,
    prevManifestHash: obj.prevManifestHash as string | null,
    signedBy: obj.signedBy,
    policy: { requireVerifiedMembers },
    vaultKind: schema === 3 ? "passwords" : "codes",
    seq,
  };
}

export function isManifestAdmin(manifest: MembershipManifest, userId: string): boolean {
  return manifest.members.some((m) => m.userId === userId && isAdminRole(m.role));
}

export function manifestRole(manifest: MembershipManifest, userId: string): VaultRole | undefined {
  return manifest.members.find((m) => m.userId === userId)?.role;
}

export function manifestSignatureValid(input: ManifestSignatureInput): boolean {
  return ed25519Verify(input.signerEd25519PublicKey, manifestSignedMessage(input.manifest), input.manifestSig);
}

function verifiedParse(input: ManifestSignatureInput): MembershipManifest {
  if (typeof input.manifest !== "string" || !manifestSignatureValid(input)) {
    throw new CryptoError("SIGNATURE_INVALID", "membership manifest signature invalid");
  }
  return parseMembershipManifest(input.manifest);
}

/** A first manifest (no previous) or the direct successor of `previous`. */
export function verifyManifestChain(input: ManifestSignatureInput & { previous?: ManifestAnchor | null }): MembershipManifest {
  const m = verifiedParse(input);
  const previous = input.previous;
  if (!previous) {
    if (m.prevManifestHash !== null) throw new CryptoError("MANIFEST_CHAIN_BROKEN", "unknown previous manifest");
    if (!isManifestAdmin(m, m.signedBy)) {
      throw new CryptoError("MANIFEST_SIGNER_NOT_ADMIN", "genesis manifest signer is not admin");
    }
    return m;
  }
  const prev = previous.parsed;
  if (m.vaultId !== prev.vaultId || m.prevManifestHash !== manifestHash(previous.manifest)) {
    throw new CryptoError("MANIFEST_CHAIN_BROKEN", "manifest does not chain to the previous one");
  }
  checkKeyEpoch(prev.keyEpoch, m.keyEpoch);
  if (!(prev.seq === 0 && m.seq === 0) && m.seq !== prev.seq + 1) {
    throw new CryptoError("MANIFEST_REPLAYED", "manifest seq does not follow the previous one");
  }
  if (m.vaultKind !== prev.vaultKind) throw invalid("vaultKind changed");
  // The authority comes from the previous manifest: promoting oneself does not count.
  if (!isManifestAdmin(prev, m.signedBy)) {
    throw new CryptoError("MANIFEST_SIGNER_NOT_ADMIN", "signer was not admin in previous manifest");
  }
  return m;
}

/** A manifest whose predecessor is not at hand: signed by an admin it names, never older than the floor. */
export function verifyManifestAtLeast(input: ManifestSignatureInput & { atLeast?: ManifestFloor | null }): MembershipManifest {
  const m = verifiedParse(input);
  if (!isManifestAdmin(m, m.signedBy)) throw new CryptoError("MANIFEST_SIGNER_NOT_ADMIN", "manifest signer is not admin");
  const floor = input.atLeast;
  if (floor) {
    checkKeyEpoch(floor.keyEpoch, m.keyEpoch);
    if (m.vaultKind !== floor.vaultKind) throw invalid("vaultKind changed");
    if (floor.seq > 0 && !(m.seq > floor.seq)) {
      throw new CryptoError("MANIFEST_REPLAYED", "manifest seq is not newer than the accepted one");
    }
  }
  return m;
}

/** A manifest after a legacy one without seq gets seq 1. */
export function nextManifestSeq(previousManifest?: string | null, parsed?: MembershipManifest | null): number {
  if (previousManifest === undefined || previousManifest === null) return 1;
  return (parsed ?? parseMembershipManifest(previousManifest)).seq + 1;
}

/** Members the service lists that the manifest does not name with the same identity version. */
export function unsignedMembers(
  manifest: MembershipManifest,
  listed: readonly { userId: string; identityVersion: number }[],
): string[] {
  return listed
    .filter((l) => !manifest.members.some((m) => m.userId === l.userId && m.identityVersion === l.identityVersion))
    .map((l) => l.userId);
}
