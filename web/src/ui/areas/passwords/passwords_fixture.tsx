// The app's window over the real desktop client and the local service, for the passwords pages'
// tests: a locked account on the "disk", started at an address with a clock the test moves.
import { IDBFactory } from "fake-indexeddb";
import { act, configure, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll } from "vitest";

import type { TestService } from "../../../../fake-service/testing";
import type { FetchFn } from "../../../sdk/api/api_client";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, readConfigOnce, seedAccount, startDesktop, type DesktopRun, type DesktopSuite, type NativeDisk } from "../desktop/desktop_fixture";
import { resetSpacePrefsCache } from "./space_prefs";

export const SECOND = "otra clave larga para contraseñas 2026";

/** `desktopSuite` with Contraseñas and these switches on, and the space's preferences forgotten after each test. */
export function passwordsSuite(config: Record<string, unknown> = {}): DesktopSuite {
  const suite = desktopSuite();
  // Every unlock here derives two keys from passwords: on a loaded machine that takes seconds.
  configure({ asyncUtilTimeout: 15_000 });
  beforeAll(async () => {
    await suite.service.setConfig({ "flags.passwords.enabled": true, ...config });
  });
  afterEach(() => resetSpacePrefsCache());
  return suite;
}

export const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
export const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
export const press = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });
};
/** The hash router follows history events, as a browser sends them when the address changes. */
export const go = async (hash: string) => {
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
};
export const submitWith = async (label: string) => {
  await act(async () => {
    fireEvent.submit(field(label).closest("form")!);
  });
};

export const newDisk = (): NativeDisk => ({ sealed: null, credentials: new Map(), biometric: new Map() });
export const spaceOf = (r: DesktopRun): PasswordsSpace => r.client.wiring.slots.get<PasswordsSpace>("passwords");

/** `fetch`, when given, carries the window's requests (not the seeding's). */
export async function startPasswordsWindow(service: TestService, hash: string, fetch?: FetchFn) {
  const disk = newDisk();
  const idb = new IDBFactory();
  const seeded = await seedAccount(service, disk, idb);
  const clock = { offset: 0 };
  // The test service signs its configuration with its own key.
  const adapters = { now: () => Date.now() + clock.offset, configVerifier: createConfigVerifier({ pinnedKeys: [service.configKey] }) };
  await readConfigOnce(service, disk, idb, adapters);
  const shell = desktopShell(disk).handle("quick_open", () => null);
  const run = await startDesktop(service, shell, idb, hash, fetch ? { ...adapters, fetch } : adapters);
  /** The app closed and opened again on the same disk, at `hash`. */
  const restart = async (at: string) => {
    await run.stop();
    run.client.dispose();
    return startDesktop(service, desktopShell(disk).handle("quick_open", () => null), idb, at, fetch ? { ...adapters, fetch } : adapters);
  };
  return { seeded, clock, run, disk, restart };
}

export async function unlockCodes(r: DesktopRun): Promise<void> {
  await act(async () => {
    await r.client.session.unlockWithPassword(PASSWORD);
  });
}

/** Started at `hash` with the codes unlocked and the space set up in its own mode. */
export async function startWithSpace(service: TestService, hash: string) {
  const started = await startPasswordsWindow(service, "#/codigos");
  await unlockCodes(started.run);
  const space = spaceOf(started.run);
  await act(async () => {
    await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
  });
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
  return { ...started, space };
}
