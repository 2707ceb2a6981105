// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The split and the merge are reached from the frame: its search leads to «Datos y bóvedas», whose
// mode row opens the page; «Seguridad y recuperación» has the same row in its passwords block.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { goTo } from "../desktop/desktop_fixture";
import { passwordsSuite, spaceOf, startPasswordsWindow, startWithSpace, unlockCodes } from "./passwords_fixture";

const suite = passwordsSuite();

/** Ctrl+K from the page, the word typed into the palette and Enter on its first result. */
async function searchFromFrame(word: string) {
  await act(async () => {
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
  });
  const palette = await screen.findByRole("dialog", { name: "Buscar todo" });
  const input = within(palette).getByLabelText("Buscar todo");
  expect(document.activeElement).toBe(input);
  fireEvent.change(input, { target: { value: word } });
  await within(palette).findByRole("button", { name: /Datos y bóvedas/ });
  await act(async () => {
    fireEvent.keyDown(input, { key: "Enter" });
  });
}

describe("the way to the mode change", () => {
  it("in its own mode: the search's «unir» leads to «Datos y bóvedas» and its row to the merge; the security page has the row too", async () => {
    const started = await startWithSpace(suite.service, "#/codigos");
    suite.run = started.run;
    await searchFromFrame("unir");
    await screen.findByRole("heading", { name: "Datos y bóvedas" });
    const rows = await screen.findByRole("list", { name: "Modo de Contraseñas" });
    expect(within(rows).queryByRole("link", { name: /Separar Contraseñas/ })).toBeNull();
    const merge = within(rows).getByRole("link", { name: /Unir en un solo acceso/ });
    expect(merge.getAttribute("href")).toBe("#/contrasenas/unir");
    fireEvent.click(merge);
    await screen.findByRole("heading", { name: "Unir en un solo acceso" });

    await goTo("#/ajustes/seguridad");
    const security = await screen.findByRole("list", { name: "Modo de Contraseñas" });
    expect(within(security).getByRole("link", { name: /Unir en un solo acceso/ }).getAttribute("href")).toBe("#/contrasenas/unir");
  });

  it("with one access: «separar» leads to the split, from «Datos y bóvedas» and from the lock block of the security page", async () => {
    const started = await startPasswordsWindow(suite.service, "#/codigos");
    suite.run = started.run;
    await unlockCodes(started.run);
    await act(async () => {
      await spaceOf(started.run).setupCombined({ warningAccepted: true });
    });
    await searchFromFrame("separar");
    const rows = await screen.findByRole("list", { name: "Modo de Contraseñas" });
    fireEvent.click(within(rows).getByRole("link", { name: /Separar Contraseñas/ }));
    await screen.findByRole("heading", { name: "Separar Contraseñas" });

    await goTo("#/ajustes/seguridad");
    const lock = (await screen.findByRole("heading", { name: "Bloqueo · aplica a Códigos y Contraseñas" })).closest("section")!;
    expect(within(lock as HTMLElement).getByRole("link", { name: /Separar Contraseñas/ }).getAttribute("href")).toBe("#/contrasenas/separar");
  });
});
