// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// Restricted folders from the passwords tree, in the app's window over the real desktop client and the local service.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { join, personOf, team as teams } from "../../../sdk/orgs/people_fixture";
import { teamVault } from "../../../sdk/passwords/fixtures/team_vault";
import { member, setUp } from "../../../sdk/passwords/sharing_fixture";
import { startWithSpace, passwordsSuite } from "./passwords_fixture";

const suite = passwordsSuite();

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
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space, seeded } = started;
    let team = "";
    let work = "";
    await act(async () => {
      team = await teamVault(space, seeded.userId, (await teams(personOf(seeded, suite.run!))).orgId);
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

  it("who can see a restricted folder: access given, an unverified person after the numbers, and someone removed with a new key", async () => {
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space, seeded } = started;
    const [bea, cruz] = [await member(suite.service), await member(suite.service)];
    let folderVaultId = "";
    let org = "";
    await act(async () => {
      // Ana compares numbers with Bea; Cruz joins through Bea, so Ana has never compared with him.
      const { orgId } = await teams(personOf(seeded, suite.run!), [{ p: bea, orgRole: "admin" }]);
      org = orgId;
      await join(bea, cruz, orgId);
      for (const m of [bea, cruz]) await setUp(m);
      const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
      folderVaultId = (await space.createRestrictedFolder(vaultId, { name: "Nóminas" })).vaultId;
    });
    // Who holds the folder's key on the service, with the key's epoch each holds.
    const holders = async () => (await space.vaultMembers(folderVaultId)).map((m) => [m.userId, m.role, m.keyEpoch]).sort();

    await menuItem("Acciones de la bóveda Nóminas (restringida)", "Quién puede verla");
    const people = await screen.findByRole("dialog", { name: "Quién puede ver «Nóminas»" });
    const giving = await within(people).findByRole("list", { name: "Dar acceso" });
    await waitFor(() => expect(within(giving).getAllByRole("checkbox")).toHaveLength(2));
    await click(within(giving).getByRole("checkbox", { name: new RegExp(bea.acct.email) }));
    await click(within(people).getByRole("button", { name: "Dar acceso a 1 persona" }));
    await screen.findByText("Acceso concedido a 1 persona");
    const inside = within(people).getByRole("list", { name: "Personas con acceso" });
    await within(inside).findByText(bea.acct.email);

    // Cruz's passwords key is compared first, by the number of the passwords space, not the account's.
    await click(within(giving).getByRole("checkbox", { name: new RegExp(cruz.acct.email) }));
    await click(within(people).getByRole("button", { name: "Dar acceso a 1 persona" }));
    const numbers = await screen.findByRole("dialog", { name: `Verificar a ${cruz.acct.email}` });
    const expected = (await space.memberSpaceIdentity(org, cruz.acct.userId)).safetyNumber!;
    await waitFor(() => expect(numbers.textContent!.replace(/\s/g, "")).toContain(expected.replace(/\s/g, "")));
    await press(numbers, "Coinciden");
    await within(inside).findByText(cruz.acct.email);
    expect((await space.memberSpaceIdentity(org, cruz.acct.userId)).state).toBe("verified");
    await act(async () => {
      await cruz.space.syncAll();
    });
    expect(cruz.space.listVaults().some((v) => v.vaultId === folderVaultId)).toBe(true);

    expect(await holders()).toEqual([[bea.acct.userId, "viewer", 1], [cruz.acct.userId, "viewer", 1], [seeded.userId, "owner", 1]].sort());
    await click(within(people).getByRole("button", { name: `Quitar a ${bea.acct.email}` }));
    const question = await screen.findByRole("alertdialog", { name: `¿Quitar a ${bea.acct.email} de «Nóminas»?` });
    expect(within(question).getByText(/cambia esas contraseñas en cada servicio/)).toBeTruthy();
    await click(within(question).getByRole("button", { name: "Quitar acceso" }));
    await screen.findByText(`Se quitó a ${bea.acct.email} · la carpeta tiene llave nueva`, undefined, { timeout: 60_000 });
    await waitFor(() => expect(within(inside).queryByText(bea.acct.email)).toBeNull());
    expect(await holders()).toEqual([[cruz.acct.userId, "viewer", 2], [seeded.userId, "owner", 2]].sort());
  }, 300_000);
  it("restricting a folder for a newcomer compares the numbers first; numbers that do not match make nothing", async () => {
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space, seeded } = started;
    const [bea, cruz] = [await member(suite.service), await member(suite.service)];
    let org = "";
    let vaultId = "";
    await act(async () => {
      // Cruz joins through Bea: Ana has never compared numbers with him, and he is not in «Claves».
      const { orgId } = await teams(personOf(seeded, suite.run!), [{ p: bea, orgRole: "admin" }]);
      org = orgId;
      await join(bea, cruz, orgId);
      for (const m of [bea, cruz]) await setUp(m);
      vaultId = await teamVault(space, seeded.userId, orgId);
      const work = await space.createFolder(vaultId, "Trabajo", null);
      await space.createLogin(vaultId, { title: "Intranet", username: "ana", password: "clave", folderId: work });
    });
    const restricted = () => space.listVaults().find((v) => v.restricted && v.parentVaultId === vaultId);
    const open = async () => {
      await menuItem("Acciones de la carpeta Trabajo", "Restringir acceso…");
      const dialog = await screen.findByRole("dialog", { name: "Restringir «Trabajo»" });
      const box = await within(dialog).findByRole("checkbox", { name: new RegExp(cruz.acct.email) });
      expect(box.closest("li")!.textContent).toContain("Aún sin verificar");
      await click(box);
      await press(dialog, "Restringir");
      const numbers = await screen.findByRole("dialog", { name: "Verificar a una persona nueva" });
      const expected = (await space.memberSpaceIdentity(org, cruz.acct.userId)).safetyNumber!;
      await waitFor(() => expect(numbers.textContent!.replace(/\s/g, "")).toContain(expected.replace(/\s/g, "")));
      return numbers;
    };

    const first = await open();
    await press(first, "No coinciden");
    await within(first).findByText("Los números no coinciden");
    await act(async () => {
      fireEvent.keyDown(first, { key: "Escape" });
    });
    // Back on the restriction, with nothing made.
    const back = await screen.findByRole("dialog", { name: "Restringir «Trabajo»" });
    expect(restricted()).toBeUndefined();
    await click(within(back).getByRole("button", { name: "Cancelar" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((await space.memberSpaceIdentity(org, cruz.acct.userId)).state).not.toBe("verified");

    await press(await open(), "Coinciden");
    await screen.findByText("Carpeta «Trabajo» restringida", undefined, { timeout: 60_000 });
    expect((await space.memberSpaceIdentity(org, cruz.acct.userId)).state).toBe("verified");
    expect((await space.vaultMembers(restricted()!.vaultId)).map((m) => m.userId)).toContain(cruz.acct.userId);
  }, 300_000);
  it("an admin of the vault still without a private folder's key is listed without access, and «Verificar» compares numbers before giving it", async () => {
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space, seeded } = started;
    const [bea, cruz] = [await member(suite.service), await member(suite.service)];
    let org = "";
    let folderVaultId = "";
    await act(async () => {
      // Bea is an admin of «Claves» when its private folder is made; Cruz, whom Ana never compared, becomes one after.
      const { orgId } = await teams(personOf(seeded, suite.run!), [{ p: bea, orgRole: "admin" }]);
      org = orgId;
      await join(bea, cruz, orgId);
      for (const m of [bea, cruz]) await setUp(m);
      const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves", requireVerifiedMembers: false });
      await space.shareVault(vaultId, bea.acct.userId, "admin");
      const made = await space.addFolder(vaultId, { name: "Dirección", parentId: null });
      if (!made.private) throw new Error("a private folder was expected");
      folderVaultId = made.vaultId;
      await space.shareVault(vaultId, cruz.acct.userId, "admin");
    });

    await menuItem("Acciones de la bóveda Dirección (restringida)", "Quién puede verla");
    const people = await screen.findByRole("dialog", { name: "Quién puede ver «Dirección»" });
    const without = await within(people).findByRole("list", { name: "Personas sin acceso" });
    within(without).getByText(cruz.acct.email);
    expect(within(people).getByRole("list", { name: "Personas con acceso" }).textContent).toContain(bea.acct.email);
    await click(await within(without).findByRole("button", { name: `Verificar a ${cruz.acct.email}` }));
    const numbers = await screen.findByRole("dialog", { name: `Verificar a ${cruz.acct.email}` });
    const expected = (await space.memberSpaceIdentity(org, cruz.acct.userId)).safetyNumber!;
    await waitFor(() => expect(numbers.textContent!.replace(/\s/g, "")).toContain(expected.replace(/\s/g, "")));
    await press(numbers, "Coinciden");
    await screen.findByText(`${cruz.acct.email} ya puede ver la carpeta`, undefined, { timeout: 60_000 });
    await within(within(people).getByRole("list", { name: "Personas con acceso" })).findByText(cruz.acct.email);
    await waitFor(() => expect(within(people).queryByRole("list", { name: "Personas sin acceso" })).toBeNull());
    expect(suite.service.service.vaults.vaults.get(folderVaultId)!.members.get(cruz.acct.userId)?.role).toBe("admin");
  }, 300_000);
});
