// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The desktop's sign-in in the app's window, over the real desktop client and the local service.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { PASSWORD, registerAccount } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, startDesktop } from "./desktop_fixture";
import { SIGN_IN_TEXTS, signInFailureText } from "./texts";

// Each attempt derives the key from the password: on a loaded machine that takes seconds.
const suite = desktopSuite();

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const enter = () => screen.getByRole("button", { name: "Entrar" }) as HTMLButtonElement;

describe("the desktop sign-in", () => {
  it("refuses a wrong password with its text and an emptied field, then signs in and opens the codes", async () => {
    const account = await registerAccount(suite.service);
    suite.run = await startDesktop(suite.service, desktopShell({ sealed: null, credentials: new Map(), biometric: new Map() }), new IDBFactory(), "#/entrar");
    await screen.findByRole("heading", { name: "Iniciar sesión" });
    const login = vi.spyOn(suite.run.client.account, "login");
    expect(screen.getByText(SIGN_IN_TEXTS.lead)).toBeTruthy();
    // Either field empty keeps the button off.
    expect(enter().disabled).toBe(true);
    fireEvent.change(field("Correo"), { target: { value: `  ${account.email}  ` } });
    expect(enter().disabled).toBe(true);
    fireEvent.change(field("Contraseña maestra"), { target: { value: "not the password" } });
    expect(enter().disabled).toBe(false);
    await act(async () => {
      fireEvent.click(enter());
    });
    await screen.findByText("Correo o contraseña incorrectos.");
    expect(field("Contraseña maestra").value).toBe("");
    expect(field("Correo").value.trim()).toBe(account.email);
    expect(suite.run.client.session.getSnapshot().status).toBe("signed_out");
    // No approval from another device unless the platform turns it on.
    expect(screen.queryByRole("button", { name: SIGN_IN_TEXTS.withDevice })).toBeNull();

    fireEvent.change(field("Contraseña maestra"), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.click(enter());
    });
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
    await waitFor(() => expect(window.location.hash).toBe("#/codigos"));
    // The sign-in still waits for its first sync after the page has moved on: the window must outlive it.
    expect(login).toHaveBeenCalledTimes(2);
    await act(async () => {
      await Promise.allSettled(login.mock.results.map((r) => r.value));
    });
  }, 60_000);

  it.each([
    [{ code: "INVALID_CREDENTIALS" }, "Correo o contraseña incorrectos."],
    [{ code: "ACCOUNT_LOCKED" }, "Demasiados intentos. Espera unos minutos y vuelve a intentarlo."],
    [{ code: "RATE_LIMITED" }, "Demasiados intentos. Espera unos minutos y vuelve a intentarlo."],
    [{ code: "NETWORK" }, "No pudimos iniciar sesión. Revisa tu conexión e inténtalo de nuevo."],
    [new Error("boom"), "No pudimos iniciar sesión. Revisa tu conexión e inténtalo de nuevo."],
  ])("a failure %j reads %s", (error, text) => {
    expect(signInFailureText(error)).toBe(text);
  });
});
