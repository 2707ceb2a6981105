import { isPlainObject } from "../api/errors";
import type { ClientWiring } from "../client/wiring";
import { BlobPurpose, base64urlDecode, base64urlEncode, hkdf, memzero, openBlob, sealBlob } from "../crypto";
import type { CodesFollowInput, CodesFollowResult, KeptPrimary } from "../passwords/space_codes_follow";
import { KV } from "../store/keys";
import { SingleFlight } from "../sync/single_flight";
import type { PendingKeys } from "./pending_keys";

// A combined passwords space opens with the codes keys and the codes kit, so it has to follow every change
// of them: a kit recovery (opened with the old kit, covered with the new one), a new kit (covered with it),
// a password change (sealed again under the new keys). What the space will need is kept before the change
// is sent, sealed under the codes wrap key it belongs to, and the follow runs at the end of the flow, on
// its retry and whenever the space opens from the codes, until it is done: a lost answer or a restart on
// the way leaves the space for the next run instead of under keys nobody holds.

/** What a combined space still owes the codes keys of `salt`. */
export interface SpaceFollowRecord {
  userId: string;
  /** The account salt of the codes keys to follow; their wrap key seals the kits kept here. */
  salt: string;
  /** The root sealed as a primary wrapper under those keys (a password change made while it was open). */
  kept?: KeptPrimary;
  /** The codes kit from before (a kit recovery), sealed. */
  oldKit?: string;
  /** The new codes kit, sealed. */
  newKit?: string;
  /** A new kit waits for the account to take it: the space follows only a kit the account holds. */
  kitPending?: boolean;
  at: number;
}

type Space = { followCodesKeys?(input: CodesFollowInput): Promise<CodesFollowResult> };

const LABEL = "tavimoro/v1/space-follow";
const place = (userId: string, what: "old-kit" | "new-kit") => ({ purpose: BlobPurpose.WrappedSymmetricKey, context: [LABEL, userId, what] });

function isRecord(v: unknown): v is SpaceFollowRecord {
  return isPlainObject(v) && typeof v.userId === "string" && typeof v.salt === "string";
}

export class SpaceFollow {
  private readonly flight = new SingleFlight<CodesFollowResult>();

  constructor(
    private readonly w: ClientWiring,
    private readonly pendingKeys: PendingKeys,
  ) {}

  async get(): Promise<SpaceFollowRecord | null> {
    const v = await this.w.store.getKv<unknown>(KV.spaceFollow);
    return isRecord(v) ? v : null;
  }

  /** Kept before the change is sent; the kits are sealed under `wrapKey`, the codes wrap key that follows it. */
  async keep(input: { userId: string; salt: string; wrapKey: Uint8Array; kept?: KeptPrimary | null; oldKit?: Uint8Array | null; newKit?: Uint8Array | null; kitPending?: boolean }): Promise<void> {
    const key = hkdf(input.wrapKey, LABEL);
    try {
      const seal = (bytes: Uint8Array, what: "old-kit" | "new-kit") => base64urlEncode(sealBlob(key, bytes, { ...place(input.userId, what), keyEpoch: 0 }));
      // A follow of the same keys not done yet keeps what still opens the space; the newest kit is the one to cover it with.
      const before = await this.get();
      const same = before && before.userId === input.userId && before.salt === input.salt ? before : null;
      const record: SpaceFollowRecord = { userId: input.userId, salt: input.salt, at: Math.max(this.w.now(), (before?.at ?? 0) + 1) };
      if (same?.kept) record.kept = same.kept;
      if (same?.oldKit) record.oldKit = same.oldKit;
      if (same?.newKit) record.newKit = same.newKit;
      if (input.kept) record.kept = input.kept;
      if (input.oldKit) record.oldKit = seal(input.oldKit, "old-kit");
      if (input.newKit) record.newKit = seal(input.newKit, "new-kit");
      if (input.kitPending) record.kitPending = true;
      await this.w.store.setKv(KV.spaceFollow, record);
    } finally {
      memzero(key);
    }
  }

  /** The account took the new kit: the space may follow it now. */
  async kitTaken(): Promise<void> {
    const r = await this.get();
    if (r?.kitPending) await this.w.store.setKv(KV.spaceFollow, { ...r, kitPending: false } satisfies SpaceFollowRecord);
  }

  async drop(): Promise<void> {
    await this.w.store.deleteKv(KV.spaceFollow);
  }

  /**
   * Runs the follow the open codes keys owe, if any: "none" when there is nothing to follow now (the record
   * then goes unless it waits for its change), else what the space did. A failure keeps the record.
   */
  run(): Promise<CodesFollowResult> {
    return this.flight.run(() => this.runOnce());
  }

  private async runOnce(): Promise<CodesFollowResult> {
    const r = await this.get();
    if (!r) return "none";
    const { session, store } = this.w;
    const local = await store.getAccount();
    if (!local || !session.isUnlocked()) return "none";
    if (r.userId !== local.userId) {
      await this.drop();
      return "none";
    }
    if (r.salt !== local.salt) {
      // Its change may still turn out applied (a lost answer); one that never was, or was overtaken, is gone.
      const change = await this.pendingKeys.of(local.email);
      if (!(change && !change.applied && change.salt === r.salt)) await this.drop();
      return "none";
    }
    if (r.kitPending) return "none";
    const space = this.w.slots.peek<Space>("passwords");
    if (!space?.followCodesKeys) return "none";
    const key = hkdf(session.core.getWrapKey(), LABEL);
    let oldKit: Uint8Array | null = null;
    let newKit: Uint8Array | null = null;
    try {
      try {
        if (r.oldKit) oldKit = openBlob(key, base64urlDecode(r.oldKit), place(r.userId, "old-kit"));
        if (r.newKit) newKit = openBlob(key, base64urlDecode(r.newKit), place(r.userId, "new-kit"));
      } catch {
        // Sealed for other keys: the codes keys changed since, and what it kept opens nothing now.
        await this.drop();
        return "none";
      }
      const result = await space.followCodesKeys({ kept: r.kept ?? null, oldKit, newKit });
      // A change kept meanwhile has a follow of its own.
      if ((await this.get())?.at === r.at) await this.drop();
      return result;
    } finally {
      memzero(key, oldKit ?? undefined, newKit ?? undefined);
    }
  }
}
