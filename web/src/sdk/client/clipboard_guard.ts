import type { Scheduler } from "../session/core";

export interface ClipboardAdapter {
  writeText(text: string): Promise<void> | void;
  readText?(): Promise<string> | string;
}

export const DEFAULT_CLIPBOARD_CLEAR_MS = 30_000;

/** Copies a code and empties the clipboard later, unless the user copied something else meanwhile. */
export class ClipboardGuard {
  private remembered: string | null = null;
  private timer: unknown = null;

  constructor(
    private readonly adapter: ClipboardAdapter,
    private readonly scheduler: Scheduler,
  ) {}

  async copy(text: string, options: { clearAfterMs?: number } = {}): Promise<void> {
    await this.adapter.writeText(text);
    this.remembered = text;
    this.cancelTimer();
    const ms = options.clearAfterMs ?? DEFAULT_CLIPBOARD_CLEAR_MS;
    this.timer = this.scheduler.set(() => {
      this.timer = null;
      void this.clearNow().catch(() => undefined);
    }, ms);
  }

  async clearNow(): Promise<void> {
    const expected = this.remembered;
    this.cancelTimer();
    this.remembered = null;
    if (expected === null) return;
    if (this.adapter.readText) {
      let current: string;
      try {
        current = await this.adapter.readText();
      } catch {
        // Unreadable: assume it still holds the code, since leaving a code behind is the worse fault.
        current = expected;
      }
      if (current !== expected) return;
    }
    await this.adapter.writeText("");
  }

  dispose(): void {
    this.cancelTimer();
    this.remembered = null;
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.scheduler.clear(this.timer);
    this.timer = null;
  }
}
