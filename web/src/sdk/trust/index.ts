export {
  acceptVaultManifest,
  verifyManifestAgainstAnchor,
  type IntegrityAlert,
  type ListedMember,
  type ManifestAcceptance,
  type ManifestBlock,
  type ManifestDelivery,
  type ManifestTrust,
  type VerifiedManifest,
} from "./manifest_acceptance";
export {
  classifyItemSignature,
  itemSignatureAlert,
  personalVaultRole,
  type ClassifyInput,
  type RoleAnswer,
  type SignatureState,
  type SignatureVerdict,
  type SignatureVerdictCode,
  type SignerKey,
} from "./item_signature_verdict";
export {
  forgetItemSignatures,
  rememberSignedVersions,
  roleAtEpoch,
  rosterAt,
  signedVersions,
  type KvStore,
  type Roster,
} from "./item_signature_memory";
export {
  FINGERPRINT_BYTES,
  fingerprintCacheKey,
  fingerprintDigits,
  identityFingerprint,
  safetyNumber,
  safetyNumberBlocks,
  safetyQrPayload,
  verifySafetyQr,
  type FingerprintCache,
} from "./safety_number";
export {
  mergePins,
  pinIdentity,
  pinsEqual,
  readTrustedIdentityRecord,
  sameKeys,
  trustedIdentityItemId,
  trustedIdentityRecord,
  type PinContext,
  type PinMethod,
  type TrustPin,
} from "./pins";
export {
  TrustService,
  type ReconcileResult,
  type TrustEngine,
  type TrustServiceOptions,
  type TrustState,
  type TrustStatus,
} from "./trust_service";
export { memberNotVerified } from "./sharing";
export { installTrust, type InstalledTrust } from "./install";
