// @vitest-environment happy-dom
import "fake-indexeddb/auto";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { LocalStore } from "../sdk/store/local_store";
import { createDesktopClient, desktopClientOptions, deviceDisplayName } from "./client";
import { FakeShell } from "./fake_shell";
import { desktopSettings } from "./settings";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
});

const settings = { apiOrigin: "http://localhost:8787", wsOrigin: "ws://localhost:8787", cognitoOrigin: "http://localhost:8787", pwnedBase: "https://pw.test", fastmailBase: "https://fm.test" };
const openStore = async () => ({}) as LocalStore;

describe("desktop client options", () => {
  // The web view here runs on Linux: the device is named for it whatever the native side reports.
  it.each([
    ["windows", "Morvalen para Linux", true],
    ["macos", "Morvalen para Linux", false],
    ["linux", "Morvalen para Linux", false],
  ])("on %s the device is %s (presence key: %s)", async (os, name, presence) => {
    const shell = new FakeShell("main").handle("platform_info", () => ({ os, version: "0.1.69" }));
    uninstall = shell.install();
    const o = await desktopClientOptions({ settings, openStore });
    expect(o).toMatchObject({
      baseUrl: "http://localhost:8787",
      wsUrl: "ws://localhost:8787/v1",
      cognitoEndpoint: "http://localhost:8787/",
      clientKind: "desktop",
      device: { name, platform: "desktop" },
      session: { idleTimeoutMs: 0, passwordReauthDays: 14 },
    });
    expect("devicePresence" in o.adapters).toBe(presence);
    expect(o.adapters.passwords?.biometric).toBeDefined();
  });

  it.each([
    ["windows", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "Morvalen para Linux"],
    ["windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "Morvalen para Windows"],
    ["windows", "", "Morvalen para Windows"],
    ["macos", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Morvalen para macOS"],
    ["other", "", "Morvalen de escritorio"],
  ] as const)("reported %s with the user agent %j: %s", (os, userAgent, name) => {
    expect(deviceDisplayName(os, userAgent)).toBe(name);
  });

  it("defaults to the hosts of the production profile, which the content-security policy admits", () => {
    const profile = readFileSync(resolve(__dirname, "../../../config/production.cmake"), "utf8");
    const value = (name: string) => new RegExp(`set\\(${name} "([^"]*)"\\)`).exec(profile)?.[1];
    expect(desktopSettings).toMatchObject({
      apiOrigin: value("MORVALEN_API_ORIGIN"),
      wsOrigin: value("MORVALEN_WS_ORIGIN"),
      cognitoOrigin: value("MORVALEN_COGNITO_ORIGIN"),
      pwnedBase: value("MORVALEN_PWNED_ORIGIN"),
      fastmailBase: value("MORVALEN_FASTMAIL_ORIGIN"),
      configKeyId: value("MORVALEN_CONFIG_KEY_ID"),
      configKeySpki: value("MORVALEN_CONFIG_KEY_SPKI"),
    });
  });

  it("a pinned configuration key that is not P-256 keeps the client from starting", async () => {
    const p384 = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE" + "A".repeat(128);
    await expect(createDesktopClient({ settings: { ...settings, configKeySpki: p384 }, openStore })).rejects.toThrow("Pinned config key is not a P-256 SPKI");
  });

  it("the outside fetches stay on their bases", async () => {
    const inner = vi.fn(async () => new Response("ok"));
    const o = await desktopClientOptions({ settings, openStore, fetch: inner });
    await o.adapters.passwords!.pwnedFetch!("https://pw.test/range/ABCDE");
    await expect(o.adapters.passwords!.pwnedFetch!("https://fm.test/range/ABCDE")).rejects.toThrow("host not allowed");
    await o.adapters.passwords!.fastmailFetch!("https://fm.test/jmap/session");
    await expect(o.adapters.passwords!.fastmailFetch!("https://pw.test/jmap")).rejects.toThrow("host not allowed");
    expect(inner).toHaveBeenCalledTimes(2);
  });

  it("starts signed out in a browser with the tokens in memory, and its sync listens on the environment's socket", async () => {
    const client = await createDesktopClient({
      settings,
      openStore: async () => {
        const { IndexedDbStore } = await import("../sdk/store/indexeddb_store");
        return IndexedDbStore.open(`desktop-test-${Math.random()}`);
      },
      // No service answers here: the idle configuration refresh is left out.
      adapters: { idle: () => undefined },
    });
    expect(client.session.getSnapshot().status).toBe("signed_out");
    expect(client.sync.socket).not.toBeNull();
    expect(client.wiring.webSocket).toBeTypeOf("function");
    client.dispose();
  });
});
