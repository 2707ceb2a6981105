import { OtpError } from "../otp_error";
import { STEAM_ISSUER } from "../otp_item";
import { decodeBase64, encodeUtf8 } from "../text_encodings";
import { guarded, ImportCollector, isObject, openOr, parseJson, readText, textField, webCryptoAes, wipe, type ImportOptions, type ImportResult } from "./common";
import { inThreadKdf } from "./kdf";

export interface MaFile {
  content: Uint8Array;
  fileName: string;
}

interface ManifestEntry {
  iv: string;
  salt: string;
  fileName: string;
}

interface Manifest {
  encrypted: boolean;
  entries: ManifestEntry[];
}

function readManifest(bytes: Uint8Array | undefined): Manifest | undefined {
  if (bytes === undefined) return undefined;
  let m: unknown;
  try {
    m = JSON.parse(readText(bytes));
  } catch {
    m = undefined;
  }
  if (!isObject(m)) throw new OtpError("INVALID_FORMAT", "SDA: invalid manifest.json");
  const entries: ManifestEntry[] = [];
  if (Array.isArray(m.entries)) {
    for (const e of m.entries) {
      if (isObject(e) && typeof e.encryption_iv === "string" && typeof e.encryption_salt === "string") {
        entries.push({ iv: e.encryption_iv, salt: e.encryption_salt, fileName: textField(e.filename) });
      }
    }
  }
  return { encrypted: m.encrypted === true, entries };
}

async function decryptMaFile(text: string, entry: ManifestEntry, options: ImportOptions): Promise<unknown> {
  const pw = encodeUtf8(options.password ?? "");
  let key: Uint8Array | undefined;
  let plain: Uint8Array | undefined;
  try {
    return await openOr(async () => {
      key = await (options.kdf ?? inThreadKdf).pbkdf2("SHA-1", pw, decodeBase64(entry.salt), 50000, 32, options.onProgress);
      plain = await (options.aes ?? webCryptoAes).cbcDecrypt(key, decodeBase64(entry.iv), decodeBase64(text));
      return JSON.parse(readText(plain)) as unknown;
    }, "WRONG_PASSWORD", "Wrong passkey");
  } finally {
    wipe(pw, key, plain);
  }
}

export function importSteamDesktop(files: readonly MaFile[], options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("steam-desktop-authenticator", async () => {
    const manifest = readManifest(options.manifest);
    const decoded: unknown[] = [];
    for (let i = 0; i < files.length; i++) {
      const file = files[i]!;
      const text = readText(file.content).trim();
      if (text.startsWith("{")) {
        decoded.push(parseJson(text));
        continue;
      }
      if (!manifest?.encrypted) throw new OtpError("MISSING_MANIFEST", "This maFile is encrypted; select it together with manifest.json");
      const entry = manifest.entries.find((e) => e.fileName === file.fileName)
        ?? (manifest.entries.length === files.length ? manifest.entries[i] : undefined);
      if (!entry) throw new OtpError("MISSING_MANIFEST", "manifest.json has no encryption_iv/encryption_salt for this maFile");
      if (options.password === undefined) throw new OtpError("PASSWORD_REQUIRED", "Enter the SDA passkey");
      decoded.push(await decryptMaFile(text, entry, options));
    }
    const c = new ImportCollector("steam-desktop-authenticator", options.now);
    decoded.forEach((ma, index) => {
      if (!isObject(ma)) {
        c.error({ code: "INVALID_FORMAT", message: "Malformed maFile", index });
        return;
      }
      c.add(index, () => {
        const secret = ma.shared_secret;
        if (typeof secret !== "string" || secret === "") throw new OtpError("MISSING_SECRET", "maFile without shared_secret");
        return { type: "steam", issuer: STEAM_ISSUER, account: textField(ma.account_name), secret: decodeBase64(secret) };
      });
    });
    return c.result();
  });
}
