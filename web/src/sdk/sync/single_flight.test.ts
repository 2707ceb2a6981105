import { describe, expect, it } from "vitest";
import { TrailingFlight } from "./single_flight";

describe("a trailing flight", () => {
  it("runs once more after a run during which it was called, and never two at a time", async () => {
    const flight = new TrailingFlight<number>();
    let runs = 0;
    let running = 0;
    let most = 0;
    const gates: (() => void)[] = [];
    const task = async () => {
      const n = ++runs;
      most = Math.max(most, ++running);
      await new Promise<void>((r) => gates.push(r));
      running--;
      return n;
    };
    const first = flight.run(task);
    const during = [flight.run(task), flight.run(task)];
    expect(runs).toBe(1);
    gates.shift()!();
    expect(await first).toBe(1);
    await new Promise((r) => setTimeout(r, 0));
    // Called during the second run: it gets a third.
    const third = flight.run(task);
    gates.shift()!();
    expect(await Promise.all(during)).toEqual([2, 2]);
    await new Promise((r) => setTimeout(r, 0));
    gates.shift()!();
    expect(await third).toBe(3);
    const after = flight.run(task);
    gates.shift()!();
    expect(await after).toBe(4);
    expect(most).toBe(1);
  });

  it("runs the trailing call even when the run before it failed", async () => {
    const flight = new TrailingFlight<string>();
    const failing = flight.run(async () => {
      await Promise.resolve();
      throw new Error("down");
    });
    const trailing = flight.run(async () => "ok");
    await expect(failing).rejects.toThrow("down");
    expect(await trailing).toBe("ok");
  });
});
