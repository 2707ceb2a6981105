import { describe, expect, it } from "vitest";
import { lastBytes, lastVarint, ProtoWriter, readProtoFields } from "./protobuf";

describe("readProtoFields", () => {
  it("reads varints with full precision and skips fixed-width fields", () => {
    const data = Uint8Array.of(
      0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, // field 1: 2^70 - 1 in 10 bytes
      0x11, 1, 2, 3, 4, 5, 6, 7, 8, // field 2, fixed64
      0x1d, 1, 2, 3, 4, // field 3, fixed32
      0x22, 0x02, 0xaa, 0xbb, // field 4, bytes
      0x08, 0x05, // field 1 again
    );
    const f = readProtoFields(data);
    expect(f.map((x) => x.field)).toEqual([1, 4, 1]);
    expect(f[0]?.value).toBe(2n ** 70n - 1n);
    expect(lastVarint(f, 1)).toBe(5n);
    expect(lastBytes(f, 4)).toEqual(Uint8Array.of(0xaa, 0xbb));
    // A field of another wire type is not taken.
    expect(lastBytes(f, 1)).toBeUndefined();
  });

  it.each([
    [[0x08], "Truncated varint"],
    [[0x08, 0x80], "Truncated varint"],
    [[0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01], "Varint too long"],
    [[0x0a, 0x03, 0x01, 0x02], "Truncated length-delimited field"],
    [[0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01], "Truncated length-delimited field"],
    [[0x09, 1, 2, 3, 4, 5, 6, 7], "Truncated fixed64"],
    [[0x0d, 1, 2, 3], "Truncated fixed32"],
    [[0x02, 0x00], "Invalid field number"],
    [[0x0b], "Unsupported wire type"],
    [[0x0c], "Unsupported wire type"],
    [[0x0e], "Unsupported wire type"],
    [[0x0f], "Unsupported wire type"],
  ])("refuses %j: %s", (bytes, message) => {
    expect(() => readProtoFields(Uint8Array.from(bytes))).toThrow(expect.objectContaining({ code: "CORRUPT_PAYLOAD", message }));
  });

  it("writes negative values as 64-bit two's complement", () => {
    const data = new ProtoWriter().uint(5, -1n).finish();
    expect([...data]).toEqual([0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01]);
    expect(lastVarint(readProtoFields(data), 5)).toBe(2n ** 64n - 1n);
  });
});
