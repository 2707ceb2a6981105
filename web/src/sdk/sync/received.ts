import { sameAttestation } from "../crypto";

/** What this device holds of a record: its version, envelope and signature. */
export interface KnownVersion {
  version: number;
  blob: string;
  sig?: unknown;
}

export interface ReceivedVersion extends KnownVersion {
  itemId: string;
}

/**
 * How a listed record compares with what was seen before. "signature": the same version and
 * envelope now carries a signature the held copy lacks, which is taken; "same": nothing to apply.
 */
export type ReceivedVerdict =
  | { kind: "rollback" | "equivocation"; detail: string }
  | { kind: "same" | "signature" | "newer" };

/**
 * The checks both spaces make on every listed record: a version below the highest ever seen
 * is a rollback; the same version with another envelope, or another signature, an equivocation.
 */
export function judgeReceived(known: KnownVersion | null, maxSeen: number, item: ReceivedVersion): ReceivedVerdict {
  if (item.version < maxSeen) return { kind: "rollback", detail: `version ${item.version} < ${maxSeen}` };
  if (!known || item.version !== known.version) return { kind: "newer" };
  if (item.blob !== known.blob) return { kind: "equivocation", detail: `version ${item.version}` };
  const has = (s: unknown) => s !== undefined && s !== null;
  if (!has(item.sig)) return { kind: "same" };
  if (!has(known.sig)) return { kind: "signature" };
  return sameAttestation(item.sig, known.sig) ? { kind: "same" } : { kind: "equivocation", detail: `signature of version ${item.version}` };
}
