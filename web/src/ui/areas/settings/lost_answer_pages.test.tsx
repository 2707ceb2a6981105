// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The password change and the new kit of «Seguridad y recuperación» when the service applied the
// change and its answer never came: the page leads on, and a combined passwords space follows.
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { BOTH, LostAnswers, SECRET, SPACE_FLAGS } from "../../../sdk/account/lost_answers_fixture";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopSuite, goTo, openAt, press } from "../desktop/desktop_fixture";

const suite = desktopSuite();
const lost = new LostAnswers(() => suite.service);
const NEW_PASSWORD = "otra contraseña maestra bastante larga";

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label, { selector: "input" }), { target: { value } });
const kitShown = () => [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");

/** The window's account with a code, a kit whose code the test knows and a combined space with a login. */
async function combinedAt(hash: string) {
  await suite.service.setConfig(SPACE_FLAGS);
  const { acct } = await openAt(suite, "#/codigos", `pages-${Date.now()}-${Math.random().toString(36).slice(2)}@example.com`, { config: true });
  const client = suite.run!.client;
  let kit = "";
  await act(async () => {
    await client.vaults.createItem(acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
    kit = (await client.account.regenerateRecoveryKit(PASSWORD)).recoveryKitCode;
    const space = client.passwords as PasswordsSpace;
    await space.setupCombined({ warningAccepted: true, codesKitCode: kit });
    await space.createLogin(space.personalVaultId()!, { title: "Correo", password: "s3cret" });
    await space.syncAll();
    await client.sync.engine.flush({ force: true });
  });
  await goTo(hash);
  return { acct, kit, client };
}

/** What the window's client reads after a lock and an unlock with `password`. */
async function readAfterUnlock(client: Awaited<ReturnType<typeof combinedAt>>["client"], password: string) {
  let read: { codes: string[]; logins: string[] } | null = null;
  await act(async () => {
    client.session.lock("manual");
    await client.session.unlockWithPassword(password);
    await client.wiring.afterUnlock();
    read = await lost.readBoth({ client, sync: client.sync } as never);
  });
  return read;
}

describe("after a lost answer in «Seguridad y recuperación»", () => {
  it("«Cambiar y cerrar otras sesiones» again finishes the change with the new password typed then, instead of calling the current password wrong", async () => {
    const { acct, client } = await combinedAt("#/ajustes/contrasena");
    await screen.findByLabelText("Contraseña actual", { selector: "input" });
    type("Contraseña actual", PASSWORD);
    type("Nueva contraseña", NEW_PASSWORD);
    type("Repite la nueva", NEW_PASSWORD);
    await suite.service.dropAnswer({ method: "POST", path: "/v1/account/password" });
    await press("Cambiar y cerrar otras sesiones");
    await screen.findByText("No pudimos cambiar la contraseña. Revisa tu conexión e inténtalo de nuevo.", undefined, { timeout: 60_000 });
    // Another new password now is told that the one typed then took effect, and nothing changes.
    type("Nueva contraseña", "una tercera contraseña bien larga");
    type("Repite la nueva", "una tercera contraseña bien larga");
    await press("Cambiar y cerrar otras sesiones");
    await screen.findByText("Tu contraseña ya cambió a la nueva que escribiste antes. Escríbela otra vez en «Nueva contraseña» para terminar.", undefined, { timeout: 60_000 });
    expect(window.location.hash).toBe("#/ajustes/contrasena");
    // With the one typed then, the same button goes on from where the change stopped.
    type("Nueva contraseña", NEW_PASSWORD);
    type("Repite la nueva", NEW_PASSWORD);
    await press("Cambiar y cerrar otras sesiones");
    await waitFor(() => expect(window.location.hash).toBe("#/ajustes"), { timeout: 60_000 });
    expect(await readAfterUnlock(client, NEW_PASSWORD)).toEqual(BOTH);
    expect(await lost.secondDevice(acct, NEW_PASSWORD, null)).toEqual(BOTH);
  }, 180_000);

  it("«Generar kit nuevo» again shows the kit the account takes, and it alone opens the combined space", async () => {
    const { acct, kit: old, client } = await combinedAt("#/ajustes/kit");
    await screen.findByLabelText("Contraseña maestra", { selector: "input" });
    type("Contraseña maestra", PASSWORD);
    await suite.service.dropAnswer({ method: "PUT", path: "/v1/account/recovery-kit" });
    await press("Generar kit nuevo");
    await screen.findByText("No pudimos generar el kit. Revisa tu conexión e inténtalo de nuevo.", undefined, { timeout: 60_000 });
    // The kit the service took unanswered counts in the number shown.
    await screen.findByText("Tienes el kit n.º 3");
    await press("Generar kit nuevo");
    await screen.findByText("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", undefined, { timeout: 60_000 });
    const shown = kitShown();
    expect(lost.accountTakesKit(acct, shown)).toBe(true);
    expect(lost.kitOpensSpace(acct, shown)).toBe(true);
    expect(lost.kitOpensSpace(acct, old)).toBe(false);
    expect(await readAfterUnlock(client, PASSWORD)).toEqual(BOTH);
  }, 180_000);
});
