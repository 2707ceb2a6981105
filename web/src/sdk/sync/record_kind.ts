/** Who wrote a record last, and when: what last-writer-wins compares. */
export interface Stamped {
  updatedAt: string;
  device: string;
}

/** Where a record sits: its envelope is bound to all four. */
export interface RecordPlace {
  vaultId: string;
  itemId: string;
  /** The version the record has (or will have after this write) on the service. */
  version: number | bigint;
  keyEpoch: number;
}

type Body = Record<string, unknown>;

/**
 * The record kinds of one space, as the sync machinery needs them: opening and sealing an
 * envelope, the plaintext of a decoded record, and what the conflict rules look at.
 */
export interface RecordCodec<R extends Stamped> {
  /** Null when the envelope is of a format this client cannot read; a damaged one throws. */
  decode(key: Uint8Array, place: RecordPlace, blob: string): R | null;
  encode(key: Uint8Array, place: RecordPlace, body: Body): string;
  body(rec: R, deviceId: string): Body;
  isTombstone(rec: R): boolean;
  isFolder(rec: R): boolean;
}

/** Last writer wins: the later `updatedAt` text, then the greater device id. */
export function isNewerRecord(a: Stamped, b: Stamped): boolean {
  return a.updatedAt > b.updatedAt || (a.updatedAt === b.updatedAt && a.device > b.device);
}

export type ConflictReason = "lww" | "delete_beats_edit" | "edit_beats_delete" | "delete_lost";

/** The service's current copy as the resolver sees it. */
export type RemoteState<R> = { state: "none" | "invalid" | "unsupported" } | { state: "good"; rec: R };

/**
 * Which side of a write conflict wins. A missing or unreadable remote loses, one too new to
 * read wins; for folders a tombstone beats an edit, for other records an edit beats a
 * tombstone; otherwise the later writer.
 */
export function conflictWinner<R extends Stamped>(codec: RecordCodec<R>, local: R, remote: RemoteState<R>): { winner: "local" | "remote"; reason: ConflictReason } {
  if (remote.state !== "good") return { winner: remote.state === "unsupported" ? "remote" : "local", reason: "lww" };
  const r = remote.rec;
  const lt = codec.isTombstone(local);
  const rt = codec.isTombstone(r);
  if ((codec.isFolder(local) || codec.isFolder(r)) && lt !== rt) return { winner: lt ? "local" : "remote", reason: "delete_beats_edit" };
  if (rt && !lt) return { winner: "local", reason: "edit_beats_delete" };
  if (lt && !rt) return { winner: "remote", reason: "delete_lost" };
  return { winner: isNewerRecord(local, r) ? "local" : "remote", reason: "lww" };
}
