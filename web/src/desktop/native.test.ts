// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";

import { FakeShell } from "./fake_shell";
import {
  NativeError,
  base64ToBytes,
  bytesToBase64,
  emitToWindow,
  invokeNative,
  isDesktop,
  isNativeError,
  onNativeEvent,
  toNativeError,
  windowRole,
} from "./native";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
});

function installShell(label: "main" | "quick" | "capture" = "main"): FakeShell {
  const shell = new FakeShell(label);
  uninstall = shell.install();
  return shell;
}

describe("invokeNative", () => {
  it.each([
    ["not_found", "not_found"],
    ["keychain_unavailable", "keychain_unavailable"],
    ["command platform_inf not found", "failed"],
    ["invalid args `name` for command `keychain_get`: value is null", "failed"],
    [new Error("boom"), "failed"],
    [undefined, "failed"],
  ])("turns the refusal %j into the code %s", async (refusal, code) => {
    installShell().handle("keychain_get", () => {
      throw refusal;
    });
    const error = await invokeNative("keychain_get", { name: "tokens" }).catch((e: unknown) => e);
    expect(isNativeError(error, code as NativeError["code"])).toBe(true);
    expect((error as NativeError).message).toBe(code);
  });

  it("passes results and NativeErrors through unchanged", async () => {
    const shell = installShell().handle("platform_info", () => ({ os: "windows", version: "0.1.69" }));
    await expect(invokeNative("platform_info")).resolves.toEqual({ os: "windows", version: "0.1.69" });
    expect(shell.calls).toEqual([{ command: "platform_info", args: {} }]);
    const original = new NativeError("conflict");
    expect(toNativeError(original)).toBe(original);
  });

  it("fails as unsupported outside the desktop", async () => {
    expect(isDesktop()).toBe(false);
    await expect(invokeNative("platform_info")).rejects.toMatchObject({ code: "unsupported" });
  });
});

describe("onNativeEvent", () => {
  it("delivers payloads and unsubscribes even before the subscription completed", async () => {
    const shell = installShell();
    const got: unknown[] = [];
    const early = onNativeEvent("app:lock", (p) => got.push(["early", p]));
    early(); // before listen() has resolved
    const late = onNativeEvent("app:lock", (p) => got.push(["late", p]));
    await Promise.resolve();
    await Promise.resolve();
    shell.dispatch("app:lock", "manual");
    expect(got).toEqual([["late", "manual"]]);
    late();
    shell.dispatch("app:lock", "manual");
    expect(got).toHaveLength(1);
    expect(shell.listenerCount("app:lock")).toBe(0);
  });

  it("is a no-op outside the desktop", () => {
    expect(() => onNativeEvent("os:lock", () => {})()).not.toThrow();
  });
});

describe("window role and page events", () => {
  it("follows the shell's label, else the window query parameter", async () => {
    expect(windowRole()).toBe("main");
    history.replaceState(null, "", "/?window=quick");
    expect(windowRole()).toBe("quick");
    history.replaceState(null, "", "/?window=other");
    expect(windowRole()).toBe("main");
    history.replaceState(null, "", "/");
    const shell = installShell("capture");
    expect(windowRole()).toBe("capture");
    uninstall?.();
    const quick = installShell("quick");
    await emitToWindow("main", "quick:query", { q: "git" });
    expect(quick.emitted).toEqual([{ target: "main", event: "quick:query", payload: { q: "git" } }]);
    expect(shell.label).toBe("capture");
  });
});

describe("base64", () => {
  it("round-trips every byte value and large inputs with = fill", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(all))).toEqual(all);
    const big = new Uint8Array(100_001).fill(7);
    expect(base64ToBytes(bytesToBase64(big))).toEqual(big);
    expect(bytesToBase64(new Uint8Array([102]))).toBe("Zg==");
  });
});
