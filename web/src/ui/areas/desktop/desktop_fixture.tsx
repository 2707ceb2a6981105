// The desktop app as its window runs it, for the page tests: the real desktop client over a
// FakeShell's native stores, against the local service, rendered by the app's root.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within, type RenderResult } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { createDesktopClient, type DesktopClientOverrides } from "../../../desktop/client";
import type { FakeShell } from "../../../desktop/fake_shell";
import { newDisk, scriptedDesktopShell as desktopShell, type NativeDisk } from "../../../desktop/scripted_shell";
import type { Client } from "../../../sdk/client";
import { base64urlEncode } from "../../../sdk/crypto";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import { IndexedDbStore } from "../../../sdk/store/indexeddb_store";
import { PASSWORD, registerAccount, type TestAccount } from "../../../sdk/sync/fixture";
import { App } from "../../App";

export { desktopShell, newDisk, type NativeDisk };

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
    sessionStorage.clear();
  });
  return suite;
}

export interface DesktopRun {
  client: Client;
  shell: FakeShell;
  view: RenderResult;
  stop(): Promise<void>;
}

/** The local service stands in for the breach range and masked-e-mail services too. */
export function desktopSettings(service: TestService) {
  return { apiOrigin: service.url, wsOrigin: service.url.replace("http", "ws"), pwnedBase: service.url, fastmailBase: service.url };
}

/** A signed-up account whose tokens and device state are on the "disk": the next run starts locked. */
export async function seedAccount(service: TestService, disk: NativeDisk, idb: IDBFactory, email?: string): Promise<TestAccount> {
  const seeded = await registerAccount(service, email);
  const shell = desktopShell(disk);
  const uninstall = shell.install();
  try {
    const client = await createDesktopClient({
      settings: desktopSettings(service),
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

/** The device has read the service's configuration before, as a device that was used has. */
export async function readConfigOnce(service: TestService, disk: NativeDisk, idb: IDBFactory, adapters?: DesktopClientOverrides["adapters"]): Promise<void> {
  const uninstall = desktopShell(disk).install();
  try {
    const earlier = await createDesktopClient({
      settings: desktopSettings(service),
      openStore: () => IndexedDbStore.open("morvalen-desktop", idb),
      ...(adapters ? { adapters } : {}),
    });
    await earlier.platform.refresh();
    earlier.dispose();
  } finally {
    uninstall();
  }
}

/** Starts the app's window on `hash` with this shell; `adapters` replace the client's own (a clock, for one). */
export async function startDesktop(service: TestService, shell: FakeShell, idb: IDBFactory, hash = "#/", adapters?: DesktopClientOverrides["adapters"]): Promise<DesktopRun> {
  const uninstall = shell.install();
  window.location.hash = hash;
  const client = await createDesktopClient({
    settings: desktopSettings(service),
    openStore: () => IndexedDbStore.open("morvalen-desktop", idb),
    ...(adapters ? { adapters } : {}),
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

/** Moves the window to `hash`: the hash router follows history events, as a browser sends them when the address changes. */
export async function goTo(hash: string): Promise<void> {
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
}

/** Switches the page's "Pedir verificación antes de compartir" and back, each time checking the switch and what the vault stores. */
export async function switchPolicyAndBack(client: Client, vaultId: string): Promise<void> {
  const name = "Pedir verificación antes de compartir";
  const start = (await client.vaults.vaultPolicy(vaultId)).requireVerifiedMembers;
  for (const want of [!start, start]) {
    const toggle = await waitFor(
      () => {
        const s = screen.getByRole("switch", { name }) as HTMLButtonElement;
        expect([s.disabled, s.getAttribute("aria-checked")]).toEqual([false, String(!want)]);
        return s;
      },
      { timeout: 30_000 },
    );
    await act(async () => {
      fireEvent.click(toggle);
    });
    await waitFor(async () => expect((await client.vaults.vaultPolicy(vaultId)).requireVerifiedMembers).toBe(want), { timeout: 30_000 });
  }
}

/**
 * Clicks the named button once it can be used: a page disables its buttons while a step reloads, and a
 * click on a disabled button is lost. `scope` looks only inside the last open dialog of that role, or an element.
 */
export async function press(name: string | RegExp, scope?: "dialog" | "alertdialog" | HTMLElement): Promise<void> {
  const button = await waitFor(() => {
    const where = scope === undefined ? screen : within(typeof scope === "string" ? screen.getAllByRole(scope).at(-1)! : scope);
    const b = where.getByRole("button", { name }) as HTMLButtonElement;
    expect(b.disabled).toBe(false);
    return b;
  });
  await act(async () => {
    fireEvent.click(button);
  });
}

/**
 * A new account in the window, unlocked with its password on `hash`, and its keys as other members see them.
 * `config`: the window's client reads the service's signed configuration (its switches are on).
 */
export async function openAt(suite: DesktopSuite, hash: string, email: string, options: { config?: boolean } = {}) {
  const disk = newDisk();
  const idb = new IDBFactory();
  const acct = await seedAccount(suite.service, disk, idb, email);
  const adapters = options.config ? { configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }) } : undefined;
  suite.run = await startDesktop(suite.service, desktopShell(disk), idb, hash, adapters);
  if (adapters) {
    await act(async () => {
      await suite.run!.client.platform.refresh();
    });
  }
  const input = await screen.findByLabelText("Contraseña maestra", { selector: "input" });
  fireEvent.change(input, { target: { value: PASSWORD } });
  await act(async () => {
    fireEvent.submit(input.closest("form")!);
  });
  await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
  const id = acct.self.identity;
  return { acct, userId: acct.userId, identityVersion: 1, pkX25519: base64urlEncode(id.x25519PublicKey), pkEd25519: base64urlEncode(id.ed25519PublicKey) };
}
