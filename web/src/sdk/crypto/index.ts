export { CryptoError, isCryptoError, type CryptoErrorCode } from "./errors";
export { initCrypto, cryptoReady, memzero, randomBytes } from "./sodium";
export {
  utf8Encode,
  utf8Decode,
  isBytes,
  assertBytes,
  concatBytes,
  toHex,
  constantTimeEqual,
  u32be,
  u16be,
} from "./bytes";
export { base64urlEncode, base64urlDecode } from "./base64url";
export { canonicalJson, canonicalJsonBytes, parseJsonPlaintext } from "./canonical_json";
export { encodeContext, contextInteger, UINT32_MAX, UINT64_MAX, type ContextField } from "./context";
export {
  base32Encode128,
  base32Decode128,
  tryBase32Decode128,
  BASE32_ALPHABET,
  BASE32_CHECK_ALPHABET,
  type Base32DecodeResult,
} from "./base32";
export { sha256, sha512, hmacSha256, hkdf } from "./hashes";
export {
  checkKdfParams,
  requiresSecretKey,
  newKdfSalt,
  KDF_FLOOR,
  KDF_VERSIONS,
  type KdfEntry,
  type KdfParams,
} from "./kdf";
export { derivePasswordKey } from "./password_key";
export {
  deriveMasterKey,
  deriveAuthKey,
  deriveWrapKey,
  deriveAccountKeys,
  wipeAccountKeys,
  encodeAuthKey,
  KDF_LABELS,
  type AccountKeys,
} from "./account_keys";
export { newSecretKey, formatSecretKey, secretKeyLast4, parseSecretKey } from "./secret_key";
export { BlobPurpose, isBlobPurpose } from "./blob_purpose";
export {
  encodeBlobHeader,
  decodeBlobHeader,
  peekBlobVersion,
  peekBlobPurpose,
  BLOB_FORMAT_VERSION,
  BLOB_ALG_XCHACHA20POLY1305,
  BLOB_HEADER_BYTES,
  BLOB_MIN_BYTES,
  type BlobHeader,
  type BlobVersion,
} from "./blob_header";
export { sealBlob, openBlob, newRandomKey, type SealOptions, type OpenOptions } from "./envelope";
export { padRecord, unpadRecord, RECORD_BLOCK_SIZE } from "./padding";
export {
  encryptItem,
  decryptItem,
  encryptFolder,
  decryptFolder,
  encryptTrustedIdentity,
  decryptTrustedIdentity,
  type RecordPayload,
  type ItemContext,
  type FolderContext,
  type DecryptedRecord,
} from "./records";
export {
  newSetupKeyPair,
  disposeSetupKeyPair,
  setupCode,
  sealSetupPayload,
  openSetupPayload,
  type SetupKeyPair,
  type SetupSecret,
} from "./setup";
