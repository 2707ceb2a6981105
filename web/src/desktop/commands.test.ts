// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import * as commands from "./commands";
import { FakeShell } from "./fake_shell";
import { isNativeError } from "./native";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
  vi.restoreAllMocks();
});

function installShell(label: "main" | "quick" | "capture" = "main"): FakeShell {
  const shell = new FakeShell(label);
  uninstall = shell.install();
  return shell;
}

describe("outside the desktop", () => {
  it.each([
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
  ])("%s has its fallback", async (_name, call, expected) => {
    await expect(call()).resolves.toEqual(expected);
  });

  it.each([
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
  ])("%s without a fallback fails as unsupported", async (_name, call) => {
    const error = await call().catch((e: unknown) => e);
    expect(isNativeError(error, "unsupported")).toBe(true);
  });

  it("the passwords report still tells the shortcut settings", async () => {
    const seen = vi.fn();
    window.addEventListener(commands.PASSWORDS_SHORTCUT_EVENT, seen);
    await commands.reportPasswordsState(false, false);
    window.removeEventListener(commands.PASSWORDS_SHORTCUT_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", "other"],
  ])("platform from the user agent %s is %s", async (agent, os) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    await expect(commands.platformInfo()).resolves.toEqual({ os, version: "0.0.0" });
  });
});

describe("in the desktop", () => {
  it("platform info is the native answer, with an unknown system as other", async () => {
    installShell().handle("platform_info", () => ({ os: "linux", version: "0.1.69" }));
    await expect(commands.platformInfo()).resolves.toEqual({ os: "other", version: "0.1.69" });
  });

  it("state reports swallow native refusals", async () => {
    const shell = installShell()
      .handle("session_state", () => {
        throw "failed";
      })
      .handle("passwords_state", () => {
        throw "command passwords_state not allowed";
      });
    const seen = vi.fn();
    window.addEventListener(commands.PASSWORDS_SHORTCUT_EVENT, seen);
    await expect(commands.reportSessionState(true)).resolves.toBeUndefined();
    await expect(commands.reportPasswordsState(true, true)).resolves.toBeUndefined();
    window.removeEventListener(commands.PASSWORDS_SHORTCUT_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(1);
    expect(shell.calls).toEqual([
      { command: "session_state", args: { unlocked: true } },
      { command: "passwords_state", args: { available: true, unlocked: true } },
    ]);
  });

  it("a refusal of a wrapped command reaches the caller as its code", async () => {
    installShell().handle("shortcut_set", () => {
      throw "conflict";
    });
    const error = await commands.codesShortcut.set("CommandOrControl+Shift+K").catch((e: unknown) => e);
    expect(isNativeError(error, "conflict")).toBe(true);
  });

  it("capture region sends only the rectangle's four numbers", async () => {
    const shell = installShell("capture").handle("capture_region", () => ({ kind: "otp", issuer: null, account: null }));
    await commands.capture.region({ x: 1, y: 2, width: 3, height: 4, extra: 5 } as commands.CaptureRect);
    expect(shell.calls[0]?.args).toEqual({ rect: { x: 1, y: 2, width: 3, height: 4 } });
  });
});
