import type { Scheduler } from "../session/core";

/** The longest a page's first reads hold the after-unlock sync back. */
export const FIRST_READS_WAIT_MS = 1500;

/**
 * The reads a page makes for its first frame after an unlock. The after-unlock sync starts once
 * they are done: both go to the same store and only slow each other, and the page is what the
 * user waits for. A hold ends by itself after FIRST_READS_WAIT_MS, so a page that never finishes
 * cannot keep the sync back.
 */
export class FirstReads {
  private holds = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(private readonly scheduler: Scheduler) {}

  /** A page begins its first reads; it calls the function given back when it has them. */
  hold(): () => void {
    this.holds++;
    let held = true;
    const release = () => {
      if (!held) return;
      held = false;
      this.scheduler.clear(timer);
      if (--this.holds === 0) for (const go of this.waiting.splice(0)) go();
    };
    const timer = this.scheduler.set(release, FIRST_READS_WAIT_MS);
    return release;
  }

  /** Resolves when no page holds any more; null when none holds now. */
  done(): Promise<void> | null {
    if (this.holds === 0) return null;
    return new Promise((go) => this.waiting.push(go));
  }
}
