// Signs the audit events this device's own requests caused, so the service cannot put actions
// in a member's name: an event is signed only when a request this device made explains it.
import type { AuditSignRecord } from "../api/api_client";
import type { Identity } from "../crypto";
import type { LocalStore } from "../store/local_store";
import { requestCausesType, signEvent, type AuditEvent, type AuditEventSignature } from "./events";

export interface JournalEntry {
  nonce: string;
  method: string;
  path: string;
  orgIds: string[];
  ids: string[];
  at: number;
  signed: string[];
}

export type SkipReason = "not_signable" | "not_mine" | "other_device" | "unknown_request" | "other_org" | "type_mismatch" | "id_mismatch" | "duplicate";

export interface FlushResult {
  signed: number;
  skipped: { eventId: string; reason: SkipReason }[];
  deferred: boolean;
}

/** What the signer reads and posts through the teams service. */
export interface AuditSignerSource {
  auditPending(orgId: string): Promise<AuditEvent[]>;
  signAuditEvents(orgId: string, signatures: AuditEventSignature[]): Promise<{ results?: { eventId: string; status: string }[] }>;
}

export interface SignerIdentity {
  userId: string;
  deviceId: string;
  identity: Identity;
}

export interface AuditSignerOptions {
  teams: () => AuditSignerSource;
  store: LocalStore;
  /** This user, device and identity while unlocked; null while locked. */
  signer: () => SignerIdentity | null;
  now?: () => number;
}

export const JOURNAL_KEY = "audit-sign:journal";
export const PENDING_KEY = "audit-sign:orgs";
export const CUTOVER_KEY = "audit-sign:cutover:";
const KEPT_MS = 7 * 24 * 3600 * 1000;
const KEPT_ENTRIES = 300;
const POST_BATCH = 100;
const BODY_DEPTH = 5;
const BODY_VALUES = 2000;
const ID = /^[A-Za-z0-9_-]{8,64}$/;

function decoded(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** Every id-like text the request named: path segments, query values and body values. */
export function requestIds(path: string, query?: Record<string, unknown>, body?: unknown): string[] {
  const ids = new Set<string>();
  const take = (v: unknown) => {
    if (typeof v === "string" && ID.test(v)) ids.add(v);
  };
  for (const seg of path.split(/[/:]/)) take(decoded(seg));
  for (const v of Object.values(query ?? {})) take(typeof v === "number" ? String(v) : v);
  let seen = 0;
  const walk = (v: unknown, depth: number) => {
    if (seen >= BODY_VALUES) return;
    if (v !== null && typeof v === "object") {
      if (depth >= BODY_DEPTH) return;
      for (const [k, child] of Array.isArray(v) ? v.entries() : Object.entries(v)) {
        if (k === "auditLabel") continue;
        walk(child, depth + 1);
        if (seen >= BODY_VALUES) return;
      }
      return;
    }
    seen++;
    take(v);
  };
  walk(body, 0);
  return [...ids];
}

const eventKey = (e: AuditEvent) => [e.type, e.vaultId ?? "", e.itemId ?? "", e.targetUserId ?? ""].join("|");

export class AuditSigner {
  private readonly now: () => number;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly options: AuditSignerOptions) {
    this.now = options.now ?? Date.now;
  }

  // One operation at a time, and a failed one does not stop those after it.
  private serial<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  async journal(): Promise<JournalEntry[]> {
    const list = await this.options.store.getKv<JournalEntry[]>(JOURNAL_KEY);
    return Array.isArray(list) ? list : [];
  }

  private async saveJournal(list: JournalEntry[]): Promise<void> {
    const cutoff = this.now() - KEPT_MS;
    await this.options.store.setKv(JOURNAL_KEY, list.filter((e) => e.at >= cutoff).slice(-KEPT_ENTRIES));
  }

  async pendingOrgs(): Promise<string[]> {
    const list = await this.options.store.getKv<string[]>(PENDING_KEY);
    return Array.isArray(list) ? list : [];
  }

  /** A request the service marked as audited; its organisations are flushed right after. */
  record(r: AuditSignRecord): Promise<FlushResult> {
    const orgIds = r.orgIds.filter((o) => typeof o === "string" && o !== "");
    return this.serial(async () => {
      const list = await this.journal();
      if (!list.some((e) => e.nonce === r.nonce)) {
        const path = r.path.split("?")[0]!;
        list.push({ nonce: r.nonce, method: r.method.toUpperCase(), path, orgIds, ids: requestIds(path, r.query, r.body), at: this.now(), signed: [] });
        await this.saveJournal(list);
      }
      const pending = await this.pendingOrgs();
      await this.options.store.setKv(PENDING_KEY, [...new Set([...pending, ...orgIds])]);
    }).then(() => this.flush(orgIds));
  }

  flush(orgIds?: readonly string[]): Promise<FlushResult> {
    return this.serial(() => this.flushNow(orgIds));
  }

  private async flushNow(orgIds?: readonly string[]): Promise<FlushResult> {
    const me = this.options.signer();
    if (!me) return { signed: 0, skipped: [], deferred: true };
    const teams = this.options.teams();
    const list = await this.journal();
    const byNonce = new Map(list.map((e) => [e.nonce, e]));
    const result: FlushResult = { signed: 0, skipped: [], deferred: false };
    const done: string[] = [];
    const targets = orgIds ? [...orgIds] : await this.pendingOrgs();
    try {
      for (const orgId of targets) {
        const signed: { sig: AuditEventSignature; entry: JournalEntry; key: string }[] = [];
        const claimed = new Set<string>();
        for (const e of await teams.auditPending(orgId)) {
          const entry = typeof e.reqNonce === "string" ? byNonce.get(e.reqNonce) : undefined;
          const key = eventKey(e);
          const reason = this.skipReason(e, entry, me) ?? (claimed.has(`${entry!.nonce} ${key}`) ? "duplicate" : null);
          if (reason) {
            result.skipped.push({ eventId: e.eventId, reason });
            continue;
          }
          claimed.add(`${entry!.nonce} ${key}`);
          signed.push({ sig: signEvent(e, me.identity), entry: entry!, key });
        }
        for (let i = 0; i < signed.length; i += POST_BATCH) {
          const batch = signed.slice(i, i + POST_BATCH);
          const answer = await teams.signAuditEvents(orgId, batch.map((b) => b.sig));
          // Recorded once posted: a post that failed leaves them to be signed at the next flush.
          for (const b of batch) b.entry.signed.push(b.key);
          result.signed += (answer?.results ?? []).filter((x) => x.status === "stored").length;
        }
        done.push(orgId);
      }
    } finally {
      // What was signed stays recorded even when a later organisation failed: it is never signed twice.
      await this.saveJournal(list);
      const pending = await this.pendingOrgs();
      await this.options.store.setKv(PENDING_KEY, pending.filter((o) => !done.includes(o)));
    }
    return result;
  }

  private skipReason(e: AuditEvent, entry: JournalEntry | undefined, me: SignerIdentity): SkipReason | null {
    if (e.v !== 2 || (e.source !== "member" && e.source !== "client")) return "not_signable";
    if (e.actorUserId !== me.userId) return "not_mine";
    if (e.actorDeviceId !== me.deviceId) return "other_device";
    if (!entry) return "unknown_request";
    if (!entry.orgIds.includes(e.orgId)) return "other_org";
    if (!requestCausesType(e.type, entry.method, entry.path)) return "type_mismatch";
    const has = (id: string | undefined) => id !== undefined && entry.ids.includes(id);
    if (e.itemId !== undefined && !has(e.itemId)) return "id_mismatch";
    if (e.targetUserId !== undefined && !has(e.targetUserId) && e.targetUserId !== me.userId) return "id_mismatch";
    if (e.vaultId !== undefined && !has(e.vaultId) && !(e.type === "vault.access_removed" && has(e.targetUserId))) return "id_mismatch";
    if (entry.signed.includes(eventKey(e))) return "duplicate";
    return null;
  }
}
