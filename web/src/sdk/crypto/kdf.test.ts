import { describe, expect, it } from "vitest";
import { checkKdfParams, checkKdfParamsIn, KDF_VERSIONS, requiresSecretKey, type KdfEntry, type KdfParams } from "./kdf";

const BELOW = ["KDF_PARAMS_BELOW_FLOOR", "server KDF parameters are below the client floor"];
const UNKNOWN = ["KDF_UNKNOWN_VERSION", "unknown kdfVersion; update the application"];
const MISMATCH = ["KDF_PARAMS_MISMATCH", "server KDF parameters do not match kdfVersion"];
const MiB64 = 67108864;

describe("checkKdfParams", () => {
  it.each([
    [{ kdfVersion: 1 }, 1, false],
    [{ kdfVersion: 2 }, 2, true],
    [{ kdfVersion: 1, memLimitBytes: MiB64, opsLimit: 3, parallelism: 1 }, 1, false],
    [{ kdfVersion: 2, memLimitBytes: null, opsLimit: null, parallelism: null }, 2, true],
  ] as Array<[KdfParams, number, boolean]>)("accepts %j", (params, version, needsSecretKey) => {
    const e = checkKdfParams(params);
    expect(e).toMatchObject({
      kdfVersion: version,
      algorithm: "argon2id13",
      memLimitBytes: MiB64,
      opsLimit: 3,
      parallelism: 1,
      outputLength: 32,
      saltLength: 16,
      requiresSecretKey: needsSecretKey,
    });
  });

  // The floor is checked before the version, the version before the comparison.
  it.each([
    [{ kdfVersion: 1, memLimitBytes: 33554432 }, BELOW],
    [{ kdfVersion: 99, memLimitBytes: 33554432 }, BELOW],
    [{ kdfVersion: 99, opsLimit: 2 }, BELOW],
    [{ kdfVersion: 1, opsLimit: 2, parallelism: 4 }, BELOW],
    [{ kdfVersion: 0 }, UNKNOWN],
    [{ kdfVersion: 3 }, UNKNOWN],
    [{ kdfVersion: 1.5 }, UNKNOWN],
    [{ kdfVersion: "1" }, UNKNOWN],
    [{ kdfVersion: 3, opsLimit: 4 }, UNKNOWN],
    [{ kdfVersion: 1, opsLimit: 4 }, MISMATCH],
    [{ kdfVersion: 1, memLimitBytes: 2 * MiB64 }, MISMATCH],
    [{ kdfVersion: 2, parallelism: 2 }, MISMATCH],
    [{ kdfVersion: 2, parallelism: 0 }, MISMATCH],
  ])("refuses %j", (params, [code, message]) => {
    expect(() => checkKdfParams(params as KdfParams)).toThrow(expect.objectContaining({ code, message }));
  });

  it("refuses a table entry below the floor even when the service agrees with it", () => {
    const weak: KdfEntry = { ...KDF_VERSIONS.get(1)!, kdfVersion: 7, memLimitBytes: 1024 * 1024 };
    const table = new Map([[7, weak]]);
    expect(() => checkKdfParamsIn(table, { kdfVersion: 7 })).toThrow(
      expect.objectContaining({ code: "KDF_PARAMS_BELOW_FLOOR", message: "KDF parameters are below the client floor" }),
    );
  });

  it("requiresSecretKey follows the table and fails on an unknown version", () => {
    expect(requiresSecretKey(1)).toBe(false);
    expect(requiresSecretKey(2)).toBe(true);
    expect(() => requiresSecretKey(5)).toThrow(expect.objectContaining({ code: "KDF_UNKNOWN_VERSION" }));
  });
});
