// Pinned identities: the keys first seen (or verified) for a user, how two pins of
// the same user merge, and their encrypted record in the personal vault.
import { base64urlDecode, base64urlEncode, sha256, utf8Encode, type PublicIdentity } from "../crypto/index";
import { isPinMethod, sortedContexts } from "../store/pinned_identity";
import type { PinMethod, PinnedIdentity } from "../store/records";
import { identityFingerprint, type FingerprintCache } from "./safety_number";

export type { PinContext, PinMethod } from "../store/records";
/** A pin is what the local store keeps for a user. */
export type TrustPin = PinnedIdentity;

export function sameKeys(a: TrustPin, b: TrustPin): boolean {
  return a.userId === b.userId && a.pkX25519 === b.pkX25519 && a.pkEd25519 === b.pkEd25519;
}

export function pinsEqual(a: TrustPin, b: TrustPin): boolean {
  const ca = sortedContexts(a.contexts);
  const cb = sortedContexts(b.contexts);
  return (
    sameKeys(a, b) &&
    a.identityVersion === b.identityVersion &&
    a.verified === b.verified &&
    a.verifiedAt === b.verifiedAt &&
    a.method === b.method &&
    ca.length === cb.length &&
    ca.every((c, i) => c === cb[i]) &&
    a.changedDetectedAt === b.changedDetectedAt
  );
}

function time(iso: string | null | undefined): number {
  if (typeof iso !== "string") return NaN;
  return Date.parse(iso);
}

/** The pin's keys as an identity (null when a key is not 32 bytes of base64url). */
export function pinIdentity(pin: Pick<TrustPin, "userId" | "identityVersion" | "pkX25519" | "pkEd25519">): PublicIdentity | null {
  try {
    const x25519PublicKey = base64urlDecode(pin.pkX25519);
    const ed25519PublicKey = base64urlDecode(pin.pkEd25519);
    if (x25519PublicKey.length !== 32 || ed25519PublicKey.length !== 32) return null;
    return { userId: pin.userId, identityVersion: pin.identityVersion, x25519PublicKey, ed25519PublicKey };
  } catch {
    return null;
  }
}

function fingerprintText(pin: TrustPin, cache?: FingerprintCache): string {
  const id = pinIdentity(pin);
  return id ? base64urlEncode(identityFingerprint(id, cache)) : "";
}

const METHOD_STRENGTH: readonly PinMethod[] = ["qr", "numeric", "manifest", "tofu"];

// The later verification stands with its method, and a tie is broken the same way whichever
// pin comes first: otherwise two devices that verified differently would each write their own
// method back over the other's for ever.
function laterVerification(a: TrustPin, b: TrustPin): TrustPin {
  const ta = time(a.verifiedAt);
  const tb = time(b.verifiedAt);
  const va = Number.isNaN(ta) ? -Infinity : ta;
  const vb = Number.isNaN(tb) ? -Infinity : tb;
  if (va !== vb) return vb > va ? b : a;
  return METHOD_STRENGTH.indexOf(b.method) < METHOD_STRENGTH.indexOf(a.method) ? b : a;
}

/**
 * One pin from two of the same user. With the same keys they combine (verified wins,
 * contexts join, the first pinning time stays); with other keys the better one wins
 * whole, so that every device reaches the same pin.
 */
export function mergePins(a: TrustPin, b: TrustPin, cache?: FingerprintCache): TrustPin {
  if (!sameKeys(a, b)) {
    if (a.verified !== b.verified) return a.verified ? a : b;
    if (a.identityVersion !== b.identityVersion) return a.identityVersion > b.identityVersion ? a : b;
    const ta = a.verified ? time(a.verifiedAt) : a.pinnedAt;
    const tb = b.verified ? time(b.verifiedAt) : b.pinnedAt;
    const knownA = Number.isFinite(ta);
    const knownB = Number.isFinite(tb);
    if (knownA && knownB && ta !== tb) return ta > tb ? a : b;
    if (knownA !== knownB) return knownA ? a : b;
    return fingerprintText(a, cache) >= fingerprintText(b, cache) ? a : b;
  }
  const base = a.verified && b.verified ? laterVerification(a, b) : b.verified && !a.verified ? b : a;
  const verified = a.verified || b.verified;
  const verifiedAt = verified ? base.verifiedAt : null;
  const method: PinMethod = verified ? base.method : (a.method ?? b.method ?? "tofu");
  const detected = [a.changedDetectedAt, b.changedDetectedAt].filter((d): d is string => !Number.isNaN(time(d)));
  let changedDetectedAt = detected.sort((x, y) => time(x) - time(y))[0];
  if (changedDetectedAt !== undefined && verifiedAt !== null && time(verifiedAt) >= time(changedDetectedAt)) {
    changedDetectedAt = undefined;
  }
  const merged: TrustPin = {
    userId: a.userId,
    identityVersion: Math.max(a.identityVersion, b.identityVersion),
    pkX25519: a.pkX25519,
    pkEd25519: a.pkEd25519,
    verified,
    verifiedAt,
    method,
    contexts: sortedContexts([...a.contexts, ...b.contexts]),
    pinnedAt: Math.min(a.pinnedAt, b.pinnedAt),
  };
  if (changedDetectedAt !== undefined) merged.changedDetectedAt = changedDetectedAt;
  return merged;
}

export const TRUST_RECORD_PREFIX = "ti_";

/** The item id of a user's pinned-identity record in the personal vault. */
export function trustedIdentityItemId(userId: string): string {
  return TRUST_RECORD_PREFIX + base64urlEncode(sha256(utf8Encode("tavimoro/trusted-identity/" + userId))).slice(0, 32);
}

/** The body of a user's pinned-identity record, written at `now` by `device`. */
export function trustedIdentityRecord(pin: TrustPin, now: Date, device: string, cache?: FingerprintCache): Record<string, unknown> {
  const id = pinIdentity(pin);
  if (!id) throw new TypeError("a pin holds two 32-byte keys in base64url");
  const record: Record<string, unknown> = {
    schema: 1,
    type: "trusted-identity",
    userId: pin.userId,
    identityVersion: pin.identityVersion,
    pkX25519: pin.pkX25519,
    pkEd25519: pin.pkEd25519,
    fingerprint: base64urlEncode(identityFingerprint(id, cache)),
    verified: pin.verified,
    verifiedAt: pin.verified ? (pin.verifiedAt ?? now.toISOString()) : null,
    method: pin.method ?? (pin.verified ? "numeric" : "tofu"),
    contexts: sortedContexts(pin.contexts),
    pinnedAt: new Date(pin.pinnedAt).toISOString(),
    updatedAt: now.toISOString(),
    updatedByDevice: device,
  };
  if (pin.changedDetectedAt !== undefined) record.changedDetectedAt = pin.changedDetectedAt;
  return record;
}

function text(v: unknown): string | null {
  return typeof v === "string" && v.length > 0 ? v : null;
}

/** A pin from a decrypted record, or null when the record breaks any rule. */
export function readTrustedIdentityRecord(raw: Record<string, unknown>, cache?: FingerprintCache): TrustPin | null {
  if (raw.schema !== 1 || raw.type !== "trusted-identity") return null;
  const userId = text(raw.userId);
  const pkX25519 = text(raw.pkX25519);
  const pkEd25519 = text(raw.pkEd25519);
  const identityVersion = raw.identityVersion;
  if (!userId || !pkX25519 || !pkEd25519) return null;
  if (typeof identityVersion !== "number" || !Number.isInteger(identityVersion) || identityVersion < 1) return null;
  const verified = raw.verified === true;
  const verifiedAt = verified ? text(raw.verifiedAt) : null;
  if (verified && verifiedAt === null) return null;
  const id = pinIdentity({ userId, identityVersion, pkX25519, pkEd25519 });
  if (!id || raw.fingerprint !== base64urlEncode(identityFingerprint(id, cache))) return null;
  const pinnedAt = time(raw.pinnedAt as string);
  const pin: TrustPin = {
    userId,
    identityVersion,
    pkX25519,
    pkEd25519,
    verified,
    verifiedAt,
    method: isPinMethod(raw.method) ? raw.method : "tofu",
    contexts: Array.isArray(raw.contexts) ? sortedContexts(raw.contexts) : [],
    pinnedAt: Number.isNaN(pinnedAt) ? 0 : pinnedAt,
  };
  if (typeof raw.changedDetectedAt === "string" && !Number.isNaN(time(raw.changedDetectedAt))) {
    pin.changedDetectedAt = raw.changedDetectedAt;
  }
  return pin;
}
