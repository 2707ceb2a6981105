// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// A family's shared passwords vaults in the app's window, over the real desktop client and the local service,
// with the other members of the family on clients of their own.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { asMember, confirmMatch, join, personOf, type Person } from "../../../sdk/orgs/people_fixture";
import { member, setUp } from "../../../sdk/passwords/sharing_fixture";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { goTo, press } from "../desktop/desktop_fixture";
import { SECOND, spaceOf, startPasswordsWindow, startWithSpace, passwordsSuite, unlockCodes } from "./passwords_fixture";
import { personName } from "../family/people";
import { sharedBySentence } from "../family/space_waiting";
import { SHARED_TEXTS } from "./shared_page";

const suite = passwordsSuite();

/** `p` joins the organiser's family after both compared the codes numbers. */
async function joinFamily(organiser: Person, p: Person, orgId: string, codesVaultId: string) {
  await organiser.d.client.family.invite(orgId, p.acct.email);
  const inv = (await p.d.client.family.invitations()).find((i) => i.orgId === orgId)!;
  await confirmMatch(p, inv.inviter);
  await p.d.client.family.acceptInvitation(inv.inviteId, asMember(inv.inviter));
  await confirmMatch(organiser, p.id);
  await organiser.d.client.family.confirmMember(orgId, codesVaultId, p.id);
}

const choose = async (label: string, option: RegExp) => {
  await press(new RegExp(label));
  await act(async () => {
    fireEvent.click(screen.getByRole("option", { name: option }));
  });
};

describe("shared passwords of a family", () => {
  it("a vault is made, given to a member who then reads its logins, refused for one without the space, compared by the passwords number, taken away with a new key, and deleted", async () => {
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space, seeded } = started;
    const ana = personOf(seeded, suite.run);
    const [bea, cruz] = [await member(suite.service), await member(suite.service)];
    let orgId = "";
    await act(async () => {
      const org = await suite.run!.client.family.create("Familia", { displayName: "Casa Vidal" });
      orgId = org.orgId;
      for (const p of [bea, cruz]) await joinFamily(ana, p, orgId, org.vaults[0]!.vaultId);
      await setUp(bea);
    });
    const beaName = personName(bea.acct.email);

    await goTo(`#/contrasenas/compartidas/familia/${orgId}`);
    await screen.findByText("Bóvedas de contraseñas de tu familia.");
    expect(screen.getByText("Aún no hay bóvedas de contraseñas en tu familia.")).toBeTruthy();
    const name = screen.getByLabelText("Nombre", { selector: "input" });
    expect(name.getAttribute("placeholder")).toBe("Streaming de la casa");
    fireEvent.change(name, { target: { value: "Streaming de la casa" } });
    await press("Crear bóveda");
    await screen.findByRole("heading", { name: "Streaming de la casa" }, { timeout: 30_000 });
    const vaultId = space.listVaults().find((v) => v.orgId === orgId && v.type === "family")!.vaultId;
    await act(async () => {
      await space.createLogin(vaultId, { title: "Netflix", username: "casa", password: "clave-de-la-casa" });
    });
    const people = await screen.findByRole("list", { name: "Personas con acceso a Streaming de la casa" });
    expect(within(people).getByText("Tú").closest("li")!.textContent).toContain("Propietario");
    await screen.findByRole("link", { name: /Netflix/ });

    // Cruz has no passwords space: nothing is sent, and the page says why.
    await choose("Dar acceso a", new RegExp(personName(cruz.acct.email)));
    await press("Dar acceso");
    await screen.findByText(SHARED_TEXTS.needsSpace("Esta persona"));

    // Bea was compared by the codes number: she gets the key at the role chosen and reads the login.
    await choose("Dar acceso a", new RegExp(beaName));
    await choose("Permiso", /^Edición/);
    await press("Dar acceso");
    await screen.findByText(SHARED_TEXTS.granted(beaName), undefined, { timeout: 30_000 });
    await waitFor(() => expect(within(people).getByText(beaName).closest("li")!.textContent).toContain("Edición"));
    await bea.space.syncAll();
    expect(bea.space.listLogins({ vaultId }).map((l) => l.login.title)).toEqual(["Netflix"]);

    // The passwords number is the passwords spaces' own, and comparing it marks her verified.
    await press(SHARED_TEXTS.safetyTitle, within(people).getByText(beaName).closest("li")!);
    await screen.findByText(SHARED_TEXTS.safetyText);
    const expected = (await space.memberSpaceIdentity(orgId, bea.acct.userId)).safetyNumber!;
    await waitFor(() => expect(document.body.textContent!.replace(/\s/g, "")).toContain(expected.replace(/\s/g, "")));
    await press("Coinciden");
    await screen.findByText(`Verificaste a ${beaName}`);
    expect((await space.memberSpaceIdentity(orgId, bea.acct.userId)).state).toBe("verified");

    await goTo(`#/contrasenas/compartidas/familia/${orgId}?boveda=${vaultId}`);
    const again = await screen.findByRole("list", { name: "Personas con acceso a Streaming de la casa" });
    const epoch = space.listVaults().find((v) => v.vaultId === vaultId)!.keyEpoch;
    await press(/^Quitar y cambiar llave/, await waitFor(() => within(again).getByText(beaName).closest("li")! as HTMLElement));
    await press("Quitar y cambiar llave", "alertdialog");
    await screen.findByText(SHARED_TEXTS.exposed(beaName), undefined, { timeout: 60_000 });
    expect(screen.getByText(SHARED_TEXTS.exposedText)).toBeTruthy();
    // Only Ana holds the vault's key, at the next epoch.
    expect((await space.vaultMembers(vaultId)).map((m) => [m.userId, m.keyEpoch])).toEqual([[seeded.userId, epoch + 1]]);

    // Deleted from here, its login kept in the personal vault after the typed name.
    await press("Eliminar bóveda Streaming de la casa");
    const dialog = await screen.findByRole("alertdialog", { name: "Eliminar «Streaming de la casa»" });
    expect(within(dialog).getByText("Se elimina la bóveda para toda la familia. Sus dispositivos la quitan solos. No se puede deshacer.")).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Escribe el nombre de la bóveda para confirmar"), { target: { value: "Streaming de la casa" } });
    await press("Eliminar bóveda", "alertdialog");
    await screen.findByText("Bóveda eliminada · 1 contraseña movida", undefined, { timeout: 30_000 });
    await screen.findByText("Aún no hay bóvedas de contraseñas en tu familia.");
    expect(await suite.service.hits(`DELETE /v1/vaults/${vaultId}`)).toBe(1);
    expect(space.listVaults().some((v) => v.vaultId === vaultId)).toBe(false);
    expect(space.listLogins({ vaultId: space.personalVaultId() }).map((l) => l.login.title)).toEqual(["Netflix"]);
  }, 300_000);
});

describe("a member without the passwords space", () => {
  const WAITING = "Para recibir contraseñas compartidas, activa Contraseñas";

  it("is told in the frame which team named them for a passwords vault, is led to switch Contraseñas on, and the notice goes once it is on", async () => {
    const started = await startPasswordsWindow(suite.service, "#/codigos");
    suite.run = started.run;
    await unlockCodes(started.run);
    const me = personOf(started.seeded, suite.run);
    const ana = await member(suite.service);
    let vaultId = "";
    await act(async () => {
      await setUp(ana);
      const { orgId } = await ana.d.client.teams.create("Despacho Vidal");
      vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Accesos del cliente" });
      await join(ana, me, orgId, { vaultGrants: [{ vaultId, role: "viewer" }] });
    });
    // The grant reaches this device with no event: the next page reads it.
    await goTo("#/ajustes");
    const notice = await screen.findByRole("region", { name: WAITING }, { timeout: 30_000 });
    expect(within(notice).getByText("Despacho Vidal te compartió una bóveda de contraseñas.")).toBeTruthy();
    await press("Activar Contraseñas", notice);
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas/activar"));
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    expect(screen.queryByRole("region", { name: WAITING })).toBeNull();

    // Back on another page it shows until the space is on, then goes.
    await goTo("#/ajustes");
    await screen.findByRole("region", { name: WAITING }, { timeout: 30_000 });
    await act(async () => {
      await spaceOf(started.run).setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    await waitFor(() => expect(screen.queryByRole("region", { name: WAITING })).toBeNull());
    // With the space on, the vault's admin can give the key that waited.
    expect(await ana.space.completePendingShares(vaultId)).toEqual([{ userId: me.acct.userId, status: "granted" }]);
  }, 300_000);

  it("gets the key from the admin's shared passwords page once they switch Contraseñas on, and shows among the people with access", async () => {
    const started = await startWithSpace(suite.service, "#/contrasenas");
    suite.run = started.run;
    const { space } = started;
    const me = personOf(started.seeded, suite.run);
    const bea = await member(suite.service);
    let orgId = "";
    let vaultId = "";
    await act(async () => {
      orgId = (await suite.run!.client.teams.create("Despacho Vidal")).orgId;
      vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Accesos del cliente" });
      await space.createLogin(vaultId, { title: "Portal", username: "despacho", password: "clave-del-portal" });
      await join(me, bea, orgId, { vaultGrants: [{ vaultId, role: "viewer" }] });
      await setUp(bea);
    });
    const beaName = personName(bea.acct.email);
    expect(await space.pendingMembers(vaultId)).toEqual([{ userId: bea.acct.userId, role: "viewer", hasSpace: true }]);

    const grant = `PUT /v1/vaults/${vaultId}/members/${bea.acct.userId}`;

    // A grant that fails leaves her waiting, the page as it was, and is not tried again on this load.
    await suite.service.fail({ method: "PUT", path: `/v1/vaults/${vaultId}/members/${bea.acct.userId}`, status: 500, code: "INTERNAL", times: 1 });
    await goTo(`#/contrasenas/compartidas/equipo/${orgId}`);
    let people = await screen.findByRole("list", { name: "Personas con acceso a Accesos del cliente" });
    await waitFor(async () => expect(await suite.service.hits(grant)).toBe(1), { timeout: 30_000 });
    expect(within(people).getByText(beaName).closest("li")!.textContent).toContain(SHARED_TEXTS.ready);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Dar acceso" })).toBeTruthy();

    // Opened again, the page hands her the key.
    await goTo("#/contrasenas");
    await goTo(`#/contrasenas/compartidas/equipo/${orgId}`);
    people = await screen.findByRole("list", { name: "Personas con acceso a Accesos del cliente" });
    await waitFor(() => expect(within(people).getByText(beaName).closest("li")!.textContent).toContain("Lectura"), { timeout: 30_000 });
    expect(within(people).queryByText(SHARED_TEXTS.ready)).toBeNull();
    expect(await space.pendingMembers(vaultId)).toEqual([]);
    expect(await suite.service.hits(grant)).toBe(2);
    await bea.space.syncAll();
    expect(bea.space.listLogins({ vaultId }).map((l) => l.login.title)).toEqual(["Portal"]);
  }, 300_000);

  it.each([
    [[{ name: "Despacho Vidal", kind: "team" }], "Despacho Vidal te compartió una bóveda de contraseñas."],
    [[{ name: "", kind: "family" }], "Tu familia te compartió una bóveda de contraseñas."],
    [
      [
        { name: "Los García", kind: "family" },
        { name: " ", kind: "team" },
        { name: "Despacho Vidal", kind: "team" },
      ],
      "Los García, Tu equipo y Despacho Vidal te compartieron bóvedas de contraseñas.",
    ],
  ])("who shared: %j", (orgs, text) => {
    expect(sharedBySentence(orgs)).toBe(text);
  });
});
