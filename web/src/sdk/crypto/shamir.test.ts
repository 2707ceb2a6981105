import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { combineShares, evaluateShares, gfInv, gfMul, splitSecret, type Share } from "./shamir";
import { initCrypto, randomBytes } from "./sodium";

const PEER = fileURLToPath(new URL("./fixtures/shamir_peer.py", import.meta.url));
function peer<T>(request: unknown): T {
  return JSON.parse(execFileSync("/usr/bin/python3", [PEER], { input: JSON.stringify(request) }).toString()) as T;
}

/** Every k-subset of 0..n-1, in lexicographic order. */
function subsets(n: number, k: number): number[][] {
  if (k === 0) return [[]];
  const out: number[][] = [];
  const walk = (start: number, acc: number[]) => {
    if (acc.length === k) return void out.push([...acc]);
    for (let i = start; i < n; i++) walk(i + 1, [...acc, i]);
  };
  walk(0, []);
  return out;
}

const fromHex = (hex: string) => Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
const share = (index: number, hex: string): Share => ({ index, value: fromHex(hex) });

describe("GF(2^8) with the AES polynomial", () => {
  it.each([
    // FIPS-197's worked products and the usual AES S-box inverses.
    ["57", "83", "c1"],
    ["57", "13", "fe"],
    ["57", "02", "ae"],
    ["80", "02", "1b"],
    ["ff", "ff", "13"],
    ["00", "a5", "00"],
    ["01", "a5", "a5"],
  ])("%s x %s = %s", (a, b, product) => {
    expect(gfMul(parseInt(a, 16), parseInt(b, 16))).toBe(parseInt(product, 16));
    expect(gfMul(parseInt(b, 16), parseInt(a, 16))).toBe(parseInt(product, 16));
  });

  it.each([
    [0x01, 0x01],
    [0x02, 0x8d],
    [0x03, 0xf6],
    [0x53, 0xca],
    [0xff, 0x1c],
  ])("the inverse of %i is %i", (a, inverse) => {
    expect(gfInv(a)).toBe(inverse);
  });

  it("every non-zero element times its inverse is 1", () => {
    for (let a = 1; a < 256; a++) expect(gfMul(a, gfInv(a))).toBe(1);
  });
});

describe("splitting and combining", () => {
  beforeAll(initCrypto);

  it("evaluates f(x) = s + c1 x + c2 x^2 at x = 1..n (worked by hand)", () => {
    // s = 53, c1 = 57: f(1) = 53^57, f(2) = 53^ae, f(3) = 53^(ae^57).
    expect(evaluateShares(fromHex("53"), [fromHex("57")], 3).map((s) => toHex(s.value))).toEqual(["04", "fd", "aa"]);
    // s = 00 01, c1 = 01 00, c2 = 01 01: f(2) = c1*2 + c2*4 = 02^04, 00^04 + 01.
    const shares = evaluateShares(fromHex("0001"), [fromHex("0100"), fromHex("0101")], 2);
    expect(shares.map((s) => [s.index, toHex(s.value)])).toEqual([
      [1, "0000"],
      [2, "0605"],
    ]);
    expect(toHex(combineShares([share(1, "04"), share(3, "aa")], 2))).toBe("53");
  });

  it("any k of the n shares rebuild the secret, for every k and n up to 7", () => {
    const secret = randomBytes(32);
    for (let n = 1; n <= 7; n++) {
      for (let k = 1; k <= n; k++) {
        const shares = splitSecret(secret, k, n);
        expect(shares.map((s) => s.index)).toEqual(Array.from({ length: n }, (_, i) => i + 1));
        for (const pick of subsets(n, k)) {
          const chosen = pick.map((i) => shares[i]!);
          expect(combineShares(chosen, k)).toEqual(secret);
          expect(combineShares([...chosen].reverse(), k)).toEqual(secret);
        }
      }
    }
  });

  it("k = 1 gives the secret itself as each share; 255 shares are allowed", () => {
    const secret = fromHex("deadbeef");
    expect(splitSecret(secret, 1, 3).map((s) => toHex(s.value))).toEqual(["deadbeef", "deadbeef", "deadbeef"]);
    const many = splitSecret(secret, 3, 255);
    expect(combineShares([many[0]!, many[127]!, many[254]!], 3)).toEqual(secret);
  });

  it("k - 1 shares leave every value of a secret byte equally likely", () => {
    // Fix k - 1 shares; over all 256 values of the missing share, each secret byte comes out exactly once.
    for (const fixed of [[share(1, "3c")], [share(2, "00"), share(5, "e1")]]) {
      const k = fixed.length + 1;
      const missing = k === 2 ? 3 : 7;
      const seen = new Set<string>();
      for (let v = 0; v < 256; v++) {
        seen.add(toHex(combineShares([...fixed, { index: missing, value: Uint8Array.of(v) }], k)));
      }
      expect(seen.size).toBe(256);
    }
    // And the other way: for any two secrets, the k - 1 = 1 share at x = 2 takes each value once over all c1.
    for (const s of [0x00, 0x9a]) {
      const values = new Set<number>();
      for (let c = 0; c < 256; c++) values.add(evaluateShares(Uint8Array.of(s), [Uint8Array.of(c)], 2)[1]!.value[0]!);
      expect(values.size).toBe(256);
    }
  });

  it("k - 1 shares do not rebuild the secret, and a changed share gives another secret", () => {
    const secret = randomBytes(16);
    const shares = splitSecret(secret, 3, 5);
    expect(() => combineShares(shares.slice(0, 2), 3)).toThrow(
      expect.objectContaining({ code: "SHAMIR_INSUFFICIENT_SHARES", message: "fewer shares than the threshold" }),
    );
    const altered = { index: shares[2]!.index, value: Uint8Array.from(shares[2]!.value) };
    altered.value[0] = altered.value[0]! ^ 1;
    expect(combineShares([shares[0]!, shares[1]!, altered], 3)).not.toEqual(secret);
  });

  it("agrees with an independent implementation both ways", () => {
    for (const [k, n] of [
      [1, 1],
      [2, 3],
      [3, 5],
      [7, 7],
    ] as const) {
      const secret = randomBytes(32);
      const ours = splitSecret(secret, k, n);
      const picked = ours.slice(n - k);
      expect(peer<string>({ op: "combine", shares: picked.map((s) => ({ index: s.index, value: toHex(s.value) })) })).toBe(
        toHex(secret),
      );
      const theirs = peer<Array<{ index: number; value: string }>>({ op: "split", secret: toHex(secret), k, n });
      expect(combineShares(theirs.slice(0, k).map((s) => share(s.index, s.value)), k)).toEqual(secret);
    }
  });

  it("refuses bad arguments with their codes and texts", () => {
    const good = splitSecret(fromHex("0102"), 2, 3);
    const cases: Array<[string, () => unknown, string, string]> = [
      ["empty secret", () => splitSecret(new Uint8Array(0), 1, 1), "INVALID_INPUT", "secret must not be empty"],
      ["secret not bytes", () => splitSecret("ab" as unknown as Uint8Array, 1, 1), "INVALID_INPUT", "secret must not be empty"],
      ["k = 0", () => splitSecret(fromHex("01"), 0, 2), "INVALID_INPUT", "require 1 <= k <= n <= 255"],
      ["k > n", () => splitSecret(fromHex("01"), 3, 2), "INVALID_INPUT", "require 1 <= k <= n <= 255"],
      ["n = 256", () => splitSecret(fromHex("01"), 2, 256), "INVALID_INPUT", "require 1 <= k <= n <= 255"],
      ["fractional k", () => splitSecret(fromHex("01"), 1.5, 2), "INVALID_INPUT", "require 1 <= k <= n <= 255"],
      ["threshold 0", () => combineShares(good, 0), "INVALID_INPUT", "invalid threshold"],
      ["threshold not integer", () => combineShares(good, 2.5), "INVALID_INPUT", "invalid threshold"],
      ["too few", () => combineShares(good.slice(0, 1), 2), "SHAMIR_INSUFFICIENT_SHARES", "fewer shares than the threshold"],
      ["too many", () => combineShares(good, 2), "SHAMIR_TOO_MANY_SHARES", "pass exactly k shares"],
      ["index 0", () => combineShares([good[0]!, { ...good[1]!, index: 0 }], 2), "SHAMIR_INVALID_SHARE", "share index out of range"],
      ["index 256", () => combineShares([good[0]!, { ...good[1]!, index: 256 }], 2), "SHAMIR_INVALID_SHARE", "share index out of range"],
      ["index 1.5", () => combineShares([good[0]!, { ...good[1]!, index: 1.5 }], 2), "SHAMIR_INVALID_SHARE", "share index out of range"],
      ["shorter value", () => combineShares([good[0]!, share(2, "01")], 2), "SHAMIR_INVALID_SHARE", "share length mismatch"],
      ["empty values", () => combineShares([share(1, ""), share(2, "")], 2), "SHAMIR_INVALID_SHARE", "share length mismatch"],
      ["duplicate index", () => combineShares([good[0]!, { ...good[1]!, index: 1 }], 2), "SHAMIR_DUPLICATE_INDEX", "duplicate share index"],
    ];
    for (const [name, run, code, message] of cases) {
      expect(run, name).toThrow(expect.objectContaining({ name: "CryptoError", code, message }));
    }
  });
});
