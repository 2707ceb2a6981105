// Global-shortcut accelerators: how one is shown, and which one a key press gives.
import type { PlatformOs } from "../../../desktop/commands";

/** The keys of an accelerator as they are shown, in order. */
export function acceleratorKeys(accelerator: string, os: PlatformOs): string[] {
  const mac = os === "macos";
  return accelerator
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map((part) => {
      switch (part.toLowerCase()) {
        case "commandorcontrol":
        case "cmdorctrl":
        case "cmdorcontrol":
        case "commandorctrl":
          return mac ? "⌘" : "Ctrl";
        case "control":
        case "ctrl":
          return "Ctrl";
        case "command":
        case "cmd":
        case "super":
        case "meta":
          return mac ? "⌘" : "Win";
        case "alt":
        case "option":
          return mac ? "Option" : "Alt";
        case "shift":
          return "Shift";
        case "space":
          return "Espacio";
        default:
          if ([...part].length === 1) return part.toUpperCase();
          return part.startsWith("Key") && part.length > 3 ? part.slice(3) : part;
      }
    });
}

export function acceleratorText(accelerator: string, os: PlatformOs): string {
  return acceleratorKeys(accelerator, os).join(" + ");
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "AltGraph", "Meta", "OS", "Super", "Hyper"]);

function keyOfCode(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return `F${m[1]}`;
  return code === "Space" ? "Space" : null;
}

/** The accelerator a key press gives, or null (a modifier alone, no modifier, or another key). */
export function acceleratorFromKey(e: KeyPress, os: PlatformOs): string | null {
  if (MODIFIER_KEYS.has(e.key) || /^(Control|Shift|Alt|Meta|OS)(Left|Right)$/.test(e.code)) return null;
  const mac = os === "macos";
  const parts: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) parts.push("CommandOrControl");
  if (mac && e.ctrlKey) parts.push("Control");
  if (!mac && e.metaKey) parts.push("Super");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (parts.length === 0) return null;
  const key = keyOfCode(e.code);
  return key ? [...parts, key].join("+") : null;
}

/** Two accelerator texts for the same combination (modifier spellings and order aside). */
export function sameCombination(a: string | null, b: string | null, os: PlatformOs): boolean {
  if (!a || !b) return false;
  const norm = (s: string) => {
    const keys = acceleratorKeys(s, os);
    const key = keys.pop() ?? "";
    return [...new Set(keys)].sort().join("+") + "|" + key.toUpperCase();
  };
  return norm(a) === norm(b);
}
