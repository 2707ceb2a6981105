// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// A code of a team vault shared by link from its page, over a real client and the local service:
// a week at most, one opening and one hour to start with; a personal code offers no link.
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";

import { person, team } from "../../../sdk/orgs/people_fixture";
import { desktopSuite } from "../desktop/desktop_fixture";
import { ToastProvider } from "../../kit";
import { createPrefsStore } from "../../shell/prefs";
import { ClientProvider, PrefsProvider } from "../../shell/providers";
import { urls } from "../../shell/paths";
import { CodePage } from "./code_page";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });
configure({ asyncUtilTimeout: 15_000 });

const suite = desktopSuite();
let view: ReturnType<typeof render> | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

const click = async (name: string, scope: ReturnType<typeof within> | typeof screen = screen) => {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
  });
};

describe("a code's share link", () => {
  it("starts at one opening and one hour, offers a week at most, and is made, listed and revoked; a personal code has none", async () => {
    const ana = await person(suite.service, { session: { idleTimeoutMs: 0 } });
    const { vaultId } = await team(ana);
    const client = ana.d.client;
    const shared = await client.vaults.createItem(vaultId, { issuer: "Servidor", account: "ops", secret: new Uint8Array(20).fill(3) });
    const own = await client.vaults.createItem((await client.vaults.personalVaultId())!, { issuer: "Mío", secret: new Uint8Array(20).fill(4) });
    const page = (ref: { vaultId: string; itemId: string }) => (
      <ClientProvider client={client}>
        <PrefsProvider store={createPrefsStore()}>
          <ToastProvider>
            <MemoryRouter initialEntries={[urls.code(ref.vaultId, ref.itemId)]}>
              <Routes>
                <Route path="/codigos/item/:vaultId/:itemId" element={<CodePage />} />
              </Routes>
            </MemoryRouter>
          </ToastProvider>
        </PrefsProvider>
      </ClientProvider>
    );

    view = render(page(shared));
    await screen.findByText("Servidor · ops");
    await screen.findByRole("button", { name: "Compartir enlace" });
    await click("Compartir enlace");
    const dialog = await screen.findByRole("dialog", { name: "Compartir con enlace" });
    within(dialog).getByText("Compartir «Servidor» con un enlace");
    expect(within(dialog).getByRole("radio", { name: "1 hora" }).getAttribute("aria-checked")).toBe("true");
    expect(within(dialog).queryByRole("radio", { name: "30 días" })).toBeNull();
    expect(within(dialog).queryByRole("radio", { name: "Sin fecha" })).toBeNull();
    expect((within(dialog).getByLabelText("Y abrirlo como máximo") as HTMLInputElement).value).toBe("1");
    expect(within(dialog).queryByText(/Nunca el código de verificación/)).toBeNull();
    expect(within(dialog).queryByLabelText("Incluir notas")).toBeNull();
    await click("Crear enlace", within(dialog));
    await within(dialog).findByText("Enlace listo");
    expect((within(dialog).getByLabelText("Enlace listo") as HTMLInputElement).value).toMatch(/^https?:\/\/[^#]+\/s\/[^#]+#.+/);
    await within(dialog).findByText(/^0\/1 aperturas · caduca /);
    expect(await client.vaults.listOtpShareLinks(shared)).toHaveLength(1);
    await click("Revocar", within(dialog));
    await within(dialog).findByText("No hay enlaces activos.");
    await act(async () => {
      fireEvent.click(within(dialog).getAllByRole("button", { name: "Cerrar" }).at(-1)!);
    });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Compartir con enlace" })).toBeNull());
    view.unmount();

    view = render(page(own));
    await screen.findByText("Mío");
    await waitFor(() => expect(screen.getByRole("button", { name: "Eliminar código" })).toBeTruthy());
    expect(screen.queryByRole("button", { name: "Compartir enlace" })).toBeNull();
  });
});
