// What a key press does in the quick window; the page acts on the answer.

export type QuickSpace = "codes" | "passwords";

export type QuickKeyAction =
  | { type: "none" }
  | { type: "closeReprompt" }
  | { type: "keepFocus" }
  | { type: "switchSpace" }
  | { type: "hide" }
  | { type: "move"; delta: 1 | -1 }
  | { type: "copy"; field?: "username" | "totp" }
  | { type: "generate" }
  | { type: "append"; text: string };

export interface QuickKey {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

export interface QuickKeyState {
  repromptOpen: boolean;
  passwordsAvailable: boolean;
  space: QuickSpace;
  /** The focus is in the search field or another editable field. */
  inEditable: boolean;
}

const NONE: QuickKeyAction = { type: "none" };

export function quickKeyAction(e: QuickKey, s: QuickKeyState): QuickKeyAction {
  const mod = e.ctrlKey === true || e.metaKey === true;
  const alt = e.altKey === true;
  if (s.repromptOpen) {
    if (e.key === "Escape") return { type: "closeReprompt" };
    if (e.key === "Tab") return { type: "keepFocus" };
    return NONE;
  }
  if (e.key === "Tab") return s.passwordsAvailable && !mod && !alt ? { type: "switchSpace" } : { type: "keepFocus" };
  if (e.key === "Escape") return { type: "hide" };
  if (e.key === "ArrowDown") return { type: "move", delta: 1 };
  if (e.key === "ArrowUp") return { type: "move", delta: -1 };
  if (e.key === "Enter") return mod || alt ? NONE : { type: "copy" };
  if (s.space === "passwords" && mod && !alt) {
    const k = e.key.toLowerCase();
    if (k === "b") return { type: "copy", field: "username" };
    if (k === "t") return { type: "copy", field: "totp" };
    if (k === "g") return { type: "generate" };
  }
  if (!mod && !alt && [...e.key].length === 1 && !s.inEditable) return { type: "append", text: e.key };
  return NONE;
}

/** The next selection, wrapping around; 0 for an empty list. */
export function moveSelection(index: number, delta: 1 | -1, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}
