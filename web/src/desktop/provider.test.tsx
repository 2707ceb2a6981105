// @vitest-environment happy-dom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Client } from "../sdk/client";
import { DesktopClientProvider, useDesktopClient } from "./provider";

afterEach(cleanup);

function fakeClient(): Client & { dispose: ReturnType<typeof vi.fn> } {
  return { dispose: vi.fn(), events: { on: () => () => undefined }, platform: { get: () => ({ configVersion: 0 }) } } as unknown as Client & {
    dispose: ReturnType<typeof vi.fn>;
  };
}

function Probe() {
  useDesktopClient();
  return <p>listo</p>;
}

describe("DesktopClientProvider", () => {
  it("shows the fallback, then the children with the client", async () => {
    let resolve: (c: Client) => void = () => undefined;
    render(
      <DesktopClientProvider fallback={<p>cargando</p>} create={() => new Promise((r) => (resolve = r))}>
        <Probe />
      </DesktopClientProvider>,
    );
    expect(screen.getByText("cargando")).toBeTruthy();
    await act(async () => resolve(fakeClient()));
    expect(screen.getByText("listo")).toBeTruthy();
  });

  it("a failed start shows only the fatal alert", async () => {
    render(
      <DesktopClientProvider create={() => Promise.reject(new Error("x"))}>
        <Probe />
      </DesktopClientProvider>,
    );
    await act(async () => undefined);
    const alert = screen.getByRole("alert");
    expect(alert.className).toBe("mv-root dk-fatal");
    expect(alert.textContent).toBe("No pudimos iniciar Morvalen. Cierra la app y vuelve a abrirla.");
    expect(screen.queryByText("listo")).toBeNull();
  });

  it("disposes a client that arrives after unmount, and one that was mounted", async () => {
    let resolve: (c: Client) => void = () => undefined;
    const late = fakeClient();
    const { unmount } = render(<DesktopClientProvider create={() => new Promise((r) => (resolve = r))} />);
    unmount();
    await act(async () => resolve(late));
    expect(late.dispose).toHaveBeenCalledTimes(1);

    const mounted = fakeClient();
    const second = render(<DesktopClientProvider create={async () => mounted} />);
    await act(async () => undefined);
    second.unmount();
    expect(mounted.dispose).toHaveBeenCalledTimes(1);
  });

  it("useDesktopClient outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useDesktopClient outside DesktopClientProvider");
  });
});
