// The app's window over the real desktop client and the local service, for the passwords pages'
// tests: a locked account on the "disk", started at an address with a clock the test moves.
import { IDBFactory } from "fake-indexeddb";
import { act } from "@testing-library/react";

import type { TestService } from "../../../../fake-service/testing";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, readConfigOnce, seedAccount, startDesktop, type DesktopRun, type NativeDisk } from "../desktop/desktop_fixture";

export const SECOND = "otra clave larga para contraseñas 2026";

export const newDisk = (): NativeDisk => ({ sealed: null, credentials: new Map(), biometric: new Map() });
export const spaceOf = (r: DesktopRun): PasswordsSpace => r.client.wiring.slots.get<PasswordsSpace>("passwords");

export async function startPasswordsWindow(service: TestService, hash: string) {
  const disk = newDisk();
  const idb = new IDBFactory();
  const seeded = await seedAccount(service, disk, idb);
  const clock = { offset: 0 };
  // The test service signs its configuration with its own key.
  const adapters = { now: () => Date.now() + clock.offset, configVerifier: createConfigVerifier({ pinnedKeys: [service.configKey] }) };
  await readConfigOnce(service, disk, idb, adapters);
  const shell = desktopShell(disk).handle("quick_open", () => null);
  const run = await startDesktop(service, shell, idb, hash, adapters);
  return { seeded, clock, run };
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
