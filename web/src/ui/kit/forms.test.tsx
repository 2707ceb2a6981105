// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Icon, OtpInput, PasswordField, SegmentedControl, Select, SortableTable, StrengthMeter, SyncPill, checklistCount, sortRows } from ".";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const boxes = () => screen.getAllByRole("textbox") as HTMLInputElement[];
const values = () => boxes().map((b) => b.value).join("|");

describe("one-time-code input", () => {
  it("pasting «1 2 3 4 5 6» into the first box fills all six and completes", () => {
    const onComplete = vi.fn();
    render(<OtpInput onComplete={onComplete} />);
    expect(screen.getByRole("group", { name: "Código de verificación" })).toBeTruthy();
    expect(boxes().map((b) => b.getAttribute("aria-label"))).toEqual(["Dígito 1", "Dígito 2", "Dígito 3", "Dígito 4", "Dígito 5", "Dígito 6"]);
    fireEvent.paste(boxes()[0]!, { clipboardData: { getData: () => "1 2 3 4 5 6" } });
    expect(values()).toBe("1|2|3|4|5|6");
    expect(onComplete).toHaveBeenCalledWith("123456");
  });

  it("a paste with more digits than the field holds fills nothing and is reported", () => {
    const onComplete = vi.fn();
    const onOverflow = vi.fn();
    render(<OtpInput onComplete={onComplete} onOverflow={onOverflow} />);
    fireEvent.paste(boxes()[0]!, { clipboardData: { getData: () => "123 4567" } });
    expect(values()).toBe("|||||");
    expect(onOverflow).toHaveBeenCalledTimes(1);
    expect(onComplete).not.toHaveBeenCalled();
  });

  it("typing moves on, letters are refused, Backspace clears the box or the one before, arrows move", () => {
    const onComplete = vi.fn();
    render(<OtpInput length={4} onComplete={onComplete} />);
    const b = boxes();
    fireEvent.change(b[0]!, { target: { value: "7" } });
    expect(document.activeElement).toBe(b[1]);
    fireEvent.change(b[1]!, { target: { value: "x" } });
    expect(values()).toBe("7|||");
    // A paste in the middle fills onwards and drops what does not fit.
    fireEvent.paste(b[1]!, { clipboardData: { getData: () => "8-9-0-1" } });
    expect(values()).toBe("7|8|9|0");
    expect(onComplete).toHaveBeenLastCalledWith("7890");
    b[3]!.focus();
    fireEvent.keyDown(b[3]!, { key: "Backspace" });
    expect(values()).toBe("7|8|9|");
    fireEvent.keyDown(b[3]!, { key: "Backspace" });
    expect(values()).toBe("7|8||");
    expect(document.activeElement).toBe(b[2]);
    fireEvent.keyDown(b[2]!, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(b[1]);
    fireEvent.keyDown(b[1]!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(b[2]);
    // Typing over a filled box keeps the new digit.
    fireEvent.change(b[0]!, { target: { value: "75" } });
    expect(values()).toBe("5|8||");
  });
});

function Pick() {
  const [value, setValue] = useState<string | null>(null);
  return (
    <Select
      label="País"
      value={value}
      onChange={setValue}
      options={[
        { value: "mx", label: "México" },
        { value: "pe", label: "Perú" },
        { value: "es", label: "España" },
        { value: "us", label: "Estados Unidos" },
      ]}
    />
  );
}

describe("select", () => {
  it("type-ahead ignores accents and case; Enter picks the active option", () => {
    render(<Pick />);
    const button = screen.getByRole("button", { name: /País/ });
    fireEvent.click(button);
    const search = screen.getByRole("combobox");
    fireEvent.change(search, { target: { value: "PERU" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Perú"]);
    fireEvent.change(search, { target: { value: "es" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["España", "Estados Unidos"]);
    fireEvent.keyDown(search, { key: "ArrowDown" });
    fireEvent.keyDown(search, { key: "Enter" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button.textContent).toContain("Estados Unidos");
    expect(document.activeElement).toBe(button);
  });

  it("a letter typed on the closed select opens it filtered", () => {
    render(<Pick />);
    const button = screen.getByRole("button", { name: /País/ });
    fireEvent.keyDown(button, { key: "m" });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["México"]);
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("small components", () => {
  it.each([
    [-1, "Muy débil"],
    [0, "Muy débil"],
    [1.4, "Débil"],
    [1.5, "Aceptable"],
    [3, "Fuerte"],
    [4, "Muy fuerte"],
    [9, "Muy fuerte"],
  ])("strength %d reads %s", (score, label) => {
    render(<StrengthMeter score={score} />);
    expect(screen.getByRole("meter").getAttribute("aria-valuetext")).toBe(label);
    expect(screen.getByText(label)).toBeTruthy();
  });

  it.each([
    [{ state: "synced" } as const, "Sincronizado"],
    [{ state: "pending", count: 1 } as const, "1 pendiente"],
    [{ state: "pending", count: 3 } as const, "3 pendientes"],
    [{ state: "pending" } as const, "Pendiente"],
    [{ state: "offline" } as const, "Sin conexión"],
    [{ state: "error" } as const, "Error al sincronizar"],
  ])("sync pill %j", (state, text) => {
    render(<SyncPill {...state} />);
    expect(document.querySelector(".mv-syncpill")!.textContent).toBe(text);
  });

  it("the sync pill flashes for 600 ms when it turns synced", () => {
    vi.useFakeTimers();
    const { rerender } = render(<SyncPill state="pending" count={2} />);
    rerender(<SyncPill state="synced" />);
    expect(document.querySelector(".mv-syncpill--flash")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(600));
    expect(document.querySelector(".mv-syncpill--flash")).toBeNull();
  });

  it("the segmented control moves its choice with the arrow keys", () => {
    function Seg() {
      const [v, setV] = useState<"a" | "b" | "c">("a");
      return <SegmentedControl label="Vista" value={v} onChange={setV} options={[{ value: "a", label: "Uno" }, { value: "b", label: "Dos" }, { value: "c", label: "Tres" }]} />;
    }
    render(<Seg />);
    const [uno, , tres] = screen.getAllByRole("radio");
    fireEvent.keyDown(uno!, { key: "ArrowLeft" });
    expect(tres!.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(tres);
    expect(screen.getAllByRole("radio").map((r) => r.tabIndex)).toEqual([-1, -1, 0]);
  });

  it("the password field's reveal button draws an eye, crossed out while the password shows", () => {
    const drawn = (name: "eye" | "eye-off") => render(<Icon name={name} size={16} />).container.innerHTML;
    const eye = drawn("eye");
    const crossed = drawn("eye-off");
    cleanup();
    render(<PasswordField label="Contraseña" />);
    const reveal = screen.getByRole("button", { name: "Mostrar contraseña" });
    expect(reveal.innerHTML).toBe(eye);
    fireEvent.click(reveal);
    expect(screen.getByRole("button", { name: "Ocultar contraseña" }).innerHTML).toBe(crossed);
  });

  it("the checklist counts what is done", () => {
    expect(checklistCount([{ id: "a", label: "a", done: true }, { id: "b", label: "b", done: false }])).toBe("1 de 2");
  });
});

describe("sortable table", () => {
  const rows = [
    { name: "Zoe", n: 10 },
    { name: "ángel", n: 9 },
    { name: "Beto", n: 100 },
    { name: "Ñoño", n: 2 },
    { name: "Nora", n: 1 },
  ];

  it("sorts texts by es-MX collation and numbers as numbers", () => {
    expect(sortRows(rows, (r) => r.name, "asc").map((r) => r.name)).toEqual(["ángel", "Beto", "Nora", "Ñoño", "Zoe"]);
    expect(sortRows(rows, (r) => r.n, "asc").map((r) => r.n)).toEqual([1, 2, 9, 10, 100]);
    expect(sortRows([{ v: "item 10" }, { v: "item 9" }], (r) => r.v, "asc").map((r) => r.v)).toEqual(["item 9", "item 10"]);
  });

  it("a header click sorts, a second one reverses, and aria-sort says so", () => {
    render(
      <SortableTable
        label="Personas"
        rows={rows}
        rowKey={(r) => r.name}
        columns={[
          { key: "name", label: "Nombre", value: (r) => r.name, sortable: true },
          { key: "n", label: "Códigos", value: (r) => r.n, sortable: true, align: "end" },
        ]}
      />,
    );
    const firstColumn = () => [...document.querySelectorAll("tbody tr td:first-child")].map((td) => td.textContent);
    fireEvent.click(screen.getByRole("button", { name: "Códigos" }));
    expect(firstColumn()).toEqual(["Nora", "Ñoño", "ángel", "Zoe", "Beto"]);
    fireEvent.click(screen.getByRole("button", { name: "Códigos" }));
    expect(firstColumn()).toEqual(["Beto", "Zoe", "ángel", "Ñoño", "Nora"]);
    expect(screen.getByRole("columnheader", { name: "Códigos" }).getAttribute("aria-sort")).toBe("descending");
  });
});
