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
export { derivePasswordKey, derivePasswordKeyAsync, derivesOffThread, setPasswordHasher, warmPasswordHasher, preparePasswordHash, argon2id13, type PasswordHasher } from "./password_key";
export {
  deriveMasterKey,
  deriveAuthKey,
  deriveWrapKey,
  deriveAccountKeys,
  deriveAccountKeysAsync,
  deriveMasterKeyAsync,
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
export { sealBlob, openBlob, openBlobWith, newRandomKey, type SealOptions, type OpenOptions } from "./envelope";
export { padRecord, unpadRecord, unpaddedLength, RECORD_BLOCK_SIZE } from "./padding";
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
export {
  ed25519KeyPairFromSeed,
  ed25519Sign,
  ed25519Verify,
  ed25519Seed,
  disposeEd25519KeyPair,
  type Ed25519KeyPair,
} from "./ed25519";
export { x25519PublicKey, x25519SharedSecret } from "./x25519";
export {
  newIdentity,
  publicIdentity,
  disposeIdentity,
  identitySecrets,
  identityFromSecrets,
  wrapIdentity,
  unwrapIdentity,
  sealIdentity,
  openIdentity,
  type Identity,
  type PublicIdentity,
} from "./identity";
export { wrapKey32, unwrapKey32, wrapVaultKey, unwrapVaultKey, type VaultKeyPlace } from "./key_wrap";
export {
  passkeyPrfInput,
  passkeyKey,
  wrapWrapKeyForPasskey,
  unwrapWrapKeyWithPasskey,
  PASSKEY_LABELS,
  type PasskeyWrapPlace,
} from "./passkey";
export { boxKey, sealBox, openBox, BOX_LABEL_PREFIX, type SealBoxInput, type OpenBoxInput } from "./auth_box";
export { boxKeyPair, type BoxKeyPair } from "./sealed_box";
export { boxVaultKey, openVaultKeyBox, type VaultKeyBox, type VaultKeyBoxSender } from "./vault_key_box";
export { SPANISH_WORDLIST, WORDLIST_SIZE, checkWordlist, normalizeWord } from "./wordlist";
export { randomBelow, randomIndex, shuffleInPlace } from "./random_draw";
export {
  deviceUnlockWords,
  deviceSigninWords,
  normalizeEmail,
  recoveryCodeWords,
  mismatchedWordPositions,
  signinWordChoices,
  choiceProof,
  type DeviceUnlockWordsInput,
  type DeviceSigninWordsInput,
  type SigninWordChoices,
} from "./device_words";
export {
  newDeviceUnlockKey,
  wrapForDeviceUnlock,
  unwrapForDeviceUnlock,
  sealDeviceUnlockKey,
  openDeviceUnlockKey,
  presenceMessage,
  type DeviceScope,
  type DeviceUnlockContext,
  type PresenceMessageInput,
} from "./device_unlock";
export { sealSigninPayload, openSigninPayload, type DeviceSigninContext, type DeviceSigninPayload } from "./device_signin";
export { VAULT_ROLES, ROLE_RANK, isVaultRole, isAdminRole, isWriterRole, higherRole, type VaultRole } from "./roles";
export { checkKeyEpoch, nextKeyEpoch, newVaultKeyEpoch } from "./key_epoch";
export {
  signMembershipManifest,
  parseMembershipManifest,
  manifestHash,
  manifestSignedMessage,
  manifestSignatureValid,
  isManifestAdmin,
  manifestRole,
  verifyManifestChain,
  verifyManifestAtLeast,
  nextManifestSeq,
  unsignedMembers,
  MANIFEST_LABEL,
  type MembershipManifest,
  type ManifestMember,
  type ManifestFields,
  type ManifestAnchor,
  type ManifestFloor,
  type SignedManifest,
  type VaultKind,
} from "./manifest";
export {
  checkRecoveryThreshold,
  signRecoveryManifest,
  verifyRecoveryManifest,
  RECOVERY_MANIFEST_LABEL,
  type RecoveryManifest,
  type RecoveryManifestContact,
  type RecoveryMode,
} from "./recovery_manifest";
export {
  itemSignatureMessage,
  ctHashOf,
  signItem,
  verifyItemAttestation,
  verifyLegacyItemSignature,
  parseItemAttestation,
  parseItemSignature,
  carriedSignature,
  sameAttestation,
  ITEM_SIGNATURE_LABEL,
  type ItemSignature,
  type ItemAttestation,
  type ItemPlace,
  type ItemSignatureContext,
  type ItemSignatureFields,
  type ItemSignatureReason,
  type ItemSignatureSpace,
} from "./item_signature";
export {
  secretStreamPush,
  secretStreamPull,
  SECRETSTREAM_ABYTES,
  SECRETSTREAM_HEADER_BYTES,
  type SecretStream,
} from "./secretstream";
export {
  newAttachmentKeys,
  attachmentChunkCount,
  attachmentCipherSize,
  attachmentEncryptor,
  attachmentDecryptor,
  encryptAttachment,
  decryptAttachment,
  ATTACHMENT_CHUNK_BYTES,
  ATTACHMENT_HEADER_BYTES,
  type AttachmentEncryptor,
  type AttachmentDecryptor,
} from "./attachment";
export { loginBuckets, loginBucketFor, encryptLogin, decryptLogin, LOGIN_BLOB_MAX_BYTES, type LoginContext } from "./login_record";
export {
  checkShareId,
  newShareLinkKeys,
  newShareKdf,
  shareLinkKeys,
  authTokenHash,
  shareLinkUrl,
  loginSharePayload,
  otpSharePayload,
  sealLoginShare,
  sealOtpShare,
  otpShareCodesKey,
  maskOtpShareCodes,
  SHARE_LABELS,
  STEAM_ALPHABET,
  type ShareKdf,
  type ShareLinkPayload,
  type OtpSharePayload,
} from "./share_link";
export {
  newSpaceRoot,
  spaceAuthKeys,
  wrapperAuthKeys,
  passwordWrapper,
  passkeyWrapper,
  kitWrapper,
  disposeSpaceWrapper,
  spacePrfInput,
  spaceWrapperId,
  checkWrapperKind,
  sealRootWrapper,
  openRootWrapper,
  checkWrapperVersion,
  wrapSpaceVaultKey,
  unwrapSpaceVaultKey,
  wrapSpaceIdentity,
  unwrapSpaceIdentity,
  spaceMetaMessage,
  signSpaceMeta,
  verifySpaceMeta,
  wrapperProofMessage,
  signWrapperProof,
  grantMessage,
  signGrantRequest,
  SPACE_LABELS,
  WRAPPER_KINDS,
  type WrapperKind,
  type SpaceMode,
  type SpaceMeta,
  type SpaceWrapper,
  type RootWrapperContext,
  type SpaceVaultKeyPlace,
} from "./space_keys";
export {
  certifySpaceIdentity,
  rotateSpaceIdentity,
  verifySpaceIdentityChain,
  spaceIdentityCertificate,
  spaceIdentityRotation,
  type SpaceIdentityLink,
} from "./space_identity_chain";
export { sealSpaceRecoveryBundle, openSpaceRecoveryBundle, type SpaceBundlePlace } from "./space_recovery_bundle";
