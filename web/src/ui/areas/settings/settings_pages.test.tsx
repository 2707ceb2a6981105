// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The security and account settings in the app's window, over the real desktop client and the local service.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";

import { totp } from "../../../../fake-service/testing";
import { ManualScheduler } from "../../../sdk/session/testing";
import { PASSWORD, device, registerAccount } from "../../../sdk/sync/fixture";
import { base64urlEncode, newIdentity } from "../../../sdk/crypto";
import { askForHelp, recoveryOf as recoveryOfDevice } from "../../../sdk/recovery/contacts_fixture";
import { recoveryOf } from "../../shell/recovery_watch";
import { desktopShell, desktopSuite, goTo, newDisk, seedAccount, startDesktop } from "../desktop/desktop_fixture";
import { person, personOf, team } from "../../../sdk/orgs/people_fixture";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import type { DesktopClientOverrides } from "../../../desktop/client";
import type { RecoveryService } from "../../../sdk/recovery/recovery_service";
import { kitKeys, parseKitCode } from "../../../sdk/recovery/kit";
import { recoveryCodesText } from "./texts";

const suite = desktopSuite();
const NEW_PASSWORD = "otra frase larga para la bóveda 2026";

afterEach(() => {
  vi.restoreAllMocks();
});

const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const press = async (name: string | RegExp) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });
};

async function unlockWith(password: string) {
  const input = await screen.findByLabelText("Contraseña maestra", { selector: "input" });
  fireEvent.change(input, { target: { value: password } });
  await act(async () => {
    fireEvent.submit(input.closest("form")!);
  });
}

/** A signed-up account, its app opened on `hash` and unlocked there. */
async function openAt(hash: string, adapters?: DesktopClientOverrides["adapters"], beforeUnlock?: () => Promise<void>) {
  const disk = newDisk();
  const idb = new IDBFactory();
  const seeded = await seedAccount(suite.service, disk, idb);
  suite.run = await startDesktop(suite.service, desktopShell(disk), idb, hash, adapters);
  await beforeUnlock?.();
  await unlockWith(PASSWORD);
  await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
  await waitFor(() => expect(window.location.hash).toBe(hash));
  return seeded;
}

/** A signed-up account signed in from this window's fresh device. */
async function signIn() {
  const account = await registerAccount(suite.service);
  suite.run = await startDesktop(suite.service, desktopShell(newDisk()), new IDBFactory(), "#/");
  const { client } = suite.run;
  await act(async () => {
    expect((await client.account.login({ email: account.email, password: PASSWORD })).status).toBe("signed_in");
  });
  return account;
}

/** Registers this window's device and another one, "Test", as their sign-ins would. */
async function registerDevices() {
  const { client } = suite.run!;
  await client.devices.registerCurrent();
  await client.api.registerDevice({ deviceId: "otro-dispositivo-de-prueba", name: "Test", platform: "windows" });
}

/** What the page handed to the browser as a download. */
function captureDownloads(): Blob[] {
  const blobs: Blob[] = [];
  vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
    blobs.push(b as Blob);
    return "blob:local/1";
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
  // The test window would follow the link; a browser saves the file and stays.
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    if (!this.download) throw new Error(`unexpected click on ${this.href}`);
  });
  return blobs;
}

describe("changing the master password", () => {
  it("checks the form in order, names the service's refusals, and afterwards only the new password unlocks", async () => {
    await openAt("#/ajustes/contrasena", undefined, registerDevices);
    const submit = () => press("Cambiar y cerrar otras sesiones");
    await screen.findByText(/^Cerraremos la sesión en tus otros 1 dispositivo;/);

    await submit();
    expect(screen.getByText("Escribe tu contraseña actual.")).toBeTruthy();
    type("Contraseña actual", PASSWORD);
    type("Nueva contraseña", "corta");
    await submit();
    expect(screen.getByText("La nueva debe tener al menos 12 caracteres y ser difícil de adivinar.")).toBeTruthy();
    type("Nueva contraseña", NEW_PASSWORD);
    type("Repite la nueva", `${NEW_PASSWORD}!`);
    await submit();
    expect(screen.getByText("La nueva contraseña no coincide.")).toBeTruthy();
    type("Contraseña actual", NEW_PASSWORD);
    type("Repite la nueva", NEW_PASSWORD);
    await submit();
    expect(screen.getByText("La nueva contraseña debe ser distinta de la actual.")).toBeTruthy();
    const sent = await suite.service.hits("POST /v1/account/password");

    type("Contraseña actual", "no es la contraseña de esta cuenta");
    await submit();
    await screen.findByText("La contraseña actual no coincide.");
    expect(await suite.service.hits("POST /v1/account/password")).toBe(sent);

    await suite.service.fail({ path: "/v1/account/password", method: "POST", status: 409, code: "KEYS_VERSION_CONFLICT" });
    type("Contraseña actual", PASSWORD);
    await submit();
    await screen.findByText("Tu contraseña cambió en otro dispositivo. Vuelve a entrar.");

    await submit();
    await waitFor(() => expect(window.location.hash).toBe("#/ajustes"), { timeout: 30_000 });
    await act(async () => {
      suite.run!.client.session.lock("manual");
    });
    await unlockWith(PASSWORD);
    await screen.findByText(/No coincide/);
    await unlockWith(NEW_PASSWORD);
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked"));
  }, 120_000);
});

describe("two-factor sign-in", () => {
  it("is set up from the shown secret, hands over the recovery codes as a file, and is turned off with a recovery code", async () => {
    const seeded = await openAt("#/ajustes/seguridad/2fa");
    const downloads = captureDownloads();
    await screen.findByRole("button", { name: "Activar códigos 2FA" });
    await press("Activar códigos 2FA");
    await press("Continuar");
    expect(screen.getByText("Escribe tu contraseña maestra para continuar.")).toBeTruthy();
    type("Contraseña maestra", PASSWORD);
    await press("Continuar");
    const secret = (await screen.findByLabelText("Clave")).textContent!.replace(/\s+/g, "");
    expect(secret).toMatch(/^[A-Z2-7]{16,}$/);
    expect(screen.getByRole("link", { name: "Abrir en mi app de autenticación" }).getAttribute("href")).toMatch(new RegExp(`^otpauth://totp/.*secret=${secret}`));

    await press("Activar");
    expect(screen.getByText("Escribe los 6 dígitos que muestra tu app.")).toBeTruthy();
    type("Código de 6 dígitos", totp(secret, Date.now()));
    await press("Activar");
    const list = await screen.findByRole("list", { name: "Códigos de recuperación" });
    const codes = within(list)
      .getAllByRole("listitem")
      .map((li) => li.textContent!);
    expect(codes).toHaveLength(10);

    await press("Descargar .txt");
    expect(downloads).toHaveLength(1);
    const text = await downloads[0]!.text();
    const generated = /^Generados: (.*)$/m.exec(text)![1]!;
    expect(text).toBe(
      recoveryCodesText({ email: seeded.email, generatedAt: new Date(0), codes }).replace(`Generados: ${new Date(0).toLocaleString("es-MX")}`, `Generados: ${generated}`),
    );
    expect(downloads[0]!.type).toBe("text/plain;charset=utf-8");

    const done = screen.getByRole("button", { name: "Listo" }) as HTMLButtonElement;
    expect(done.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Guardé mis códigos de recuperación"));
    await press("Listo");
    await screen.findByText("La verificación en dos pasos está activa. Te pediremos un código al entrar en un dispositivo nuevo.");
    await screen.findByText("10 disponibles");
    expect(screen.queryByText(/Te quedan/)).toBeNull();

    await press("Desactivar");
    await press("Usar un código de recuperación");
    type("Contraseña maestra", PASSWORD);
    type("Código de recuperación", codes[3]!.toLowerCase());
    await act(async () => {
      fireEvent.submit(field("Código de recuperación").closest("form")!);
    });
    await screen.findByText("Desactivaste la verificación en dos pasos. Tu cuenta vuelve a entrar solo con la contraseña maestra.", undefined, { timeout: 30_000 });
    expect((await suite.run!.client.account.twoFactorStatus()).totpEnabled).toBe(false);
  }, 120_000);
});

describe("devices", () => {
  it("lists this device first, names another within 40 characters and closes its session", async () => {
    // This window's device comes from its sign-in; the other one signed in elsewhere.
    await signIn();
    await suite.run!.client.api.registerDevice({ deviceId: "otro-dispositivo-de-prueba", name: "Test", platform: "windows" });
    await goTo("#/ajustes/dispositivos");
    const rows = await screen.findByRole("list", { name: "Con sesión abierta" });
    await waitFor(() => expect(within(rows).getAllByRole("listitem")).toHaveLength(2));
    const [first, second] = within(rows).getAllByRole("listitem");
    expect(within(first!).getByText("Este dispositivo")).toBeTruthy();
    expect(within(first!).getByText("Ahora")).toBeTruthy();
    expect(within(second!).getByText("Test")).toBeTruthy();
    expect(within(second!).getByText("Activo ahora")).toBeTruthy();

    await act(async () => {
      fireEvent.click(within(second!).getByRole("button", { name: "Acciones de Test" }));
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("menuitem", { name: "Ponerle nombre" }));
    });
    await screen.findByText("Solo tú lo ves. Ayuda a reconocer Test.");
    type("Nombre del dispositivo", "Laptop del trabajo con un nombre larguísimo que no cabe");
    expect(field("Nombre del dispositivo").value).toBe("Laptop del trabajo con un nombre larguís");
    await act(async () => {
      fireEvent.submit(field("Nombre del dispositivo").closest("form")!);
    });
    await screen.findByText("Laptop del trabajo con un nombre larguís");

    await press("Cerrar sesión");
    await screen.findByText("¿Cerrar sesión en Laptop del trabajo con un nombre larguís?");
    const dialog = screen.getByRole("alertdialog");
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Cerrar sesión" }));
    });
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Con sesión abierta" })).getAllByRole("listitem")).toHaveLength(1));
    expect((await suite.run!.client.devices.list()).map((d) => d.current)).toEqual([true]);
  }, 60_000);
});

describe("the lock preference", () => {
  it("asks before 24 hours, keeps the old choice on cancel, and the window locks once that idle time is over", async () => {
    const scheduler = new ManualScheduler();
    await openAt("#/ajustes/seguridad", { scheduler });
    const lockSelect = () => screen.getByRole("button", { name: /^Bloquear automáticamente/ });
    const choose = async (label: string) => {
      await act(async () => {
        fireEvent.click(lockSelect());
      });
      await act(async () => {
        fireEvent.click(screen.getByRole("option", { name: label }));
      });
    };
    await waitFor(() => expect(lockSelect().textContent).toContain("Después de 5 minutos"));

    await choose("Después de 24 horas (menos seguro)");
    const question = await screen.findByRole("alertdialog", { name: "¿Mantener desbloqueado 24 horas?" });
    await act(async () => {
      fireEvent.click(within(question).getByRole("button", { name: "Cancelar" }));
    });
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(lockSelect().textContent).toContain("Después de 5 minutos");
    expect(screen.queryByText("Bloqueo cada 24 h: menos seguro")).toBeNull();
    expect(JSON.parse(localStorage.getItem("mv.prefs") ?? "{}").autoLock ?? "5m").toBe("5m");

    await choose("Después de 24 horas (menos seguro)");
    await act(async () => {
      fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sí, 24 horas" }));
    });
    await screen.findByText("Bloqueo cada 24 h: menos seguro");
    expect(JSON.parse(localStorage.getItem("mv.prefs")!).autoLock).toBe("24h");

    // The idle timer is now the day; nothing else brings the lock.
    const idle = [...scheduler.pending.entries()].filter(([, t]) => t.ms === 86_400_000);
    expect(idle).toHaveLength(1);
    expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked");
    await act(async () => {
      scheduler.pending.delete(idle[0]![0]);
      idle[0]![1].fn();
    });
    await waitFor(() => expect(suite.run!.client.session.getSnapshot().status).toBe("locked"));
  }, 60_000);
});

/** A person with a named e-mail on a client of its own: the nudges name people by their e-mail. */
async function named(name: string) {
  const acct = await registerAccount(suite.service, `${name}.${Date.now()}${Math.floor(Math.random() * 1e6)}@example.com`);
  return { acct, email: acct.email, userId: acct.userId, dev: await device(suite.service, acct) };
}

/** `inviter` asks `invitee` to be a trusted contact and the invitee accepts from its own client. */
async function becomeContact(inviter: RecoveryService, invitee: { email: string; recovery: RecoveryService }, inviterEmail: string) {
  await inviter.inviteContact(invitee.email);
  const { invitations } = await invitee.recovery.listContacts();
  await invitee.recovery.acceptContactInvitation(invitations.find((i: { fromEmail: string }) => i.fromEmail === inviterEmail).inviteId);
}

const refreshInbox = (client: { recoveryInbox?: unknown }) =>
  act(async () => {
    await (client.recoveryInbox as { refresh(): Promise<void> }).refresh();
  });

const nudge = (title: string) => screen.queryByRole("region", { name: title });

describe("recovery nudges", () => {
  it("the security page asks to finish the set-up, to verify contacts and about a changed key; each put away stays away in this tab", async () => {
    const seeded = await openAt("#/ajustes/seguridad");
    const { client } = suite.run!;
    const mine = recoveryOf(client);
    const [lucia, tomas] = [await named("lucia"), await named("tomas")];
    await becomeContact(mine, { email: lucia.email, recovery: recoveryOfDevice(lucia.dev) }, seeded.email);
    await mine.verifyContactIdentity((await mine.listContacts()).contacts[0]!, "words");
    // A page opened again reads afresh; the frame stays and reads again on the inbox's news.
    const reopen = async (hash: string) => {
      await goTo("#/ajustes");
      await goTo(hash);
      await refreshInbox(client);
    };

    await reopen("#/ajustes/seguridad");
    const finish = await screen.findByRole("region", { name: "Termina de configurar tu recuperación" });
    expect(within(finish).getByRole("link", { name: "Configurar" }).getAttribute("href")).toBe("#/recuperacion/modo");

    await becomeContact(mine, { email: tomas.email, recovery: recoveryOfDevice(tomas.dev) }, seeded.email);
    await reopen("#/ajustes/seguridad");
    const verify = await screen.findByRole("region", { name: "Verifica a tus contactos de confianza: 1 de 2 listos" });
    expect(within(verify).getByRole("link", { name: "Verificar" }).getAttribute("href")).toBe("#/ajustes/seguridad/contactos");
    expect(nudge("Termina de configurar tu recuperación")).toBeNull();

    // The service hands out other keys for Lucía and still calls her verified.
    const user = suite.service.service.state.users.get(lucia.userId)!;
    (user.bootstrap as Record<string, unknown>).pkEd25519 = base64urlEncode(newIdentity().ed25519PublicKey);
    await reopen("#/ajustes/seguridad");
    const changed = await screen.findByRole("region", { name: "La llave de Lucia cambió" });
    within(changed).getByText("No cuenta para tu recuperación hasta que la verifiques otra vez.");
    expect(within(changed).getByRole("link", { name: "Ver qué pasó" }).getAttribute("href")).toBe(`#/recuperacion/contactos/${lucia.userId}/llave`);
    // Shown once: the frame above this page keeps to help requests.
    expect(screen.getAllByText("Verifica a tus contactos de confianza: 0 de 2 listos")).toHaveLength(1);

    await act(async () => {
      fireEvent.click(within(changed).getByRole("button", { name: "Descartar: La llave de Lucia cambió" }));
    });
    expect(nudge("La llave de Lucia cambió")).toBeNull();
    await reopen("#/codigos");
    await screen.findByRole("region", { name: "Verifica a tus contactos de confianza: 0 de 2 listos" });
    expect(nudge("La llave de Lucia cambió")).toBeNull();
    await reopen("#/herramientas");
    await screen.findByRole("heading", { name: "Herramientas" });
    expect(nudge("Verifica a tus contactos de confianza: 0 de 2 listos")).toBeNull();
    // Another tab starts with nothing put away.
    sessionStorage.clear();
    await reopen("#/ajustes/seguridad");
    await screen.findByRole("region", { name: "La llave de Lucia cambió" });
  }, 90_000);

  it("a request for help shows on every section; being chosen as a contact only on the lists", async () => {
    const seeded = await openAt("#/codigos");
    const { client } = suite.run!;
    const marta = await named("marta");
    const hers = recoveryOfDevice(marta.dev);
    await becomeContact(hers, { email: seeded.email, recovery: recoveryOf(client) }, marta.email);
    await hers.verifyContactIdentity((await hers.listContacts()).contacts[0]!, "words");
    await hers.configureRecovery({ mode: "emergency", k: 1, waitHours: 24, contacts: (await hers.listContacts()).contacts });
    const chosen = "Marta te eligió como contacto de confianza · Verifica su número";

    await goTo("#/herramientas");
    await goTo("#/codigos");
    within(await screen.findByRole("region", { name: chosen })).getByText("Así podrás ayudarle si pierde el acceso.");

    const { pending } = await askForHelp(suite.service, marta);
    await refreshInbox(client);
    const asks = "Marta te pide ayuda para recuperar su cuenta";
    const help = await screen.findByRole("region", { name: asks });
    within(help).getByText("Llámale antes de aprobar y comparen las palabras.");
    expect(within(help).getByRole("link", { name: "Revisar" }).getAttribute("href")).toBe(`#/recuperacion/solicitudes/${pending.requestId}`);

    await goTo("#/herramientas");
    await screen.findByRole("region", { name: asks });
    expect(nudge(chosen)).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: `Descartar: ${asks}` }));
    });
    expect(JSON.parse(sessionStorage.getItem("mv.recoveryNudges.dismissed")!)).toEqual([`help:${pending.requestId}`]);
    await goTo("#/codigos");
    await screen.findByRole("region", { name: chosen });
    expect(nudge(asks)).toBeNull();
  }, 90_000);
});

describe("the passwords space's own lock", () => {
  it("offers its quick unlock apart from the codes', and «Bloquear todo» locks both spaces", async () => {
    await suite.service.setConfig({ "flags.passwords.enabled": true });
    onTestFinished(() => suite.service.setConfig({}));
    await openAt("#/ajustes", { configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }) });
    const { client } = suite.run!;
    const space = client.wiring.slots.get<PasswordsSpace>("passwords");
    // The fresh configuration that turns the space on comes once the window is idle.
    await waitFor(() => expect(space.flags().enabled).toBe(true));
    await act(async () => {
      await space.setupSeparated({ password: "segunda frase larga de contraseñas 2026", codesPassword: PASSWORD });
    });
    await goTo("#/ajustes/seguridad");
    const block = (await screen.findByRole("heading", { name: "Contraseñas (llave aparte)" })).closest("section")!;
    await within(block).findByText("Desbloqueo rápido de Contraseñas en este dispositivo");
    // This machine has no biometric unlock: the passwords' switch, named after the window's own
    // method, says so and stays off.
    const quick = within(block).getByRole("switch", { name: "Desbloquear con Windows Hello" }) as HTMLInputElement;
    await waitFor(() => expect(quick.disabled).toBe(true));
    within(block).getByText("No disponible en este equipo");
    expect(space.unlocked).toBe(true);
    await press("Bloquear todo");
    await waitFor(() => expect([client.session.getSnapshot().status, space.unlocked]).toEqual(["locked", false]));
  }, 90_000);
});

describe("the Secret Key", () => {
  it("is turned on with the kit confirmed by its last 4 characters, and the new-phone code hides itself after a minute", async () => {
    await openAt("#/ajustes/seguridad/secret-key");
    await screen.findByRole("button", { name: "Activar Secret Key" });
    await press("Activar Secret Key");
    type("Tu contraseña maestra", PASSWORD);
    await act(async () => {
      fireEvent.submit(field("Tu contraseña maestra").closest("form")!);
    });
    await screen.findByText("Guarda tu kit de recuperación", undefined, { timeout: 60_000 });
    const tail = (await suite.run!.client.account.secretKeyText())!.tail;
    const confirm = "Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste.";
    type(confirm, tail === "AAAA" ? "BBBB" : "AAAA");
    await press("Ya lo guardé");
    await screen.findByText("Esos no son los últimos 4 caracteres de tu Secret Key.");
    // Where the passkey unlock can be turned on again, the page offers it.
    const { session } = suite.run!.client;
    vi.spyOn(session, "isBiometricAvailable").mockResolvedValue(true);
    const enable = vi.spyOn(session, "enableBiometric").mockResolvedValue(undefined as never);
    type(confirm, tail.toLowerCase());
    await press("Ya lo guardé");
    await screen.findByText("Activada", undefined, { timeout: 30_000 });
    expect((await suite.run!.client.secretKey.status()).activation).toBeNull();
    expect(screen.getByText("Vuelve a activar el desbloqueo con passkey.")).toBeTruthy();
    await press("Activar desbloqueo con passkey");
    expect(enable).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Iniciar sesión con passkey" })).toBeTruthy();

    await press("Mostrar código para un teléfono nuevo");
    type("Tu contraseña maestra", PASSWORD);
    const { scheduler } = suite.run!.client.wiring;
    const timers: { fn: () => void; ms: number }[] = [];
    const set = scheduler.set.bind(scheduler);
    vi.spyOn(scheduler, "set").mockImplementation((fn, ms) => {
      timers.push({ fn, ms });
      return set(fn, ms);
    });
    await act(async () => {
      fireEvent.submit(field("Tu contraseña maestra").closest("form")!);
    });
    const qr = await screen.findByRole("img", { name: "Código para tu teléfono nuevo" }, { timeout: 30_000 });
    expect(qr.getAttribute("width")).toBe("220");
    // The page arms its minute once the code is drawn, which can come a moment after.
    await waitFor(() => expect(timers.filter((t) => t.ms === 60_000)).toHaveLength(1));
    const hiding = timers.filter((t) => t.ms === 60_000);
    await act(async () => hiding[0]!.fn());
    expect(screen.queryByRole("img", { name: "Código para tu teléfono nuevo" })).toBeNull();
  }, 120_000);

  it("after a lost answer the page leads on: turning on again finishes the switch, and a turn-off's lost kit is issued by «Continuar»", async () => {
    const withPassword = async (action: string) => {
      await press(action);
      type("Tu contraseña maestra", PASSWORD);
      await act(async () => {
        fireEvent.submit(field("Tu contraseña maestra").closest("form")!);
      });
    };
    const seeded = await openAt("#/ajustes/seguridad/secret-key");
    const { client } = suite.run!;
    await screen.findByRole("button", { name: "Activar Secret Key" });
    // The service switches the keys and the answer never comes.
    await suite.service.dropAnswer({ method: "POST", path: "/v1/account/kdf" });
    await withPassword("Activar Secret Key");
    await screen.findByText("No pudimos completar el cambio. Revisa tu conexión e inténtalo de nuevo.", undefined, { timeout: 60_000 });
    await withPassword("Activar Secret Key");
    await screen.findByText("Guarda tu kit de recuperación", undefined, { timeout: 60_000 });
    const confirm = "Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste.";
    type(confirm, (await client.account.secretKeyText())!.tail);
    await press("Ya lo guardé");
    await screen.findByText("Activada", undefined, { timeout: 30_000 });
    expect(await client.api.prelogin(seeded.email)).toMatchObject({ kdfVersion: 2 });

    // Turned off, the new kit's answer is lost: the page offers to go on, and the kit it then shows is the account's.
    await suite.service.dropAnswer({ method: "PUT", path: "/v1/account/recovery-kit" });
    await withPassword("Desactivar Secret Key");
    await screen.findByText("No pudimos completar el cambio. Revisa tu conexión e inténtalo de nuevo.", undefined, { timeout: 60_000 });
    await screen.findByText("Guarda tu kit de recuperación");
    await press("Continuar");
    const kitConfirm = "Escribe el final de tu código para confirmar que lo guardaste.";
    await screen.findByLabelText(kitConfirm, { selector: "input" }, { timeout: 60_000 });
    const code = [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent).join("-");
    const held = suite.service.service.state.users.get(seeded.userId)!.kit!;
    expect(base64urlEncode(kitKeys(parseKitCode(code)).authPublicKey)).toBe(held.kitAuthPublicKey);
    type(kitConfirm, code.slice(-3));
    await press("Ya lo guardé");
    await screen.findByText("Desactivada", undefined, { timeout: 30_000 });
    expect([(await client.secretKey.status()).activation, (await client.account.recoveryKitStatus()).savedAt]).toEqual([null, expect.any(String)]);
  }, 180_000);
});

describe("appearance, donations and deleting the account", () => {
  it("downloads the personal data as indented JSON with its note", async () => {
    const seeded = await openAt("#/ajustes/apariencia");
    const downloads = captureDownloads();
    await screen.findByRole("button", { name: "Descargar mis datos" });
    await press("Descargar mis datos");
    await waitFor(() => expect(downloads).toHaveLength(1));
    const text = await downloads[0]!.text();
    const data = JSON.parse(text);
    expect(data.account.email).toBe(seeded.email);
    expect(data.note).toBe("Datos personales que Morvalen guarda de ti (LFPDPPP, derechos ARCO). Tus códigos están cifrados y no se incluyen.");
    expect(Number.isFinite(Date.parse(data.generatedAt))).toBe(true);
    expect(text).toContain('\n  "account": {');

    fireEvent.click(screen.getByLabelText("Medianoche"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect((screen.getByLabelText("English") as HTMLInputElement).disabled).toBe(true);
  }, 60_000);

  it("asks before checking passwords against breaches, and a cancelled question leaves it off", async () => {
    await suite.service.setConfig({ "flags.passwords.enabled": true, "flags.passwords.breachCheck.enabled": true });
    onTestFinished(() => suite.service.setConfig({}));
    await openAt("#/ajustes/apariencia", { configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }) });
    const space = suite.run!.client.wiring.slots.get<PasswordsSpace>("passwords");
    const toggle = async () => {
      const sw = await screen.findByRole("switch", { name: /^Revisar contraseñas filtradas/ });
      await waitFor(() => expect((sw as HTMLButtonElement).disabled).toBe(false));
      await act(async () => {
        fireEvent.click(sw);
      });
      return sw.getAttribute("aria-checked");
    };
    await toggle();
    let question = await screen.findByRole("alertdialog", { name: "Revisar contraseñas filtradas" });
    within(question).getByText(/primeros 5 caracteres de su huella SHA-1.+ve tu dirección IP, pero nunca tu contraseña\./);
    await act(async () => {
      fireEvent.click(within(question).getByRole("button", { name: "Cancelar" }));
    });
    // The second click asks again: the switch stayed off.
    expect([await toggle(), await space.breachCheckEnabled()]).toEqual(["false", false]);
    question = await screen.findByRole("alertdialog", { name: "Revisar contraseñas filtradas" });
    await act(async () => {
      fireEvent.click(within(question).getByRole("button", { name: "Activar" }));
    });
    await screen.findByText("Revisaremos tus contraseñas al guardarlas o generarlas");
    expect(await space.breachCheckEnabled()).toBe(true);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    // Off needs no question.
    await toggle();
    await waitFor(() => expect(screen.getByRole("switch", { name: /^Revisar contraseñas filtradas/ }).getAttribute("aria-checked")).toBe("false"));
    expect(await space.breachCheckEnabled()).toBe(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  }, 60_000);

  it("gives whole pesos only and leaves only for a secure payment page", async () => {
    await openAt("#/ajustes/apoyar");
    const { leave } = await import("./donate");
    const left: string[] = [];
    vi.spyOn(leave, "to").mockImplementation((url) => void left.push(url));
    await screen.findByText("Morvalen es independiente");
    await screen.findByRole("button", { name: "Aportar $200" });
    fireEvent.click(screen.getByLabelText("Otro monto"));
    const amount = "Monto en pesos ($50 a $20,000)";
    type(amount, "150.50");
    await press(/^Aportar/);
    expect(screen.getByText("Usa pesos enteros, sin centavos.")).toBeTruthy();
    type(amount, "1,500");
    await press("Aportar $1,500");
    await waitFor(() => expect(left).toHaveLength(1));
    expect(left[0]).toMatch(/^https:\/\/checkout\.stripe\.com\//);

    // A lying service's address is not followed: not https, or https somewhere else.
    for (const checkoutUrl of ["http://checkout.example/pay", "https://checkout.example/pay"]) {
      await suite.service.control("POST", "/__control/donations", { checkoutUrl });
      await press("Aportar $1,500");
      await screen.findByText("No pudimos abrir la página de pago. Intenta de nuevo.");
      expect(left).toHaveLength(1);
    }
    await suite.service.control("POST", "/__control/donations", { checkoutUrl: null });
  }, 60_000);

  it("deletes the account once the e-mail is typed, and lands on the welcome page", async () => {
    const seeded = await openAt("#/ajustes/eliminar-cuenta");
    const go = () => screen.getByRole("button", { name: "Eliminar mi cuenta para siempre" }) as HTMLButtonElement;
    await waitFor(() => expect((screen.getByLabelText("Escribe tu correo para confirmar") as HTMLInputElement).disabled).toBe(false));
    type("Escribe tu correo para confirmar", seeded.email.toUpperCase());
    expect(go().disabled).toBe(true);
    type("Tu contraseña maestra", "no es esta");
    expect(go().disabled).toBe(false);
    await press("Eliminar mi cuenta para siempre");
    await screen.findByText("La contraseña no coincide.");
    type("Tu contraseña maestra", PASSWORD);
    await press("Eliminar mi cuenta para siempre");
    await waitFor(() => expect(window.location.hash).toBe("#/bienvenida"), { timeout: 30_000 });
    expect(suite.run!.client.session.getSnapshot().status).toBe("signed_out");
  }, 60_000);
});

describe("deleting the account while others depend on it", () => {
  it("is blocked for the team's only owner, and refused with the vault count for a vault's only admin", async () => {
    const seeded = await openAt("#/ajustes");
    const colleague = await person(suite.service);
    const { orgId } = await team(personOf(seeded, suite.run!), [{ p: colleague, vaultRole: "manager" }]);
    await goTo("#/ajustes/eliminar-cuenta");
    const block = (await screen.findByRole("heading", { name: "Antes de borrar, resuelve esto" })).closest("section")!;
    within(block).getByText("Eres la única organizadora de Equipo (2 miembros). Si te vas, perderían acceso a la bóveda compartida.");
    expect(within(block).getByRole("link", { name: "Pasar la organización a otro miembro" }).getAttribute("href")).toBe(`#/console/${orgId}/miembros`);
    screen.getByText("Disponible cuando nadie dependa de ti.");
    expect((screen.getByLabelText("Escribe tu correo para confirmar") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByLabelText("Tu contraseña maestra", { selector: "input" }) as HTMLInputElement).disabled).toBe(true);

    // A second owner lifts the block; the team's vault still has this user as its only admin.
    await suite.run!.client.teams.setOrgRole(orgId, colleague.acct.userId, "owner");
    colleague.d.client.dispose();
    await goTo("#/ajustes");
    await goTo("#/ajustes/eliminar-cuenta");
    await waitFor(() => expect((screen.getByLabelText("Escribe tu correo para confirmar") as HTMLInputElement).disabled).toBe(false));
    expect(screen.queryByText("Antes de borrar, resuelve esto")).toBeNull();
    type("Escribe tu correo para confirmar", seeded.email);
    type("Tu contraseña maestra", PASSWORD);
    await press("Eliminar mi cuenta para siempre");
    await screen.findByText(
      "Eres la única persona con rol admin en una bóveda de tu equipo. Antes de borrar tu cuenta, dale rol de admin a otra persona en esa bóveda desde la consola del equipo.",
    );
    expect(window.location.hash).toBe("#/ajustes/eliminar-cuenta");
    expect(suite.run!.client.session.getSnapshot().status).toBe("unlocked");
  }, 90_000);
});

describe("travel mode", () => {
  it("warns when no vault is marked, turns on with the password, schedules the switch-off and cancels it", async () => {
    await openAt("#/ajustes/seguridad/modo-viaje");
    await screen.findByText("Viaja solo con lo necesario");
    await screen.findByText("se oculta");
    await press("Activar modo viaje");
    const dialog = await screen.findByRole("dialog", { name: "Ninguna bóveda está marcada" });
    expect(within(dialog).getByText("Tu cuenta se verá vacía en todos tus dispositivos mientras el modo esté activo.")).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Tu contraseña maestra", { selector: "input" }), { target: { value: "no es esta" } });
    await act(async () => {
      fireEvent.submit(within(dialog).getByLabelText("Tu contraseña maestra", { selector: "input" }).closest("form")!);
    });
    await within(dialog).findByText("La contraseña maestra no coincide.", undefined, { timeout: 30_000 });
    fireEvent.change(within(dialog).getByLabelText("Tu contraseña maestra", { selector: "input" }), { target: { value: PASSWORD } });
    await act(async () => {
      fireEvent.submit(within(dialog).getByLabelText("Tu contraseña maestra", { selector: "input" }).closest("form")!);
    });
    await screen.findByText("Modo viaje activado. Las bóvedas no marcadas se quitaron de este dispositivo.", undefined, { timeout: 30_000 });
    await screen.findByText("Modo viaje activo");

    fireEvent.click(screen.getByLabelText(/^Esperar \d+ horas$/));
    type("Tu contraseña maestra", PASSWORD);
    await press("Apagar modo viaje");
    await screen.findByText(/^Se apagará el .+\. Mientras tanto sigue activo y puedes cancelarlo\.$/, undefined, { timeout: 30_000 });
    await screen.findByText("Apagado programado");
    expect(screen.queryByLabelText(/^Esperar \d+ horas$/)).toBeNull();
    await press("Cancelar");
    await screen.findByText("Cancelaste el apagado. El modo viaje sigue activo.");
    await waitFor(() => expect(screen.queryByText("Apagado programado")).toBeNull());
  }, 90_000);

  it("lists the passwords vaults beside the codes ones, and a team's owner hands a member a one-time exit code", async () => {
    await suite.service.setConfig({ "flags.passwords.enabled": true });
    onTestFinished(() => suite.service.setConfig({}));
    const seeded = await openAt("#/ajustes", { configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }) });
    const { client } = suite.run!;
    await waitFor(() => expect(client.wiring.slots.get<PasswordsSpace>("passwords").flags().enabled).toBe(true));
    await act(async () => {
      await client.wiring.slots.get<PasswordsSpace>("passwords").setupCombined({ warningAccepted: true });
    });
    const colleague = await person(suite.service);
    await team(personOf(seeded, suite.run!), [{ p: colleague }]);
    await goTo("#/ajustes/seguridad/modo-viaje");
    await screen.findByRole("list", { name: "Bóvedas" });
    const listed = () => within(screen.getByRole("list", { name: "Bóvedas" })).getAllByRole("listitem").map((r) => r.textContent);
    // Codes vaults in the directory's order, then the passwords ones.
    await waitFor(() => expect(listed()).toHaveLength(3));
    expect(listed().slice(0, 2).sort()).toEqual(["Clientesse oculta", "Códigos personalesse oculta"]);
    expect(listed()[2]).toBe("Contraseñas personalesse oculta");

    const card = (await screen.findByRole("heading", { name: "Códigos de salida del equipo" })).closest("section")!;
    await act(async () => {
      fireEvent.click(within(card).getByRole("button", { name: /^Persona/ }));
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("option", { name: colleague.acct.email }));
    });
    fireEvent.change(within(card).getByLabelText("Tu contraseña maestra", { selector: "input" }), { target: { value: PASSWORD } });
    await press("Generar código");
    const issued = await within(card).findByText((_, el) => el?.classList.contains("mv-notice__text") === true);
    const [, code] = /^([0-9A-F]{20})\. Solo se muestra ahora\. Dáselo por un canal seguro: caduca el .+\.$/.exec(issued.textContent ?? "") ?? [];
    expect(code).toBeTruthy();
    expect((within(card).getByLabelText("Tu contraseña maestra", { selector: "input" }) as HTMLInputElement).value).toBe("");

    // The member, travelling, turns it off at once with that code; a second use fails.
    const api = colleague.d.client.api;
    const out = () => api.request("POST", "/v1/account/travel-mode/disable", { body: { method: "exit-code", code } });
    try {
      await api.request("POST", "/v1/account/travel-mode/enable", { body: { clientProtocol: 1 } });
      expect(await out()).toEqual({ active: false });
      await api.request("POST", "/v1/account/travel-mode/enable", { body: { clientProtocol: 1 } });
      await expect(out()).rejects.toMatchObject({ code: "TRAVEL_PROOF_INVALID" });
    } finally {
      colleague.d.client.dispose();
    }
  }, 90_000);
});
