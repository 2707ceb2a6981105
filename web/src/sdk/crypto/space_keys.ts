import { base64urlDecode, base64urlEncode } from "./base64url";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes, isBytes, utf8Encode } from "./bytes";
import { contextInteger, encodeContext, UINT32_MAX, type ContextField } from "./context";
import { disposeEd25519KeyPair, ed25519KeyPairFromSeed, ed25519Sign, ed25519Verify, type Ed25519KeyPair } from "./ed25519";
import { openBlob, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { hkdf, sha256 } from "./hashes";
import { openIdentity, sealIdentity, type Identity } from "./identity";
import { unwrapKey32, wrapKey32 } from "./key_wrap";
import { padRecord, unpadRecord } from "./padding";
import { memzero, randomBytes } from "./sodium";

export const SPACE_LABELS = {
  auth: "tavimoro/v1/space-auth",
  wrapperAuth: "tavimoro/v1/space-wrapper-auth",
  passwordWrap: "tavimoro/v1/space-wrap",
  passkeyWrap: "tavimoro/v1/space-passkey-wrap",
  kitWrap: "tavimoro/v1/space-kit/wrap",
  prf: "tavimoro/v1/space-prf",
  meta: "tavimoro/v1/space-meta",
  wrapperProof: "tavimoro/v1/space-wrapper-proof",
  grant: "tavimoro/v1/space-grant",
} as const;

export const WRAPPER_KINDS = ["primary", "password", "passkey", "kit", "kit-primary", "contacts-primary", "biometric"] as const;
export type WrapperKind = (typeof WRAPPER_KINDS)[number];
export type SpaceMode = "separated" | "combined";

export interface RootWrapperContext {
  userId: string;
  spaceId: string;
  wrapperKind: WrapperKind;
  wrapperId: string;
  spaceKeysVersion: number;
}

/** A wrapper's wrap key and the key pair that proves to the service the right to fetch it. */
export interface SpaceWrapper {
  wrapKey: Uint8Array;
  auth: Ed25519KeyPair;
}

/** The space's public record, as the service holds it (keys in base64url). */
export interface SpaceMeta {
  userId: string;
  spaceId: string;
  mode: SpaceMode;
  spaceKeysVersion: number;
  spaceAuthPub: string;
  pkX25519: string;
  pkEd25519: string;
  identityVersion: number;
}

const ROOT_PADDED_BYTES = 64;

export function checkWrapperKind(kind: unknown): asserts kind is WrapperKind {
  if (!(WRAPPER_KINDS as readonly unknown[]).includes(kind)) throw new CryptoError("INVALID_INPUT", "unknown wrapperKind");
}

export function newSpaceRoot(): Uint8Array {
  return randomBytes(32);
}

function pairFrom(ikm: Uint8Array, label: string): Ed25519KeyPair {
  const seed = hkdf(ikm, label);
  try {
    return ed25519KeyPairFromSeed(seed);
  } finally {
    memzero(seed);
  }
}

export function spaceAuthKeys(root: Uint8Array): Ed25519KeyPair {
  assertBytes(root, 32, "spaceRootKey");
  return pairFrom(root, SPACE_LABELS.auth);
}

export function wrapperAuthKeys(secret: Uint8Array): Ed25519KeyPair {
  if (!isBytes(secret) || (secret.length !== 16 && secret.length !== 32)) {
    throw new CryptoError("INVALID_INPUT", "wrapperSecret must be 16 or 32 bytes");
  }
  return pairFrom(secret, SPACE_LABELS.wrapperAuth);
}

function wrapper(secret: Uint8Array, label: string): SpaceWrapper {
  const auth = wrapperAuthKeys(secret);
  return { wrapKey: hkdf(secret, label), auth };
}

/** From the Argon2id hash of the space password (version 1, the space's own salt). */
export function passwordWrapper(passwordKey: Uint8Array): SpaceWrapper {
  assertBytes(passwordKey, 32, "passwordKey");
  return wrapper(passwordKey, SPACE_LABELS.passwordWrap);
}

export function passkeyWrapper(prfOutput: Uint8Array): SpaceWrapper {
  assertBytes(prfOutput, 32, "prfOutput");
  return wrapper(prfOutput, SPACE_LABELS.passkeyWrap);
}

export function kitWrapper(spaceKitCode: Uint8Array): SpaceWrapper {
  assertBytes(spaceKitCode, 16, "spaceKitCode");
  return wrapper(spaceKitCode, SPACE_LABELS.kitWrap);
}

export function disposeSpaceWrapper(w: SpaceWrapper | null | undefined): void {
  if (!w) return;
  memzero(w.wrapKey);
  disposeEd25519KeyPair(w.auth);
}

export function spacePrfInput(): Uint8Array {
  return sha256(utf8Encode(SPACE_LABELS.prf));
}

/** Wrapper ids as written: a later root version gets its own id, so old wrappers stay apart. */
export function spaceWrapperId(kind: WrapperKind, options: { version?: number; migrationId?: string } = {}): string {
  checkWrapperKind(kind);
  const versioned = (base: string) => (options.version !== undefined && options.version > 1 ? `${base}_v${options.version}` : base);
  switch (kind) {
    case "primary":
      return versioned("primary");
    case "password":
      return versioned("w_password");
    case "kit":
      return versioned("w_kit");
    case "kit-primary":
      return versioned("kit-primary");
    case "passkey":
      return "w_pk_" + base64urlEncode(randomBytes(16)).slice(0, 16);
    case "contacts-primary":
      if (!options.migrationId) throw new CryptoError("INVALID_INPUT", "migrationId required");
      return "journal-" + options.migrationId;
    case "biometric":
      throw new CryptoError("INVALID_INPUT", "biometric unlock has no wrapper");
  }
}

function rootContext(c: RootWrapperContext): ContextField[] {
  checkWrapperKind(c.wrapperKind);
  return ["tavimoro/space-root", c.userId, c.spaceId, c.wrapperKind, c.wrapperId, contextInteger(c.spaceKeysVersion, UINT32_MAX)];
}

/** The root padded to 64 bytes, so every wrapper plaintext has the same length. */
export function sealRootWrapper(wrapKey: Uint8Array, root: Uint8Array, context: RootWrapperContext): Uint8Array {
  assertBytes(root, 32, "spaceRootKey");
  const ctx = rootContext(context);
  const padded = padRecord(root, ROOT_PADDED_BYTES);
  try {
    return sealBlob(wrapKey, padded, { purpose: BlobPurpose.SpaceRootWrap, keyEpoch: 0, context: ctx });
  } finally {
    memzero(padded);
  }
}

export function openRootWrapper(wrapKey: Uint8Array, blob: Uint8Array, context: RootWrapperContext, highestSeen = 0): Uint8Array {
  const ctx = rootContext(context);
  // An old wrapper the service replays is refused before it is decrypted.
  if (context.spaceKeysVersion < highestSeen) throw new CryptoError("KEY_EPOCH_REGRESSED", "spaceKeysVersion went backwards");
  const padded = openBlob(wrapKey, blob, { purpose: BlobPurpose.SpaceRootWrap, context: ctx });
  try {
    if (padded.length !== ROOT_PADDED_BYTES) throw new CryptoError("PAYLOAD_MISMATCH", "space root wrapper has wrong length");
    const root = unpadRecord(padded, ROOT_PADDED_BYTES);
    if (root.length !== 32) {
      memzero(root);
      throw new CryptoError("PAYLOAD_MISMATCH", "space root has wrong length");
    }
    return root;
  } finally {
    memzero(padded);
  }
}

/** A wrapper must belong to the root version META announces. */
export function checkWrapperVersion(wrapperVersion: number, metaVersion: number): void {
  if (wrapperVersion !== metaVersion) throw new CryptoError("KEY_EPOCH_REGRESSED", "wrapper version differs from META");
}

export interface SpaceVaultKeyPlace {
  userId: string;
  spaceId: string;
  vaultId: string;
  keyEpoch: number;
}

function spaceVaultKeyContext(p: SpaceVaultKeyPlace): ContextField[] {
  return ["tavimoro/space-vault-key", p.userId, p.spaceId, p.vaultId, contextInteger(p.keyEpoch, UINT32_MAX)];
}

export function wrapSpaceVaultKey(root: Uint8Array, vaultKey: Uint8Array, place: SpaceVaultKeyPlace): Uint8Array {
  assertBytes(root, 32, "spaceRootKey");
  return wrapKey32(root, vaultKey, spaceVaultKeyContext(place), BlobPurpose.WrappedSymmetricKey, "vaultKey");
}

export function unwrapSpaceVaultKey(root: Uint8Array, blob: Uint8Array, place: SpaceVaultKeyPlace): Uint8Array {
  assertBytes(root, 32, "spaceRootKey");
  return unwrapKey32(root, blob, spaceVaultKeyContext(place));
}

const spaceIdentityContext = (userId: string, spaceId: string, identityVersion: number): ContextField[] => [
  "tavimoro/space-identity",
  userId,
  spaceId,
  contextInteger(identityVersion, UINT32_MAX),
];

export function wrapSpaceIdentity(root: Uint8Array, identity: Identity, userId: string, spaceId: string): Uint8Array {
  assertBytes(root, 32, "spaceRootKey");
  return sealIdentity(root, identity, spaceIdentityContext(userId, spaceId, identity.identityVersion));
}

export function unwrapSpaceIdentity(root: Uint8Array, blob: Uint8Array, userId: string, spaceId: string, identityVersion: number): Identity {
  assertBytes(root, 32, "spaceRootKey");
  return openIdentity(root, blob, spaceIdentityContext(userId, spaceId, identityVersion), identityVersion);
}

function key32(text: string, name: string): Uint8Array {
  let bytes: Uint8Array;
  try {
    bytes = base64urlDecode(text);
  } catch {
    throw new CryptoError("INVALID_INPUT", `${name} must be base64url`);
  }
  assertBytes(bytes, 32, name);
  return bytes;
}

export function spaceMetaMessage(meta: SpaceMeta): Uint8Array {
  if (meta.mode !== "separated" && meta.mode !== "combined") throw new CryptoError("INVALID_INPUT", "unknown space mode");
  return encodeContext([
    SPACE_LABELS.meta,
    meta.userId,
    meta.spaceId,
    meta.mode,
    contextInteger(meta.spaceKeysVersion, UINT32_MAX),
    key32(meta.spaceAuthPub, "spaceAuthPub"),
    key32(meta.pkX25519, "pkX25519"),
    key32(meta.pkEd25519, "pkEd25519"),
    contextInteger(meta.identityVersion, UINT32_MAX),
  ]);
}

export function signSpaceMeta(spaceAuthSecretKey: Uint8Array, meta: SpaceMeta): Uint8Array {
  return ed25519Sign(spaceAuthSecretKey, spaceMetaMessage(meta));
}

/** Only the holder of the root can have signed META; an older META is a rollback. */
export function verifySpaceMeta(input: { meta: SpaceMeta; signature: Uint8Array; root: Uint8Array; minSpaceKeysVersion: number }): void {
  const { meta } = input;
  if (meta.spaceKeysVersion < input.minSpaceKeysVersion) throw new CryptoError("KEY_EPOCH_REGRESSED", "spaceKeysVersion went backwards");
  const auth = spaceAuthKeys(input.root);
  try {
    if (base64urlEncode(auth.publicKey) !== meta.spaceAuthPub) {
      throw new CryptoError("SIGNATURE_INVALID", "spaceAuthPub does not match the space root");
    }
    if (!ed25519Verify(auth.publicKey, spaceMetaMessage(meta), input.signature)) {
      throw new CryptoError("SIGNATURE_INVALID", "space META signature invalid");
    }
  } finally {
    disposeEd25519KeyPair(auth);
  }
}

function nonceBytes(nonce: string | Uint8Array): Uint8Array {
  if (isBytes(nonce)) return nonce;
  try {
    return base64urlDecode(nonce);
  } catch {
    throw new CryptoError("INVALID_INPUT", "nonce must be base64url");
  }
}

export function wrapperProofMessage(userId: string, spaceId: string, wrapperId: string, nonce: string | Uint8Array): Uint8Array {
  return encodeContext([SPACE_LABELS.wrapperProof, userId, spaceId, wrapperId, nonceBytes(nonce)]);
}

export function signWrapperProof(wrapperAuthSecretKey: Uint8Array, userId: string, spaceId: string, wrapperId: string, nonce: string | Uint8Array): Uint8Array {
  return ed25519Sign(wrapperAuthSecretKey, wrapperProofMessage(userId, spaceId, wrapperId, nonce));
}

export function grantMessage(userId: string, spaceId: string, deviceId: string, nonce: string | Uint8Array): Uint8Array {
  return encodeContext([SPACE_LABELS.grant, userId, spaceId, deviceId, nonceBytes(nonce)]);
}

export function signGrantRequest(spaceAuthSecretKey: Uint8Array, userId: string, spaceId: string, deviceId: string, nonce: string | Uint8Array): Uint8Array {
  return ed25519Sign(spaceAuthSecretKey, grantMessage(userId, spaceId, deviceId, nonce));
}
