// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// A member taken out of a team or a family from the app's window: the codes and the passwords vaults they
// had all move to a key they never get, though the service keeps listing them, and the pages say so.
import { act, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { asMember, confirmMatch, personOf, team } from "../../../sdk/orgs/people_fixture";
import { member, setUp, type Member } from "../../../sdk/passwords/sharing_fixture";
import { failure } from "../../../sdk/sync/fixture";
import { goTo, press } from "../desktop/desktop_fixture";
import { personName } from "../family/people";
import { passwordsSuite, spaceOf, startWithSpace } from "./passwords_fixture";
import { SHARED_TEXTS } from "./shared_page";

const suite = passwordsSuite();
const SECRET = new TextEncoder().encode("12345678901234567890");
const stored = (vaultId: string) => suite.service.service.vaults.vaults.get(vaultId)!;
const keepRemoved = (vaultId: string) => suite.service.control("POST", `/__control/vaults/${vaultId}/keep-removed`, { on: true });

/** The window's user Ana, with the space open, and Bea and Mia on devices of their own. */
async function threePeople() {
  const started = await startWithSpace(suite.service, "#/contrasenas");
  suite.run = started.run;
  return { space: started.space, ana: personOf(started.seeded, suite.run), bea: await member(suite.service), mia: await member(suite.service) };
}

/** A team of the window's user with Bea as a second admin and Mia as a member, in a codes and a passwords vault. */
async function teamWithMia() {
  const { space, ana, bea, mia } = await threePeople();
  let orgId = "";
  let codes = "";
  let passwords = "";
  await act(async () => {
    ({ orgId, vaultId: codes } = await team(ana, [{ p: bea, orgRole: "admin", vaultRole: "admin" }, { p: mia }]));
    for (const p of [bea, mia]) await setUp(p);
    passwords = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
    await space.createLogin(passwords, { title: "Antes", username: "ana", password: "uno" });
    for (const [p, role] of [[bea, "admin"], [mia, "viewer"]] as const) await space.shareVault(passwords, p.id.userId, role);
    await suite.run!.client.vaults.createItem(codes, { issuer: "Banco", account: "tesoreria", secret: SECRET });
    await suite.run!.client.sync.flush({ force: true });
    // The service answers the removal as done and goes on listing her in the passwords vault.
    await keepRemoved(passwords);
  });
  return { space, ana, bea, mia, orgId, codes, passwords };
}

/** Written after the removal: Bea reads it, Mia gets no key of the new epoch, and the old key is refused. */
async function cutOff(ctx: { bea: Member; mia: Member; passwords: string }, epoch: number) {
  const space = spaceOf(suite.run!);
  await act(async () => {
    await space.createLogin(ctx.passwords, { title: "Después", username: "ana", password: "dos" });
  });
  for (const p of [ctx.bea, ctx.mia]) await p.space.syncAll();
  expect(ctx.bea.space.listLogins({ vaultId: ctx.passwords }).map((l) => l.login.title).sort()).toEqual(["Antes", "Después"]);
  expect([ctx.mia.space.listLogins({ vaultId: ctx.passwords }), ctx.mia.space.vaultKey(ctx.passwords, epoch)]).toEqual([[], null]);
  const write = { baseVersion: 0, version: 1, keyEpoch: epoch - 1, deleted: false, blob: "AAAA" };
  expect(await failure(space.gated("PUT", `/v1/vaults/${ctx.passwords}/items/${"x".repeat(22)}`, write))).toMatchObject({ code: "KEY_EPOCH_STALE" });
}

describe("a member removed from the organisation, in the window", () => {
  it("the revocation page counts the passwords vault with the codes one, and both get a new key Mia never receives", async () => {
    const ctx = await teamWithMia();
    const { orgId, codes, passwords, mia } = ctx;
    await goTo(`#/console/${orgId}/miembros/${mia.id.userId}/revocar`);
    await screen.findByText("¿Revocar a " + personName(mia.acct.email) + "?");
    await screen.findByText("Pierde el acceso de inmediato a 2 bóvedas. Después tu navegador cambiará la llave de cada bóveda.", undefined, { timeout: 30_000 });
    await press("Revocar acceso", "alertdialog");
    await screen.findByText("Nueva llave para «Clientes» · Re-cifrado", undefined, { timeout: 60_000 });
    await screen.findByText("Nueva llave para «Claves» · Re-cifrado", undefined, { timeout: 60_000 });
    expect(screen.getByText("2 de 2")).toBeTruthy();
    expect([stored(codes).keyEpoch, stored(passwords).keyEpoch]).toEqual([2, 2]);
    expect((await ctx.space.exposedPasswords(passwords)).map((r) => r.userId)).toEqual([mia.id.userId]);
    await cutOff(ctx, 2);
    await mia.d.sync.syncNow().catch(() => undefined);
    expect(mia.d.client.wiring.directory.vaultKey(codes, 2)).toBeNull();
  }, 300_000);

  it("the shared passwords page changes the key a revocation left behind and records what the member could read", async () => {
    const ctx = await teamWithMia();
    const { orgId, passwords, mia } = ctx;
    await act(async () => {
      await suite.run!.client.teams.revokeMember(orgId, mia.id.userId);
    });
    await goTo(`#/contrasenas/compartidas/equipo/${orgId}`);
    const notice = (await screen.findByText(SHARED_TEXTS.rotationMissing, undefined, { timeout: 30_000 })).closest(".mv-notice") as HTMLElement;
    await press(SHARED_TEXTS.changeKey, notice);
    // Gone from the organisation's listing, she is no longer named there.
    await screen.findByText(SHARED_TEXTS.exposed(personName(null)), undefined, { timeout: 60_000 });
    expect(screen.getByText(SHARED_TEXTS.exposedText)).toBeTruthy();
    expect((await ctx.space.exposedPasswords(passwords)).map((r) => r.userId)).toEqual([mia.id.userId]);
    await waitFor(() => expect(screen.queryByText(SHARED_TEXTS.rotationMissing)).toBeNull());
    expect(stored(passwords).keyEpoch).toBe(2);
    await cutOff(ctx, 2);
  }, 300_000);

  it("a family removal changes the key of the family's passwords vaults with the family vault's", async () => {
    const { space, ana, bea, mia } = await threePeople();
    let orgId = "";
    let family = "";
    let passwords = "";
    await act(async () => {
      const org = await suite.run!.client.family.create("Familia", { displayName: "Casa" });
      orgId = org.orgId;
      family = org.vaults[0]!.vaultId;
      for (const p of [bea, mia]) {
        await suite.run!.client.family.invite(orgId, p.acct.email);
        const inv = (await p.d.client.family.invitations()).find((i) => i.orgId === orgId)!;
        await confirmMatch(p, inv.inviter);
        await p.d.client.family.acceptInvitation(inv.inviteId, asMember(inv.inviter));
        await confirmMatch(ana, p.id);
        await suite.run!.client.family.confirmMember(orgId, family, p.id);
        await setUp(p);
      }
      passwords = await space.createSharedVault({ type: "family", orgId, nameBlobItem: "Streaming" });
      await space.createLogin(passwords, { title: "Antes", username: "casa", password: "uno" });
      await space.shareVault(passwords, bea.id.userId, "admin");
      await space.shareVault(passwords, mia.id.userId, "viewer");
      await keepRemoved(passwords);
    });
    const miaName = personName(mia.acct.email);

    await goTo("#/familia/administrar");
    const row = (await screen.findByText(miaName, undefined, { timeout: 30_000 })).closest("li") as HTMLElement;
    await press("Quitar", row);
    await press("Quitar", "alertdialog");
    await screen.findByText(miaName + " ya no tiene acceso · llave nueva lista", undefined, { timeout: 60_000 });
    expect([stored(family).keyEpoch, stored(passwords).keyEpoch]).toEqual([2, 2]);
    expect(stored(passwords).rotationRequired).toBeFalsy();
    expect((await space.exposedPasswords(passwords)).map((r) => r.userId)).toEqual([mia.id.userId]);
    await cutOff({ bea, mia, passwords }, 2);
    expect(within(document.body).queryByText("La llave de la bóveda quedó a medias.")).toBeNull();
  }, 300_000);
});
