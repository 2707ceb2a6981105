// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import * as commands from "./commands";
import { FakeShell } from "./fake_shell";
import { FALLBACK_CASES, UNSUPPORTED_CASES } from "./fallback_cases";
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
  it.each(FALLBACK_CASES)("%s has its fallback", async (_name, call, expected) => {
    await expect(call()).resolves.toEqual(expected);
  });

  it.each(UNSUPPORTED_CASES)("%s without a fallback fails as unsupported", async (_name, call) => {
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
