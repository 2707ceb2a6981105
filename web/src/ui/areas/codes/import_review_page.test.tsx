// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// Committing an import over a real client and the local service: the codes go in one batch per
// vault; a vault with room for part of a batch takes what fits and the rest is counted as left out
// for room; a code that fails costs only itself.
import "fake-indexeddb/auto";
import { act, cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { newOtpItem, previewCodesImport, type OtpItem } from "../../../sdk/codes";
import { device, registerAccount } from "../../../sdk/sync/fixture";
import { ToastProvider } from "../../kit";
import { createPrefsStore } from "../../shell/prefs";
import { ClientProvider, PrefsProvider } from "../../shell/providers";
import { clearImportFlow, setImportPreview } from "./import_flow";
import { ImportResultPage, ImportReviewPage } from "./import_review_page";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });
configure({ asyncUtilTimeout: 15_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});
afterEach(() => {
  cleanup();
  clearImportFlow();
});

const code = (issuer: string, secret: Uint8Array = crypto.getRandomValues(new Uint8Array(20))): OtpItem => newOtpItem({ issuer, account: `${issuer.toLowerCase()}@example.com`, secret });

describe("importing the reviewed codes", () => {
  it.each([
    { name: "all fit: one batch, every code in", before: 0, file: ["Uno", "Dos", "Tres"], bad: -1, heading: "Importamos 3 códigos", line: null, written: ["Uno", "Dos", "Tres"] },
    { name: "a code that cannot be written costs only itself", before: 0, file: ["Uno", "Roto", "Tres"], bad: 1, heading: "Importamos 2 códigos", line: "1 código no compatible", written: ["Uno", "Tres"] },
    // The client holds every vault to at least 100 codes.
    { name: "room for part of the batch: what fits goes in, the rest is named as left out for room", before: 98, file: ["Uno", "Dos", "Tres"], bad: -1, heading: "Importamos 2 códigos", line: "1 código no cupo: la bóveda llegó al límite de códigos.", written: ["Uno", "Dos"] },
    { name: "no room at all: nothing written", before: 100, file: ["Uno", "Dos"], bad: -1, heading: "No importamos ningún código", line: "2 códigos no cupieron: la bóveda llegó al límite de códigos.", written: [] },
  ])("$name", async ({ before, file, bad, heading, line, written }) => {
    const acct = await registerAccount(service);
    const d = await device(service, acct, { config: { limits: { itemsPerVault: 50 } } });
    try {
      const client = d.client;
      const vaultId = acct.personal.vaultId;
      if (before > 0) await client.vaults.createItems(vaultId, Array.from({ length: before }, (_, i) => ({ issuer: `Antes ${i}`, secret: crypto.getRandomValues(new Uint8Array(20)) })));
      const items = file.map((n) => code(n));
      // A secret too short to store, as a damaged file could carry.
      if (bad >= 0) items[bad]!.secret = new Uint8Array(4).fill(1);
      setImportPreview({ source: "aegis", preview: previewCodesImport({ source: "aegis", items, warnings: [], errors: [] }, [], vaultId), fileName: "aegis.json", folderDefs: [] });
      const batches = vi.spyOn(client.vaults, "createItems");
      const single = vi.spyOn(client.vaults, "createItem");

      render(
        <ClientProvider client={client}>
          <PrefsProvider store={createPrefsStore()}>
            <ToastProvider>
              <MemoryRouter initialEntries={["/codigos/importar/revisar"]}>
                <Routes>
                  <Route path="/codigos/importar/revisar" element={<ImportReviewPage />} />
                  <Route path="/codigos/importar/resultado" element={<ImportResultPage />} />
                </Routes>
              </MemoryRouter>
            </ToastProvider>
          </PrefsProvider>
        </ClientProvider>,
      );
      await screen.findByRole("heading", { name: "Revisa antes de importar" });
      await waitFor(() => expect(screen.getByRole("button", { name: `Importar ${file.length} códigos` }).hasAttribute("disabled")).toBe(false));
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: `Importar ${file.length} códigos` }));
      });
      await screen.findByRole("heading", { name: heading });
      if (line) screen.getByText(line);
      // A code left out for room is not called incompatible.
      if (!line?.includes("no compatible")) expect(screen.queryByText(/no compatible/)).toBeNull();

      expect(single).not.toHaveBeenCalled();
      // A failed code sends the rest of its batch again, after it; a full vault is asked for what fits.
      const again = bad >= 0 ? [file.slice(bad + 1)] : written.length > 0 && written.length < file.length ? [written] : [];
      expect(batches.mock.calls.map(([v, inits]) => [v, inits.map((i) => i.issuer)])).toEqual([[vaultId, file], ...again.map((list) => [vaultId, list])]);
      const names = (await client.vaults.listItems(vaultId)).map((e) => e.item.issuer);
      expect(names.length).toBe(before + written.length);
      for (const n of file) expect(names.includes(n)).toBe(written.includes(n));
    } finally {
      cleanup();
      d.client.dispose();
      await service.setConfig({});
    }
  });
});
