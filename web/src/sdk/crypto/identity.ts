import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { ed25519KeyPairFromSeed, ED25519_SEED_BYTES } from "./ed25519";
import { openBlob, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { memzero, randomBytes } from "./sodium";
import { x25519PublicKey } from "./x25519";

/** Secret; held in memory only while the session is unlocked. */
export interface Identity {
  identityVersion: number;
  x25519PublicKey: Uint8Array;
  x25519SecretKey: Uint8Array;
  ed25519PublicKey: Uint8Array;
  /** The 32-byte seed followed by the public key. */
  ed25519SecretKey: Uint8Array;
}

export interface PublicIdentity {
  userId: string;
  identityVersion: number;
  x25519PublicKey: Uint8Array;
  ed25519PublicKey: Uint8Array;
}

export const IDENTITY_SECRETS_BYTES = 64;

function checkVersion(identityVersion: number): void {
  if (!Number.isInteger(identityVersion) || identityVersion < 1 || identityVersion > 0xffffffff) {
    throw new CryptoError("INVALID_INPUT", "identityVersion must be >= 1");
  }
}

function build(identityVersion: number, x25519SecretKey: Uint8Array, seed: Uint8Array): Identity {
  let xPub: Uint8Array | undefined;
  try {
    xPub = x25519PublicKey(x25519SecretKey);
    const ed = ed25519KeyPairFromSeed(seed);
    return {
      identityVersion,
      x25519PublicKey: xPub,
      x25519SecretKey,
      ed25519PublicKey: ed.publicKey,
      ed25519SecretKey: ed.secretKey,
    };
  } catch (e) {
    memzero(x25519SecretKey);
    throw e;
  }
}

export function newIdentity(identityVersion = 1): Identity {
  checkVersion(identityVersion);
  const xSecret = randomBytes(32);
  const seed = randomBytes(ED25519_SEED_BYTES);
  try {
    return build(identityVersion, xSecret, seed);
  } finally {
    memzero(seed);
  }
}

export function publicIdentity(identity: Identity, userId: string): PublicIdentity {
  return {
    userId,
    identityVersion: identity.identityVersion,
    x25519PublicKey: identity.x25519PublicKey.slice(),
    ed25519PublicKey: identity.ed25519PublicKey.slice(),
  };
}

export function disposeIdentity(identity: Identity | null | undefined): void {
  if (!identity) return;
  memzero(identity.x25519SecretKey, identity.ed25519SecretKey);
}

/** X25519 secret key then Ed25519 seed: everything the identity is rebuilt from. */
export function identitySecrets(identity: Identity): Uint8Array {
  assertBytes(identity.x25519SecretKey, 32, "x25519 secret key");
  assertBytes(identity.ed25519SecretKey, 64, "ed25519SecretKey");
  const out = new Uint8Array(IDENTITY_SECRETS_BYTES);
  out.set(identity.x25519SecretKey, 0);
  out.set(identity.ed25519SecretKey.subarray(0, ED25519_SEED_BYTES), 32);
  return out;
}

export function identityFromSecrets(bytes: Uint8Array, identityVersion: number): Identity {
  assertBytes(bytes, IDENTITY_SECRETS_BYTES, "identity secrets");
  checkVersion(identityVersion);
  const xSecret = bytes.slice(0, 32);
  const seed = bytes.slice(32, 64);
  try {
    return build(identityVersion, xSecret, seed);
  } finally {
    memzero(seed);
  }
}

function identityContext(userId: string, identityVersion: number): ContextField[] {
  return ["tavimoro/identity", userId, contextInteger(identityVersion, UINT32_MAX)];
}

/** The identity secrets sealed under `key` with the caller's context (own and space identities). */
export function sealIdentity(key: Uint8Array, identity: Identity, context: readonly ContextField[]): Uint8Array {
  const secrets = identitySecrets(identity);
  try {
    return sealBlob(key, secrets, { purpose: BlobPurpose.WrappedIdentity, keyEpoch: 0, context });
  } finally {
    memzero(secrets);
  }
}

export function openIdentity(key: Uint8Array, blob: Uint8Array, context: readonly ContextField[], identityVersion: number): Identity {
  checkVersion(identityVersion);
  const secrets = openBlob(key, blob, { purpose: BlobPurpose.WrappedIdentity, context });
  try {
    if (secrets.length !== IDENTITY_SECRETS_BYTES) {
      throw new CryptoError("PAYLOAD_MISMATCH", "wrapped identity has wrong length");
    }
    return identityFromSecrets(secrets, identityVersion);
  } finally {
    memzero(secrets);
  }
}

export function wrapIdentity(wrapKey: Uint8Array, identity: Identity, userId: string): Uint8Array {
  return sealIdentity(wrapKey, identity, identityContext(userId, identity.identityVersion));
}

export function unwrapIdentity(wrapKey: Uint8Array, blob: Uint8Array, userId: string, identityVersion: number): Identity {
  checkVersion(identityVersion);
  return openIdentity(wrapKey, blob, identityContext(userId, identityVersion), identityVersion);
}
