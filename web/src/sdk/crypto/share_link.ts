import { base64urlDecode, base64urlEncode } from "./base64url";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes, concatBytes, utf8Encode } from "./bytes";
import { canonicalJsonBytes } from "./canonical_json";
import { sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { hkdf, hmacSha256, sha256 } from "./hashes";
import { KDF_VERSIONS, newKdfSalt } from "./kdf";
import { padRecord } from "./padding";
import { derivePasswordKey } from "./password_key";
import { memzero, randomBytes } from "./sodium";

export const SHARE_LABELS = {
  ikm: "tavimoro/v1/share-link/ikm",
  enc: "tavimoro/v1/share-link/enc",
  auth: "tavimoro/v1/share-link/auth",
  otpCodes: "tavimoro/v1/share-link/otp-codes",
} as const;

export const SHARED_LOGIN_MAX_PADDED = 12_288;
export const STEAM_ALPHABET = "23456789BCDFGHJKMNPQRTVWXY";
const SHARE_KINDS = new Set(["apiKey", "note", "card", "identity", "sshKey"]);

export interface ShareKdf {
  kdfVersion: number;
  salt: string;
}

export interface ShareLinkPayload {
  v: 1;
  title: string;
  username: string;
  password: string;
  urls: string[];
  notes?: string;
  kind?: string;
  fields?: { name: string; value: string; secret: boolean }[];
}

export interface OtpSharePayload {
  v: 1;
  kind: "otp";
  issuer: string;
  account: string;
  type: "steam" | "totp";
  digits: number;
  period: number;
}

export function checkShareId(shareId: unknown): asserts shareId is string {
  if (typeof shareId !== "string" || !/^[A-Za-z0-9_-]{22}$/.test(shareId)) throw new CryptoError("INVALID_INPUT", "invalid shareId");
}

export function newShareLinkKeys(): { shareId: string; linkKey: Uint8Array } {
  return { shareId: base64urlEncode(randomBytes(16)), linkKey: randomBytes(32) };
}

export function newShareKdf(): ShareKdf {
  return { kdfVersion: 1, salt: base64urlEncode(newKdfSalt()) };
}

/** encKey seals the payload; authToken is what the viewer shows the service (which keeps only its hash). */
export function shareLinkKeys(linkKey: Uint8Array, protection?: { passphrase: string; kdf: ShareKdf }): { encKey: Uint8Array; authToken: Uint8Array } {
  assertBytes(linkKey, 32, "linkKey");
  let ikm = linkKey;
  if (protection) {
    if (typeof protection.passphrase !== "string" || protection.passphrase === "") throw new CryptoError("INVALID_INPUT", "empty passphrase");
    const kdfVersion = protection.kdf?.kdfVersion;
    if (!KDF_VERSIONS.has(kdfVersion)) throw new CryptoError("KDF_UNKNOWN_VERSION", "unknown kdfVersion");
    const salt = base64urlDecode(protection.kdf.salt);
    const hash = derivePasswordKey(protection.passphrase, salt, { kdfVersion });
    const joined = concatBytes(linkKey, hash);
    try {
      ikm = hkdf(joined, SHARE_LABELS.ikm);
    } finally {
      memzero(hash, joined);
    }
  }
  try {
    return { encKey: hkdf(ikm, SHARE_LABELS.enc), authToken: hkdf(ikm, SHARE_LABELS.auth) };
  } finally {
    if (ikm !== linkKey) memzero(ikm);
  }
}

export function authTokenHash(authToken: Uint8Array): string {
  assertBytes(authToken, 32, "authToken");
  return base64urlEncode(sha256(authToken));
}

/** The key travels in the fragment, which browsers do not send to the server. */
export function shareLinkUrl(base: string, shareId: string, linkKey: Uint8Array): string {
  checkShareId(shareId);
  assertBytes(linkKey, 32, "linkKey");
  return `${base.replace(/\/+$/, "")}/s/${shareId}#${base64urlEncode(linkKey)}`;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** Only the members a viewer shows, in their allowed shapes and numbers. */
export function loginSharePayload(login: Record<string, unknown>): ShareLinkPayload {
  const urls = Array.isArray(login.urls) ? login.urls.filter((u): u is string => typeof u === "string" && u !== "").slice(0, 20) : [];
  const out: ShareLinkPayload = { v: 1, title: text(login.title), username: text(login.username), password: text(login.password), urls };
  if (typeof login.notes === "string" && login.notes !== "") out.notes = login.notes;
  if (typeof login.kind === "string" && SHARE_KINDS.has(login.kind)) out.kind = login.kind;
  if (Array.isArray(login.fields)) {
    const fields = login.fields
      .filter((f): f is { name: string; value: string; secret?: unknown } => typeof f?.name === "string" && typeof f?.value === "string")
      .slice(0, 30)
      .map((f) => ({ name: f.name, value: f.value, secret: f.secret === true }));
    if (fields.length > 0) out.fields = fields;
  }
  return out;
}

/** Cut by code points, so a pair of surrogates is never split. */
const cut = (v: unknown, n: number): string => Array.from(text(v)).slice(0, n).join("");

export function otpSharePayload(item: { issuer?: unknown; account?: unknown; type?: unknown; digits?: unknown; period?: unknown }): OtpSharePayload {
  const type = item.type === "steam" ? "steam" : "totp";
  const digits = type === "steam" ? 5 : item.digits;
  if (typeof digits !== "number" || !Number.isInteger(digits) || digits < 5 || digits > 8) throw new CryptoError("INVALID_INPUT", "invalid digits");
  const period = item.period;
  if (typeof period !== "number" || !Number.isInteger(period) || period < 15 || period > 300) throw new CryptoError("INVALID_INPUT", "invalid period");
  return { v: 1, kind: "otp", issuer: cut(item.issuer, 200), account: cut(item.account, 200), type, digits, period };
}

function sealShare(encKey: Uint8Array, shareId: string, version: string, payload: object, limit?: () => never): Uint8Array {
  assertBytes(encKey, 32, "encKey");
  checkShareId(shareId);
  let json: Uint8Array | undefined;
  let padded: Uint8Array | undefined;
  try {
    json = canonicalJsonBytes(payload);
    padded = padRecord(json, 256);
    if (limit && padded.length > SHARED_LOGIN_MAX_PADDED) limit();
    return sealBlob(encKey, padded, { purpose: BlobPurpose.ShareLink, keyEpoch: 0, context: ["tavimoro/share-link", shareId, version] });
  } finally {
    memzero(json, padded);
  }
}

export function sealLoginShare(encKey: Uint8Array, shareId: string, login: Record<string, unknown>): Uint8Array {
  return sealShare(encKey, shareId, "1", loginSharePayload(login), () => {
    throw new CryptoError("ITEM_TOO_LARGE", "shared login too large");
  });
}

export function sealOtpShare(encKey: Uint8Array, shareId: string, item: Parameters<typeof otpSharePayload>[0]): Uint8Array {
  return sealShare(encKey, shareId, "otp-1", otpSharePayload(item));
}

export function otpShareCodesKey(encKey: Uint8Array): Uint8Array {
  assertBytes(encKey, 32, "encKey");
  return hkdf(encKey, SHARE_LABELS.otpCodes);
}

function codeValue(code: string, type: string): number {
  if (type === "steam") {
    if (typeof code !== "string" || code.length !== 5) throw new CryptoError("INVALID_INPUT", "invalid steam code");
    let v = 0;
    // The first character is the least significant digit.
    for (let i = 4; i >= 0; i--) {
      const d = STEAM_ALPHABET.indexOf(code[i]!);
      if (d < 0) throw new CryptoError("INVALID_INPUT", "invalid steam code");
      v = v * 26 + d;
    }
    return v;
  }
  if (typeof code !== "string" || !/^[0-9]{5,8}$/.test(code)) throw new CryptoError("INVALID_INPUT", "invalid code");
  return Number(code);
}

/**
 * Precomputed codes, each hidden under a MAC of its time step: the link never carries the
 * secret, and a viewer can only read the code of a step it holds the key for.
 */
export function maskOtpShareCodes(codesKey: Uint8Array, shareId: string, startStep: number, codes: readonly string[], type: string): string {
  assertBytes(codesKey, 32, "codesKey");
  checkShareId(shareId);
  if (!Number.isSafeInteger(startStep) || startStep < 0 || !Number.isSafeInteger(startStep + codes.length)) {
    throw new CryptoError("INVALID_INPUT", "invalid step");
  }
  const id = utf8Encode(shareId);
  const out = new Uint8Array(8 * codes.length);
  const view = new DataView(out.buffer);
  const message = new Uint8Array(id.length + 8);
  message.set(id);
  const stepView = new DataView(message.buffer, id.length, 8);
  codes.forEach((code, i) => {
    const value = codeValue(code, type);
    stepView.setBigUint64(0, BigInt(startStep + i));
    const mac = hmacSha256(codesKey, message);
    const pad = new DataView(mac.buffer, mac.byteOffset, 8).getUint32(0);
    view.setUint32(8 * i, (value ^ pad) >>> 0);
    out.set(mac.subarray(4, 8), 8 * i + 4);
    memzero(mac);
  });
  return base64urlEncode(out);
}
