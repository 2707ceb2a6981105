// A screen that replaces another takes the focus, so the keyboard continues from it and a screen
// reader announces it; `key` moves it again when a step of the screen changes.
import { useEffect, useRef } from "react";

export function useScreenFocus<T extends HTMLElement>(key?: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    const el = ref.current;
    // A control the screen focused itself keeps the focus.
    if (el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
  }, [key]);
  return ref;
}
