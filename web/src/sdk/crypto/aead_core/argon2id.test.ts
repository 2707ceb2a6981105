import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { argon2id13 } from "../password_key";
import { initCrypto } from "../sodium";
import { argon2idCore, compileCore, prepareArgon2 } from "./core";

const hex = (b: Uint8Array | undefined) => (b ? Buffer.from(b).toString("hex") : b);
const random = (n: number) => new Uint8Array(randomBytes(n));
const ALG = () => sodium.crypto_pwhash_ALG_ARGON2ID13;

// Passes, KiB of memory, output bytes and password bytes: one pass (the first two slices address
// independently of the data, the last two by it) and several; memory that is not whole slices;
// outputs at and past BLAKE2b's 64 bytes (the chained hash); passwords around H0's 128-byte block.
const CASES: [number, number, number, number][] = [
  [1, 8, 16, 0],
  [1, 9, 32, 1],
  [2, 16, 64, 87],
  [3, 64, 65, 88],
  [1, 257, 128, 200],
  [4, 1027, 32, 28],
  [3, 256, 1024, 17],
  [2, 4096, 100, 64],
];

describe.each(["simd", "scalar"] as const)("our Argon2id core, %s build", (build) => {
  let module: WebAssembly.Module;
  beforeAll(async () => {
    await initCrypto();
    module = await compileCore(build);
  });

  it("hashes byte for byte as libsodium's crypto_pwhash does", () => {
    for (const [t, kib, outLength, pwLength] of CASES) {
      const pw = random(pwLength);
      const salt = random(16);
      const reference = sodium.crypto_pwhash(outLength, pw, salt, t, kib * 1024, ALG());
      expect(hex(argon2idCore(pw, salt, t, kib * 1024, outLength, module)), `t=${t} m=${kib} KiB out=${outLength} pw=${pwLength}`).toBe(hex(reference));
    }
  });

  it("hashes the account's parameters (64 MiB, 3 passes) as the reference tool does", () => {
    const pw = new TextEncoder().encode("correct horse battery staple");
    const saltText = "morvalen-salt-16";
    const tool = execFileSync("argon2", [saltText, "-id", "-v", "13", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"], { input: pw })
      .toString()
      .trim();
    expect(hex(argon2idCore(pw, new TextEncoder().encode(saltText), 3, 67108864, 32, module))).toBe(tool);
  });

  // The instances the core makes while `body` runs.
  const instancesDuring = (body: () => void) => {
    const made: WebAssembly.Instance[] = [];
    const Original = WebAssembly.Instance;
    WebAssembly.Instance = class extends Original {
      constructor(m: WebAssembly.Module, imports?: WebAssembly.Imports) {
        super(m, imports);
        made.push(this);
      }
    };
    try {
      body();
    } finally {
      WebAssembly.Instance = Original;
    }
    return made.map((i) => new Uint8Array((i.exports.memory as WebAssembly.Memory).buffer));
  };
  const allZero = (memory: Uint8Array) => memory.every((b) => b === 0);

  it("leaves nothing in its instance's memory: blocks, password, salt and key are zeroed", () => {
    const made = instancesDuring(() => expect(argon2idCore(random(20), random(16), 2, 256 * 1024, 32, module)).toHaveLength(32));
    expect(made).toHaveLength(1);
    expect(made[0]!.length).toBeGreaterThan(256 * 1024);
    expect(allZero(made[0]!)).toBe(true);
  });

  it("a derivation readied ahead runs in the instance grown for it, once, with the same bytes and nothing left", () => {
    let made: Uint8Array[] = [];
    made = instancesDuring(() => prepareArgon2(1 << 20, module));
    // The small hash that has the engine compile its code, and the instance kept for the derivation.
    expect(made).toHaveLength(2);
    const kept = made[1]!;
    expect(kept.length).toBeGreaterThanOrEqual(1 << 20);
    const pw = random(12);
    const salt = random(16);
    const reference = sodium.crypto_pwhash(32, pw, salt, 2, 1 << 20, ALG());
    expect(instancesDuring(() => expect(hex(argon2idCore(pw, salt, 2, 1 << 20, 32, module))).toBe(hex(reference)))).toHaveLength(0);
    expect(allZero(new Uint8Array(kept.buffer))).toBe(true);
    // The next one makes its own, and grows the kept one's size when a readied one is too small.
    expect(instancesDuring(() => expect(hex(argon2idCore(pw, salt, 2, 1 << 20, 32, module))).toBe(hex(reference)))).toHaveLength(1);
    instancesDuring(() => prepareArgon2(64 * 1024, module));
    expect(hex(argon2idCore(pw, salt, 2, 1 << 20, 32, module))).toBe(hex(reference));
  });

  it("leaves to libsodium what libsodium refuses", () => {
    const salt = random(16);
    for (const [t, bytes, outLength] of [
      [0, 65536, 32],
      [1, 8191, 32],
      [1, 65536, 15],
      [1.5, 65536, 32],
      [1, 2 ** 31 + 1024, 32],
    ] as const) {
      expect(argon2idCore(new Uint8Array(4), salt, t, bytes, outLength, module), `t=${t} m=${bytes} out=${outLength}`).toBeUndefined();
    }
  });
});

describe("argon2id13", () => {
  beforeAll(initCrypto);

  it("gives libsodium's bytes through the core and refuses what libsodium refuses", () => {
    const pw = random(12);
    const salt = random(16);
    expect(hex(argon2id13(pw, salt, 2, 1 << 20, 32))).toBe(hex(sodium.crypto_pwhash(32, pw, salt, 2, 1 << 20, ALG())));
    expect(() => argon2id13(pw, salt, 0, 1 << 20, 32)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
  });
});
