import { ApiError, SdkError } from "../api/errors";
import {
  base64urlDecode,
  base64urlEncode,
  disposeIdentity,
  encodeAuthKey,
  formatSecretKey,
  manifestHash,
  manifestSignatureValid,
  memzero,
  newIdentity,
  newKdfSalt,
  newSecretKey,
  nextManifestSeq,
  openSpaceRecoveryBundle,
  sealRootWrapper,
  parseMembershipManifest,
  requiresSecretKey,
  signMembershipManifest,
  utf8Decode,
  utf8Encode,
  verifyRecoveryManifest,
  wipeAccountKeys,
  wrapIdentity,
  wrapVaultKey,
  type AccountKeys,
  type Identity,
  type MembershipManifest,
  type RecoveryManifest,
} from "../crypto";
import { disposeKitKeys, kitKeys, kitMaterial, newKitCode } from "./kit";
import { combineRecoveryApprovals, openRecoveryBundle, recoveryAuthKeys, recoveryProof, recoveryWrapKey, type ApprovalInput, type RejectedApproval } from "./social";

// The requester's side of a codes recovery: rebuild the recovery key from the approvals, prove it to
// the service, and hand over new account keys, a new identity and a successor personal manifest.

type Json = Record<string, any>;

/** What the completion needs of the pending request (the record `createRecoveryRequest` made). */
export interface RecoveryTicket {
  userId: string;
  requestId: string;
  pkEphemeral: string;
  skEphemeral: string;
  token: string;
}

/** The recovery session's calls the completion makes, all with the request's own bearer. */
export interface CompletionCalls {
  getApprovals(token: string, requestId: string): Promise<Json>;
  challenge(token: string, requestId: string): Promise<{ challenge: string }>;
  complete(token: string, requestId: string, body: unknown): Promise<Json>;
  /** The kdfVersion of the sign-in configuration, when the service's data names none. */
  defaultKdfVersion(): Promise<number>;
  derive(password: string, salt: Uint8Array, kdfVersion: number, secretKey?: Uint8Array): Promise<AccountKeys>;
  /**
   * Keeps what the completion made before it is sent; `refused`, when the service answered no, forgets
   * it, or gives true when the account shows it applied all the same (its answer then counts as lost).
   */
  keep?(made: { salt: string; kdfVersion: number; secretKeyVersion: number | null }, secrets: { secretKey: Uint8Array | null; kit: Uint8Array | null }): Promise<void>;
  refused?(): Promise<boolean>;
}

export interface CompletedRecovery {
  rejected: RejectedApproval[];
  /** The new kit's code, only when the service took the kit. */
  recoveryKitCode: string | null;
  kitVersion: number | null;
  /** The new Secret Key, when the key derivation needs one; not stored here. */
  secretKeyText: string | null;
  secretKeyVersion: number | null;
  /** This device had sent the completion before and found it done: the sign-in then tells whether the password is the one chosen. */
  foundDone?: true;
}

const unexpected = () => new SdkError("INVALID_INPUT", "Unexpected recovery data");
const isVersion = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 1;

export function bytesOf(v: unknown, length?: number): Uint8Array | null {
  if (typeof v !== "string") return null;
  try {
    const b = base64urlDecode(v);
    return length === undefined || b.length === length ? b : null;
  } catch {
    return null;
  }
}

type SealedWrapper = { wrapperId: string; blob: string };

/**
 * A combined passwords space the codes contacts covered: its root, re-wrapped for the new codes keys and the
 * new kit under the ids the service names. Anything wrong here drops only the space part.
 */
function spaceWrappersFor(
  given: unknown,
  recoveryKey: Uint8Array,
  place: { userId: string; setupId: Uint8Array },
  wrapKey: Uint8Array,
  kit: Uint8Array | null,
): { primary: SealedWrapper; kitPrimary?: SealedWrapper } | null {
  if (given === undefined || given === null) return null;
  const b = given as Json;
  let bundleKey: Uint8Array | null = null;
  let root: Uint8Array | null = null;
  let kitKey: ReturnType<typeof kitKeys> | null = null;
  try {
    const blob = bytesOf(b.blob);
    const ids = (b.wrapperIds ?? {}) as Json;
    if (!blob || typeof b.spaceId !== "string" || !isVersion(b.spaceKeysVersion) || typeof ids.primary !== "string" || typeof ids.kitPrimary !== "string") return null;
    bundleKey = recoveryWrapKey(recoveryKey);
    const opened = openSpaceRecoveryBundle(bundleKey, blob, { ...place, spaceId: b.spaceId, identityVersion: b.spaceIdentityVersion });
    disposeIdentity(opened.identity);
    root = opened.spaceRootKey;
    const at = (wrapperKind: "primary" | "kit-primary", wrapperId: string) => ({ userId: place.userId, spaceId: b.spaceId, wrapperKind, wrapperId, spaceKeysVersion: b.spaceKeysVersion });
    const primary = { wrapperId: ids.primary, blob: base64urlEncode(sealRootWrapper(wrapKey, root, at("primary", ids.primary))) };
    if (!kit) return { primary };
    kitKey = kitKeys(kit);
    return { primary, kitPrimary: { wrapperId: ids.kitPrimary, blob: base64urlEncode(sealRootWrapper(kitKey.kitKey, root, at("kit-primary", ids.kitPrimary))) } };
  } catch {
    return null;
  } finally {
    memzero(bundleKey ?? undefined, root ?? undefined);
    disposeKitKeys(kitKey);
  }
}

/** The approvals whose contact has keys, in the service's order. */
export function approvalInputs(listed: unknown): ApprovalInput[] {
  if (!Array.isArray(listed)) return [];
  const out: ApprovalInput[] = [];
  for (const a of listed as Json[]) {
    const x = bytesOf(a?.pkX25519);
    const ed = bytesOf(a?.pkEd25519);
    const blob = bytesOf(a?.approvalBlob);
    const sig = bytesOf(a?.sig);
    if (!x || !ed || !blob || !sig || typeof a.contactId !== "string" || !isVersion(a.identityVersion) || !Number.isInteger(a.index)) continue;
    out.push({ contact: { userId: a.contactId, identityVersion: a.identityVersion, x25519PublicKey: x, ed25519PublicKey: ed }, index: a.index, approvalBlob: blob, sig });
  }
  return out;
}

/** The personal vault's current manifest, which only the recovered identity may have signed. */
function currentPersonalManifest(personal: unknown, userId: string, recovered: Identity): { vaultId: string; text: string; parsed: MembershipManifest } {
  const p = (personal ?? {}) as Json;
  const textBytes = bytesOf(p.manifest);
  const sig = bytesOf(p.manifestSig);
  if (!textBytes || !sig || typeof p.vaultId !== "string") throw new SdkError("INVALID_INPUT", "Missing personal vault manifest");
  const text = utf8Decode(textBytes);
  let parsed: MembershipManifest;
  try {
    if (!manifestSignatureValid({ manifest: text, manifestSig: sig, signerEd25519PublicKey: recovered.ed25519PublicKey })) throw unexpected();
    parsed = parseMembershipManifest(text);
  } catch {
    throw new SdkError("INVALID_INPUT", "Personal vault manifest not signed by the recovered identity");
  }
  if (parsed.vaultId !== p.vaultId || parsed.signedBy !== userId) {
    throw new SdkError("INVALID_INPUT", "Personal vault manifest not signed by the recovered identity");
  }
  return { vaultId: p.vaultId, text, parsed };
}

export async function completeCodesRecovery(
  calls: CompletionCalls,
  pending: RecoveryTicket,
  newPassword: string,
  options: { newKit?: boolean } = {},
): Promise<CompletedRecovery> {
  const { token, requestId, userId } = pending;
  let recoveryKey: Uint8Array | null = null;
  let vaultKey: Uint8Array | null = null;
  let recovered: Identity | null = null;
  let fresh: Identity | null = null;
  let authSecret: Uint8Array | null = null;
  let keys: AccountKeys | null = null;
  let secretKey: Uint8Array | null = null;
  let kit: ReturnType<typeof newKitCode> | null = null;
  const ephemeral = { publicKey: base64urlDecode(pending.pkEphemeral), secretKey: base64urlDecode(pending.skEphemeral) };
  try {
    // 1. The service's data must be about this request's account and name its old identity.
    const data = await calls.getApprovals(token, requestId);
    const oldKey = bytesOf(data.pkEd25519, 32);
    const oldVersion = data.identityVersion;
    if (data.userId !== userId || !oldKey || !isVersion(oldVersion) || (data.scope !== undefined && data.scope !== "codes")) throw unexpected();

    // 2. The manifest the old identity signed, agreeing with what the service says of the setup.
    const manifestSig = bytesOf(data.manifestSig);
    if (!manifestSig) throw unexpected();
    const manifest: RecoveryManifest = verifyRecoveryManifest(oldKey, data.manifest, manifestSig);
    if (manifest.userId !== userId || manifest.setupId !== data.setupId || manifest.recoveryAuthPub !== data.recoveryAuthPub || manifest.scope !== undefined) {
      throw new SdkError("INVALID_INPUT", "Manifest does not match");
    }

    // 3. The recovery key from k approvals, the bundle it opens, and the proof for the service.
    const combined = combineRecoveryApprovals({ manifest, ephemeral, requestId: base64urlDecode(requestId), approvals: approvalInputs(data.approvals) });
    recoveryKey = combined.recoveryKey;
    const bundle = bytesOf(data.bundle);
    if (!bundle) throw unexpected();
    const opened = openRecoveryBundle(recoveryKey, bundle, { userId, setupId: base64urlDecode(manifest.setupId), identityVersion: oldVersion });
    vaultKey = opened.vaultKey;
    recovered = opened.identity;
    const current = currentPersonalManifest(data.personalVault, userId, recovered);
    const keyEpoch = current.parsed.keyEpoch;
    // A bundle made before the personal vault's key changed would hand back a key that opens nothing new.
    if (opened.vaultKeyEpoch !== keyEpoch) {
      throw new SdkError("RECOVERY_STALE", "Recovery was set up for an earlier personal vault key: set it up again from a signed-in device");
    }
    const auth = recoveryAuthKeys(recoveryKey);
    authSecret = auth.secretKey;
    const { challenge } = await calls.challenge(token, requestId);
    const challengeBytes = bytesOf(challenge, 32);
    if (!challengeBytes) throw unexpected();
    const proofSig = base64urlEncode(recoveryProof(authSecret, base64urlDecode(requestId), challengeBytes));

    // 4. New key derivation and a new identity, one version on.
    const kdfVersion = typeof data.kdfVersion === "number" ? data.kdfVersion : await calls.defaultKdfVersion();
    const salt = newKdfSalt();
    const secretKeyVersion = (typeof data.secretKeyVersion === "number" ? data.secretKeyVersion : 0) + 1;
    if (requiresSecretKey(kdfVersion)) secretKey = newSecretKey();
    keys = await calls.derive(newPassword, salt, kdfVersion, secretKey ?? undefined);
    fresh = newIdentity(oldVersion + 1);

    // 5. The personal vault's successor manifest, the user alone as owner under the new identity.
    const successor = signMembershipManifest(fresh, {
      vaultId: current.vaultId,
      keyEpoch,
      members: [{ userId, role: "owner", identityVersion: fresh.identityVersion }],
      prevManifestHash: manifestHash(current.text),
      signedBy: userId,
      policy: current.parsed.policy,
      seq: nextManifestSeq(current.text, current.parsed),
    });

    // 7. A new kit, unless the caller makes its own later.
    const place = { userId, vaultId: current.vaultId, keyEpoch };
    if (options.newKit !== false) kit = newKitCode();
    // 6. A combined passwords space comes back with the codes keys that now open the account.
    const spaceWrappers = spaceWrappersFor(data.spaceBundle, recoveryKey, { userId, setupId: base64urlDecode(manifest.setupId) }, keys.wrapKey, kit?.bytes ?? null);

    // 8. One request carries everything; the service answers with the kit's version. What it makes is
    // kept first: the service may apply it and the answer never come.
    await calls.keep?.({ salt: base64urlEncode(salt), kdfVersion, secretKeyVersion: secretKey ? secretKeyVersion : null }, { secretKey, kit: kit?.bytes ?? null });
    const answer = await calls.complete(token, requestId, {
      proofSig,
      kdfVersion,
      salt: base64urlEncode(salt),
      authKey: encodeAuthKey(keys.authKey),
      wrappedVaultKey: base64urlEncode(wrapVaultKey(keys.wrapKey, vaultKey, place)),
      personalVault: { manifest: base64urlEncode(utf8Encode(successor.manifest)), manifestSig: base64urlEncode(successor.manifestSig) },
      pkX25519: base64urlEncode(fresh.x25519PublicKey),
      pkEd25519: base64urlEncode(fresh.ed25519PublicKey),
      identityVersion: fresh.identityVersion,
      wrappedIdentity: base64urlEncode(wrapIdentity(keys.wrapKey, fresh, userId)),
      ...(kit ? { recoveryKit: kitMaterial(kit.bytes, { userId, personalVaultId: current.vaultId, vaultKey, identity: fresh, keyEpoch }) } : {}),
      ...(secretKey ? { secretKey: { version: secretKeyVersion } } : {}),
      ...(spaceWrappers ? { spaceWrappers } : {}),
    }).catch(async (e: unknown) => {
      if (e instanceof ApiError && (await calls.refused?.())) throw new SdkError("NETWORK", "The completion took effect but its answer was lost", { cause: e });
      throw e;
    });
    const kitVersion = kit && typeof answer?.kitVersion === "number" ? answer.kitVersion : null;
    return {
      rejected: combined.rejected,
      recoveryKitCode: kitVersion !== null ? kit!.code : null,
      kitVersion,
      secretKeyText: secretKey ? formatSecretKey(secretKey) : null,
      secretKeyVersion: secretKey ? secretKeyVersion : null,
    };
  } finally {
    memzero(ephemeral.secretKey, recoveryKey ?? undefined, vaultKey ?? undefined, authSecret ?? undefined, secretKey ?? undefined, kit?.bytes);
    disposeIdentity(recovered);
    disposeIdentity(fresh);
    wipeAccountKeys(keys);
  }
}
