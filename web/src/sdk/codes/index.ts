export { OtpError, isOtpError, type Warning } from "./otp_error";
export { decodeBase32, encodeBase32 } from "./base32";
export { decodeBase64, encodeBase64, decodeHex, decodeUtf8, encodeUtf8 } from "./text_encodings";
export * from "./otp_item";
export { hotpCode, totpCode, steamCode, type HotpOptions, type TotpOptions } from "./otp_codes";
export { generateCode, nextHotpCode, mergeHotpCounters, type GeneratedCode, type HotpAdvance } from "./generate";
export { parseOtpauthUri, tryParseOtpauthUri, formatOtpauthUri, type TryParseResult } from "./otpauth_uri";
export {
  decodeMigrationPayload,
  encodeMigrationPayload,
  type EntryError,
  type MigrationBatchInfo,
  type MigrationPayload,
} from "./migration";
export { GoogleMigrationBatch, type BatchImportResult, type BatchProgress } from "./migration_batch";
export { encodeOtpRecord, decodeOtpRecord, withFolder, type OtpRecord } from "./otp_record";
export * from "./folder";
export { keyBetween, keyAtIndex, isValidSortKey, compareSortKeys, DEFAULT_SORT_KEY } from "./sort_key";
export * from "./folder_tree";
export * from "./folder_settings";
export * from "./import_folders";
export * from "./preferences";
export { normalizeSearch, searchItems, filterByTags, allTags, setTags, compareText, type SearchableEntry } from "./search";
export { avatarFor, type Avatar } from "./avatar";
export {
  recordBody,
  encryptRecord,
  decodeRecord,
  isNewerRecord,
  type DecodedRecord,
  type DecodeOptions,
  type RecordPlace,
} from "./record_codec";
export { classifyScan, type ScanClass } from "./classify_scan";
export * from "./importers";
export { exportEncrypted, importExportFile, defaultExportCipher, type ExportCipher, type ExportFolder, type ExportedFile } from "./export_file";
export { exportPlain, exportableVaults, type ExportableVault, type PlainExportOptions } from "./export_plain";
