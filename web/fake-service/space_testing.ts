// A well-formed separated space whose keys the test holds, for the tests that call the space routes directly.
import {
  base64urlEncode,
  certifySpaceIdentity,
  kitWrapper,
  newIdentity,
  newRandomKey,
  newSpaceRoot,
  randomBytes,
  sealRootWrapper,
  signGrantRequest,
  signMembershipManifest,
  signSpaceMeta,
  signWrapperProof,
  spaceAuthKeys,
  utf8Encode,
  wrapSpaceIdentity,
  wrapSpaceVaultKey,
  type Identity,
} from "../src/sdk/crypto";
import { randomId } from "../src/sdk/api/random";
import { chainEntry } from "../src/sdk/passwords/space_meta";

export type TestSpace = ReturnType<typeof testSpace>;

/** Both wrappers share one auth key pair; the account's own identity certifies the space identity. */
export function testSpace(userId: string, codesIdentity: Identity) {
  const spaceId = randomId();
  const root = newSpaceRoot();
  const auth = spaceAuthKeys(root);
  const identity = newIdentity(1);
  const wrapper = kitWrapper(randomBytes(16));
  const vaultId = randomId();
  const meta = {
    userId,
    spaceId,
    mode: "separated" as const,
    spaceKeysVersion: 1,
    spaceAuthPub: base64urlEncode(auth.publicKey),
    pkX25519: base64urlEncode(identity.x25519PublicKey),
    pkEd25519: base64urlEncode(identity.ed25519PublicKey),
    identityVersion: 1,
  };
  const manifest = signMembershipManifest(identity, { vaultId, keyEpoch: 1, members: [{ userId, role: "owner", identityVersion: 1 }], prevManifestHash: null, signedBy: userId, vaultKind: "passwords" });
  const sealed = (kind: "password" | "kit", id: string) => ({
    wrapperId: id,
    wrapperKind: kind,
    spaceKeysVersion: 1,
    blob: base64urlEncode(sealRootWrapper(wrapper.wrapKey, root, { userId, spaceId, wrapperKind: kind, wrapperId: id, spaceKeysVersion: 1 })),
    wrapperAuthPub: base64urlEncode(wrapper.auth.publicKey),
  });
  const body: Record<string, unknown> = {
    spaceId,
    mode: "separated",
    spaceKdfVersion: 1,
    spaceSalt: base64urlEncode(randomBytes(16)),
    spaceAuthPub: meta.spaceAuthPub,
    metaSig: base64urlEncode(signSpaceMeta(auth.secretKey, meta)),
    pkX25519: meta.pkX25519,
    pkEd25519: meta.pkEd25519,
    identityVersion: 1,
    identityChain: [chainEntry(certifySpaceIdentity(codesIdentity, identity, userId, spaceId))],
    wrappedIdentity: base64urlEncode(wrapSpaceIdentity(root, identity, userId, spaceId)),
    wrappers: [sealed("password", "w_password"), sealed("kit", "w_kit")],
    personalVault: {
      vaultId,
      wrappedVaultKey: base64urlEncode(wrapSpaceVaultKey(root, newRandomKey(), { userId, spaceId, vaultId, keyEpoch: 1 })),
      manifest: base64urlEncode(utf8Encode(manifest.manifest)),
      manifestSig: base64urlEncode(manifest.manifestSig),
    },
  };
  return {
    spaceId,
    body,
    meta,
    auth,
    otherKey: spaceAuthKeys(newSpaceRoot()),
    proof: (nonce: string, wrapperId: string, secretKey = wrapper.auth.secretKey) => base64urlEncode(signWrapperProof(secretKey, userId, spaceId, wrapperId, nonce)),
    grant: (nonce: string, deviceId: string) => base64urlEncode(signGrantRequest(auth.secretKey, userId, spaceId, deviceId, nonce)),
  };
}
