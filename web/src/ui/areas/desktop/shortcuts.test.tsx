// @vitest-environment happy-dom
// The global-shortcut settings over the shell's commands: what each row shows, and what a save
// sends or refuses before sending.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { FakeShell } from "../../../desktop/fake_shell";
import { ToastProvider } from "../../kit";
import { GlobalShortcutsSection } from "./shortcuts";

let uninstall: (() => void) | null = null;
afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

function shellWith(
  passwords: { accelerator: string | null; preferred: string | null; available: boolean },
  setCodes: (a: Record<string, unknown>) => unknown = () => null,
  codes: Record<string, unknown> = {},
) {
  const shell = new FakeShell("main")
    .handle("platform_info", () => ({ os: "windows", version: "1.0.0" }))
    .handle("shortcut_get", () => ({ accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T", ...codes }))
    .handle("passwords_shortcut_get", () => passwords)
    .handle("shortcut_set", setCodes)
    .handle("passwords_shortcut_set", () => null);
  uninstall = shell.install();
  return shell;
}

async function show() {
  await act(async () => {
    render(
      <ToastProvider>
        <GlobalShortcutsSection />
      </ToastProvider>,
    );
  });
}

async function record(keys: Parameters<typeof fireEvent.keyDown>[1][]) {
  const box = await screen.findByRole("textbox", { name: "Presiona la nueva combinación" });
  for (const k of keys) fireEvent.keyDown(box, k);
  return box;
}

const sets = (shell: FakeShell) => shell.calls.filter((c) => c.command.endsWith("shortcut_set"));

describe("the global shortcuts", () => {
  it("without the passwords shortcut lists only the codes one, titled Atajo global", async () => {
    shellWith({ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false });
    await show();
    expect(await screen.findByText("Atajo global")).toBeTruthy();
    expect(screen.queryByText("Contraseñas")).toBeNull();
    expect(screen.getAllByRole("button", { name: /^Cambiar el atajo de / }).map((b) => b.getAttribute("aria-label"))).toEqual(["Cambiar el atajo de Atajo global"]);
    expect(screen.getByLabelText("Ctrl + Shift + T")).toBeTruthy();
  });

  it("refuses the codes combination for passwords without a native call, and shows a conflict answer", async () => {
    const shell = shellWith({ accelerator: "CommandOrControl+Shift+Space", preferred: "CommandOrControl+Shift+Space", available: true }, () => {
      throw "conflict";
    });
    await show();
    fireEvent.click(await screen.findByRole("button", { name: "Cambiar el atajo de Contraseñas" }));
    const dialog = await screen.findByRole("dialog");
    // A modifier alone records nothing.
    await record([{ key: "Shift", code: "ShiftLeft", shiftKey: true }]);
    expect(within(dialog).queryByLabelText("Ctrl + Shift + T")).toBeNull();
    await record([{ key: "T", code: "KeyT", ctrlKey: true, shiftKey: true }]);
    expect(within(dialog).getByLabelText("Ctrl + Shift + T")).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Guardar atajo" }));
    });
    expect(await within(dialog).findByText("Esa combinación ya abre Códigos. Elige otra.")).toBeTruthy();
    expect(sets(shell)).toEqual([]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancelar" }));

    fireEvent.click(screen.getByRole("button", { name: "Cambiar el atajo de Códigos" }));
    const codes = await screen.findByRole("dialog");
    await record([{ key: "k", code: "KeyK", ctrlKey: true, altKey: true }]);
    await act(async () => {
      fireEvent.click(within(codes).getByRole("button", { name: "Guardar atajo" }));
    });
    expect(await within(codes).findByText("Otra app ya usa esa combinación. Elige otra.")).toBeTruthy();
    expect(sets(shell)).toEqual([{ command: "shortcut_set", args: { accelerator: "CommandOrControl+Alt+K" } }]);
  });

  // Where the desktop binds the shortcuts (its portal), the row shows what the desktop gave; where
  // nothing binds them beyond the app's own windows, the row says so.
  it.each([
    [{ reach: "global" }, "Ctrl + Shift + T", "Abre la búsqueda desde cualquier app"],
    [{ reach: "desktop", trigger: "Control+Alt+K", triggerText: "Ctrl+Alt+K" }, "Ctrl + Alt + K", "Abre la búsqueda desde cualquier app"],
    [{ reach: "desktop", trigger: null, triggerText: "Strg+Umschalt+T" }, "Strg+Umschalt+T", "Abre la búsqueda desde cualquier app"],
    [{ reach: "desktop", trigger: null, triggerText: null }, "Sin asignar en el escritorio", "Abre la búsqueda desde cualquier app"],
    [
      { reach: "window" },
      "Ctrl + Shift + T",
      "Este escritorio no ofrece atajos globales: el atajo solo funciona con Morvalen en primer plano.",
    ],
  ])("with %o shows %s", async (reach, shown, line) => {
    shellWith({ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false }, () => null, reach);
    await show();
    expect(await screen.findByText(line)).toBeTruthy();
    expect(screen.queryByLabelText(shown) ?? screen.queryByText(shown)).toBeTruthy();
  });
});
