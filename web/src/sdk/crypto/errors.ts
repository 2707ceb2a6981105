export type CryptoErrorCode =
  | "NOT_INITIALIZED"
  | "INVALID_INPUT"
  | "PAYLOAD_MISMATCH"
  | "MALFORMED_BLOB"
  | "UNSUPPORTED_FORMAT"
  | "UNSUPPORTED_ALGORITHM"
  | "WRONG_PURPOSE"
  | "AUTH_FAILED"
  | "KDF_PARAMS_BELOW_FLOOR"
  | "KDF_UNKNOWN_VERSION"
  | "KDF_PARAMS_MISMATCH"
  | "SECRET_KEY_FORMAT"
  | "SECRET_KEY_CHECKSUM"
  | "SECRET_KEY_VERSION"
  | "SECRET_KEY_REQUIRED"
  | "SIGNATURE_INVALID"
  | "MANIFEST_INVALID"
  | "MANIFEST_CHAIN_BROKEN"
  | "MANIFEST_SIGNER_NOT_ADMIN"
  | "MANIFEST_REPLAYED"
  | "KEY_EPOCH_REGRESSED"
  | "ITEM_TOO_LARGE"
  | "VAULT_KIND_MISMATCH"
  | "SHAMIR_INSUFFICIENT_SHARES"
  | "SHAMIR_TOO_MANY_SHARES"
  | "SHAMIR_INVALID_SHARE"
  | "SHAMIR_DUPLICATE_INDEX"
  | "RECOVERY_INVALID_THRESHOLD"
  | "RECOVERY_KEY_MISMATCH"
  | "LOCKED"
  | "WRONG_PASSWORD"
  | "RATE_LIMITED";

/** The only error the crypto core raises; pages map `code` to their own texts. */
export class CryptoError extends Error {
  override readonly name = "CryptoError";
  readonly code: CryptoErrorCode;

  constructor(code: CryptoErrorCode, message?: string) {
    super(message ?? code);
    this.code = code;
  }
}

export function isCryptoError(error: unknown, code?: CryptoErrorCode): error is CryptoError {
  return error instanceof CryptoError && (code === undefined || error.code === code);
}
