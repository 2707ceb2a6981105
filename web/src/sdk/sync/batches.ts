/** Writes per batch call, and per call when a write carries an audit label. */
export const BATCH_SIZE = 25;
export const AUDIT_BATCH_SIZE = 10;
/** Batch calls of one write operation at the service at once. */
export const BATCHES_IN_FLIGHT = 3;

export function chunks<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

/** Audit labels make the service's work per write heavier, so such batches are smaller. */
export function cutBatches<T extends { auditLabel?: unknown }>(writes: readonly T[]): T[][] {
  return chunks(writes, writes.some((w) => w.auditLabel !== undefined && w.auditLabel !== null) ? AUDIT_BATCH_SIZE : BATCH_SIZE);
}

/** Runs `work` over the tasks in order with at most `limit` running at once; results in task order. */
export async function inFlight<T, R>(tasks: readonly T[], limit: number, work: (task: T, index: number) => Promise<R>): Promise<R[]> {
  const results = new Array<R>(tasks.length);
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const i = next++;
      results[i] = await work(tasks[i]!, i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, tasks.length) }, worker));
  return results;
}

const STATUS_CODES: Record<string, string> = {
  conflict: "VERSION_CONFLICT",
  epoch_stale: "KEY_EPOCH_STALE",
  purpose_mismatch: "UNSUPPORTED_ITEM",
  limit_reached: "LIMIT_REACHED",
  folder_limit_reached: "FOLDER_LIMIT_REACHED",
};

/** The error code of one refused write of a batch answer. */
export function batchStatusCode(status: string, code?: unknown): string {
  return STATUS_CODES[status] ?? (typeof code === "string" && code !== "" ? code : status.toUpperCase());
}

let channel: MessageChannel | undefined;
const waiting: (() => void)[] = [];

/**
 * The next turn of the event loop, with input and painting given theirs first. Not a timer: a
 * browser makes a timer set from a timer's callback wait at least 4 ms once five are nested,
 * which a long loop yielding every slice pays at each slice.
 */
export function nextTask(): Promise<void> {
  return new Promise<void>((resolve) => {
    const immediate = (globalThis as { setImmediate?: (run: () => void) => unknown }).setImmediate;
    if (immediate) {
      immediate(resolve);
    } else if (typeof MessageChannel === "function") {
      if (!channel) {
        channel = new MessageChannel();
        channel.port1.onmessage = () => waiting.shift()?.();
      }
      waiting.push(resolve);
      channel.port2.postMessage(null);
    } else {
      setTimeout(resolve, 0);
    }
  });
}

/**
 * For long loops on the page's thread: the returned function yields to the event loop once `sliceMs` have
 * passed since the last yield, so input and painting get their turn between slices of the work; it answers
 * whether it yielded.
 */
export function pacer(sliceMs = 30, now: () => number = () => performance.now()): () => Promise<boolean> {
  let since = now();
  return async () => {
    if (now() - since < sliceMs) return false;
    await nextTask();
    since = now();
    return true;
  };
}
