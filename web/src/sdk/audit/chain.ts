// Verifying an organisation's audit chain against the head this device pinned before, so a
// history that was rewritten or cut short is noticed.
import type { LocalStore } from "../store/local_store";
import { GENESIS_HASH, computeEventHash, type AuditEvent } from "./events";

export interface AuditPin {
  orgId: string;
  seq: number;
  eventId: string;
  hash: string;
  serverTs: string;
  retentionDays: number;
  pinnedAt: number;
}

export type TamperReason = "malformed" | "broken_chain" | "rewritten" | "truncated";

export interface VerifiedChain {
  state: "verified";
  head: AuditPin | null;
  checked: number;
  firstLoad: boolean;
  reanchored: boolean;
  complete: boolean;
}

export interface TamperedChain {
  state: "tampered";
  reason: TamperReason;
  atSeq?: number;
  pinned: AuditPin | null;
  detectedAt: number;
}

export type ChainVerdict = VerifiedChain | TamperedChain;

export interface AuditPage {
  events?: AuditEvent[];
  nextCursor?: string | null;
  signatures?: Record<string, { identityVersion: number; sig: string }>;
  labels?: Record<string, unknown>;
}

/** The teams service's reading of the log, one page per call. */
export interface AuditSource {
  audit(orgId: string, query: { from?: string; limit?: number; cursor?: string }): Promise<AuditPage>;
}

export const PIN_KEY = "audit-chain:pin:";
export const ALERT_KEY = "audit-chain:alert:";
const PAGE_LIMIT = 20;
const PAGE_EVENTS = 500;
const DEFAULT_RETENTION_DAYS = 365;
const MIN_RETENTION_DAYS = 30;
const DAY_MS = 24 * 3600 * 1000;

const asPin = (e: AuditEvent, retentionDays: number, now: number): AuditPin => ({
  orgId: e.orgId,
  seq: e.seq,
  eventId: e.eventId,
  hash: e.hash,
  serverTs: e.serverTs,
  retentionDays,
  pinnedAt: now,
});

/** The verdict on the fetched events (in order) against the pin; `complete` is the fetch's. */
export function chainVerdict(orgId: string, events: readonly AuditEvent[], pin: AuditPin | null, retentionDays: number, now: number, complete = true): ChainVerdict {
  const tampered = (reason: TamperReason, atSeq?: unknown): TamperedChain => ({
    state: "tampered",
    reason,
    ...(typeof atSeq === "number" && Number.isInteger(atSeq) ? { atSeq } : {}),
    pinned: pin,
    detectedAt: now,
  });
  let prev: AuditEvent | null = null;
  for (const e of events) {
    if (!e || typeof e !== "object" || e.orgId !== orgId || !Number.isInteger(e.seq) || e.seq < 1) return tampered("malformed", e?.seq);
    if (computeEventHash(e) !== e.hash) return tampered("broken_chain", e.seq);
    if (prev) {
      if (e.seq <= prev.seq) return tampered("malformed", e.seq);
      if (e.seq > prev.seq + 1) return tampered("truncated", e.seq);
      if (e.prevHash !== prev.hash) return tampered("broken_chain", e.seq);
    } else if (e.seq === 1 && e.prevHash !== GENESIS_HASH) return tampered("broken_chain", 1);
    prev = e;
  }
  const last = events[events.length - 1];
  const verified = (head: AuditPin | null, firstLoad: boolean, reanchored: boolean): VerifiedChain => ({ state: "verified", head, checked: events.length, firstLoad, reanchored, complete });
  if (!pin) return verified(last ? asPin(last, retentionDays, now) : null, true, false);
  const headOr = (fallback: AuditPin) => (last ? asPin(last, retentionDays, now) : fallback);
  const atPin = events.find((e) => e.seq === pin.seq);
  if (atPin) {
    if (atPin.hash !== pin.hash || atPin.eventId !== pin.eventId || atPin.serverTs !== pin.serverTs) return tampered("rewritten", pin.seq);
    return verified(headOr(pin), false, false);
  }
  const moved = events.find((e) => e.eventId === pin.eventId);
  if (moved) return tampered("rewritten", moved.seq);
  const window = Math.max(MIN_RETENTION_DAYS, Math.min(pin.retentionDays, retentionDays)) * DAY_MS;
  if (Date.parse(pin.serverTs) + window > now) return !last || last.seq < pin.seq ? tampered("truncated", pin.seq) : tampered("rewritten", pin.seq);
  if (events[0] && events[0].seq <= pin.seq) return tampered("rewritten", events[0].seq);
  return verified(headOr(pin), false, true);
}

export interface AuditChainOptions {
  teams: () => AuditSource;
  store: LocalStore;
  now?: () => number;
}

export class AuditChainVerifier {
  private readonly now: () => number;

  constructor(private readonly options: AuditChainOptions) {
    this.now = options.now ?? Date.now;
  }

  pinned(orgId: string): Promise<AuditPin | null> {
    return this.options.store.getKv<AuditPin>(PIN_KEY + orgId);
  }

  async verify(orgId: string, options: { retentionDays?: number } = {}): Promise<ChainVerdict> {
    const store = this.options.store;
    const alert = await store.getKv<TamperedChain>(ALERT_KEY + orgId);
    if (alert) return alert;
    const pin = await this.pinned(orgId);
    const retentionDays = options.retentionDays ?? pin?.retentionDays ?? DEFAULT_RETENTION_DAYS;
    const teams = this.options.teams();
    const fetched: AuditEvent[] = [];
    let cursor: string | undefined;
    let pages = 0;
    do {
      const page = await teams.audit(orgId, { ...(pin ? { from: pin.serverTs } : {}), limit: PAGE_EVENTS, ...(cursor ? { cursor } : {}) });
      fetched.push(...(Array.isArray(page?.events) ? page.events : []));
      cursor = typeof page?.nextCursor === "string" && page.nextCursor !== "" ? page.nextCursor : undefined;
      pages++;
    } while (cursor && pages < PAGE_LIMIT);
    // Events before the pin were checked when it was made.
    const events = pin ? fetched.filter((e) => e?.seq >= pin.seq || e?.eventId === pin.eventId || Date.parse(e?.serverTs) > Date.parse(pin.serverTs)) : fetched;
    const verdict = chainVerdict(orgId, events, pin, retentionDays, this.now(), cursor === undefined);
    if (verdict.state === "tampered") await store.setKv(ALERT_KEY + orgId, verdict);
    else if (verdict.head && (!pin || verdict.head.seq !== pin.seq || verdict.head.hash !== pin.hash)) await store.setKv(PIN_KEY + orgId, verdict.head);
    return verdict;
  }

  /** The user accepts the log as it is now: the next verification starts as a first load. */
  async trustCurrent(orgId: string): Promise<void> {
    await this.options.store.deleteKv(ALERT_KEY + orgId);
    await this.options.store.deleteKv(PIN_KEY + orgId);
  }
}
