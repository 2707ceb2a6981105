import { describe, expect, it } from "vitest";
import { decodeBlobHeader, encodeBlobHeader, peekBlobPurpose, peekBlobVersion, type BlobHeader } from "./blob_header";
import { BlobPurpose } from "./blob_purpose";
import { toHex } from "./bytes";

const nonce = Uint8Array.from({ length: 24 }, (_, i) => 0xc0 + i);
const base: BlobHeader = { formatVersion: 1, algId: 1, purpose: BlobPurpose.FolderRecord, keyEpoch: 0x01020304, nonce };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

/** A header followed by a fake tag, long enough to be decoded. */
function blob(header: Uint8Array, extra = 16): Uint8Array {
  const out = new Uint8Array(header.length + extra);
  out.set(header);
  return out;
}

describe("encodeBlobHeader", () => {
  it("lays out version, algorithm, purpose, big-endian epoch and nonce in 31 bytes", () => {
    const h = encodeBlobHeader(base);
    expect(h).toHaveLength(31);
    expect(toHex(h)).toBe("01010b01020304" + toHex(nonce));
  });

  it("decodes what it encodes, up to the largest epoch", () => {
    for (const keyEpoch of [0, 1, 4294967295]) {
      const decoded = decodeBlobHeader(blob(encodeBlobHeader({ ...base, keyEpoch })));
      expect(decoded).toEqual({ ...base, keyEpoch });
    }
  });

  // Checked in this order.
  it.each([
    [{ formatVersion: 2, algId: 2, purpose: 10 }, "UNSUPPORTED_FORMAT", "cannot encode unknown formatVersion"],
    [{ algId: 2, purpose: 10 }, "UNSUPPORTED_ALGORITHM", "cannot encode unknown algId"],
    [{ purpose: 10, keyEpoch: -1 }, "INVALID_INPUT", "unknown purpose"],
    [{ purpose: 0 }, "INVALID_INPUT", "unknown purpose"],
    [{ purpose: 18 }, "INVALID_INPUT", "unknown purpose"],
    [{ keyEpoch: 4294967296, nonce: new Uint8Array(3) }, "INVALID_INPUT", "keyEpoch must be a uint32"],
    [{ keyEpoch: 1.5 }, "INVALID_INPUT", "keyEpoch must be a uint32"],
    [{ nonce: new Uint8Array(23) }, "INVALID_INPUT", "nonce must be 24 bytes"],
    [{ nonce: "n".repeat(24) }, "INVALID_INPUT", "nonce must be a Uint8Array"],
  ])("refuses %j", (change, code, message) => {
    expect(() => encodeBlobHeader({ ...base, ...(change as Partial<BlobHeader>) })).toThrow(err(code, message));
  });
});

describe("decodeBlobHeader", () => {
  const good = blob(encodeBlobHeader(base));
  const withByte = (at: number, value: number, length = good.length) => {
    const b = new Uint8Array(length);
    b.set(good.subarray(0, length));
    b[at] = value;
    return b;
  };

  // Checked in this order: a newer format is reported as such even when it is short.
  it.each([
    ["not bytes", "01" as unknown as Uint8Array, "INVALID_INPUT", "blob must be a Uint8Array"],
    ["empty", new Uint8Array(0), "MALFORMED_BLOB", "empty blob"],
    ["format 2, one byte", new Uint8Array([2]), "UNSUPPORTED_FORMAT", "unknown blob formatVersion"],
    ["format 0", withByte(0, 0), "UNSUPPORTED_FORMAT", "unknown blob formatVersion"],
    ["format 2, full length", withByte(0, 2), "UNSUPPORTED_FORMAT", "unknown blob formatVersion"],
    ["46 bytes", good.subarray(0, 46), "MALFORMED_BLOB", "blob too short"],
    ["46 bytes with algorithm 2", withByte(1, 2, 46), "MALFORMED_BLOB", "blob too short"],
    ["algorithm 2", withByte(1, 2), "UNSUPPORTED_ALGORITHM", "unknown blob algId"],
    ["algorithm 2 and purpose 10", withByte(2, 10).map((v, i) => (i === 1 ? 2 : v)), "UNSUPPORTED_ALGORITHM", "unknown blob algId"],
    ["purpose 10", withByte(2, 10), "MALFORMED_BLOB", "unknown purpose"],
    ["purpose 0", withByte(2, 0), "MALFORMED_BLOB", "unknown purpose"],
    ["purpose 255", withByte(2, 255), "MALFORMED_BLOB", "unknown purpose"],
  ])("refuses %s", (_name, input, code, message) => {
    expect(() => decodeBlobHeader(input)).toThrow(err(code, message));
  });

  it("accepts the 47-byte minimum and hands back a nonce copy", () => {
    const h = decodeBlobHeader(good);
    expect(good).toHaveLength(47);
    h.nonce.fill(0);
    expect(decodeBlobHeader(good).nonce).toEqual(nonce);
  });
});

describe("peeking", () => {
  it.each([
    [new Uint8Array(0), undefined, undefined],
    [new Uint8Array([1]), undefined, undefined],
    [new Uint8Array([1, 1]), { formatVersion: 1, algId: 1, supported: true }, undefined],
    [new Uint8Array([1, 1, 13]), { formatVersion: 1, algId: 1, supported: true }, 13],
    [new Uint8Array([1, 2, 10]), { formatVersion: 1, algId: 2, supported: false }, 10],
    [new Uint8Array([2, 1, 1]), { formatVersion: 2, algId: 1, supported: false }, undefined],
  ])("%j", (input, version, purpose) => {
    expect(peekBlobVersion(input)).toEqual(version);
    expect(peekBlobPurpose(input)).toBe(purpose);
  });
});
