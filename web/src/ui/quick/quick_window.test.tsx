// @vitest-environment happy-dom
// The quick window's page against the shell's events: it only relays queries and copies, and
// matches every answer to its sequence number.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { FakeShell } from "../../desktop/fake_shell";
import { QuickWindow } from "./quick_window";

let shell: FakeShell;
let uninstall: () => void;

beforeEach(() => {
  shell = new FakeShell("quick");
  for (const command of ["quick_hide", "quick_focus", "quick_resize", "main_show"]) shell.handle(command, () => null);
  uninstall = shell.install();
});
afterEach(() => {
  cleanup();
  uninstall();
});

const queries = () => shell.emitted.filter((e) => e.event === "quick:query").map((e) => e.payload as { seq: number; query: string; space: string });
const copies = () => shell.emitted.filter((e) => e.event === "quick:copy").map((e) => e.payload as Record<string, unknown>);
const commands = (name: string) => shell.calls.filter((c) => c.command === name).length;
const item = (id: string, label: string, extra: Record<string, unknown> = {}) => ({ id, label, code: "123 456", initial: label[0], tint: "blue", ...extra });
const labels = () => screen.queryAllByRole("option").map((o) => o.querySelector(".dk-quick__label")!.textContent);

async function answer(event: string, payload: unknown) {
  await act(async () => {
    shell.dispatch(event, payload);
  });
}

async function start() {
  render(<QuickWindow />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return screen.getByRole("combobox", { name: "Buscar código" });
}

describe("the quick window", () => {
  it("sends one query per change and shows only the answer to the last one", async () => {
    const search = await start();
    expect(queries()[0]).toMatchObject({ query: "", space: "codes" });
    for (const text of ["g", "gi", "git"]) fireEvent.change(search, { target: { value: text } });
    const sent = queries().slice(-3);
    expect(sent.map((q) => q.query)).toEqual(["g", "gi", "git"]);
    expect(new Set(queries().map((q) => q.seq)).size).toBe(queries().length);
    const [first, , last] = sent;
    await answer("quick:results", { seq: last!.seq, locked: false, items: [item("a", "GitHub · ana")] });
    // An older answer arriving late changes nothing.
    await answer("quick:results", { seq: first!.seq, locked: false, items: [item("b", "Gandi"), item("c", "GitLab")] });
    expect(labels()).toEqual(["GitHub · ana"]);
    expect(screen.getByText("Enter copia")).toBeTruthy();
    // Without the passwords space there is no space badge and Tab switches nothing.
    expect(screen.queryByText("Códigos", { selector: ".dk-quick__space" })).toBeNull();
    const before = queries().length;
    fireEvent.keyDown(window, { key: "Tab" });
    expect(queries().length).toBe(before);
  });

  it("brings up the main window on a locked answer and keeps the list it had", async () => {
    const search = await start();
    fireEvent.change(search, { target: { value: "d" } });
    await answer("quick:results", { seq: queries().at(-1)!.seq, locked: false, items: [item("d", "Dropbox")] });
    fireEvent.change(search, { target: { value: "dr" } });
    await answer("quick:results", { seq: queries().at(-1)!.seq, locked: true, items: [] });
    expect(commands("main_show")).toBe(1);
    expect(labels()).toEqual(["Dropbox"]);
  });

  it("copies the selected result, hides on its answer, and says so when the copy fails", async () => {
    await start();
    await answer("quick:results", { seq: queries().at(-1)!.seq, locked: false, items: [item("a", "Alfa"), item("b", "Beta")] });
    fireEvent.keyDown(window, { key: "ArrowDown" });
    fireEvent.keyDown(window, { key: "Enter" });
    const copy = copies().at(-1)!;
    expect(copy).toEqual({ seq: copy.seq, id: "b", space: "codes", field: "code" });
    // An answer to another copy is not this one's.
    await answer("quick:copied", { seq: (copy.seq as number) - 1, ok: true });
    expect(commands("quick_hide")).toBe(0);
    await answer("quick:copied", { seq: copy.seq, ok: false });
    expect(screen.getByRole("status").textContent).toBe("No pudimos copiar el código.");
    fireEvent.keyDown(window, { key: "Enter" });
    await answer("quick:copied", { seq: copies().at(-1)!.seq, ok: true });
    expect(commands("quick_hide")).toBe(1);
  });

  it("asks for the second master password, keeps the prompt open on a wrong one and copies with the right one", async () => {
    await start();
    await answer("quick:opened", { space: "passwords" });
    const search = screen.getByRole("combobox", { name: "Buscar contraseña" });
    await answer("quick:results", { seq: queries().at(-1)!.seq, locked: false, passwordsAvailable: true, items: [item("v/1", "Banco · ana", { code: null, reprompt: true })] });
    expect(screen.getByText("Pide contraseña · Enter")).toBeTruthy();
    expect(screen.getByText("••••••••")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Enter" });
    expect(copies().at(-1)).toMatchObject({ id: "v/1", space: "passwords", field: "password" });
    expect(copies().at(-1)).not.toHaveProperty("reprompt");
    await answer("quick:copied", { seq: copies().at(-1)!.seq, ok: false, reprompt: true });
    const field = screen.getByLabelText("Segunda contraseña maestra") as HTMLInputElement;
    expect(screen.getByText("Banco · ana pide tu segunda contraseña maestra")).toBeTruthy();
    expect((search as HTMLInputElement).readOnly).toBe(true);

    fireEvent.change(field, { target: { value: "no es" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(copies().at(-1)).toMatchObject({ id: "v/1", field: "password", reprompt: "no es" });
    await answer("quick:copied", { seq: copies().at(-1)!.seq, ok: false, reprompt: true, error: "No coincide." });
    expect(screen.getByRole("alert").textContent).toBe("No coincide.");
    expect((screen.getByLabelText("Segunda contraseña maestra") as HTMLInputElement).value).toBe("");

    fireEvent.change(screen.getByLabelText("Segunda contraseña maestra"), { target: { value: "la buena" } });
    fireEvent.keyDown(screen.getByLabelText("Segunda contraseña maestra"), { key: "Enter" });
    await answer("quick:copied", { seq: copies().at(-1)!.seq, ok: true });
    expect(commands("quick_hide")).toBe(1);
    expect(screen.queryByLabelText("Segunda contraseña maestra")).toBeNull();
  });

  it("takes a letter typed on the list into the query, and Tab switches spaces when both exist", async () => {
    const search = (await start()) as HTMLInputElement;
    fireEvent.change(search, { target: { value: "ba" } });
    await answer("quick:results", { seq: queries().at(-1)!.seq, locked: false, passwordsAvailable: true, items: [item("a", "Banco")] });
    const option = screen.getByRole("option");
    (option as HTMLElement).tabIndex = -1;
    (option as HTMLElement).focus();
    fireEvent.keyDown(option, { key: "n" });
    expect(search.value).toBe("ban");
    expect(queries().at(-1)).toMatchObject({ query: "ban", space: "codes" });
    fireEvent.keyDown(window, { key: "Tab" });
    expect(queries().at(-1)).toMatchObject({ query: "ban", space: "passwords" });
    expect(screen.getByRole("combobox", { name: "Buscar contraseña" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(commands("quick_hide")).toBe(1);
  });
});
