import { beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode } from "./base64url";
import { ed25519Sign } from "./ed25519";
import { newIdentity, type Identity } from "./identity";
import { initCrypto } from "./sodium";
import {
  certifySpaceIdentity,
  rotateSpaceIdentity,
  spaceIdentityRotation,
  verifySpaceIdentityChain,
  type SpaceIdentityLink,
} from "./space_identity_chain";

const err = (code: string, message: string) => expect.objectContaining({ code, message });
let codes: Identity;
let v1: Identity;
let chain: SpaceIdentityLink[];
let last: Identity;

describe("space identity chain", () => {
  beforeAll(async () => {
    await initCrypto();
    codes = newIdentity();
    v1 = newIdentity();
    const r2 = rotateSpaceIdentity(v1, "u1", "s1");
    const r3 = rotateSpaceIdentity(r2.identity, "u1", "s1");
    chain = [certifySpaceIdentity(codes, v1, "u1", "s1"), r2.link, r3.link];
    last = r3.identity;
  });

  it("gives the last link of a cross-certified chain", () => {
    expect(verifySpaceIdentityChain(codes.ed25519PublicKey, "u1", "s1", chain)).toEqual({
      userId: "u1",
      identityVersion: 3,
      x25519PublicKey: last.x25519PublicKey,
      ed25519PublicKey: last.ed25519PublicKey,
    });
    expect(verifySpaceIdentityChain(codes.ed25519PublicKey, "u1", "s1", chain.slice(0, 1)).identityVersion).toBe(1);
  });

  it("refuses a second link with the same version even when its signature is valid", () => {
    const same = newIdentity(1);
    const message = spaceIdentityRotation("u1", "s1", 1, 1, same.x25519PublicKey, same.ed25519PublicKey);
    const link: SpaceIdentityLink = {
      identityVersion: 1,
      x25519PublicKey: base64urlEncode(same.x25519PublicKey),
      ed25519PublicKey: base64urlEncode(same.ed25519PublicKey),
      prevSig: base64urlEncode(ed25519Sign(v1.ed25519SecretKey, message)),
    };
    expect(() => verifySpaceIdentityChain(codes.ed25519PublicKey, "u1", "s1", [chain[0]!, link])).toThrow(
      err("SIGNATURE_INVALID", "space identity rotation not signed by the previous space identity"),
    );
  });

  it.each<[string, () => SpaceIdentityLink[], string, string]>([
    ["an empty chain", () => [], "INVALID_INPUT", "empty space identity chain"],
    ["a genesis without codesSig", () => [{ ...chain[0]!, codesSig: undefined }], "SIGNATURE_INVALID", "space identity genesis not cross-certified"],
    ["a genesis certified by another codes identity", () => [certifySpaceIdentity(newIdentity(), v1, "u1", "s1")], "SIGNATURE_INVALID", "space identity genesis not cross-certified"],
    ["a genesis of another space", () => [certifySpaceIdentity(codes, v1, "u1", "s2")], "SIGNATURE_INVALID", "space identity genesis not cross-certified"],
    ["a genesis whose selfSig is the codesSig", () => [{ ...chain[0]!, selfSig: chain[0]!.codesSig }], "SIGNATURE_INVALID", "space identity genesis not cross-certified"],
    ["a rotation without prevSig", () => [chain[0]!, { ...chain[1]!, prevSig: undefined }], "SIGNATURE_INVALID", "space identity rotation not signed by the previous space identity"],
    ["a lower version", () => [chain[0]!, chain[2]!, { ...chain[1]! }], "SIGNATURE_INVALID", "space identity rotation signature invalid"],
    ["a rotation signed by someone else", () => [chain[0]!, rotateSpaceIdentity(newIdentity(), "u1", "s1").link], "SIGNATURE_INVALID", "space identity rotation signature invalid"],
    ["a link skipped", () => [chain[0]!, chain[2]!], "SIGNATURE_INVALID", "space identity rotation signature invalid"],
    ["a malformed prevSig", () => [chain[0]!, { ...chain[1]!, prevSig: "x" }], "SIGNATURE_INVALID", "space identity rotation signature invalid"],
  ])("refuses %s", (_name, make, code, message) => {
    expect(() => verifySpaceIdentityChain(codes.ed25519PublicKey, "u1", "s1", make())).toThrow(err(code, message));
  });
});
