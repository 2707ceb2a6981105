// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The development server's origin, which the local service admits.
import "fake-indexeddb/auto";
import { act, cleanup, render, screen } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import type { ReactNode } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { startTestService, type TestService } from "../../../fake-service/testing";
import { DesktopClientProvider, useDesktopClient } from "../../desktop/provider";
import { createClient, type Client } from "../../sdk/client";
import { createConfigVerifier } from "../../sdk/platform/config_verifier";
import { IndexedDbStore } from "../../sdk/store/indexeddb_store";
import { MemoryTokens } from "../../sdk/sync/fixture";
import { ClientProvider, useClient } from "./providers";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});
afterEach(cleanup);

let dbs = 0;
async function client(): Promise<Client> {
  return createClient({
    baseUrl: svc.url,
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "desktop" },
    sync: { realtime: false },
    adapters: {
      localStore: await IndexedDbStore.open(`providers-${dbs++}`, new IDBFactory()),
      tokenStore: new MemoryTokens(),
      idle: () => undefined,
      configVerifier: createConfigVerifier({ pinnedKeys: [svc.configKey] }),
    },
  });
}

describe("a page and the platform configuration", () => {
  it.each([
    ["the shell's useClient", (c: Client, page: ReactNode) => <ClientProvider client={c}>{page}</ClientProvider>, () => useClient()],
    ["the desktop's useDesktopClient", (c: Client, page: ReactNode) => <DesktopClientProvider create={async () => c}>{page}</DesktopClientProvider>, () => useDesktopClient()],
  ] as const)("re-renders with %s when a new version arrives, and not for a refused one", async (_, wrap, use) => {
    await svc.setConfig({ limits: { foldersPerVault: 40 } });
    const c = await client();
    let renders = 0;
    function Page() {
      const cl = use();
      renders++;
      return <p>{`carpetas: ${cl.platform.get().number("limits.foldersPerVault")}`}</p>;
    }
    render(wrap(c, <Page />));
    await act(async () => undefined);
    expect(screen.getByText("carpetas: 200")).toBeTruthy();

    await act(() => c.platform.refresh());
    expect(screen.getByText("carpetas: 40")).toBeTruthy();
    const settled = renders;

    // The same version again, and then a tampered one: the page stays as it is.
    await act(() => c.platform.refresh());
    await svc.control("POST", "/__control/config", { values: { limits: { foldersPerVault: 90 } }, lie: "tampered" });
    try {
      await act(() => c.platform.refresh().catch(() => undefined));
    } finally {
      await svc.control("POST", "/__control/config", { lie: null });
    }
    expect(renders).toBe(settled);
    expect(screen.getByText("carpetas: 40")).toBeTruthy();

    await act(() => c.platform.refresh());
    expect(screen.getByText("carpetas: 90")).toBeTruthy();
    c.dispose();
  });
});
