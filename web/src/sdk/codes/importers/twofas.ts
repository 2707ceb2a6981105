import { OtpError } from "../otp_error";
import type { OtpType } from "../otp_item";
import { decodeBase64, encodeUtf8 } from "../text_encodings";
import { algorithmField, base32Secret, guarded, ImportCollector, isObject, numberField, openOr, parseJson, readText, shownValue, textField, webCryptoAes, wipe, type ImportOptions, type ImportResult } from "./common";
import { inThreadKdf } from "./kdf";

async function decryptServices(encrypted: string, options: ImportOptions): Promise<unknown> {
  if (options.password === undefined) throw new OtpError("PASSWORD_REQUIRED", "This 2FAS backup is encrypted; enter its password");
  const parts = encrypted.split(":");
  if (parts.length !== 3) throw new OtpError("INVALID_FORMAT", "2FAS: malformed servicesEncrypted");
  const [sealed, salt, nonce] = parts.map((p) => decodeBase64(p)) as [Uint8Array, Uint8Array, Uint8Array];
  const pw = encodeUtf8(options.password);
  let key: Uint8Array | undefined;
  try {
    key = await (options.kdf ?? inThreadKdf).pbkdf2("SHA-256", pw, salt, 10000, 32, options.onProgress);
    const k = key;
    const plain = await openOr(() => (options.aes ?? webCryptoAes).gcmDecrypt(k, nonce, sealed), "WRONG_PASSWORD", "Wrong password");
    try {
      return parseJson(readText(plain));
    } finally {
      wipe(plain);
    }
  } finally {
    wipe(pw, key);
  }
}

const TYPES: Record<string, OtpType> = { TOTP: "totp", HOTP: "hotp", STEAM: "steam" };

export function import2fas(bytes: Uint8Array, options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("2fas", async () => {
    const file = parseJson(readText(bytes));
    if (!isObject(file) || !(Array.isArray(file.services) || typeof file.servicesEncrypted === "string")) {
      throw new OtpError("INVALID_FORMAT", "Not a 2FAS backup");
    }
    const v = file.schemaVersion;
    if (!(v === 1 || v === 2 || v === 3 || v === 4)) throw new OtpError("UNSUPPORTED_VERSION", `2FAS schema version ${shownValue(v)} is not supported`);
    const services = typeof file.servicesEncrypted === "string" && file.servicesEncrypted !== ""
      ? await decryptServices(file.servicesEncrypted, options)
      : file.services;
    if (!Array.isArray(services)) throw new OtpError("INVALID_FORMAT", "2FAS: services is not a list");
    const groups = new Map<string, string>();
    if (Array.isArray(file.groups)) {
      for (const g of file.groups) if (isObject(g)) groups.set(textField(g.id), textField(g.name));
    }
    const c = new ImportCollector("2fas", options.now);
    services.forEach((service: unknown, index: number) => {
      if (!isObject(service)) {
        c.error({ code: "INVALID_FORMAT", message: "Malformed service", index });
        return;
      }
      const otp = isObject(service.otp) ? service.otp : {};
      const tokenType = (textField(otp.tokenType) || "TOTP").toUpperCase();
      const type = TYPES[tokenType];
      if (!type) {
        c.error({ code: "UNSUPPORTED_TYPE", message: `2FAS token type ${tokenType} is not supported`, index });
        return;
      }
      const group = groups.get(textField(service.groupId));
      c.add(index, () => ({
        type,
        issuer: textField(otp.issuer) || textField(service.name),
        account: textField(otp.account),
        secret: base32Secret(service.secret),
        algorithm: algorithmField(otp.algorithm),
        digits: numberField(otp.digits, 6),
        period: numberField(otp.period, 30),
        counter: numberField(otp.counter, 0),
      }), group !== undefined && group.trim() !== "" ? [group] : null);
    });
    return c.result();
  });
}
