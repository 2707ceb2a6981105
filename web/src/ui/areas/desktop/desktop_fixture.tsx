// The desktop app as its window runs it, for the page tests: the real desktop client over a
// FakeShell's native stores, against the local service, rendered by the app's root.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, cleanup, configure, render, type RenderResult } from "@testing-library/react";
import { afterAll, afterEach, beforeAll } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { createDesktopClient } from "../../../desktop/client";
import { FakeShell } from "../../../desktop/fake_shell";
import type { Client } from "../../../sdk/client";
import { IndexedDbStore } from "../../../sdk/store/indexeddb_store";
import { registerAccount, type TestAccount } from "../../../sdk/sync/fixture";
import { App } from "../../App";

export interface NativeDisk {
  sealed: string | null;
  credentials: Map<string, string>;
  biometric: Map<string, string>;
}

export const newDisk = (): NativeDisk => ({ sealed: null, credentials: new Map(), biometric: new Map() });

export interface DesktopSuite {
  service: TestService;
  /** The test's app run, stopped and cleaned up after each test. */
  run: DesktopRun | null;
}

/** One local service for the file; each test's run is stopped and its page and storage cleared after it. */
export function desktopSuite(): DesktopSuite {
  // Each unlock derives the key from the password: on a loaded machine that takes seconds.
  configure({ asyncUtilTimeout: 10_000 });
  const suite: DesktopSuite = { service: null as unknown as TestService, run: null };
  beforeAll(async () => {
    suite.service = await startTestService();
  });
  afterAll(async () => {
    await suite.service?.close();
  });
  afterEach(async () => {
    await suite.run?.stop();
    suite.run = null;
    cleanup();
    localStorage.clear();
  });
  return suite;
}

/** The native side: the stores outlive one run; `handle` overrides a command for one test. */
export function desktopShell(disk: NativeDisk): FakeShell {
  return new FakeShell("main")
    .handle("platform_info", () => ({ os: "windows", version: "0.1.69" }))
    .handle("keychain_available", () => true)
    .handle("keychain_get", () => disk.sealed)
    .handle("keychain_set", (a) => ((disk.sealed = a.value as string), null))
    .handle("keychain_delete", () => ((disk.sealed = null), null))
    .handle("secret_key_get", (a) => disk.credentials.get(a.account as string) ?? null)
    .handle("secret_key_set", (a) => (disk.credentials.set(a.account as string, a.value as string), null))
    .handle("secret_key_delete", (a) => (disk.credentials.delete(a.account as string), null))
    .handle("biometric_available", () => {
      throw "unsupported";
    })
    .handle("biometric_clear", (a) => (disk.biometric.delete(a.userId as string), null))
    .handle("presence_key_available", () => false)
    .handle("session_state", () => null)
    .handle("passwords_state", () => null)
    .handle("update_status", () => ({ state: "idle" }))
    .handle("update_check", () => ({ state: "idle" }))
    .handle("clipboard_copy", () => null)
    .handle("clipboard_clear", () => null)
    .handle("clipboard_holds", () => false)
    .handle("shortcut_get", () => ({ accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T" }))
    .handle("passwords_shortcut_get", () => ({ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false }))
    .handle("ext_unlock_keys", () => null)
    .handle("ext_lock", () => null)
    .handle("ssh_agent_unlocked", () => null);
}

export interface DesktopRun {
  client: Client;
  shell: FakeShell;
  view: RenderResult;
  stop(): Promise<void>;
}

/** A signed-up account whose tokens and device state are on the "disk": the next run starts locked. */
export async function seedAccount(service: TestService, disk: NativeDisk, idb: IDBFactory, email?: string): Promise<TestAccount> {
  const seeded = await registerAccount(service, email);
  const shell = desktopShell(disk);
  const uninstall = shell.install();
  try {
    const client = await createDesktopClient({
      settings: { apiOrigin: service.url, wsOrigin: service.url.replace("http", "ws") },
      openStore: () => IndexedDbStore.open("morvalen-desktop", idb),
    });
    await client.wiring.store.putAccount(seeded.account);
    await client.wiring.store.putVault(seeded.personal);
    await client.wiring.options.adapters.tokenStore.set(seeded.tokens);
    client.dispose();
  } finally {
    uninstall();
  }
  return seeded;
}

/** Starts the app's window on `hash` with this shell. */
export async function startDesktop(service: TestService, shell: FakeShell, idb: IDBFactory, hash = "#/"): Promise<DesktopRun> {
  const uninstall = shell.install();
  window.location.hash = hash;
  const client = await createDesktopClient({
    settings: { apiOrigin: service.url, wsOrigin: service.url.replace("http", "ws") },
    openStore: () => IndexedDbStore.open("morvalen-desktop", idb),
  });
  let view!: RenderResult;
  await act(async () => {
    view = render(<App create={async () => client} />);
  });
  return {
    client,
    shell,
    view,
    async stop() {
      view.unmount();
      uninstall();
    },
  };
}
