// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The organisation notices above the lists, in the app's window over the local service, with the other
// people of the family or team on clients of their own: each notice appears when its cause does and
// leads to the page where the user acts on it.
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { asMember, confirmMatch, person } from "../../sdk/orgs/people_fixture";
import { desktopSuite, goTo, openAt, press } from "../areas/desktop/desktop_fixture";
import { orgLabel, orgNotices, type OrgFacts } from "./org_notices";

vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });
const suite = desktopSuite();

const link = (name: string) => screen.findByRole("link", { name }, { timeout: 30_000 });
const follow = async (name: string) => {
  const a = await link(name);
  await act(async () => {
    fireEvent.click(a);
  });
};

describe("what the organisation notices say", () => {
  const family = { orgId: "f1", kind: "family" as const, name: "Los García", orgRole: "owner", memberStatus: "active" };
  const team = { orgId: "t 1", kind: "team" as const, name: "", orgRole: "admin", memberStatus: "active" };
  const none: OrgFacts = { invitations: [], orgs: [], awaiting: [] };
  it.each([
    ["one invitation", { ...none, invitations: [{ inviteId: "i1", orgName: "Los García", kind: "family" }] }, [["Te invitaron a «Los García»", "Ver invitación", "/invitations/i1"]]],
    ["one to an unnamed team", { ...none, invitations: [{ inviteId: "i1", orgName: null, kind: "team" }] }, [["Te invitaron a tu equipo", "Ver invitación", "/invitations/i1"]]],
    ["several", { ...none, invitations: [{ inviteId: "i1", orgName: "A", kind: "team" }, { inviteId: "i2", orgName: null, kind: "family" }] }, [["Tienes 2 invitaciones", "Ver", "/invitations/i1"]]],
    ["the user waits", { ...none, orgs: [{ ...family, orgRole: "member", memberStatus: "pending_confirmation" }] }, [["Falta que te confirmen en «Los García»", "Mostrar mi número", "/invitations/pendiente"]]],
    ["one member waits", { ...none, awaiting: [{ org: family, members: [{ userId: "u", email: "bea.lopez@x.mx" }] }] }, [["Bea espera que confirmes su acceso a «Los García»", "Confirmar", "/familia/administrar"]]],
    ["a team's members", { ...none, awaiting: [{ org: team, members: [{ userId: "u", email: null }, { userId: "v", email: "c@x" }] }] }, [["2 personas esperan que confirmes su acceso", "Revisar", "/console/t%201/miembros"]]],
    ["nothing", none, []],
  ] as [string, OrgFacts, string[][]][])("%s", (_, facts, want) => {
    expect(orgNotices(facts).map((n) => [n.title, n.action?.label, n.action?.to])).toEqual(want);
  });
  it("names an organisation without a name by its kind", () => {
    expect([orgLabel({ name: " ", kind: "family" }), orgLabel({ orgName: "Casa", kind: "team" }), orgLabel({ kind: null })]).toEqual(["tu familia", "«Casa»", "tu familia"]);
  });
});

describe("the organisation notices on the lists", () => {
  it("an invitation shows on the list as it comes, leads to its page, then the user waits with their number at hand", async () => {
    const ana = await person(suite.service, {}, "ana.garcia@example.com");
    const org = await ana.d.client.family.create("Familia", { displayName: "Los García" });
    await openAt(suite, "#/codigos", "bea.lopez@example.com");
    await screen.findByLabelText("Buscar en Códigos y Contraseñas");
    expect(screen.queryByText(/^Te invitaron/)).toBeNull();

    // The service tells the invitee's devices: the list shows it without a reload.
    await ana.d.client.family.invite(org.orgId, "bea.lopez@example.com");
    await screen.findByText("Te invitaron a «Los García»", undefined, { timeout: 30_000 });
    // Other pages keep to their own notices.
    await goTo("#/herramientas");
    await screen.findByRole("heading", { name: "Herramientas" });
    expect(screen.queryByText("Te invitaron a «Los García»")).toBeNull();
    await goTo("#/codigos");
    await follow("Ver invitación");
    await screen.findByText("Ana Garcia te invitó a Los García");
    await press("Verificar a Ana Garcia");
    await press("Coinciden, aceptar");
    await screen.findByText("Aceptaste. Falta un paso");

    await goTo("#/codigos");
    await follow("Mostrar mi número");
    await screen.findByText("Muéstrale este número a Ana Garcia");
    expect(await screen.findByRole("img", { name: /^Número de seguridad: / })).toBeTruthy();
    expect(window.location.hash).toBe("#/invitations/pendiente");

    // Confirmed: the notice and the waiting page say it is done.
    const bea = (await ana.d.client.family.get(org.orgId)).members.find((m) => m.status === "pending_confirmation")!;
    await confirmMatch(ana, bea);
    await ana.d.client.family.confirmMember(org.orgId, org.vaults[0]!.vaultId, asMember(bea));
    await screen.findByText("Ya no está pendiente.", undefined, { timeout: 30_000 });
    await goTo("#/codigos");
    await screen.findByLabelText("Buscar en Códigos y Contraseñas");
    await waitFor(() => expect(screen.queryByText(/^Falta que te confirmen/)).toBeNull(), { timeout: 30_000 });
  });

  it("the organiser sees who waits for them and goes to confirm them; several invitations are one notice", async () => {
    const me = await openAt(suite, "#/codigos", "ana.ruiz@example.com");
    const client = suite.run!.client;
    const family = await act(() => client.family.create("Familia", { displayName: "Casa Ruiz" }));
    const bea = await person(suite.service, {}, "bea.soto@example.com");
    const cruz = await person(suite.service, {}, "cruz.diaz@example.com");
    const accept = async (p: typeof bea) => {
      const inv = (await p.d.client.family.invitations()).find((i) => i.orgId === family.orgId)!;
      await confirmMatch(p, inv.inviter);
      await p.d.client.family.acceptInvitation(inv.inviteId, asMember(inv.inviter));
    };
    await client.family.invite(family.orgId, bea.acct.email);
    await accept(bea);
    await screen.findByText("Bea espera que confirmes su acceso a «Casa Ruiz»", undefined, { timeout: 30_000 });
    await client.family.invite(family.orgId, cruz.acct.email);
    await accept(cruz);
    await screen.findByText("2 personas esperan que confirmes su acceso", undefined, { timeout: 30_000 });
    await follow("Revisar");
    await waitFor(() => expect(window.location.hash).toBe("#/familia/administrar"));

    // Two teams invite the user: one notice that opens the first invitation.
    for (const name of ["Estudio", "Taller"]) {
      const t = await cruz.d.client.teams.create(name);
      await cruz.d.client.teams.invite(t.orgId, { email: me.acct.email, orgRole: "member", vaultGrants: [] });
    }
    await goTo("#/codigos");
    await screen.findByText("Tienes 2 invitaciones", undefined, { timeout: 30_000 });
    await follow("Ver");
    await screen.findByText(/^Cruz Diaz te invitó a (Estudio|Taller)$/);
  });
});
