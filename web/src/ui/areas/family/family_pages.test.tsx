// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The family pages in the app's window, over the real desktop client and the local service, with the
// other people of the family on clients of their own.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { asMember, confirmMatch, person, personOf, type Person } from "../../../sdk/orgs/people_fixture";
import { approveAfterWords, askForHelp, recoveryOf, signInAndRead, verifiedContacts } from "../../../sdk/recovery/contacts_fixture";
import { markIdentityChanged } from "../../../../fake-service/org_access";
import { pinIdentity } from "../../../sdk/trust/pins";
import { desktopSuite, goTo, openAt, press, switchPolicyAndBack } from "../desktop/desktop_fixture";
import { changedMembers, personName, relativeTime, rotationProgress, shortId, initials } from "./people";

vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });
const suite = desktopSuite();
const SECRET = new TextEncoder().encode("12345678901234567890");

async function familyOf(ana: Person) {
  const org = await ana.d.client.family.create("Familia", { displayName: "Los García" });
  const vaultId = org.vaults[0]!.vaultId;
  await ana.d.client.vaults.createItem(vaultId, { issuer: "Netflix", account: "casa", secret: SECRET });
  await ana.d.sync.flush({ force: true });
  return { orgId: org.orgId, vaultId };
}

describe("joining a family", () => {
  it("accepts only after comparing the organiser's number, waits for the organiser, then shows the family's codes", async () => {
    const ana = await person(suite.service, {}, "ana.garcia@example.com");
    const { orgId } = await familyOf(ana);
    await ana.d.client.family.invite(orgId, "bea.lopez@example.com");
    const [inv] = await ana.d.client.family.get(orgId).then((o) => o.invitations as { inviteId: string }[]);

    const bea = await openAt(suite, `#/invitations/${inv!.inviteId}`, "bea.lopez@example.com");
    await screen.findByText("Compartirán una bóveda para cuentas de la casa. Tus códigos personales seguirán siendo solo tuyos.");
    expect(screen.getByText("Ana Garcia te invitó a Los García")).toBeTruthy();
    await press("Verificar a Ana Garcia");
    // Numbers that differ on the two screens: nothing is accepted.
    await press("No coinciden");
    await screen.findByText("El número no coincide. No aceptes y avisa a Ana Garcia por otro medio.");
    expect(await suite.service.hits(`POST /v1/invitations/${inv!.inviteId}/accept`)).toBe(0);
    await press("Coinciden, aceptar");
    await screen.findByText("Aceptaste. Falta un paso");

    await goTo("#/familia");
    await screen.findByText("Ya casi.");
    expect(screen.getByText("Muéstrale este número a Ana Garcia")).toBeTruthy();
    expect(await screen.findByRole("img", { name: /^Número de seguridad: / })).toBeTruthy();

    const pending = (await ana.d.client.family.get(orgId)).members.find((m) => m.userId === bea.userId)!;
    await confirmMatch(ana, pending);
    await ana.d.client.family.confirmMember(orgId, (await ana.d.client.family.get(orgId)).vaults[0]!.vaultId, asMember(pending));
    await act(async () => {
      await suite.run!.client.sync.syncNow();
    });
    await screen.findByRole("button", { name: "Copiar código de Netflix" }, { timeout: 30_000 });
    expect(screen.getByText("Los García")).toBeTruthy();
    expect(screen.getByText("1 código compartido")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Opciones" })).toBeTruthy();

    await goTo("#/ajustes/personas");
    const members = await screen.findByRole("list", { name: "Miembros de la familia" });
    expect(within(members).getByText("Ana Garcia").closest("li")!.textContent).toContain("Propietario");
    expect(within(members).getByText("Bea Lopez").closest("li")!.textContent).toContain("Miembro");
    expect(screen.getByRole("link", { name: /^Administrar familia/ })).toBeTruthy();
  });

  it("an invitation that is gone says so", async () => {
    await openAt(suite, "#/invitations/no-existe-esta", "cruz.diaz@example.com");
    await screen.findByText("Esta invitación ya no está disponible.");
  });
});

describe("the organiser's pages", () => {
  it("creates the family, verifies a member before the key goes to them, then removes them with a key change", async () => {
    const ana = await openAt(suite, "#/familia/crear", "ana.ruiz@example.com");
    const client = suite.run!.client;
    const name = await screen.findByLabelText("Nombre de la familia", { selector: "input" });
    fireEvent.change(name, { target: { value: "" } });
    await press("Crear familia");
    await screen.findByText("Escribe un nombre para tu familia.");
    fireEvent.change(name, { target: { value: "Casa Ruiz" } });
    await press("Crear familia");
    await waitFor(() => expect(window.location.hash).toBe("#/familia/miembros"), { timeout: 30_000 });

    const bea = await person(suite.service, {}, "bea_ruiz@example.com");
    fireEvent.change(await screen.findByLabelText("Correo", { selector: "input" }), { target: { value: bea.acct.email } });
    await press("Enviar invitación");
    await screen.findByText("Invitación enviada a bea_ruiz@example.com");
    const [inv] = await bea.d.client.family.invitations();
    await confirmMatch(bea, inv!.inviter);
    await bea.d.client.family.acceptInvitation(inv!.inviteId, asMember(inv!.inviter));

    await goTo("#/familia/miembros");
    await press("Verificar a Bea Ruiz para darle acceso");
    await waitFor(() => expect(window.location.hash).toBe(`#/familia/verificar/${bea.id.userId}`));
    await screen.findByText("Solo cuando coincidan le enviamos la llave de la bóveda familiar.");
    await press("No coinciden");
    await screen.findByText("Los números no coinciden. No le des acceso y pídele que revise su app; alguien podría estar en medio.");
    expect(await suite.service.hits(`POST /v1/orgs/${inv!.orgId}/members/${bea.id.userId}/confirm`)).toBe(0);
    await press("Sí, son iguales");
    await screen.findByText("Bea Ruiz ya tiene acceso a la bóveda familiar", undefined, { timeout: 30_000 });
    // The family reloads with Bea active: the notice stays and the safety check does not come back,
    // nor when the page is opened again.
    await waitFor(() => expect(screen.queryByText("Solo cuando coincidan le enviamos la llave de la bóveda familiar.")).toBeNull());
    expect(screen.getByText("Bea Ruiz ya tiene acceso a la bóveda familiar")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sí, son iguales" })).toBeNull();
    await goTo("#/familia/miembros");
    await press("Comparar número de seguridad con Bea Ruiz");
    await screen.findByText("Verificaste a Bea Ruiz");
    expect(screen.queryByText("Bea Ruiz ya tiene acceso a la bóveda familiar")).toBeNull();
    expect(screen.queryByRole("button", { name: "Sí, son iguales" })).toBeNull();

    const vaultId = (await client.vaults.list()).find((v) => v.type === "family")!.vaultId;
    await client.vaults.createItem(vaultId, { issuer: "Disney", account: "casa", secret: SECRET });
    await client.sync.flush({ force: true });
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Disney"]);
    const epoch = (await client.vaults.list()).find((v) => v.vaultId === vaultId)!.keyEpoch;

    await goTo("#/familia/administrar");
    await switchPolicyAndBack(client, vaultId);
    await press("Quitar");
    await press("Quitar", "alertdialog");
    await screen.findByText("Bea Ruiz ya no tiene acceso · llave nueva lista", undefined, { timeout: 60_000 });
    expect((await client.vaults.list()).find((v) => v.vaultId === vaultId)!.keyEpoch).toBe(epoch + 1);
    expect((await client.family.get(inv!.orgId)).members.map((m) => m.userId)).toEqual([ana.userId]);
  });
});

describe("a member whose identity changed", () => {
  it("after a recovery with trusted contacts the organiser sees the changed key, the family vault stays closed to the new keys until re-verified, then opens", async () => {
    const ana = await openAt(suite, "#/familia", "ana.soto@example.com");
    const organiser = personOf(ana.acct, { client: suite.run!.client, sync: suite.run!.client.sync as never });
    const { orgId, vaultId } = await familyOf(organiser);
    const bea = await person(suite.service, {}, "bea.soto@example.com");
    await organiser.d.client.family.invite(orgId, bea.acct.email);
    const [inv] = await bea.d.client.family.invitations();
    await confirmMatch(bea, inv!.inviter);
    await bea.d.client.family.acceptInvitation(inv!.inviteId, asMember(inv!.inviter));
    await confirmMatch(organiser, bea.id);
    await organiser.d.client.family.confirmMember(orgId, vaultId, bea.id);

    // Bea forgets her password and two trusted contacts bring her back under a new identity.
    const { ordered, contacts } = await verifiedContacts(suite.service, { email: bea.acct.email, recovery: recoveryOf(bea.d) }, 2);
    await recoveryOf(bea.d).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });
    const { lost, pending, words } = await askForHelp(suite.service, { acct: bea.acct, dev: bea.d });
    for (const c of contacts) await approveAfterWords(c, pending, [words]);
    await recoveryOf(lost).completeRecovery(pending, "otra contraseña maestra nueva");
    const back = await signInAndRead(suite.service, bea.acct.email, "otra contraseña maestra nueva");
    expect(back.result.status).toBe("signed_in");
    const familyCodes = async () => {
      await back.d.sync.syncNow();
      return (await back.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer);
    };
    expect(await familyCodes()).toEqual([]);

    await goTo("#/familia/administrar");
    await screen.findByText("La llave de Bea Soto cambió", undefined, { timeout: 30_000 });
    expect(screen.getByText("Recuperó su cuenta con sus contactos de confianza. Hasta que compares su número nuevo no podrá abrir la bóveda familiar.")).toBeTruthy();
    await goTo("#/familia/miembros");
    await press("La llave de Bea Soto cambió: vuelve a verificarla");
    await waitFor(() => expect(window.location.hash).toBe(`#/familia/verificar/${bea.acct.userId}`));
    await press("Volver a verificar a Bea Soto");
    await screen.findByText("Bea Soto ya tiene acceso a la bóveda familiar", undefined, { timeout: 30_000 });
    // The service clears the mark once the vault lists her new keys; the family reloads without it
    // (the title no longer asks to verify again) and the success stays on the page.
    const listed = () => organiser.d.client.family.get(orgId).then((o) => o.members.find((m) => m.userId === bea.acct.userId));
    await waitFor(async () => expect(await listed()).toMatchObject({ identityVersion: 2, identityChangedAt: null }));
    await screen.findByRole("heading", { name: "Verificar a Bea Soto" });
    expect(screen.getByText("Bea Soto ya tiene acceso a la bóveda familiar")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Volver a verificar a Bea Soto" })).toBeNull();
    expect(await familyCodes()).toEqual(["Netflix"]);
    await goTo("#/familia/administrar");
    await screen.findByText("Invitar o verificar miembros");
    expect(screen.queryByText("La llave de Bea Soto cambió")).toBeNull();
  });
});

describe("a member whose keys were replaced", () => {
  it("is told on the family page that the organiser must compare the new number, not that the vault has no codes", async () => {
    const ana = await person(suite.service, {}, "ana.mora@example.com");
    const { orgId, vaultId } = await familyOf(ana);
    await ana.d.client.family.invite(orgId, "bea.mora@example.com");
    const bea = await openAt(suite, "#/ajustes", "bea.mora@example.com");
    const client = suite.run!.client;
    const [inv] = await client.family.invitations();
    await client.trust.verify(pinIdentity(asMember(inv!.inviter))!, { method: "numeric", context: "vault_member" });
    await client.family.acceptInvitation(inv!.inviteId, asMember(inv!.inviter));
    const joined = (await ana.d.client.family.get(orgId)).members.find((m) => m.userId === bea.userId)!;
    await confirmMatch(ana, joined);
    await ana.d.client.family.confirmMember(orgId, vaultId, asMember(joined));
    await act(async () => {
      await client.sync.syncNow();
    });
    await goTo("#/familia");
    await screen.findByRole("button", { name: "Copiar código de Netflix" }, { timeout: 30_000 });

    // The service marks her as it does when a recovery with trusted contacts replaces her keys.
    markIdentityChanged(suite.service.service, bea.userId);
    await goTo("#/ajustes");
    await goTo("#/familia");
    await screen.findByText("Ya casi.", undefined, { timeout: 30_000 });
    expect(screen.getByText("Tu organizador debe verificarte comparando su número de seguridad contigo. Después verás la bóveda familiar aquí.")).toBeTruthy();
    expect(screen.getByText("Muéstrale este número a Ana Mora")).toBeTruthy();
    expect(screen.queryByText(/^Aún no hay códigos en la bóveda familiar/)).toBeNull();
  });
});

describe("display rules", () => {
  const NOW = Date.parse("2026-03-20T12:00:00Z");
  const ago = (ms: number) => NOW - ms;
  const MIN = 60_000;
  const DAY = 24 * 60 * MIN;
  it.each([
    [null, "—"],
    [ago(119_000), "Ahora"],
    [ago(2 * MIN), "Hace 2 min"],
    [ago(59 * MIN), "Hace 59 min"],
    [ago(60 * MIN), "Hace 1 h"],
    [ago(DAY), "Ayer"],
    [ago(2 * DAY), "Hace 2 días"],
    [ago(13 * DAY), "Hace 1 semana"],
    [ago(14 * DAY), "Hace 2 semanas"],
    [ago(59 * DAY), "Hace 1 mes"],
    [ago(95 * DAY), "Hace 3 meses"],
  ])("relative time %s → %s", (when, text) => {
    expect(relativeTime(when, NOW)).toBe(text);
  });

  it("names, initials, identifiers, progress and changed members", () => {
    expect(relativeTime(ago(DAY), NOW, true)).toBe("ayer");
    expect(personName("ana.maria__lopez-x@example.com")).toBe("Ana Maria Lopez X");
    expect([personName(null), personName("@x"), initials("Ana Maria Lopez"), initials("")]).toEqual(["Persona sin correo", "Persona sin correo", "AM", "?"]);
    expect([shortId("0123456789"), shortId("0123456789a")]).toEqual(["0123456789", "0123…789a"]);
    expect([rotationProgress(0, 0), rotationProgress(3, 1), rotationProgress(3, 5), rotationProgress(3, -2)]).toEqual([
      { done: 0, percent: 100 },
      { done: 2, percent: 67 },
      { done: 0, percent: 0 },
      { done: 3, percent: 100 },
    ]);
    const m = (userId: string, status: string, identityChangedAt: string | null) => ({ userId, email: null, orgRole: "member", status, identityChangedAt });
    expect(changedMembers([m("a", "active", "2026-01-01"), m("b", "active", null), m("c", "pending_confirmation", "2026-01-01")]).map((x) => x.userId)).toEqual(["a"]);
  });
});
