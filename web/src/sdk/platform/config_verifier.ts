import { SdkError } from "../api/errors";
import { base64urlDecode, canonicalJson, concatBytes, utf8Encode } from "../crypto";

/** A verification key of the platform configuration: its id and the P-256 public key as SPKI DER. */
export interface PinnedConfigKey {
  keyId: string;
  spkiBase64Url: string;
}

/** The document GET /v1/config answers. */
export interface PlatformConfigDocument {
  configVersion: number;
  issuedAt: string | null;
  values: Record<string, unknown>;
  keyId: string;
  signature: string;
}

/** Verifies a raw r‖s signature over the message with an uncompressed P-256 point. */
export type P256Verify = (signature: Uint8Array, message: Uint8Array, point: Uint8Array) => boolean | Promise<boolean>;

export interface ConfigVerifier {
  verify(doc: unknown): Promise<boolean>;
}

export const CONFIG_SIGNATURE_LABEL = "tavimoro/v1/platform-config";

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes) }
const P256_SPKI_PREFIX = new Uint8Array([
  0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03,
  0x42, 0x00,
]);
const P256_SPKI_LENGTH = P256_SPKI_PREFIX.length + 65;

/** What is signed: the label, one zero byte, and the canonical JSON of the version, the date and the values. */
export function configSignedMessage(doc: Pick<PlatformConfigDocument, "configVersion" | "issuedAt" | "values">): Uint8Array {
  const body = canonicalJson({ configVersion: doc.configVersion, issuedAt: doc.issuedAt, values: doc.values });
  return concatBytes(utf8Encode(CONFIG_SIGNATURE_LABEL), new Uint8Array([0]), utf8Encode(body));
}

function decodeLenient(text: string): Uint8Array {
  return base64urlDecode(text.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""));
}

function pinnedSpki(key: PinnedConfigKey): Uint8Array {
  const notP256 = () => new SdkError("CONFIG_INVALID", "Pinned config key is not a P-256 SPKI");
  if (typeof key?.keyId !== "string" || typeof key.spkiBase64Url !== "string") throw notP256();
  let spki: Uint8Array;
  try {
    spki = decodeLenient(key.spkiBase64Url);
  } catch {
    throw notP256();
  }
  if (spki.length !== P256_SPKI_LENGTH || !P256_SPKI_PREFIX.every((b, i) => spki[i] === b) || spki[P256_SPKI_PREFIX.length] !== 4) throw notP256();
  return spki;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * The verifier of signed platform configurations. Keys are checked when it is built; SubtleCrypto is
 * used when there is one (the imported key kept per key id), else the given `p256Verify`.
 */
export function createConfigVerifier(options: {
  pinnedKeys: readonly PinnedConfigKey[];
  subtle?: SubtleCrypto | null;
  p256Verify?: P256Verify;
}): ConfigVerifier {
  const keys = new Map<string, Uint8Array>();
  for (const key of options.pinnedKeys) keys.set(key.keyId, pinnedSpki(key));
  const subtle = options.subtle === undefined ? (globalThis.crypto?.subtle ?? null) : options.subtle;
  const p256Verify = options.p256Verify ?? null;
  if (!subtle && !p256Verify) throw new SdkError("CONFIG_INVALID", "createConfigVerifier: no SubtleCrypto; pass p256Verify");
  const imported = new Map<string, Promise<CryptoKey>>();

  const importKey = (keyId: string, spki: Uint8Array): Promise<CryptoKey> => {
    let key = imported.get(keyId);
    if (!key) {
      key = subtle!.importKey("spki", spki as BufferSource, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
      // A failed import is not kept: the next document tries again.
      key.catch(() => imported.delete(keyId));
      imported.set(keyId, key);
    }
    return key;
  };

  return {
    async verify(doc) {
      try {
        if (!isRecord(doc) || typeof doc.keyId !== "string" || typeof doc.signature !== "string") return false;
        const spki = keys.get(doc.keyId);
        if (!spki) return false;
        const signature = base64urlDecode(doc.signature);
        if (signature.length !== 64) return false;
        const message = configSignedMessage(doc as unknown as PlatformConfigDocument);
        if (subtle) {
          const key = await importKey(doc.keyId, spki);
          return await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signature as BufferSource, message as BufferSource);
        }
        return (await p256Verify!(signature, message, spki.slice(P256_SPKI_PREFIX.length))) === true;
      } catch {
        return false;
      }
    },
  };
}
