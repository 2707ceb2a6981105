// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The pages before the vault opens, in the desktop window: they speak of this computer, not of a
// browser tab or a phone's gallery, list only the steps the desktop walks, and keep the update
// check to the sign-in and lock screens.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, goTo, newDisk, seedAccount, startDesktop } from "../desktop/desktop_fixture";
import { registration } from "./registration_store";

const suite = desktopSuite();
const BROWSER_WORDS = /navegador|pestaña|galería/;
const steps = () => [...document.querySelectorAll(".mv-stepper__step")].map((s) => s.textContent?.replace(/^\d+/, "") ?? "");
const gate = () => screen.queryByRole("button", { name: "Buscar actualizaciones" });

describe("the desktop's signed-out pages", () => {
  it("name this computer, list five steps, and show the update check only where one signs in or unlocks", async () => {
    const disk = newDisk();
    suite.run = await startDesktop(suite.service, desktopShell(disk), new IDBFactory(), "#/bienvenida");
    await screen.findByRole("button", { name: "Crear cuenta" });
    expect(gate()).toBeNull();

    await goTo("#/crear-cuenta");
    await screen.findByRole("heading", { name: "¿Cuál es tu correo?" });
    expect(screen.getByText("Sin publicidad ni analítica. Todo se cifra en este equipo antes de subirse.")).toBeTruthy();
    await waitFor(() => expect(steps()).toEqual(["Correo", "Contraseña maestra", "Verificación", "Recuperación", "Kit"]));
    expect(gate()).toBeNull();

    fireEvent.change(screen.getByLabelText("Correo electrónico"), { target: { value: `escritorio-${Date.now()}@example.com` } });
    await act(async () => {
      fireEvent.submit(screen.getByLabelText("Correo electrónico").closest("form")!);
    });
    await screen.findByRole("heading", { name: "Tu contraseña maestra" });
    expect(screen.getByText("Es la llave de tu bóveda. Nunca sale de este equipo.")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(BROWSER_WORDS);

    await goTo("#/iniciar-sesion");
    await screen.findByRole("heading", { name: "Hola de nuevo" });
    expect(screen.getByText("Si es la primera vez que entras desde este equipo, avisaremos a tus otros dispositivos.")).toBeTruthy();
    // At the foot of the aside, not over the form.
    expect(within(document.querySelector(".mv-onb__aside") as HTMLElement).getByRole("button", { name: "Buscar actualizaciones" })).toBeTruthy();
    registration.clear();
  }, 60_000);

  it("the lock screen carries the update check at its foot", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/codigos");
    await screen.findByLabelText("Contraseña maestra");
    const foot = document.querySelector(".mv-bare__foot") as HTMLElement;
    expect(within(foot).getByRole("button", { name: "Buscar actualizaciones" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.submit(screen.getByLabelText("Contraseña maestra").closest("form")!);
    });
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
    expect(gate()).toBeNull();
  }, 60_000);
});
