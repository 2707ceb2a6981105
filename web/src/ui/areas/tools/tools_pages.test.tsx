// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The tools pages in the app's window, over the real desktop client and the local service.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { createConfigVerifier } from "../../../sdk/platform/config_verifier";
import { device, PASSWORD, type TestAccount } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, goTo, newDisk, seedAccount, startDesktop, type DesktopRun } from "../desktop/desktop_fixture";
import { getSpacePrefs, resetSpacePrefsCache } from "../passwords/space_prefs";
import { envImportRows } from "../../../sdk/transfer";
import { pythonZips, sampleOnePux } from "../../../sdk/transfer/fixtures/onepux_archive";
import { sealExportFile } from "../../../sdk/codes/export_file";

const suite = desktopSuite();
beforeAll(async () => {
  await suite.service.setConfig({ "flags.passwords.enabled": true, "flags.passwords.breachCheck.enabled": true, "flags.maskedEmail.enabled": true });
});
afterEach(() => resetSpacePrefsCache());

const spaceOf = (r: DesktopRun) => r.client.wiring.slots.get<PasswordsSpace>("passwords");
// Pages disable their buttons while a step and its reload run; a click then would be lost.
const press = async (name: string | RegExp, within_: HTMLElement = document.body) => {
  const button = within(within_).getByRole("button", { name }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  await act(async () => {
    fireEvent.click(button);
  });
};
const radio = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("radio", { name }));
  });
};
const go = goTo;

/**
 * An unlocked account with its passwords space open in combined mode, the window on `hash`; while
 * `net.offline` is true the window's requests fail as if the network were down.
 */
async function openAt(hash: string, options: { space?: boolean; net?: { offline: boolean } } = {}): Promise<DesktopRun & { account: TestAccount }> {
  const disk = newDisk();
  const idb = new IDBFactory();
  const account = await seedAccount(suite.service, disk, idb);
  const net = options.net;
  // The test service signs its configuration with its own key.
  const adapters = {
    configVerifier: createConfigVerifier({ pinnedKeys: [suite.service.configKey] }),
    ...(net ? { fetch: (input: RequestInfo | URL, init?: RequestInit) => (net.offline ? Promise.reject(new TypeError("fetch failed")) : fetch(input, init)) } : {}),
  };
  const run = Object.assign(await startDesktop(suite.service, desktopShell(disk), idb, "#/codigos", adapters), { account });
  suite.run = run;
  await act(async () => {
    await run.client.platform.refresh();
    await run.client.session.unlockWithPassword(PASSWORD);
    if (options.space !== false) await spaceOf(run).setupCombined({ warningAccepted: true });
  });
  await go(hash);
  return run;
}

describe("the generator", () => {
  it("draws from the options, refuses an impossible set, remembers the mode and keeps copied values", async () => {
    const run = await openAt("#/herramientas/generador");
    await screen.findByRole("heading", { name: "Generador" });
    // Defaults: 20 characters of all four kinds.
    expect(await screen.findByText("Muy fuerte · ~131 bits")).toBeTruthy();
    for (const kind of ["Mayúsculas (A–Z)", "Minúsculas (a–z)", "Números (0–9)", "Símbolos (#!%)"]) {
      await act(async () => {
        fireEvent.click(screen.getByLabelText(kind));
      });
    }
    expect(screen.getByText("Elige al menos un tipo de carácter.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Copiar" }) as HTMLButtonElement).disabled).toBe(true);

    await radio("Frase");
    expect(getSpacePrefs().generatorMode).toBe("passphrase");
    expect(screen.getByText("Con 8 palabras, mucho más.")).toBeTruthy();
    const words = screen.getByLabelText("Número de palabras");
    await act(async () => {
      fireEvent.change(words, { target: { value: "10" } });
    });
    expect(screen.queryByText(/palabras, mucho más/)).toBeNull();

    await radio("PIN");
    expect(getSpacePrefs().generatorMode).toBe("passphrase");
    expect(screen.getByText(/^Un PIN sirve donde hay pocos intentos/)).toBeTruthy();
    expect(screen.getByText(/· 1 millón de combinaciones$/)).toBeTruthy();
    const pin = document.querySelector(".tl-result__value")!.textContent!;
    expect(pin).toMatch(/^\d{6}$/);

    expect(await screen.findByText("Aún no hay nada aquí")).toBeTruthy();
    await press("Copiar");
    const recents = await screen.findByRole("list", { name: "Recientes en este dispositivo" });
    expect(within(recents).queryByText(pin)).toBeNull();
    await press("Mostrar", recents);
    expect(recents.textContent).toContain(pin);
    expect((await run.client.wiring.slots.get<{ list(): Promise<{ entries: { value: string }[] }> }>("generatorRecents").list()).entries.map((e) => e.value)).toEqual([pin]);
    await press("Borrar recientes");
    expect(await screen.findByText("Aún no hay nada aquí")).toBeTruthy();

    // A new window starts on the remembered mode.
    await go("#/herramientas");
    resetSpacePrefsCache();
    await go("#/herramientas/generador");
    await waitFor(() => expect((screen.getByRole("radio", { name: "Frase" }) as HTMLElement).getAttribute("aria-checked")).toBe("true"));
  });
});

describe("password health", () => {
  it("scores the logins, lists each problem, ignores and restores, and checks breaches by prefix", async () => {
    const run = await openAt("#/herramientas");
    const space = spaceOf(run);
    const personal = space.personalVaultId();
    await act(async () => {
      await space.createLogin(personal, { title: "Banco", password: "Tr0mbón-azul-del-norte", urls: [{ url: "https://banco.example/entrar", match: "base-domain" }] });
      await space.createLogin(personal, { title: "Correo", password: "Tr0mbón-azul-del-norte" });
      await space.createLogin(personal, { title: "Foro", password: "hola123" });
      await space.createLogin(personal, { title: "Git", password: "q8#Lm2!vZr4@Tx9&Wp", urls: [{ url: "https://github.com/login", match: "base-domain" }] });
      await space.setBreachCheck(true);
    });
    await go("#/herramientas/salud");
    await screen.findByRole("heading", { name: "Salud de contraseñas" });
    expect(await screen.findByText("Cambia primero las repetidas: si una se filtra, abre varias cuentas a la vez.")).toBeTruthy();
    const list = () => screen.getByRole("list");

    await radio("Reutilizadas");
    expect(within(list()).getAllByText("Repetida en 2 sitios")).toHaveLength(2);
    // A login with a web address is changed on its site; one without opens the login.
    const banco = within(list()).getByText("Banco").closest("li")!;
    expect(within(banco).getByRole("link", { name: "Cambiar" }).getAttribute("href")).toBe("https://banco.example/entrar");
    const correo = within(list()).getByText("Correo").closest("li")!;
    expect(within(correo).getByRole("link", { name: "Cambiar" }).getAttribute("href")).toMatch(/^#\/contrasenas\/item\//);
    await press("Ignorar", correo);
    expect(await screen.findByText("Ignoramos Correo en Salud")).toBeTruthy();

    await radio("Sin 2FA disponible");
    expect(within(list()).getByText("github.com ofrece 2FA")).toBeTruthy();
    expect(within(list()).getByRole("link", { name: "Agregar código" })).toBeTruthy();
    expect(within(list()).queryByRole("button", { name: "Ignorar" })).toBeNull();

    await radio("Ignoradas");
    const ignored = within(list()).getByText("Correo").closest("li")!;
    expect(within(ignored).getByText(/^Ignorada desde el /)).toBeTruthy();
    await press("Dejar de ignorar", ignored);
    expect(await screen.findByText("Correo vuelve a contar en Salud")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("list")).toBeNull());

    await radio("Filtradas");
    expect(screen.getByText("Aún no revisas filtraciones")).toBeTruthy();
    await press("Revisar filtraciones");
    expect(await screen.findByText("Apareció en 35000 filtraciones")).toBeTruthy();
    expect(screen.getByText(/^Revisado hoy a las \d\d:\d\d$/)).toBeTruthy();
    expect(screen.getByText("Cambia primero las filtradas: ya circulan en internet.")).toBeTruthy();
    // Only 5-character prefixes reached the range API.
    const seen = (await suite.service.control("GET", "/__control/outside")) as { rangeRequests: { path: string }[] };
    expect(seen.rangeRequests.length).toBeGreaterThan(0);
    for (const r of seen.rangeRequests) expect(r.path).toMatch(/\/range\/[0-9A-F]{5}$/);

    // A range answer that never comes: "Cancelar" stops the check and nothing is reported.
    await suite.service.control("POST", "/__control/outside", { rangeMode: "timeout", forget: true });
    try {
      await act(async () => {
        await space.createLogin(personal, { title: "Nube", password: "otra-clave-sin-revisar-7781" });
      });
      await press("Revisar filtraciones");
      await screen.findByText(/^Revisando filtraciones… \d+ de \d+$/, { selector: "[role=status]" });
      await waitFor(async () => expect(((await suite.service.control("GET", "/__control/outside")) as { rangeRequests: unknown[] }).rangeRequests).toHaveLength(1));
      await press("Cancelar");
      await screen.findByRole("button", { name: "Revisar filtraciones" });
      expect(screen.queryByText(/^Revisando filtraciones…/)).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getAllByText(/^Apareció en \d+ filtraciones$/)).toHaveLength(1);
    } finally {
      await suite.service.control("POST", "/__control/outside", { rangeMode: "honest" });
    }

    // With the check off, the tab says where to turn it on and leads there.
    await act(async () => space.setBreachCheck(false));
    await go("#/herramientas");
    await go("#/herramientas/salud");
    await radio("Filtradas");
    const place = await screen.findByRole("link", { name: "Apariencia y privacidad" });
    expect(place.closest("p")!.textContent).toBe("Activa «Revisar contraseñas filtradas» en Apariencia y privacidad.");
    fireEvent.click(place);
    await waitFor(() => expect(window.location.hash).toBe("#/ajustes/apariencia"));
    await screen.findByRole("switch", { name: /Revisar contraseñas filtradas/ });
  });
});

const dropOn = async (files: File[]) => {
  const zone = screen.getByText("Suelta tu archivo aquí").closest(".tl-drop")!;
  await act(async () => {
    fireEvent.drop(zone, { dataTransfer: { files } });
  });
};
const file = (name: string, text = "{}") => new File([text], name);

describe("the tools home and the import hub", () => {
  it("hands a recognised file to its import page and asks about an ambiguous one", async () => {
    const run = await openAt("#/herramientas");
    await act(async () => {
      await spaceOf(run).createLogin(spaceOf(run).personalVaultId(), { title: "Foro", password: "hola123" });
    });
    await go("#/herramientas/generador");
    await go("#/herramientas");
    await screen.findByRole("heading", { name: "Herramientas" });
    await waitFor(() => expect(screen.getByRole("list", { name: "Cuidar tus contraseñas" }).textContent).toContain("1 por revisar"));
    expect(screen.getByText("Desde 1Password, Google, Authy, CSV o .env. Códigos y contraseñas en la misma pantalla.")).toBeTruthy();
    expect(screen.getByRole("list", { name: "Mover y mantener tus datos" }).textContent).toMatch(/Todo al día|por subir/);

    await go("#/herramientas/importar-exportar");
    await screen.findByText("Suelta tu archivo aquí");
    await dropOn([file("aegis.json")]);
    expect(screen.getByText("¿Qué contiene el archivo?")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(expect.arrayContaining(["Aegis", "Bitwarden (códigos)", "Ente Auth"]));
    await press("Aegis");
    // The Aegis page took the file: it names it instead of asking for one.
    await screen.findByRole("heading", { name: "Importar de Aegis" });
    expect(await screen.findByText("aegis.json")).toBeTruthy();

    await go("#/herramientas/importar-exportar");
    await dropOn([file("Chrome Passwords.csv", "name,url,username,password\n")]);
    await waitFor(() => expect(window.location.hash).toBe("#/herramientas/importar-exportar/contrasenas"));
    // The import page took the handed file and read it as Chrome's.
    expect(await screen.findByText("Formato: Chrome / Edge")).toBeTruthy();

    await go("#/herramientas/importar-exportar");
    await dropOn([file("foto.png")]);
    expect(screen.getByText("No reconocimos ese archivo. Elige de dónde vienes en la lista.")).toBeTruthy();
    await go("#/herramientas/importar-exportar?pestana=exportar");
    expect(await screen.findByText("Copia de tus contraseñas")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Sacar una copia" }).getAttribute("aria-checked")).toBe("true");
  });

  it("without the passwords space shows only the data tools and refuses passwords files", async () => {
    await suite.service.setConfig({ "flags.passwords.enabled": false });
    try {
      await openAt("#/herramientas", { space: false });
      await screen.findByRole("heading", { name: "Herramientas" });
      expect(screen.queryByText("Cuidar tus contraseñas")).toBeNull();
      expect(screen.getByText("Desde Google, Authy, Aegis, 2FAS y más. También tu copia cifrada.")).toBeTruthy();
      await go("#/herramientas/importar-exportar");
      await screen.findByText("Suelta tu archivo aquí");
      expect(screen.queryByText("Archivo .env")).toBeNull();
      await dropOn([file("export.1pux")]);
      expect(screen.getByText("Contraseñas no está disponible en tu cuenta.")).toBeTruthy();
      await dropOn([file("copia.tavimoro")]);
      expect(screen.getByRole("button", { name: "Son códigos" })).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Son contraseñas" })).toBeNull();
      await go("#/herramientas/importar-exportar?pestana=exportar");
      expect(await screen.findByText("Copia de tus códigos")).toBeTruthy();
      expect(screen.queryByText("Copia de tus contraseñas")).toBeNull();
    } finally {
      await suite.service.setConfig({ "flags.passwords.enabled": true, "flags.passwords.breachCheck.enabled": true, "flags.maskedEmail.enabled": true });
    }
  });
});

describe("the sync status", () => {
  it("shows nothing pending, explains an integrity alert and clears it with the code list's banner", async () => {
    const run = await openAt("#/herramientas/estado#integridad", { space: false });
    await screen.findByRole("heading", { name: "Estado de sincronización" });
    expect(await screen.findByText("Todo correcto")).toBeTruthy();
    expect(screen.getByText("No hay cambios por subir. Todo lo de este dispositivo ya está cifrado en el servidor.")).toBeTruthy();
    const personal = (await run.client.vaults.personalVaultId())!;
    let itemId = "";
    await act(async () => {
      ({ itemId } = await run.client.vaults.createItem(personal, { issuer: "GitHub", account: "ana", secret: new Uint8Array(10).fill(7) }));
      // As the sync engine records a version older than the one this device holds.
      await run.client.wiring.store.putAlert({ id: "a1", at: new Date().toISOString(), kind: "rollback", vaultId: personal, itemId, detail: null });
      await run.client.wiring.store.putAlert({ id: "a2", at: new Date().toISOString(), kind: "manifest_gap", vaultId: personal, itemId: null, detail: null });
    });
    await go("#/codigos");
    expect(await screen.findByText("Detectamos datos alterados o antiguos")).toBeTruthy();
    await go("#/herramientas/estado#integridad");
    await screen.findByText("2 alertas");
    expect(screen.getByText(/Recibimos 2 cambios con una firma que no coincide/)).toBeTruthy();
    expect(screen.getByText("Ítems afectados").nextElementSibling!.textContent).toMatch(/^GitHub, Bóveda /);
    expect(screen.getByText("Respaldo viejo restaurado o servidor manipulado")).toBeTruthy();
    expect(screen.getByRole("link", { name: "Revisar mis dispositivos" }).getAttribute("href")).toBe("#/ajustes/dispositivos");
    await press("Entendido, mantener lo actual");
    expect(await screen.findByText("Todo correcto")).toBeTruthy();
    expect(await run.client.alerts()).toEqual([]);
    await go("#/codigos");
    await screen.findByText("GitHub");
    expect(screen.queryByText("Detectamos datos alterados o antiguos")).toBeNull();
  });
});

describe("sync conflicts", () => {
  it("keeps the later of two offline edits, shows the other and restores it", async () => {
    const net = { offline: false };
    const run = await openAt("#/herramientas", { space: false, net });
    const personal = (await run.client.vaults.personalVaultId())!;
    let ref = { vaultId: personal, itemId: "" };
    await act(async () => {
      ref = { vaultId: personal, itemId: (await run.client.vaults.createItem(personal, { issuer: "GitHub", account: "ana", secret: new Uint8Array(10).fill(7) })).itemId };
      await run.client.sync.syncNow();
    });
    // The same account's phone edits the code while this window is off the network, which edits it after.
    const phone = await device(suite.service, run.account);
    try {
      await phone.sync.syncNow();
      net.offline = true;
      await phone.client.vaults.updateItem(ref, { account: "ana-telefono" });
      await phone.sync.syncNow();
      await act(async () => {
        await run.client.vaults.updateItem(ref, { account: "ana-portatil" });
      });
      net.offline = false;
      // Back online the window sends what waited, whatever the retry timer of the failed attempt says.
      await act(async () => {
        await run.client.sync.flush({ force: true });
      });
    } finally {
      phone.client.dispose();
    }
    await go("#/herramientas/estado#conflictos");
    const section = (await screen.findByRole("heading", { name: /^Conflictos/ })).closest("section")!;
    await within(section).findByText("1 por revisar");
    const row = within(within(section).getByRole("list", { name: "Conflictos" })).getByRole("listitem");
    // The kept side is the window's own list, which catches up with the sent write.
    await within(row).findByText("GitHub · ana-portatil");
    within(row).getByText(/^Se quedó: Cuenta «ana-portatil» · Descartada: Cuenta «ana-telefono» · .+ · se borra en 30 días$/);
    await press("Restaurar descartada", row);
    await waitFor(() => expect(within(section).queryByRole("list")).toBeNull());
    expect(within(section).queryByText("1 por revisar")).toBeNull();
    expect((await run.client.vaults.getItem(ref))?.item.account).toBe("ana-telefono");
  });
});

describe("masked e-mail", () => {
  it("lists the relay's addresses, pauses and deletes one, and connects and disconnects Fastmail", async () => {
    await suite.service.control("POST", "/__control/outside", { fastmailTokens: [{ token: "fm-token-full", access: "full" }] });
    const run = await openAt("#/herramientas");
    const masked = spaceOf(run).maskedEmail;
    let first = "";
    await act(async () => {
      await masked.acceptNotice();
      first = (await masked.create()).email;
      await masked.create();
    });
    await go("#/herramientas/correos-enmascarados");
    const list = await screen.findByRole("list", { name: "Tus correos · 2" });
    expect(screen.getByText(/^2 de \d+ activos\./)).toBeTruthy();
    const row = within(list).getByText(first).closest("li")!;
    await act(async () => {
      fireEvent.click(within(row).getByRole("switch", { name: "Recibe correo" }));
    });
    await waitFor(async () => expect((await masked.list()).addresses.find((a) => a.email === first)?.status).toBe("paused"));
    await screen.findByText(/^1 de \d+ activos\./);

    await press("Opciones", within(list).getByText(first).closest("li")!);
    await act(async () => {
      fireEvent.click(screen.getByRole("menuitem", { name: "Eliminar" }));
    });
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText(`${first} dejará de recibir correos para siempre y no se podrá recuperar.`)).toBeTruthy();
    await press("Eliminar", dialog);
    expect(await screen.findByText("Correo eliminado")).toBeTruthy();
    await screen.findByRole("list", { name: "Tus correos · 1" });

    const token = await screen.findByLabelText("Token de API de Fastmail");
    await act(async () => {
      fireEvent.change(token, { target: { value: "fm-token-full" } });
    });
    await press("Conectar Fastmail");
    expect(await screen.findByText("Fastmail conectado")).toBeTruthy();
    expect(await screen.findByText("Conectado")).toBeTruthy();
    await radio("Fastmail");
    await waitFor(async () => expect(await masked.provider()).toBe("fastmail"));
    await press("Desconectar Fastmail");
    expect(await screen.findByText("Fastmail desconectado")).toBeTruthy();
    expect(await masked.provider()).toBe("morvalen");
  });
});

describe("another device", () => {
  it("refuses foreign and new-phone codes without asking the service, and shows the new device's own six digits", async () => {
    const run = await openAt("#/herramientas/otro-dispositivo", { space: false });
    await screen.findByRole("heading", { name: "Configurar otro dispositivo" });
    const paste = async (text: string) => {
      await act(async () => {
        fireEvent.change(screen.getByLabelText("¿Sin cámara? Pega el texto del código"), { target: { value: text } });
      });
      await press("Continuar");
    };
    const asked = async () => {
      const { hits } = await suite.service.control<{ hits: Record<string, number> }>("GET", "/__control/hits");
      return Object.entries(hits).reduce((n, [key, count]) => (key.startsWith("GET /v1/device-setup") ? n + count : n), 0);
    };
    const before = await asked();
    await paste("otpauth://totp/GitHub:ana?secret=JBSWY3DPEHPK3PXP");
    expect(await screen.findByText("Ese código no es de Morvalen. Escanea el que muestra tu otro dispositivo.")).toBeTruthy();
    await paste("morvalen://setup?v=1&e=ana%40example.com&sk=A3-ABCDEF");
    expect(await screen.findByText("Ese código es para un teléfono nuevo: escanéalo desde la pantalla de inicio de sesión de ese teléfono.")).toBeTruthy();
    expect(await asked()).toBe(before);

    const newcomer = await device(suite.service, null);
    try {
      const setup = await newcomer.client.deviceSetup.start("desktop");
      await paste(setup.qr);
      expect(await screen.findByText("App de escritorio")).toBeTruthy();
      expect(screen.getByText(`${setup.code.slice(0, 3)} ${setup.code.slice(3)}`)).toBeTruthy();
      expect(screen.getByText("El código vence en 10 minutos y solo sirve una vez.")).toBeTruthy();
      expect(screen.getByText("¿Ves los mismos 6 números en la otra pantalla?")).toBeTruthy();
      expect(screen.getByText("Solo continúa si tú estás configurando ese dispositivo ahora mismo.")).toBeTruthy();
      // This device was never given the Secret Key, so it has nothing to send.
      await press("Sí, coinciden");
      expect(await screen.findByText("Este dispositivo no tiene tu Secret Key. Desbloquea con ella primero.")).toBeTruthy();
      await press("No coinciden");
      expect(await screen.findByText("Escanear el código")).toBeTruthy();
      await setup.cancel();
    } finally {
      newcomer.client.dispose();
    }
    void run;
  });
});

/** What the page handed to the browser as downloads, by file name. */
function captureDownloads(): { name: string; blob: Blob }[] {
  const saved: { name: string; blob: Blob }[] = [];
  let last: Blob | null = null;
  vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
    last = b as Blob;
    return "blob:local/1";
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    if (!this.download || !last) throw new Error(`unexpected click on ${this.href}`);
    saved.push({ name: this.download, blob: last });
  });
  return saved;
}

const typeInto = async (label: string | RegExp, value: string) => {
  await act(async () => {
    fireEvent.change(screen.getByLabelText(label), { target: { value } });
  });
};
const pick = async (select: RegExp, option: string) => {
  await press(select);
  await act(async () => {
    fireEvent.click(screen.getByRole("option", { name: option }));
  });
};
const chooseFile = async (f: File) => {
  await act(async () => {
    fireEvent.change(screen.getByLabelText("Elegir archivo", { selector: "input" }), { target: { files: [f] } });
  });
};
const titles = (space: PasswordsSpace) =>
  space
    .listLogins({ mobile: true })
    .map((e) => space.getLogin(e.vaultId, e.itemId)!.login.title)
    .sort();

describe("password import and export", () => {
  afterEach(() => vi.restoreAllMocks());

  it("maps the columns of an unknown CSV, previews it with the login already saved left out, and imports the rest", async () => {
    const run = await openAt("#/herramientas/importar-exportar");
    const space = spaceOf(run);
    const personal = space.personalVaultId();
    await act(async () => {
      await space.createLogin(personal, { title: "Foro", username: "ana", password: "vieja", urls: [{ url: "https://foro.example", match: "base-domain" }] });
    });
    await screen.findByText("Suelta tu archivo aquí");
    const csv = "Sitio,Cuenta,Clave,Comentario\r\nhttps://foro.example,ana,nueva1,\r\nhttp://banco.example,luis,Clave-2,\"línea 1\nlínea 2\"\r\n";
    await dropOn([file("mis datos.csv", csv)]);
    expect(await screen.findByText("No reconocimos el formato. Dinos qué columna es cada dato.")).toBeTruthy();
    await pick(/Sitio/, "Sitio (URL)");
    await pick(/Cuenta/, "Usuario");
    await pick(/Clave/, "Contraseña");
    await pick(/Comentario/, "Notas");
    await press("Ver vista previa");

    expect(await screen.findByText("Formato: CSV genérico")).toBeTruthy();
    expect(screen.getByText("1 para importar")).toBeTruthy();
    const existing = screen.getByRole("checkbox", { name: /foro\.example/ }) as HTMLInputElement;
    expect(existing.checked).toBe(false);
    expect(existing.closest("li")!.textContent).toContain("Ya existe");
    expect(screen.getByRole("checkbox", { name: /banco\.example/ }).closest("li")!.textContent).toContain("http: no se rellenará");
    await press("Importar 1 contraseña");

    expect(await screen.findByText("Importamos 1 contraseña")).toBeTruthy();
    expect(screen.getByText("Borra el archivo exportado (.csv o .1pux) de tu computadora y de la papelera: tiene tus contraseñas sin cifrar.")).toBeTruthy();
    const banco = space.listLogins().map((e) => space.getLogin(e.vaultId, e.itemId)!.login).find((r) => r.title === "banco.example")!;
    expect([banco.username, banco.password, banco.notes]).toEqual(["luis", "Clave-2", "línea 1\nlínea 2"]);
    expect(titles(space)).toEqual(["Foro", "banco.example"]);
    await press("Ver mis contraseñas");
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
  });

  it("imports a .1pux with its code linked in Códigos; a CSV's codes go inside the login or stay out as chosen", async () => {
    const run = await openAt("#/herramientas/importar-exportar/contrasenas");
    const space = spaceOf(run);
    const [archive] = pythonZips([sampleOnePux()]);
    await screen.findByLabelText("Elegir archivo", { selector: "input" });
    await chooseFile(new File([new Uint8Array(archive!)], "1PasswordExport.1pux"));
    expect(await screen.findByText("Formato: 1Password (.1pux)")).toBeTruthy();
    const choices = screen.getByRole("radiogroup", { name: "Códigos de verificación" });
    expect((within(choices).getByRole("radio", { name: /^Guardarlos en Códigos y vincularlos/ }) as HTMLInputElement).checked).toBe(true);
    await press(/^Importar \d+ contraseñas$/);
    expect(await screen.findByText(/^Importamos \d+ contraseñas$/, undefined, { timeout: 30_000 })).toBeTruthy();
    const login = (title: string) => space.listLogins().map((e) => space.getLogin(e.vaultId, e.itemId)!.login).find((l) => l.title === title)!;
    const linked = login("GitHub").totp as { mode: string; vaultId: string; itemId: string };
    expect(linked.mode).toBe("linked");
    expect((await run.client.vaults.getItem(linked))?.item.secret).toEqual(new Uint8Array([0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef]));

    const csv = (title: string) =>
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n" +
      `,,login,${title},,,,https://mail.example,${title.length},clave-1,otpauth://totp/Correo:ana?secret=JBSWY3DPEHPK3PXP&issuer=Correo\n`;
    for (const [choice, title, totp] of [
      ["Guardarlos dentro del login", "Correo dentro", { mode: "embedded", uri: "otpauth://totp/Correo:ana?secret=JBSWY3DPEHPK3PXP&issuer=Correo" }],
      ["No importarlos", "Correo sin código", null],
    ] as const) {
      await go("#/herramientas");
      await go("#/herramientas/importar-exportar/contrasenas");
      await screen.findByLabelText("Elegir archivo", { selector: "input" });
      await chooseFile(new File([csv(title)], "bitwarden.csv"));
      await screen.findByText("1 para importar");
      await radio(choice);
      await press("Importar 1 contraseña");
      await screen.findByText("Importamos 1 contraseña");
      expect([title, login(title).totp ?? null]).toEqual([title, totp]);
    }
  }, 90_000);

  it("refuses a file that is not UTF-8 or too large before reading it; a broken record and a refused write are each named by their line", async () => {
    const run = await openAt("#/herramientas/importar-exportar/contrasenas");
    const space = spaceOf(run);
    await screen.findByLabelText("Elegir archivo", { selector: "input" });
    // Saved in Latin-1: "contraseña" would come out as "contrase\uFFFDa".
    const latin1 = new Uint8Array([..."name,url,username,password\nBanco,https://b.example,ana,contrase"].map((c) => c.charCodeAt(0)).concat([0xf1, 0x61, 0x0a]));
    await chooseFile(new File([latin1], "Chrome Passwords.csv"));
    expect(await screen.findByText("Este CSV no está en UTF-8: si lo leyéramos así, cambiarían las letras de tus contraseñas. Guárdalo como «CSV UTF-8» y vuelve a elegirlo.")).toBeTruthy();
    expect(screen.queryByText(/para importar/)).toBeNull();
    const big = new File(["x"], "grande.csv");
    Object.defineProperty(big, "size", { value: 200 * 1024 * 1024 });
    const read = vi.spyOn(big, "arrayBuffer");
    await chooseFile(big);
    expect(await screen.findByText("grande.csv pesa más de 50 MB.")).toBeTruthy();
    expect(read).not.toHaveBeenCalled();

    // Line 2's quote closes in the middle of its field, line 4's never closes: both are named and the rest is read.
    const csv = 'name,url,username,password\nUno,https://uno.example,ana,"clave "1"\nDos,https://dos.example,bea,clave-2\n"Tres,https://tres.example,cruz,clave-3\nCuatro,https://cuatro.example,dani,clave-4\n';
    await chooseFile(new File([csv], "Chrome Passwords.csv"));
    expect(await screen.findByText("2 para importar · 2 filas no se importan")).toBeTruthy();
    expect(within(screen.getByRole("list", { name: "2 filas no se importan" })).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Fila 2: no se puede leer", "Fila 4: no se puede leer"]);
    // The service refuses the first write for room.
    await suite.service.control("POST", `/__control/vaults/${space.personalVaultId()}/reject`, { status: "limit_reached", times: 1 });
    await press("Importar 2 contraseñas");
    expect(await screen.findByText("Importamos 1 contraseña")).toBeTruthy();
    expect(screen.getByText("1 no se pudo guardar.")).toBeTruthy();
    expect(within(screen.getByRole("list", { name: "1 no se pudo guardar." })).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["Fila 3: la bóveda llegó a su límite de elementos"]);
    expect(titles(space)).toEqual(["Cuatro"]);
  });

  it("names what is wrong with an encrypted file other than its password", async () => {
    const run = await openAt("#/herramientas/importar-exportar/contrasenas");
    const space = spaceOf(run);
    await screen.findByLabelText("Elegir archivo", { selector: "input" });
    const codesExport = await sealExportFile({ schema: 2, folders: [], items: [] }, "archivo-largo-1");
    for (const [bytes, text] of [
      [codesExport.bytes, "Es una exportación de Códigos, no de Contraseñas: impórtala desde Códigos."],
      [new TextEncoder().encode('{"format":"otra-cosa","version":1}'), "Este archivo no tiene el formato esperado."],
    ] as const) {
      await chooseFile(new File([new Uint8Array(bytes)], "copia.tavimoro"));
      await typeInto("Contraseña del archivo", "archivo-largo-1");
      await press("Importar");
      expect(await screen.findByText(text)).toBeTruthy();
    }
    expect(titles(space)).toEqual([]);
  });

  it("says new folders will be private for a team vault whose new folders are, and not for the personal vault or a team vault whose folders are shared", async () => {
    const run = await openAt("#/herramientas");
    const space = spaceOf(run);
    let privateFirst = "";
    await act(async () => {
      const { orgId } = await run.client.teams.create("Equipo");
      privateFirst = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves privadas", newFoldersPrivate: true });
      await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves abiertas", newFoldersPrivate: false });
    });
    const note = "Las carpetas nuevas serán privadas: las verán tú y los administradores.";
    const withGroups =
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n" +
      ",,login,Sin grupo,,,0,https://raiz.example,ana,clave-1,\n" +
      "Bancos,,login,Banorte,,,0,https://banorte.example,ana,clave-2,\n";
    const previewIn = async (vault: string | null) => {
      await go("#/herramientas");
      await go("#/herramientas/importar-exportar/contrasenas");
      await screen.findByLabelText("Elegir archivo", { selector: "input" });
      if (vault) await pick(/Guardar en/, vault);
      await chooseFile(new File([withGroups], "bitwarden.csv"));
      await screen.findByText("2 para importar");
    };
    for (const vault of [null, "Claves abiertas"]) {
      await previewIn(vault);
      expect([vault, screen.queryByText(note)]).toEqual([vault, null]);
    }
    await previewIn("Claves privadas");
    expect(screen.getByText(note)).toBeTruthy();
    // Without a group in the rows there is no folder to make, and no note.
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: /Banorte/ }));
    });
    expect(screen.queryByText(note)).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: /Banorte/ }));
    });
    await press("Importar 2 contraseñas");
    expect(await screen.findByText("Importamos 2 contraseñas")).toBeTruthy();
    expect(screen.queryByText(/no se pudo guardar/)).toBeNull();
    const folder = space.listVaults().find((v) => v.parentVaultId === privateFirst);
    expect([folder?.name, space.listLogins({ vaultId: folder?.vaultId }).map((e) => e.login.title)]).toEqual(["Bancos", ["Banorte"]]);
  }, 90_000);

  it("names each login of an encrypted file that was not saved, with its place in the file and why, and keeps the others", async () => {
    const run = await openAt("#/herramientas/importar-exportar/contrasenas");
    const space = spaceOf(run);
    await screen.findByLabelText("Elegir archivo", { selector: "input" });
    const login = (title: string) => ({ title, type: "login", schema: 1, username: "ana", password: `clave ${title}`, urls: [], notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: null, folderId: null, tags: [], favorite: false, mobileOnly: false, reprompt: false, icon: null, androidApps: [], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", deviceId: "otro", folderPath: [] });
    const file = await sealExportFile({ schema: 3, logins: [login("Uno"), { title: 5 }, login("Tres"), login("Cuatro")] }, "archivo-largo-1");
    // The service refuses the first write for room.
    await suite.service.control("POST", `/__control/vaults/${space.personalVaultId()}/reject`, { status: "limit_reached", times: 1 });
    await chooseFile(new File([new Uint8Array(file.bytes)], "copia.tavimoro"));
    await typeInto("Contraseña del archivo", "archivo-largo-1");
    await press("Importar");
    expect(await screen.findByText("Importamos 2 contraseñas")).toBeTruthy();
    expect(screen.getByText("2 no se pudieron guardar.")).toBeTruthy();
    const rows = within(screen.getByRole("list", { name: "2 no se pudieron guardar." })).getAllByRole("listitem").map((li) => li.textContent);
    expect(rows[0]).toBe("Fila 1: la bóveda llegó a su límite de elementos");
    expect(rows[1]).toBe("Fila 2: tiene datos que no son válidos");
    expect(titles(space)).toEqual(["Cuatro", "Tres"]);
  });

  it("shows a large file's rows over a few frames, the first ones at once", async () => {
    await openAt("#/herramientas/importar-exportar/contrasenas");
    await screen.findByLabelText("Elegir archivo", { selector: "input" });
    // Frames come when the test says.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    const lines = Array.from({ length: 300 }, (_, i) => `Sitio ${i},https://s${i}.example,u${i},clave-${i}`);
    await chooseFile(new File([["name,url,username,password", ...lines].join("\n")], "Chrome Passwords.csv"));
    await screen.findByText("300 para importar");
    // Counted without the accessible names: 300 of them cost seconds here.
    const shown = () => document.querySelectorAll(".tl-options input[type=checkbox]").length;
    expect(shown()).toBe(40);
    for (let i = 0; i < 10 && frames.length > 0; i++) {
      await act(async () => {
        for (const cb of frames.splice(0)) cb(0);
      });
    }
    expect(shown()).toBe(300);
    expect(screen.getByRole("button", { name: "Importar 300 contraseñas" })).toBeTruthy();
  });

  it("lists the problem lines of a .env file, leaves names already saved unchosen and creates the rest as API keys", async () => {
    const run = await openAt("#/herramientas/importar-exportar/env");
    const space = spaceOf(run);
    await act(async () => {
      await space.commitImport(envImportRows([{ name: "EXISTING", value: "old", line: 1 }]), { vaultId: space.personalVaultId() });
    });
    await screen.findByRole("heading", { name: "Importar API keys desde .env" });
    await typeInto("Contenido del archivo .env", 'API_KEY=abc\nsin igual\n1BAD=x\nDB_PASS="abierta\nTOKEN=t1\nEMPTY=\nTOKEN=t2\nEXISTING=z\n');
    expect(within(screen.getByRole("list", { name: "Líneas con problemas" })).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Línea 2: no tiene «=»",
      "Línea 3: el nombre no es válido",
      "Línea 4 (DB_PASS): falta cerrar las comillas",
      "Línea 6 (EMPTY): está vacía",
      "Línea 5 (TOKEN): se repite más abajo; se usa el último valor",
    ]);
    const existing = screen.getByRole("checkbox", { name: /EXISTING/ }) as HTMLInputElement;
    expect(existing.checked).toBe(false);
    expect(existing.closest("li")!.textContent).toContain("Ya existe");
    await press("Importar 2 API keys");

    expect(await screen.findByText("Se crearon 2 API keys.")).toBeTruthy();
    const keys = space.listLogins().map((e) => space.getLogin(e.vaultId, e.itemId)!.login);
    expect(keys.map((r) => [r.title, r.kind]).sort()).toEqual([
      ["API_KEY", "apiKey"],
      ["EXISTING", "apiKey"],
      ["TOKEN", "apiKey"],
    ]);
    await press("Importar otro");
    expect((screen.getByLabelText("Contenido del archivo .env") as HTMLTextAreaElement).value).toBe("");
  });

  it("exports an encrypted file that imports back, and exports the plain CSV only after the word and the master password", async () => {
    const run = await openAt("#/herramientas/importar-exportar/exportar-contrasenas");
    const space = spaceOf(run);
    await act(async () => {
      await space.createLogin(space.personalVaultId(), { title: "Banco", username: "ana", password: "S3creta, \"con\" comillas" });
      await space.createLogin(space.personalVaultId(), { title: "Correo", password: "otra-clave" });
    });
    const downloads = captureDownloads();
    await screen.findByRole("heading", { name: "Exportar contraseñas" });
    await typeInto("Contraseña del archivo", "corta");
    await typeInto("Contraseña maestra", PASSWORD);
    await press("Exportar contraseñas");
    expect(screen.getByText("Usa al menos 10 caracteres para la contraseña del archivo.")).toBeTruthy();
    await typeInto("Contraseña del archivo", "archivo-largo-1");
    await typeInto("Contraseña maestra", PASSWORD);
    await press("Exportar contraseñas");
    expect(await screen.findByText("Exportamos 2 contraseñas cifradas")).toBeTruthy();
    expect(downloads.map((d) => d.name)).toEqual([expect.stringMatching(/^morvalen-contrasenas-\d{4}-\d{2}-\d{2}\.tavimoro$/)]);
    const sealed = await downloads[0]!.blob.text();
    expect(sealed).not.toContain("otra-clave");

    // Back in through the import page, into the same vault: two new logins.
    await go("#/herramientas/importar-exportar/contrasenas");
    await screen.findByRole("heading", { name: "Importar contraseñas" });
    await chooseFile(new File([sealed], downloads[0]!.name));
    expect(await screen.findByText("Escribe la contraseña con la que exportaste el archivo.")).toBeTruthy();
    await typeInto("Contraseña del archivo", "no-es-esta-1");
    await press("Importar");
    expect(await screen.findByText("La contraseña del archivo no es correcta o el archivo está alterado.")).toBeTruthy();
    expect(titles(space)).toEqual(["Banco", "Correo"]);
    await typeInto("Contraseña del archivo", "archivo-largo-1");
    await press("Importar");
    expect(await screen.findByText("Importamos 2 contraseñas")).toBeTruthy();
    expect(titles(space)).toEqual(["Banco", "Banco", "Correo", "Correo"]);

    // The plain CSV: nothing leaves without the exact word and the right master password.
    await go("#/herramientas/importar-exportar/exportar-contrasenas");
    await screen.findByRole("heading", { name: "Exportar contraseñas" });
    await act(async () => {
      fireEvent.click(screen.getByRole("radio", { name: /CSV sin cifrar/ }));
    });
    expect(screen.getByRole("heading", { name: "Exportar sin cifrar" })).toBeTruthy();
    expect(screen.getByText("Cualquiera con este archivo puede entrar a tus cuentas. No lo subas a la nube ni lo mandes por chat.")).toBeTruthy();
    const send = () => screen.getByRole("button", { name: "Exportar sin cifrar" }) as HTMLButtonElement;
    await typeInto("Contraseña maestra", PASSWORD);
    for (const word of ["", "exportar", "EXPORTAR "]) {
      await typeInto("Escribe EXPORTAR para confirmar", word);
      expect(send().disabled).toBe(true);
    }
    await typeInto("Escribe EXPORTAR para confirmar", "EXPORTAR");
    await typeInto("Contraseña maestra", "no-es-la-maestra");
    await press("Exportar sin cifrar");
    // The refusal joins the page's own warning.
    await waitFor(() => expect(document.querySelectorAll(".mv-notice--danger")).toHaveLength(2));
    expect(downloads).toHaveLength(1);
    await typeInto("Contraseña maestra", PASSWORD);
    await press("Exportar sin cifrar");
    await waitFor(() => expect(window.location.hash).toBe("#/contrasenas"));
    expect(downloads.slice(1).map((d) => [d.name, d.blob.type])).toEqual([["Morvalen-contrasenas.csv", "text/csv"]]);
    const plain = await downloads[1]!.blob.text();
    expect(plain).toContain('"S3creta, ""con"" comillas"');
    expect(plain.split("\n").filter((l) => l.includes("Correo"))).toHaveLength(2);
    expect(await screen.findByText("Exportamos tus contraseñas sin cifrar. Bórralo en cuanto lo uses.")).toBeTruthy();
  });
});
