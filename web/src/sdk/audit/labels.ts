// Audit labels: the name of what an event touched (an item, a vault, a folder), boxed by the
// member who acted to each owner and admin of the team, so only they can read it in the log.
import type { AuditLabel } from "../api/schema";
import { SdkError } from "../api/errors";
import {
  BlobPurpose,
  UINT32_MAX,
  base64urlDecode,
  base64urlEncode,
  canonicalJson,
  contextInteger,
  openBox,
  padRecord,
  parseJsonPlaintext,
  sealBox,
  unpadRecord,
  utf8Encode,
  type Identity,
} from "../crypto";
import { pinIdentity } from "../trust/pins";
import type { TrustService } from "../trust/trust_service";
import type { AuditEvent } from "./events";

export type LabelKind = "item" | "vault" | "folder";
const KINDS: readonly string[] = ["item", "vault", "folder"];

export interface LabelRecipient {
  userId: string;
  identityVersion: number;
  x25519PublicKey: Uint8Array;
}

export interface LabelSelf {
  userId: string;
  identity: Identity;
}

/** The organisation as its listing gives it: its kind and its members with their published keys. */
export interface LabelOrg {
  kind: string;
  members: { userId: string; orgRole: string; status: string; identityVersion?: number; pkX25519?: string | null; pkEd25519?: string | null }[];
}

export interface AuditLabelOptions {
  org: (orgId: string) => Promise<LabelOrg>;
  trust: () => TrustService | null;
  /** This user with the unlocked identity; null while locked. */
  self: () => LabelSelf | null;
  enabled: () => boolean;
  now?: () => number;
}

const CACHE_MS = 5 * 60 * 1000;
const MAX_RECIPIENTS = 20;
const MAX_TEXT = 100;
const MAX_CT = 1024;
const PAD_BLOCK = 256;
const CONTEXT_LABEL = "tavimoro/audit-label";

/** Single blanks, trimmed, at most 100 code points: a longer text keeps 99 and "…". */
export function labelText(text: string): string {
  const points = [...text.replace(/\s+/gu, " ").trim()];
  return points.length > MAX_TEXT ? points.slice(0, MAX_TEXT - 1).join("") + "…" : points.join("");
}

function labelContext(place: { orgId: string; vaultId: string; itemId?: string }, kind: string, fromId: string, fromV: number, toId: string, toV: number): string[] {
  return [CONTEXT_LABEL, place.orgId, place.vaultId, place.itemId ?? "", kind, fromId, contextInteger(fromV, UINT32_MAX), toId, contextInteger(toV, UINT32_MAX)];
}

const fail = (code: string, message: string) => new SdkError(code, message);

function wellFormed(label: unknown): label is AuditLabel {
  const l = label as AuditLabel | null;
  return (
    !!l &&
    typeof l === "object" &&
    l.v === 1 &&
    KINDS.includes(l.k) &&
    typeof l.from === "string" &&
    Number.isInteger(l.fromV) &&
    !!l.to &&
    typeof l.to === "object" &&
    Object.values(l.to).every((t) => !!t && Number.isInteger(t.v) && typeof t.ct === "string" && t.ct.length <= MAX_CT)
  );
}

export class AuditLabelService {
  private readonly now: () => number;
  private readonly cache = new Map<string, { at: number; list: LabelRecipient[] }>();

  constructor(private readonly options: AuditLabelOptions) {
    this.now = options.now ?? Date.now;
  }

  /** The team's owners and admins whose listed keys this device holds pinned; this user with its own keys. */
  async recipients(orgId: string): Promise<LabelRecipient[]> {
    const hit = this.cache.get(orgId);
    if (hit && this.now() - hit.at < CACHE_MS) return hit.list;
    const org = await this.options.org(orgId);
    const list: LabelRecipient[] = [];
    if (org.kind === "team") {
      const rank = (r: string) => (r === "owner" ? 0 : 1);
      const admins = org.members
        .filter((m) => m.status === "active" && (m.orgRole === "owner" || m.orgRole === "admin"))
        .sort((a, b) => rank(a.orgRole) - rank(b.orgRole) || (a.userId < b.userId ? -1 : a.userId > b.userId ? 1 : 0));
      const self = this.options.self();
      const trust = this.options.trust();
      for (const m of admins) {
        if (self && m.userId === self.userId) {
          list.push({ userId: m.userId, identityVersion: self.identity.identityVersion, x25519PublicKey: self.identity.x25519PublicKey });
          continue;
        }
        const listed = m.pkX25519 && m.pkEd25519 && m.identityVersion ? pinIdentity({ userId: m.userId, identityVersion: m.identityVersion, pkX25519: m.pkX25519, pkEd25519: m.pkEd25519 }) : null;
        if (!listed || !trust) continue;
        let pin = await trust.get(m.userId);
        if (!pin) {
          await trust.observe(listed, "vault_member").catch(() => undefined);
          pin = await trust.get(m.userId);
        }
        if (pin && pin.pkX25519 === m.pkX25519 && pin.pkEd25519 === m.pkEd25519 && pin.identityVersion === m.identityVersion) {
          list.push({ userId: m.userId, identityVersion: m.identityVersion, x25519PublicKey: listed.x25519PublicKey });
        }
      }
    }
    this.cache.set(orgId, { at: this.now(), list });
    return list;
  }

  invalidate(orgId?: string): void {
    if (orgId === undefined) this.cache.clear();
    else this.cache.delete(orgId);
  }

  /** The label for an event of this place, or nothing: a label never stops the action it names. */
  async seal(place: { orgId: string; vaultId: string; itemId?: string }, label: { kind: string; text: string }): Promise<AuditLabel | undefined> {
    try {
      const self = this.options.self();
      if (!this.options.enabled() || !self) return undefined;
      return this.sealNow(place, label, self, await this.recipients(place.orgId));
    } catch {
      return undefined;
    }
  }

  private sealNow(place: { orgId: string; vaultId: string; itemId?: string }, label: { kind: string; text: string }, self: LabelSelf, recipients: LabelRecipient[]): AuditLabel {
    if (!KINDS.includes(label.kind)) throw fail("INVALID_INPUT", "unknown audit label kind");
    const t = labelText(label.text);
    if (t === "") throw fail("INVALID_INPUT", "empty audit label");
    if (recipients.length === 0) throw fail("INVALID_INPUT", "audit label needs a recipient");
    const id = self.identity;
    const plaintext = padRecord(utf8Encode(canonicalJson({ v: 1, k: label.kind, t })), PAD_BLOCK);
    const to: AuditLabel["to"] = {};
    for (const r of recipients) {
      if (to[r.userId] || Object.keys(to).length >= MAX_RECIPIENTS) continue;
      const ct = base64urlEncode(
        sealBox({
          senderX25519SecretKey: id.x25519SecretKey,
          senderX25519PublicKey: id.x25519PublicKey,
          recipientX25519PublicKey: r.x25519PublicKey,
          purpose: BlobPurpose.AuditLabel,
          keyEpoch: 0,
          context: labelContext(place, label.kind, self.userId, id.identityVersion, r.userId, r.identityVersion),
          plaintext,
        }),
      );
      if (ct.length > MAX_CT) throw fail("INVALID_INPUT", "audit label too long");
      to[r.userId] = { v: r.identityVersion, ct };
    }
    return { v: 1, k: label.kind as LabelKind, from: self.userId, fromV: id.identityVersion, to };
  }

  /** The labels this user can read, checked against the sender's key; the others are left out. */
  async open(
    orgId: string,
    events: readonly AuditEvent[],
    labels: Readonly<Record<string, unknown>>,
    _members: readonly unknown[] = [],
  ): Promise<Record<string, { kind: LabelKind; text: string }>> {
    const self = this.options.self();
    const out: Record<string, { kind: LabelKind; text: string }> = {};
    if (!self) return out;
    for (const e of events) {
      const label = labels[e.eventId];
      if (typeof e.vaultId !== "string" || typeof e.actorUserId !== "string" || !wellFormed(label) || label.from !== e.actorUserId) continue;
      try {
        out[e.eventId] = await this.openOne(orgId, e, label, self);
      } catch {
        /* left out */
      }
    }
    return out;
  }

  private async senderKey(label: AuditLabel, self: LabelSelf): Promise<{ userId: string; identityVersion: number; x25519PublicKey: Uint8Array }> {
    if (label.from === self.userId && label.fromV === self.identity.identityVersion) return { userId: self.userId, identityVersion: label.fromV, x25519PublicKey: self.identity.x25519PublicKey };
    const pin = await this.options.trust()?.get(label.from);
    const pub = pin && pin.identityVersion === label.fromV ? pinIdentity(pin) : null;
    if (!pub) throw fail("SIGNATURE_INVALID", "audit label sender is not the expected identity");
    return pub;
  }

  private async openOne(orgId: string, e: AuditEvent, label: AuditLabel, self: LabelSelf): Promise<{ kind: LabelKind; text: string }> {
    const sender = await this.senderKey(label, self);
    if (label.from !== sender.userId || label.fromV !== sender.identityVersion) throw fail("SIGNATURE_INVALID", "audit label sender is not the expected identity");
    const mine = label.to[self.userId];
    const id = self.identity;
    if (!mine || mine.v !== id.identityVersion) throw fail("INVALID_INPUT", "audit label was not sealed to this identity");
    const place = { orgId, vaultId: e.vaultId!, ...(typeof e.itemId === "string" ? { itemId: e.itemId } : {}) };
    const plain = unpadRecord(
      openBox({
        recipientX25519SecretKey: id.x25519SecretKey,
        recipientX25519PublicKey: id.x25519PublicKey,
        senderX25519PublicKey: sender.x25519PublicKey,
        purpose: BlobPurpose.AuditLabel,
        context: labelContext(place, label.k, label.from, label.fromV, self.userId, id.identityVersion),
        blob: base64urlDecode(mine.ct),
      }),
      PAD_BLOCK,
    );
    const body = parseJsonPlaintext(plain) as { v?: unknown; k?: unknown; t?: unknown } | null;
    if (!body || body.v !== 1 || body.k !== label.k || typeof body.t !== "string") throw fail("PAYLOAD_MISMATCH", "audit label plaintext malformed");
    return { kind: label.k, text: body.t };
  }
}

/** The labels as the codes and passwords writes ask for them: a vault's own label names it as item. */
export function labelSealer(labels: AuditLabelService): { seal(orgId: string, vaultId: string, itemId: string, text: string, kind?: LabelKind): Promise<AuditLabel | undefined> } {
  return {
    seal: (orgId, vaultId, itemId, text, kind) =>
      labels.seal({ orgId, vaultId, ...(itemId === vaultId ? {} : { itemId }) }, { kind: kind ?? (itemId === vaultId ? "vault" : "item"), text }),
  };
}

// ---- what a label says ----

/** A code: its issuer and account. */
export function codeLabel(item: { issuer?: string | null; account?: string | null }): string {
  return [item.issuer, item.account].filter((s): s is string => typeof s === "string" && s.trim() !== "").join(" · ");
}

function hostOf(url: string): string | null {
  try {
    const host = new URL(/^[a-z][a-z0-9+.-]*:/i.test(url) ? url : `https://${url}`).hostname;
    return host.replace(/^www\./i, "") || null;
  } catch {
    return null;
  }
}

/** A login: its title, user name and the host of its first address (left out when it is the title). */
export function loginLabel(login: { title?: unknown; username?: unknown; urls?: unknown }): string {
  const first = Array.isArray(login.urls) ? (login.urls[0] as { url?: unknown } | string | undefined) : undefined;
  const url = typeof first === "string" ? first : typeof first?.url === "string" ? first.url : null;
  const host = url ? hostOf(url) : null;
  const title = typeof login.title === "string" ? login.title : "";
  const username = typeof login.username === "string" ? login.username : "";
  const parts = [title, username, host && host.toLowerCase() !== title.toLowerCase() ? host : ""];
  return parts.filter((s) => s.trim() !== "").join(" · ");
}
