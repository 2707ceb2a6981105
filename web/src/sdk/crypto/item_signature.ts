import { base64urlDecode, base64urlEncode } from "./base64url";
import { isBytes } from "./bytes";
import { canonicalJson } from "./canonical_json";
import { contextInteger, encodeContext, UINT32_MAX } from "./context";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { CryptoError } from "./errors";
import { sha256 } from "./hashes";
import type { Identity } from "./identity";

export type ItemSignatureSpace = "codes" | "passwords";
export type ItemSignatureReason = "write" | "resign" | "rotate";

export const ITEM_SIGNATURE_LABEL = "tavimoro/v1/item-sig";

/** The legacy form, and what a rotation carries forward as `prev`. */
export interface ItemSignature {
  authorId: string;
  identityVersion: number;
  signedAt: string;
  version: number;
  keyEpoch: number;
  ctHash: string;
  sig: string;
}

/** The `sig` member of a stored item. */
export interface ItemAttestation {
  v: 1;
  authorId: string;
  identityVersion: number;
  signedAt: string;
  reason: ItemSignatureReason;
  sig: string;
  prev?: ItemSignature;
}

export interface ItemPlace {
  space: ItemSignatureSpace;
  vaultId: string;
  itemId: string;
}

export interface ItemSignatureContext extends ItemPlace {
  version: number;
  keyEpoch: number;
  /** The record's envelope, as bytes or as the stored base64url text. */
  blob: Uint8Array | string;
}

export interface ItemSignatureFields extends ItemPlace {
  version: number;
  keyEpoch: number;
  ctHash: Uint8Array;
  authorId: string;
  identityVersion: number;
  signedAt: string;
  reason: ItemSignatureReason;
  prevDigest?: Uint8Array;
}

const bad = (message: string) => new CryptoError("INVALID_INPUT", message);

export function itemSignatureMessage(f: ItemSignatureFields): Uint8Array {
  if (f.space !== "codes" && f.space !== "passwords") throw bad("unknown item signature space");
  if (f.reason !== "write" && f.reason !== "resign" && f.reason !== "rotate") throw bad("unknown item signature reason");
  if (!isBytes(f.ctHash) || f.ctHash.length !== 32) throw bad("ctHash must be 32 bytes");
  for (const v of [f.authorId, f.vaultId, f.itemId, f.signedAt]) {
    if (typeof v !== "string" || v === "") throw bad("missing item signature field");
  }
  return encodeContext([
    ITEM_SIGNATURE_LABEL,
    f.space,
    f.vaultId,
    f.itemId,
    contextInteger(f.version),
    contextInteger(f.keyEpoch, UINT32_MAX),
    f.ctHash,
    f.authorId,
    contextInteger(f.identityVersion, UINT32_MAX),
    f.signedAt,
    f.reason,
    f.prevDigest ?? new Uint8Array(0),
  ]);
}

/** SHA-256 of the record's envelope bytes. */
export function ctHashOf(blob: Uint8Array | string): Uint8Array {
  return sha256(typeof blob === "string" ? base64urlDecode(blob) : blob);
}

function legacyMessage(place: ItemPlace, s: ItemSignature): Uint8Array {
  return itemSignatureMessage({
    space: place.space,
    vaultId: place.vaultId,
    itemId: place.itemId,
    version: s.version,
    keyEpoch: s.keyEpoch,
    ctHash: base64urlDecode(s.ctHash),
    authorId: s.authorId,
    identityVersion: s.identityVersion,
    signedAt: s.signedAt,
    reason: "write",
  });
}

function attestationMessage(ctx: ItemSignatureContext, a: Omit<ItemAttestation, "v" | "sig">): Uint8Array {
  return itemSignatureMessage({
    space: ctx.space,
    vaultId: ctx.vaultId,
    itemId: ctx.itemId,
    version: ctx.version,
    keyEpoch: ctx.keyEpoch,
    ctHash: ctHashOf(ctx.blob),
    authorId: a.authorId,
    identityVersion: a.identityVersion,
    signedAt: a.signedAt,
    reason: a.reason,
    prevDigest: a.prev ? sha256(legacyMessage(ctx, a.prev)) : undefined,
  });
}

export function signItem(
  identity: Identity,
  ctx: ItemSignatureContext,
  author: { authorId: string; identityVersion: number; signedAt: string },
  options: { reason?: ItemSignatureReason; prev?: ItemSignature } = {},
): ItemAttestation {
  const reason = options.reason ?? "write";
  if (options.prev && reason !== "rotate") throw bad("only a rotate signature carries prev");
  const body = { authorId: author.authorId, identityVersion: author.identityVersion, signedAt: author.signedAt, reason, prev: options.prev };
  const sig = base64urlEncode(ed25519Sign(identity.ed25519SecretKey, attestationMessage(ctx, body)));
  const out: ItemAttestation = { v: 1, authorId: body.authorId, identityVersion: body.identityVersion, signedAt: body.signedAt, reason, sig };
  if (options.prev) out.prev = { ...options.prev };
  return out;
}

function decodeSig(text: string): Uint8Array | undefined {
  try {
    const b = base64urlDecode(text);
    return b.length === 64 ? b : undefined;
  } catch {
    return undefined;
  }
}

/** False for anything that is not a good signature; never raises. */
export function verifyItemAttestation(ed25519PublicKey: Uint8Array, ctx: ItemSignatureContext, attestation: ItemAttestation): boolean {
  try {
    const sig = decodeSig(attestation.sig);
    return sig !== undefined && ed25519Verify(ed25519PublicKey, attestationMessage(ctx, attestation), sig);
  } catch {
    return false;
  }
}

export function verifyLegacyItemSignature(ed25519PublicKey: Uint8Array, place: ItemPlace, signature: ItemSignature): boolean {
  try {
    const sig = decodeSig(signature.sig);
    return sig !== undefined && ed25519Verify(ed25519PublicKey, legacyMessage(place, signature), sig);
  } catch {
    return false;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isText = (v: unknown, max: number): v is string => typeof v === "string" && v.length >= 1 && v.length <= max;
const isU32 = (v: unknown, min: number): v is number => typeof v === "number" && Number.isInteger(v) && v >= min && v <= 0xffffffff;

function decodesTo(v: unknown, length: number): v is string {
  if (typeof v !== "string") return false;
  try {
    return base64urlDecode(v).length === length;
  } catch {
    return false;
  }
}

const SIGNATURE_MEMBERS = ["authorId", "identityVersion", "signedAt", "version", "keyEpoch", "ctHash", "sig"];
const ATTESTATION_MEMBERS = new Set(["v", "authorId", "identityVersion", "signedAt", "reason", "sig", "prev"]);

export function parseItemSignature(value: unknown): ItemSignature | undefined {
  if (!isRecord(value)) return undefined;
  const keys = Object.keys(value);
  if (keys.length !== SIGNATURE_MEMBERS.length || !SIGNATURE_MEMBERS.every((k) => keys.includes(k))) return undefined;
  const v = value;
  if (
    !isText(v.authorId, 128) ||
    !isU32(v.identityVersion, 1) ||
    !isText(v.signedAt, 40) ||
    typeof v.version !== "number" ||
    !Number.isSafeInteger(v.version) ||
    v.version < 1 ||
    !isU32(v.keyEpoch, 0) ||
    !decodesTo(v.ctHash, 32) ||
    !decodesTo(v.sig, 64)
  ) {
    return undefined;
  }
  return {
    authorId: v.authorId,
    identityVersion: v.identityVersion,
    signedAt: v.signedAt,
    version: v.version,
    keyEpoch: v.keyEpoch,
    ctHash: v.ctHash,
    sig: v.sig,
  };
}

/** The attestation, or undefined when any member breaks its rule or is unknown. */
export function parseItemAttestation(value: unknown): ItemAttestation | undefined {
  if (!isRecord(value)) return undefined;
  for (const k of Object.keys(value)) if (!ATTESTATION_MEMBERS.has(k)) return undefined;
  const v = value;
  if (
    v.v !== 1 ||
    !isText(v.authorId, 128) ||
    !isU32(v.identityVersion, 1) ||
    !isText(v.signedAt, 40) ||
    (v.reason !== "write" && v.reason !== "resign" && v.reason !== "rotate") ||
    !decodesTo(v.sig, 64)
  ) {
    return undefined;
  }
  const out: ItemAttestation = { v: 1, authorId: v.authorId, identityVersion: v.identityVersion, signedAt: v.signedAt, reason: v.reason, sig: v.sig };
  if (v.prev !== undefined) {
    if (v.reason !== "rotate") return undefined;
    const prev = parseItemSignature(v.prev);
    if (!prev) return undefined;
    out.prev = prev;
  }
  return out;
}

/** What a rotation carries forward as `prev` (called only for attestations judged valid). */
export function carriedSignature(
  attestation: ItemAttestation,
  record: { version: number; keyEpoch: number; blob: Uint8Array | string },
): ItemSignature | undefined {
  if (attestation.reason === "write") {
    return {
      authorId: attestation.authorId,
      identityVersion: attestation.identityVersion,
      signedAt: attestation.signedAt,
      version: record.version,
      keyEpoch: record.keyEpoch,
      ctHash: base64urlEncode(ctHashOf(record.blob)),
      sig: attestation.sig,
    };
  }
  if (attestation.reason === "rotate" && attestation.prev) return { ...attestation.prev };
  return undefined;
}

/** Each attestation object's canonical text (null when it has none), worked out once: a sync compares every held one. */
const canonicalTexts = new WeakMap<object, string | null>();

function canonicalOf(x: unknown): string | null {
  const cached = typeof x === "object" && x !== null ? canonicalTexts.get(x) : undefined;
  if (cached !== undefined) return cached;
  let text: string | null;
  try {
    text = canonicalJson(x);
  } catch {
    text = null;
  }
  if (typeof x === "object" && x !== null) canonicalTexts.set(x, text);
  return text;
}

export function sameAttestation(a: unknown, b: unknown): boolean {
  const absent = (x: unknown) => x === undefined || x === null;
  if (absent(a) || absent(b)) return absent(a) && absent(b);
  const ta = canonicalOf(a);
  return ta !== null && ta === canonicalOf(b);
}
