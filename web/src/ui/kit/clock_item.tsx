// A list item whose clock readers tick only while it is near the screen. One observer serves every
// item of the page.
import { useEffect, useMemo, useRef, type LiHTMLAttributes, type ReactNode } from "react";

import { ClockGateContext, type ClockGate } from "./clock";

const gates = new Map<Element, ClockGate>();
let observer: IntersectionObserver | null = null;

function observe(el: Element, gate: ClockGate): () => void {
  if (typeof IntersectionObserver === "undefined") return () => undefined;
  observer ??= new IntersectionObserver(
    (seen) => {
      for (const entry of seen) {
        const g = gates.get(entry.target);
        if (!g) continue;
        const was = g.visible;
        g.visible = entry.isIntersecting;
        if (!was && g.visible) for (const wake of [...g.wake]) wake();
      }
    },
    { rootMargin: "200px 0px" },
  );
  gates.set(el, gate);
  observer.observe(el);
  return () => {
    observer?.unobserve(el);
    gates.delete(el);
  };
}

export function ClockItem(
  props: {
    className?: string;
    children: ReactNode;
    /** In a list drawn in part: where the item stands in the whole list, for screen readers. */
    position?: { index: number; of: number };
  } & Pick<LiHTMLAttributes<HTMLLIElement>, "draggable" | "onDragStart">,
) {
  const ref = useRef<HTMLLIElement>(null);
  const gate = useMemo<ClockGate>(() => ({ visible: true, wake: new Set() }), []);
  useEffect(() => observe(ref.current!, gate), [gate]);
  return (
    <li
      ref={ref}
      className={props.className}
      draggable={props.draggable}
      onDragStart={props.onDragStart}
      aria-posinset={props.position?.index}
      aria-setsize={props.position?.of}
    >
      <ClockGateContext.Provider value={gate}>{props.children}</ClockGateContext.Provider>
    </li>
  );
}
