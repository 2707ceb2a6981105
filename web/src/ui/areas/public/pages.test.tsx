// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The e-mail code step and the two-factor step over a client of the local account service.
import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { createClient, type Client } from "../../../sdk/client";
import { IndexedDbStore } from "../../../sdk/store/indexeddb_store";
import { MemoryTokens, PASSWORD } from "../../../sdk/sync/fixture";
import { ClientProvider } from "../../shell/providers";
import { RegisterVerify } from "./register_verify";
import { registration } from "./registration_store";
import { TwoFactorStep, type PendingTwoFactor } from "./two_factor_step";

let service: TestService;
let n = 0;

beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});
afterEach(() => {
  cleanup();
  registration.clear();
  vi.useRealTimers();
});

async function signedOutClient(): Promise<Client> {
  return createClient({
    baseUrl: service.url,
    clientKind: "desktop",
    device: { name: "Prueba", platform: "desktop" },
    sync: { realtime: false, pollIntervalMs: 3_600_000 },
    adapters: { localStore: await IndexedDbStore.open(`pages-${n++}`, new IDBFactory()), tokenStore: new MemoryTokens() },
  });
}

// Only the page's clock is faked: the service and the stores keep real time.
const fakeClock = () => vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], shouldAdvanceTime: true });
const advance = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
const pasteCode = (digits: string) => fireEvent.paste(screen.getByLabelText("Dígito 1"), { clipboardData: { getData: () => digits } });

describe("the e-mail code step", () => {
  it("resend waits 60 s after the page opens and after each resend, and a resend resets the failure count", async () => {
    const client = await signedOutClient();
    const email = `verify-${Date.now()}@example.com`;
    const flow = await client.account.register({ email, password: PASSWORD });
    registration.update({ email, flow });
    fakeClock();
    render(
      <ClientProvider client={client}>
        <MemoryRouter initialEntries={["/crear-cuenta/verificar"]}>
          <Routes>
            <Route path="/crear-cuenta/verificar" element={<RegisterVerify />} />
            <Route path="/crear-cuenta/recuperacion" element={<p>recuperación</p>} />
          </Routes>
        </MemoryRouter>
      </ClientProvider>,
    );
    const resend = () => screen.getByRole("button", { name: /^Reenviar/ }) as HTMLButtonElement;
    expect([resend().textContent, resend().disabled]).toEqual(["Reenviar en 1:00", true]);
    await advance(59_000);
    expect([resend().textContent, resend().disabled]).toEqual(["Reenviar en 0:01", true]);
    await advance(1_000);
    expect([resend().textContent, resend().disabled]).toEqual(["Reenviar código", false]);

    const wrong = (await service.lastCode(email)) === "000000" ? "111111" : "000000";
    for (const left of [4, 3]) {
      pasteCode(wrong);
      await screen.findByText(`Ese código no coincide. Te quedan ${left} intentos.`);
    }
    const resent = await service.hits("POST /v1/auth/resend-code");
    fireEvent.click(resend());
    await waitFor(async () => expect(await service.hits("POST /v1/auth/resend-code")).toBe(resent + 1));
    expect([resend().textContent, resend().disabled]).toEqual(["Reenviar en 1:00", true]);
    await advance(30_000);
    expect(resend().disabled).toBe(true);

    const fresh = await service.lastCode(email);
    pasteCode(fresh === "000000" ? "111111" : "000000");
    await screen.findByText("Ese código no coincide. Te quedan 4 intentos.");
    pasteCode(fresh);
    await screen.findByText("recuperación");
    expect(registration.get().flow?.emailVerified).toBe(true);
  });
});

describe("the two-factor step", () => {
  it("a lock keeps «Verificar» off for the service's wait; an expired sign-in cancels the challenge", async () => {
    const client = await signedOutClient();
    const email = `tf-${Date.now()}@example.com`;
    const flow = await client.account.register({ email, password: PASSWORD });
    await flow.verifyEmail(await service.lastCode(email));
    await flow.finish({ kitConfirmation: flow.kitLastBlock });
    const setup = await client.account.startTotpSetup(PASSWORD);
    const code = execFileSync("oathtool", ["--totp", "-b", setup.secret], { encoding: "utf8" }).trim();
    await client.account.enableTotp(code);
    await client.account.logout();
    const result = await client.account.login({ email, password: PASSWORD });
    if (result.status !== "two_factor") throw new Error(result.status);

    const expired = vi.fn();
    fakeClock();
    render(
      <ClientProvider client={client}>
        <MemoryRouter>
          <TwoFactorStep challenge={result.challenge as PendingTwoFactor} onSignedIn={() => undefined} onExpired={expired} onCancel={() => undefined} />
        </MemoryRouter>
      </ClientProvider>,
    );
    const field = screen.getByLabelText("Código de tu app de autenticación") as HTMLInputElement;
    const verify = () => screen.getByRole("button", { name: "Verificar" }) as HTMLButtonElement;
    await service.fail({ path: "/v1/account/two-factor/verify", method: "POST", status: 429, code: "TWO_FACTOR_LOCKED", retryAfter: 90 });
    fireEvent.change(field, { target: { value: "123 456" } });
    expect(field.value).toBe("123456");
    fireEvent.submit(field.form!);
    await screen.findByText("Demasiados intentos. Espera 2 minutos.");
    expect([field.value, verify().disabled]).toEqual(["", true]);
    await advance(89_000);
    expect(verify().disabled).toBe(true);
    await advance(1_500);
    expect(verify().disabled).toBe(false);

    const logouts = await service.hits("POST /v1/auth/logout");
    await service.fail({ path: "/v1/account/two-factor/verify", method: "POST", status: 401, code: "UNAUTHORIZED" });
    fireEvent.change(field, { target: { value: "654321" } });
    fireEvent.submit(field.form!);
    await waitFor(() => expect(expired).toHaveBeenCalledTimes(1));
    await waitFor(async () => expect(await service.hits("POST /v1/auth/logout")).toBe(logouts + 1));
    await expect(result.challenge.submit("123456")).rejects.toMatchObject({ code: "INVALID_INPUT" });
  });
});
