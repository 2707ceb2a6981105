// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// What the passwords pages show when the service applied a change but its answer never came (the
// network went down with it), and the way on from there, in the app's window over the local service.
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PASSWORD } from "../../../sdk/sync/fixture";
import { description, lossyFetch, secondDevice, titles } from "../../../sdk/passwords/lost_answer_fixture";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { SECOND, field, go, press, spaceOf, startPasswordsWindow, submitWith, type, unlockCodes, passwordsSuite } from "./passwords_fixture";
import { WAITS_FOR_MODE_CHANGE } from "../settings/secret_key";
import { MERGE_TEXTS, SETUP_TEXTS, SPLIT_TEXTS } from "./texts";

const suite = passwordsSuite({ "flags.passwords.combinedMode.enabled": true });
const NEW = "una segunda clave nueva y larga 2026";

const slow = { timeout: 30_000 };
const kitShown = () => [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");
/** Types the kit's last block back, as the confirmation asks. */
const confirmKit = async () => {
  await screen.findByRole("heading", { name: "Kit de recuperación · Contraseñas" }, slow);
  const kit = kitShown();
  type("Para confirmar, escribe el último bloque del kit", kit.split("-").at(-1)!);
  await submitWith("Para confirmar, escribe el último bloque del kit");
  return kit;
};
/** The kit is the only one the space holds, and it opens the space alone (a kit recovery, so checked last). */
async function onlyKitOpens(space: PasswordsSpace, kit: string): Promise<boolean> {
  const me = await description(space);
  if (me.wrappers.filter((x) => x.wrapperKind === "kit").length !== 1) return false;
  await act(async () => {
    space.lockSpace("manual");
    await space.recoverWithKit({ kitCode: kit, newPassword: "una tercera clave bastante larga 2026", codesPassword: PASSWORD, suspectTheft: false });
  });
  return space.unlocked;
}

/** A window whose network goes down with the first lost answer; `net.down = false` is the user back online. */
async function lossyWindow(hash: string) {
  const net = { down: false };
  const started = await startPasswordsWindow(suite.service, hash, lossyFetch(net));
  suite.run = started.run;
  const restart = async (at: string) => {
    suite.run = await started.restart(at);
    return suite.run;
  };
  return { ...started, net, restart };
}

async function withLogin(space: PasswordsSpace, mode: "separated" | "combined") {
  await act(async () => {
    if (mode === "combined") await space.setupCombined({ warningAccepted: true });
    else await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    await space.flushOutbox();
  });
}

/** A combined space with one login, the window at its split page. */
async function combinedWindow() {
  const w = await lossyWindow("#/codigos");
  await unlockCodes(w.run);
  await withLogin(spaceOf(w.run), "combined");
  await go("#/contrasenas/separar");
  return w;
}

/** The split form filled and sent, with `trouble` armed just before. */
async function splitWith(trouble: () => Promise<void>) {
  fireEvent.click(await screen.findByRole("checkbox", { name: "Entiendo lo que cambia" }));
  type("Nueva segunda contraseña maestra", NEW);
  type("Repite la contraseña", NEW);
  type("Contraseña maestra de Códigos", PASSWORD);
  await trouble();
  await submitWith("Nueva segunda contraseña maestra");
}

describe("a split whose commit answer is lost", () => {
  const COMMIT = { method: "POST", path: "/v1/spaces/*/migrations/*/commit" };

  it.each(["Continuar", "Cancelar", "back online", "the app restarts"] as const)("leads on to the new kit and the new password (%s)", async (next) => {
    const w = await combinedWindow();
    let space = spaceOf(w.run);
    await splitWith(() => suite.service.dropAnswer(COMMIT));
    await screen.findByText(SPLIT_TEXTS.stopped, undefined, slow);
    expect(screen.getByText(SPLIT_TEXTS.pending)).toBeTruthy();

    let r = w.run;
    let kit: string;
    if (next === "the app restarts") {
      w.net.down = false;
      r = await w.restart("#/contrasenas");
      space = spaceOf(r);
      await unlockCodes(r);
      // Opened from the codes on the old root, the app takes the split up by itself; if it learnt of the
      // split before, the new password opens the space. Either way the gate shows the kit first.
      const kitOrUnlock = await screen.findByRole("heading", { name: /^(Kit de recuperación · Contraseñas|Desbloquear Contraseñas)$/ }, slow);
      if (kitOrUnlock.textContent === "Desbloquear Contraseñas") {
        type("Segunda contraseña maestra", NEW);
        await submitWith("Segunda contraseña maestra");
      }
      kit = await confirmKit();
      await waitFor(() => expect(document.querySelectorAll(".mv-kit__group")).toHaveLength(0));
      expect(screen.queryByText(SPLIT_TEXTS.pending)).toBeNull();
    } else if (next === "back online") {
      // The app's next look at the service finds the split in: the old root still open opens the new one, and the gate shows the kit.
      w.net.down = false;
      await act(async () => {
        await space.refresh();
      });
      kit = await confirmKit();
      await screen.findByRole("heading", { name: SPLIT_TEXTS.done });
    } else {
      if (next === "Continuar") type("Segunda contraseña maestra", NEW);
      // Back online as the user acts.
      w.net.down = false;
      await press(next);
      kit = await confirmKit();
      await screen.findByRole("heading", { name: SPLIT_TEXTS.done });
    }
    expect(space.pendingMigration()).toBeNull();
    expect(space.unseenKit()).toBeNull();

    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithPassword(NEW);
      await space.syncAll();
    });
    expect(space.currentMode()).toBe("separated");
    expect(titles(space)).toEqual(["Banco"]);
    expect(await secondDevice(suite.service, w.seeded, PASSWORD, NEW)).toEqual({ codes: [], logins: ["Banco"], mode: "separated" });
    // Leaving and coming back finds nothing left half-way.
    await go("#/contrasenas");
    await go("#/contrasenas/separar");
    await screen.findByText("No hay nada que separar.");
    expect(await onlyKitOpens(space, kit)).toBe(true);
  }, 180_000);
});

describe("a merge keeping the second password whose codes password change lost its answer", () => {
  it("asks both passwords again, finds the change in, and ends with the second password opening both", async () => {
    const w = await lossyWindow("#/codigos");
    await unlockCodes(w.run);
    const space = spaceOf(w.run);
    await withLogin(space, "separated");
    await go("#/contrasenas/unir");
    fireEvent.click(await screen.findByRole("radio", { name: /La de Contraseñas/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
    type("Contraseña maestra de Códigos", PASSWORD);
    type("Segunda contraseña maestra", SECOND);
    await suite.service.dropAnswer({ method: "POST", path: "/v1/account/password" });
    await press("Unir en un solo acceso");
    await screen.findByText(MERGE_TEXTS.againBoth, undefined, slow);
    // Neither way on goes without both passwords.
    type("Segunda contraseña maestra", "");
    expect((screen.getByRole("button", { name: "Continuar" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancelar" }) as HTMLButtonElement).disabled).toBe(true);

    type("Contraseña maestra de Códigos", PASSWORD);
    type("Segunda contraseña maestra", SECOND);
    w.net.down = false;
    await press("Continuar");
    await screen.findByText(SETUP_TEXTS.needsCodesKit, undefined, slow);
    type("Contraseña maestra (la que conservaste)", SECOND);
    await submitWith("Contraseña maestra (la que conservaste)");
    await screen.findByText("Tu kit nuevo cubre Códigos y Contraseñas. Los anteriores ya no sirven.", undefined, slow);
    const codesKit = kitShown();
    await press("Ya guardé mi kit");
    await screen.findByRole("heading", { name: MERGE_TEXTS.done });

    await act(async () => {
      w.run.client.session.lock("manual");
    });
    await expect(w.run.client.session.unlockWithPassword(PASSWORD)).rejects.toMatchObject({ code: expect.any(String) });
    await act(async () => {
      await w.run.client.session.unlockWithPassword(SECOND);
      await space.unlockFromCodes();
    });
    expect(titles(space)).toEqual(["Banco"]);
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithCodesKit(codesKit);
    });
    expect(space.unlocked).toBe(true);
    expect(await secondDevice(suite.service, w.seeded, SECOND, null)).toEqual({ codes: [], logins: ["Banco"], mode: "combined" });
  }, 180_000);
});

describe("a set-up whose answer is lost", () => {
  it.each([
    ["separated", "POST /v1/spaces"],
    ["separated", "POST /v1/spaces/*/grant"],
    ["combined", "POST /v1/spaces"],
    ["combined", "POST /v1/spaces/*/grant"],
  ] as const)("in %s mode, losing %s, still shows its kit and opens the space", async (mode, lost) => {
    const [method, path] = lost.split(" ") as [string, string];
    const w = await lossyWindow("#/codigos");
    await unlockCodes(w.run);
    const space = spaceOf(w.run);
    await go("#/contrasenas/activar");
    await screen.findByRole("heading", { name: "Activar Contraseñas" });
    if (mode === "combined") fireEvent.click(screen.getByRole("radio", { name: new RegExp(SETUP_TEXTS.combined) }));
    await press("Continuar");
    const send = async () => {
      if (mode === "separated") await submitWith("Segunda contraseña maestra");
      else await press("Activar Contraseñas");
    };
    if (mode === "separated") {
      type("Segunda contraseña maestra", SECOND);
      type("Repite la contraseña", SECOND);
      type("Contraseña maestra de Códigos", PASSWORD);
    } else {
      fireEvent.click(screen.getByRole("checkbox", { name: "Entiendo el riesgo de usar un solo acceso" }));
      fireEvent.click(screen.getByRole("checkbox", { name: SETUP_TEXTS.newCodesKit }));
    }
    await suite.service.dropAnswer({ method, path });
    await send();
    if (path === "/v1/spaces") {
      // The space's creation did not say it went through: the same form sends it again.
      await screen.findByText("Necesitas conexión para hacer esto.", undefined, slow);
      w.net.down = false;
      await send();
    }
    let kit: string;
    if (mode === "separated") {
      kit = await confirmKit();
    } else {
      await screen.findByText(SETUP_TEXTS.needsCodesKit, undefined, slow);
      w.net.down = false;
      type("Contraseña maestra de Códigos", PASSWORD);
      await submitWith("Contraseña maestra de Códigos");
      await screen.findByText(SETUP_TEXTS.newCodesKitShown, undefined, slow);
      kit = kitShown();
      await press("Ya guardé mi kit");
    }
    await screen.findByRole("heading", { name: SETUP_TEXTS.done });
    w.net.down = false;
    await press("Ir a Contraseñas");
    if (mode === "separated" && !space.unlocked) {
      await screen.findByRole("heading", { name: "Desbloquear Contraseñas" });
      type("Segunda contraseña maestra", SECOND);
      await submitWith("Segunda contraseña maestra");
    }
    await screen.findByRole("button", { name: "Bloquear Contraseñas" }, slow);
    expect(space.unseenKit()).toBeNull();

    await act(async () => {
      await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
      await space.flushOutbox();
      space.lockSpace("manual");
      if (mode === "separated") await space.unlockWithPassword(SECOND);
      else await space.unlockWithCodesKit(kit);
    });
    expect(space.unlocked).toBe(true);
    expect(await secondDevice(suite.service, w.seeded, PASSWORD, SECOND)).toEqual({ codes: [], logins: ["Banco"], mode });
    if (mode === "separated") expect(await onlyKitOpens(space, kit)).toBe(true);
  }, 180_000);
});

describe("the gate", () => {
  it("after the app restarts shows a kit the service took but no page showed, once, before the list", async () => {
    const w = await lossyWindow("#/codigos");
    await unlockCodes(w.run);
    let space = spaceOf(w.run);
    // The space's creation loses its answer, and the app is closed on the error.
    await suite.service.dropAnswer({ method: "POST", path: "/v1/spaces" });
    await act(async () => {
      await expect(space.setupSeparated({ password: SECOND, codesPassword: PASSWORD })).rejects.toMatchObject({ code: "NETWORK" });
    });
    w.net.down = false;
    const r = await w.restart("#/contrasenas");
    space = spaceOf(r);
    await unlockCodes(r);
    await screen.findByRole("heading", { name: "Desbloquear Contraseñas" }, slow);
    type("Segunda contraseña maestra", SECOND);
    await submitWith("Segunda contraseña maestra");
    await screen.findByRole("heading", { name: "Kit de recuperación · Contraseñas" }, slow);
    // The space can be locked from the kit as from any of its pages.
    expect(screen.getAllByRole("button", { name: "Bloquear Contraseñas" })).toHaveLength(1);
    const kit = await confirmKit();
    // The gate moves on once the kit is marked seen.
    await waitFor(() => expect(document.querySelectorAll(".mv-kit__group")).toHaveLength(0));
    // Seen once: the next unlock goes straight to the list.
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithPassword(SECOND);
    });
    await screen.findByRole("button", { name: "Bloquear Contraseñas" });
    expect(document.querySelectorAll(".mv-kit__group")).toHaveLength(0);
    expect(await onlyKitOpens(space, kit)).toBe(true);
  }, 180_000);
});

describe("turning the Secret Key on with a split left half-way", () => {
  it("waits for the split, leads to it, and goes on once the split is finished", async () => {
    const w = await combinedWindow();
    await splitWith(() => suite.service.fail({ method: "POST", path: "/v1/spaces/*/migrations/*/commit", status: 500, code: "INTERNAL", times: 1 }));
    await screen.findByText(SPLIT_TEXTS.stopped, undefined, slow);

    const withPassword = async (action: string) => {
      await press(action);
      type("Tu contraseña maestra", PASSWORD);
      await act(async () => {
        fireEvent.submit(field("Tu contraseña maestra").closest("form")!);
      });
    };
    await go("#/ajustes/seguridad/secret-key");
    await screen.findByRole("button", { name: "Activar Secret Key" });
    await withPassword("Activar Secret Key");
    await screen.findByText(WAITS_FOR_MODE_CHANGE, undefined, { timeout: 60_000 });
    const toSplit = screen.getByRole("link", { name: "Ir a Contraseñas" });
    expect(toSplit.getAttribute("href")).toBe("#/contrasenas/separar");
    await act(async () => {
      fireEvent.click(toSplit);
    });
    await screen.findByText(SPLIT_TEXTS.pending);
    type("Segunda contraseña maestra", NEW);
    await press("Continuar");
    await confirmKit();
    await screen.findByRole("heading", { name: SPLIT_TEXTS.done });

    await go("#/ajustes/seguridad/secret-key");
    await screen.findByRole("button", { name: "Continuar" }, slow);
    await press("Continuar");
    await screen.findByText("Guarda tu kit de recuperación", undefined, { timeout: 60_000 });
    const secretKey = (await w.run.client.account.secretKeyText())!;
    type("Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste.", secretKey.tail);
    await press("Ya lo guardé");
    await screen.findByText("Activada", undefined, slow);
    expect((await w.run.client.secretKey.status()).activation).toBeNull();
    expect(await secondDevice(suite.service, w.seeded, PASSWORD, NEW, secretKey.text)).toEqual({ codes: [], logins: ["Banco"], mode: "separated" });
  }, 180_000);
});
