// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The page of one code: the line its signature verdict gives, and moving the code from its page and
// from its editor, over a real client and the local service.
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Client } from "../../../sdk/client";
import { person, team } from "../../../sdk/orgs/people_fixture";
import type { SignatureVerdict } from "../../../sdk/trust/item_signature_verdict";
import { desktopSuite } from "../desktop/desktop_fixture";
import { ToastProvider } from "../../kit";
import { createPrefsStore } from "../../shell/prefs";
import { ClientProvider, PrefsProvider } from "../../shell/providers";
import { urls } from "../../shell/paths";
import { CodePage, signatureText } from "./code_page";
import { codesCache } from "./data";
import { EditPage } from "./edit_page";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });
configure({ asyncUtilTimeout: 15_000 });

const suite = desktopSuite();
let view: ReturnType<typeof render> | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

const ME = "me";
const verdict = (v: Partial<SignatureVerdict>): SignatureVerdict => ({
  state: "valid",
  code: null,
  signerId: null,
  signedAt: null,
  reason: "write",
  editorId: null,
  editedAt: null,
  attestedBy: null,
  pinVerified: true,
  self: false,
  ...v,
});

describe("the signature line", () => {
  const names = new Map([["bea", "Bea Ruiz"]]);
  it.each([
    ["own write", verdict({ signerId: ME, editorId: ME, self: true }), "Última edición por ti"],
    ["another member's write", verdict({ signerId: "bea", editorId: "bea" }), "Última edición por Bea Ruiz"],
    ["a write by someone the page cannot name", verdict({ signerId: "zoe", editorId: "zoe" }), "Última edición por otro miembro"],
    ["an admin's re-signing", verdict({ reason: "resign", signerId: "bea", editorId: "bea", attestedBy: "bea" }), "Re-firmado por Bea Ruiz"],
    ["a rotation over the author's signature", verdict({ reason: "rotate", signerId: ME, editorId: "bea", attestedBy: ME }), "Última edición por Bea Ruiz. Re-cifrado por ti al rotar la llave."],
    ["a rotation alone", verdict({ reason: "rotate", signerId: "bea", editorId: "bea", attestedBy: "bea" }), "Re-cifrado por Bea Ruiz al rotar la llave."],
    ["unsigned after signed versions", verdict({ state: "unsigned", reason: null }), "Sin firma"],
    ["never signed", verdict({ state: "legacy", reason: null }), "Sin firma (anterior)"],
    ["invalid", verdict({ state: "invalid", code: "SIGNATURE_INVALID", signerId: "bea", reason: "write" }), "Firma no válida"],
    ["unverifiable", verdict({ state: "unverifiable", code: "UNKNOWN_KEY", signerId: "bea", reason: "write" }), "Firma no verificable"],
  ])("%s: %s", (_, v, text) => {
    expect(signatureText(v, ME, names)).toBe(text);
  });

  it("says nothing before the verdict is read", () => {
    expect(signatureText(null, ME)).toBeNull();
  });
});

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

const page = (client: Client, path: string) => (
  <ClientProvider client={client}>
    <PrefsProvider store={createPrefsStore()}>
      <ToastProvider>
        <MemoryRouter initialEntries={[path]}>
          <Routes>
            <Route path="/codigos/item/:vaultId/:itemId" element={<CodePage />} />
            <Route path="/codigos/item/:vaultId/:itemId/editar" element={<EditPage />} />
          </Routes>
          <Where />
        </MemoryRouter>
      </ToastProvider>
    </PrefsProvider>
  </ClientProvider>
);

describe("a code's page", () => {
  it("names the member who wrote a shared code, and the user for their own", async () => {
    const ana = await person(suite.service, { session: { idleTimeoutMs: 0 } }, "ana.garcia@example.com");
    const bea = await person(suite.service, { session: { idleTimeoutMs: 0 } }, "bea.ruiz@example.com");
    const { vaultId } = await team(ana, [{ p: bea }]);
    const theirs = await bea.d.client.vaults.createItem(vaultId, { issuer: "Servidor", account: "ops", secret: new Uint8Array(20).fill(3) });
    await bea.d.sync.syncNow();
    await ana.d.sync.syncNow();
    const mine = await ana.d.client.vaults.createItem(vaultId, { issuer: "Correo", account: "ana", secret: new Uint8Array(20).fill(4) });
    await ana.d.sync.syncNow();

    view = render(page(ana.d.client, urls.code(theirs.vaultId, theirs.itemId)));
    await screen.findByText("Última edición por Bea Ruiz");
    view.unmount();
    view = render(page(ana.d.client, urls.code(mine.vaultId, mine.itemId)));
    await screen.findByText("Última edición por ti");
  });

  it("moves the code into a folder from its page, showing where it is, and into another vault from its editor, following it there", async () => {
    const ana = await person(suite.service, { session: { idleTimeoutMs: 0 }, folders: { enabled: true } });
    const client = ana.d.client;
    const { vaultId: teamVault } = await team(ana);
    const personal = (await client.vaults.personalVaultId())!;
    const ref = await client.vaults.createItem(personal, { issuer: "Banco", account: "ana", secret: new Uint8Array(20).fill(5) });
    await client.vaults.addFolder(personal, { name: "Finanzas" });

    view = render(page(client, urls.code(ref.vaultId, ref.itemId)));
    const move = await screen.findByRole("button", { name: /^Mover a….*Raíz$/ });
    await act(async () => {
      fireEvent.click(move);
    });
    const picker = await screen.findByRole("dialog", { name: "Mover a…" });
    await act(async () => {
      fireEvent.click(within(picker).getByRole("treeitem", { name: /Finanzas/ }));
    });
    await act(async () => {
      fireEvent.click(within(picker).getByRole("button", { name: "Mover aquí" }));
    });
    await screen.findByText(/Código movido a Finanzas/);
    await act(async () => {
      codesCache(client).schedule();
    });
    await screen.findByRole("button", { name: /^Mover a….*Finanzas$/ });
    view.unmount();

    view = render(page(client, urls.codeEditor(ref.vaultId, ref.itemId)));
    await act(async () => {
      fireEvent.click(await screen.findByRole("button", { name: "Mover a otra bóveda" }));
    });
    const across = await screen.findByRole("dialog", { name: "Mover a…" });
    await act(async () => {
      fireEvent.click(within(across).getByRole("treeitem", { name: /Clientes \(raíz\)/ }));
    });
    await act(async () => {
      fireEvent.click(within(across).getByRole("button", { name: "Mover aquí" }));
    });
    // A team vault asks first: its people will see the code.
    const confirm = await screen.findByRole("alertdialog", { name: "¿Mover el código a «Clientes»?" });
    // The editor follows the code to its new place instead of saying it is gone, even for a moment.
    let gone = false;
    const watch = new MutationObserver(() => (gone ||= document.body.textContent?.includes("No encontramos este código") ?? false));
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    await act(async () => {
      fireEvent.click(within(confirm).getByRole("button", { name: "Mover" }));
    });
    await waitFor(async () => expect((await client.vaults.listItems(teamVault)).map((e) => e.item.issuer)).toEqual(["Banco"]));
    await waitFor(() => expect(screen.getByTestId("where").textContent).toMatch(new RegExp(`^/codigos/item/${teamVault}/[^/]+/editar$`)));
    await waitFor(() => expect(screen.getByLabelText("Servicio", { selector: "input" })).toBeTruthy());
    watch.disconnect();
    expect(gone).toBe(false);

    // The old place, as a navigation that lags the data or the window's history shows it, follows the code too.
    const [moved] = await client.vaults.listItems(teamVault);
    for (const at of [urls.code, urls.codeEditor]) {
      view.unmount();
      view = render(page(client, at(ref.vaultId, ref.itemId)));
      await waitFor(() => expect(screen.getByTestId("where").textContent).toBe(at(teamVault, moved!.ref.itemId)));
      await screen.findByText(at === urls.code ? "Banco · ana" : "Editar Banco");
      expect(screen.queryByText("No encontramos este código")).toBeNull();
    }
  });
});
