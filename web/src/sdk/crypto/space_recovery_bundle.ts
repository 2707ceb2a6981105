import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { openBlob, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { identityFromSecrets, identitySecrets, type Identity } from "./identity";
import { memzero } from "./sodium";

export interface SpaceBundlePlace {
  userId: string;
  spaceId: string;
  /** 16 bytes. */
  setupId: Uint8Array;
}

function bundleContext(p: SpaceBundlePlace, identityVersion: number): ContextField[] {
  assertBytes(p.setupId, 16, "setupId");
  return ["tavimoro/recovery-bundle", p.userId, p.setupId, contextInteger(identityVersion, UINT32_MAX), "passwords", p.spaceId];
}

/** The root and the space identity's secrets, for social recovery of the space. */
export function sealSpaceRecoveryBundle(key: Uint8Array, root: Uint8Array, spaceIdentity: Identity, place: SpaceBundlePlace): Uint8Array {
  assertBytes(root, 32, "spaceRootKey");
  const context = bundleContext(place, spaceIdentity.identityVersion);
  const secrets = identitySecrets(spaceIdentity);
  const plain = new Uint8Array(96);
  plain.set(root);
  plain.set(secrets, 32);
  memzero(secrets);
  try {
    return sealBlob(key, plain, { purpose: BlobPurpose.RecoveryBundle, keyEpoch: 0, context });
  } finally {
    memzero(plain);
  }
}

export function openSpaceRecoveryBundle(
  key: Uint8Array,
  blob: Uint8Array,
  place: SpaceBundlePlace & { identityVersion: number },
): { spaceRootKey: Uint8Array; identity: Identity } {
  const plain = openBlob(key, blob, { purpose: BlobPurpose.RecoveryBundle, context: bundleContext(place, place.identityVersion) });
  try {
    if (plain.length !== 96) throw new CryptoError("PAYLOAD_MISMATCH", "space bundle has wrong length");
    const identity = identityFromSecrets(plain.subarray(32), place.identityVersion);
    return { spaceRootKey: plain.slice(0, 32), identity };
  } finally {
    memzero(plain);
  }
}
