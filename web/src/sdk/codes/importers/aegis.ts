import { OtpError } from "../otp_error";
import { decodeBase64, decodeHex, encodeUtf8 } from "../text_encodings";
import { algorithmField, base32Secret, guarded, ImportCollector, isObject, numberField, openOr, parseJson, readText, shownValue, textField, webCryptoAes, wipe, type ImportOptions, type ImportResult } from "./common";
import { inThreadKdf } from "./kdf";

const SCRYPT_MAXMEM = 2 ** 31;
// Work (128 N r p bytes moved): Aegis's own parameters (2^15, 8, 1) two thousand times over. Within the memory
// bound alone, N and p of 2^22 each would keep the import deriving for weeks.
const SCRYPT_MAXWORK = 2 ** 36;

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

async function decryptVault(header: Record<string, unknown>, db: unknown, options: ImportOptions): Promise<unknown> {
  if (options.password === undefined) throw new OtpError("PASSWORD_REQUIRED", "This Aegis vault is encrypted; enter its password");
  const malformed = () => new OtpError("INVALID_FORMAT", "Aegis: malformed encrypted vault");
  const slots = header.slots;
  const params = header.params;
  if (!Array.isArray(slots) || !isObject(params) || typeof db !== "string") throw malformed();
  const passwordSlots = slots.filter((s): s is Record<string, unknown> => isObject(s) && s.type === 1);
  if (passwordSlots.length === 0) throw new OtpError("UNSUPPORTED_KDF", "Aegis: no password slot (biometric-only vaults are not supported)");
  const aes = options.aes ?? webCryptoAes;
  const kdf = options.kdf ?? inThreadKdf;
  const pw = encodeUtf8(options.password);
  let master: Uint8Array | undefined;
  try {
    for (const slot of passwordSlots) {
      const kp = slot.key_params;
      if (!isObject(kp)) continue;
      let derived: Uint8Array | undefined;
      let sealed: Uint8Array | undefined;
      try {
        const salt = decodeHex(textField(slot.salt));
        const [N, r, p] = [numberField(slot.n, 32768), numberField(slot.r, 8), numberField(slot.p, 1)];
        if (128 * N * r * p > SCRYPT_MAXWORK) throw new OtpError("UNSUPPORTED_KDF", "scrypt parameters need too much work");
        derived = await kdf.scrypt(pw, salt, { N, r, p, dkLen: 32, maxmem: SCRYPT_MAXMEM }, options.onProgress);
        sealed = concat(decodeHex(textField(slot.key)), decodeHex(textField(kp.tag)));
        const nonce = decodeHex(textField(kp.nonce));
        const key = derived;
        master = await aes.gcmDecrypt(key, nonce, sealed).catch(() => undefined);
      } catch (e) {
        // A slot that cannot be read is not the one; an unusable derivation is said as such.
        if (e instanceof OtpError && (e.code === "CRYPTO_UNAVAILABLE" || e.code === "UNSUPPORTED_KDF")) throw e;
      } finally {
        wipe(derived, sealed);
      }
      if (master) break;
    }
  } finally {
    wipe(pw);
  }
  if (!master) throw new OtpError("WRONG_PASSWORD", "Wrong password");
  try {
    const content = concat(decodeBase64(db), decodeHex(textField(params.tag)));
    const nonce = decodeHex(textField(params.nonce));
    const key = master;
    const plain = await openOr(() => aes.gcmDecrypt(key, nonce, content), "CORRUPT_PAYLOAD", "Aegis: vault content failed authentication");
    try {
      return parseJson(readText(plain));
    } finally {
      wipe(plain);
    }
  } finally {
    wipe(master);
  }
}

export function importAegis(bytes: Uint8Array, options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("aegis", async () => {
    const file = parseJson(readText(bytes));
    if (!isObject(file) || !("db" in file) || !isObject(file.header)) throw new OtpError("INVALID_FORMAT", "Not an Aegis vault export");
    if (file.version !== 1) throw new OtpError("UNSUPPORTED_VERSION", `Aegis vault version ${shownValue(file.version)} is not supported`);
    const header = file.header;
    const db = header.slots !== undefined && header.slots !== null ? await decryptVault(header, file.db, options) : file.db;
    if (!isObject(db) || !Array.isArray(db.entries)) throw new OtpError("INVALID_FORMAT", "Aegis: missing entries");
    const v = db.version;
    if (!(v === 1 || v === 2 || v === 3)) throw new OtpError("UNSUPPORTED_VERSION", `Aegis database version ${shownValue(v)} is not supported`);
    const groups = new Map<string, string>();
    if (Array.isArray(db.groups)) {
      for (const g of db.groups) if (isObject(g)) groups.set(textField(g.uuid), textField(g.name));
    }
    const c = new ImportCollector("aegis", options.now);
    db.entries.forEach((entry: unknown, index: number) => {
      if (!isObject(entry) || !isObject(entry.info)) {
        c.error({ code: "INVALID_FORMAT", message: "Malformed entry", index });
        return;
      }
      const info = entry.info;
      const type = textField(entry.type).toLowerCase();
      if (type !== "totp" && type !== "hotp" && type !== "steam") {
        c.error({ code: "UNSUPPORTED_TYPE", message: `Aegis entry type ${type} is not supported`, index });
        return;
      }
      const names: string[] = [];
      const own = textField(entry.group);
      if (own.trim() !== "") names.push(own);
      if (Array.isArray(entry.groups)) {
        for (const id of entry.groups) {
          const name = groups.get(textField(id));
          if (name !== undefined && name.trim() !== "" && !names.includes(name)) names.push(name);
        }
      }
      const folder = names.length > 0 ? [names[0]!] : null;
      c.add(index, () => ({
        type,
        issuer: textField(entry.issuer),
        account: textField(entry.name),
        secret: base32Secret(info.secret),
        algorithm: algorithmField(info.algo),
        digits: numberField(info.digits, 6),
        period: numberField(info.period, 30),
        counter: numberField(info.counter, 0),
        notes: textField(entry.note),
        tags: names.slice(1),
      }), folder);
    });
    return c.result();
  });
}
