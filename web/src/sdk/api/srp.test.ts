import * as cognitoLib from "amazon-cognito-identity-js";
import { describe, expect, it, vi } from "vitest";
import {
  SRP_G,
  SRP_K,
  SRP_N,
  bytesToBigInt,
  claimSignature,
  computeX,
  hexToBytes,
  modPow,
  newClientKey,
  newDeviceSecret,
  padHex,
  passwordAuthenticationKey,
  srpTimestamp,
} from "./srp";
import { base64Std, base64StdDecode } from "./random";

// The peer library's helper is untyped; only the members used here are described.
interface PeerBigInteger {
  toString(radix: number): string;
}
interface PeerHelper {
  smallAValue: PeerBigInteger;
  largeAValue: PeerBigInteger | undefined;
  k: PeerBigInteger;
  N: { constructor: new (hex: string, radix: number) => PeerBigInteger };
  padHex(n: PeerBigInteger): string;
  getLargeAValue(cb: (err: unknown, A: PeerBigInteger) => void): void;
  getPasswordAuthenticationKey(
    user: string,
    password: string,
    B: PeerBigInteger,
    salt: PeerBigInteger,
    cb: (err: unknown, key: Uint8Array) => void,
  ): void;
}
const Helper = (cognitoLib as unknown as { AuthenticationHelper: new (pool: string) => PeerHelper }).AuthenticationHelper;
const DateHelper = (cognitoLib as unknown as { DateHelper: new () => { getNowString(): string } }).DateHelper;

function peerKey(pool: string, a: bigint, user: string, password: string, B: bigint, salt: bigint) {
  const h = new Helper(pool);
  const Big = h.N.constructor;
  h.smallAValue = new Big(a.toString(16), 16);
  h.largeAValue = undefined;
  let A = "";
  h.getLargeAValue((_e, v) => (A = v.toString(16)));
  let key: Uint8Array | undefined;
  h.getPasswordAuthenticationKey(user, password, new Big(B.toString(16), 16), new Big(salt.toString(16), 16), (e, k) => {
    if (e) throw e;
    key = new Uint8Array(k);
  });
  return { A: BigInt("0x" + A), key: key!, k: BigInt("0x" + h.k.toString(16)), pad: (n: bigint) => h.padHex(new Big(n.toString(16), 16)) };
}

/** Deterministic bytes so a failing case can be replayed. */
function seeded(seed: number) {
  let s = seed >>> 0;
  return (n: number) => {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      out[i] = s >>> 24;
    }
    return out;
  };
}

describe("padHex", () => {
  it.each([
    [0x80n, "0080"], // even length, top bit set
    [0x800n, "0800"], // odd length beginning with 8: only the "0"
    [0x7fn, "7f"],
    [0xabcn, "0abc"],
    [0xffn, "00ff"],
    [0n, "00"],
  ])("%s → %s", (n, hex) => {
    expect(padHex(n)).toBe(hex);
  });

  it("matches the peer library on values of many sizes", () => {
    const { pad } = peerKey("p", 1n, "u", "x", 1n, 1n);
    const rnd = seeded(7);
    for (let i = 0; i < 40; i++) {
      const n = bytesToBigInt(rnd(1 + ((i * 37) % 384)));
      expect(padHex(n)).toBe(pad(n));
    }
  });
});

describe("SRP maths against amazon-cognito-identity-js", () => {
  it("k and A agree", () => {
    const key = newClientKey(seeded(1));
    const peer = peerKey("PoolA", key.a, "user", "pw", 5n, 5n);
    expect(SRP_K).toBe(peer.k);
    expect(key.A).toBe(peer.A);
  });

  it.each([1, 2, 3, 4])("the session key agrees for seed %i", (seed) => {
    const rnd = seeded(seed);
    const key = newClientKey(rnd);
    // A realistic B: k·v + g^b for a verifier of the same password.
    const salt = bytesToBigInt(rnd(16));
    const pool = "eu-west-1_Ab12Cd".split("_")[1]!;
    const user = "5f0e1c2a-7b3d-4e8f-9a10-" + seed;
    const password = "dGhpcyBpcyBhbiBhdXRoIGtleQ";
    const v = modPow(SRP_G, computeX(salt, pool, user, password), SRP_N);
    const B = (SRP_K * v + modPow(SRP_G, bytesToBigInt(rnd(32)), SRP_N)) % SRP_N;
    const ours = passwordAuthenticationKey({ key, B, salt, poolName: pool, userName: user, password });
    expect(ours).toEqual(peerKey(pool, key.a, user, password, B, salt).key);
  });

  it("refuses B ≡ 0 mod N", () => {
    const key = newClientKey(seeded(9));
    expect(() => passwordAuthenticationKey({ key, B: SRP_N, salt: 1n, poolName: "p", userName: "u", password: "x" })).toThrow(
      "SRP: invalid B",
    );
  });

  it("the device verifier is g^x over group key, device key and the random password", () => {
    const rnd = seeded(11);
    const secret = newDeviceSecret("-gRoUp", "eu-west-1_dev", rnd);
    const salt = bytesToBigInt(base64StdDecode(secret.salt));
    const x = computeX(salt, "-gRoUp", "eu-west-1_dev", secret.devicePassword);
    expect(bytesToBigInt(base64StdDecode(secret.passwordVerifier))).toBe(modPow(SRP_G, x, SRP_N));
    expect(base64StdDecode(secret.devicePassword)).toHaveLength(40);
    // Verifier bytes are pad(v): a leading zero byte exactly when the top bit is set.
    const vBytes = base64StdDecode(secret.passwordVerifier);
    expect(base64Std(hexToBytes(padHex(bytesToBigInt(vBytes))))).toBe(secret.passwordVerifier);
  });
});

describe("srpTimestamp", () => {
  it.each([
    [Date.UTC(2026, 11, 5, 9, 5, 3), "Sat Dec 5 09:05:03 UTC 2026"],
    [Date.UTC(2024, 1, 29, 23, 59, 59), "Thu Feb 29 23:59:59 UTC 2024"],
    [Date.UTC(2027, 0, 1, 0, 0, 0), "Fri Jan 1 00:00:00 UTC 2027"],
  ])("%s → %s", (ms, text) => {
    expect(srpTimestamp(ms)).toBe(text);
  });

  it.each([Date.UTC(2026, 2, 8, 7, 6, 5), Date.UTC(2031, 9, 31, 12, 0, 9)])("equals the peer library's text at %s", (ms) => {
    vi.useFakeTimers({ now: ms, toFake: ["Date"] });
    try {
      expect(srpTimestamp(Date.now())).toBe(new DateHelper().getNowString());
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("claimSignature", () => {
  it("is HMAC-SHA256 over pool, user id, secret block and timestamp, standard base64", () => {
    const sig = claimSignature(new Uint8Array(16).fill(1), "Ab12", "user", new Uint8Array([1, 2, 3]), "Sat Dec 5 09:05:03 UTC 2026");
    expect(sig).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(sig).not.toBe(claimSignature(new Uint8Array(16).fill(1), "Ab12", "user", new Uint8Array([1, 2, 4]), "Sat Dec 5 09:05:03 UTC 2026"));
  });
});
