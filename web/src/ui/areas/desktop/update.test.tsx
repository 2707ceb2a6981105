// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The update gate on the lock screen and the banner of the unlocked window, in the app over the
// real desktop client and the local service, with the native updater's answers scripted.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, newDisk, seedAccount, startDesktop } from "./desktop_fixture";
import { GATE_CHECK_EVERY_MS, LAST_GATE_CHECK_KEY } from "./update";

const suite = desktopSuite();

const count = (name: string) => suite.run!.shell.calls.filter((c) => c.command === name).length;

describe("the update gate", () => {
  it.each([
    ["six hours ago", -GATE_CHECK_EVERY_MS, 1],
    ["a minute short of six hours ago", -GATE_CHECK_EVERY_MS + 60_000, 0],
  ])("with the last check %s, a quiet check is due or not", async (_name, offset, checks) => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    localStorage.setItem(LAST_GATE_CHECK_KEY, String(Date.now() + offset));
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/codigos");
    await screen.findByRole("button", { name: "Buscar actualizaciones" });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 300));
    });
    expect(count("update_check")).toBe(checks);
    // Nothing shown of a quiet check.
    expect(screen.queryByText(/Estás al día/)).toBeNull();
  }, 60_000);

  it("checks on request, says when it is up to date, and offers a retry after a failed check", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    localStorage.setItem(LAST_GATE_CHECK_KEY, String(Date.now()));
    let fail = true;
    let release: () => void = () => undefined;
    const shell = desktopShell(disk).handle("update_check", () => {
      if (fail) throw "io";
      return new Promise((done) => (release = () => done({ state: "idle" })));
    });
    suite.run = await startDesktop(suite.service, shell, idb, "#/codigos");
    fireEvent.click(await screen.findByRole("button", { name: "Buscar actualizaciones" }));
    await screen.findByText("No pudimos buscar actualizaciones");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Reintentar" }));
    await screen.findByText("Buscando actualizaciones…");
    await act(async () => release());
    await screen.findByText("Estás al día (v0.1.69)");
  }, 60_000);
});

describe("the update banner", () => {
  it("Reiniciar ahora locks before it installs, and an install failure says it will retry on close", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    const order: string[] = [];
    let installs = 0;
    const shell = desktopShell(disk)
      .handle("update_status", () => ({ state: "ready", version: "9.9.9" }))
      .handle("update_install", () => {
      order.push(`install while ${suite.run!.client.session.getSnapshot().status}`);
      installs += 1;
      if (installs === 1) throw "io";
      return null;
    });
    suite.run = await startDesktop(suite.service, shell, idb, "#/codigos");
    // Locked, the gate offers it; unlocked, the banner.
    await screen.findByText("Versión 9.9.9 disponible");
    fireEvent.change(await screen.findByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.submit(screen.getByLabelText("Contraseña maestra").closest("form")!);
    });
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
    await screen.findByText("Versión 9.9.9 lista. Se instalará al reiniciar la app.");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Reiniciar ahora" }));
    });
    await screen.findByText("No pudimos instalar la actualización. Se intentará al cerrar la app.");
    expect(order).toEqual(["install while locked"]);
    expect(suite.run.client.session.getSnapshot().lockReason).toBe("manual");
  }, 60_000);

  it("a refused package shows the block and no restart", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    const shell = desktopShell(disk).handle("update_status", () => ({ state: "rejected" }));
    suite.run = await startDesktop(suite.service, shell, idb, "#/codigos");
    await screen.findByText("Bloqueamos una actualización sin firma válida de Morvalen.");
    fireEvent.change(await screen.findByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.submit(screen.getByLabelText("Contraseña maestra").closest("form")!);
    });
    await screen.findByText("Bloqueamos una actualización");
    expect(screen.getByText("El paquete no tenía una firma válida de Morvalen, así que no se instaló. Tu bóveda no cambió.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Reiniciar ahora" })).toBeNull();
  }, 60_000);
});
