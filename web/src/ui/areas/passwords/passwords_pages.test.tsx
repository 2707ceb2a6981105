// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The passwords access screens in the app's window, over the real desktop client and the local service.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { base64urlDecode, base64urlEncode } from "../../../sdk/crypto";
import { recoveryCodeWords } from "../../../sdk/crypto/device_words";
import { approveAfterWords, verifiedContacts } from "../../../sdk/recovery/contacts_fixture";
import { newKitCode } from "../../../sdk/recovery/kit";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { RecoveryService } from "../../../sdk/recovery/recovery_service";
import { device, PASSWORD, registerAccount } from "../../../sdk/sync/fixture";
import type { DesktopRun } from "../desktop/desktop_fixture";
import { SECOND, field, go, press, spaceOf, startPasswordsWindow, submitWith, type, unlockCodes, passwordsSuite } from "./passwords_fixture";
import { base64ToBytes } from "../../../desktop/native";
import { loginName } from "../../../desktop/passwords_quick";
import { returnInsidePasswords, unlockFailureText } from "./unlock_page";
import { getSpacePrefs, normaliseSpacePrefs, resetSpacePrefsCache } from "./space_prefs";
import { ERROR_TEXTS, RESET_WORD, spaceErrorText } from "./texts";
import { RepromptProvider, SecretField } from "./widgets";
import { ToastProvider } from "../../kit";
import { createPrefsStore } from "../../shell/prefs";
import { ClientProvider, PrefsProvider } from "../../shell/providers";


const suite = passwordsSuite({ "flags.passwords.desktopQuickSearch.enabled": true });


const start = (hash: string) => startPasswordsWindow(suite.service, hash).then((started) => {
  suite.run = started.run;
  return started;
});

describe("texts and rules of the passwords screens", () => {
  it.each([
    [{ code: "WRONG_PASSWORD" }, undefined, "La contraseña no es correcta."],
    [{ code: "SIGNATURE_INVALID" }, undefined, "Los datos del servidor no pasaron la verificación. No usamos nada."],
    [{ code: "KEY_EPOCH_REGRESSED" }, undefined, "Los datos del servidor no pasaron la verificación. No usamos nada."],
    [Object.assign(new Error("Débil"), { code: "WEAK_PASSWORD" }), undefined, "Elige una contraseña más fuerte (Débil)."],
    [{ code: "SOMETHING_ELSE" }, undefined, "Algo salió mal. Inténtalo de nuevo."],
    [new Error("plain"), "No pudimos recuperar Contraseñas con ese kit.", "No pudimos recuperar Contraseñas con ese kit."],
  ])("%j gives its text", (error, fallback, text) => {
    expect(spaceErrorText(error, fallback)).toBe(text);
  });

  it.each([
    ["PASSKEY_CANCELLED", null],
    ["BIOMETRIC_UNAVAILABLE", null],
    ["BIOMETRIC_CANCELLED", null],
    ["LOCKED", "Pasaron varios días: escribe la segunda contraseña maestra."],
    ["WRONG_PASSWORD", ERROR_TEXTS.WRONG_PASSWORD],
    ["NOT_A_CODE", "No pudimos abrir Contraseñas en este dispositivo."],
  ])("a failed unlock with %s shows %j", (code, text) => {
    expect(unlockFailureText({ code })).toBe(text);
  });

  it("names the desktop's biometric method when it cannot save the key", () => {
    expect(unlockFailureText({ code: "BIOMETRIC_FAILED" }, "Windows Hello")).toBe("Windows Hello no pudo guardar la llave de Contraseñas. Inténtalo de nuevo.");
  });

  it.each([
    ["/contrasenas/item/v/i?x=1#y", "/contrasenas/item/v/i?x=1#y"],
    ["/contrasenas", "/contrasenas"],
    ["/contrasenas/desbloquear", "/contrasenas"],
    ["/codigos", "/contrasenas"],
    ["//contrasenas/x", "/contrasenas"],
    ["/contrasenasx", "/contrasenas"],
    [undefined, "/contrasenas"],
  ])("an unlock from %j returns to %s", (from, to) => {
    expect(returnInsidePasswords(from)).toBe(to);
  });

  it.each([
    [{ title: "  Banco  " }, "Banco"],
    [{ title: " ", urls: [{ url: "no es una dirección" }, { url: "https://correo.example.org/x" }] }, "correo.example.org"],
    [{ urls: "nope" }, "Sin nombre"],
    [{}, "Sin nombre"],
  ])("a login %j is listed in the quick window as %s", (login, name) => {
    expect(loginName(login)).toBe(name);
  });

  it("reads stored preferences over the defaults and drops values of the wrong kind", () => {
    expect(normaliseSpacePrefs({ remember: true, lastSpace: "codes", autoLockMinutes: 15, listSort: "updated" })).toEqual({
      remember: true,
      lastSpace: "codes",
      autoLockMinutes: 15,
      generatorMode: "random",
      listSort: "updated",
    });
    expect(normaliseSpacePrefs({ remember: "yes", lastSpace: "otra", autoLockMinutes: -5, generatorMode: "x", listSort: 3 })).toEqual(normaliseSpacePrefs(null));
    localStorage.setItem("mv-space-prefs", "{not json");
    resetSpacePrefsCache();
    expect(getSpacePrefs().lastSpace).toBeNull();
  });
});

describe("separated mode", () => {
  it("is set up from a locked window, refuses mismatched passwords without a request, confirms the kit, locks and pauses after five wrong passwords", async () => {
    const { clock, run: r } = await start("#/contrasenas");
    // Not set up yet: the gate goes to the set-up, which waits for the codes session.
    const toCodesUnlock = await screen.findByRole("link", { name: "Desbloquea Códigos primero" });
    expect(toCodesUnlock.getAttribute("href")).toBe("#/desbloquear");
    expect(screen.getByText("Para activar Contraseñas necesitamos tu sesión de Códigos abierta en este dispositivo.")).toBeTruthy();
    expect(window.location.hash).toBe("#/contrasenas/activar");
    await unlockCodes(r);
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    expect(screen.getByRole("list", { name: "Pasos para activar Contraseñas" }).textContent).toContain("Contraseña");
    await press("Continuar");

    const before = await suite.service.hits("POST /v1/spaces");
    type("Segunda contraseña maestra", SECOND);
    type("Repite la contraseña", SECOND + "x");
    type("Contraseña maestra de Códigos", PASSWORD);
    await submitWith("Segunda contraseña maestra");
    await screen.findByText("Las contraseñas no coinciden.");
    expect(await suite.service.hits("POST /v1/spaces")).toBe(before);

    type("Repite la contraseña", SECOND);
    await submitWith("Segunda contraseña maestra");
    await screen.findByRole("heading", { name: "Kit de recuperación · Contraseñas" }, { timeout: 30_000 });
    expect(await suite.service.hits("POST /v1/spaces")).toBe(before + 1);
    const groups = [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "");
    const last = groups[groups.length - 1]!;
    expect(last).toMatch(/^[0-9A-Z*~$=]{3,4}$/);

    const confirm = field("Para confirmar, escribe el último bloque del kit");
    fireEvent.change(confirm, { target: { value: last === "AAA" ? "BBB" : "AAA" } });
    await submitWith("Para confirmar, escribe el último bloque del kit");
    await screen.findByText("Ese no es el último bloque. Revisa tu kit.");
    // Typed in lower case: the field upper-cases it.
    fireEvent.change(confirm, { target: { value: last.toLowerCase() } });
    expect(confirm.value).toBe(last);
    await submitWith("Para confirmar, escribe el último bloque del kit");
    await screen.findByRole("heading", { name: "Contraseñas está listo" });
    await press("Ir a Contraseñas");
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
    expect(getSpacePrefs().lastSpace).toBe("passwords");

    // Locking shows the unlock screen in place of the page.
    await press("Bloquear Contraseñas");
    await screen.findByRole("heading", { name: "Desbloquear Contraseñas" });
    expect(spaceOf(r).unlocked).toBe(false);
    expect(window.location.hash).toBe("#/contrasenas");
    expect(screen.getByRole("link", { name: "¿Olvidaste la segunda contraseña maestra?" }).getAttribute("href")).toBe("#/contrasenas/recuperar");

    for (let i = 1; i <= 5; i++) {
      await waitFor(() => expect(field("Segunda contraseña maestra").disabled).toBe(false));
      type("Segunda contraseña maestra", `equivocada ${i}`);
      await submitWith("Segunda contraseña maestra");
      await screen.findByText("La contraseña no es correcta.");
    }
    await screen.findByText("Intenta de nuevo en 0:30. Cada error alarga la espera.");
    expect(field("Segunda contraseña maestra").disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Desbloquear" }) as HTMLButtonElement).disabled).toBe(true);

    // The pause ends with the space's clock, and then the right password opens the page again.
    clock.offset += 20_000;
    await screen.findByText(/^Intenta de nuevo en 0:(09|10)\. Cada error alarga la espera\.$/, undefined, { timeout: 3_000 });
    expect(field("Segunda contraseña maestra").disabled).toBe(true);
    clock.offset += 10_500;
    await waitFor(() => expect(field("Segunda contraseña maestra").disabled).toBe(false));
    type("Segunda contraseña maestra", SECOND);
    await submitWith("Segunda contraseña maestra");
    await screen.findByRole("button", { name: "Bloquear Contraseñas" });
    expect(spaceOf(r).unlocked).toBe(true);
  }, 120_000);
});

describe("combined mode", () => {
  it("is set up with the codes kit; with the codes locked a passwords page goes to the lock screen and comes back after the unlock", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const { recoveryKitCode } = await (r.client.account as unknown as { regenerateRecoveryKit(p: string): Promise<{ recoveryKitCode: string }> }).regenerateRecoveryKit(PASSWORD);
    await go("#/contrasenas/activar");
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    fireEvent.click(screen.getByRole("radio", { name: /Un solo acceso/ }));
    await press("Continuar");
    await screen.findByText("Un solo secreto para los dos factores");
    expect(screen.getByText(/Te recomendamos marcar tus códigos más importantes/).textContent).toContain('como "solo móvil", usar una contraseña maestra larga');
    const setUp = screen.getByRole("button", { name: "Activar Contraseñas" }) as HTMLButtonElement;
    expect(setUp.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
    type("Kit de recuperación de Códigos", recoveryKitCode);
    await press("Activar Contraseñas");
    await screen.findByRole("heading", { name: "Contraseñas está listo" });
    const space = spaceOf(r);
    expect(space.currentMode()).toBe("combined");
    expect(space.status().methods.kit).toBe(false);
    await press("Ir a Contraseñas");
    await screen.findByRole("button", { name: "Bloquear Contraseñas" });

    // Locking the passwords space in combined mode locks the codes too.
    await press("Bloquear Contraseñas");
    await screen.findByRole("heading", { name: "Morvalen está bloqueado" });
    expect(space.unlocked).toBe(false);
    expect(r.client.session.getSnapshot().status).toBe("locked");

    await go("#/contrasenas/bovedas");
    await screen.findByRole("heading", { name: "Morvalen está bloqueado" });
    expect(window.location.hash).toBe("#/desbloquear");
    const password = await screen.findByLabelText("Contraseña maestra");
    fireEvent.change(password, { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.submit(password.closest("form")!);
    });
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas/bovedas"), { timeout: 30_000 });
    await screen.findByRole("button", { name: "Bloquear Contraseñas" });
    expect(space.unlocked).toBe(true);
  }, 120_000);
  it("without the codes kit at hand, a new codes kit is made and covers the space", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    await go("#/contrasenas/activar");
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    fireEvent.click(screen.getByRole("radio", { name: /Un solo acceso/ }));
    await press("Continuar");
    fireEvent.click(await screen.findByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Mejor genera un kit nuevo de Códigos" }));
    await press("Activar Contraseñas");
    await screen.findByText("Genera un kit nuevo de Códigos para que también recupere Contraseñas.");
    type("Contraseña maestra de Códigos", PASSWORD);
    await submitWith("Contraseña maestra de Códigos");
    await screen.findByText("Este es tu kit nuevo de Códigos: ahora también cubre Contraseñas. El anterior ya no sirve.", undefined, { timeout: 30_000 });
    const code = [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");
    await press("Ya guardé mi kit");
    await screen.findByRole("heading", { name: "Contraseñas está listo" });

    // The kit shown is the one that now opens the space.
    const space = spaceOf(r);
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithCodesKit(code);
    });
    expect(space.unlocked).toBe(true);
  }, 120_000);
});

describe("recovery", () => {
  it("the chooser offers the kit and the reset, which needs exactly the word and the codes password", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    await act(async () => {
      await spaceOf(r).setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    await go("#/contrasenas/recuperar");
    await screen.findByText("Tu contraseña de Códigos y tus códigos no cambian. Elige cómo recuperar Contraseñas.");
    expect(screen.getByRole("link", { name: /Con mi kit de Contraseñas/ }).getAttribute("href")).toBe("#/contrasenas/recuperar/kit");
    // The contacts way reads the space's own setup from the service: there is none.
    await screen.findByText("No configuraste personas de confianza para Contraseñas");
    await press("No tengo mi kit ni personas de confianza");
    const dialog = await screen.findByRole("alertdialog", { name: "Restablecer Contraseñas" });
    expect(within(dialog).getByText(/Restablecer borra todas tus contraseñas guardadas/)).toBeTruthy();
    const erase = within(dialog).getByRole("button", { name: "Borrar y empezar de nuevo" }) as HTMLButtonElement;
    const word = within(dialog).getByLabelText(`Escribe ${RESET_WORD} para confirmar`);
    fireEvent.change(within(dialog).getByLabelText("Contraseña maestra de Códigos"), { target: { value: PASSWORD } });
    for (const typed of ["restablecer", "RESTABLECE", "RESTABLECER!", "FBLJYQFTPKZ", ""]) {
      fireEvent.change(word, { target: { value: typed } });
      expect(erase.disabled, typed).toBe(true);
    }
    fireEvent.change(word, { target: { value: " RESTABLECER " } });
    expect(erase.disabled).toBe(false);

    // A wrong codes password erases nothing; the right one resets the space and leads to its set-up.
    fireEvent.change(within(dialog).getByLabelText("Contraseña maestra de Códigos"), { target: { value: "no es la de códigos" } });
    await act(async () => {
      fireEvent.click(erase);
    });
    await within(dialog).findByText("La contraseña de Códigos no es correcta.");
    const resets = `POST /v1/spaces/${encodeURIComponent(spaceOf(r).status().spaceId!)}/reset`;
    expect(await suite.service.hits(resets)).toBe(0);
    fireEvent.change(within(dialog).getByLabelText("Contraseña maestra de Códigos"), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.click(erase);
    });
    await screen.findByText("Borramos Contraseñas. Puedes activarlo de nuevo cuando quieras.");
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    expect(window.location.hash).toBe("#/contrasenas/activar");
    expect(spaceOf(r).status().configured).toBe(false);
    expect(await suite.service.hits(resets)).toBe(1);
  }, 60_000);

  it("the kit recovery refuses another kit, then opens the space with its kit and shows the new kit to confirm; the new password opens it after", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    let made!: { kitCode: string };
    await act(async () => {
      made = await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
      space.lockSpace("manual");
    });
    await go("#/contrasenas/recuperar/kit");
    await screen.findByRole("heading", { name: "Con mi kit de Contraseñas" });
    const third = "una tercera clave larguísima 2027";
    type("Nueva segunda contraseña maestra", third);
    type("Repite la contraseña", third);
    type("Contraseña maestra de Códigos", PASSWORD);
    for (const [kit, text] of [
      [newKitCode().code, "Este no es tu kit de Contraseñas (¿es el de Códigos?)"],
      [made.kitCode.slice(0, -1) + (made.kitCode.endsWith("0") ? "1" : "0"), "El código del kit no es válido. Revísalo."],
    ] as const) {
      type("Código del kit de Contraseñas", kit);
      await submitWith("Código del kit de Contraseñas");
      await screen.findByText(text);
      expect(space.unlocked).toBe(false);
    }
    type("Código del kit de Contraseñas", made.kitCode.toLowerCase());
    await submitWith("Código del kit de Contraseñas");
    await screen.findByRole("heading", { name: "Tu kit nuevo" }, { timeout: 30_000 });
    expect(space.unlocked).toBe(true);
    const groups = [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "");
    expect(groups.join("-")).not.toBe(made.kitCode.replace(/^P-/, ""));
    type("Para confirmar, escribe el último bloque del kit", groups.at(-1)!);
    await submitWith("Para confirmar, escribe el último bloque del kit");
    await press("Ir a Contraseñas");
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
    await screen.findByRole("button", { name: "Bloquear Contraseñas" });

    await act(async () => {
      space.lockSpace("manual");
      await expect(space.unlockWithPassword(SECOND)).rejects.toMatchObject({ code: "WRONG_PASSWORD" });
      await space.unlockWithPassword(third);
    });
    expect(space.unlocked).toBe(true);
  }, 120_000);

  it("asks the space's contacts for help: the six words, the approvals, the wait, then a new password and kit; the settings show the setup", async () => {
    const { run: r, clock, seeded, disk } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    const rec = r.client.recovery as RecoveryService;
    await act(async () => {
      await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    const { contacts, ordered } = await verifiedContacts(suite.service, { email: seeded.email, recovery: rec }, 2);
    // A third contact accepted but is not verified yet.
    const laterAcct = await registerAccount(suite.service);
    const later = await device(suite.service, laterAcct);
    await act(async () => {
      await rec.configureRecovery({ mode: "circle", k: 2, waitHours: 24, contacts: ordered });
      await rec.inviteContact(laterAcct.email);
      const laterRec = later.client.recovery as RecoveryService;
      await laterRec.acceptContactInvitation((await laterRec.listContacts()).invitations.find((i: { fromEmail: string }) => i.fromEmail === seeded.email).inviteId);
    });
    later.client.dispose();
    // The same people as the codes, taken from there, with the warning.
    await go("#/contrasenas/ajustes/recuperacion/contactos");
    await screen.findByRole("button", { name: "Usar las mismas personas de Códigos" });
    await press("Usar las mismas personas de Códigos");
    await screen.findByText("Las mismas personas para los dos espacios");
    // Listed, but not among those the pieces go to.
    const waiting = screen.getByRole("list", { name: "Sin verificar" });
    expect([...waiting.querySelectorAll("li")].map((li) => li.lastElementChild?.textContent)).toEqual(["Verifícala primero para elegirla"]);
    await press("Guardar: 2 de 2 · 24 h");
    const asked = await screen.findByRole("alertdialog", { name: "¿Guardar tu círculo de Contraseñas: 2 de 2?" });
    await act(async () => {
      fireEvent.click(within(asked).getByRole("button", { name: "Guardar" }));
    });
    await screen.findByText("Guardado. Recuerda: son las mismas personas de Códigos.");
    await go("#/contrasenas/ajustes/recuperacion");
    await screen.findByText("Contraseñas tiene su propia recuperación. Lo que configures aquí no cambia la de Códigos.");
    await screen.findByText("2 de 2 personas · Son las mismas personas de Códigos");
    expect(screen.getByText("Kit de Contraseñas activo")).toBeTruthy();

    // Another device of the account asks the contacts for help: this window's frame warns at once, then it is withdrawn.
    await go("#/codigos");
    const other = await device(suite.service, seeded);
    const asking = await (other.client.passwords as PasswordsSpace).startSpaceRecovery("Portátil");
    const alert = await screen.findByText("Alguien está intentando recuperar tus Contraseñas");
    expect(alert.closest(".mv-frame__banners")?.textContent).toContain("Desde Portátil · 0 de 2 aprobaciones. Si no fuiste tú, cancélalo ahora.");
    await (other.client.recovery as RecoveryService).withdrawRequest(asking.token, asking.requestId);
    other.client.dispose();

    await act(async () => space.lockSpace("manual"));
    await go("#/contrasenas/recuperar");
    const way = await screen.findByRole("link", { name: /Con mis personas de confianza/ });
    expect(way.getAttribute("href")).toBe("#/contrasenas/recuperar/contactos");
    await go("#/contrasenas/recuperar/contactos");
    await press("Pedir ayuda");
    await screen.findByText("Llama y dicta estas 6 palabras");
    const stored = JSON.parse(localStorage.getItem("tavimoro.socialRecovery.passwords")!) as { requestId: string; pkEphemeral: string; skEphemeral: string; sealed?: boolean };
    // The request's secret is sealed on the desktop, never in the page's storage.
    expect([stored.skEphemeral, stored.sealed]).toEqual(["", true]);
    const sealed = JSON.parse(new TextDecoder().decode(base64ToBytes(disk.items!.get("space-recovery")!))) as { requestId: string; skEphemeral: string };
    expect(sealed.requestId).toBe(stored.requestId);
    expect(base64urlDecode(sealed.skEphemeral)).toHaveLength(32);
    const words = recoveryCodeWords(base64urlDecode(stored.requestId), base64urlDecode(stored.pkEphemeral));
    expect([...document.querySelectorAll(".mv-words__w")].map((w) => w.textContent)).toEqual(words);
    await screen.findByText("0 de 2 aprobaciones");

    for (const c of contacts) await approveAfterWords(c, stored, [words]);
    const heard = async () => {
      await act(async () => {
        r.client.events.emit("recoveryRequestsChanged", { requestId: stored.requestId, incoming: false, requests: [] });
      });
    };
    await heard();
    await screen.findByText("2 de 2 aprobaciones");
    await screen.findByText(/^Faltan 24 horas 0 minutos\. Avisamos a tus otros dispositivos\. Si nadie cancela, /);
    await suite.service.advance(24 * 3_600_000);
    clock.offset += 24 * 3_600_000;
    await heard();
    await screen.findByRole("button", { name: "Recuperar Contraseñas" });
    const third = "una tercera clave larguísima 2027";
    type("Nueva segunda contraseña maestra", third);
    type("Repite la contraseña", third);
    type("Contraseña maestra de Códigos", PASSWORD);
    await submitWith("Nueva segunda contraseña maestra");
    await screen.findByRole("heading", { name: "Tu kit nuevo" }, { timeout: 30_000 });
    expect(space.unlocked).toBe(true);
    expect(localStorage.getItem("tavimoro.socialRecovery.passwords")).toBeNull();
    await waitFor(() => expect(disk.items!.has("space-recovery")).toBe(false));
    type("Para confirmar, escribe el último bloque del kit", [...document.querySelectorAll(".mv-kit__group")].at(-1)!.textContent!);
    await submitWith("Para confirmar, escribe el último bloque del kit");
    await screen.findByRole("heading", { name: "Contraseñas está abierto" });
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithPassword(third);
    });
    expect(space.unlocked).toBe(true);

    // The setup stays for next time, until it is removed here.
    await go("#/contrasenas/ajustes/recuperacion");
    await screen.findByText("2 de 2 personas · Son las mismas personas de Códigos");
    await screen.findByRole("button", { name: "Quitar personas de confianza" });
    await press("Quitar personas de confianza");
    const removing = await screen.findByRole("alertdialog", { name: "¿Quitar tus personas de confianza de Contraseñas?" });
    await act(async () => {
      fireEvent.click(within(removing).getByRole("button", { name: "Quitar personas de confianza" }));
    });
    await screen.findByText("Quitamos tus personas de confianza de Contraseñas. Tu kit sigue funcionando.");
    await screen.findByText("Sin configurar");
    expect(await space.spaceRecoveryConfig()).toEqual({ state: "none" });
  }, 120_000);

  it("a stored request the service answers 404 for has expired", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const b = (n: number) => base64urlEncode(crypto.getRandomValues(new Uint8Array(n)));
    const when = new Date().toISOString();
    const state = { scope: "passwords", email: "x@example.com", userId: "u", requestId: b(16), pkEphemeral: b(32), skEphemeral: b(32), token: "t", mode: "circle", k: 2, n: 3, waitHours: 0, createdAt: when, waitUntil: when, expiresAt: when, status: "pending" };
    localStorage.setItem("tavimoro.socialRecovery.passwords", JSON.stringify(state));
    await suite.service.fail({ method: "GET", path: "/v1/recovery/requests/*", status: 404, code: "NOT_FOUND", times: 1 });
    await go("#/contrasenas/recuperar/contactos");
    await screen.findByText("La solicitud venció");
    expect(localStorage.getItem("tavimoro.socialRecovery.passwords")).toBeNull();
  }, 60_000);

  it("in combined mode the chooser sends to the codes recovery", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    await act(async () => {
      await spaceOf(r).setupCombined({ warningAccepted: true });
    });
    await go("#/contrasenas/recuperar");
    await screen.findByText(/Contraseñas se abre con tu contraseña de Códigos/);
    expect(screen.getByRole("link", { name: "Usar mi kit de Códigos" }).getAttribute("href")).toBe("#/recuperar-kit");
    expect(screen.getByRole("link", { name: "Pedir ayuda a mis personas de confianza" }).getAttribute("href")).toBe("#/recuperacion/pedir-ayuda");
    // Its settings have nothing of their own: the codes kit and the codes contacts, not set up yet.
    await go("#/contrasenas/ajustes/recuperacion");
    await screen.findByText("Tu recuperación de Códigos cubre también Contraseñas: no hay nada que configurar aparte.");
    expect(screen.getByRole("link", { name: /Abre Códigos y Contraseñas/ }).getAttribute("href")).toBe("#/ajustes/kit");
    await screen.findByText("Sin configurar");
  }, 60_000);
});

describe("mode changes", () => {
  /** The next commit of a mode change fails at the service, after every other step went through. */
  const failCommit = () => suite.service.fail({ method: "POST", path: "/v1/spaces/*/migrations/*/commit", status: 500, code: "INTERNAL", times: 1 });
  const kitShown = () => [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");
  /** A combined space, with the window at `hash`. */
  const combinedAt = async (hash: string) => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    await act(async () => {
      await space.setupCombined({ warningAccepted: true });
    });
    await go(hash);
    return space;
  };
  const splitStoppedAtCommit = async () => {
    fireEvent.click(await screen.findByRole("checkbox", { name: "Entiendo lo que cambia" }));
    type("Nueva segunda contraseña maestra", SECOND);
    type("Repite la contraseña", SECOND);
    type("Contraseña maestra de Códigos", PASSWORD);
    await failCommit();
    await submitWith("Nueva segunda contraseña maestra");
  };

  it("splits a combined space with a kit to confirm, then merges it back keeping the codes password with a new codes kit", async () => {
    const space = await combinedAt("#/contrasenas/separar");
    await screen.findByText("Contraseñas tendrá su propia contraseña maestra y su propio kit de recuperación.");
    type("Nueva segunda contraseña maestra", SECOND);
    type("Repite la contraseña", SECOND);
    type("Contraseña maestra de Códigos", PASSWORD);
    const split = screen.getByRole("button", { name: "Separar Contraseñas" }) as HTMLButtonElement;
    expect(split.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo lo que cambia" }));
    await submitWith("Nueva segunda contraseña maestra");
    await screen.findByRole("heading", { name: "Kit de recuperación · Contraseñas" }, { timeout: 30_000 });
    expect(space.currentMode()).toBe("separated");
    const last = [...document.querySelectorAll(".mv-kit__group")].at(-1)!.textContent!;
    type("Para confirmar, escribe el último bloque del kit", last);
    await submitWith("Para confirmar, escribe el último bloque del kit");
    await screen.findByRole("heading", { name: "Contraseñas ya tiene su propia contraseña maestra" });

    await go("#/contrasenas/unir");
    await screen.findByText("¿Qué contraseña maestra quieres conservar?");
    fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
    type("Contraseña maestra de Códigos", PASSWORD);
    type("Segunda contraseña maestra", SECOND);
    await press("Unir en un solo acceso");
    await screen.findByText("Genera un kit nuevo de Códigos para que también recupere Contraseñas.", undefined, { timeout: 30_000 });
    expect(space.currentMode()).toBe("combined");
    type("Contraseña maestra (la que conservaste)", PASSWORD);
    await submitWith("Contraseña maestra (la que conservaste)");
    await screen.findByText("Tu kit nuevo cubre Códigos y Contraseñas. Los anteriores ya no sirven.", undefined, { timeout: 30_000 });
    const code = kitShown();
    await press("Ya guardé mi kit");
    await screen.findByRole("heading", { name: "Listo: un solo acceso para Códigos y Contraseñas" });
    await press("Ir a Contraseñas");
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithCodesKit(code);
    });
    expect(space.unlocked).toBe(true);
    // A finished change is not shown again on a later visit.
    await go("#/contrasenas/unir");
    await screen.findByText("No hay nada que unir.");
  }, 120_000);

  it("a split stopped at its commit is cancelled with the space still combined; stopped again, it is continued on a later visit", async () => {
    const space = await combinedAt("#/contrasenas/separar");
    await splitStoppedAtCommit();
    await screen.findByText("La separación no terminó. Tu modo anterior sigue funcionando: puedes continuar o cancelar.", undefined, { timeout: 30_000 });
    expect(screen.getByText("Tienes una separación sin terminar")).toBeTruthy();
    expect(space.pendingMigration()?.kind).toBe("split");
    expect((screen.getByRole("button", { name: "Continuar" }) as HTMLButtonElement).disabled).toBe(true);
    expect(space.currentMode()).toBe("combined");

    await press("Cancelar");
    await screen.findByText("Contraseñas tendrá su propia contraseña maestra y su propio kit de recuperación.");
    expect(space.pendingMigration()).toBeNull();
    expect(space.currentMode()).toBe("combined");
    // The old root still opens the space through the codes keys.
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockFromCodes();
    });
    expect(space.unlocked).toBe(true);

    await go("#/contrasenas");
    await go("#/contrasenas/separar");
    await splitStoppedAtCommit();
    await screen.findByText("Tienes una separación sin terminar", undefined, { timeout: 30_000 });
    await go("#/contrasenas");
    await go("#/contrasenas/separar");
    await screen.findByText("Escribe otra vez la nueva segunda contraseña maestra para continuar.");
    type("Segunda contraseña maestra", SECOND);
    await press("Continuar");
    await screen.findByRole("heading", { name: "Kit de recuperación · Contraseñas" }, { timeout: 30_000 });
    expect(space.currentMode()).toBe("separated");
    expect(space.pendingMigration()).toBeNull();
    const kit = kitShown();
    // The typed password and the kit shown by the resumed run both open the new root.
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithPassword(SECOND);
      space.lockSpace("manual");
      await space.recoverWithKit({ kitCode: kit, newPassword: "una tercera clave bastante larga 2026", codesPassword: PASSWORD, suspectTheft: false });
    });
    expect(space.unlocked).toBe(true);
    // The kit was never confirmed, and the locks took it out of memory: it is not shown again.
    await go("#/contrasenas");
    await go("#/contrasenas/separar");
    await screen.findByText("No hay nada que separar.");
    expect(document.querySelectorAll(".mv-kit__group")).toHaveLength(0);
  }, 120_000);

  it("a merge keeping the second password, stopped at its commit, is continued to a new codes kit", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    await act(async () => {
      await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    await go("#/contrasenas/unir");
    fireEvent.click(await screen.findByRole("radio", { name: /La de Contraseñas/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
    type("Contraseña maestra de Códigos", PASSWORD);
    type("Segunda contraseña maestra", SECOND);
    await failCommit();
    await press("Unir en un solo acceso");
    await screen.findByText("La unión no terminó. Puedes continuar o cancelar.", undefined, { timeout: 30_000 });
    expect(space.pendingMigration()).toMatchObject({ kind: "merge" });
    expect(space.currentMode()).toBe("separated");

    await press("Continuar");
    await screen.findByText("Genera un kit nuevo de Códigos para que también recupere Contraseñas.", undefined, { timeout: 30_000 });
    expect(space.currentMode()).toBe("combined");
    expect(space.pendingMigration()).toBeNull();
    type("Contraseña maestra (la que conservaste)", SECOND);
    await submitWith("Contraseña maestra (la que conservaste)");
    await screen.findByText("Tu kit nuevo cubre Códigos y Contraseñas. Los anteriores ya no sirven.", undefined, { timeout: 30_000 });
    const code = kitShown();
    await press("Ya guardé mi kit");
    await screen.findByRole("heading", { name: "Listo: un solo acceso para Códigos y Contraseñas" });

    // The second password is now the codes password, and the kit shown opens the space.
    await act(async () => {
      space.lockSpace("manual");
      r.client.session.lock("manual");
    });
    await expect(r.client.session.unlockWithPassword(PASSWORD)).rejects.toMatchObject({ code: expect.any(String) });
    await act(async () => {
      await r.client.session.unlockWithPassword(SECOND);
      space.lockSpace("manual");
      await space.unlockWithCodesKit(code);
    });
    expect(space.unlocked).toBe(true);
  }, 120_000);
});

describe("the quick window's passwords side", () => {
  const flush = () => new Promise((r) => setTimeout(r, 50));
  const answers = (r: DesktopRun, event: string) => r.shell.emitted.filter((e) => e.target === "quick" && e.event === event).map((e) => e.payload as Record<string, unknown>);
  const ask = async (r: DesktopRun, event: string, payload: Record<string, unknown>, answer: string) => {
    const before = answers(r, answer).length;
    await act(async () => {
      r.shell.dispatch(event, payload);
    });
    await waitFor(() => expect(answers(r, answer).length).toBeGreaterThan(before));
    return answers(r, answer).at(-1)!;
  };
  const copied = (r: DesktopRun) => r.shell.calls.filter((c) => c.command === "clipboard_copy").map((c) => c.args.text);
  const states = (r: DesktopRun) => r.shell.calls.filter((c) => c.command === "passwords_state").map((c) => [c.args.available, c.args.unlocked]);

  it("reports the space's state, lists logins beside codes, copies a re-prompt login's user name at once and its password after the second master password", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    await act(async () => {
      await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    const personal = space.personalVaultId();
    await act(async () => {
      await space.createLogin(personal, { title: "Banco Azul", username: "ana@example.com", password: "clave-del-banco-1", urls: [{ url: "https://banco.example.com", match: "base-domain" }], reprompt: true });
      await space.createLogin(personal, { title: "Correo", username: "beto", password: "clave-correo", urls: [{ url: "https://correo.example.org/entrar", match: "base-domain" }], favorite: true });
      await space.createLogin(personal, { title: "Solo teléfono", username: "c", password: "x", mobileOnly: true });
    });
    await waitFor(() => expect(states(r).at(-1)).toEqual([true, true]));

    const listed = await ask(r, "quick:query", { seq: 3, query: "", space: "passwords" }, "quick:results");
    expect(listed).toMatchObject({ seq: 3, locked: false, space: "passwords", passwordsAvailable: true });
    const items = listed.items as { id: string; label: string; initial: string; code: null; reprompt?: boolean }[];
    // Favourites first, then by name; the mobile-only login is not offered here.
    expect(items.map((i) => [i.label, i.initial, i.code, i.reprompt ?? false])).toEqual([
      ["Correo · beto", "C", null, false],
      ["Banco Azul · ana@example.com", "B", null, true],
    ]);
    const codes = await ask(r, "quick:query", { seq: 4, query: "", space: "codes" }, "quick:results");
    expect(codes).toMatchObject({ seq: 4, locked: false, space: "codes", passwordsAvailable: true });
    const searched = await ask(r, "quick:query", { seq: 5, query: "banco", space: "passwords" }, "quick:results");
    expect((searched.items as { label: string }[]).map((i) => i.label)).toEqual(["Banco Azul · ana@example.com"]);

    const bank = items[1]!.id;
    expect(await ask(r, "quick:copy", { seq: 6, id: bank, space: "passwords", field: "username" }, "quick:copied")).toEqual({ seq: 6, ok: true });
    expect(copied(r).at(-1)).toBe("ana@example.com");
    const count = copied(r).length;
    expect(await ask(r, "quick:copy", { seq: 7, id: bank, space: "passwords", field: "password" }, "quick:copied")).toEqual({ seq: 7, ok: false, reprompt: true });
    expect(await ask(r, "quick:copy", { seq: 8, id: bank, space: "passwords", field: "password", reprompt: "no es esta" }, "quick:copied")).toEqual({
      seq: 8,
      ok: false,
      reprompt: true,
      error: "La contraseña no es correcta.",
    });
    expect(copied(r).length).toBe(count);
    expect(await ask(r, "quick:copy", { seq: 9, id: bank, space: "passwords", field: "password", reprompt: SECOND }, "quick:copied")).toEqual({ seq: 9, ok: true });
    expect(copied(r).at(-1)).toBe("clave-del-banco-1");
    // Within the five minutes it is not asked again; a lock ends them.
    expect(await ask(r, "quick:copy", { seq: 10, id: bank, space: "passwords" }, "quick:copied")).toEqual({ seq: 10, ok: true });
    expect(await ask(r, "quick:copy", { seq: 11, id: bank, space: "passwords", field: "totp" }, "quick:copied")).toEqual({ seq: 11, ok: false, error: "Este inicio de sesión no tiene código." });
    expect(await ask(r, "quick:copy", { seq: 15, id: "generated", space: "passwords", field: "generated" }, "quick:copied")).toEqual({ seq: 15, ok: true });
    const generated = copied(r).at(-1) as string;
    expect(generated).toHaveLength(20);
    expect(generated).toMatch(/[A-Z]/);
    expect(generated).toMatch(/[a-z]/);
    expect(generated).toMatch(/\d/);

    await act(async () => {
      space.lockSpace("manual");
    });
    await waitFor(() => expect(states(r).at(-1)).toEqual([true, false]));
    const locked = await ask(r, "quick:query", { seq: 12, query: "", space: "passwords" }, "quick:results");
    expect(locked).toEqual({ seq: 12, locked: true, items: [], space: "passwords", passwordsAvailable: true });
    // A locked space asks for its unlock in the main window, and once open the quick window comes back on it.
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas/desbloquear"));
    // A browser tells the router of the new address with a history event; this DOM does not.
    await go("#/contrasenas/desbloquear");
    expect(await ask(r, "quick:copy", { seq: 13, id: bank, space: "passwords", field: "username" }, "quick:copied")).toEqual({ seq: 13, ok: false });
    await screen.findByRole("heading", { name: "Desbloquear Contraseñas" });
    type("Segunda contraseña maestra", SECOND);
    await submitWith("Segunda contraseña maestra");
    await waitFor(() => expect(r.shell.calls.filter((c) => c.command === "quick_open").map((c) => c.args.space)).toEqual(["passwords"]));
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
    await flush();
    expect(await ask(r, "quick:copy", { seq: 14, id: bank, space: "passwords", field: "password" }, "quick:copied")).toEqual({ seq: 14, ok: false, reprompt: true });
  }, 120_000);
});

describe("the shared secret field", () => {
  it("masks the secret; showing a re-prompt secret asks once for the second master password, and a lock forgets it", async () => {
    const { run: r } = await start("#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    await act(async () => {
      await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    const host = document.createElement("div");
    document.body.append(host);
    const prefs = createPrefsStore();
    const view = render(
      <ClientProvider client={r.client}>
        <PrefsProvider store={prefs}>
          <ToastProvider>
            <RepromptProvider>
              <SecretField label="Contraseña" value="añ1$" reprompt />
            </RepromptProvider>
          </ToastProvider>
        </PrefsProvider>
      </ClientProvider>,
      { container: host },
    );
    try {
      const mine = within(host);
      expect(mine.getByRole("img", { name: "Contraseña oculta" }).textContent).toBe("••••••••••••");
      await act(async () => {
        fireEvent.click(mine.getByRole("button", { name: "Mostrar" }));
      });
      const dialog = await screen.findByRole("dialog", { name: "Confirma que eres tú" });
      expect(within(dialog).getByText("Esta contraseña pide verificación antes de mostrarla o copiarla.")).toBeTruthy();
      fireEvent.change(within(dialog).getByLabelText("Segunda contraseña maestra"), { target: { value: "no es" } });
      await act(async () => {
        fireEvent.submit(within(dialog).getByLabelText("Segunda contraseña maestra").closest("form")!);
      });
      await within(dialog).findByText("La contraseña no es correcta.");
      expect(mine.queryByText("ñ")).toBeNull();
      fireEvent.change(within(dialog).getByLabelText("Segunda contraseña maestra"), { target: { value: SECOND } });
      await act(async () => {
        fireEvent.submit(within(dialog).getByLabelText("Segunda contraseña maestra").closest("form")!);
      });
      await mine.findByText("ñ");
      // Letters (accented ones too), digits and symbols are drawn apart.
      expect([...host.querySelectorAll(".pw-char")].map((c) => [c.textContent, c.className.replace("pw-char pw-char--", "")])).toEqual([
        ["a", "letter"],
        ["ñ", "letter"],
        ["1", "digit"],
        ["$", "symbol"],
      ]);
      // Within the five minutes the copy does not ask again.
      await act(async () => {
        fireEvent.click(mine.getByRole("button", { name: "Copiar" }));
      });
      await waitFor(() => expect(r.shell.calls.filter((c) => c.command === "clipboard_copy").map((c) => c.args.text)).toContain("añ1$"));
      await screen.findByText("Contraseña copiada · se borra en 30 s");
      await waitFor(() => expect(screen.queryByRole("dialog", { name: "Confirma que eres tú" })).toBeNull());

      await act(async () => {
        space.lockSpace("manual");
        await space.unlockWithPassword(SECOND);
      });
      await act(async () => {
        fireEvent.click(mine.getByRole("button", { name: "Ocultar" }));
      });
      await act(async () => {
        fireEvent.click(mine.getByRole("button", { name: "Mostrar" }));
      });
      await screen.findByRole("dialog", { name: "Confirma que eres tú" });
    } finally {
      view.unmount();
      host.remove();
    }
  }, 90_000);
});
