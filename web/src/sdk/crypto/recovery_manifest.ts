// The owner's signed list of recovery contacts: who holds which share and the fingerprint each
// contact had when it was given.
import { concatBytes, utf8Encode } from "./bytes";
import { canonicalJson, parseJsonPlaintext } from "./canonical_json";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { CryptoError } from "./errors";
import type { Identity } from "./identity";

export const RECOVERY_MANIFEST_LABEL = "tavimoro/v1/recovery-manifest";

export type RecoveryMode = "emergency" | "circle";

export interface RecoveryManifestContact {
  contactId: string;
  index: number;
  /** base64url of the contact's 30-byte fingerprint. */
  fingerprint: string;
}

export interface RecoveryManifest {
  schema: 1;
  setupId: string;
  userId: string;
  mode: RecoveryMode;
  k: number;
  n: number;
  waitHours: number;
  recoveryAuthPub: string;
  contacts: RecoveryManifestContact[];
  createdAt: string;
  scope?: "passwords";
  spaceId?: string;
}

const invalid = (message: string) => new CryptoError("MANIFEST_INVALID", message);
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

/** Emergency: one contact holds the whole key; circle: 2 to 7 contacts, k of them needed. */
export function checkRecoveryThreshold(mode: string, k: unknown, n: unknown): void {
  const ok = isInt(k) && isInt(n) && (mode === "emergency" ? k === 1 && n === 1 : mode === "circle" && 2 <= k && k <= n && n <= 7);
  if (!ok) throw new CryptoError("RECOVERY_INVALID_THRESHOLD", "invalid recovery threshold for mode");
}

function signedMessage(text: string): Uint8Array {
  return concatBytes(utf8Encode(RECOVERY_MANIFEST_LABEL), Uint8Array.of(0), utf8Encode(text));
}

function parse(value: unknown): RecoveryManifest {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw invalid("unknown manifest schema");
  const m = value as Record<string, unknown>;
  if (m.schema !== 1) throw invalid("unknown manifest schema");
  if (m.mode !== "emergency" && m.mode !== "circle") throw invalid("unknown mode");
  checkRecoveryThreshold(m.mode, m.k, m.n);
  if (!isInt(m.waitHours) || m.waitHours < 0) throw invalid("invalid waitHours");
  for (const name of ["setupId", "userId", "recoveryAuthPub", "createdAt"]) {
    if (typeof m[name] !== "string" || m[name] === "") throw invalid("malformed manifest");
  }
  const contacts = m.contacts;
  if (!Array.isArray(contacts) || contacts.length !== m.n) throw invalid("contacts must equal n");
  const ids = new Set<string>();
  const indexes = new Set<number>();
  for (const c of contacts as unknown[]) {
    const e = (c ?? {}) as Record<string, unknown>;
    const good =
      typeof e.contactId === "string" && !ids.has(e.contactId) && isInt(e.index) && e.index >= 1 && e.index <= (m.n as number) && !indexes.has(e.index);
    if (!good || typeof e.fingerprint !== "string") throw invalid("contacts must have distinct ids and indices 1..n");
    ids.add(e.contactId as string);
    indexes.add(e.index as number);
  }
  if (m.scope !== undefined) {
    if (m.scope !== "passwords") throw invalid("unknown scope");
    if (typeof m.spaceId !== "string" || m.spaceId === "") throw invalid("invalid scope");
  } else if (m.spaceId !== undefined) throw invalid("spaceId without scope");
  return m as unknown as RecoveryManifest;
}

export function signRecoveryManifest(identity: Identity, manifest: RecoveryManifest): { manifest: string; manifestSig: Uint8Array } {
  const text = canonicalJson(parse(structuredClone(manifest)));
  return { manifest: text, manifestSig: ed25519Sign(identity.ed25519SecretKey, signedMessage(text)) };
}

/** The signature first, then the shape: a text the owner did not sign is never read. */
export function verifyRecoveryManifest(ownerEd25519PublicKey: Uint8Array, text: string, signature: Uint8Array): RecoveryManifest {
  if (typeof text !== "string" || !ed25519Verify(ownerEd25519PublicKey, signedMessage(text), signature)) {
    throw new CryptoError("SIGNATURE_INVALID", "recovery manifest signature invalid");
  }
  return parse(parseJsonPlaintext(utf8Encode(text)));
}
