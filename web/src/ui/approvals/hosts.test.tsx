// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The approval dialogs as the main window mounts them, over real clients of the local service:
// one device answers what another asks.
import "fake-indexeddb/auto";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { startTestService, type TestService } from "../../../fake-service/testing";
import { FakeShell } from "../../desktop/fake_shell";
import type { FetchFn } from "../../sdk/api/api_client";
import { createClient, type Client } from "../../sdk/client";
import { initCrypto } from "../../sdk/crypto";
import { createConfigVerifier } from "../../sdk/platform/config_verifier";
import { IndexedDbStore } from "../../sdk/store/indexeddb_store";
import { MemoryTokens } from "../../sdk/sync/fixture";
import { Button, ToastProvider } from "../kit";
import { ClientProvider, EnvironmentProvider, type PresenceAdapter, type ShellEnvironment } from "../shell/providers";
import { ApprovalHosts } from "./hosts";
import { startNotificationWatcher } from "./notifications";
import { UnlockFromDeviceCard, useUnlockFromDevice } from "./unlock_from_device";

const EMAIL = "marta@example.com";
const PASSWORD = "correct horse battery staple";
const FLAGS = { "flags.unlockWithDevice.enabled": true, "flags.signinWithDevice.enabled": true };

interface Dev {
  client: Client;
  store: IndexedDbStore;
  /** "METHOD /path" of every request sent. */
  sent: string[];
}

let service: TestService;
let a: Dev;
let secretKey: string;
let dbs = 0;

async function device(name = "Morvalen de escritorio"): Promise<Dev> {
  const store = await IndexedDbStore.open(`hosts-${dbs++}`, new IDBFactory());
  const sent: string[] = [];
  const fetchFn: FetchFn = (input, init) => {
    sent.push(`${init?.method ?? "GET"} ${new URL(String(input)).pathname}`);
    return fetch(input, init);
  };
  const client = await createClient({
    baseUrl: service.url,
    clientKind: "desktop",
    device: { name, platform: "desktop" },
    sync: { realtime: false, pollIntervalMs: 3_600_000 },
    adapters: {
      localStore: store,
      tokenStore: new MemoryTokens(),
      fetch: fetchFn,
      configVerifier: createConfigVerifier({ pinnedKeys: [service.configKey] }),
    },
  });
  await client.platform.refresh();
  return { client, store, sent };
}

async function registered(email: string, withSecretKey = true): Promise<{ dev: Dev; secretKey: string | null }> {
  const dev = await device();
  const flow = await dev.client.account.register({ email, password: PASSWORD, secretKey: withSecretKey });
  await flow.verifyEmail(await service.lastCode(email));
  await flow.finish({ kitConfirmation: flow.kitLastBlock });
  await dev.client.wiring.afterUnlock();
  return { dev, secretKey: flow.secretKeyText };
}

/** Another device of the account, enrolled for unlocks, then locked. */
async function lockedDevice(): Promise<Dev> {
  const d = await device("Portátil de Marta");
  const r = await d.client.account.login({ email: EMAIL, password: PASSWORD, secretKey });
  if (r.status !== "signed_in") throw new Error(r.status);
  await d.client.wiring.afterUnlock();
  d.client.session.lock("manual");
  return d;
}

function mount(client: Client, env: Partial<ShellEnvironment> = {}) {
  const environment: ShellEnvironment = { kind: "desktop", capabilities: { biometricLabel: null, passkey: false }, settingsExtras: {}, ...env };
  return render(
    <ClientProvider client={client}>
      <EnvironmentProvider value={environment}>
        <ToastProvider>
          <ApprovalHosts />
        </ToastProvider>
      </EnvironmentProvider>
    </ClientProvider>,
  );
}

/** The window regains focus: the hosts read their listings again. */
const refocus = () => act(async () => void window.dispatchEvent(new Event("focus")));
const dialog = () => screen.findByRole("alertdialog", {}, { timeout: 10_000 });
const toast = (text: string) => screen.findByText(text, {}, { timeout: 10_000 });
const failure = (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e as { code?: string });
const posts = (dev: Dev, action: string) => dev.sent.filter((s) => s.startsWith("POST ") && s.endsWith(`/${action}`)).length;

beforeAll(async () => {
  await initCrypto();
  service = await startTestService({ configValues: FLAGS });
  const first = await registered(EMAIL);
  a = first.dev;
  secretKey = first.secretKey!;
  // A sign-up derives its keys slowly on purpose; a loaded machine takes longer.
}, 60_000);
afterAll(async () => {
  await service?.close();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the unlock approval dialog", () => {
  it("shows the requester's words; approving asks the master password, then the other device unlocks; a refusal keeps it locked", async () => {
    const b = await lockedDevice();
    const request = await b.client.deviceApprovals.request();
    const waiting = request.wait();
    mount(a.client);

    const shown = await dialog();
    expect(within(shown).getByText("Solicitud para desbloquear Morvalen en")).toBeTruthy();
    expect(within(shown).getByRole("img", { name: `Palabras de verificación: ${request.words.join(", ")}` })).toBeTruthy();
    expect(within(shown).getByText("App de escritorio")).toBeTruthy();
    expect(within(shown).getByText("Te pediremos tu contraseña maestra antes de aprobar.")).toBeTruthy();

    const approvals = posts(a, "approve");
    fireEvent.click(within(shown).getByRole("button", { name: "Aprobar" }));
    const field = (await within(shown).findByLabelText("Contraseña maestra")) as HTMLInputElement;
    const confirm = () => fireEvent.click(within(shown).getByRole("button", { name: "Confirmar y aprobar" }));
    confirm();
    await within(shown).findByText("Escribe tu contraseña maestra.");
    fireEvent.change(field, { target: { value: "not the password" } });
    confirm();
    await within(shown).findByText("La contraseña maestra no es correcta.", {}, { timeout: 10_000 });
    expect(posts(a, "approve")).toBe(approvals);
    fireEvent.change(field, { target: { value: PASSWORD } });
    confirm();

    await toast("Aprobaste el desbloqueo del otro dispositivo.");
    await waiting;
    expect(b.client.session.getSnapshot().status).toBe("unlocked");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());

    // A second request is read when the window regains focus; refusing it leaves that device locked.
    b.client.session.lock("manual");
    const second = await b.client.deviceApprovals.request();
    const denied = failure(second.wait());
    await refocus();
    fireEvent.click(within(await dialog()).getByRole("button", { name: "Rechazar" }));
    await toast("Rechazaste la solicitud. Ese dispositivo sigue bloqueado.");
    expect((await denied)?.code).toBe("UNLOCK_DENIED");
    expect(b.client.session.getSnapshot().status).toBe("locked");
  });

  it("asks the window's presence check first: a cancelled check opens the password form, backing out of it sends nothing", async () => {
    const b = await lockedDevice();
    const request = await b.client.deviceApprovals.request();
    const waiting = request.wait();
    const answers: (boolean | { presenceToken: string })[] = [false, true];
    const reauthenticate = vi.fn(async () => answers.shift()!);
    const presence: PresenceAdapter = { label: "Windows Hello", reauthenticate };
    mount(a.client, { presence });

    const shown = await dialog();
    expect(within(shown).getByText("Te pediremos Windows Hello o tu contraseña maestra antes de aprobar.")).toBeTruthy();
    const approvals = posts(a, "approve");
    fireEvent.click(within(shown).getByRole("button", { name: "Aprobar" }));
    await within(shown).findByLabelText("Contraseña maestra");
    fireEvent.click(within(shown).getByRole("button", { name: "Cancelar" }));
    await within(shown).findByRole("button", { name: "Aprobar" });
    expect(posts(a, "approve")).toBe(approvals);

    fireEvent.click(within(shown).getByRole("button", { name: "Aprobar" }));
    await toast("Aprobaste el desbloqueo del otro dispositivo.");
    await waiting;
    expect(reauthenticate.mock.calls).toEqual([
      [request.requestId, "approve-unlock"],
      [request.requestId, "approve-unlock"],
    ]);
    expect(b.client.session.getSnapshot().status).toBe("unlocked");
  });

  it("a request that expires while shown is replaced 50 ms later by the next one, then by nothing; locking closes the host", async () => {
    const b = await lockedDevice();
    const c = await lockedDevice();
    const first = await b.client.deviceApprovals.request();
    // The second request lives 100 s longer than the first.
    await service.advance(100_000);
    const second = await c.client.deviceApprovals.request();
    // The page's clock moves only when told (while it loads, 20 ms a look): one that followed this
    // machine's could pass the 50 ms between two looks at a loaded moment.
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    mount(a.client);
    const words = (r: { words: string[] }) => `Palabras de verificación: ${r.words.join(", ")}`;
    await vi.waitFor(() => within(screen.getByRole("alertdialog")).getByRole("img", { name: words(first) }), { timeout: 10_000, interval: 20 });

    const untilFirstExpires = Date.parse(first.expiresAt) - Date.now();
    await act(async () => void vi.advanceTimersByTime(untilFirstExpires + 20));
    expect(screen.getByRole("img", { name: words(first) })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(40));
    await vi.waitFor(() => within(screen.getByRole("alertdialog")).getByRole("img", { name: words(second) }), { timeout: 10_000, interval: 20 });

    await act(async () => void vi.advanceTimersByTime(Date.parse(second.expiresAt) - Date.now() + 60));
    await vi.waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull(), { timeout: 10_000, interval: 20 });

    // A fresh request shows again while unlocked, and goes away with the lock.
    vi.useRealTimers();
    await first.cancel();
    await second.cancel();
    const third = await b.client.deviceApprovals.request();
    await refocus();
    await within(await dialog()).findByRole("img", { name: words(third) });
    await act(async () => void a.client.session.lock("manual"));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await a.client.session.unlockWithPassword(PASSWORD);
    await third.cancel();
  });
});

describe("the sign-in approval dialog", () => {
  const optionOf = (shown: HTMLElement, words: readonly string[]) => within(shown).getByRole("button", { name: new RegExp(`^Opción \\d: ${words.join(", ")}$`) });
  const otherOption = (shown: HTMLElement, words: readonly string[]) =>
    within(shown)
      .getAllByRole("button", { name: /^Opción \d: / })
      .find((b) => !b.getAttribute("aria-label")!.endsWith(words.join(", ")))!;

  it("a wrong word set refuses the request; the right one, after the master password, signs the new device in", async () => {
    const d = await device("Teléfono nuevo");
    const wrong = await d.client.account.signInWithDevice(EMAIL);
    const refused = failure(wrong.wait());
    mount(a.client);

    const approvals = posts(a, "approve");
    let shown = await dialog();
    expect(within(shown).getByText("¿Iniciar sesión en un dispositivo NUEVO?")).toBeTruthy();
    expect(within(shown).getByText("Toca las palabras que ves en el otro dispositivo")).toBeTruthy();
    expect(within(shown).getAllByRole("button", { name: /^Opción \d: / })).toHaveLength(3);
    expect(within(shown).getByText("Te pediremos tu contraseña maestra después de elegir.")).toBeTruthy();
    expect(within(shown).getByText("Activa el 2FA para proteger este inicio.")).toBeTruthy();
    // Enter on the dialog refuses; a word set is picked only on purpose.
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Rechazar"));
    fireEvent.click(otherOption(shown, wrong.words));
    await toast("Esas no eran las palabras del dispositivo nuevo. Rechazamos la solicitud por seguridad.");
    expect((await refused)?.code).toBe("SIGNIN_EXPIRED");
    expect(posts(a, "approve")).toBe(approvals);

    const right = await d.client.account.signInWithDevice(EMAIL);
    const signedIn = right.wait();
    await refocus();
    shown = await dialog();
    fireEvent.click(optionOf(shown, right.words));
    const field = await within(shown).findByLabelText("Contraseña maestra");
    fireEvent.change(field, { target: { value: PASSWORD } });
    fireEvent.click(within(shown).getByRole("button", { name: "Confirmar y aprobar" }));
    await toast("Aprobaste el inicio de sesión en el dispositivo nuevo.");
    expect((await signedIn).status).toBe("signed_in");
    expect(d.client.session.getSnapshot().status).toBe("unlocked");
  });

  it("a cancelled password leaves the request open; «No fui yo» refuses it and pauses new device sign-ins", async () => {
    const email = `report-${Date.now()}@example.com`;
    const owner = (await registered(email, false)).dev;
    const d = await device("Equipo desconocido");
    const request = await d.client.account.signInWithDevice(email);
    const refused = failure(request.wait());
    mount(owner.client);
    const shown = await dialog();
    fireEvent.click(optionOf(shown, request.words));
    await within(shown).findByLabelText("Contraseña maestra");
    fireEvent.click(within(shown).getByRole("button", { name: "Cancelar" }));
    await within(shown).findByText("No se aprobó: falta confirmar que eres tú. Toca de nuevo las palabras para intentarlo.");

    fireEvent.click(within(shown).getByRole("button", { name: "No fui yo" }));
    await toast(
      "Rechazamos la solicitud y bloqueamos nuevos intentos por 24 horas. Revisa tus dispositivos y, si no reconoces la actividad, cambia tu contraseña maestra.",
    );
    expect(await refused).not.toBeNull();
    expect((await failure(d.client.account.signInWithDevice(email)))?.code).toBe("RATE_LIMITED");
  });

  it("in travel mode only the unavailable notice is shown; outside the desktop no dialog at all", async () => {
    const email = `travel-${Date.now()}@example.com`;
    const owner = (await registered(email, false)).dev;
    const d = await device("Tableta");
    const request = await d.client.account.signInWithDevice(email);
    await service.control("POST", "/__control/travel", { email, on: true });
    const view = mount(owner.client);
    const shown = await dialog();
    expect(within(shown).getByText("No disponible durante el modo viaje")).toBeTruthy();
    expect(within(shown).queryAllByRole("button").map((b) => b.textContent)).toEqual(["Cerrar"]);
    fireEvent.click(within(shown).getByRole("button", { name: "Cerrar" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    view.unmount();

    await service.control("POST", "/__control/travel", { email, on: false });
    mount(owner.client, { kind: "web" });
    await refocus();
    await new Promise((r) => setTimeout(r, 300));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await request.cancel();
  });
});

describe("the unlock-from-another-device card", () => {
  function LockScreen(props: { client: Client; onUsePassword(): void }) {
    const unlock = useUnlockFromDevice(props.client);
    return (
      <>
        {unlock.available && unlock.stage.kind === "idle" ? <Button onClick={unlock.start}>Desbloquear desde otro dispositivo</Button> : null}
        <UnlockFromDeviceCard unlock={unlock} onUsePassword={props.onUsePassword} />
      </>
    );
  }
  const mountCard = (client: Client, onUsePassword = () => undefined) =>
    render(
      <ClientProvider client={client}>
        <LockScreen client={client} onUsePassword={onUsePassword} />
      </ClientProvider>,
    );

  it("counts down from at most 2:00 when the service grants ten minutes, fails at zero, and a retry approved elsewhere unlocks", async () => {
    const b = await lockedDevice();
    await service.control("POST", "/__control/devices/unlock-ttl", { ms: 600_000 });
    // The countdown's clock moves only when told, so a slow moment of this machine does not show up in it.
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    try {
      mountCard(b.client);
      fireEvent.click(await screen.findByRole("button", { name: "Desbloquear desde otro dispositivo" }, { timeout: 10_000 }));
      await screen.findByText("Aprueba en tu otro dispositivo");
      const [listed] = await a.client.deviceApprovals.listUnlockRequests();
      await screen.findByRole("img", { name: `Palabras de verificación: ${listed!.words.join(", ")}` }, { timeout: 10_000 });
      expect(screen.getByText("Comprueba que tu otro dispositivo muestre las mismas palabras.")).toBeTruthy();
      expect(screen.getByText("Avisamos a")).toBeTruthy();
      const timer = () => screen.getByRole("timer").textContent;
      expect(["Esperando… expira en 2:00", "Esperando… expira en 1:59"]).toContain(timer()?.trim());
      await act(async () => void vi.advanceTimersByTime(60_000));
      expect(timer()).toMatch(/expira en (1:00|0:59)$/);
      await act(async () => void vi.advanceTimersByTime(61_000));
      await screen.findByText("No se aprobó");
      expect(screen.getByText("La solicitud se rechazó o pasaron 2 minutos sin respuesta. Morvalen sigue bloqueado.")).toBeTruthy();
      expect(screen.getByText("¿No fuiste tú quien pidió desbloquear? Revisa tus dispositivos en Ajustes.")).toBeTruthy();
      // Ended here, it is withdrawn at the service too.
      await waitFor(async () => expect(await a.client.deviceApprovals.listUnlockRequests()).toEqual([]));
    } finally {
      vi.useRealTimers();
      await service.control("POST", "/__control/devices/unlock-ttl", {});
    }

    fireEvent.click(screen.getByRole("button", { name: "Intentar de nuevo" }));
    await screen.findByRole("timer", {}, { timeout: 10_000 });
    const [again] = await a.client.deviceApprovals.listUnlockRequests();
    await a.client.deviceApprovals.approveUnlock(again!.requestId, () => true);
    await waitFor(() => expect(b.client.session.getSnapshot().status).toBe("unlocked"), { timeout: 10_000 });
    await waitFor(() => expect(screen.queryByText("Aprueba en tu otro dispositivo")).toBeNull());
  });

  it.each([
    [409, "NO_OTHER_DEVICE", "No hay otro dispositivo con tu cuenta que pueda aprobar. Usa tu contraseña maestra."],
    [429, "RATE_LIMITED", "Pediste el desbloqueo varias veces. Espera unos minutos o usa tu contraseña maestra."],
    [500, "INTERNAL", "No pudimos pedir el desbloqueo. Usa tu contraseña maestra."],
  ])("a request answered %i %s says so; «Usar la contraseña maestra» goes back to the password", async (status, code, text) => {
    const b = await lockedDevice();
    const usePassword = vi.fn();
    mountCard(b.client, usePassword);
    await service.fail({ path: "/v1/devices/unlock-requests", method: "POST", status, code });
    fireEvent.click(await screen.findByRole("button", { name: "Desbloquear desde otro dispositivo" }, { timeout: 10_000 }));
    await screen.findByText(text, {}, { timeout: 10_000 });
    fireEvent.click(screen.getByRole("button", { name: "Usar la contraseña maestra" }));
    expect(usePassword).toHaveBeenCalledOnce();
    expect(screen.queryByText(text)).toBeNull();
    expect(screen.getByRole("button", { name: "Desbloquear desde otro dispositivo" })).toBeTruthy();
  });
});

describe("the changed Secret Key dialog", () => {
  /** An unlocked device whose stored Secret Key is older than the account's: its next password unlock asks. */
  async function behindOnKey(): Promise<{ dev: Dev; email: string; key: string }> {
    const email = `sk-${Date.now()}-${dbs}@example.com`;
    const { dev, secretKey: key } = await registered(email);
    const stored = (await dev.client.session.secretKeys.get(email))!;
    await dev.client.session.secretKeys.set(email, stored.secretKey, 0);
    dev.client.session.lock("manual");
    return { dev, email, key: key! };
  }
  const mountDialog = (dev: Dev) =>
    render(
      <ClientProvider client={dev.client}>
        <EnvironmentProvider value={{ kind: "desktop", capabilities: { biometricLabel: null, passkey: false }, settingsExtras: {} }}>
          <ToastProvider>
            <ApprovalHosts />
          </ToastProvider>
        </EnvironmentProvider>
      </ClientProvider>,
    );

  it("opens at the unlock; a key without the password waits for it; a typo, another account's key, then the right one", async () => {
    const { dev, email, key } = await behindOnKey();
    const other = (await registered(`other-${Date.now()}@example.com`)).secretKey!;
    mountDialog(dev);
    await act(async () => void (await dev.client.session.unlockWithPassword(PASSWORD)));
    const shown = await screen.findByRole("dialog", { name: "Tu cuenta ahora usa una Secret Key nueva" }, { timeout: 10_000 });
    fireEvent.click(within(shown).getByRole("radio", { name: "Escribirla del kit de recuperación" }));
    const keyField = within(shown).getByLabelText("Secret Key") as HTMLInputElement;
    const give = (text: string) => {
      fireEvent.change(keyField, { target: { value: text } });
      fireEvent.submit(keyField.closest("form")!);
    };

    give(key);
    await within(shown).findByText("Escribe tu contraseña maestra para continuar.");
    fireEvent.change(within(shown).getByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
    const typo = key.slice(0, -1) + (key.endsWith("A") ? "B" : "A");
    give(typo);
    await within(shown).findByText("Esta Secret Key tiene un error de escritura. Revisa cada letra.");
    give(other);
    await within(shown).findByText("Esa Secret Key no corresponde a tu cuenta.", {}, { timeout: 10_000 });
    expect((await dev.client.session.secretKeys.get(email))!.version).toBe(0);

    give(key);
    await toast("Listo: este equipo ya tiene tu Secret Key nueva.");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((await dev.client.session.secretKeys.get(email))!.version).toBe(1);
  });

  it("a key scanned from a device of another account is refused and nothing is taken up", async () => {
    const { dev, email } = await behindOnKey();
    const stranger = (await registered(`stranger-${Date.now()}@example.com`)).dev;
    const setups: { qr: string }[] = [];
    const start = dev.client.deviceSetup.start.bind(dev.client.deviceSetup);
    vi.spyOn(dev.client.deviceSetup, "start").mockImplementation(async (platform) => {
      const setup = await start(platform);
      setups.push(setup);
      return setup;
    });
    const adopt = vi.spyOn(dev.client.account, "adoptRemoteKeys");
    mountDialog(dev);
    await act(async () => void (await dev.client.session.unlockWithPassword(PASSWORD)));
    const shown = await screen.findByRole("dialog", { name: "Tu cuenta ahora usa una Secret Key nueva" }, { timeout: 10_000 });
    const callsAtUnlock = adopt.mock.calls.length;
    fireEvent.change(within(shown).getByLabelText("Contraseña maestra"), { target: { value: PASSWORD } });
    fireEvent.click(within(shown).getByRole("radio", { name: "Escanear desde otro dispositivo" }));
    await within(shown).findByText("Esperando a tu otro dispositivo…", {}, { timeout: 10_000 });
    expect(setups).toHaveLength(1);
    const scanned = stranger.client.deviceSetup.parse(setups[0]!.qr);
    if (scanned.kind !== "request") throw new Error(scanned.kind);
    // The setup is this desktop's, and the six digits on both screens agree.
    const { platform, code } = await stranger.client.deviceSetup.inspect(scanned.setupId, scanned.epk);
    expect(platform).toBe("desktop");
    expect(within(shown).getByRole("img", { name: `Código de confirmación: ${[...code].join(" ")}` })).toBeTruthy();
    await stranger.client.deviceSetup.approve(scanned.setupId, scanned.epk);
    await within(shown).findByText("Esa Secret Key no corresponde a tu cuenta.", {}, { timeout: 15_000 });
    expect(adopt.mock.calls.length).toBe(callsAtUnlock);
    expect((await dev.client.session.secretKeys.get(email))!.version).toBe(0);
  });
});

describe("system notifications", () => {
  it("none while the window is focused, one per request id otherwise, and only for the events that call for one", async () => {
    const shell = new FakeShell("main");
    let focused = true;
    const stop = startNotificationWatcher(a.client, shell.notification!, { focused: () => focused });
    const emit = (name: string, payload: unknown) => a.client.events.emit(name, payload);
    const settle = () => new Promise((r) => setTimeout(r, 200));
    try {
      emit("unlockRequested", { requestId: "u1" });
      await settle();
      expect(shell.notices).toEqual([]);

      focused = false;
      emit("unlockRequested", { requestId: "u2" });
      emit("unlockRequested", { requestId: "u2" });
      emit("signinRequested", { requestId: "s1" });
      emit("signinRequested", { requestId: "s1" });
      emit("security", { type: "security.alert", kind: "new_device", id: "al1" });
      emit("security", { type: "security.alert", kind: "password_changed", id: "al2" });
      emit("recoveryRequestsChanged", {
        requests: [
          { requestId: "r1", status: "approved", myDecision: null },
          { requestId: "r2", status: "pending", myDecision: "approved" },
        ],
      });
      emit("recoveryRequestsChanged", { requests: [{ requestId: "r3", status: "ready", myDecision: null }] });
      emit("recoveryRequestsChanged", { requests: [{ requestId: "r3", status: "ready", myDecision: null }] });
      // The four are waited for; then a moment for any repeat that should not come.
      await vi.waitFor(() => expect(shell.notices.length).toBeGreaterThanOrEqual(4));
      await settle();
      expect(shell.notices.map((n) => [n.title, n.body]).sort()).toEqual(
        [
          ["Morvalen", "Alguien pidió desbloquear Morvalen en otro dispositivo"],
          ["Morvalen", "Solicitud para iniciar sesión en tu cuenta"],
          ["Morvalen", "Se inició sesión en tu cuenta desde un dispositivo nuevo."],
          ["Morvalen", "Alguien te pide ayuda para recuperar su cuenta."],
        ].sort(),
      );
    } finally {
      stop();
    }
    emit("unlockRequested", { requestId: "u3" });
    await settle();
    expect(shell.notices).toHaveLength(4);
  });

  it("permission is asked once per run, and a refusal is kept", async () => {
    const shell = new FakeShell("main");
    const asked = vi.fn(async () => "denied");
    const granted = vi.fn(async () => false);
    const notify = vi.fn(async () => undefined);
    const stop = startNotificationWatcher(a.client, { isPermissionGranted: granted, requestPermission: asked, notify }, { focused: () => false });
    for (const id of ["x1", "x2", "x3"]) a.client.events.emit("unlockRequested", { requestId: id });
    await new Promise((r) => setTimeout(r, 200));
    stop();
    expect([granted.mock.calls.length, asked.mock.calls.length, notify.mock.calls.length]).toEqual([1, 1, 0]);
    expect(shell.notices).toEqual([]);
  });
});
