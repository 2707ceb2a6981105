// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The first code of a new vault, pasted as a link: it is reviewed on the confirm page before it is
// saved, as any scanned code is, and nothing is stored until the user saves it.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PASSWORD } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, newDisk, seedAccount, startDesktop } from "../desktop/desktop_fixture";

const suite = desktopSuite();
const LINK = "otpauth://totp/GitHub:ana%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=GitHub";

describe("the first code", () => {
  it("goes from a pasted link to the review, and is saved only from there", async () => {
    const disk = newDisk();
    const idb = new IDBFactory();
    await seedAccount(suite.service, disk, idb);
    const run = await startDesktop(suite.service, desktopShell(disk), idb, "#/crear-cuenta/primer-codigo");
    suite.run = run;
    await act(async () => {
      await run.client.session.unlockWithPassword(PASSWORD);
    });
    const field = (await screen.findByLabelText("Pegar enlace otpauth://", { selector: "input" })) as HTMLInputElement;
    await act(async () => {
      fireEvent.paste(field, { clipboardData: { getData: () => LINK } });
    });
    await waitFor(() => expect(window.location.hash).toBe("#/codigos/agregar/confirmar"));
    const issuer = (await screen.findByLabelText("Servicio", { selector: "input" })) as HTMLInputElement;
    expect(issuer.value).toBe("GitHub");
    expect(await run.client.vaults.listItems()).toEqual([]);

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Guardar código" }));
    });
    await waitFor(async () => expect((await run.client.vaults.listItems()).map((e) => [e.item.issuer, e.item.account])).toEqual([["GitHub", "ana@example.com"]]));
  });
});
