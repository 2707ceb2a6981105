// The page's entry, the same in the three windows: the trusted-types policy, the window-wide
// guards, then the root of this window's role.
import type { ComponentType } from "react";

import { startEarlyReads } from "../desktop/early";
import { isDesktop, windowRole, type WindowRole } from "../desktop/native";
import { installDefaultTrustedTypesPolicy } from "./trusted_types";

function editable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.closest("input, textarea, [contenteditable]:not([contenteditable='false'])") !== null;
}

/** No context menu outside text fields; a dropped file never navigates the web view. */
export function guardWindow(target: Pick<Window, "addEventListener">): void {
  target.addEventListener("contextmenu", (e) => {
    if (!editable(e.target)) e.preventDefault();
  });
  target.addEventListener("dragover", (e) => e.preventDefault());
  target.addEventListener("drop", (e) => e.preventDefault());
}

/** The text faces of every first screen: loaded with the page's code, not once its first layout asks. */
export const FIRST_FACES = ["400 16px Figtree", "500 16px Figtree", "600 16px Figtree"] as const;

export function preloadFaces(doc: { fonts?: Pick<FontFaceSet, "load"> }): void {
  if (typeof doc.fonts?.load !== "function") return;
  for (const face of FIRST_FACES) void doc.fonts.load(face).catch(() => undefined);
}

export type RootLoaders = Record<WindowRole, () => Promise<ComponentType>>;

export const ROOTS: RootLoaders = {
  quick: async () => (await import("./quick/quick_window")).QuickWindow,
  capture: async () => (await import("./capture/capture_window")).CaptureWindow,
  main: async () => (await import("./App")).App,
};

/** Renders this window's root into #root, in strict mode. */
export async function startPage(roots: Partial<RootLoaders> = {}): Promise<void> {
  installDefaultTrustedTypesPolicy();
  guardWindow(window);
  preloadFaces(document);
  const role = windowRole();
  if (role === "main" && isDesktop()) startEarlyReads();
  // The small windows follow the theme the main window's preferences choose.
  if (role !== "main") (await import("./shell/prefs")).createPrefsStore();
  const load = roots[role] ?? ROOTS[role];
  const [{ StrictMode, createElement }, { createRoot }, Root] = await Promise.all([import("react"), import("react-dom/client"), load()]);
  const element = document.getElementById("root");
  if (element) createRoot(element).render(createElement(StrictMode, null, createElement(Root)));
}
