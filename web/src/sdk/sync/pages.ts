import { SdkError, isPlainObject } from "../api/errors";
import type { ServerItem } from "./types";

export interface ListedPage {
  items: ServerItem[];
  nextCursor: string | null;
  hasMore: boolean;
}

const malformed = () => new SdkError("NETWORK", "Malformed answer from the service");
const count = (v: unknown, min: number) => typeof v === "number" && Number.isSafeInteger(v) && v >= min;

/** One listed record, or NETWORK: an answer of the wrong shape must not reach the checks or the store. */
function listedItem(raw: unknown): ServerItem {
  if (!isPlainObject(raw)) throw malformed();
  const { itemId, version, seq, keyEpoch, deleted, blob } = raw;
  if (typeof itemId !== "string" || itemId === "" || !count(version, 1) || typeof blob !== "string" || typeof deleted !== "boolean") throw malformed();
  if (seq !== undefined && !count(seq, 0)) throw malformed();
  if (keyEpoch !== undefined && !count(keyEpoch, 0)) throw malformed();
  const item: ServerItem = { itemId, version: version as number, seq: (seq as number | undefined) ?? 0, keyEpoch: (keyEpoch as number | undefined) ?? 1, deleted, blob };
  if (raw.sig !== undefined && raw.sig !== null) item.sig = raw.sig as ServerItem["sig"];
  return item;
}

export function listedPage(raw: unknown): ListedPage {
  if (!isPlainObject(raw) || !Array.isArray(raw.items) || typeof raw.hasMore !== "boolean") throw malformed();
  const next = raw.nextCursor;
  if (next !== undefined && next !== null && typeof next !== "string") throw malformed();
  return { items: raw.items.map(listedItem), nextCursor: (next as string | null | undefined) ?? null, hasMore: raw.hasMore };
}

/**
 * The pages of a vault's changes from a cursor, each with the cursor to resume from after it,
 * until the service says there are no more.
 */
export async function* pagesSince(list: (cursor: string | null) => Promise<unknown>, from: string | null): AsyncGenerator<{ page: ListedPage; cursor: string | null }> {
  let cursor = from;
  for (;;) {
    const page = listedPage(await list(cursor));
    cursor = page.nextCursor ?? cursor;
    yield { page, cursor };
    if (!page.hasMore) return;
  }
}
