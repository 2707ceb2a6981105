import { afterEach, describe, expect, it, vi } from "vitest";
import { nextTask } from "./batches";

describe("nextTask", () => {
  afterEach(() => vi.unstubAllGlobals());

  // A page has no setImmediate: the turns go through one message channel, and each waiter must be
  // woken once, in order, with the timers of the page left out of it.
  it("wakes every waiter in order through a message channel while timers are held", async () => {
    vi.stubGlobal("setImmediate", undefined);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      const woken: number[] = [];
      const all = Array.from({ length: 50 }, (_, i) => nextTask().then(() => woken.push(i)));
      await Promise.all(all);
      expect(woken).toEqual(Array.from({ length: 50 }, (_, i) => i));
      for (let i = 0; i < 3; i++) await nextTask();
    } finally {
      vi.useRealTimers();
    }
  });
});
