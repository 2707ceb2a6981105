// A long list that draws only the rows near the screen: the rows above and below become padding
// of the list itself, so the page keeps its height and its scroll bar. The page scrolls, not the
// list. Rows are measured from the ones drawn (a grid's columns from its computed tracks); until
// they can be measured (no layout, as in tests without a browser) every item is drawn.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type FocusEvent, type RefObject } from "react";

export interface WindowedRange {
  /** Whether the list is long enough to be drawn in part. */
  on: boolean;
  start: number;
  end: number;
  /** For the list element: the padding that stands in for the rows not drawn. */
  style: CSSProperties | undefined;
  /** For the list element: remembers the focused item, which stays drawn while it is not far off. */
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  onBlur: (e: FocusEvent<HTMLElement>) => void;
}

interface Measure {
  cols: number;
  rowPx: number;
}

/** Rows drawn beyond the screen, above and below, in screen heights. */
const OVERSCAN_SCREENS = 1;
/** Ranges move by this many rows, so small scrolls draw nothing new. */
const STEP_ROWS = 4;
/** A focused item farther than this many rows from the screen is let go. */
const KEEP_ROWS = 60;

function measure(list: HTMLElement, drawn: number): Measure | null {
  const items = list.children;
  const first = items[0] as HTMLElement | undefined;
  const last = items[items.length - 1] as HTMLElement | undefined;
  if (!first || !last || first.offsetHeight === 0 || drawn === 0) return null;
  const style = getComputedStyle(list);
  const cols = style.display.includes("grid") ? Math.max(1, style.gridTemplateColumns.split(" ").filter((t) => t !== "" && t !== "none").length) : 1;
  const gap = parseFloat(style.rowGap) || 0;
  const rowPx = (last.offsetTop + last.offsetHeight - first.offsetTop + gap) / Math.ceil(drawn / cols);
  return rowPx > 0 ? { cols, rowPx } : null;
}

/**
 * The items of a list of `count` to draw: all of them while `count` is at most `from`, else the
 * rows near the screen. `first` items are drawn before anything is measured.
 */
export function useWindowed(list: RefObject<HTMLElement | null>, count: number, options: { from: number; first: number }): WindowedRange {
  const on = count > options.from;
  const first = options.first;
  const [range, setRange] = useState<{ start: number; end: number; m: Measure | null }>({ start: 0, end: Math.min(count, options.first), m: null });
  const focused = useRef<number | null>(null);
  const live = useRef(range);
  live.current = range;

  const update = useCallback(() => {
    const el = list.current;
    if (!el || !on) return;
    const cur = live.current;
    const seen = measure(el, Math.min(cur.end, count) - cur.start);
    // Rows differ a little in height: keep the measure unless it changed clearly, or ranges could swing.
    const m = cur.m && (!seen || (seen.cols === cur.m.cols && Math.abs(seen.rowPx - cur.m.rowPx) < cur.m.rowPx * 0.1)) ? cur.m : seen;
    if (!m) {
      // Too few drawn to measure (the list was empty): the first ones; drawn but no layout: everything.
      const drawn = Math.min(cur.end, count) - cur.start;
      const next = drawn < Math.min(count, first) ? Math.min(count, first) : count;
      if (cur.end !== next || cur.start !== 0) setRange({ start: 0, end: next, m: null });
      return;
    }
    const style = getComputedStyle(el);
    const top = el.getBoundingClientRect().top + (parseFloat(style.borderTopWidth) || 0);
    const over = window.innerHeight * OVERSCAN_SCREENS;
    const rows = Math.ceil(count / m.cols);
    let startRow = Math.max(0, Math.floor((-top - over) / m.rowPx / STEP_ROWS) * STEP_ROWS);
    let endRow = Math.min(rows, Math.ceil((-top + window.innerHeight + over) / m.rowPx / STEP_ROWS) * STEP_ROWS);
    const keep = focused.current;
    if (keep !== null && keep < count) {
      // The focused row and its neighbours, so the next Tab (or Shift+Tab) finds an item drawn.
      const row = Math.floor(keep / m.cols);
      if (row - 1 < startRow && startRow - row <= KEEP_ROWS) startRow = Math.max(0, row - 1);
      if (row + 1 >= endRow && row - endRow < KEEP_ROWS) endRow = Math.min(rows, row + 2);
    }
    if (endRow <= startRow) endRow = Math.min(rows, startRow + STEP_ROWS);
    const start = Math.min(startRow * m.cols, count);
    const end = Math.min(count, endRow * m.cols);
    if (start !== cur.start || end !== cur.end || m !== cur.m) setRange({ start, end, m });
  }, [list, on, count, first]);

  useLayoutEffect(() => {
    if (on) update();
  });

  useEffect(() => {
    if (!on) return undefined;
    let frame = 0;
    const soon = () => {
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), update()));
    };
    window.addEventListener("scroll", soon, { passive: true });
    window.addEventListener("resize", soon);
    return () => {
      window.removeEventListener("scroll", soon);
      window.removeEventListener("resize", soon);
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [on, update]);

  const onFocus = useCallback(
    (e: FocusEvent<HTMLElement>) => {
      const el = list.current;
      if (!el) return;
      const item = [...el.children].findIndex((c) => c.contains(e.target));
      focused.current = item < 0 ? null : live.current.start + item;
      // At once, not on the scroll the focus causes: a quick next Tab would leave the list.
      update();
    },
    [list, update],
  );
  const onBlur = useCallback(
    (e: FocusEvent<HTMLElement>) => {
      if (!(e.relatedTarget instanceof Node && list.current?.contains(e.relatedTarget))) focused.current = null;
    },
    [list],
  );

  if (!on) return { on, start: 0, end: count, style: undefined, onFocus, onBlur };
  const start = Math.min(range.start, count);
  const end = Math.min(Math.max(range.end, start), count);
  const m = range.m;
  const style = m
    ? { paddingTop: Math.round((start / m.cols) * m.rowPx), paddingBottom: Math.round(Math.max(0, Math.ceil(count / m.cols) - Math.ceil(end / m.cols)) * m.rowPx) }
    : undefined;
  return { on, start, end, style, onFocus, onBlur };
}
