// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The recovery pages when the service applied the completion and its answer never came: what the
// user sees then leads on, in the same run and after a restart of the app.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { base64urlDecode, base64urlEncode, recoveryCodeWords } from "../../../sdk/crypto";
import { approveAfterWords, recoveryOf, verifiedCircle } from "../../../sdk/recovery/contacts_fixture";
import { kitKeys, parseKitCode } from "../../../sdk/recovery/kit";
import { PASSWORD, device, registerAccount } from "../../../sdk/sync/fixture";
import { LostAnswers, SPACE_FLAGS } from "../../../sdk/account/lost_answers_fixture";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import { desktopShell, desktopSuite, goTo, newDisk, press, startDesktop } from "../desktop/desktop_fixture";
import { PENDING_KEY } from "./ask_help";

const suite = desktopSuite();
const lost = new LostAnswers(() => suite.service);
const NEW_PASSWORD = "a brand new master password";

const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const kitShown = () => [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");
/** The kit the service holds for the user is the one with this code. */
const accountTakes = (userId: string, code: string) =>
  suite.service.service.state.users.get(userId)!.kit!.kitAuthPublicKey === base64urlEncode(kitKeys(parseKitCode(code)).authPublicKey);

describe("after a recovery's lost answer", () => {
  // A passwords space that opens with the codes unlock follows the recovery: its page opens on the recovered account.
  for (const mode of ["codes", "combined"] as const) {
    it(`${mode}: «Recuperar mi cuenta» with the kit again signs in and shows the kit the account now takes`, async () => {
      const acct = await registerAccount(suite.service);
      const owner = await device(suite.service, acct, mode === "combined" ? { config: SPACE_FLAGS } : {});
      const kit = mode === "combined" ? (await lost.furnish(acct, owner, "combined")).kit : (await owner.client.account.regenerateRecoveryKit(PASSWORD)).recoveryKitCode;
      owner.client.dispose();

      const adapters = mode === "combined" ? { configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }) } : undefined;
      suite.run = await startDesktop(suite.service, desktopShell(newDisk()), new IDBFactory(), "#/recuperar-kit", adapters);
      await screen.findByLabelText("Correo", { selector: "input" });
      type("Correo", acct.email);
      await press("Enviar código");
      await screen.findByLabelText("Código del correo", { selector: "input" });
      type("Código del correo", await suite.service.lastCode(acct.email, "recovery"));
      type("Kit de recuperación", kit);
      type("Contraseña maestra nueva", NEW_PASSWORD);
      type("Repite la contraseña", NEW_PASSWORD);
      await suite.service.dropAnswer({ method: "POST", path: "/v1/account/recovery/kit/complete" });
      await press("Recuperar mi cuenta");
      await screen.findByText("No pudimos completar la recuperación. Revisa tu conexión e inténtalo de nuevo.", undefined, { timeout: 60_000 });
      // The old kit no longer opens the account, and the code was used; what the page kept is enough.
      await press("Recuperar mi cuenta");
      await screen.findByText("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", undefined, { timeout: 60_000 });
      expect(accountTakes(acct.userId, kitShown())).toBe(true);
      await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
      const shown = kitShown();
      type("Escribe los últimos 4 caracteres de tu código para confirmar que lo guardaste.", shown.replace(/-/g, "").slice(-4));
      await press("Ya lo guardé");
      await screen.findByText("¡Estás de vuelta!");
      if (mode === "combined") {
        expect(lost.kitOpensSpace(acct, shown)).toBe(true);
        expect(lost.kitOpensSpace(acct, kit)).toBe(false);
        await goTo("#/contrasenas");
        await screen.findByText("Correo", undefined, { timeout: 30_000 });
      }
    }, 120_000);
  }

  it("the request reads as completed after a restart, and the new password finishes it with the kit it made", async () => {
    const { owner, contacts, ordered } = await verifiedCircle(suite.service, 1);
    await recoveryOf(owner.dev).configureRecovery({ mode: "emergency", k: 1, waitHours: 0, contacts: ordered });
    owner.dev.client.dispose();

    // Asking for help from this window's device: the page keeps the request in local storage.
    const disk = newDisk();
    const idb = new IDBFactory();
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/");
    const asker = recoveryOf({ client: suite.run.client } as never);
    await asker.startSession(owner.acct.email);
    const session = await asker.verifySession(owner.acct.email, await suite.service.lastCode(owner.acct.email, "recovery-session"));
    const pending = await asker.createRecoveryRequest({ ...session, email: owner.acct.email } as never, "Portátil");
    localStorage.setItem(PENDING_KEY, JSON.stringify({ ...pending, lastStatus: null }));
    await approveAfterWords(contacts[0]!, pending, [recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral))]);
    await act(async () => {
      window.location.hash = "#/recuperacion/pedir-ayuda";
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    await screen.findByText("Crea una nueva contraseña maestra", undefined, { timeout: 30_000 });
    type("Contraseña maestra nueva", NEW_PASSWORD);
    type("Repite la contraseña", NEW_PASSWORD);
    await suite.service.dropAnswer({ method: "POST", path: "/v1/recovery/requests/{id}/complete" });
    await press("Recuperar mi cuenta");
    await screen.findByText("Sin conexión. Revisa tu red e inténtalo de nuevo.", undefined, { timeout: 60_000 });

    // The app restarts on the same disk: the page does not end at "Esta recuperación ya terminó".
    await suite.run.stop();
    suite.run = await startDesktop(suite.service, desktopShell(disk), idb, "#/recuperacion/pedir-ayuda");
    await screen.findByText("Crea una nueva contraseña maestra", undefined, { timeout: 30_000 });
    expect(screen.queryByText("Esta recuperación ya terminó")).toBeNull();
    // Another password than the one chosen is refused with a way on; the chosen one finishes.
    type("Contraseña maestra nueva", "another long password 2026");
    type("Repite la contraseña", "another long password 2026");
    await press("Recuperar mi cuenta");
    await screen.findByText("Tu cuenta ya se recuperó con la contraseña nueva que elegiste antes. Escríbela tal como la creaste.", undefined, { timeout: 60_000 });
    type("Contraseña maestra nueva", NEW_PASSWORD);
    type("Repite la contraseña", NEW_PASSWORD);
    await press("Recuperar mi cuenta");
    await screen.findByText("Guarda tu kit nuevo en papel", undefined, { timeout: 60_000 });
    expect(accountTakes(owner.acct.userId, kitShown())).toBe(true);
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
    contacts[0]!.dev.client.dispose();
  }, 180_000);
});
