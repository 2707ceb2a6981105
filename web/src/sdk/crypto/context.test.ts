import { describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { contextInteger, encodeContext, UINT32_MAX } from "./context";

const invalid = (message: string) => expect.objectContaining({ code: "INVALID_INPUT", message });

describe("encodeContext", () => {
  it("prefixes each field with its byte length, no count or terminator", () => {
    expect(toHex(encodeContext(["ab", ""]))).toBe("000261620000");
    expect(toHex(encodeContext([]))).toBe("");
    expect(toHex(encodeContext(["é", new Uint8Array([0, 255])]))).toBe("0002c3a9000200ff");
    expect(toHex(encodeContext(["😀", "\ud800"]))).toBe("0004f09f98800003efbfbd");
  });

  it("keeps fields apart: moving a byte across a boundary changes the encoding", () => {
    expect(toHex(encodeContext(["ab", "c"]))).not.toBe(toHex(encodeContext(["a", "bc"])));
  });

  it("takes fields up to 65535 bytes", () => {
    expect(encodeContext([new Uint8Array(65535)])).toHaveLength(65537);
    expect(() => encodeContext([new Uint8Array(65536)])).toThrow(invalid("uint16 out of range"));
    expect(() => encodeContext(["x".repeat(65536)])).toThrow(invalid("uint16 out of range"));
    expect(encodeContext(["é".repeat(32767) + "x"])).toHaveLength(65537);
    expect(() => encodeContext(["é".repeat(32768)])).toThrow(invalid("uint16 out of range"));
    expect(() => encodeContext([42 as unknown as string])).toThrow(invalid("context field must be a string or Uint8Array"));
  });
});

describe("contextInteger", () => {
  it.each([
    [0, UINT32_MAX, "0"],
    [4294967295, UINT32_MAX, "4294967295"],
    [-0, undefined, "0"],
    [Number.MAX_SAFE_INTEGER, undefined, "9007199254740991"],
    [18446744073709551615n, undefined, "18446744073709551615"],
    [42n, 42, "42"],
  ])("writes %s (max %s) as %s", (n, max, text) => {
    expect(contextInteger(n, max)).toBe(text);
  });

  it.each([
    [4294967296, UINT32_MAX],
    [-1, UINT32_MAX],
    [1.5, UINT32_MAX],
    [-1n, undefined],
    [18446744073709551616n, undefined],
    [2 ** 53, undefined],
    [Number.NaN, undefined],
    ["7", undefined],
  ])("refuses %s (max %s)", (n, max) => {
    expect(() => contextInteger(n as number, max)).toThrow(invalid("integer context field out of range"));
  });
});
