import { beforeAll, describe, expect, it } from "vitest";
import { BlobPurpose } from "./blob_purpose";
import { canonicalJsonBytes } from "./canonical_json";
import { utf8Encode } from "./bytes";
import { sealBlob } from "./envelope";
import {
  decryptFolder,
  decryptItem,
  decryptTrustedIdentity,
  encryptFolder,
  encryptItem,
  encryptTrustedIdentity,
  type ItemContext,
} from "./records";
import { padRecord } from "./padding";
import { initCrypto } from "./sodium";

const vaultKey = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
const at: ItemContext = { vaultId: "vAuLt", itemId: "iTeM", itemVersion: 5, keyEpoch: 2 };
const folderAt = { vaultId: "vAuLt", folderId: "iTeM", itemVersion: 5, keyEpoch: 2 };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

/** Seals an arbitrary plaintext exactly where an item would live. */
function sealAsItem(plaintext: Uint8Array): Uint8Array {
  return sealBlob(vaultKey, plaintext, {
    purpose: BlobPurpose.Item,
    keyEpoch: at.keyEpoch,
    context: ["tavimoro/item", at.vaultId, at.itemId, String(at.itemVersion), String(at.keyEpoch)],
  });
}

describe("record encryption", () => {
  beforeAll(initCrypto);

  it("round-trips each kind with its purpose and epoch in the header", () => {
    const item = { schema: 1, issuer: "Ejemplo", secret: "JBSWY3DPEHPK3PXP", digits: 6 };
    const kinds = [
      [encryptItem(vaultKey, at, item), BlobPurpose.Item, () => decryptItem(vaultKey, at, encryptItem(vaultKey, at, item))],
      [encryptFolder(vaultKey, folderAt, item), BlobPurpose.FolderRecord, () => decryptFolder(vaultKey, folderAt, encryptFolder(vaultKey, folderAt, item))],
      [
        encryptTrustedIdentity(vaultKey, at, item),
        BlobPurpose.TrustedIdentity,
        () => decryptTrustedIdentity(vaultKey, at, encryptTrustedIdentity(vaultKey, at, item)),
      ],
    ] as const;
    for (const [blob, purpose, roundTrip] of kinds) {
      expect(blob[2]).toBe(purpose);
      expect([...blob.subarray(3, 7)]).toEqual([0, 0, 0, 2]);
      expect(roundTrip()).toEqual({ status: "ok", item });
    }
  });

  it("seals the padded canonical JSON: 255 bytes fill one block, 256 bytes take two", () => {
    const sized = (n: number) => {
      const record = { schema: 1, pad: "" };
      record.pad = "x".repeat(n - canonicalJsonBytes(record).length);
      expect(canonicalJsonBytes(record)).toHaveLength(n);
      return record;
    };
    expect(encryptItem(vaultKey, at, sized(255))).toHaveLength(31 + 256 + 16);
    expect(encryptItem(vaultKey, at, sized(256))).toHaveLength(31 + 512 + 16);
    // The sealed plaintext is the canonical form, so key order does not matter.
    const blob = sealAsItem(padRecord(utf8Encode('{"a":1,"schema":2}')));
    expect(decryptItem(vaultKey, at, blob)).toEqual({ status: "ok", item: { schema: 2, a: 1 } });
  });

  it("binds the record to its place", () => {
    const blob = encryptItem(vaultKey, at, { schema: 1 });
    const elsewhere: Array<[string, () => unknown, string]> = [
      ["as a folder", () => decryptFolder(vaultKey, folderAt, blob), "WRONG_PURPOSE"],
      ["as a pinned identity", () => decryptTrustedIdentity(vaultKey, at, blob), "WRONG_PURPOSE"],
      ["at another itemVersion", () => decryptItem(vaultKey, { ...at, itemVersion: 6 }, blob), "AUTH_FAILED"],
      ["under another key epoch", () => decryptItem(vaultKey, { ...at, keyEpoch: 3 }, blob), "AUTH_FAILED"],
      ["in another vault", () => decryptItem(vaultKey, { ...at, vaultId: "other" }, blob), "AUTH_FAILED"],
      ["as another item", () => decryptItem(vaultKey, { ...at, itemId: "other" }, blob), "AUTH_FAILED"],
    ];
    for (const [name, attempt, code] of elsewhere) expect(attempt, name).toThrow(expect.objectContaining({ code }));
  });

  it("accepts 64-bit item versions given as big integers", () => {
    const big = { ...at, itemVersion: 18446744073709551615n };
    expect(decryptItem(vaultKey, big, encryptItem(vaultKey, big, { schema: 1 }))).toEqual({ status: "ok", item: { schema: 1 } });
    expect(() => encryptItem(vaultKey, { ...at, itemVersion: -1 }, { schema: 1 })).toThrow(
      err("INVALID_INPUT", "integer context field out of range"),
    );
    expect(() => encryptItem(vaultKey, { ...at, keyEpoch: 4294967296 }, { schema: 1 })).toThrow(
      err("INVALID_INPUT", "integer context field out of range"),
    );
  });

  it.each([
    ["item", (r: unknown) => encryptItem(vaultKey, at, r as never), "item.schema must be a positive integer"],
    ["folder", (r: unknown) => encryptFolder(vaultKey, folderAt, r as never), "folder.schema must be a positive integer"],
    ["pinned identity", (r: unknown) => encryptTrustedIdentity(vaultKey, at, r as never), "trusted identity schema must be a positive integer"],
  ])("refuses a %s without a positive integer schema", (_kind, encrypt, message) => {
    for (const record of [{}, { schema: 0 }, { schema: 1.5 }, { schema: "1" }, null]) {
      expect(() => encrypt(record)).toThrow(err("INVALID_INPUT", message));
    }
  });

  it("checks the vault key first", () => {
    expect(() => encryptItem(new Uint8Array(31), { ...at, itemVersion: -1 }, {} as never)).toThrow(
      err("INVALID_INPUT", "vaultKey must be 32 bytes"),
    );
    expect(() => decryptItem(new Uint8Array(0), at, new Uint8Array([2, 1]))).toThrow(err("INVALID_INPUT", "vaultKey must be 32 bytes"));
  });

  it.each([
    ["an array", "[1]", "item plaintext has no schema"],
    ["an object without schema", '{"a":1}', "item plaintext has no schema"],
    ["a text schema", '{"schema":"1"}', "item plaintext has no schema"],
    ["null", "null", "item plaintext has no schema"],
    ["not JSON", "{schema:1}", "plaintext is not valid JSON"],
  ])("refuses a plaintext that is %s", (_name, text, message) => {
    expect(() => decryptItem(vaultKey, at, sealAsItem(padRecord(utf8Encode(text))))).toThrow(err("PAYLOAD_MISMATCH", message));
  });

  it("refuses an unpadded plaintext and still decrypts a newer schema", () => {
    expect(() => decryptItem(vaultKey, at, sealAsItem(utf8Encode('{"schema":1}')))).toThrow(err("PAYLOAD_MISMATCH", "invalid padding"));
    const newer = sealAsItem(padRecord(utf8Encode('{"schema":99,"future":true}')));
    expect(decryptItem(vaultKey, at, newer)).toEqual({ status: "ok", item: { schema: 99, future: true } });
  });
});

describe("records from a newer client", () => {
  beforeAll(initCrypto);

  it.each([
    ["format 2", 2, 1],
    ["algorithm 2", 1, 2],
    ["format 7 and algorithm 9", 7, 9],
  ])("%s is reported as needing an update and left untouched", (_name, formatVersion, algId) => {
    const blob = encryptItem(vaultKey, at, { schema: 1 });
    blob[0] = formatVersion;
    blob[1] = algId;
    const before = blob.slice();
    expect(decryptItem(vaultKey, at, blob)).toEqual({ status: "needs-update", formatVersion, algId });
    expect(decryptFolder(vaultKey, folderAt, blob)).toEqual({ status: "needs-update", formatVersion, algId });
    expect(decryptTrustedIdentity(vaultKey, at, blob)).toEqual({ status: "needs-update", formatVersion, algId });
    expect(blob).toEqual(before);
  });

  it("a newer format that is shorter than ours is still a newer format", () => {
    expect(decryptItem(vaultKey, at, new Uint8Array([2, 1]))).toEqual({ status: "needs-update", formatVersion: 2, algId: 1 });
  });

  it("fragments too short to carry a version are errors, not updates", () => {
    expect(() => decryptItem(vaultKey, at, new Uint8Array([1]))).toThrow(err("MALFORMED_BLOB", "blob too short"));
    expect(() => decryptItem(vaultKey, at, new Uint8Array(0))).toThrow(err("MALFORMED_BLOB", "empty blob"));
  });
});
