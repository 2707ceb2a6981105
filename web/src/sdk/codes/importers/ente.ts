import { secretStreamPull, TAG_FINAL } from "../../crypto/secretstream";
import { initCrypto } from "../../crypto/sodium";
import { OtpError } from "../otp_error";
import { decodeBase64, encodeUtf8 } from "../text_encodings";
import { guarded, isObject, parseJson, readText, shownValue, wipe, type ImportOptions, type ImportResult } from "./common";
import { inThreadKdf } from "./kdf";
import { readOtpauthLines } from "./otpauth_list";

const MEM_MIN = 8192;
const MEM_MAX = 1073741824;
// Passes times memory: Ente's strongest setting (4 passes of 1 GiB, or its halvings of memory with doubled passes)
// eight times over. Without it a file could ask for 2^31 passes and keep the import deriving for days.
const WORK_MAX = 8 * 4 * MEM_MAX;

export function importEnte(input: Uint8Array | string, options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("ente", async () => {
    const now = options.now ?? Date.now();
    const text = readText(input);
    if (!text.trim().startsWith("{")) return readOtpauthLines(text, "ente", now);
    const file = parseJson(text);
    if (!isObject(file) || !("encryptedData" in file)) throw new OtpError("INVALID_FORMAT", "Not an Ente export");
    if (file.version !== 1) throw new OtpError("UNSUPPORTED_VERSION", `Ente export version ${shownValue(file.version)} is not supported`);
    if (options.password === undefined) throw new OtpError("PASSWORD_REQUIRED", "This Ente export is encrypted; enter its password");
    const kp = file.kdfParams;
    if (!isObject(kp) || typeof kp.salt !== "string" || typeof file.encryptedData !== "string" || typeof file.encryptionNonce !== "string") {
      throw new OtpError("INVALID_FORMAT", "Ente: malformed encrypted export");
    }
    const ops = kp.opsLimit;
    const mem = kp.memLimit;
    const salt = decodeBase64(kp.salt);
    if (typeof ops !== "number" || !Number.isSafeInteger(ops) || ops < 1 || typeof mem !== "number" || !Number.isSafeInteger(mem) || mem < MEM_MIN || mem > MEM_MAX || ops * mem > WORK_MAX || salt.length !== 16) {
      throw new OtpError("UNSUPPORTED_KDF", "Ente: unsupported KDF parameters");
    }
    const header = decodeBase64(file.encryptionNonce);
    if (header.length !== 24) throw new OtpError("INVALID_FORMAT", "Ente: invalid header");
    const sealed = decodeBase64(file.encryptedData);
    const pw = encodeUtf8(options.password);
    let key: Uint8Array | undefined;
    let plain: Uint8Array | undefined;
    try {
      key = await (options.kdf ?? inThreadKdf).argon2id(pw, salt, { iterations: ops, memoryBytes: mem, parallelism: 1, dkLen: 32 }, options.onProgress);
      await initCrypto();
      const stream = secretStreamPull(key, header);
      try {
        const out = stream.pull(sealed, new Uint8Array(0));
        if (out) plain = out.message;
        if (!out || out.tag !== TAG_FINAL) throw new OtpError("WRONG_PASSWORD", "Wrong password");
      } finally {
        stream.dispose();
      }
      return readOtpauthLines(readText(plain ?? new Uint8Array(0)), "ente", now);
    } finally {
      wipe(pw, key, plain);
    }
  });
}
