// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The lock screen in the app's window, over the real desktop client and the local service.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, newDisk, seedAccount, startDesktop } from "./desktop_fixture";
import { LOCK_REASONS, failureCode, wrongPasswordText } from "./texts";

// Each unlock derives the key from the password: on a loaded machine that takes seconds.
const suite = desktopSuite();

async function typePassword(text: string) {
  const field = await screen.findByLabelText("Contraseña maestra");
  fireEvent.change(field, { target: { value: text } });
  await act(async () => {
    fireEvent.submit(field.closest("form")!);
  });
}

describe("texts of the lock screen", () => {
  it.each([
    [0, "No coincide. Te quedan 5 intentos antes de una pausa."],
    [3, "No coincide. Te quedan 2 intentos antes de una pausa."],
    [4, "No coincide. Te queda 1 intento antes de una pausa."],
    [5, "No coincide."],
    [9, "No coincide."],
  ])("after %i failures: %s", (failures, text) => {
    expect(wrongPasswordText(failures)).toBe(text);
  });

  it.each([
    [{ code: "not_found", name: "BiometricUnavailableError" }, "not_found"],
    [Object.assign(new Error("x"), { name: "TypeError" }), "TypeError"],
    ["busy", "busy"],
    ["Not A Code", "unknown"],
    [null, "unknown"],
  ])("a biometric failure %j shows the code %s", (error, code) => {
    expect(failureCode(error)).toBe(code);
  });
});

describe("the lock screen", () => {
  it("starts locked on /desbloquear, counts down the attempts, pauses after the fifth and opens with the right password", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    const seeded = await seedAccount(suite.service, disk, idb);
    const shell = desktopShell(disk);
    suite.run = await startDesktop(suite.service, shell, idb, "#/codigos");
    await screen.findByRole("heading", { name: "Morvalen está bloqueado" });
    expect(window.location.hash).toBe("#/desbloquear");
    expect(screen.getByText(seeded.email)).toBeTruthy();
    // No biometric unlock here: the adapter reports it unsupported.
    expect(screen.queryByText(/Windows Hello/)).toBeNull();
    expect((screen.getByRole("button", { name: "Desbloquear" }) as HTMLButtonElement).disabled).toBe(true);

    for (let i = 1; i <= 4; i++) {
      await typePassword(`wrong ${i}`);
      await screen.findByText(wrongPasswordText(i));
      expect((screen.getByLabelText("Contraseña maestra") as HTMLInputElement).value).toBe("");
    }
    await typePassword("wrong 5");
    await screen.findByText("No coincide.");
    const pause = await screen.findByText(/^Intenta de nuevo en 0:(30|29)\. Cada error alarga la espera\.$/);
    expect(pause).toBeTruthy();
    expect((screen.getByLabelText("Contraseña maestra") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Desbloquear" }) as HTMLButtonElement).disabled).toBe(true);

    // The pause is the session's: once it has passed, the right password opens the codes.
    const core = suite.run.client.session.core as unknown as { counters: { nextPasswordAttemptAt: number } };
    core.counters.nextPasswordAttemptAt = 0;
    await act(async () => {
      await new Promise((r) => setTimeout(r, 1_100));
    });
    await waitFor(() => expect((screen.getByLabelText("Contraseña maestra") as HTMLInputElement).disabled).toBe(false));
    await typePassword(PASSWORD);
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
  }, 60_000);

  it("started at the app's root, opens the codes once and stays there", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/");
    await screen.findByRole("heading", { name: "Morvalen está bloqueado" });
    // Every place the window goes through: one move, straight to the codes. A second move to the
    // root, landing after the codes, left the window on an empty root page.
    const seen: string[] = [];
    const replace = window.history.replaceState.bind(window.history);
    window.history.replaceState = (data, unused, url) => {
      seen.push(String(url));
      replace(data, unused, url);
    };
    try {
      await typePassword(PASSWORD);
      await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
      await act(async () => {
        await new Promise((r) => setTimeout(r, 300));
      });
    } finally {
      window.history.replaceState = replace;
    }
    expect(window.location.hash).toBe("#/codigos");
    expect(seen).toEqual(["#/codigos"]);
  }, 60_000);

  it("names the lock reason and moves on to where it was sent from", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    const seeded = await seedAccount(suite.service, disk, idb);
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/ajustes/dispositivos");
    await typePassword(PASSWORD);
    await waitFor(() => expect(window.location.hash).toBe("#/ajustes/dispositivos"));
    for (const [event, payload, reason] of [
      ["app:lock", "close", "close"],
      ["app:lock", "manual", "manual"],
      ["os:lock", "screen-locked", "background"],
    ] as const) {
      await act(async () => {
        suite.run!.shell.dispatch(event, payload);
      });
      await screen.findByText(`${seeded.email} · ${LOCK_REASONS[reason]}`);
      await typePassword(PASSWORD);
      await waitFor(() => expect(window.location.hash).toBe("#/ajustes/dispositivos"));
    }
  }, 60_000);

  it("with biometric unlock on, starts it once by itself and turns it off when the key is gone", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    const shell = desktopShell(disk)
      .handle("biometric_available", () => true)
      .handle("biometric_save", (a) => (disk.biometric.set(a.userId as string, a.wrapKey as string), null));
    // First run: the password unlock offers Windows Hello for next time and enables it.
    suite.run = await startDesktop(suite.service, shell, idb, "#/codigos");
    const offer = await screen.findByRole("checkbox", { name: "Usar Windows Hello la próxima vez" });
    expect((offer as HTMLInputElement).checked).toBe(true);
    await typePassword(PASSWORD);
    await screen.findByText("Listo: la próxima vez desbloquea con Windows Hello.");
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Morvalen está bloqueado" })).toBeNull());
    expect(window.location.hash).toBe("#/codigos");
    expect(disk.biometric.size).toBe(1);

    // The stored key is lost natively: the automatic attempt fails with its code and switches it off.
    let loads = 0;
    shell.handle("biometric_load", () => {
      loads += 1;
      throw "not_found";
    });
    await act(async () => {
      await suite.run!.client.lockAll();
    });
    await screen.findByText("No pudimos desbloquear con Windows Hello (código: not_found). Usa tu contraseña maestra.");
    expect(loads).toBe(1);
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().biometricEnabled).toBe(false));
    expect(screen.queryByRole("button", { name: "Desbloquear con Windows Hello" })).toBeNull();

    // Enabled again with the next password unlock, the stored key opens without a password.
    await typePassword(PASSWORD);
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
    expect(suite.run.client.session.getSnapshot().biometricEnabled).toBe(true);
    shell.handle("biometric_load", (a) => disk.biometric.get(a.userId as string) ?? null);
    await act(async () => {
      await suite.run!.client.lockAll();
    });
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
  }, 60_000);
});
