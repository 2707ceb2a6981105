// The desktop commands outside the desktop, for the Node and the browser tests alike:
// those with a fallback and what it answers, and those that fail as unsupported.
import * as commands from "./commands";

export const FALLBACK_CASES: [string, () => Promise<unknown>, unknown][] = [
  ["codes shortcut", () => commands.codesShortcut.get(), { accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T" }],
  [
    "passwords shortcut",
    () => commands.passwordsShortcut.get(),
    { accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false },
  ],
  ["update status", () => commands.update.status(), { state: "idle" }],
  ["focus of the quick window", () => commands.windows.focusQuick(), undefined],
  ["session report", () => commands.reportSessionState(true), undefined],
  ["passwords report", () => commands.reportPasswordsState(true, false), undefined],
];

export const UNSUPPORTED_CASES: [string, () => Promise<unknown>][] = [
  ["shortcut_set", () => commands.codesShortcut.set("CommandOrControl+Shift+K")],
  ["passwords_shortcut_set", () => commands.passwordsShortcut.set(null)],
  ["update_check", () => commands.update.check()],
  ["update_install", () => commands.update.install()],
  ["capture_permission", () => commands.capture.permission()],
  ["capture_start", () => commands.capture.start()],
  ["capture_region", () => commands.capture.region({ x: 0, y: 0, width: 1, height: 1 })],
  ["capture_confirm", () => commands.capture.confirm()],
  ["capture_cancel", () => commands.capture.cancel()],
  ["capture_take", () => commands.capture.take()],
  ["quick_hide", () => commands.windows.hideQuick()],
  ["quick_resize", () => commands.windows.resizeQuick(100)],
  ["quick_open", () => commands.windows.openQuick("codes")],
  ["main_show", () => commands.windows.showMain()],
  ["open_external", () => commands.windows.openExternal("https://example.com/")],
  ["keychain_available", () => commands.keychain.available()],
  ["keychain_get", () => commands.keychain.get("tokens")],
  ["keychain_set", () => commands.keychain.set("tokens", "AAAA")],
  ["keychain_delete", () => commands.keychain.delete("tokens")],
  ["biometric_available", () => commands.biometric.available()],
  ["biometric_save", () => commands.biometric.save("u", "AAAA")],
  ["biometric_load", () => commands.biometric.load("u")],
  ["biometric_clear", () => commands.biometric.clear("u")],
  ["clipboard_copy", () => commands.clipboard.copy("1")],
  ["clipboard_clear", () => commands.clipboard.clear()],
  ["clipboard_holds", () => commands.clipboard.holds()],
  ["secret_key_get", () => commands.secretKeys.get("a")],
  ["secret_key_set", () => commands.secretKeys.set("a", "AAAA")],
  ["secret_key_delete", () => commands.secretKeys.delete("a")],
  ["presence_key_available", () => commands.presenceKey.available()],
  ["presence_key_ensure", () => commands.presenceKey.ensure()],
  ["presence_key_sign", () => commands.presenceKey.sign("AAAA", "r")],
  ["presence_key_delete", () => commands.presenceKey.remove()],
];
