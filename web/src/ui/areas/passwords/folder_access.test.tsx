// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// Restricted folders from the passwords tree, in the app's window over the real desktop client and the local service.
import { act, cleanup, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { teamVault } from "../../../sdk/passwords/fixtures/team_vault";
import type { DesktopRun } from "../desktop/desktop_fixture";
import { startWithSpace } from "./passwords_fixture";
import { resetSpacePrefsCache } from "./space_prefs";

configure({ asyncUtilTimeout: 15_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
  await service.setConfig({ "flags.passwords.enabled": true });
});
afterAll(async () => {
  await service?.close();
});

let run: DesktopRun | null = null;
afterEach(async () => {
  await run?.stop();
  run = null;
  cleanup();
  localStorage.clear();
  resetSpacePrefsCache();
});

const click = async (el: Element) => {
  await act(async () => {
    fireEvent.click(el);
  });
};
/** Clicks a dialog's button once it is enabled (the dialog reads the vault's people first). */
const press = async (dialog: HTMLElement, name: string) => {
  const button = within(dialog).getByRole("button", { name });
  await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  await click(button);
};
const menuItem = async (menu: string, item: string) => {
  await click(await screen.findByRole("button", { name: menu }));
  await click(within(await screen.findByRole("menu")).getByRole("menuitem", { name: item }));
};

describe("restricted folders in the passwords tree", () => {
  it("a folder is restricted, its people shown, the restriction taken away again, and a new restricted folder made", async () => {
    const started = await startWithSpace(service, "#/contrasenas");
    run = started.run;
    const { space, seeded } = started;
    let team = "";
    let work = "";
    await act(async () => {
      team = await teamVault(space, seeded.userId);
      work = await space.createFolder(team, "Trabajo", null);
      await space.createLogin(team, { title: "Intranet", username: "ana", password: "clave", folderId: work });
      await space.createLogin(team, { title: "Fuera", username: "ana", password: "clave" });
    });
    const restrictedVault = () => space.listVaults().find((v) => v.restricted && v.parentVaultId === team);

    await menuItem("Acciones de la carpeta Trabajo", "Restringir acceso…");
    const restrict = await screen.findByRole("dialog", { name: "Restringir «Trabajo»" });
    expect(within(restrict).getByText(/La carpeta tendrá su propia llave: quien no esté en la lista nunca la recibe\. Los dueños del equipo siempre tienen acceso\. Sus contraseñas y subcarpetas se mueven/)).toBeTruthy();
    await press(restrict, "Restringir");
    await screen.findByText("Carpeta «Trabajo» restringida", undefined, { timeout: 60_000 });
    const folderVault = restrictedVault()!;
    expect(space.listLogins({ vaultId: folderVault.vaultId }).map((l) => l.login.title)).toEqual(["Intranet"]);
    expect(space.listLogins({ vaultId: team }).map((l) => l.login.title)).toEqual(["Fuera"]);

    await menuItem("Acciones de la bóveda Trabajo (restringida)", "Quién puede verla");
    const people = await screen.findByRole("dialog", { name: "Quién puede ver «Trabajo»" });
    await waitFor(() => expect(within(people).getByText("Creó la carpeta")).toBeTruthy());
    await click(within(people).getByRole("button", { name: "Listo" }));

    await menuItem("Acciones de la bóveda Trabajo (restringida)", "Quitar restricción");
    const undo = await screen.findByRole("alertdialog", { name: "¿Quitar la restricción de «Trabajo»?" });
    const field = within(undo).getByLabelText("Escribe el nombre de la carpeta para confirmar");
    await act(async () => {
      fireEvent.change(field, { target: { value: "Otra" } });
    });
    await click(within(undo).getByRole("button", { name: "Quitar restricción" }));
    await within(undo).findByText("El nombre de la carpeta no coincide. Vuelve a intentarlo.");
    await act(async () => {
      fireEvent.change(field, { target: { value: "Trabajo" } });
    });
    await click(within(undo).getByRole("button", { name: "Quitar restricción" }));
    await screen.findByText("«Trabajo» ya no está restringida", undefined, { timeout: 60_000 });
    expect(restrictedVault()).toBeUndefined();
    const folders = space.listFolders(team);
    expect(space.listLogins({ vaultId: team }).map((l) => [l.login.title, folders.find((f) => f.folderId === l.login.folderId)?.name ?? null]).sort()).toEqual([["Fuera", null], ["Intranet", "Trabajo"]]);

    await menuItem("Acciones de la bóveda Equipo", "Nueva carpeta restringida");
    const create = await screen.findByRole("dialog", { name: "Crear carpeta restringida" });
    await act(async () => {
      fireEvent.change(within(create).getByLabelText("Nombre"), { target: { value: "Nóminas" } });
    });
    await press(create, "Crear carpeta");
    await screen.findByText("Carpeta restringida «Nóminas» creada", undefined, { timeout: 60_000 });
    expect(restrictedVault()).toMatchObject({ name: "Nóminas", parentFolderId: null });
  }, 300_000);
});
