// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ConfirmDialog, ContextMenu, Dialog, ToastProvider, scrollLocks, useContextMenu, useToast, type ToastApi } from ".";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function withToasts(): { api: () => ToastApi } {
  let api: ToastApi | null = null;
  function Grab() {
    api = useToast();
    return null;
  }
  render(
    <ToastProvider>
      <Grab />
    </ToastProvider>,
  );
  return { api: () => api! };
}

const toastTexts = () => [...document.querySelectorAll(".mv-toast:not(.mv-toast--leaving) .mv-toast__msg")].map((t) => t.textContent);

describe("toasts", () => {
  it("a fourth toast removes the oldest at once", () => {
    const { api } = withToasts();
    act(() => {
      api().show("uno");
      api().show("dos");
      api().show("tres");
    });
    expect(toastTexts()).toEqual(["uno", "dos", "tres"]);
    act(() => void api().show("cuatro"));
    expect(toastTexts()).toEqual(["dos", "tres", "cuatro"]);
    expect(document.querySelectorAll(".mv-toast")).toHaveLength(3);
  });

  it("leave after 4 s with a 200 ms fade, stay with duration 0, and dismiss by id", () => {
    vi.useFakeTimers();
    const { api } = withToasts();
    let kept = "";
    act(() => {
      api().show("breve");
      kept = api().show("fijo", { duration: 0 });
    });
    act(() => void vi.advanceTimersByTime(4000));
    expect(toastTexts()).toEqual(["fijo"]);
    expect(document.querySelectorAll(".mv-toast--leaving")).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(200));
    expect(document.querySelectorAll(".mv-toast")).toHaveLength(1);
    act(() => api().dismiss(kept));
    act(() => void vi.advanceTimersByTime(200));
    expect(document.querySelectorAll(".mv-toast")).toHaveLength(0);
  });

  it("the copied texts, with and without an issuer", () => {
    const { api } = withToasts();
    act(() => {
      api().copied({ issuer: "GitHub" });
      api().copied({ clearSeconds: 45 });
    });
    expect(toastTexts()).toEqual(["Código de GitHub copiado · se borra en 30 s", "Código copiado · se borra del portapapeles en 45 s"]);
  });

  it("outside the provider it fails plainly", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Bad() {
      useToast();
      return null;
    }
    expect(() => render(<Bad />)).toThrow("useToast must be used inside <ToastProvider>");
  });
});

function Stacked() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button onClick={() => setOuter(true)}>abrir</button>
      <Dialog open={outer} onClose={() => setOuter(false)} title="Primero">
        <button onClick={() => setInner(true)}>otro</button>
        <button>nada</button>
      </Dialog>
      <Dialog open={inner} onClose={() => setInner(false)} title="Segundo">
        <input aria-label="campo" />
        <button data-autofocus="">listo</button>
      </Dialog>
    </>
  );
}

describe("dialogs", () => {
  it("two stacked dialogs keep the page locked until both close, and each gives the focus back", () => {
    vi.useFakeTimers();
    const before = scrollLocks();
    document.body.style.overflow = "auto";
    render(<Stacked />);
    const opener = screen.getByText("abrir");
    opener.focus();
    fireEvent.click(opener);
    expect(document.body.style.overflow).toBe("hidden");
    // Nothing marked for autofocus: the first focusable element, the close button.
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Cerrar");

    const second = screen.getByText("otro");
    second.focus();
    fireEvent.click(second);
    expect(scrollLocks()).toBe(before + 2);
    expect(document.activeElement?.textContent).toBe("listo");

    // Escape closes only the top dialog.
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.queryByRole("dialog", { name: "Segundo" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Primero" })).toBeTruthy();
    expect(document.body.style.overflow).toBe("hidden");
    expect(document.activeElement).toBe(second);

    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    // Still locked while the exit runs.
    expect(document.body.style.overflow).toBe("hidden");
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(scrollLocks()).toBe(before);
    expect(document.body.style.overflow).toBe("auto");
    expect(document.activeElement).toBe(opener);
  });

  it("Tab and Shift+Tab cycle inside the dialog; a dialog that is not closable ignores Escape", () => {
    const onClose = vi.fn();
    render(
      <Dialog open onClose={onClose} title="Fijo" closable={false}>
        <button>a</button>
        <button>b</button>
      </Dialog>,
    );
    const [a, b] = [screen.getByText("a"), screen.getByText("b")];
    expect(document.activeElement).toBe(a);
    b.focus();
    fireEvent.keyDown(b, { key: "Tab" });
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(b);
    fireEvent.keyDown(b, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("confirm dialog", () => {
  it.each([
    ["", false],
    ["eliminar", false],
    ["ELIMINA", false],
    ["ELIMINAR!", false],
    ["ELIMINAR", true],
    ["  ELIMINAR  ", true],
  ])("typing %j enables the button: %s", (typed, enabled) => {
    const onConfirm = vi.fn();
    render(<ConfirmDialog open title="¿Eliminar?" confirmLabel="Eliminar" confirmWord="ELIMINAR" danger onConfirm={onConfirm} onCancel={() => undefined} />);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    const input = screen.getByLabelText("Escribe ELIMINAR para confirmar");
    fireEvent.change(input, { target: { value: typed } });
    const button = screen.getByRole("button", { name: "Eliminar" }) as HTMLButtonElement;
    expect(button.disabled).toBe(!enabled);
    // Enter in the field submits; it confirms only when the word matches.
    fireEvent.submit(input.closest("form")!);
    expect(onConfirm).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it("Cancelar cancels", () => {
    const onCancel = vi.fn();
    render(<ConfirmDialog open title="¿Salir?" confirmLabel="Salir" onConfirm={() => undefined} onCancel={onCancel} />);
    fireEvent.click(screen.getByRole("button", { name: "Cancelar" }));
    expect(onCancel).toHaveBeenCalled();
  });
});

function MenuHost() {
  const menu = useContextMenu();
  return (
    <>
      <div data-testid="target" tabIndex={0} {...menu.trigger}>
        fila
      </div>
      <ContextMenu
        at={menu.at}
        onClose={menu.close}
        items={[
          { label: "Renombrar", onSelect: () => undefined },
          "separator",
          { label: "Eliminar", danger: true, onSelect: () => undefined },
        ]}
      />
    </>
  );
}

describe("context menu", () => {
  const stubSize = () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.getAttribute("role") === "menu") return { left: 0, top: 0, right: 200, bottom: 120, width: 200, height: 120, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
      return { left: 40, top: 300, right: 140, bottom: 330, width: 100, height: 30, x: 40, y: 300, toJSON: () => ({}) } as DOMRect;
    });
  };

  it.each([
    ["at the right edge", { x: 1020, y: 100 }, { left: 1024 - 8 - 200, top: 100 }],
    ["at the bottom edge", { x: 50, y: 760 }, { left: 50, top: 760 - 120 }],
    ["in the corner", { x: 1023, y: 767 }, { left: 816, top: 640 }],
    ["inside", { x: 300, y: 200 }, { left: 300, top: 200 }],
  ])("opened %s stays 8 px inside the window", (_name, at, want) => {
    stubSize();
    Object.assign(window, { innerWidth: 1024, innerHeight: 768 });
    render(<MenuHost />);
    fireEvent.contextMenu(screen.getByTestId("target"), { clientX: at.x, clientY: at.y });
    const menu = screen.getByRole("menu") as HTMLElement;
    expect({ left: parseFloat(menu.style.left), top: parseFloat(menu.style.top) }).toEqual(want);
  });

  it("opens under the element by keyboard, moves with the arrows and closes on Escape, scroll or a click outside", () => {
    stubSize();
    Object.assign(window, { innerWidth: 1024, innerHeight: 768 });
    render(<MenuHost />);
    const target = screen.getByTestId("target");
    target.focus();
    fireEvent.keyDown(target, { key: "F10", shiftKey: true });
    const menu = screen.getByRole("menu") as HTMLElement;
    expect({ left: menu.style.left, top: menu.style.top }).toEqual({ left: "40px", top: "330px" });
    const items = screen.getAllByRole("menuitem");
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(menu, { key: "End" });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(target);

    fireEvent.keyDown(target, { key: "ContextMenu" });
    fireEvent.scroll(window);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.keyDown(target, { key: "ContextMenu" });
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
