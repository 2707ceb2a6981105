// Social recovery's keys and boxes: the recovery key split among contacts, each share boxed and signed
// to its contact, re-boxed to a requester's ephemeral key on approval, and rebuilt from k approvals.
import {
  assertBytes,
  base64urlDecode,
  base64urlEncode,
  boxKeyPair,
  canonicalJsonBytes,
  checkRecoveryThreshold,
  concatBytes,
  constantTimeEqual,
  contextInteger,
  CryptoError,
  ed25519KeyPairFromSeed,
  ed25519Sign,
  ed25519Verify,
  hkdf,
  identityFromSecrets,
  identitySecrets,
  memzero,
  openBlob,
  openBox,
  padRecord,
  parseJsonPlaintext,
  randomBytes,
  sealBlob,
  sealBox,
  sealSpaceRecoveryBundle,
  sha256,
  signRecoveryManifest,
  unpadRecord,
  unwrapKey32,
  utf8Encode,
  wrapKey32,
  BlobPurpose,
  UINT32_MAX,
  type BoxKeyPair,
  type ContextField,
  type Ed25519KeyPair,
  type Identity,
  type PublicIdentity,
  type RecoveryManifest,
  type RecoveryMode,
} from "../crypto";
import { decodeBlobHeader } from "../crypto/blob_header";
import { combineShares, splitSecret, type Share } from "../crypto/shamir";
import { identityFingerprint } from "../trust/safety_number";

export const RECOVERY_LABELS = {
  auth: "tavimoro/v1/recovery-auth",
  wrap: "tavimoro/v1/recovery-wrap",
  proof: "tavimoro/v1/recovery-proof",
} as const;

export const newRecoveryKey = (): Uint8Array => randomBytes(32);
export const newSetupId = (): Uint8Array => randomBytes(16);
export const newRecoveryRequestId = (): Uint8Array => randomBytes(16);
export const newRecoveryEphemeral = (): BoxKeyPair => boxKeyPair();

/** The Ed25519 pair whose public half the service and the manifest know as `recoveryAuthPub`. */
export function recoveryAuthKeys(recoveryKey: Uint8Array): Ed25519KeyPair {
  assertBytes(recoveryKey, 32, "recoveryKey");
  const seed = hkdf(recoveryKey, RECOVERY_LABELS.auth);
  try {
    return ed25519KeyPairFromSeed(seed);
  } finally {
    memzero(seed);
  }
}

export function recoveryWrapKey(recoveryKey: Uint8Array): Uint8Array {
  assertBytes(recoveryKey, 32, "recoveryKey");
  return hkdf(recoveryKey, RECOVERY_LABELS.wrap);
}

/** Proves to the service that the requester rebuilt the recovery key. */
export function recoveryProof(authSecretKey: Uint8Array, requestId: Uint8Array, challenge: Uint8Array): Uint8Array {
  assertBytes(requestId, 16, "requestId");
  assertBytes(challenge, 32, "challenge");
  return ed25519Sign(authSecretKey, concatBytes(utf8Encode(RECOVERY_LABELS.proof), requestId, challenge));
}

/** "cancel" by the owner, "decline" by a contact: the identity's signature over the word and the request. */
export function signRecoveryAction(identity: Identity, action: "cancel" | "decline", requestId: Uint8Array): string {
  assertBytes(requestId, 16, "requestId");
  return base64urlEncode(ed25519Sign(identity.ed25519SecretKey, concatBytes(utf8Encode(action), requestId)));
}

// ---- share payloads ----

export interface RecoverySharePayload {
  schema: 1;
  setupId: string;
  userId: string;
  k: number;
  n: number;
  index: number;
  share: string;
  recoveryAuthPub: string;
}

const mismatch = (message: string) => new CryptoError("PAYLOAD_MISMATCH", message);
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

export function encodeSharePayload(payload: RecoverySharePayload): Uint8Array {
  const { schema, setupId, userId, k, n, index, share, recoveryAuthPub } = payload;
  return padRecord(canonicalJsonBytes({ schema, setupId, userId, k, n, index, share, recoveryAuthPub }));
}

export function decodeSharePayload(padded: Uint8Array): RecoverySharePayload {
  const value = parseJsonPlaintext(unpadRecord(padded));
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw mismatch("expected JSON object");
  const p = value as Record<string, unknown>;
  if (p.schema !== 1) throw mismatch("unknown share schema");
  for (const name of ["setupId", "userId", "share", "recoveryAuthPub"]) {
    if (typeof p[name] !== "string") throw mismatch("missing " + name);
  }
  for (const name of ["k", "n", "index"]) if (!isInt(p[name])) throw mismatch("missing " + name);
  for (const [name, length] of [
    ["setupId", 16],
    ["share", 32],
    ["recoveryAuthPub", 32],
  ] as const) {
    let bytes: Uint8Array | undefined;
    try {
      bytes = base64urlDecode(p[name] as string);
    } catch {
      bytes = undefined;
    }
    const ok = bytes?.length === length;
    memzero(bytes);
    if (!ok) throw mismatch(name + " has wrong length");
  }
  return p as unknown as RecoverySharePayload;
}

function shareContext(ownerId: string, contactId: string, setupId: Uint8Array, index: number, k: number, n: number): ContextField[] {
  assertBytes(setupId, 16, "setupId");
  return ["tavimoro/recovery-share", ownerId, contactId, setupId, contextInteger(index), contextInteger(k), contextInteger(n)];
}

function approvalContext(
  ownerId: string,
  requestId: Uint8Array,
  contactId: string,
  setupId: Uint8Array,
  index: number,
  pkEphemeral: Uint8Array,
): ContextField[] {
  assertBytes(requestId, 16, "requestId");
  assertBytes(setupId, 16, "setupId");
  assertBytes(pkEphemeral, 32, "pkEphemeral");
  return ["tavimoro/recovery-approval", ownerId, requestId, contactId, setupId, contextInteger(index), sha256(pkEphemeral)];
}

/** Boxes a share payload from `sender` to `recipient`; the padded plaintext is wiped. */
function sealPayloadBox(sender: Identity, recipient: Uint8Array, purpose: BlobPurpose, context: ContextField[], payload: RecoverySharePayload): Uint8Array {
  const plaintext = encodeSharePayload(payload);
  try {
    return sealBox({
      senderX25519SecretKey: sender.x25519SecretKey,
      senderX25519PublicKey: sender.x25519PublicKey,
      recipientX25519PublicKey: recipient,
      purpose,
      context,
      plaintext,
    });
  } finally {
    memzero(plaintext);
  }
}

/** Opens a share payload box; the padded plaintext is wiped whatever happens. */
function openPayloadBox(recipient: BoxKeyPair, sender: Uint8Array, purpose: BlobPurpose, context: ContextField[], blob: Uint8Array): RecoverySharePayload {
  const padded = openBox({
    recipientX25519SecretKey: recipient.secretKey,
    recipientX25519PublicKey: recipient.publicKey,
    senderX25519PublicKey: sender,
    purpose,
    context,
    blob,
  });
  try {
    return decodeSharePayload(padded);
  } finally {
    memzero(padded);
  }
}

function checkPayload(p: RecoverySharePayload, userId: string, setupId: Uint8Array, index: number, k?: number, n?: number): void {
  const same =
    p.userId === userId &&
    constantTimeEqual(base64urlDecode(p.setupId), setupId) &&
    p.index === index &&
    (k === undefined || p.k === k) &&
    (n === undefined || p.n === n);
  if (!same) throw mismatch("share payload does not match its context");
}

export interface SealedShare {
  shareBlob: Uint8Array;
  sig: Uint8Array;
}

/** The owner's share for one contact: boxed to the contact and signed over box and contact id. */
export function sealRecoveryShare(input: { identity: Identity; contact: PublicIdentity; payload: RecoverySharePayload }): SealedShare {
  const { identity, contact, payload } = input;
  const context = shareContext(payload.userId, contact.userId, base64urlDecode(payload.setupId), payload.index, payload.k, payload.n);
  const shareBlob = sealPayloadBox(identity, contact.x25519PublicKey, BlobPurpose.RecoveryShare, context, payload);
  return { shareBlob, sig: ed25519Sign(identity.ed25519SecretKey, concatBytes(shareBlob, utf8Encode(contact.userId))) };
}

/** A contact opens the share it guards; the owner is the identity this device pinned. */
export function openRecoveryShare(input: {
  identity: Identity;
  contactId: string;
  verifiedUser: PublicIdentity;
  context: { setupId: Uint8Array; index: number; k: number; n: number };
  shareBlob: Uint8Array;
  sig: Uint8Array;
}): RecoverySharePayload {
  const { identity, contactId, verifiedUser, context, shareBlob, sig } = input;
  if (!ed25519Verify(verifiedUser.ed25519PublicKey, concatBytes(shareBlob, utf8Encode(contactId)), sig)) {
    throw new CryptoError("SIGNATURE_INVALID", "share not signed by the verified user");
  }
  const row = shareContext(verifiedUser.userId, contactId, context.setupId, context.index, context.k, context.n);
  const own = { secretKey: identity.x25519SecretKey, publicKey: identity.x25519PublicKey };
  const payload = openPayloadBox(own, verifiedUser.x25519PublicKey, BlobPurpose.RecoveryShare, row, shareBlob);
  checkPayload(payload, verifiedUser.userId, context.setupId, context.index, context.k, context.n);
  return payload;
}

export interface SealedApproval {
  approvalBlob: Uint8Array;
  sig: Uint8Array;
}

/** The contact re-boxes the share to the request's ephemeral key and signs box, request and key. */
export function sealRecoveryApproval(input: {
  identity: Identity;
  contactId: string;
  requestId: Uint8Array;
  pkEphemeral: Uint8Array;
  payload: RecoverySharePayload;
}): SealedApproval {
  const { identity, contactId, requestId, pkEphemeral, payload } = input;
  const context = approvalContext(payload.userId, requestId, contactId, base64urlDecode(payload.setupId), payload.index, pkEphemeral);
  const approvalBlob = sealPayloadBox(identity, pkEphemeral, BlobPurpose.RecoveryApproval, context, payload);
  return { approvalBlob, sig: ed25519Sign(identity.ed25519SecretKey, concatBytes(approvalBlob, requestId, pkEphemeral)) };
}

export function openRecoveryApproval(input: {
  ephemeral: BoxKeyPair;
  contact: PublicIdentity;
  userId: string;
  requestId: Uint8Array;
  setupId: Uint8Array;
  index: number;
  approvalBlob: Uint8Array;
  sig: Uint8Array;
}): RecoverySharePayload {
  const { ephemeral, contact, userId, requestId, setupId, index, approvalBlob, sig } = input;
  if (!ed25519Verify(contact.ed25519PublicKey, concatBytes(approvalBlob, requestId, ephemeral.publicKey), sig)) {
    throw new CryptoError("SIGNATURE_INVALID", "approval not signed by the contact");
  }
  const row = approvalContext(userId, requestId, contact.userId, setupId, index, ephemeral.publicKey);
  const payload = openPayloadBox(ephemeral, contact.x25519PublicKey, BlobPurpose.RecoveryApproval, row, approvalBlob);
  checkPayload(payload, userId, setupId, index);
  return payload;
}

// ---- the bundle and the owner's copy of the recovery key ----

function bundleContext(userId: string, setupId: Uint8Array, identityVersion: number): ContextField[] {
  assertBytes(setupId, 16, "setupId");
  return ["tavimoro/recovery-bundle", userId, setupId, contextInteger(identityVersion, UINT32_MAX)];
}

/**
 * The personal vault key and the identity under the recovery wrap key. The header's key epoch is the
 * personal vault's, so a bundle made before a rotation is recognised as stale rather than trusted.
 */
export function sealRecoveryBundle(
  recoveryKey: Uint8Array,
  secrets: { vaultKey: Uint8Array; identity: Identity; vaultKeyEpoch: number },
  place: { userId: string; setupId: Uint8Array },
): Uint8Array {
  assertBytes(secrets.vaultKey, 32, "vaultKey");
  const wrap = recoveryWrapKey(recoveryKey);
  const identityBytes = identitySecrets(secrets.identity);
  const plain = concatBytes(secrets.vaultKey, identityBytes);
  try {
    return sealBlob(wrap, plain, {
      purpose: BlobPurpose.RecoveryBundle,
      keyEpoch: secrets.vaultKeyEpoch,
      context: bundleContext(place.userId, place.setupId, secrets.identity.identityVersion),
    });
  } finally {
    memzero(wrap, identityBytes, plain);
  }
}

/** The personal vault epoch the bundle was made at (authenticated with the bundle when it is opened). */
export function recoveryBundleEpoch(blob: Uint8Array): number {
  return decodeBlobHeader(blob).keyEpoch;
}

export function openRecoveryBundle(
  recoveryKey: Uint8Array,
  blob: Uint8Array,
  place: { userId: string; setupId: Uint8Array; identityVersion: number },
): { vaultKey: Uint8Array; identity: Identity; vaultKeyEpoch: number } {
  const wrap = recoveryWrapKey(recoveryKey);
  let plain: Uint8Array | undefined;
  try {
    plain = openBlob(wrap, blob, { purpose: BlobPurpose.RecoveryBundle, context: bundleContext(place.userId, place.setupId, place.identityVersion) });
    if (plain.length !== 96) throw mismatch("bundle has wrong length");
    return {
      vaultKey: plain.slice(0, 32),
      identity: identityFromSecrets(plain.subarray(32), place.identityVersion),
      vaultKeyEpoch: recoveryBundleEpoch(blob),
    };
  } finally {
    memzero(wrap, plain);
  }
}

const keyContext = (userId: string, setupId: Uint8Array, spaceId?: string): ContextField[] => {
  assertBytes(setupId, 16, "setupId");
  return spaceId === undefined ? ["tavimoro/recovery-key", userId, setupId] : ["tavimoro/recovery-key", userId, setupId, "passwords", spaceId];
};

/** The owner's own copy of the recovery key: under the wrap key (codes) or the space root key (passwords). */
export function wrapRecoveryKey(key: Uint8Array, recoveryKey: Uint8Array, userId: string, setupId: Uint8Array, spaceId?: string): Uint8Array {
  return wrapKey32(key, recoveryKey, keyContext(userId, setupId, spaceId), BlobPurpose.RecoveryKeyWrapped, "recoveryKey");
}

export function unwrapRecoveryKey(key: Uint8Array, blob: Uint8Array, userId: string, setupId: Uint8Array, spaceId?: string): Uint8Array {
  return unwrapKey32(key, blob, keyContext(userId, setupId, spaceId), BlobPurpose.RecoveryKeyWrapped);
}

// ---- combining approvals ----

export interface ApprovalInput {
  contact: PublicIdentity;
  index: number;
  approvalBlob: Uint8Array;
  sig: Uint8Array;
}

export interface RejectedApproval {
  contactId: string;
  index: number;
  reason: string;
}

function* combinations(count: number, k: number): Generator<number[]> {
  const pick = Array.from({ length: k }, (_, i) => i);
  while (true) {
    yield [...pick];
    let i = k - 1;
    while (i >= 0 && pick[i] === count - k + i) i--;
    if (i < 0) return;
    pick[i]!++;
    for (let j = i + 1; j < k; j++) pick[j] = pick[j - 1]! + 1;
  }
}

/** Keys of the wrong shape (a lying listing) match no fingerprint instead of failing the whole combination. */
function fingerprintOf(contact: PublicIdentity): string | undefined {
  try {
    return base64urlEncode(identityFingerprint(contact));
  } catch {
    return undefined;
  }
}

function authPubOf(recoveryKey: Uint8Array): Uint8Array {
  const pair = recoveryAuthKeys(recoveryKey);
  memzero(pair.secretKey);
  return pair.publicKey;
}

/**
 * Rebuilds the recovery key from the approvals that open and match the manifest; the first k of them
 * (in order of position) whose key gives the manifest's recoveryAuthPub win, and every other accepted
 * share is checked against them.
 */
export function combineRecoveryApprovals(input: {
  manifest: RecoveryManifest;
  ephemeral: BoxKeyPair;
  requestId: Uint8Array;
  approvals: readonly ApprovalInput[];
}): { recoveryKey: Uint8Array; usedIndices: number[]; rejected: RejectedApproval[] } {
  const { manifest, ephemeral, requestId } = input;
  const setupId = base64urlDecode(manifest.setupId);
  const expectedAuth = base64urlDecode(manifest.recoveryAuthPub);
  const rejected: RejectedApproval[] = [];
  const accepted: Array<{ contactId: string; share: Share }> = [];
  try {
    for (const a of input.approvals) {
      const contactId = a.contact.userId;
      const reject = (reason: string) => rejected.push({ contactId, index: a.index, reason });
      const listed = manifest.contacts.find((c) => c.contactId === contactId && c.index === a.index);
      if (!listed) {
        reject("not_in_manifest");
        continue;
      }
      if (fingerprintOf(a.contact) !== listed.fingerprint) {
        reject("fingerprint_mismatch");
        continue;
      }
      if (accepted.some((s) => s.share.index === a.index)) {
        reject("duplicate_index");
        continue;
      }
      let payload: RecoverySharePayload;
      try {
        payload = openRecoveryApproval({ ephemeral, contact: a.contact, userId: manifest.userId, requestId, setupId, index: a.index, approvalBlob: a.approvalBlob, sig: a.sig });
      } catch (e) {
        reject(e instanceof CryptoError ? e.code : "error");
        continue;
      }
      const value = base64urlDecode(payload.share);
      payload.share = "";
      if (payload.k !== manifest.k || payload.n !== manifest.n || payload.recoveryAuthPub !== manifest.recoveryAuthPub) {
        memzero(value);
        reject("payload_mismatch");
        continue;
      }
      accepted.push({ contactId, share: { index: a.index, value } });
    }
    const k = manifest.k;
    if (accepted.length < k) throw new CryptoError("SHAMIR_INSUFFICIENT_SHARES", "not enough valid approvals");
    for (const pick of combinations(accepted.length, k)) {
      const key = combineShares(
        pick.map((i) => accepted[i]!.share),
        k,
      );
      const pub = authPubOf(key);
      if (!constantTimeEqual(pub, expectedAuth)) {
        memzero(key);
        continue;
      }
      const base = pick.slice(0, k - 1).map((i) => accepted[i]!.share);
      for (let i = 0; i < accepted.length; i++) {
        if (pick.includes(i)) continue;
        const check = combineShares([...base, accepted[i]!.share], k);
        if (!constantTimeEqual(check, key)) {
          rejected.push({ contactId: accepted[i]!.contactId, index: accepted[i]!.share.index, reason: "invalid_share" });
        }
        memzero(check);
      }
      return { recoveryKey: key, usedIndices: pick.map((i) => accepted[i]!.share.index).sort((a, b) => a - b), rejected };
    }
    throw new CryptoError("RECOVERY_KEY_MISMATCH", "no combination of shares matches recoveryAuthPub");
  } finally {
    for (const s of accepted) memzero(s.share.value);
  }
}

// ---- setup ----

export interface RecoveryConfiguration {
  setupId: string;
  mode: RecoveryMode;
  k: number;
  n: number;
  waitHours: number;
  recoveryAuthPub: string;
  bundle: string;
  wrappedRecoveryKey: string;
  manifest: string;
  manifestSig: string;
  shares: Array<{ contactId: string; index: number; shareBlob: string; sig: string }>;
}

/** What the bundle of a setup holds: the codes' personal vault key, or a passwords space's root and identity. */
export type RecoveryScope =
  | { scope: "codes"; wrapKey: Uint8Array; vaultKey: Uint8Array; vaultKeyEpoch: number }
  | { scope: "passwords"; spaceId: string; root: Uint8Array; spaceIdentity: Identity };

/**
 * The whole configuration of a setup, signed by the codes identity. The caller has already required
 * every contact to be verified; contact i in the given order holds share i.
 */
export function setupRecovery(input: {
  identity: Identity;
  userId: string;
  mode: RecoveryMode;
  k: number;
  waitHours: number;
  verifiedContacts: readonly PublicIdentity[];
  createdAt: string;
  bundleOf: RecoveryScope;
}): RecoveryConfiguration {
  const { identity, userId, mode, k, waitHours, verifiedContacts, createdAt } = input;
  const n = verifiedContacts.length;
  checkRecoveryThreshold(mode, k, n);
  if (!isInt(waitHours) || waitHours < 0) throw new CryptoError("MANIFEST_INVALID", "invalid waitHours");
  const recoveryKey = newRecoveryKey();
  const setupIdBytes = newSetupId();
  const auth = recoveryAuthKeys(recoveryKey);
  const shares = splitSecret(recoveryKey, k, n);
  try {
    const setupId = base64urlEncode(setupIdBytes);
    const recoveryAuthPub = base64urlEncode(auth.publicKey);
    const of = input.bundleOf;
    let bundle: Uint8Array;
    let wrappedRecoveryKey: Uint8Array;
    if (of.scope === "codes") {
      bundle = sealRecoveryBundle(recoveryKey, { vaultKey: of.vaultKey, identity, vaultKeyEpoch: of.vaultKeyEpoch }, { userId, setupId: setupIdBytes });
      wrappedRecoveryKey = wrapRecoveryKey(of.wrapKey, recoveryKey, userId, setupIdBytes);
    } else {
      const bundleKey = recoveryWrapKey(recoveryKey);
      try {
        bundle = sealSpaceRecoveryBundle(bundleKey, of.root, of.spaceIdentity, { userId, spaceId: of.spaceId, setupId: setupIdBytes });
      } finally {
        memzero(bundleKey);
      }
      wrappedRecoveryKey = wrapRecoveryKey(of.root, recoveryKey, userId, setupIdBytes, of.spaceId);
    }
    const sealed = verifiedContacts.map((contact, i) => {
      const share = base64urlEncode(shares[i]!.value);
      const box = sealRecoveryShare({ identity, contact, payload: { schema: 1, setupId, userId, k, n, index: i + 1, share, recoveryAuthPub } });
      return { contactId: contact.userId, index: i + 1, shareBlob: base64urlEncode(box.shareBlob), sig: base64urlEncode(box.sig) };
    });
    const manifest: RecoveryManifest = {
      schema: 1,
      setupId,
      userId,
      mode,
      k,
      n,
      waitHours,
      recoveryAuthPub,
      contacts: verifiedContacts.map((c, i) => ({ contactId: c.userId, index: i + 1, fingerprint: base64urlEncode(identityFingerprint(c)) })),
      createdAt,
      ...(of.scope === "passwords" ? { scope: "passwords" as const, spaceId: of.spaceId } : {}),
    };
    const signed = signRecoveryManifest(identity, manifest);
    return {
      setupId,
      mode,
      k,
      n,
      waitHours,
      recoveryAuthPub,
      bundle: base64urlEncode(bundle),
      wrappedRecoveryKey: base64urlEncode(wrappedRecoveryKey),
      manifest: signed.manifest,
      manifestSig: base64urlEncode(signed.manifestSig),
      shares: sealed,
    };
  } finally {
    memzero(recoveryKey, auth.secretKey, ...shares.map((s) => s.value));
  }
}
