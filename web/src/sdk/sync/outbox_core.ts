import type { AuditLabel } from "../api/schema";
import type { ItemAttestation } from "../crypto";
import { conflictWinner, isNewerRecord, type ConflictReason, type RecordCodec, type RemoteState, type Stamped } from "./record_kind";

type Body = Record<string, unknown>;

/** A queued write as the service takes it; both spaces' outboxes hold it in their own form. */
export interface QueuedBody {
  baseVersion: number;
  version: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: ItemAttestation | null;
  auditLabel?: AuditLabel;
}

/** The service's copy of a record, as a conflict names it. */
export interface CurrentCopy {
  version: number;
  keyEpoch: number;
  blob: string;
}

/** What the service said of one sent write. */
export type WriteAnswer =
  | { kind: "accepted"; version: number }
  | { kind: "conflict"; current: CurrentCopy | null }
  /** The key epoch the write should have used, when the service names it. */
  | { kind: "stale"; keyEpoch: number | null }
  | { kind: "refused"; code: string };

/** The version a conflict's loser had, so a space that keeps conflicts can keep it. */
export interface Discarded {
  source: "local" | "remote";
  version: number;
  keyEpoch: number;
  blob: string;
}

/**
 * What becomes of an entry once its answer is in, acting on the entry as it is then:
 * "drop" it leaves the outbox, "resend" it was sealed again and goes in another pass,
 * "next" it was replaced meanwhile and its newer content goes in another pass as it
 * stands, "wait" it stays for a later flush, "none" it had left the outbox already.
 */
export type Settled = ({ kind: "none" | "drop" | "next" } | { kind: "resend"; body: QueuedBody } | { kind: "wait"; code: string }) & SettleNotes;

/** What a settled answer tells beside the entry's fate. */
export interface SettleNotes {
  /** The write is refused for good: the space tells its code. */
  rejected?: string;
  /** A conflict between two readable versions: the reason and the losing version. */
  conflict?: { reason: ConflictReason; discarded: Discarded };
  /** The local write lost to the service's copy. */
  lost?: boolean;
  /** The service's copy is this device's own write (its answer was lost): nothing was in conflict. */
  own?: boolean;
}

/** A space's answer to a conflict between two decoded records, where it has a rule of its own (codes: counters, pins). */
export interface Merged {
  /** The plaintext to write on top of the service's version; null: the service's copy stands. */
  body: Body | null;
  /** Whether the loser is kept as a conflict. */
  record: boolean;
  /** Who counts as the winner from now on, when the rule changes it. */
  winner?: "local" | "remote";
}

export interface OutboxCoreHost<R extends Stamped> {
  codec: RecordCodec<R>;
  /** This device's id as its records carry it; "" when it has none yet, and then no write is known as its own. */
  deviceId(): string;
  unlocked(): boolean;
  key(vaultId: string, keyEpoch: number): Uint8Array | null;
  /** The epoch new writes to the vault are sealed for; null when the vault is unknown. */
  writeEpoch(vaultId: string): number | null;
  sign(ctx: { vaultId: string; itemId: string; version: number; keyEpoch: number; blob: string }): ItemAttestation | null | undefined;
  /** The service's copy as the space reads it (the codes engine also checks and stores it). */
  readRemote(vaultId: string, itemId: string, current: CurrentCopy): Promise<RemoteState<R>> | RemoteState<R>;
  /** A rule of the space's own for two decoded records; null: the winner's record as it stands, the loser kept. */
  merge?(winner: "local" | "remote", local: R, remote: R): Merged | null;
}

/**
 * The outbox rules both spaces share: what an answer does to the entry it was sent for, how
 * a conflict is decided, and when a queued write may replace another. Each space keeps its
 * own stored outbox and transport; the decisions are made here once.
 */
export class OutboxCore<R extends Stamped> {
  constructor(private readonly host: OutboxCoreHost<R>) {}

  /** Opens a queued or stored version; null when it is unreadable or of a format too new. */
  open(vaultId: string, itemId: string, w: { version: number; keyEpoch: number; blob: string }): R | null {
    const key = this.host.key(vaultId, w.keyEpoch);
    if (!key) return null;
    try {
      return this.host.codec.decode(key, { vaultId, itemId, version: w.version, keyEpoch: w.keyEpoch }, w.blob);
    } catch {
      return null;
    }
  }

  /**
   * The entry's record (or `body`) sealed again on top of `base` for `keyEpoch` (the write
   * epoch by default), signed; null when the keys are not at hand or the record does not open.
   */
  reseal(vaultId: string, itemId: string, entry: QueuedBody, base: number, keyEpoch: number | null = this.host.writeEpoch(vaultId), body?: Body): QueuedBody | null {
    if (keyEpoch === null) return null;
    const key = this.host.key(vaultId, keyEpoch);
    if (!key) return null;
    let plain = body;
    if (!plain) {
      const rec = this.open(vaultId, itemId, entry);
      if (!rec) return null;
      plain = this.host.codec.body(rec, rec.device);
    }
    const version = base + 1;
    let blob: string;
    try {
      blob = this.host.codec.encode(key, { vaultId, itemId, version, keyEpoch }, plain);
    } catch {
      return null;
    }
    const next: QueuedBody = { baseVersion: base, version, keyEpoch, deleted: entry.deleted, blob };
    const sig = this.host.sign({ vaultId, itemId, version, keyEpoch, blob });
    if (sig) next.sig = sig;
    if (entry.auditLabel !== undefined) next.auditLabel = entry.auditLabel;
    return next;
  }

  /**
   * The service's copy is this device's own write: written by this device and not later
   * than the local record (a write whose answer was lost, met again on a retry).
   */
  isOwn(local: R, remote: R): boolean {
    const me = this.host.deviceId();
    return me !== "" && remote.device === me && !isNewerRecord(remote, local);
  }

  private same(local: R, remote: R): boolean {
    const { codec } = this.host;
    return JSON.stringify(codec.body(local, "")) === JSON.stringify(codec.body(remote, ""));
  }

  /**
   * Who wins between a local record and the service's copy: "same" when the copy is this
   * device's own write of the same record, "local" when it is an earlier own write, else
   * the conflict rules.
   */
  decide(local: R, remote: RemoteState<R>): { winner: "local" | "remote" | "same"; reason: ConflictReason; own: boolean } {
    if (remote.state === "good" && this.isOwn(local, remote.rec)) return { winner: this.same(local, remote.rec) ? "same" : "local", reason: "lww", own: true };
    return { ...conflictWinner(this.host.codec, local, remote), own: false };
  }

  /** True when `incoming` may take the place of `held` in the outbox: never an older record over a newer one. */
  mayReplace(vaultId: string, itemId: string, held: QueuedBody, incoming: QueuedBody): boolean {
    if (held.blob === incoming.blob) return true;
    const a = this.open(vaultId, itemId, held);
    const b = this.open(vaultId, itemId, incoming);
    return !a || !b || !isNewerRecord(a, b);
  }

  /** What the answer to `sent` does to `entry`, the same record's entry as it is now (null: gone). */
  async settle(vaultId: string, itemId: string, sent: QueuedBody, entry: QueuedBody | null, answer: WriteAnswer): Promise<Settled> {
    const replaced = !!entry && entry.blob !== sent.blob;
    switch (answer.kind) {
      case "accepted": {
        if (!entry) return { kind: "none" };
        if (!replaced) return { kind: "drop" };
        // Changed while the write was at the service: the newer content goes on top of it.
        const body = this.reseal(vaultId, itemId, entry, answer.version);
        return body ? { kind: "resend", body } : { kind: "wait", code: "KEY_MISSING" };
      }
      case "stale": {
        if (!entry) return { kind: "none" };
        if (entry.keyEpoch !== sent.keyEpoch) return { kind: "next" };
        const target = answer.keyEpoch ?? this.host.writeEpoch(vaultId);
        const body = target !== null && target !== entry.keyEpoch ? this.reseal(vaultId, itemId, entry, entry.baseVersion, target) : null;
        // Sent again unchanged it would only meet the same answer: it waits for the new key.
        return body ? { kind: "resend", body } : { kind: "wait", code: "KEY_EPOCH_STALE" };
      }
      case "refused":
        // A refused write that was replaced meanwhile gives way to the newer change, which gets its own answer.
        if (replaced) return { kind: "next" };
        return { kind: entry ? "drop" : "none", rejected: answer.code };
      case "conflict":
        return entry ? this.resolve(vaultId, itemId, entry, answer.current) : { kind: "none" };
    }
  }

  private async resolve(vaultId: string, itemId: string, entry: QueuedBody, current: CurrentCopy | null): Promise<Settled> {
    if (!this.host.unlocked()) return { kind: "wait", code: "CONFLICT_LOCKED" };
    if (!this.host.key(vaultId, entry.keyEpoch)) return { kind: "wait", code: "KEY_MISSING" };
    const local = this.open(vaultId, itemId, entry);
    if (!local) return { kind: "drop", rejected: "VERSION_CONFLICT" };
    const remote: RemoteState<R> = current ? await this.host.readRemote(vaultId, itemId, current) : { state: "none" };
    // The service holds exactly this write: its answer was lost on the way.
    if (current && current.version === entry.version && current.blob === entry.blob) return { kind: "drop", own: true };
    const decided = this.decide(local, remote);
    if (decided.winner === "same") return { kind: "drop", own: true };
    let winner: "local" | "remote" = decided.winner;
    let body: Body | null = winner === "local" ? this.host.codec.body(local, local.device) : null;
    let keep = remote.state === "good" && !decided.own;
    if (remote.state === "good") {
      const merged = this.host.merge?.(winner, local, remote.rec) ?? null;
      if (merged) {
        body = merged.body;
        keep &&= merged.record;
        if (merged.winner) winner = merged.winner;
      }
    }
    const extra: SettleNotes = {};
    if (decided.own) extra.own = true;
    if (keep && current) {
      const discarded: Discarded =
        winner === "local" ? { source: "remote", version: current.version, keyEpoch: current.keyEpoch, blob: current.blob } : { source: "local", version: entry.version, keyEpoch: entry.keyEpoch, blob: entry.blob };
      extra.conflict = { reason: decided.reason, discarded };
    }
    if (!body) return { kind: "drop", ...extra, ...(winner === "remote" ? { lost: true } : {}) };
    const next = this.reseal(vaultId, itemId, entry, current?.version ?? 0, undefined, body);
    return next ? { kind: "resend", body: next, ...extra } : { kind: "wait", code: "KEY_MISSING", ...extra };
  }
}
