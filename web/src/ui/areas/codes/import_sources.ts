// The import sources, how each file is read, and the preview built from what was read.
import {
  defaultExportCipher,
  encodeUtf8,
  import2fas,
  importAegis,
  importBitwarden,
  importEnte,
  importExportFile,
  importOtpauthList,
  importSteamDesktop,
  previewCodesImport,
  type ExportCipher,
  type ImportResult,
  type ImportSource,
  type KdfRunner,
  type OtpItem,
} from "../../../sdk/codes";
import { setImportPreview } from "./import_flow";

export interface SourceInfo {
  id: string;
  name: string;
  how: string;
  accept: string;
  multiple?: boolean;
}

export const SOURCES: readonly SourceInfo[] = [
  { id: "google", name: "Google Authenticator", how: "Escanea sus QR de exportación (1 o varios)", accept: "image/*" },
  { id: "aegis", name: "Aegis", how: "Archivo .json, cifrado o en claro", accept: ".json,application/json" },
  { id: "2fas", name: "2FAS", how: "Archivo .2fas", accept: ".2fas,.json" },
  { id: "ente", name: "Ente Auth", how: "Exportación cifrada .txt", accept: ".txt,.json,text/plain" },
  { id: "bitwarden", name: "Bitwarden", how: ".json, incluida la exportación con contraseña", accept: ".json,.csv" },
  { id: "steam", name: "Steam (.maFile)", how: "Desde Steam Desktop Authenticator", accept: ".maFile,.mafile,.json", multiple: true },
  { id: "morvalen", name: "Morvalen", how: "Archivo .tavimoro o lista otpauth:// (.txt)", accept: ".tavimoro,.txt,.json,text/plain" },
  { id: "authy", name: "Authy", how: "Guía de salida paso a paso", accept: "" },
];

export const sourceInfo = (id: string | undefined) => SOURCES.find((s) => s.id === id && s.id !== "google" && s.id !== "authy");

export const RESULT_SOURCE_NAMES: Readonly<Record<ImportSource, string>> = {
  "google-authenticator": "Google Authenticator",
  aegis: "Aegis",
  "2fas": "2FAS",
  ente: "Ente Auth",
  bitwarden: "Bitwarden",
  "steam-desktop-authenticator": "Steam Desktop Authenticator",
  "otpauth-list": "Lista otpauth://",
  tavimoro: "Morvalen",
};

export interface ChosenFile {
  name: string;
  bytes: Uint8Array;
}

/** The export's Argon2id run by the given runner, so the page keeps answering meanwhile. */
export function exportCipherOn(kdf: KdfRunner): ExportCipher {
  return {
    ...defaultExportCipher,
    async deriveKey(password, salt) {
      const pw = encodeUtf8(password.normalize("NFKC"));
      try {
        return await kdf.argon2id(pw, salt, { iterations: 3, memoryBytes: 67108864, parallelism: 1, dkLen: 32 });
      } finally {
        pw.fill(0);
      }
    },
  };
}

/** The first byte that is not a blank or part of a byte-order mark. */
function firstByte(bytes: Uint8Array): number | undefined {
  for (const b of bytes) if (b !== 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d && b !== 0xef && b !== 0xbb && b !== 0xbf) return b;
  return undefined;
}

export function runImporter(source: string, files: readonly ChosenFile[], options: { password?: string; onProgress?: (f: number) => void; kdf: KdfRunner }): Promise<ImportResult> {
  const first = files[0]?.bytes ?? new Uint8Array(0);
  const o = { password: options.password, onProgress: options.onProgress, kdf: options.kdf };
  switch (source) {
    case "aegis":
      return importAegis(first, o);
    case "2fas":
      return import2fas(first, o);
    case "ente":
      return importEnte(first, o);
    case "bitwarden":
      return importBitwarden(first, o);
    case "steam": {
      const manifest = files.find((f) => f.name === "manifest.json");
      const maFiles = files.filter((f) => f !== manifest).map((f) => ({ content: f.bytes, fileName: f.name }));
      return importSteamDesktop(maFiles, { ...o, manifest: manifest?.bytes });
    }
    default:
      return firstByte(first) === 0x7b
        ? importExportFile(first, { password: options.password, cipher: exportCipherOn(options.kdf) })
        : importOtpauthList(first, o);
  }
}

/** The preview against the codes already here, possible duplicates unselected, stored for the review page. */
export function storePreview(result: ImportResult, existing: readonly OtpItem[], targetVaultId: string, fileName: string | null): void {
  const preview = previewCodesImport(result, existing, targetVaultId);
  for (const e of preview.entries) if (e.status === "possible-duplicate") e.selected = false;
  setImportPreview({ source: result.source, preview, fileName, folderDefs: result.folderDefs ?? [] });
}
