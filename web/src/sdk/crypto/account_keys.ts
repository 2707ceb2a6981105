import { assertBytes, concatBytes } from "./bytes";
import { base64urlEncode } from "./base64url";
import { CryptoError } from "./errors";
import { hkdf } from "./hashes";
import { checkKdfParams, type KdfParams } from "./kdf";
import { derivePasswordKey, derivePasswordKeyAsync } from "./password_key";
import { memzero, requireSodium } from "./sodium";

export interface AccountKeys {
  masterKey: Uint8Array;
  authKey: Uint8Array;
  wrapKey: Uint8Array;
}

export const KDF_LABELS = {
  v1Auth: "tavimoro/v1/auth",
  v1Wrap: "tavimoro/v1/wrap",
  v2Auth: "tavimoro/v2/auth",
  v2Wrap: "tavimoro/v2/wrap",
  v2SecretKey: "tavimoro/v2/secret-key",
  v2Master: "tavimoro/v2/master",
} as const;

export function deriveMasterKey(
  password: string,
  salt: Uint8Array,
  params: KdfParams,
  secretKey?: Uint8Array,
): Uint8Array {
  requireSodium();
  const entry = checkKdfParams(params);
  if (!entry.requiresSecretKey) return derivePasswordKey(password, salt, params);
  checkSecretKeyInputs(secretKey, salt, entry.saltLength);
  return withSecretKey(derivePasswordKey(password, salt, params), secretKey, salt);
}

/** deriveMasterKey with the password hash through the installed hasher (off the page's thread). */
export async function deriveMasterKeyAsync(
  password: string,
  salt: Uint8Array,
  params: KdfParams,
  secretKey?: Uint8Array,
): Promise<Uint8Array> {
  requireSodium();
  const entry = checkKdfParams(params);
  if (!entry.requiresSecretKey) return derivePasswordKeyAsync(password, salt, params);
  checkSecretKeyInputs(secretKey, salt, entry.saltLength);
  return withSecretKey(await derivePasswordKeyAsync(password, salt, params), secretKey, salt);
}

// Refuse before the expensive hash runs.
function checkSecretKeyInputs(secretKey: Uint8Array | undefined, salt: Uint8Array, saltLength: number): asserts secretKey is Uint8Array {
  if (secretKey === undefined || secretKey === null) {
    throw new CryptoError("SECRET_KEY_REQUIRED", "this account needs its Secret Key");
  }
  assertBytes(secretKey, 16, "secretKey");
  assertBytes(salt, saltLength, "salt");
}

/** The master key of a Secret Key account from its password key, which is wiped. */
function withSecretKey(pwKey: Uint8Array, secretKey: Uint8Array, salt: Uint8Array): Uint8Array {
  let skPart: Uint8Array | undefined;
  let input: Uint8Array | undefined;
  try {
    skPart = hkdf(secretKey, KDF_LABELS.v2SecretKey, salt, 32);
    input = concatBytes(pwKey, skPart);
    return hkdf(input, KDF_LABELS.v2Master, salt, 32);
  } finally {
    memzero(pwKey, skPart, input);
  }
}

function labelled(masterKey: Uint8Array, kdfVersion: number, v1: string, v2: string): Uint8Array {
  assertBytes(masterKey, 32, "masterKey");
  const entry = checkKdfParams({ kdfVersion });
  return hkdf(masterKey, entry.requiresSecretKey ? v2 : v1, new Uint8Array(0), 32);
}

export function deriveAuthKey(masterKey: Uint8Array, kdfVersion = 1): Uint8Array {
  return labelled(masterKey, kdfVersion, KDF_LABELS.v1Auth, KDF_LABELS.v2Auth);
}

export function deriveWrapKey(masterKey: Uint8Array, kdfVersion = 1): Uint8Array {
  return labelled(masterKey, kdfVersion, KDF_LABELS.v1Wrap, KDF_LABELS.v2Wrap);
}

export function deriveAccountKeys(
  password: string,
  salt: Uint8Array,
  params: KdfParams,
  secretKey?: Uint8Array,
): AccountKeys {
  return accountKeysOf(deriveMasterKey(password, salt, params, secretKey), params.kdfVersion);
}

/** deriveAccountKeys with the password hash through the installed hasher. */
export async function deriveAccountKeysAsync(
  password: string,
  salt: Uint8Array,
  params: KdfParams,
  secretKey?: Uint8Array,
): Promise<AccountKeys> {
  return accountKeysOf(await deriveMasterKeyAsync(password, salt, params, secretKey), params.kdfVersion);
}

function accountKeysOf(masterKey: Uint8Array, kdfVersion: number): AccountKeys {
  let authKey: Uint8Array | undefined;
  try {
    authKey = deriveAuthKey(masterKey, kdfVersion);
    const wrapKey = deriveWrapKey(masterKey, kdfVersion);
    return { masterKey, authKey, wrapKey };
  } catch (e) {
    memzero(masterKey, authKey);
    throw e;
  }
}

export function wipeAccountKeys(keys: AccountKeys | null | undefined): void {
  if (!keys) return;
  memzero(keys.masterKey, keys.authKey, keys.wrapKey);
}

/** The only form in which the service ever receives a password-derived value. */
export function encodeAuthKey(authKey: Uint8Array): string {
  assertBytes(authKey, 32, "authKey");
  return base64urlEncode(authKey);
}
