// Classifies each audit event's signature against the key this device holds for its actor.
import { base64urlDecode, base64urlEncode } from "../crypto";
import type { LocalStore } from "../store/local_store";
import { pinIdentity } from "../trust/pins";
import type { TrustService } from "../trust/trust_service";
import { CUTOVER_KEY } from "./signer";
import { eventSignatureValid, memberEventType, type AuditEvent } from "./events";

export type SignatureState = "valid" | "invalid" | "unsigned" | "pending" | "legacy" | "server" | "unverifiable";

export interface SignatureVerdict {
  state: SignatureState;
  flagged: boolean;
  pinVerified?: boolean;
}

export interface ListedMember {
  userId: string;
  identityVersion?: number;
  pkX25519?: string | null;
  pkEd25519?: string | null;
}

/** This user's own public identity while unlocked. */
export interface SelfIdentity {
  userId: string;
  identityVersion: number;
  ed25519PublicKey: Uint8Array;
}

export interface AuditSignatureOptions {
  store: LocalStore;
  trust: () => TrustService | null;
  self: () => SelfIdentity | null;
  now?: () => number;
}

const PENDING_MS = 15 * 60 * 1000;
/** How far ahead of this device's clock a server time may be and still wait for its signature. */
const CLOCK_SKEW_MS = 5 * 60 * 1000;

interface ActorKey {
  identityVersion: number;
  pkEd25519: string;
  verified: boolean;
}

export class AuditSignatureVerifier {
  private readonly now: () => number;

  constructor(private readonly options: AuditSignatureOptions) {
    this.now = options.now ?? Date.now;
  }

  private async cutover(orgId: string, events: readonly AuditEvent[]): Promise<number | null> {
    const key = CUTOVER_KEY + orgId;
    const stored = await this.options.store.getKv<number>(key);
    const seen = events.filter((e) => e.v !== undefined && Number.isInteger(e.seq)).map((e) => e.seq);
    const lowest = Math.min(...seen, typeof stored === "number" ? stored : Infinity);
    if (!Number.isFinite(lowest)) return null;
    if (lowest !== stored) await this.options.store.setKv(key, lowest);
    return lowest;
  }

  private async actorKey(userId: string, members: readonly ListedMember[]): Promise<ActorKey | null> {
    const self = this.options.self();
    if (self && self.userId === userId) return { identityVersion: self.identityVersion, pkEd25519: base64urlEncode(self.ed25519PublicKey), verified: true };
    const trust = this.options.trust();
    if (!trust) return null;
    let pin = await trust.get(userId);
    if (!pin) {
      const m = members.find((x) => x.userId === userId);
      const listed = m && m.pkX25519 && m.pkEd25519 ? pinIdentity({ userId, identityVersion: m.identityVersion ?? 1, pkX25519: m.pkX25519, pkEd25519: m.pkEd25519 }) : null;
      if (listed) {
        await trust.observe(listed, "vault_member").catch(() => undefined);
        pin = await trust.get(userId);
      }
    }
    return pin ? { identityVersion: pin.identityVersion, pkEd25519: pin.pkEd25519, verified: pin.verified } : null;
  }

  async check(
    orgId: string,
    events: readonly AuditEvent[],
    signatures: Readonly<Record<string, { identityVersion: number; sig: string } | undefined>>,
    members: readonly ListedMember[],
  ): Promise<Record<string, SignatureVerdict>> {
    const cutover = await this.cutover(orgId, events);
    const keys = new Map<string, Promise<ActorKey | null>>();
    const keyOf = (userId: string) => {
      if (!keys.has(userId)) keys.set(userId, this.actorKey(userId, members));
      return keys.get(userId)!;
    };
    const now = this.now();
    const out: Record<string, SignatureVerdict> = {};
    for (const e of events) {
      out[e.eventId] = await this.verdict(e, signatures[e.eventId], cutover, now, keyOf);
    }
    return out;
  }

  private async verdict(
    e: AuditEvent,
    signature: { identityVersion: number; sig: string } | undefined,
    cutover: number | null,
    now: number,
    keyOf: (userId: string) => Promise<ActorKey | null>,
  ): Promise<SignatureVerdict> {
    if (e.v === undefined) return cutover !== null && e.seq > cutover ? { state: "unsigned", flagged: true } : { state: "legacy", flagged: false };
    // A member's action, or one naming a member as its actor, is the member's to sign, whatever source it carries.
    const member = e.source !== "server" || memberEventType(e.type) || typeof e.actorUserId === "string";
    if (!member) return { state: "server", flagged: false };
    if (!signature) {
      if (e.source === "server") return { state: "unsigned", flagged: true };
      // A server time in the future would keep it waiting for ever: past a small skew it counts as unsigned.
      const age = now - Date.parse(e.serverTs);
      return age < PENDING_MS && age > -CLOCK_SKEW_MS ? { state: "pending", flagged: false } : { state: "unsigned", flagged: true };
    }
    const key = typeof e.actorUserId === "string" ? await keyOf(e.actorUserId) : null;
    if (!key || key.identityVersion !== signature.identityVersion) return { state: "unverifiable", flagged: true };
    let pk: Uint8Array;
    try {
      pk = base64urlDecode(key.pkEd25519);
      if (pk.length !== 32) return { state: "invalid", flagged: true };
    } catch {
      return { state: "invalid", flagged: true };
    }
    return eventSignatureValid(e, pk, signature.sig) ? { state: "valid", flagged: false, pinVerified: key.verified } : { state: "invalid", flagged: true };
  }
}
