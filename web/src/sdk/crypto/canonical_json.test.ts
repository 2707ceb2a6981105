import { describe, expect, it } from "vitest";
import { toHex, utf8Encode } from "./bytes";
import { canonicalJson, canonicalJsonBytes, parseJsonPlaintext } from "./canonical_json";

const invalid = (message: string) => expect.objectContaining({ code: "INVALID_INPUT", message });

function fromBits(hex: string): number {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt(`0x${hex}`));
  return view.getFloat64(0);
}

describe("canonical JSON numbers", () => {
  // RFC 8785 appendix B: IEEE 754 bit patterns and their canonical texts.
  it.each([
    ["0000000000000000", "0"],
    ["8000000000000000", "0"],
    ["0000000000000001", "5e-324"],
    ["8000000000000001", "-5e-324"],
    ["7fefffffffffffff", "1.7976931348623157e+308"],
    ["ffefffffffffffff", "-1.7976931348623157e+308"],
    ["4340000000000000", "9007199254740992"],
    ["c340000000000000", "-9007199254740992"],
    ["4430000000000000", "295147905179352830000"],
    ["44b52d02c7e14af5", "9.999999999999997e+22"],
    ["44b52d02c7e14af6", "1e+23"],
    ["44b52d02c7e14af7", "1.0000000000000001e+23"],
    ["444b1ae4d6e2ef4e", "999999999999999700000"],
    ["444b1ae4d6e2ef4f", "999999999999999900000"],
    ["444b1ae4d6e2ef50", "1e+21"],
    ["3eb0c6f7a0b5ed8c", "9.999999999999997e-7"],
    ["3eb0c6f7a0b5ed8d", "0.000001"],
    ["41b3de4355555553", "333333333.3333332"],
    ["41b3de4355555554", "333333333.33333325"],
    ["41b3de4355555555", "333333333.3333333"],
    ["41b3de4355555556", "333333333.3333334"],
    ["41b3de4355555557", "333333333.33333343"],
    ["becbf647612f3696", "-0.0000033333333333333333"],
    ["43143ff3c1cb0959", "1424953923781206.2"],
  ])("%s is written %s", (bits, text) => {
    expect(canonicalJson(fromBits(bits))).toBe(text);
  });

  it("writes 1.0 as 1 and small exponents as 1e-7", () => {
    expect(canonicalJson(1.0)).toBe("1");
    expect(canonicalJson(1e-7)).toBe("1e-7");
  });

  it.each([Number.NaN, Infinity, -Infinity, fromBits("7fffffffffffffff")])("refuses %s", (n) => {
    expect(() => canonicalJson({ n })).toThrow(invalid("non-finite number in JSON"));
  });
});

describe("canonical JSON structure", () => {
  it("sorts keys by UTF-16 code units (RFC 8785 section 3.2.3)", () => {
    const value = {
      "\u20ac": "Euro Sign",
      "\r": "Carriage Return",
      "\ufb33": "Hebrew Letter Dalet With Dagesh",
      "1": "One",
      "\ud83d\ude00": "Emoji: Grinning Face",
      "\u0080": "Control",
      "\u00f6": "Latin Small Letter O With Diaeresis",
    };
    expect(canonicalJson(value)).toBe(
      '{"\\r":"Carriage Return","1":"One","\u0080":"Control","ö":"Latin Small Letter O With Diaeresis",' +
        '"€":"Euro Sign","😀":"Emoji: Grinning Face","\ufb33":"Hebrew Letter Dalet With Dagesh"}',
    );
  });

  it("matches the RFC 8785 section 3.2.2 example byte for byte", () => {
    const input =
      '{"numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],' +
      ' "string": "\\u20ac$\\u000F\\u000aA\'\\u0042\\u0022\\u005c\\\\\\"\\/", "literals": [null, true, false]}';
    const expected =
      '{"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],' +
      '"string":"€$\\u000f\\nA\'B\\"\\\\\\\\\\"/"}';
    expect(canonicalJson(JSON.parse(input))).toBe(expected);
    expect(toHex(canonicalJsonBytes(JSON.parse(input)))).toBe(toHex(utf8Encode(expected)));
  });

  it("orders B, a, b and drops absent members, nested too", () => {
    expect(canonicalJson({ b: 1, a: { z: undefined, y: [true, null] }, B: "x" })).toBe('{"B":"x","a":{"y":[true,null]},"b":1}');
    expect(canonicalJson(Object.assign(Object.create(null) as object, { k: 1 }))).toBe('{"k":1}');
    expect(canonicalJson([])).toBe("[]");
    expect(canonicalJson({})).toBe("{}");
  });

  it.each([
    ['"', '"\\""'],
    ["\\", '"\\\\"'],
    ["\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'],
    ["\u0000\u0001\u001f", '"\\u0000\\u0001\\u001f"'],
    ["\ud800", '"\\ud800"'],
    ["a\udfffb", '"a\\udfffb"'],
    ["/\u2028\u2029\u007f", '"/\u2028\u2029\u007f"'],
    ["😀", '"😀"'],
  ])("escapes %j as %s", (s, text) => {
    expect(canonicalJson(s)).toBe(text);
  });
});

describe("canonical JSON refuses what is not plain JSON", () => {
  class Point {
    x = 1;
  }
  const sparse: unknown[] = [1];
  sparse[2] = 3;
  it.each([
    ["a byte array", { k: new Uint8Array(2) }, "unsupported JSON type: Uint8Array"],
    ["a date", { k: new Date(0) }, "unsupported JSON type: Date"],
    ["a map", new Map(), "unsupported JSON type: Map"],
    ["a set", [new Set()], "unsupported JSON type: Set"],
    ["a class instance", { p: new Point() }, "unsupported JSON type: Point"],
    ["a big integer", { n: 1n }, "unsupported JSON type: bigint"],
    ["a function", { f: () => 1 }, "unsupported JSON type: function"],
    ["a symbol", [Symbol("s")], "unsupported JSON type: symbol"],
    ["an absent array element", [1, undefined], "unsupported JSON type: undefined"],
    ["an array hole", sparse, "unsupported JSON type: undefined"],
    ["undefined itself", undefined, "unsupported JSON type: undefined"],
  ])("%s", (_name, value, message) => {
    expect(() => canonicalJson(value)).toThrow(invalid(message));
  });

  it("refuses a cycle instead of overflowing the stack, but allows shared subtrees", () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(() => canonicalJson(loop)).toThrow(invalid("cyclic value in JSON"));
    const shared = { v: 1 };
    expect(canonicalJson([shared, shared])).toBe('[{"v":1},{"v":1}]');
  });
});

describe("parseJsonPlaintext", () => {
  const mismatch = expect.objectContaining({ code: "PAYLOAD_MISMATCH", message: "plaintext is not valid JSON" });

  it("parses UTF-8 JSON", () => {
    expect(parseJsonPlaintext(utf8Encode('{"a":["é",1]}'))).toEqual({ a: ["é", 1] });
  });

  it.each([
    ["invalid UTF-8", new Uint8Array([0x7b, 0xff, 0x7d])],
    ["not JSON", utf8Encode("{a:1}")],
    ["empty", new Uint8Array(0)],
    ["a leading byte-order mark", new Uint8Array([0xef, 0xbb, 0xbf, 0x7b, 0x7d])],
  ])("refuses %s", (_name, bytes) => {
    expect(() => parseJsonPlaintext(bytes)).toThrow(mismatch);
  });
});
