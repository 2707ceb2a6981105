// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The passwords list in the app's window, over the real desktop client and the local service.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { teamVault } from "../../../sdk/passwords/fixtures/team_vault";
import type { DesktopRun } from "../desktop/desktop_fixture";
import { startWithSpace, passwordsSuite } from "./passwords_fixture";
import { getSpacePrefs } from "./space_prefs";

const suite = passwordsSuite({ "flags.travelMode.enabled": true });

async function open(hash: string) {
  const started = await startWithSpace(suite.service, hash);
  suite.run = started.run;
  return started;
}

const go = async (hash: string) => {
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
};
const click = async (el: Element) => {
  await act(async () => {
    fireEvent.click(el);
  });
};
const rowTitles = () => within(screen.getByRole("list", { name: "Contraseñas" })).queryAllByRole("button", { name: /^(?!Acciones)/ }).map((b) => b.querySelector(".pw-row__title")?.textContent ?? "");
const listed = async (titles: string[]) => waitFor(() => expect(rowTitles()).toEqual(titles));
const menuItem = async (row: string, item: string) => {
  await click(screen.getByRole("button", { name: `Acciones de ${row}` }));
  await click(within(await screen.findByRole("menu")).getByRole("menuitem", { name: item }));
};
const choose = async (select: string, option: string) => {
  await click(screen.getByRole("button", { name: new RegExp(`^${select}`) }));
  await click(within(await screen.findByRole("listbox")).getByRole("option", { name: option }));
};
const notices = () => screen.getByRole("region", { name: "Notificaciones" }).textContent;
const copied = (r: DesktopRun) => r.shell.calls.filter((c) => c.command === "clipboard_copy").map((c) => c.args.text);

async function seed(space: PasswordsSpace) {
  const personal = space.personalVaultId();
  let work = "";
  let deep = "";
  await act(async () => {
    work = await space.createFolder(personal, "Trabajo", null);
    deep = await space.createFolder(personal, "Clientes", work);
    await space.createLogin(personal, { title: "Banco Azul", username: "ana@example.com", password: "Kq8#pL2@vX9!mZ4$wR7", urls: [{ url: "banco.example.com", match: "base-domain" }], favorite: true, tags: ["finanzas"] });
    await space.createLogin(personal, { title: "Correo", username: "beto", password: "abc", folderId: work });
    await space.createLogin(personal, { title: "Foro", username: "beto", password: "abc", folderId: deep });
    await space.createLogin(personal, { title: "Visa", kind: "card", username: "Ana Pérez", password: "4111111111111111" });
  });
  return { personal, work, deep };
}

describe("the passwords list", () => {
  it("filters by the address, searches, keeps the order, counts the tree and shows the health banner and the empty states", async () => {
    const { space } = await open("#/contrasenas");
    await screen.findByText("Aún no guardas contraseñas");
    expect(screen.getByText("Guárdalas aquí, cifradas en tu dispositivo, y genera nuevas que nadie adivine.")).toBeTruthy();
    const { personal, work, deep } = await seed(space);
    // Favourites first, then by name.
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    // The two logins that share a weak password are counted once each.
    expect(screen.getByText("2 contraseñas por revisar: débiles o repetidas.")).toBeTruthy();
    const rowOf = (title: string) => screen.getByText(title, { selector: ".pw-row__title" }).closest("li")!;
    expect(within(rowOf("Visa")).getByText("Tarjeta")).toBeTruthy();
    expect(within(rowOf("Correo")).getByText("Débil")).toBeTruthy();

    // The tree: the vault with all its logins, the folder with its subfolder's.
    const tree = screen.getByRole("tree", { name: "Personal" });
    const counts = within(tree)
      .getAllByRole("treeitem")
      .map((t) => t.textContent);
    expect(counts).toEqual(["Personal4", "Trabajo2", "Clientes1"]);

    await go(`#/contrasenas?f=${encodeURIComponent(`f:${personal}:${work}`)}`);
    await listed(["Correo", "Foro"]);
    await go(`#/contrasenas?f=${encodeURIComponent(`f:${personal}:${deep}`)}`);
    await listed(["Foro"]);
    await go("#/contrasenas?f=k%3Acard");
    await listed(["Visa"]);
    await go("#/contrasenas?f=t%3Afinanzas");
    await listed(["Banco Azul"]);
    await go("#/contrasenas?f=favorites");
    await listed(["Banco Azul"]);

    await go("#/contrasenas");
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Buscar contraseñas"), { target: { value: "beto" } });
    });
    await listed(["Correo", "Foro"]);
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Buscar contraseñas"), { target: { value: "nadie-así" } });
    });
    await screen.findByText("Nada coincide con tu búsqueda.");
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Buscar contraseñas"), { target: { value: "" } });
    });

    // The newest change first, kept in the space's preferences.
    await act(async () => {
      await space.updateLogin(personal, space.listLogins().find((e) => e.login.title === "Foro")!.itemId, { notes: "cambiada" });
    });
    await choose("Ordenar contraseñas", "Modificadas recientemente");
    await waitFor(() => expect(rowTitles()[0]).toBe("Foro"));
    expect(getSpacePrefs().listSort).toBe("updated");

    // An empty folder of a writable vault invites to add; the favourites filter has its own text.
    let empty = "";
    await act(async () => {
      empty = await space.createFolder(personal, "Vacía", null);
    });
    await go(`#/contrasenas?f=${encodeURIComponent(`f:${personal}:${empty}`)}`);
    await screen.findByText("Esta carpeta está vacía");
    expect(screen.getByText("Arrastra contraseñas aquí o agrega una nueva.")).toBeTruthy();
  }, 120_000);

  it("copies the user name and, through the clipboard guard, the password; the 2FA says why it has none", async () => {
    const { space, run: r } = await open("#/contrasenas");
    await seed(space);
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    await menuItem("Banco Azul", "Copiar usuario");
    await waitFor(() => expect(copied(r).at(-1)).toBe("ana@example.com"));
    await menuItem("Banco Azul", "Copiar contraseña");
    await waitFor(() => expect(copied(r).at(-1)).toBe("Kq8#pL2@vX9!mZ4$wR7"));
    // The guard clears it after its delay.
    expect(await screen.findByText("Contraseña copiada · se borra en 30 s")).toBeTruthy();
    await menuItem("Banco Azul", "Copiar código 2FA");
    await screen.findByText("Código 2FA no disponible");
    await menuItem("Visa", "Copiar número de tarjeta");
    await waitFor(() => expect(copied(r).at(-1)).toBe("4111111111111111"));
    await screen.findByText("Número de tarjeta copiado · se borra en 30 s");
    // The lock is one of the page head's actions, not a band of its own above the page.
    const locks = screen.getAllByRole("button", { name: "Bloquear Contraseñas" });
    expect(locks).toHaveLength(1);
    expect(locks[0]!.closest(".mv-pagehead__actions")).not.toBeNull();
    // Locking empties the clipboard: no notice stays to say otherwise.
    await click(locks[0]!);
    await screen.findByRole("heading", { name: "Desbloquear Contraseñas" });
    expect(notices()).toBe("");
  }, 120_000);

  it("Ctrl+L takes every notice off the screen with the vault", async () => {
    const { run: r } = await open("#/contrasenas");
    await act(async () => r.client.events.emit("notice", { text: "Ejemplo agregado y cifrado en Personal.", icon: "check" }));
    await screen.findByText("Ejemplo agregado y cifrado en Personal.");
    await act(async () => {
      fireEvent.keyDown(window, { key: "l", ctrlKey: true });
    });
    await waitFor(() => expect(r.client.session.getSnapshot().status).toBe("locked"));
    await screen.findByRole("heading", { name: "Desbloquear Contraseñas" });
    expect(notices()).toBe("");
    // A notice after the lock is shown again.
    await act(async () => r.client.events.emit("notice", { text: "Ese QR no es un código de verificación.", icon: "alert-circle" }));
    await waitFor(() => expect(notices()).toBe("Ese QR no es un código de verificación."));
  }, 120_000);

  it("moves a login to a folder from its menu, and «Deshacer» puts it back", async () => {
    const { space } = await open("#/contrasenas");
    const { personal, work } = await seed(space);
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    await menuItem("Banco Azul", "Mover a…");
    const dialog = await screen.findByRole("dialog", { name: "Mover 1 contraseña" });
    expect(within(dialog).getByText("Elige una bóveda o una carpeta.")).toBeTruthy();
    await click(within(dialog).getByRole("treeitem", { name: /Trabajo/ }));
    await click(within(dialog).getByRole("button", { name: "Mover aquí" }));
    const toast = await screen.findByText("Contraseña movida a «Trabajo»");
    const bank = () => space.listLogins().find((e) => e.login.title === "Banco Azul")!;
    expect(bank().login.folderId).toBe(work);
    await click(within(toast.closest("[role=status], .mv-toast, li") ?? document.body).getByRole("button", { name: "Deshacer" }));
    await waitFor(() => expect(bank().login.folderId).toBeNull());
    expect(bank().vaultId).toBe(personal);
  }, 120_000);

  it("on the desktop a row opens its login in the pane beside the list: another row replaces it, its move uses the list's dialog, and deleting closes it", async () => {
    const { space } = await open("#/contrasenas?f=all");
    const { work } = await seed(space);
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    const rowButton = (title: string) => screen.getByText(title, { selector: ".pw-row__title" }).closest("button")!;
    await click(rowButton("Banco Azul"));
    let pane = await screen.findByRole("complementary", { name: "Banco Azul" });
    expect(window.location.hash).toBe("#/contrasenas?f=all");
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    expect(pane.contains(document.activeElement)).toBe(true);
    expect(rowButton("Banco Azul").getAttribute("aria-current")).toBe("true");
    expect(within(pane).getByText(/^editado /)).toBeTruthy();
    const bank = () => space.listLogins().find((e) => e.login.title === "Banco Azul")!;
    expect(within(pane).getByRole("link", { name: "Editar" }).getAttribute("href")).toBe(`#/contrasenas/item/${bank().vaultId}/${bank().itemId}/editar`);
    expect(within(pane).getByText("ana@example.com")).toBeTruthy();

    await click(rowButton("Correo"));
    pane = await screen.findByRole("complementary", { name: "Correo" });
    expect(screen.queryByRole("complementary", { name: "Banco Azul" })).toBeNull();
    expect(rowButton("Banco Azul").getAttribute("aria-current")).toBeNull();

    await click(rowButton("Banco Azul"));
    pane = await screen.findByRole("complementary", { name: "Banco Azul" });
    await click(within(pane).getByRole("button", { name: "Mover a…" }));
    expect(screen.getAllByRole("dialog", { name: "Mover 1 contraseña" })).toHaveLength(1);
    const dialog = screen.getByRole("dialog", { name: "Mover 1 contraseña" });
    await click(within(dialog).getByRole("treeitem", { name: /Trabajo/ }));
    await click(within(dialog).getByRole("button", { name: "Mover aquí" }));
    await screen.findByText("Contraseña movida a «Trabajo»");
    expect(bank().login.folderId).toBe(work);
    expect(screen.getByRole("complementary", { name: "Banco Azul" })).toBeTruthy();

    await click(within(screen.getByRole("complementary", { name: "Banco Azul" })).getByRole("button", { name: "Eliminar contraseña" }));
    await click(within(await screen.findByRole("alertdialog", { name: "¿Eliminar Banco Azul?" })).getByRole("button", { name: "Eliminar contraseña" }));
    await screen.findByText("Contraseña eliminada");
    await listed(["Correo", "Foro", "Visa"]);
    await waitFor(() => expect(screen.queryByRole("complementary", { name: "Banco Azul" })).toBeNull());
    expect(document.querySelector(".pw-pane")).toBeNull();
    expect(window.location.hash).toBe("#/contrasenas?f=all");
  }, 120_000);

  it("selection: 21 logins ask for «ELIMINAR», 20 do not; «Editar sitio» with only a rule leaves logins that have it untouched", async () => {
    const { space } = await open("#/contrasenas");
    const personal = space.personalVaultId();
    await act(async () => {
      await space.createLogin(personal, { title: "Sitio con regla", urls: [{ url: "https://a.example.com", match: "host" }] });
      await space.createLogin(personal, { title: "Sitio sin regla", urls: [{ url: "https://b.example.com", match: "base-domain" }, { url: "https://c.example.com", match: "exact" }] });
      for (let i = 1; i <= 19; i++) await space.createLogin(personal, { title: `Cuenta ${String(i).padStart(2, "0")}` });
    });
    await waitFor(() => expect(rowTitles()).toHaveLength(21));
    await click(screen.getByRole("button", { name: "Selección" }));
    const bar = screen.getByRole("region", { name: "Selección" });
    await click(within(bar).getByRole("button", { name: "Seleccionar todo (21)" }));
    expect(within(bar).getByText("21 seleccionadas")).toBeTruthy();
    await click(within(bar).getByRole("button", { name: "Eliminar" }));
    let confirm = await screen.findByRole("alertdialog", { name: "¿Eliminar 21 contraseñas?" });
    const del = () => within(confirm).getByRole("button", { name: "Eliminar" }) as HTMLButtonElement;
    expect(del().disabled).toBe(true);
    await click(within(confirm).getByRole("button", { name: "Cancelar" }));

    // One fewer (a shift-click on the first and last of a range toggles it out of the way first).
    await click(screen.getByRole("button", { name: "Seleccionar Cuenta 01" }));
    expect(within(bar).getByText("20 seleccionadas")).toBeTruthy();
    await click(within(bar).getByRole("button", { name: "Eliminar" }));
    confirm = await screen.findByRole("alertdialog", { name: "¿Eliminar 20 contraseñas?" });
    expect(del().disabled).toBe(false);
    await click(within(confirm).getByRole("button", { name: "Cancelar" }));

    // Only the two with sites can change; the one that has the rule already is not written.
    const versions = () => new Map(space.listLogins().map((e) => [e.login.title as string, e.version]));
    const before = versions();
    await click(within(bar).getByRole("button", { name: "Editar sitio…" }));
    const dialog = await screen.findByRole("dialog", { name: "Editar sitio" });
    await click(within(dialog).getByRole("button", { name: "Aplicar" }));
    await within(dialog).findByText("Elige una regla o escribe un sitio.");
    await choose("Regla", "Host exacto");
    await click(within(dialog).getByRole("button", { name: "Aplicar" }));
    await screen.findByText("1 contraseña actualizada");
    const after = versions();
    expect(after.get("Sitio con regla")).toBe(before.get("Sitio con regla"));
    expect(after.get("Sitio sin regla")).toBeGreaterThan(before.get("Sitio sin regla")!);
    expect(space.listLogins().find((e) => e.login.title === "Sitio sin regla")!.login.urls).toEqual([
      { url: "https://b.example.com", match: "host" },
      { url: "https://c.example.com", match: "host" },
    ]);

    // The 20 go.
    await click(within(bar).getByRole("button", { name: "Eliminar" }));
    confirm = await screen.findByRole("alertdialog", { name: "¿Eliminar 20 contraseñas?" });
    await click(del());
    // One batch for the 20; a loaded machine may take a while.
    await screen.findByText("20 contraseñas eliminadas", undefined, { timeout: 60_000 });
    await listed(["Cuenta 01"]);
  }, 240_000);
});

describe("a write the service refuses later", () => {
  it("shows its text on the passwords list", async () => {
    const { space } = await open("#/contrasenas");
    const { personal } = await seed(space);
    await listed(["Banco Azul", "Correo", "Foro", "Visa"]);
    const bank = space.listLogins().find((e) => e.login.title === "Banco Azul")!;
    // The save's answer is lost on the way, so it waits in the outbox; by the time it goes again the role is gone.
    await suite.service.dropAnswer({ method: "PUT", path: `/v1/vaults/${personal}/items/${bank.itemId}` });
    await act(async () => {
      await space.updateLogin(personal, bank.itemId, { title: "Banco Azul (nuevo)" });
    });
    await suite.service.control("POST", "/__control/failures", { path: `/v1/vaults/${personal}/items/${bank.itemId}`, method: "PUT", status: 403, code: "ROLE", times: 1 });
    await act(async () => {
      await space.flushOutbox();
    });
    await screen.findByText("No se guardó tu cambio en «Banco Azul (nuevo)». No tienes permiso para cambiar esta bóveda.");
  }, 60_000);
});

describe("moving logins into another vault", () => {
  it("50 selected logins moved to a team vault ask first, and one «Deshacer» leaves every login where it was; a row dragged onto a folder there too", async () => {
    const { space, seeded } = await open("#/contrasenas");
    const personal = space.personalVaultId();
    let team = "";
    let work = "";
    let projects = "";
    await act(async () => {
      team = await teamVault(space, seeded.userId);
      projects = await space.createFolder(team, "Proyectos", null);
      work = await space.createFolder(personal, "Trabajo", null);
      for (let i = 1; i <= 50; i++) await space.createLogin(personal, { title: `Cuenta ${String(i).padStart(2, "0")}`, password: `clave-${i}`, folderId: i <= 10 ? work : null });
    });
    const places = () =>
      space
        .listLogins()
        .map((e) => `${e.login.title}|${e.vaultId === personal ? "personal" : e.vaultId === team ? "team" : "?"}|${e.login.folderId === work ? "Trabajo" : e.login.folderId === projects ? "Proyectos" : (e.login.folderId ?? "")}`)
        .sort();
    const before = places();
    await waitFor(() => expect(rowTitles()).toHaveLength(50));

    await click(screen.getByRole("button", { name: "Selección" }));
    const bar = screen.getByRole("region", { name: "Selección" });
    await click(within(bar).getByRole("button", { name: "Seleccionar todo (50)" }));
    await click(within(bar).getByRole("button", { name: "Mover a…" }));
    const dialog = await screen.findByRole("dialog", { name: "Mover 50 contraseñas" }, { timeout: 60_000 });
    await click(within(dialog).getByRole("treeitem", { name: /Equipo \(raíz de la bóveda\)/ }));
    await click(within(dialog).getByRole("button", { name: "Mover aquí" }));
    const confirm = await screen.findByRole("alertdialog", { name: "¿Mover 50 contraseñas a «Equipo»?" }, { timeout: 60_000 });
    await click(within(confirm).getByRole("button", { name: "Mover" }));
    const moved = await screen.findByText("50 contraseñas movidas a «Equipo»", undefined, { timeout: 60_000 });
    expect(space.listLogins({ vaultId: team })).toHaveLength(50);
    expect(space.listLogins({ vaultId: personal })).toHaveLength(0);
    await click(within(moved.closest("[role=status], .mv-toast, li") ?? document.body).getByRole("button", { name: "Deshacer" }));
    await waitFor(() => expect(places()).toEqual(before), { timeout: 60_000 });

    // A row dragged onto a folder of the team vault: asked, moved, and undone.
    await click(within(bar).getByRole("button", { name: "Cancelar" }));
    await waitFor(() => expect(rowTitles()).toHaveLength(50));
    const data = new Map<string, string>();
    const dataTransfer = { setData: (t: string, v: string) => data.set(t, v), getData: (t: string) => data.get(t) ?? "", get types() { return [...data.keys()]; }, effectAllowed: "" };
    const row = screen.getByText("Cuenta 42", { selector: ".pw-row__title" }).closest("li")!;
    const target = within(screen.getByRole("tree", { name: "Equipo" })).getByRole("treeitem", { name: /Proyectos/ });
    await act(async () => {
      fireEvent.dragStart(row, { dataTransfer });
      fireEvent.dragOver(target, { dataTransfer });
      fireEvent.drop(target, { dataTransfer });
    });
    expect(JSON.parse(data.get("text/x-morvalen-pw")!)).toEqual([{ vaultId: personal, itemId: space.listLogins().find((e) => e.login.title === "Cuenta 42")!.itemId }]);
    const ask = await screen.findByRole("alertdialog", { name: "¿Mover 1 contraseña a «Proyectos»?" }, { timeout: 60_000 });
    await click(within(ask).getByRole("button", { name: "Mover" }));
    const one = await screen.findByText("Contraseña movida a «Proyectos»", undefined, { timeout: 60_000 });
    expect(places()).toContain("Cuenta 42|team|Proyectos");
    await click(within(one.closest("[role=status], .mv-toast, li") ?? document.body).getByRole("button", { name: "Deshacer" }));
    await waitFor(() => expect(places()).toEqual(before), { timeout: 60_000 });
  }, 300_000);
});

describe("the passwords vaults page and a vault's settings", () => {
  it("lists the vaults with their counts; a team vault is renamed, its settings read, and it is deleted with its logins moved to the personal vault", async () => {
    const { space, seeded } = await open("#/contrasenas");
    const personal = space.personalVaultId();
    let team = "";
    await act(async () => {
      team = await teamVault(space, seeded.userId);
      await space.createLogin(team, { title: "Servidor", password: "x" });
      await space.createLogin(team, { title: "Panel", password: "y" });
      await space.createLogin(personal, { title: "Mía" });
    });
    // A team vault's login is shared by link from its row; a personal one is not.
    await listed(["Mía", "Panel", "Servidor"]);
    await menuItem("Servidor", "Compartir enlace");
    const share = await screen.findByRole("dialog", { name: "Compartir con enlace" });
    within(share).getByText("Compartir «Servidor» con un enlace");
    await click(within(share).getByRole("button", { name: "Cerrar" }));
    await click(screen.getByRole("button", { name: "Acciones de Mía" }));
    expect(within(await screen.findByRole("menu")).queryByRole("menuitem", { name: "Compartir enlace" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    await go("#/contrasenas/bovedas");
    await screen.findByRole("heading", { name: "Bóvedas", level: 1 });
    const cards = () => within(screen.getByRole("list", { name: "Bóvedas" })).getAllByRole("article");
    await waitFor(() => expect(cards().map((c) => c.querySelector(".vm-hint")?.textContent)).toEqual(["Personal · 1 persona · 1 contraseña", "Equipo · 1 persona · 2 contraseñas"]));
    expect(within(cards()[0]!).getByText(/Tu bóveda personal no se puede eliminar/)).toBeTruthy();
    expect(screen.getByText(/Organiza las contraseñas de cada bóveda\./)).toBeTruthy();
    // The owner marks the team vault safe for travel while travel mode is off; the personal vault has no mark.
    expect(within(cards()[0]!).queryByRole("switch", { name: "Segura para viajar" })).toBeNull();
    const mark = () => within(cards()[1]!).getByRole("switch", { name: "Segura para viajar" });
    expect(mark().getAttribute("aria-checked")).toBe("false");
    await click(mark());
    await waitFor(() => expect(mark().getAttribute("aria-checked")).toBe("true"));
    expect(space.listVaults().find((v) => v.vaultId === team)?.safeForTravel).toBe(true);

    await click(screen.getByRole("button", { name: "Renombrar Equipo" }));
    const rename = await screen.findByRole("dialog", { name: "Renombrar Equipo" });
    await act(async () => {
      fireEvent.change(within(rename).getByLabelText("Nombre"), { target: { value: "Operaciones" } });
    });
    await click(within(rename).getByRole("button", { name: "Guardar" }));
    await screen.findByText("Bóveda renombrada");
    await waitFor(() => expect(screen.getByRole("button", { name: "Eliminar Operaciones" })).toBeTruthy());

    await go(`#/ajustes/datos/contrasenas/${team}`);
    await screen.findByText("Ajustes de la bóveda «Operaciones»", { exact: false });
    expect(screen.getByText("Bóveda de equipo · 1 persona · Contraseñas · 2 elementos")).toBeTruthy();
    await go(`#/ajustes/datos/contrasenas/otra-cosa`);
    await screen.findByText("No encontramos esta bóveda de Contraseñas.");

    await go("#/contrasenas/bovedas");
    await click(await screen.findByRole("button", { name: "Eliminar Operaciones" }));
    const del = await screen.findByRole("alertdialog", { name: "Eliminar «Operaciones»" });
    await act(async () => {
      fireEvent.change(within(del).getByLabelText("Escribe el nombre de la bóveda para confirmar"), { target: { value: "operaciones" } });
    });
    await click(within(del).getByRole("button", { name: "Eliminar bóveda" }));
    await screen.findByText("Bóveda eliminada · 2 contraseñas movidas");
    expect(space.listLogins({ vaultId: personal }).map((e) => e.login.title).sort()).toEqual(["Mía", "Panel", "Servidor"]);
    expect(space.hasVault(team)).toBe(false);
  }, 120_000);
});
