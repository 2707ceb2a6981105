// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// One login's pages in the app's window, over the real desktop client and the local service: the
// editor for every kind, the detail's copy, history, breach check and files, and the share dialog.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { parseLoginRecord } from "../../../sdk/passwords/login_record";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { SECOND } from "./passwords_fixture";
import { person, team } from "../../../sdk/orgs/people_fixture";
import { ToastProvider } from "../../kit";
import { createPrefsStore } from "../../shell/prefs";
import { ClientProvider, PrefsProvider } from "../../shell/providers";
import { desktopSuite } from "../desktop/desktop_fixture";
import { startWithSpace } from "./passwords_fixture";
import { cardNetwork, formatCardNumber, regroupAtCaret, storedCardNumber } from "./card_number";
import { formToInput, newForm, switchKind, type EditorForm } from "./editor_form";
import { progressText } from "./attachments_panel";
import { sizeText } from "./login_texts";
import { linkOrigin, loginShareSubject, shareLinkLine, ShareLinkDialog } from "./share_link_dialog";
import { resetSpacePrefsCache } from "./space_prefs";
import { RepromptProvider } from "./widgets";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

const CONFIG = { "flags.passwords.enabled": true, "flags.passwords.breachCheck.enabled": true, "attachments.enabled": true, "flags.maskedEmail.enabled": true };

describe("card numbers", () => {
  it.each([
    ["378282246310005", "Amex", "3782 822463 10005"],
    ["30569309025904", "Diners", "3056 930902 5904"],
    ["3095000000000000", "Diners", "3095 0000 0000 0000"],
    ["3530111333300000", "JCB", "3530 1113 3330 0000"],
    ["4111-1111 1111 1111", "Visa", "4111 1111 1111 1111"],
    ["4111111111111111111", "Visa", "4111 1111 1111 1111 111"],
    ["5555555555554444", "Mastercard", "5555 5555 5555 4444"],
    ["2720990000000000", "Mastercard", "2720 9900 0000 0000"],
    ["6011111111111117", "Discover", "6011 1111 1111 1117"],
    // Discover's range inside UnionPay's 62 wins: the longer prefix first.
    ["6221260000000000", "Discover", "6221 2600 0000 0000"],
    ["6229260000000000", "UnionPay", "6229 2600 0000 0000"],
    ["8100000000000000", "UnionPay", "8100 0000 0000 0000"],
    ["1234567812345678", null, "1234 5678 1234 5678"],
  ])("%s is %s, shown as %s", (number, network, shown) => {
    expect(cardNetwork(number)).toBe(network);
    expect(formatCardNumber(number)).toBe(shown);
    expect(storedCardNumber(shown)).toBe(number.replace(/\D/g, ""));
  });

  it("keeps a text that is not a plain number as typed, and the caret among the same digits", () => {
    expect(formatCardNumber("4111 abc")).toBe("4111 abc");
    expect(storedCardNumber("4111 abc")).toBe("4111 abc");
    // Typing the fifth digit moves past the new blank; a digit typed in the middle stays where it went.
    expect(regroupAtCaret("41111", 5)).toEqual({ text: "4111 1", caret: 6 });
    expect(regroupAtCaret("4191 11", 3)).toEqual({ text: "4191 11", caret: 3 });
    expect(regroupAtCaret("41 11 1", 4)).toEqual({ text: "4111 1", caret: 3 });
    expect(regroupAtCaret("", 0)).toEqual({ text: "", caret: 0 });
  });
});

describe("what a form saves", () => {
  const form = (patch: Partial<EditorForm>, kind: EditorForm["kind"] = "login"): EditorForm => ({ ...newForm(kind, "v1", null), ...patch });

  it.each<[string, EditorForm, Record<string, unknown>]>([
    [
      "a login: trimmed title, empty sites dropped, tags split without # and repeats, the linked code",
      form({
        title: "  Banco ",
        username: "ana",
        password: "p",
        urls: [{ url: " banco.mx ", match: "host" }, { url: "  ", match: "base-domain" }],
        tags: "#banco, trabajo  banco",
        totpMode: "linked",
        totpLinked: "cv/it1",
      }),
      { title: "Banco", username: "ana", password: "p", urls: [{ url: "banco.mx", match: "host" }], tags: ["banco", "trabajo"], totp: { mode: "linked", vaultId: "cv", itemId: "it1" } },
    ],
    ["an embedded code is trimmed", form({ title: "x", totpMode: "embedded", totpUri: " otpauth://totp/a?secret=JBSWY3DP " }), { totp: { mode: "embedded", uri: "otpauth://totp/a?secret=JBSWY3DP" } }],
    ["a linked mode without a code saves none", form({ title: "x", totpMode: "linked", totpLinked: "" }), { totp: null }],
    [
      "a card: its kind, the number without blanks, only the template fields filled in and named custom ones",
      form(
        {
          title: "Visa",
          password: "4111 1111 1111 1111",
          fields: [...newForm("card", "v1", null).fields.map((f) => (f.name === "Vencimiento" ? { ...f, value: "08/2030" } : f)), { name: "", value: "sin nombre", kind: "text" }, { name: "Límite", value: "", kind: "text" }],
          urls: [{ url: "banco.mx", match: "host" }],
          totpMode: "embedded",
          totpUri: "otpauth://totp/x?secret=A",
        },
        "card",
      ),
      { kind: "card", password: "4111111111111111", fields: [{ name: "Vencimiento", value: "08/2030", kind: "text" }, { name: "Límite", value: "", kind: "text" }], urls: undefined, totp: undefined },
    ],
    ["a note has neither user name nor secret", form({ title: "Alarma", username: "u", password: "p", notes: "1234" }, "note"), { kind: "note", username: undefined, password: undefined, notes: "1234" }],
  ])("%s", (_name, f, expected) => {
    const input = formToInput(f) as unknown as Record<string, unknown>;
    for (const [k, v] of Object.entries(expected)) expect(input[k], k).toEqual(v);
  });

  it("switching the kind empties the custom fields, and the key pair only to or from an SSH key", () => {
    const login = form({ username: "ana", password: "p", fields: [{ name: "PIN", value: "1", kind: "hidden" }] });
    expect(switchKind(login, "apiKey")).toMatchObject({ kind: "apiKey", username: "ana", password: "p", fields: [] });
    expect(switchKind(login, "sshKey")).toMatchObject({ username: "", password: "", fields: [{ name: "Huella", value: "", kind: "text" }] });
    expect(switchKind({ ...login, kind: "sshKey" }, "note")).toMatchObject({ username: "", password: "" });
  });
});

describe("small texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [1_572_864, "1.5 MB"],
    [26_214_400, "25 MB"],
    [104_857_600 * 10, "1000 MB"],
    [1024 ** 3 - 1, "1 GB"],
    [1023 * 1024 ** 2, "1023 MB"],
    [1024 ** 3, "1 GB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
  ])("%d bytes read %s", (n, text) => expect(sizeText(n)).toBe(text));

  it("names the links, the work under way and the origin of new links", () => {
    expect(shareLinkLine({ shareId: "s", views: 1, maxViews: null, expiresAt: null, hasPassphrase: false })).toBe("1 apertura");
    expect(shareLinkLine({ shareId: "s", views: 0, maxViews: null, expiresAt: null, hasPassphrase: true })).toBe("0 aperturas · con frase");
    expect(shareLinkLine({ shareId: "s", views: 2, maxViews: 5, expiresAt: "2026-12-20T10:00:00Z", hasPassphrase: false })).toMatch(/^2\/5 aperturas · caduca 20 dic\.? 2026$/);
    expect(progressText({ phase: "upload", done: 1, total: 4 })).toBe("Subiendo… 25%");
    expect(progressText({ phase: "decrypt", done: 0, total: 1 })).toBe("Descifrando…");
    expect(linkOrigin({ protocol: "http:", hostname: "localhost", origin: "http://localhost:1420" })).toBe("http://localhost:1420");
    // The desktop's own scheme is not a place anyone else can open.
    expect(linkOrigin({ protocol: "morvalen:", hostname: "localhost", origin: "morvalen://localhost" })).toBeUndefined();
    expect(linkOrigin({ protocol: "https:", hostname: "example.org", origin: "https://example.org" })).toBeUndefined();
  });
});

const suite = desktopSuite();
// Every unlock derives a key from a password: on a loaded machine that takes seconds.
configure({ asyncUtilTimeout: 15_000 });
beforeAll(() => suite.service.setConfig(CONFIG));
afterEach(() => resetSpacePrefsCache());

const input = (label: string) => screen.getByLabelText(label, { selector: "input, textarea" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const click = async (name: string | RegExp, scope: ReturnType<typeof within> | typeof screen = screen) => {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
  });
};
const go = async (hash: string) => {
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
};
const submit = async () => {
  await act(async () => {
    fireEvent.submit(document.querySelector("form.pw-editor__form")!);
  });
};
const choose = async (select: string, option: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${select}`) }));
  });
  await act(async () => {
    fireEvent.click(screen.getByRole("option", { name: option }));
  });
};

/** An account with its passwords space set up and unlocked, the window on the editor. */
async function open(hash = "#/contrasenas/nueva") {
  const started = await startWithSpace(suite.service, hash);
  suite.run = started.run;
  return { r: started.run, space: started.space };
}

const stored = (space: PasswordsSpace) => space.listLogins().map((e) => ({ ...parseLoginRecord(e.login), ref: { vaultId: e.vaultId, itemId: e.itemId } }));

describe("the editor and the detail", () => {
  it("every kind's editor saves its fields and the detail shows them; the save rules refuse before anything is stored", async () => {
    const { space } = await open();
    await screen.findByRole("heading", { name: "Nueva contraseña" });
    // No name; then a name above the limit: the texts, and nothing stored.
    await submit();
    await screen.findByText("Ponle un nombre (por ejemplo, el sitio).");
    type("Nombre", "x".repeat(201));
    await submit();
    await screen.findByText("No pudimos guardar. Revisa los datos.");
    type("Nombre", "Sitio");
    type("Sitio 1", `https://a.example/${"p".repeat(2050)}`);
    await submit();
    await screen.findByText("No pudimos guardar. Revisa los datos.");
    expect(space.listLogins()).toEqual([]);

    const kinds: [string, string, (title: string) => Promise<void>, Record<string, unknown>, (string | RegExp)[]][] = [
      [
        "login",
        "Contraseña",
        async () => {
          type("Usuario o correo", "ana@correo.mx");
          type("Contraseña", "una clave muy larga 2026");
          type("Sitio 1", "banco.mx");
          await choose("Regla del sitio 1", "Host exacto");
          type("Etiquetas", "#banco, trabajo");
        },
        { username: "ana@correo.mx", password: "una clave muy larga 2026", urls: [{ url: "https://banco.mx", match: "host" }], tags: ["banco", "trabajo"] },
        ["ana@correo.mx", "https://banco.mx", "Host exacto", /^#banco\s+#trabajo$/],
      ],
      [
        "card",
        "Tarjeta",
        async () => {
          type("Titular", "Ana Ruiz");
          fireEvent.change(input("Número de tarjeta"), { target: { value: "378282246310005", selectionStart: 15 } });
          expect(input("Número de tarjeta").value).toBe("3782 822463 10005");
          screen.getByText("Amex");
          screen.getByText("Escríbelo como MM/AAAA para recibir el aviso de vencimiento.");
          type("Vencimiento", "08/2099");
          type("CVV", "1234");
        },
        { kind: "card", username: "Ana Ruiz", password: "378282246310005" },
        ["Ana Ruiz", "08/2099"],
      ],
      ["note", "Nota", async () => void type("Contenido", "Clave de la alarma: 4321"), { kind: "note", notes: "Clave de la alarma: 4321", password: "" }, ["Clave de la alarma: 4321"]],
      [
        "identity",
        "Identidad",
        async () => {
          type("Nombre completo", "Ana Ruiz");
          type("Correo", "ana@correo.mx");
          type("CURP", "RUAA800101MDFZZN09");
        },
        { kind: "identity", username: "Ana Ruiz" },
        ["Ana Ruiz", "ana@correo.mx"],
      ],
      [
        "apiKey",
        "Clave API",
        async () => {
          type("Identificador", "proj-1");
          type("API key", "sk-test-123");
        },
        { kind: "apiKey", username: "proj-1", password: "sk-test-123" },
        ["proj-1"],
      ],
      ["sshKey", "Llave SSH", async () => void (await click("Generar llave Ed25519")), { kind: "sshKey" }, ["Huella"]],
    ];
    for (const [kind, label, fill, saved, shown] of kinds) {
      await go(`#/contrasenas/nueva?tipo=${kind}`);
      await waitFor(() => expect(screen.getByRole("button", { name: /^Tipo de elemento/ }).textContent).toContain(label));
      const title = `Mi ${label}`;
      type("Nombre", title);
      await fill(title);
      await submit();
      await screen.findByRole("heading", { name: title });
      const rec = stored(space).find((r) => r.title === title)!;
      expect(rec, kind).toMatchObject(saved);
      for (const text of shown) expect(screen.getAllByText(text).length, `${kind}: ${text}`).toBeGreaterThan(0);
      if (kind === "card") {
        expect(rec.fields.map((f) => [f.name, f.value, f.kind])).toEqual([
          ["Vencimiento", "08/2099", "text"],
          ["CVV", "1234", "hidden"],
        ]);
        // The number is behind the secret field, in its groups once shown.
        expect(screen.queryByText("378282246310005")).toBeNull();
      }
      if (kind === "identity") expect(rec.fields.find((f) => f.name === "CURP")).toEqual({ name: "CURP", value: "RUAA800101MDFZZN09", kind: "hidden" });
      if (kind === "sshKey") {
        expect(rec.username).toMatch(/^ssh-ed25519 /);
        expect(rec.password).toContain("BEGIN OPENSSH PRIVATE KEY");
      }
    }
    expect(stored(space)).toHaveLength(kinds.length);
  });

  it("an SSH key that cannot be imported says why, under the field it concerns; the right passphrase imports it", async () => {
    const dir = mkdtempSync(join(tmpdir(), "mv-ssh-"));
    const keygen = (name: string, ...args: string[]) => {
      execFileSync("ssh-keygen", ["-q", "-f", join(dir, name), "-C", name, ...args]);
      return readFileSync(join(dir, name), "utf8");
    };
    const cases: [string, string, string, string][] = [
      ["not a key", "hola", "O pega una llave privada OpenSSH", "No reconocemos esta llave. Pega la llave privada completa en formato OpenSSH."],
      ["RSA", keygen("rsa", "-t", "rsa", "-b", "2048", "-N", ""), "O pega una llave privada OpenSSH", "Solo se admiten llaves Ed25519."],
      ["chacha20", keygen("chacha", "-t", "ed25519", "-N", "frase", "-Z", "chacha20-poly1305@openssh.com"), "O pega una llave privada OpenSSH", "Esta llave usa un cifrado que no admitimos. Quítale la frase con ssh-keygen -p y vuelve a importarla."],
    ];
    const guarded = keygen("guarded", "-t", "ed25519", "-N", "frase correcta");
    await open("#/contrasenas/nueva?tipo=sshKey");
    await screen.findByRole("button", { name: "Generar llave Ed25519" });
    const errorOf = (label: string) => input(label).closest(".mv-field")?.querySelector(".mv-field__error")?.textContent ?? null;
    for (const [name, text, field, message] of cases) {
      type("O pega una llave privada OpenSSH", text);
      await click("Importar llave");
      expect(errorOf(field), name).toBe(message);
    }
    type("O pega una llave privada OpenSSH", guarded);
    await click("Importar llave");
    expect(errorOf("Frase de la llave (si tiene)")).toBe("Esta llave tiene frase de contraseña. Escríbela para importarla.");
    expect(errorOf("O pega una llave privada OpenSSH")).toBeNull();
    type("Frase de la llave (si tiene)", "otra frase");
    await click("Importar llave");
    expect(errorOf("Frase de la llave (si tiene)")).toBe("La frase de contraseña no es correcta.");
    type("Frase de la llave (si tiene)", "frase correcta");
    await click("Importar llave");
    expect(input("Llave pública").value).toBe(readFileSync(join(dir, "guarded.pub"), "utf8").trim());
    rmSync(dir, { recursive: true, force: true });
  });

  it("Alt+G generates; a breached password stops the save once; copying, history and its clearing go through the guard", async () => {
    const { r, space } = await open();
    await act(async () => {
      await space.setBreachCheck(true);
    });
    await screen.findByRole("heading", { name: "Nueva contraseña" });
    type("Nombre", "Correo");
    await act(async () => {
      fireEvent.keyDown(input("Contraseña"), { key: "g", altKey: true });
    });
    const generated = input("Contraseña").value;
    expect(generated).toHaveLength(20);
    // A password the breach list knows stops the save with its count; saving anyway stores it.
    type("Contraseña", "password");
    await submit();
    const warning = await screen.findByRole("alertdialog", { name: "Esta contraseña apareció en filtraciones" });
    within(warning).getByText("Have I Been Pwned la encontró 9,600,000 veces. Mejor genera una nueva.");
    expect(space.listLogins()).toEqual([]);
    await click("Guardar de todos modos", within(warning));
    await screen.findByRole("heading", { name: "Correo" });
    const [saved] = stored(space);
    expect(saved!.password).toBe("password");

    // The frame's search, there since before the space was set up, finds the login and opens it.
    await act(async () => {
      fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    });
    const palette = await screen.findByRole("dialog", { name: "Buscar todo" });
    fireEvent.change(within(palette).getByLabelText("Buscar todo"), { target: { value: "corr" } });
    const hit = within(await within(palette).findByRole("region", { name: "Contraseñas" })).getByRole("button", { name: /^Correo/ });
    await act(async () => {
      fireEvent.click(hit);
    });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Buscar todo" })).toBeNull());
    expect(window.location.hash).toBe(`#/contrasenas/item/${saved!.ref.vaultId}/${saved!.ref.itemId}`);

    // Copy through the clipboard guard.
    await click("Copiar");
    await waitFor(() => expect(r.shell.calls.filter((c) => c.command === "clipboard_copy").map((c) => c.args.text)).toContain("password"));
    await screen.findByText("Contraseña copiada · se borra en 30 s");
    await click("Revisar filtraciones");
    await screen.findByText("Apareció en 9,600,000 filtraciones. Cámbiala.");

    // An edit with a new password grows the history; the detail lists it and clears it.
    await go(`#/contrasenas/item/${saved!.ref.vaultId}/${saved!.ref.itemId}/editar`);
    await screen.findByRole("heading", { name: "Editar contraseña" });
    expect(input("Nombre").value).toBe("Correo");
    type("Contraseña", generated);
    await submit();
    await screen.findByRole("button", { name: "Historial (1)" });
    expect(stored(space)[0]!.passwordHistory.map((h) => h.password)).toEqual(["password"]);
    await click("Historial (1)");
    await screen.findByText("Historial de contraseñas");
    screen.getByText("Hasta 10");
    await click("Borrar historial");
    const confirm = await screen.findByRole("alertdialog", { name: "¿Borrar el historial?" });
    within(confirm).getByText("Se borran las contraseñas anteriores de este login en todos tus dispositivos.");
    await click("Borrar historial", within(confirm));
    await screen.findByText("Historial borrado");
    expect(stored(space)[0]!.passwordHistory).toEqual([]);

    // A login that asks before its secret: the copy waits for the second master password.
    await act(async () => {
      await space.updateLogin(saved!.ref.vaultId, saved!.ref.itemId, { reprompt: true });
    });
    await screen.findByText("Pide contraseña");
    await click("Copiar");
    await screen.findByRole("dialog", { name: "Confirma que eres tú" });
  });

  it("a masked address goes into the user name after the notice, once accepted; the relay's refusal leaves the field as it was", async () => {
    const { space } = await open();
    await screen.findByRole("heading", { name: "Nueva contraseña" });
    type("Usuario o correo", "ana@correo.mx");
    await click("Generar correo enmascarado");
    const notice = await screen.findByRole("dialog", { name: "Antes de tu primer correo enmascarado" });
    within(notice).getByText(/^Los correos reenviados pasan en claro por los servidores de Morvalen/);
    expect(input("Usuario o correo").value).toBe("ana@correo.mx");
    await click("Aceptar y continuar", within(notice));
    await waitFor(() => expect(input("Usuario o correo").value).toMatch(/^[0-9a-f]+@relay\.morvalen\.test$/));
    const first = input("Usuario o correo").value;
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Antes de tu primer correo enmascarado" })).toBeNull());
    // Accepted once: the next address comes without asking.
    await click("Generar correo enmascarado");
    await waitFor(() => expect(input("Usuario o correo").value).not.toBe(first));
    expect(screen.queryByRole("dialog", { name: "Antes de tu primer correo enmascarado" })).toBeNull();
    const second = input("Usuario o correo").value;
    expect(second).toMatch(/@relay\.morvalen\.test$/);
    // The relay makes 20 a day: the one after them is refused with its text, and the field keeps its address.
    await act(async () => {
      for (let i = 0; i < 18; i++) await space.maskedEmail.generate();
    });
    await click("Generar correo enmascarado");
    await screen.findByText("Creaste muchas direcciones hoy. Inténtalo mañana.");
    expect(input("Usuario o correo").value).toBe(second);
    type("Nombre", "Tienda");
    await submit();
    await screen.findByRole("heading", { name: "Tienda" });
    expect(stored(space)[0]!.username).toBe(second);
  });

  it("attaches files, refuses one above the limit, downloads the same bytes, and shows a missing login", async () => {
    const { space } = await open("#/contrasenas");
    const entry = await act(async () => space.createLogin(space.personalVaultId(), { title: "Seguro", username: "ana", password: "x" }));
    await go(`#/contrasenas/item/${entry.vaultId}/${entry.itemId}`);
    await screen.findByRole("heading", { name: "Seguro" });
    await screen.findByText("Adjuntos (0)");
    screen.getByText("Se cifran en este dispositivo. Hasta 10 archivos de 25 MB por elemento.");
    const bytes = new Uint8Array(3000).map((_, i) => (i * 7) % 256);
    const big = new File([new Uint8Array(26_214_401)], "grande.bin");
    await act(async () => {
      fireEvent.change(screen.getByLabelText("Adjuntar archivo", { selector: "input" }), { target: { files: [new File([bytes], "póliza.pdf", { type: "application/pdf" }), big] } });
    });
    await screen.findByText("Adjuntos (1)");
    screen.getByText("grande.bin pesa más de 25 MB.");
    screen.getByText("3 KB");
    expect(stored(space)[0]!.attachments!.map((a) => [a.name, a.size])).toEqual([["póliza.pdf", 3000]]);

    const saved: Blob[] = [];
    // The shell turns the page's download into its save dialog; here the page must not navigate away.
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      saved.push(b as Blob);
      return "blob:mock";
    });
    const follow = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe("póliza.pdf");
    });
    try {
      await click("Descargar");
      await waitFor(() => expect(saved).toHaveLength(1));
      expect(follow).toHaveBeenCalledTimes(1);
    } finally {
      create.mockRestore();
      follow.mockRestore();
    }
    expect(saved[0]!.type).toBe("application/octet-stream");
    expect(new Uint8Array(await saved[0]!.arrayBuffer())).toEqual(bytes);

    await click("Eliminar póliza.pdf");
    const confirm = await screen.findByRole("alertdialog", { name: "¿Eliminar póliza.pdf?" });
    await click("Eliminar adjunto", within(confirm));
    await screen.findByText("Adjunto eliminado");
    expect(stored(space)[0]!.attachments).toBeUndefined();

    await go(`#/contrasenas/item/${entry.vaultId}/no-existe`);
    await screen.findByText("No encontramos esta contraseña");
    screen.getByText("Tal vez se eliminó o se movió a otra bóveda.");
  });
});

describe("the share-link dialog", () => {
  it("refuses a link without limits, makes one, lists it and revokes it", async () => {
    const ana = await person(suite.service, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
    const { orgId } = await team(ana);
    const space = ana.d.client.passwords as PasswordsSpace;
    await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
    const entry = await space.createLogin(vaultId, { title: "Banco", username: "ana", password: "uno" });
    expect(space.shareLinkAvailability(vaultId)).toBe("available");
    const closed = vi.fn();
    const view = render(
      <ClientProvider client={ana.d.client}>
        <PrefsProvider store={createPrefsStore()}>
          <ToastProvider>
            <RepromptProvider>
              <ShareLinkDialog {...loginShareSubject(space, entry, parseLoginRecord(entry.login))} onClose={closed} />
            </RepromptProvider>
          </ToastProvider>
        </PrefsProvider>
      </ClientProvider>,
    );
    try {
      const dialog = await screen.findByRole("dialog", { name: "Compartir con enlace" });
      const inside = within(dialog);
      inside.getByText("Compartir «Banco» con un enlace");
      await inside.findByText("No hay enlaces activos.");
      await act(async () => {
        fireEvent.click(inside.getByRole("radio", { name: "Sin fecha" }));
      });
      inside.getByText("Por seguridad, todo enlace caduca a los 30 días.");
      await act(async () => {
        fireEvent.click(inside.getByRole("checkbox", { name: "Sin límite de aperturas" }));
      });
      inside.getByText("Elige un límite de aperturas, una fecha o ambos. No hay enlaces sin límite.");
      expect((inside.getByRole("button", { name: "Crear enlace" }) as HTMLButtonElement).disabled).toBe(true);
      await act(async () => {
        fireEvent.click(inside.getByRole("checkbox", { name: "Sin límite de aperturas" }));
      });
      fireEvent.change(inside.getByLabelText("Y abrirlo como máximo"), { target: { value: "101" } });
      inside.getByText("Escribe un número de aperturas entre 1 y 100.");
      fireEvent.change(inside.getByLabelText("Y abrirlo como máximo"), { target: { value: "3" } });
      await act(async () => {
        fireEvent.click(inside.getByRole("radio", { name: "7 días" }));
      });
      await click("Crear enlace", inside);
      const url = ((await inside.findByLabelText("Enlace listo")) as HTMLInputElement).value;
      // The page runs on a local development host: the link opens there, with its key after the #.
      expect(url).toMatch(/^http:\/\/localhost:1420\/.*#.+/);
      inside.getByText("Quien abra el enlace verá la contraseña y podrá copiarla. Si ya se abrió y dejas de confiar, cambia la contraseña.");
      await inside.findByText(/^0\/3 aperturas · caduca /);
      expect(await space.listShareLinks({ vaultId, itemId: entry.itemId })).toHaveLength(1);
      await click("Revocar", inside);
      await inside.findByText("No hay enlaces activos.");
      expect(await space.listShareLinks({ vaultId, itemId: entry.itemId })).toHaveLength(0);
    } finally {
      view.unmount();
      ana.d.client.dispose();
    }
  });
});
