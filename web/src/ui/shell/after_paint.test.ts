import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { afterFirstPaint } from "./after_paint";

describe("afterFirstPaint", () => {
  let frames: Array<() => void>;
  const frame = (fn: () => void) => frames.push(fn);
  const nextFrame = () => {
    const due = frames;
    frames = [];
    for (const fn of due) fn();
  };

  beforeEach(() => {
    frames = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("waits for the second frame and then the delay, and runs once", () => {
    const task = vi.fn();
    afterFirstPaint(task, 300, frame);
    vi.advanceTimersByTime(1000);
    nextFrame();
    vi.advanceTimersByTime(1000);
    expect(task).not.toHaveBeenCalled(); // one frame is not yet the screen drawn
    nextFrame();
    vi.advanceTimersByTime(299);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(1);
    nextFrame();
    vi.advanceTimersByTime(1000);
    expect(task).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["before any frame", 0],
    ["between the frames", 1],
    ["while the delay runs", 2],
  ])("now() %s runs the task at once and only then", (_, framesBefore) => {
    const task = vi.fn();
    const deferred = afterFirstPaint(task, 300, frame);
    for (let i = 0; i < framesBefore; i++) nextFrame();
    deferred.now();
    expect(task).toHaveBeenCalledTimes(1);
    deferred.now();
    nextFrame();
    nextFrame();
    vi.advanceTimersByTime(1000);
    expect(task).toHaveBeenCalledTimes(1);
  });

  it("cancel() before it ran keeps it from running, later now() included", () => {
    const task = vi.fn();
    const deferred = afterFirstPaint(task, 300, frame);
    nextFrame();
    nextFrame();
    deferred.cancel();
    vi.advanceTimersByTime(1000);
    deferred.now();
    expect(task).not.toHaveBeenCalled();
  });
});
