// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The SSH agent's approval dialog and settings page, and the extension bridge's prompts and
// settings page, in the app over the real desktop client and the local service, with the native
// side's answers scripted.
import { generateKeyPairSync } from "node:crypto";
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { ExtPairings } from "../../../desktop/ext_bridge";
import { bytesToBase64 } from "../../../desktop/native";
import type { FakeShell } from "../../../desktop/fake_shell";
import { PASSWORD, type TestAccount } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, newDisk, seedAccount, startDesktop } from "./desktop_fixture";
import { CONSENT_NOTE, EXT_TEXTS, PAIR_NOTE } from "./ext_bridge";
import { SSH_AGENT_SOCKET, SSH_TEXTS } from "./ssh_agent";

const suite = desktopSuite();
const sent = (command: string) => suite.run!.shell.calls.filter((c) => c.command === command).map((c) => c.args);
const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

/** The app unlocked on `hash`, with the native side `script` adds to the stores. */
async function unlocked(hash: string, script: (shell: FakeShell) => FakeShell = (s) => s): Promise<TestAccount> {
  const disk = newDisk();
  const idb = new IDBFactory();
  const account = await seedAccount(suite.service, disk, idb);
  suite.run = await startDesktop(suite.service, script(desktopShell(disk)), idb, `#${hash}`);
  fireEvent.change(await screen.findByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
  await act(async () => {
    fireEvent.submit(screen.getByLabelText("Contraseña maestra").closest("form")!);
  });
  await waitFor(() => expect(window.location.hash).toBe(`#${hash}`));
  return account;
}

const dispatch = (event: string, payload: unknown) => act(() => suite.run!.shell.dispatch(event, payload));
const escape = () => fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });

describe("the SSH approval dialog", () => {
  it("shows requests one at a time in order, drops a cancelled one, and answers with the remember box", async () => {
    await unlocked("/codigos", (s) => s.handle("ssh_agent_approve_answer", () => true));
    const request = (requestId: number, title: string) => ({ requestId, app: "/usr/bin/ssh-keygen-with-a-very-long-path/that/wraps", fingerprint: `SHA256:${title}`, title });
    await dispatch("ssh:approve-request", request(1, "Servidor A"));
    await dispatch("ssh:approve-request", request(2, "Servidor B"));
    await dispatch("ssh:approve-request", request(3, "Servidor C"));
    await dispatch("ssh:approve-request", request(1, "Servidor A"));
    await dispatch("ssh:approve-cancel", { requestId: 2 });

    const dialog = await screen.findByRole("dialog", { name: SSH_TEXTS.approveTitle });
    for (const text of [SSH_TEXTS.notice, SSH_TEXTS.remember, "Servidor A", "SHA256:Servidor A", "/usr/bin/ssh-keygen-with-a-very-long-path/that/wraps"]) {
      expect(within(dialog).getByText(text)).toBeTruthy();
    }
    expect(dialog.textContent).toContain("Programa que pide la firma: /usr/bin/");
    expect(dialog.textContent).toContain("Llave: Servidor A");
    fireEvent.click(within(dialog).getByRole("checkbox", { name: SSH_TEXTS.remember }));
    fireEvent.click(within(dialog).getByRole("button", { name: SSH_TEXTS.approve }));
    // The next in the queue is C (B was cancelled); its box starts unchecked and closing rejects.
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("Servidor C"));
    expect((screen.getByRole("checkbox", { name: SSH_TEXTS.remember }) as HTMLInputElement).checked).toBe(false);
    escape();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await dispatch("ssh:approve-request", request(4, "Servidor D"));
    fireEvent.click(await screen.findByRole("button", { name: SSH_TEXTS.reject }));
    await settle();
    expect(sent("ssh_agent_approve_answer")).toEqual([
      { requestId: 1, allow: true, remember: true },
      { requestId: 3, allow: false, remember: false },
      { requestId: 4, allow: false, remember: false },
    ]);
  }, 60_000);
});

describe("the SSH agent page", () => {
  it("warns when another agent holds the channel, reports a failed start, then switches on and off with its notices", async () => {
    let answer = { available: true, running: false, busy: true };
    await unlocked("/ajustes/ssh", (s) => s.handle("ssh_agent_set_enabled", (a) => (a.enabled ? answer : { available: true, running: false, busy: false })));
    await screen.findByRole("heading", { name: SSH_TEXTS.pageTitle });
    for (const text of [SSH_TEXTS.howLocked, "~/.ssh/config"]) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByLabelText("~/.ssh/config").textContent).toContain("IdentitiesOnly yes");
    const toggle = await screen.findByRole("switch", { name: SSH_TEXTS.switchLabel });
    await waitFor(() => expect((toggle as HTMLButtonElement).disabled).toBe(false));
    expect(toggle.getAttribute("aria-checked")).toBe("false");

    await act(async () => fireEvent.click(toggle));
    // On this computer the agent listens on its own socket: the warning names it, not a Windows service.
    const warning = (await screen.findByText(SSH_TEXTS.busyTitle)).closest(".mv-notice")!;
    expect(warning.textContent).toContain(`Otro programa ya atiende en ${SSH_AGENT_SOCKET}. Ciérralo y después activa el agente aquí.`);
    expect(warning.textContent).not.toMatch(/PowerShell|Windows/);
    expect(toggle.getAttribute("aria-checked")).toBe("false");

    // A start that neither runs nor finds the channel taken failed.
    answer = { available: true, running: false, busy: false };
    await act(async () => fireEvent.click(toggle));
    await screen.findByText(SSH_TEXTS.failed);
    expect(toggle.getAttribute("aria-checked")).toBe("false");

    answer = { available: true, running: true, busy: false };
    await act(async () => fireEvent.click(toggle));
    await screen.findByText(SSH_TEXTS.enabled);
    expect(screen.queryByText(SSH_TEXTS.busyTitle)).toBeNull();
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    const userId = suite.run!.client.session.getSnapshot().userId!;
    expect(JSON.parse(localStorage.getItem("mv-ssh-agent")!)[userId].enabled).toBe(true);

    await act(async () => fireEvent.click(toggle));
    await screen.findByText(SSH_TEXTS.disabled);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(JSON.parse(localStorage.getItem("mv-ssh-agent")!)[userId].enabled).toBe(false);
    expect(sent("ssh_agent_set_enabled").map((a) => a.enabled).slice(-4)).toEqual([true, true, true, false]);
  }, 60_000);

  it("says where it is available when the native agent does not answer", async () => {
    await unlocked("/ajustes/ssh", (s) =>
      s.handle("ssh_agent_set_enabled", () => {
        throw "failed";
      }),
    );
    await screen.findByText("Disponible en Morvalen para Linux.");
    expect((screen.getByRole("switch", { name: SSH_TEXTS.switchLabel }) as HTMLButtonElement).disabled).toBe(true);
  }, 60_000);
});

function p256Public(): string {
  return generateKeyPairSync("ec", { namedCurve: "prime256v1" }).publicKey.export({ format: "der", type: "spki" }).toString("base64url");
}

describe("the extension prompts", () => {
  it("pairing: a newer request replaces the shown one, a cancel closes it, and the answers go back", async () => {
    await unlocked("/codigos", (s) => s.handle("ext_pair_answer", () => true));
    await dispatch("ext:pair-request", { requestId: 1, browser: "Firefox" });
    await screen.findByRole("dialog", { name: "¿Permitir que la extensión de Firefox se desbloquee con Morvalen para escritorio?" });
    await dispatch("ext:pair-request", { requestId: 2, browser: "Brave" });
    const dialog = await screen.findByRole("dialog", { name: "¿Permitir que la extensión de Chrome se desbloquee con Morvalen para escritorio?" });
    expect(within(dialog).getByText(PAIR_NOTE)).toBeTruthy();
    expect(
      within(dialog).getByText(
        "Mientras esta app esté desbloqueada, la extensión de Chrome en este equipo se desbloqueará sola, con la misma cuenta. Al bloquear la app, la extensión también se bloquea.",
      ),
    ).toBeTruthy();
    await dispatch("ext:pair-cancel", { requestId: 1 });
    expect(screen.getByRole("dialog")).toBeTruthy();
    await dispatch("ext:pair-cancel", { requestId: 2 });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    await dispatch("ext:pair-request", { requestId: 3, browser: "Edge" });
    fireEvent.click(await screen.findByRole("button", { name: EXT_TEXTS.allow }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await dispatch("ext:pair-request", { requestId: 4, browser: "Edge" });
    await screen.findByRole("dialog");
    escape();
    await settle();
    expect(sent("ext_pair_answer")).toEqual([
      { requestId: 3, allow: true },
      { requestId: 4, allow: false },
    ]);
  }, 60_000);

  it("sign-in: without consent it answers with a grant and the wrap key; a stale answer revokes the grant; refusals answer denied", async () => {
    let delivered = true;
    const account = await unlocked("/codigos", (s) => s.handle("ext_signin_answer", () => delivered));
    const grants = suite.service.service.state.grants;
    const wrapKey = bytesToBase64(suite.run!.client.session.core.getWrapKey());
    const answers = () => sent("ext_signin_answer");

    await dispatch("ext:signin-request", { requestId: 1, browser: "Chrome", extPub: p256Public(), consent: false });
    await waitFor(() => expect(answers()).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();
    const first = answers()[0]!;
    expect(first).toEqual({ requestId: 1, grant: { grantId: expect.any(String), userId: account.userId, email: account.email, wrapKey }, code: null });
    // The bridge passes on only a grant id of 32 bytes in base64url.
    expect((first.grant as { grantId: string }).grantId).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const firstGrant = grants.get((first.grant as { grantId: string }).grantId)!;
    expect(firstGrant.revoked).toBe(false);

    delivered = false;
    await dispatch("ext:signin-request", { requestId: 2, browser: "Chrome", extPub: p256Public(), consent: false });
    await waitFor(() => expect([...grants.values()].filter((g) => g.revoked)).toHaveLength(1));
    const stale = grants.get((answers()[1]!.grant as { grantId: string }).grantId)!;
    expect(stale.revoked).toBe(true);

    // With consent: the dialog names the account; "No permitir", a cancel and Escape are refusals.
    delivered = true;
    await dispatch("ext:signin-request", { requestId: 3, browser: "Firefox", extPub: p256Public(), consent: true });
    const dialog = await screen.findByRole("dialog", { name: `¿Iniciar sesión en la extensión de Firefox con tu cuenta ${account.email}?` });
    expect(within(dialog).getByText(CONSENT_NOTE)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: EXT_TEXTS.deny }));
    await dispatch("ext:signin-request", { requestId: 4, browser: "Edge", extPub: p256Public(), consent: true });
    await screen.findByRole("dialog", { name: `¿Iniciar sesión en la extensión de Edge con tu cuenta ${account.email}?` });
    await dispatch("ext:signin-cancel", { requestId: 4 });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await dispatch("ext:signin-request", { requestId: 5, browser: "Edge", extPub: p256Public(), consent: true });
    fireEvent.click(await screen.findByRole("button", { name: EXT_TEXTS.signIn }));
    await waitFor(() => expect(answers()).toHaveLength(5));
    expect(answers().slice(2, 4)).toEqual([
      { requestId: 3, grant: null, code: "denied" },
      { requestId: 4, grant: null, code: "denied" },
    ]);
    expect(answers()[4]).toMatchObject({ requestId: 5, code: null, grant: { userId: account.userId, wrapKey } });
    expect(grants.size).toBe(3);

    // Locked, nothing is handed over.
    await act(async () => suite.run!.client.session.lock("manual"));
    await dispatch("ext:signin-request", { requestId: 6, browser: "Edge", extPub: p256Public(), consent: false });
    await waitFor(() => expect(answers()).toHaveLength(6));
    expect(answers()[5]).toEqual({ requestId: 6, grant: null, code: "failed" });
    expect(grants.size).toBe(3);
  }, 60_000);
});

describe("a grant the bridge refused to pass on", () => {
  it("is revoked when the sign-in's cancel comes during or after the hand-over, and kept when none comes", async () => {
    // The bridge answers the page, checks the grant, and cancels the sign-in when it refuses it.
    let refuse: "during" | "after" | null = "during";
    await unlocked("/codigos", (s) =>
      s.handle("ext_signin_answer", (a) => {
        const id = a.requestId as number;
        if (refuse === "during") s.dispatch("ext:signin-cancel", { requestId: id });
        if (refuse === "after") setTimeout(() => s.dispatch("ext:signin-cancel", { requestId: id }), 20);
        return true;
      }),
    );
    const grants = suite.service.service.state.grants;
    const grantOf = (n: number) => grants.get((sent("ext_signin_answer")[n]!.grant as { grantId: string }).grantId)!;

    await dispatch("ext:signin-request", { requestId: 1, browser: "Chrome", extPub: p256Public(), consent: false });
    await waitFor(() => expect(grantOf(0)?.revoked).toBe(true));
    refuse = "after";
    await dispatch("ext:signin-request", { requestId: 2, browser: "Chrome", extPub: p256Public(), consent: false });
    await waitFor(() => expect(grantOf(1)?.revoked).toBe(true));
    refuse = null;
    await dispatch("ext:signin-request", { requestId: 3, browser: "Chrome", extPub: p256Public(), consent: false });
    await waitFor(() => expect(sent("ext_signin_answer")).toHaveLength(3));
    await settle();
    expect(grantOf(2).revoked).toBe(false);
    // A cancel for a request that never got a grant, or came twice, revokes nothing more.
    await dispatch("ext:signin-cancel", { requestId: 9 });
    await dispatch("ext:signin-cancel", { requestId: 2 });
    await settle();
    expect([0, 1, 2].map((n) => grantOf(n).revoked)).toEqual([true, true, false]);
  }, 60_000);
});

describe("the extension page", () => {
  const day = (iso: string) => Date.parse(iso);
  const listed = (over: Partial<ExtPairings> = {}): ExtPairings => ({
    available: true,
    enabled: true,
    signinEnabled: true,
    pairings: [
      { id: "p1", browser: "Firefox", spaces: ["codes", "passwords"], createdAt: day("2026-03-04T12:00:00Z"), lastUsedAt: day("2026-12-01T12:00:00Z"), sameAccount: true },
      { id: "p2", browser: "Vivaldi", spaces: [], createdAt: day("2026-05-20T12:00:00Z"), lastUsedAt: null, sameAccount: false },
    ],
    ...over,
  });

  it("lists the pairings, removes one, and reports a failed change", async () => {
    let state = listed();
    let failRevoke = false;
    await unlocked("/ajustes/extension", (s) =>
      s
        .handle("ext_pairings", () => state)
        .handle("ext_pairing_revoke", (a) => {
          if (failRevoke) throw "io";
          state = { ...state, pairings: state.pairings.filter((p) => p.id !== a.id) };
          return null;
        }),
    );
    await screen.findByRole("heading", { name: EXT_TEXTS.pageTitle });
    expect(await screen.findByText("Extensión de Firefox")).toBeTruthy();
    expect(screen.getByText("Códigos y Contraseñas · desde 4 mar 2026 · último uso 1 dic 2026")).toBeTruthy();
    expect(screen.getByText("Extensión de Chrome")).toBeTruthy();
    expect(screen.getByText("Sin espacios inscritos · desde 20 may 2026 · otra cuenta")).toBeTruthy();
    expect(screen.getByText(EXT_TEXTS.footer)).toBeTruthy();
    expect(screen.queryByText(/llavero del sistema activo/)).toBeNull();

    failRevoke = true;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Quitar Extensión de Chrome" })));
    await screen.findByText(EXT_TEXTS.failed);
    failRevoke = false;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Quitar Extensión de Chrome" })));
    await screen.findByText(EXT_TEXTS.removed);
    await waitFor(() => expect(screen.queryByText("Extensión de Chrome")).toBeNull());
    expect(sent("ext_pairing_revoke")).toEqual([{ id: "p2" }, { id: "p2" }]);

    // A change made elsewhere reaches the page through the event.
    state = { ...state, pairings: [] };
    await dispatch("ext:pairings-changed", null);
    await screen.findByText(EXT_TEXTS.nonePaired);
  }, 60_000);

  it("with extension unlock off, the sign-in switch is off and fixed and the list is hidden; the switches send their commands", async () => {
    let state = listed({ enabled: false, signinEnabled: true });
    await unlocked("/ajustes/extension", (s) =>
      s
        .handle("ext_pairings", () => state)
        .handle("ext_unlock_set_enabled", (a) => ((state = { ...state, enabled: a.enabled as boolean }), null))
        .handle("ext_signin_set_enabled", (a) => ((state = { ...state, signinEnabled: a.enabled as boolean }), null)),
    );
    const unlock = await screen.findByRole("switch", { name: EXT_TEXTS.unlockLabel });
    const signin = screen.getByRole("switch", { name: EXT_TEXTS.signinLabel });
    await waitFor(() => expect((unlock as HTMLButtonElement).disabled).toBe(false));
    expect([unlock.getAttribute("aria-checked"), signin.getAttribute("aria-checked"), (signin as HTMLButtonElement).disabled]).toEqual(["false", "false", true]);
    expect(screen.queryByText(EXT_TEXTS.pairedTitle)).toBeNull();

    await act(async () => fireEvent.click(unlock));
    await screen.findByText(EXT_TEXTS.unlockOn);
    await screen.findByText("Extensión de Firefox");
    await waitFor(() => expect(signin.getAttribute("aria-checked")).toBe("true"));
    await act(async () => fireEvent.click(signin));
    await screen.findByText(EXT_TEXTS.signinOff);
    await waitFor(() => expect(signin.getAttribute("aria-checked")).toBe("false"));
    expect(sent("ext_unlock_set_enabled")).toEqual([{ enabled: true }]);
    expect(sent("ext_signin_set_enabled")).toEqual([{ enabled: false }]);
  }, 60_000);

  it("says where it is available when the bridge answers so or the list fails", async () => {
    await unlocked("/ajustes/extension", (s) =>
      s.handle("ext_pairings", () => {
        throw "keychain_unavailable";
      }),
    );
    await screen.findByText("Disponible en Linux con el llavero del sistema activo.");
    expect((screen.getByRole("switch", { name: EXT_TEXTS.unlockLabel }) as HTMLButtonElement).disabled).toBe(true);
  }, 60_000);
});
