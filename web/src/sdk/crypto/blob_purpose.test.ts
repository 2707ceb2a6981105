import { describe, expect, it } from "vitest";
import { BlobPurpose, isBlobPurpose } from "./blob_purpose";

describe("BlobPurpose", () => {
  it("pins the wire values, which other clients read", () => {
    expect(BlobPurpose).toEqual({
      Item: 1,
      WrappedSymmetricKey: 2,
      WrappedIdentity: 3,
      Export: 4,
      AuthBox: 5,
      RecoveryShare: 6,
      RecoveryApproval: 7,
      RecoveryBundle: 8,
      RecoveryKeyWrapped: 9,
      FolderRecord: 11,
      PasskeyWrappedWrapKey: 12,
      TrustedIdentity: 13,
      LoginItem: 14,
      SpaceRootWrap: 15,
      ShareLink: 16,
      AuditLabel: 17,
    });
  });

  it("knows exactly the assigned values", () => {
    const known = Array.from({ length: 256 }, (_, i) => i).filter((i) => isBlobPurpose(i));
    expect(known).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17]);
    expect(isBlobPurpose("1")).toBe(false);
  });
});
