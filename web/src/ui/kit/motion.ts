// Durations and easing shared by every animated component.
export const MOTION = {
  fast: 120,
  base: 200,
  quick: 140,
  routeShift: 8,
  easing: "cubic-bezier(0.2, 0.8, 0.2, 1)",
} as const;

export function prefersReducedMotion(): boolean {
  try {
    return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
  } catch {
    return false;
  }
}

/** How long an exit animation lasts: nothing under reduced motion. */
export function exitDuration(ms: number = MOTION.base): number {
  return prefersReducedMotion() ? 0 : ms;
}

interface ViewTransitionDocument {
  startViewTransition?: (update: () => void) => unknown;
  visibilityState?: string;
}

/** Runs a route change inside a view transition when the document offers one and is visible. */
export function withViewTransition(update: () => void): void {
  const doc = (typeof document === "undefined" ? undefined : document) as ViewTransitionDocument | undefined;
  if (!doc?.startViewTransition || doc.visibilityState !== "visible" || prefersReducedMotion()) {
    update();
    return;
  }
  doc.startViewTransition.call(doc, update);
}
