// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The team console in the app's window, over the real desktop client and the local service, with the
// other members of the team on clients of their own.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { asMember, confirmMatch, person, type Person } from "../../../sdk/orgs/people_fixture";
import { SAVED_LABEL_NOTE } from "../../../sdk/audit/vocabulary";
import { pinIdentity } from "../../../sdk/trust/pins";
import { desktopSuite, goTo, openAt, press, switchPolicyAndBack } from "../desktop/desktop_fixture";

vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });
const suite = desktopSuite();
const SECRET = new TextEncoder().encode("12345678901234567890");

/** The window's user invites `p`, who accepts after comparing numbers; the window's user confirms them. */
async function joinTeam(orgId: string, p: Person, orgRole: "admin" | "member" = "member") {
  const client = suite.run!.client;
  await client.teams.invite(orgId, { email: p.acct.email, orgRole, vaultGrants: [] });
  const inv = (await p.d.client.teams.invitations()).find((i) => i.orgId === orgId)!;
  await confirmMatch(p, inv.inviter);
  await p.d.client.teams.acceptInvitation(inv.inviteId, asMember(inv.inviter as Parameters<typeof asMember>[0]));
  await client.trust.verify(p.pub, { method: "numeric", context: "vault_member" });
  await client.teams.confirmMember(orgId, p.id);
}

describe("the team console", () => {
  it("onboarding creates the organisation, a first vault and an invitation", async () => {
    await openAt(suite, "#/console/crear", "olga.nunez@example.com");
    fireEvent.change(await screen.findByLabelText("Nombre de la organización", { selector: "input" }), { target: { value: "Despacho Núñez" } });
    await press("Crear organización");
    fireEvent.change(await screen.findByLabelText("Razón social del cliente", { selector: "input" }), { target: { value: "Panadería La Espiga" } });
    fireEvent.change(screen.getByLabelText("Nota (opcional)", { selector: "input" }), { target: { value: "sucursal centro" } });
    await press("Crear bóveda");
    fireEvent.change(await screen.findByLabelText("Correo", { selector: "input" }), { target: { value: "pablo@example.com" } });
    await press("Enviar invitación");
    await screen.findByText("Invitación enviada a pablo@example.com");

    const client = suite.run!.client;
    const [org] = (await client.teams.list()) as { orgId: string; name: string; kind: string }[];
    expect(org).toMatchObject({ name: "Despacho Núñez", kind: "team" });
    expect((await client.vaults.list()).filter((v) => v.orgId === org!.orgId).map((v) => v.name)).toEqual(["Panadería La Espiga (sucursal centro)"]);
    const full = await client.teams.get(org!.orgId);
    expect((full.invitations as { email: string; vaultGrants: unknown[] }[]).map((i) => [i.email, i.vaultGrants.length])).toEqual([["pablo@example.com", 1]]);
  });

  it("grants after verification, rotates the key, logs a copied code with a valid signature, and alerts on a tampered chain", async () => {
    // Audit labels are switched on by the service's signed configuration, which the window's client reads.
    await suite.service.setConfig({ "flags.auditLabels.enabled": true });
    await openAt(suite, "#/ajustes", "ana.team@example.com", { config: true });
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo Ana");
    const vaultId = await client.teams.createVault(org.orgId, "Clientes");
    await client.vaults.createItem(vaultId, { issuer: "Banco", account: "tesoreria", secret: SECRET });
    await client.sync.flush({ force: true });
    const bea = await person(suite.service, {}, "bea.team@example.com");
    await joinTeam(org.orgId, bea);

    await goTo(`#/console/${org.orgId}/bovedas`);
    await press(/^Clientes/);
    await switchPolicyAndBack(client, vaultId);
    await press("Dar acceso a alguien");
    await press("Continuar", "dialog");
    await screen.findByText("Comprueba que hablas con Bea");
    await press("Coinciden, dar acceso", "dialog");
    await screen.findByText("Acceso concedido", undefined, { timeout: 30_000 });
    expect(await client.vaults.manifestMembers(vaultId)).toContainEqual({ userId: bea.id.userId, role: "viewer", identityVersion: 1 });
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Banco"]);

    await press("Rotar ahora");
    await screen.findByText("¿Rotar la llave de Clientes?");
    await press("Rotar ahora", "alertdialog");
    await screen.findByText("Llave rotada · época 2", undefined, { timeout: 60_000 });

    await goTo(`#/console/${org.orgId}/bovedas/${vaultId}/codigos`);
    await screen.findByText("Clientes · Equipo Ana");
    await press("Copiar código de Banco");
    // The signer signs the report once the service marks it; the log page then shows it signed.
    await vi.waitFor(async () => {
      const page = await client.teams.audit(org.orgId, { type: "item.code_copied" });
      expect(page.events).toHaveLength(1);
      expect(Object.keys(page.signatures ?? {})).toEqual([page.events![0]!.eventId]);
    });

    // With the code gone from this device, its name in the log can only come from the event's sealed label.
    await client.vaults.deleteItem((await client.vaults.listItems(vaultId))[0]!.ref);
    await client.sync.flush({ force: true });
    await goTo(`#/console/${org.orgId}/bitacora`);
    await screen.findByText(/^Verificada en este dispositivo · último bloque #/);
    const table = await screen.findByRole("table", { name: "Eventos de la bitácora" });
    const row = await within(table).findByText("Copió código").then((t) => t.closest("tr")!);
    expect(within(row).getByText("Banco · tesoreria")).toBeTruthy();
    expect(within(row).getByText("Firmado")).toBeTruthy();
    expect(within(row).getByText("Escritorio")).toBeTruthy();
    await press(/^Detalles del evento \d+: Firmado/, row);
    await screen.findByText(SAVED_LABEL_NOTE);
    await press("Cerrar", "dialog");

    // The service changes the newest event this device saw, under its old hash.
    const { head } = await client.teams.auditHeads(org.orgId);
    await suite.service.control("POST", `/__control/orgs/${org.orgId}/audit`, { mode: "tamper", seq: head!.seq });
    await goTo(`#/console/${org.orgId}/miembros`);
    await goTo(`#/console/${org.orgId}/bitacora`);
    await screen.findByText("Bitácora alterada");
    expect(screen.getByText(new RegExp(`La huella del evento #${head!.seq} no coincide con su contenido o con el evento anterior\\.`))).toBeTruthy();
    // Its neighbours still link to its old hash: the drawer computes its own again.
    await press(new RegExp(`^Detalles del evento ${head!.seq}:`));
    await screen.findByText("La cadena no coincide");
    expect(screen.queryByText("Cadena verificada")).toBeNull();
  });

  it("revoking the only admin of a vault asks again naming it, then changes the keys of the vaults they had", async () => {
    await openAt(suite, "#/ajustes", "ana.owner@example.com");
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo");
    const shared = await client.teams.createVault(org.orgId, "Compartida");
    await client.vaults.createItem(shared, { issuer: "Banco", account: "tesoreria", secret: SECRET });
    await client.sync.flush({ force: true });
    const bea = await person(suite.service, {}, "bea.admin@example.com");
    await joinTeam(org.orgId, bea, "admin");
    await client.teams.grantVault(shared, bea.id, "manager");
    // Bea's own vault: the owner was given admin there and Bea took it away again.
    await bea.d.sync.syncNow();
    const own = await bea.d.client.teams.createVault(org.orgId, "Solo de Bea");
    await bea.d.client.teams.removeFromVault(own, (await client.trust.self())!.userId);
    // A sync that fails on a loaded machine would leave the vault listed here, and the page would count it.
    await waitFor(
      async () => {
        await client.sync.syncNow();
        expect((await client.vaults.list()).some((v) => v.vaultId === own)).toBe(false);
      },
      { timeout: 30_000 },
    );
    const epoch = (await client.vaults.list()).find((v) => v.vaultId === shared)!.keyEpoch;

    await goTo(`#/console/${org.orgId}/miembros/${bea.id.userId}/revocar`);
    await screen.findByText("¿Revocar a Bea Admin?");
    await screen.findByText("Pierde el acceso de inmediato a 1 bóveda. Después tu navegador cambiará la llave de cada bóveda.", undefined, { timeout: 30_000 });
    await press("Revocar acceso", "alertdialog");
    await screen.findByText("Bea es la única persona que administra una bóveda");
    expect(screen.getByText(/^Si lo revocas ahora, «.+» se elimina para todos/)).toBeTruthy();
    expect((await client.teams.get(org.orgId)).members.map((m) => m.userId)).toContain(bea.id.userId);
    await press("Eliminar y revocar", "alertdialog");
    await screen.findByText("Nueva llave para «Compartida» · Re-cifrado", undefined, { timeout: 60_000 });
    expect((await client.teams.get(org.orgId)).members.map((m) => m.userId)).not.toContain(bea.id.userId);
    // Gone from the organisation, she is still the one named beside each code to rotate.
    const secrets = await screen.findByRole("list", { name: "Secretos a rotar en el servicio" });
    await waitFor(() => expect(within(secrets).getByText("Banco · tesoreria").closest("li")!.textContent).toContain("Nunca abierto por Bea Admin"));
    expect((await client.vaults.list()).find((v) => v.vaultId === shared)!.keyEpoch).toBe(epoch + 1);
  });

  it("a new vault admin without the key of a private folder is offered to the admin, who gives it after comparing numbers", async () => {
    await openAt(suite, "#/ajustes", "ana.folders@example.com");
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo");
    const vaultId = await client.teams.createVault(org.orgId, "Clientes");
    const bea = await person(suite.service, {}, "bea.folders@example.com");
    await joinTeam(org.orgId, bea, "admin");
    await client.teams.grantVault(vaultId, bea.id, "admin");
    // A private folder made while Bea administers the vault names her among its admins.
    await client.vaults.addFolder(vaultId, { name: "Nómina" });
    const cruz = await person(suite.service, {}, "cruz.folders@example.com");
    await joinTeam(org.orgId, cruz, "admin");
    await client.teams.grantVault(vaultId, cruz.id, "admin");
    await goTo(`#/console/${org.orgId}/bovedas`);
    await screen.findByText("Dar acceso a Cruz Folders a 1 carpeta privada", undefined, { timeout: 30_000 });
    expect(screen.getByText(/^Cruz Folders administra «Clientes» en Códigos y aún no tiene la llave de sus carpetas privadas\./)).toBeTruthy();
    await press("Dar acceso");
    await press("Coinciden, dar acceso", "dialog");
    await screen.findByText("Cruz Folders ya puede ver 1 carpeta privada.", undefined, { timeout: 30_000 });
    expect(await client.vaults.pendingAdminGrants()).toEqual([]);
  });

  it("a new codes vault is given to the members chosen for it, at the role chosen; one this admin has not compared waits for the grant dialog", async () => {
    await openAt(suite, "#/ajustes", "ana.picks@example.com");
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo");
    const bea = await person(suite.service, {}, "bea.picks@example.com");
    await joinTeam(org.orgId, bea);
    // Cruz was compared and confirmed by another admin, Dani: active, but never compared on this account.
    const dani = await person(suite.service, {}, "dani.picks@example.com");
    await joinTeam(org.orgId, dani, "admin");
    const cruz = await person(suite.service, {}, "cruz.picks@example.com");
    await dani.d.client.teams.invite(org.orgId, { email: cruz.acct.email, orgRole: "member", vaultGrants: [] });
    const inv = (await cruz.d.client.teams.invitations()).find((i) => i.orgId === org.orgId)!;
    await confirmMatch(cruz, inv.inviter);
    await cruz.d.client.teams.acceptInvitation(inv.inviteId, asMember(inv.inviter as Parameters<typeof asMember>[0]));
    await confirmMatch(dani, cruz.id);
    await dani.d.client.teams.confirmMember(org.orgId, cruz.id);

    await goTo(`#/console/${org.orgId}/bovedas`);
    await press("Nueva bóveda de códigos");
    fireEvent.change(await screen.findByLabelText("Razón social del cliente", { selector: "input" }), { target: { value: "Ferretería Sol" } });
    for (const who of [/^Bea Picks/, /^Cruz Picks/]) {
      await press(/^Agregar persona/);
      fireEvent.click(screen.getByRole("option", { name: who }));
    }
    const picked = await screen.findByRole("list", { name: "Miembros y permisos" });
    fireEvent.click(within(within(picked).getByText("Bea Picks").closest("li")!).getByRole("radio", { name: "Manager" }));
    await press("Crear bóveda");
    await screen.findByText("La bóveda se creó. Pendiente de verificar: Cruz Picks. Usa «Dar acceso a alguien» para comparar su número de seguridad.", undefined, { timeout: 30_000 });
    await screen.findByText("Personas con acceso");
    const vaultId = (await client.vaults.list()).find((v) => v.name === "Ferretería Sol")!.vaultId;
    const listed = await client.vaults.manifestMembers(vaultId);
    expect(listed).toContainEqual({ userId: bea.id.userId, role: "manager", identityVersion: 1 });
    expect(listed.map((m) => m.userId)).not.toContain(cruz.id.userId);
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.list()).some((v) => v.vaultId === vaultId)).toBe(true);
  });

  it("a revocation whose key changes stopped with the tab says where it stopped, and resumes", async () => {
    await openAt(suite, "#/ajustes", "ana.resume@example.com");
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo");
    const vaultId = await client.teams.createVault(org.orgId, "Compartida");
    const bea = await person(suite.service, {}, "bea.resume@example.com");
    await joinTeam(org.orgId, bea);
    await client.teams.grantVault(vaultId, bea.id, "manager");
    const epoch = (await client.vaults.list()).find((v) => v.vaultId === vaultId)!.keyEpoch;
    // Revoked, and the tab closed before any vault got its new key.
    await client.teams.revokeMember(org.orgId, bea.id.userId);

    await goTo(`#/console/${org.orgId}/miembros/${bea.id.userId}/revocar`);
    await screen.findByText("Se cerró la pestaña en 0 de 1. Nada quedó a medias: «Compartida» sigue con la llave anterior.", undefined, { timeout: 30_000 });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await press("Reanudar");
    await screen.findByText("Nueva llave para «Compartida» · Re-cifrado", undefined, { timeout: 60_000 });
    expect((await client.vaults.list()).find((v) => v.vaultId === vaultId)!.keyEpoch).toBe(epoch + 1);
    expect((await client.vaults.manifestMembers(vaultId)).map((m) => m.userId)).not.toContain(bea.id.userId);
  });

  it("the vaults page sets the rotation period, no setting read as 180 days; the log names each action and its CSV export waits for the file", async () => {
    await openAt(suite, "#/ajustes", "ana.period@example.com");
    const client = suite.run!.client;
    const org = await client.teams.create("Equipo");
    await goTo(`#/console/${org.orgId}/bovedas`);
    const card = (await screen.findByText("Rotación periódica de llaves")).closest(".mv-card") as HTMLElement;
    expect(within(card).getByText("Rotación periódica: cada 180 días")).toBeTruthy();
    await press(/^Frecuencia/, card);
    fireEvent.click(screen.getByRole("option", { name: "Desactivada" }));
    await within(card).findByText("Rotación periódica desactivada");
    expect((await client.teams.get(org.orgId)).settings.rotationIntervalDays).toBe(0);

    // Looking up a member's passwords identity is logged under its own label, not its type's name.
    await client.api.request("GET", `/v1/orgs/${org.orgId}/members/${(await client.trust.self())!.userId}/space-identity`);
    await suite.service.control("POST", `/__control/orgs/${org.orgId}/audit`, { mode: "export-pending", reads: 2 });
    const opened: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      opened.push(this.href);
    });
    try {
      await goTo(`#/console/${org.orgId}/bitacora`);
      const table = await screen.findByRole("table", { name: "Eventos de la bitácora" });
      await within(table).findByText("Cambió la rotación periódica");
      expect(within(table).getByText("Vio identidad de Contraseñas")).toBeTruthy();
      expect(within(table).queryByText("member.space_identity_viewed")).toBeNull();
      await press("Exportar CSV");
      await waitFor(() => expect(opened).toHaveLength(1), { timeout: 15_000 });
      expect(opened[0]).toMatch(/\/files\/audit-exports\//);
      expect(screen.queryByRole("alert")).toBeNull();
    } finally {
      click.mockRestore();
    }
  });

  it("shows members only to admins", async () => {
    const ana = await person(suite.service, {}, "ana.boss@example.com");
    const org = await ana.d.client.teams.create("Equipo");
    await ana.d.client.teams.invite(org.orgId, { email: "cruz.member@example.com", orgRole: "member", vaultGrants: [] });
    await openAt(suite, `#/console/${org.orgId}/miembros`, "cruz.member@example.com");
    const inv = (await suite.run!.client.teams.invitations())[0]!;
    await suite.run!.client.trust.verify(asPub(inv.inviter as Parameters<typeof asMember>[0]), { method: "numeric", context: "vault_member" });
    await suite.run!.client.teams.acceptInvitation(inv.inviteId, asMember(inv.inviter as Parameters<typeof asMember>[0]));
    await goTo(`#/console/${org.orgId}/bitacora`);
    await goTo(`#/console/${org.orgId}/miembros`);
    await screen.findByText("Solo para administradores");
    expect(screen.queryByText(/ana\.boss@example\.com/)).toBeNull();
    expect(screen.queryByRole("link", { name: "Miembros" })).toBeNull();
    expect(await suite.service.hits(`GET /v1/orgs/${org.orgId}/audit`)).toBe(0);
  });
});

const asPub = (m: Parameters<typeof asMember>[0]) => pinIdentity(asMember(m))!;
