import type { LocalStore } from "../store/local_store";
import { KV } from "../store/keys";
import type { Scheduler } from "../session/core";

export const FINGERPRINT_MEMO_LIMIT = 512;
const WRITE_DELAY_MS = 500;

/** Safety-number digests already computed, so a list of contacts does not hash every pin again. */
export class FingerprintMemo {
  private readonly entries = new Map<string, string>();
  private timer: unknown = null;

  constructor(
    private readonly store: LocalStore,
    private readonly scheduler: Scheduler,
  ) {}

  async load(): Promise<void> {
    const raw = await this.store.getKv<Record<string, unknown>>(KV.fingerprintMemo);
    if (!raw || typeof raw !== "object") return;
    for (const [k, v] of Object.entries(raw)) if (typeof v === "string") this.entries.set(k, v);
    this.trim();
  }

  get(key: string): string | undefined {
    return this.entries.get(key);
  }

  get size(): number {
    return this.entries.size;
  }

  add(key: string, digest: string): void {
    this.entries.delete(key);
    this.entries.set(key, digest);
    this.trim();
    if (this.timer !== null) this.scheduler.clear(this.timer);
    this.timer = this.scheduler.set(() => {
      this.timer = null;
      void this.flush().catch(() => undefined);
    }, WRITE_DELAY_MS);
  }

  async flush(): Promise<void> {
    if (this.timer !== null) this.scheduler.clear(this.timer);
    this.timer = null;
    await this.store.setKv(KV.fingerprintMemo, Object.fromEntries(this.entries));
  }

  dispose(): void {
    if (this.timer !== null) this.scheduler.clear(this.timer);
    this.timer = null;
  }

  private trim(): void {
    // A Map iterates in insertion order, so the first keys are the oldest.
    for (const key of this.entries.keys()) {
      if (this.entries.size <= FINGERPRINT_MEMO_LIMIT) break;
      this.entries.delete(key);
    }
  }
}
