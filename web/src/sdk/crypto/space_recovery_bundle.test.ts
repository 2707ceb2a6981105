import { beforeAll, describe, expect, it } from "vitest";
import { BlobPurpose } from "./blob_purpose";
import { sealBlob } from "./envelope";
import { newIdentity } from "./identity";
import { initCrypto } from "./sodium";
import { openSpaceRecoveryBundle, sealSpaceRecoveryBundle } from "./space_recovery_bundle";

const key = new Uint8Array(32).fill(4);
const root = Uint8Array.from({ length: 32 }, (_, i) => i);
const setupId = new Uint8Array(16).fill(8);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("space recovery bundle", () => {
  beforeAll(initCrypto);

  it("gives back the root and the space identity, in its place only", () => {
    const id = newIdentity(2);
    const blob = sealSpaceRecoveryBundle(key, root, id, { userId: "u1", spaceId: "s1", setupId });
    expect(blob.length).toBe(31 + 96 + 16);
    const place = { userId: "u1", spaceId: "s1", setupId, identityVersion: 2 };
    expect(openSpaceRecoveryBundle(key, blob, place)).toEqual({ spaceRootKey: root, identity: id });
    for (const other of [{ ...place, setupId: new Uint8Array(16) }, { ...place, identityVersion: 3 }, { ...place, spaceId: "s2" }]) {
      expect(() => openSpaceRecoveryBundle(key, blob, other)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
  });

  it("refuses a bundle of the wrong length and a setup id that is not 16 bytes", () => {
    const context = ["tavimoro/recovery-bundle", "u1", setupId, "1", "passwords", "s1"];
    const blob = sealBlob(key, new Uint8Array(64), { purpose: BlobPurpose.RecoveryBundle, keyEpoch: 0, context });
    expect(() => openSpaceRecoveryBundle(key, blob, { userId: "u1", spaceId: "s1", setupId, identityVersion: 1 })).toThrow(
      err("PAYLOAD_MISMATCH", "space bundle has wrong length"),
    );
    expect(() => sealSpaceRecoveryBundle(key, root, newIdentity(), { userId: "u1", spaceId: "s1", setupId: new Uint8Array(8) })).toThrow(
      err("INVALID_INPUT", "setupId must be 16 bytes"),
    );
  });
});
