// @vitest-environment happy-dom
// The list draws its first 40 rows at once and 120 more per animation frame.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FIRST_ROWS, ROWS_PER_FRAME, useProgressive } from "./list_page";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function Probe(props: { total: number; reset: unknown }) {
  return <output>{useProgressive(props.total, props.reset)}</output>;
}

describe("progressive rows", () => {
  it("40 at once, then 120 a frame up to the total; a new list starts again at 40", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    const frame = async () => {
      await act(async () => {
        for (const cb of frames.splice(0)) cb(0);
      });
    };
    const view = render(<Probe total={300} reset="a" />);
    const shown = () => Number(view.container.querySelector("output")!.textContent);
    expect([FIRST_ROWS, ROWS_PER_FRAME]).toEqual([40, 120]);
    expect(shown()).toBe(40);
    await frame();
    expect(shown()).toBe(160);
    await frame();
    expect(shown()).toBe(280);
    await frame();
    expect(shown()).toBe(300);
    await frame();
    expect(frames).toHaveLength(0);
    view.rerender(<Probe total={300} reset="b" />);
    await act(async () => undefined);
    expect(shown()).toBe(40);
    view.rerender(<Probe total={12} reset="c" />);
    await act(async () => undefined);
    expect(shown()).toBe(12);
  });
});
