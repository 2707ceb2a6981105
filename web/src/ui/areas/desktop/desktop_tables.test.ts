// The desktop pages' tables: accelerators shown and captured, the update gate's timing, what the
// quick window does with each key, and the capture window's geometry and texts.
import { describe, expect, it } from "vitest";

import { NativeError } from "../../../desktop/native";
import { CAPTURE_TEXTS, bigEnough, captureErrorText, capturePreviewText, normalizeRect, pillPosition } from "../../capture/capture_texts";
import { moveSelection, quickKeyAction, type QuickKeyState } from "../../quick/quick_keys";
import { acceleratorFromKey, acceleratorText, sameCombination, type KeyPress } from "./accelerators";
import { passwordsShortcutState } from "./shortcuts";
import { GATE_CHECK_EVERY_MS, gateCheckDue } from "./update";

describe("accelerators as shown", () => {
  it.each([
    ["CommandOrControl+Shift+T", "Ctrl + Shift + T", "⌘ + Shift + T"],
    ["CmdOrCtrl+Alt+K", "Ctrl + Alt + K", "⌘ + Option + K"],
    ["cmdorcontrol+shift+space", "Ctrl + Shift + Espacio", "⌘ + Shift + Espacio"],
    ["commandorctrl + option + F5", "Ctrl + Alt + F5", "⌘ + Option + F5"],
    ["Alt+f5", "Alt + f5", "Option + f5"],
    ["Control+Super+KeyA", "Ctrl + Win + A", "Ctrl + ⌘ + A"],
    ["ctrl+cmd+meta+1", "Ctrl + Win + Win + 1", "Ctrl + ⌘ + ⌘ + 1"],
    [" Shift + Space ", "Shift + Espacio", "Shift + Espacio"],
    ["Alt+PageDown", "Alt + PageDown", "Option + PageDown"],
    ["Alt+Key", "Alt + Key", "Option + Key"],
  ])("%s: %s elsewhere, %s on macOS", (accel, windows, mac) => {
    expect(acceleratorText(accel, "windows")).toBe(windows);
    expect(acceleratorText(accel, "other")).toBe(windows);
    expect(acceleratorText(accel, "macos")).toBe(mac);
  });
});

const press = (p: Partial<KeyPress>): KeyPress => ({ key: "", code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...p });

describe("accelerators from a key press", () => {
  it.each<[string, Partial<KeyPress>, string | null, string | null]>([
    ["Shift alone", { key: "Shift", code: "ShiftLeft", shiftKey: true }, null, null],
    ["Ctrl alone", { key: "Control", code: "ControlLeft", ctrlKey: true }, null, null],
    ["Ctrl+Shift+K", { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }, "CommandOrControl+Shift+K", "Control+Shift+K"],
    ["Cmd+Shift+K", { key: "K", code: "KeyK", metaKey: true, shiftKey: true }, "Super+Shift+K", "CommandOrControl+Shift+K"],
    ["Ctrl+Win+Alt+Shift+1", { key: "!", code: "Digit1", ctrlKey: true, metaKey: true, altKey: true, shiftKey: true }, "CommandOrControl+Super+Alt+Shift+1", "CommandOrControl+Control+Alt+Shift+1"],
    ["Alt+F12", { key: "F12", code: "F12", altKey: true }, "Alt+F12", "Alt+F12"],
    ["Ctrl+Space", { key: " ", code: "Space", ctrlKey: true }, "CommandOrControl+Space", "Control+Space"],
    ["Alt+ñ (the letter's key is not taken)", { key: "ñ", code: "Semicolon", altKey: true }, null, null],
    ["Ctrl+F13", { key: "F13", code: "F13", ctrlKey: true }, null, null],
    ["Ctrl+Enter", { key: "Enter", code: "Enter", ctrlKey: true }, null, null],
    ["K without a modifier", { key: "k", code: "KeyK" }, null, null],
    ["the physical key, not the layout's letter", { key: "z", code: "KeyY", ctrlKey: true }, "CommandOrControl+Y", "Control+Y"],
  ])("%s", (_name, p, windows, mac) => {
    expect(acceleratorFromKey(press(p), "windows")).toBe(windows);
    expect(acceleratorFromKey(press(p), "macos")).toBe(mac);
  });

  it("shows Ctrl, Shift and K as the captured accelerator on Windows", () => {
    const accel = acceleratorFromKey(press({ key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }), "windows")!;
    expect(accel.split("+")).toEqual(["CommandOrControl", "Shift", "K"]);
    expect(acceleratorText(accel, "windows")).toBe("Ctrl + Shift + K");
  });

  it.each([
    ["CommandOrControl+Shift+Space", "Shift+CmdOrCtrl+space", true],
    ["CommandOrControl+Shift+T", "Ctrl+Shift+T", true],
    ["CommandOrControl+Shift+T", "CommandOrControl+Alt+T", false],
    ["CommandOrControl+Shift+T", "CommandOrControl+Shift+Y", false],
  ])("%s and %s are the same combination: %s", (a, b, same) => {
    expect(sameCombination(a, b, "windows")).toBe(same);
  });

  it.each([
    [{ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false }, "unavailable"],
    [{ accelerator: null, preferred: null, available: true }, "off"],
    [{ accelerator: "CommandOrControl+Shift+Space", preferred: "CommandOrControl+Shift+Space", available: true }, "active"],
    [{ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: true }, "conflict"],
  ] as const)("the passwords shortcut %j is %s", (s, state) => {
    expect(passwordsShortcutState(s)).toBe(state);
  });
});

describe("the update gate's quiet check", () => {
  const now = 1_700_000_000_000;
  it.each<[string, string | null, boolean]>([
    ["never checked", null, true],
    ["unreadable", "soon", true],
    ["negative", "-5", true],
    ["in the future", String(now + 1), true],
    ["exactly six hours ago", String(now - GATE_CHECK_EVERY_MS), true],
    ["a millisecond later", String(now - GATE_CHECK_EVERY_MS + 1), false],
    ["just now", String(now), false],
    ["a day ago", String(now - 86_400_000), true],
  ])("%s: %s", (_name, stored, due) => {
    expect(gateCheckDue(stored, now)).toBe(due);
  });
  it("checks every six hours", () => {
    expect(GATE_CHECK_EVERY_MS).toBe(21_600_000);
  });
});

describe("the quick window's keys", () => {
  const codes: QuickKeyState = { repromptOpen: false, passwordsAvailable: false, space: "codes", inEditable: true };
  const both: QuickKeyState = { ...codes, passwordsAvailable: true };
  const passwords: QuickKeyState = { ...both, space: "passwords" };
  it.each<[string, Parameters<typeof quickKeyAction>[0], QuickKeyState, ReturnType<typeof quickKeyAction>]>([
    ["Escape in the re-prompt closes it", { key: "Escape" }, { ...passwords, repromptOpen: true }, { type: "closeReprompt" }],
    ["Tab in the re-prompt stays inside", { key: "Tab" }, { ...passwords, repromptOpen: true }, { type: "keepFocus" }],
    ["Enter in the re-prompt is the field's", { key: "Enter" }, { ...passwords, repromptOpen: true }, { type: "none" }],
    ["ArrowDown in the re-prompt is not taken", { key: "ArrowDown" }, { ...passwords, repromptOpen: true }, { type: "none" }],
    ["Tab switches with both spaces", { key: "Tab" }, both, { type: "switchSpace" }],
    ["Tab keeps the focus without passwords", { key: "Tab" }, codes, { type: "keepFocus" }],
    ["Ctrl+Tab does not switch", { key: "Tab", ctrlKey: true }, both, { type: "keepFocus" }],
    ["Alt+Tab does not switch", { key: "Tab", altKey: true }, both, { type: "keepFocus" }],
    ["Escape hides", { key: "Escape" }, codes, { type: "hide" }],
    ["ArrowDown", { key: "ArrowDown" }, codes, { type: "move", delta: 1 }],
    ["ArrowUp", { key: "ArrowUp" }, codes, { type: "move", delta: -1 }],
    ["Enter copies", { key: "Enter" }, codes, { type: "copy" }],
    ["Ctrl+Enter does nothing", { key: "Enter", ctrlKey: true }, codes, { type: "none" }],
    ["Alt+Enter does nothing", { key: "Enter", altKey: true }, codes, { type: "none" }],
    ["Ctrl+B copies the user name", { key: "b", ctrlKey: true }, passwords, { type: "copy", field: "username" }],
    ["Cmd+T copies the login's code", { key: "T", metaKey: true }, passwords, { type: "copy", field: "totp" }],
    ["Ctrl+G generates", { key: "G", ctrlKey: true }, passwords, { type: "generate" }],
    ["Ctrl+Alt+G is not taken", { key: "g", ctrlKey: true, altKey: true }, passwords, { type: "none" }],
    ["Ctrl+B in the codes space is not taken", { key: "b", ctrlKey: true }, codes, { type: "none" }],
    ["a letter in the search field is the field's", { key: "a" }, codes, { type: "none" }],
    ["a letter on the list goes to the query", { key: "a" }, { ...codes, inEditable: false }, { type: "append", text: "a" }],
    ["an ñ on the list goes to the query", { key: "ñ" }, { ...codes, inEditable: false }, { type: "append", text: "ñ" }],
    ["Ctrl+C on the list is not a letter", { key: "c", ctrlKey: true }, { ...codes, inEditable: false }, { type: "none" }],
    ["F5 on the list is not a letter", { key: "F5" }, { ...codes, inEditable: false }, { type: "none" }],
  ])("%s", (_name, key, state, action) => {
    expect(quickKeyAction(key, state)).toEqual(action);
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 0, 0],
    [0, -1, 0, 0],
  ] as const)("from %i by %i in %i results: %i", (index, delta, count, next) => {
    expect(moveSelection(index, delta, count)).toBe(next);
  });
});

describe("the capture window", () => {
  it.each([
    [{ x: 10, y: 20 }, { x: 40, y: 80 }, { x: 10, y: 20, width: 30, height: 60 }],
    [{ x: 40, y: 80 }, { x: 10, y: 20 }, { x: 10, y: 20, width: 30, height: 60 }],
    [{ x: 40, y: 20 }, { x: 10, y: 80 }, { x: 10, y: 20, width: 30, height: 60 }],
  ])("the region between %j and %j is %j", (a, b, rect) => {
    expect(normalizeRect(a, b)).toEqual(rect);
  });

  it.each([
    [15, 40, false],
    [40, 15, false],
    [16, 16, true],
    [15.9, 300, false],
  ])("a %s × %s drag reads the screen: %s", (width, height, reads) => {
    expect(bigEnough({ x: 0, y: 0, width, height })).toBe(reads);
  });

  it("puts the pill 14 below the region, 30 to its left but never nearer the edge than 8", () => {
    expect(pillPosition({ x: 100, y: 50, width: 200, height: 200 })).toEqual({ x: 70, y: 264 });
    expect(pillPosition({ x: 20, y: 0, width: 50, height: 50 })).toEqual({ x: 8, y: 64 });
  });

  it.each([
    [{ kind: "otpauth", issuer: "GitHub", account: "ana" }, "QR detectado: GitHub · Enter para guardar"],
    [{ kind: "otpauth", issuer: null, account: "ana@x" }, "QR detectado: ana@x · Enter para guardar"],
    [{ kind: "otpauth", issuer: "", account: null }, "QR detectado: código · Enter para guardar"],
    [{ kind: "migration", issuer: null, account: null }, CAPTURE_TEXTS.migration],
  ])("the preview %j reads %s", (preview, text) => {
    expect(capturePreviewText(preview)).toBe(text);
  });

  it.each([
    [new NativeError("no_qr"), "No encontramos un QR en la selección · vuelve a intentarlo"],
    [new NativeError("invalid_input"), "Ese QR no es un código de verificación · vuelve a intentarlo"],
    [new NativeError("permission_denied"), "Morvalen no tiene permiso para leer la pantalla · Esc para salir"],
    [new NativeError("failed"), "No pudimos leer la pantalla · vuelve a intentarlo"],
    [new Error("no_qr"), "No pudimos leer la pantalla · vuelve a intentarlo"],
  ])("a failure %s reads %s", (error, text) => {
    expect(captureErrorText(error)).toBe(text);
  });
});
