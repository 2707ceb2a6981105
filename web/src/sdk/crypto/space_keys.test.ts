import { createHash, hkdfSync } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode } from "./base64url";
import { BlobPurpose } from "./blob_purpose";
import { encodeContext } from "./context";
import { ed25519KeyPairFromSeed, ed25519Verify } from "./ed25519";
import { openBlob, sealBlob } from "./envelope";
import { newIdentity } from "./identity";
import { padRecord } from "./padding";
import { initCrypto } from "./sodium";
import {
  checkWrapperVersion,
  grantMessage,
  kitWrapper,
  newSpaceRoot,
  openRootWrapper,
  passkeyWrapper,
  passwordWrapper,
  sealRootWrapper,
  signGrantRequest,
  signSpaceMeta,
  signWrapperProof,
  spaceAuthKeys,
  spacePrfInput,
  spaceWrapperId,
  unwrapSpaceIdentity,
  unwrapSpaceVaultKey,
  verifySpaceMeta,
  wrapperAuthKeys,
  wrapperProofMessage,
  wrapSpaceIdentity,
  wrapSpaceVaultKey,
  type RootWrapperContext,
  type SpaceMeta,
  type WrapperKind,
} from "./space_keys";

const hk = (ikm: Uint8Array, info: string) => new Uint8Array(hkdfSync("sha256", ikm, new Uint8Array(0), info, 32));
const err = (code: string, message: string) => expect.objectContaining({ code, message });
const root = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const wrapKey = Uint8Array.from({ length: 32 }, (_, i) => 77 - i);
const place: RootWrapperContext = { userId: "u1", spaceId: "s1", wrapperKind: "password", wrapperId: "w_password", spaceKeysVersion: 3 };

describe("passwords-space keys", () => {
  beforeAll(initCrypto);

  it("the space auth pair comes from the root through HKDF", () => {
    const pair = spaceAuthKeys(root);
    expect(pair.publicKey).toEqual(ed25519KeyPairFromSeed(hk(root, "tavimoro/v1/space-auth")).publicKey);
    expect(() => spaceAuthKeys(new Uint8Array(16))).toThrow(err("INVALID_INPUT", "spaceRootKey must be 32 bytes"));
  });

  it.each<[string, () => { wrapKey: Uint8Array; auth: { publicKey: Uint8Array } }, Uint8Array, string]>([
    ["password", () => passwordWrapper(new Uint8Array(32).fill(1)), new Uint8Array(32).fill(1), "tavimoro/v1/space-wrap"],
    ["passkey", () => passkeyWrapper(new Uint8Array(32).fill(2)), new Uint8Array(32).fill(2), "tavimoro/v1/space-passkey-wrap"],
    ["kit", () => kitWrapper(new Uint8Array(16).fill(3)), new Uint8Array(16).fill(3), "tavimoro/v1/space-kit/wrap"],
  ])("the %s wrapper's wrap key and auth key come from its secret", (_name, make, secret, label) => {
    const w = make();
    expect(w.wrapKey).toEqual(hk(secret, label));
    expect(w.auth.publicKey).toEqual(ed25519KeyPairFromSeed(hk(secret, "tavimoro/v1/space-wrapper-auth")).publicKey);
  });

  it("wrapper secrets are 16 or 32 bytes", () => {
    expect(wrapperAuthKeys(new Uint8Array(16)).publicKey).toHaveLength(32);
    for (const n of [0, 24, 33]) {
      expect(() => wrapperAuthKeys(new Uint8Array(n))).toThrow(err("INVALID_INPUT", "wrapperSecret must be 16 or 32 bytes"));
    }
    expect(() => passkeyWrapper(new Uint8Array(31))).toThrow(err("INVALID_INPUT", "prfOutput must be 32 bytes"));
    expect(() => kitWrapper(new Uint8Array(32))).toThrow(err("INVALID_INPUT", "spaceKitCode must be 16 bytes"));
    expect(Buffer.from(spacePrfInput())).toEqual(createHash("sha256").update("tavimoro/v1/space-prf").digest());
  });

  it("a root wrapper holds the root padded to 64 bytes", () => {
    const blob = sealRootWrapper(wrapKey, root, place);
    expect([blob[2], blob.length]).toEqual([BlobPurpose.SpaceRootWrap, 31 + 64 + 16]);
    const context = ["tavimoro/space-root", "u1", "s1", "password", "w_password", "3"];
    expect(openBlob(wrapKey, blob, { purpose: BlobPurpose.SpaceRootWrap, context })).toEqual(padRecord(root, 64));
    expect(openRootWrapper(wrapKey, blob, place, 3)).toEqual(root);
  });

  it("a wrapper for version 3 is refused under a highest-seen 4 before anything is decrypted", () => {
    // Not even an envelope: decrypting would have failed differently.
    expect(() => openRootWrapper(wrapKey, new Uint8Array(5), place, 4)).toThrow(err("KEY_EPOCH_REGRESSED", "spaceKeysVersion went backwards"));
  });

  it.each<[string, Partial<RootWrapperContext>]>([
    ["the kit wrapper's id", { wrapperId: "w_kit" }],
    ["another kind", { wrapperKind: "kit" }],
    ["another root version", { spaceKeysVersion: 4 }],
    ["another space", { spaceId: "s2" }],
  ])("a root sealed under w_password does not open with %s, even with the right key", (_name, change) => {
    const blob = sealRootWrapper(wrapKey, root, place);
    expect(() => openRootWrapper(wrapKey, blob, { ...place, ...change })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  it.each<[string, () => Uint8Array, string]>([
    ["an unpadded root", () => root, "space root wrapper has wrong length"],
    ["a padded 31-byte root", () => padRecord(root.subarray(1), 64), "space root has wrong length"],
    ["64 bytes without padding", () => new Uint8Array(64).fill(1), "invalid padding"],
  ])("refuses a wrapper holding %s", (_name, plain, message) => {
    const context = ["tavimoro/space-root", "u1", "s1", "password", "w_password", "3"];
    const blob = sealBlob(wrapKey, plain(), { purpose: BlobPurpose.SpaceRootWrap, keyEpoch: 0, context });
    expect(() => openRootWrapper(wrapKey, blob, place)).toThrow(err("PAYLOAD_MISMATCH", message));
  });

  it("refuses an unknown wrapper kind and a wrapper version other than META's", () => {
    expect(() => sealRootWrapper(wrapKey, root, { ...place, wrapperKind: "pin" as WrapperKind })).toThrow(err("INVALID_INPUT", "unknown wrapperKind"));
    expect(() => checkWrapperVersion(2, 2)).not.toThrow();
    expect(() => checkWrapperVersion(2, 3)).toThrow(err("KEY_EPOCH_REGRESSED", "wrapper version differs from META"));
  });

  it.each<[WrapperKind, object, RegExp]>([
    ["primary", {}, /^primary$/],
    ["primary", { version: 2 }, /^primary_v2$/],
    ["password", { version: 1 }, /^w_password$/],
    ["password", { version: 5 }, /^w_password_v5$/],
    ["kit", {}, /^w_kit$/],
    ["kit-primary", { version: 3 }, /^kit-primary_v3$/],
    ["passkey", {}, /^w_pk_[A-Za-z0-9_-]{16}$/],
    ["contacts-primary", { migrationId: "m9" }, /^journal-m9$/],
  ])("wrapper id of kind %s with %j", (kind, options, pattern) => {
    expect(spaceWrapperId(kind, options)).toMatch(pattern);
  });

  it("space vault keys and the space identity are wrapped under the root in their own places", () => {
    const vaultKey = newSpaceRoot();
    const vp = { userId: "u1", spaceId: "s1", vaultId: "pv", keyEpoch: 2 };
    const blob = wrapSpaceVaultKey(root, vaultKey, vp);
    expect(unwrapSpaceVaultKey(root, blob, vp)).toEqual(vaultKey);
    expect(() => unwrapSpaceVaultKey(root, blob, { ...vp, spaceId: "s2" })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    const id = newIdentity(2);
    const wrapped = wrapSpaceIdentity(root, id, "u1", "s1");
    expect(unwrapSpaceIdentity(root, wrapped, "u1", "s1", 2)).toEqual(id);
    expect(() => unwrapSpaceIdentity(root, wrapped, "u1", "s1", 1)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  describe("META", () => {
    const id = () => newIdentity();
    const metaFor = (r: Uint8Array, change: Partial<SpaceMeta> = {}): SpaceMeta => {
      const i = id();
      return {
        userId: "u1",
        spaceId: "s1",
        mode: "separated",
        spaceKeysVersion: 2,
        spaceAuthPub: base64urlEncode(spaceAuthKeys(r).publicKey),
        pkX25519: base64urlEncode(i.x25519PublicKey),
        pkEd25519: base64urlEncode(i.ed25519PublicKey),
        identityVersion: 1,
        ...change,
      };
    };

    it("verifies under the root that signed it", () => {
      const meta = metaFor(root);
      const signature = signSpaceMeta(spaceAuthKeys(root).secretKey, meta);
      expect(() => verifySpaceMeta({ meta, signature, root, minSpaceKeysVersion: 2 })).not.toThrow();
      expect(() => verifySpaceMeta({ meta: { ...meta, mode: "combined" }, signature, root, minSpaceKeysVersion: 0 })).toThrow(
        err("SIGNATURE_INVALID", "space META signature invalid"),
      );
    });

    it.each<[string, () => Parameters<typeof verifySpaceMeta>[0], string, string]>([
      ["an older spaceKeysVersion", () => ({ meta: metaFor(root), signature: new Uint8Array(64), root, minSpaceKeysVersion: 3 }), "KEY_EPOCH_REGRESSED", "spaceKeysVersion went backwards"],
      ["the auth key of another root, before the signature", () => ({ meta: metaFor(newSpaceRoot()), signature: new Uint8Array(64), root, minSpaceKeysVersion: 0 }), "SIGNATURE_INVALID", "spaceAuthPub does not match the space root"],
      ["an unknown mode", () => ({ meta: metaFor(root, { mode: "shared" as never }), signature: new Uint8Array(64), root, minSpaceKeysVersion: 0 }), "INVALID_INPUT", "unknown space mode"],
    ])("refuses %s", (_name, input, code, message) => {
      expect(() => verifySpaceMeta(input())).toThrow(err(code, message));
    });
  });

  it("wrapper proofs and grants sign the service's nonce bytes", () => {
    const nonce = base64urlEncode(Uint8Array.of(1, 2, 3, 250));
    const w = kitWrapper(new Uint8Array(16).fill(9));
    const proof = signWrapperProof(w.auth.secretKey, "u1", "s1", "w_kit", nonce);
    const expected = encodeContext(["tavimoro/v1/space-wrapper-proof", "u1", "s1", "w_kit", Uint8Array.of(1, 2, 3, 250)]);
    expect(wrapperProofMessage("u1", "s1", "w_kit", nonce)).toEqual(expected);
    expect(ed25519Verify(w.auth.publicKey, expected, proof)).toBe(true);
    const auth = spaceAuthKeys(root);
    const grant = signGrantRequest(auth.secretKey, "u1", "s1", "dev", nonce);
    expect(ed25519Verify(auth.publicKey, encodeContext(["tavimoro/v1/space-grant", "u1", "s1", "dev", Uint8Array.of(1, 2, 3, 250)]), grant)).toBe(true);
    expect(() => grantMessage("u1", "s1", "dev", "a=")).toThrow(err("INVALID_INPUT", "nonce must be base64url"));
  });
});
