import type { PinContext, PinMethod, PinnedIdentity } from "./records";

const METHODS: readonly string[] = ["numeric", "qr", "manifest", "tofu"];
const CONTEXTS: readonly string[] = ["contact", "guardian", "vault_member"];

export function sortedContexts(list: readonly unknown[]): PinContext[] {
  return [...new Set(list.filter((c): c is string => typeof c === "string" && CONTEXTS.includes(c)))].sort() as PinContext[];
}

export const isPinMethod = (v: unknown): v is PinMethod => typeof v === "string" && METHODS.includes(v);

/**
 * A pin as stored, in today's form. Stores written before pins carried their verification kept
 * `pinnedAt` as ISO text and had no `verifiedAt`, `method` or `contexts`: those read as a pin
 * of the same keys and standing, with the method a verified pin of unknown origin gets.
 */
export function readStoredPin(raw: unknown): PinnedIdentity | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.userId !== "string" || typeof r.pkX25519 !== "string" || typeof r.pkEd25519 !== "string") return null;
  const verified = r.verified === true;
  let pinnedAt = typeof r.pinnedAt === "number" ? r.pinnedAt : typeof r.pinnedAt === "string" ? Date.parse(r.pinnedAt) : NaN;
  if (!Number.isFinite(pinnedAt)) pinnedAt = 0;
  const pin: PinnedIdentity = {
    userId: r.userId,
    identityVersion: typeof r.identityVersion === "number" && Number.isInteger(r.identityVersion) && r.identityVersion >= 1 ? r.identityVersion : 1,
    pkX25519: r.pkX25519,
    pkEd25519: r.pkEd25519,
    verified,
    verifiedAt: verified && typeof r.verifiedAt === "string" ? r.verifiedAt : null,
    method: isPinMethod(r.method) ? r.method : verified ? "numeric" : "tofu",
    contexts: Array.isArray(r.contexts) ? sortedContexts(r.contexts) : [],
    pinnedAt,
  };
  if (typeof r.changedDetectedAt === "string" && !Number.isNaN(Date.parse(r.changedDetectedAt))) pin.changedDetectedAt = r.changedDetectedAt;
  return pin;
}
