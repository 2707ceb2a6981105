import { CryptoError } from "./errors";
import { randomBytes } from "./sodium";

export interface KdfEntry {
  readonly kdfVersion: number;
  readonly algorithm: "argon2id13";
  readonly memLimitBytes: number;
  readonly opsLimit: number;
  readonly parallelism: number;
  readonly outputLength: number;
  readonly saltLength: number;
  readonly requiresSecretKey: boolean;
}

/** What the service sends; absent (or null) members are not compared. */
export interface KdfParams {
  kdfVersion: number;
  memLimitBytes?: number | null;
  opsLimit?: number | null;
  parallelism?: number | null;
}

export const KDF_FLOOR = { memLimitBytes: 67108864, opsLimit: 3 } as const;

export const KDF_VERSIONS: ReadonlyMap<number, KdfEntry> = new Map([
  [1, entry(1, false)],
  [2, entry(2, true)],
]);

function entry(kdfVersion: number, requiresSecretKey: boolean): KdfEntry {
  return Object.freeze({
    kdfVersion,
    algorithm: "argon2id13",
    memLimitBytes: 67108864,
    opsLimit: 3,
    parallelism: 1,
    outputLength: 32,
    saltLength: 16,
    requiresSecretKey,
  });
}

const given = (v: number | null | undefined): v is number => v !== undefined && v !== null;

/** Table-parameterised so the last check can be exercised; callers use checkKdfParams. */
export function checkKdfParamsIn(table: ReadonlyMap<number, KdfEntry>, params: KdfParams): KdfEntry {
  if (typeof params !== "object" || params === null) {
    throw new CryptoError("KDF_UNKNOWN_VERSION", "unknown kdfVersion; update the application");
  }
  const { kdfVersion, memLimitBytes, opsLimit, parallelism } = params;
  // The floor comes first: a service that weakens parameters is refused even with an unknown version.
  if ((given(memLimitBytes) && memLimitBytes < KDF_FLOOR.memLimitBytes) || (given(opsLimit) && opsLimit < KDF_FLOOR.opsLimit)) {
    throw new CryptoError("KDF_PARAMS_BELOW_FLOOR", "server KDF parameters are below the client floor");
  }
  const e = Number.isInteger(kdfVersion) ? table.get(kdfVersion) : undefined;
  if (!e) throw new CryptoError("KDF_UNKNOWN_VERSION", "unknown kdfVersion; update the application");
  if (
    (given(memLimitBytes) && memLimitBytes !== e.memLimitBytes) ||
    (given(opsLimit) && opsLimit !== e.opsLimit) ||
    (given(parallelism) && parallelism !== e.parallelism)
  ) {
    throw new CryptoError("KDF_PARAMS_MISMATCH", "server KDF parameters do not match kdfVersion");
  }
  if (e.memLimitBytes < KDF_FLOOR.memLimitBytes || e.opsLimit < KDF_FLOOR.opsLimit) {
    throw new CryptoError("KDF_PARAMS_BELOW_FLOOR", "KDF parameters are below the client floor");
  }
  return e;
}

export function checkKdfParams(params: KdfParams): KdfEntry {
  return checkKdfParamsIn(KDF_VERSIONS, params);
}

export function requiresSecretKey(kdfVersion: number): boolean {
  return checkKdfParams({ kdfVersion }).requiresSecretKey;
}

export function newKdfSalt(): Uint8Array {
  return randomBytes(16);
}
