// Import and export of passwords: the readers, the writers and the texts the tools pages show.
export { parseCsv, readCsv, writeCsv, type CsvInvalid, type CsvRecord } from "./csv";
export { ENV_ISSUE_TEXTS, envImportRows, envLoginTitle, envNamesPresent, parseEnvFile, type EnvEntry, type EnvFileResult, type EnvIssue, type EnvIssueReason } from "./env_file";
export type { ImportAttachment, ImportRow, ImportWarning, SkippedRow, SkipReason } from "./import_row";
export { CATEGORY_NAMES, ONEPUX_CAPS, readOnePux, type OnePuxRead } from "./onepux";
export { ZIP_LIMITS } from "./zip";
export { CSV_SOURCES, detectCsvSource, readPasswordCsv, splitUrlCell, type CsvMapping, type CsvReadResult, type CsvSource, type MappingKey } from "./password_csv";
export { PLAIN_CSV_FILE, PLAIN_EXPORT_WORD, writePlainCsv } from "./plain_csv";
export { IMPORT_BATCH, SpaceTransfer, totpUri, type CommitOptions, type CommitResult, type EncryptedImportResult, type ImportPreview, type TotpChoice } from "./space_transfer";
