export {
  ImportCollector,
  webCryptoAes,
  type AesBackend,
  type ImportIssue,
  type ImportOptions,
  type ImportResult,
  type ImportSource,
} from "./common";
export { inThreadKdf, type Argon2Params, type KdfRunner, type Progress, type ScryptParams } from "./kdf";
export { importAegis } from "./aegis";
export { import2fas } from "./twofas";
export { importOtpauthList } from "./otpauth_list";
export { importEnte } from "./ente";
export { importBitwarden } from "./bitwarden";
export { parseCsv } from "../../transfer/csv";
export { importSteamDesktop, type MaFile } from "./steam";
export { previewCodesImport, type ImportPreview, type PreviewEntry } from "./preview";
export { remoteKdf, workerKdf, type KdfOp, type KdfReply, type KdfRequest, type WorkerLike } from "./kdf_remote";
