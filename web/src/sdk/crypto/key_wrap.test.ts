import { beforeAll, describe, expect, it } from "vitest";
import { BlobPurpose } from "./blob_purpose";
import { sealBlob } from "./envelope";
import { unwrapKey32, unwrapVaultKey, wrapKey32, wrapVaultKey } from "./key_wrap";
import { initCrypto } from "./sodium";

const wrapKey = Uint8Array.from({ length: 32 }, (_, i) => 100 + i);
const vaultKey = Uint8Array.from({ length: 32 }, (_, i) => i);
const place = { userId: "u1", vaultId: "v1", keyEpoch: 3 };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("own copies of keys", () => {
  beforeAll(initCrypto);

  it("a vault key opens only for its user, vault and epoch", () => {
    const blob = wrapVaultKey(wrapKey, vaultKey, place);
    expect([blob[2], blob[3], blob[4], blob[5], blob[6]]).toEqual([BlobPurpose.WrappedSymmetricKey, 0, 0, 0, 0]);
    expect(unwrapVaultKey(wrapKey, blob, place)).toEqual(vaultKey);
    for (const other of [{ ...place, userId: "u2" }, { ...place, vaultId: "v2" }, { ...place, keyEpoch: 4 }]) {
      expect(() => unwrapVaultKey(wrapKey, blob, other)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
  });

  it("a key wrapped for one purpose does not open as another", () => {
    const blob = wrapKey32(wrapKey, vaultKey, ["ctx"], BlobPurpose.SpaceRootWrap);
    expect(unwrapKey32(wrapKey, blob, ["ctx"], BlobPurpose.SpaceRootWrap)).toEqual(vaultKey);
    expect(() => unwrapKey32(wrapKey, blob, ["ctx"])).toThrow(err("WRONG_PURPOSE", "blob purpose does not match"));
  });

  it.each([0, 31, 33, 64])("an unwrapped plaintext of %i bytes is refused", (n) => {
    const blob = sealBlob(wrapKey, new Uint8Array(n).fill(9), { purpose: BlobPurpose.WrappedSymmetricKey, keyEpoch: 0, context: ["ctx"] });
    expect(() => unwrapKey32(wrapKey, blob, ["ctx"])).toThrow(err("PAYLOAD_MISMATCH", "wrapped key has wrong length"));
  });

  it("wraps only 32-byte keys", () => {
    expect(() => wrapVaultKey(wrapKey, new Uint8Array(16), place)).toThrow(err("INVALID_INPUT", "vaultKey must be 32 bytes"));
    expect(() => wrapVaultKey(wrapKey, vaultKey, { ...place, keyEpoch: 2 ** 32 })).toThrow(err("INVALID_INPUT", "integer context field out of range"));
  });
});
