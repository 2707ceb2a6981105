// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Breadcrumbs, EmptyFolder, FolderChips, FolderEditor, FolderTree, MoveDialog, type FolderNode } from ".";

afterEach(cleanup);

// Trabajo ▸ (Clientes ▸ (Norte), Equipo); Casa
const NODES: FolderNode[] = [
  {
    id: "w",
    name: "Trabajo",
    color: "blue",
    icon: "briefcase",
    count: 4,
    children: [
      { id: "c", name: "Clientes", children: [{ id: "n", name: "Norte" }] },
      { id: "t", name: "Equipo" },
    ],
  },
  { id: "h", name: "Casa", icon: "home" },
];

function Tree(props: { onSelect?: (id: string | null) => void; canDrop?: (a: string, b: string | null) => boolean; onDrop?: (a: string, b: string | null) => void }) {
  const [selected, setSelected] = useState<string | null>(null);
  return (
    <FolderTree
      label="Carpetas"
      nodes={NODES}
      root={{ label: "Todos los códigos", count: 9 }}
      selectedId={selected}
      onSelect={(id) => {
        setSelected(id);
        props.onSelect?.(id);
      }}
      canDrop={props.canDrop}
      onDrop={props.onDrop}
    />
  );
}

const focusedName = () => (document.activeElement as HTMLElement).querySelector(".mv-tree__name")?.textContent;
const shownNames = () => screen.getAllByRole("treeitem").map((r) => r.querySelector(".mv-tree__name")!.textContent);

describe("folder tree", () => {
  it("moves with the keyboard: Down, Up, Home, End, Right, Left, Enter", () => {
    const onSelect = vi.fn();
    render(<Tree onSelect={onSelect} />);
    expect(shownNames()).toEqual(["Todos los códigos", "Trabajo", "Casa"]);
    const rows = screen.getAllByRole("treeitem");
    rows[0]!.focus();
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });

    const steps: [string, string | undefined, string[]][] = [
      ["ArrowDown", "Trabajo", ["Todos los códigos", "Trabajo", "Casa"]],
      ["ArrowRight", "Trabajo", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["ArrowRight", "Clientes", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["ArrowRight", "Clientes", ["Todos los códigos", "Trabajo", "Clientes", "Norte", "Equipo", "Casa"]],
      ["ArrowRight", "Norte", ["Todos los códigos", "Trabajo", "Clientes", "Norte", "Equipo", "Casa"]],
      // A leaf: Right does nothing, Left goes to the parent.
      ["ArrowRight", "Norte", ["Todos los códigos", "Trabajo", "Clientes", "Norte", "Equipo", "Casa"]],
      ["ArrowLeft", "Clientes", ["Todos los códigos", "Trabajo", "Clientes", "Norte", "Equipo", "Casa"]],
      ["ArrowLeft", "Clientes", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["ArrowLeft", "Trabajo", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["End", "Casa", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["ArrowUp", "Equipo", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["Home", "Todos los códigos", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["ArrowUp", "Todos los códigos", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      ["End", "Casa", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
      // A top-level folder goes Left to the root row.
      ["ArrowLeft", "Todos los códigos", ["Todos los códigos", "Trabajo", "Clientes", "Equipo", "Casa"]],
    ];
    for (const [key, focus, shown] of steps) {
      press(key);
      expect([key, focusedName(), shownNames()]).toEqual([key, focus, shown]);
    }
    press("ArrowDown");
    press("ArrowDown");
    press("Enter");
    expect(onSelect).toHaveBeenLastCalledWith("c");
    expect(screen.getAllByRole("treeitem")[2]!.getAttribute("aria-selected")).toBe("true");
    press("Home");
    press(" ");
    expect(onSelect).toHaveBeenLastCalledWith(null);
    // One tab stop: the focused row.
    expect(screen.getAllByRole("treeitem").filter((r) => r.tabIndex === 0)).toHaveLength(1);
  });

  it("levels, indentation and the toggles' names", () => {
    render(<Tree />);
    fireEvent.click(screen.getByRole("button", { name: "Expandir Trabajo" }));
    const rows = screen.getAllByRole("treeitem");
    expect(rows.map((r) => [r.getAttribute("aria-level"), r.style.paddingLeft])).toEqual([
      ["1", "8px"],
      ["2", "24px"],
      ["3", "40px"],
      ["3", "40px"],
      ["2", "24px"],
    ]);
    expect(screen.getByRole("button", { name: "Plegar Trabajo" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Expandir Clientes" })).toBeTruthy();
  });

  it("a folder dropped on a row it may go to moves; a refused row shows as invalid and takes nothing", () => {
    const onDrop = vi.fn();
    render(<Tree canDrop={(_from, to) => to !== "h"} onDrop={onDrop} />);
    const [root, work, home] = screen.getAllByRole("treeitem");
    const data = { setData: () => undefined, effectAllowed: "" };
    fireEvent.dragStart(work!, { dataTransfer: data });
    fireEvent.dragOver(home!, { dataTransfer: data });
    expect(home!.className).toContain("mv-tree__row--invalid");
    fireEvent.drop(home!, { dataTransfer: data });
    expect(onDrop).not.toHaveBeenCalled();
    fireEvent.dragStart(work!, { dataTransfer: data });
    fireEvent.dragOver(root!, { dataTransfer: data });
    expect(root!.className).toContain("mv-tree__row--drop");
    fireEvent.drop(root!, { dataTransfer: data });
    expect(onDrop).toHaveBeenCalledWith("w", null);
  });

  it("a long press opens the folder's menu and swallows its click; moving more than 8 px or letting go early does not", () => {
    vi.useFakeTimers();
    try {
      const onSelect = vi.fn();
      render(<FolderTree label="Carpetas" nodes={NODES} selectedId={null} onSelect={onSelect} menuFor={(n) => [{ label: `Renombrar ${n.name}`, onSelect: () => undefined }]} menuLabel={(n) => `Acciones de la carpeta ${n.name}`} />);
      const work = screen.getAllByRole("treeitem")[0]!;
      const cases: [string, () => void, boolean][] = [
        ["held 500 ms", () => vi.advanceTimersByTime(500), true],
        ["let go at 499 ms", () => vi.advanceTimersByTime(499), false],
        ["moved 9 px", () => (fireEvent.pointerMove(work, { clientX: 19, clientY: 10 }), vi.advanceTimersByTime(600)), false],
        ["moved 8 px", () => (fireEvent.pointerMove(work, { clientX: 18, clientY: 10 }), vi.advanceTimersByTime(500)), true],
      ];
      for (const [name, hold, opens] of cases) {
        onSelect.mockClear();
        fireEvent.pointerDown(work, { button: 0, clientX: 10, clientY: 10 });
        act(hold);
        fireEvent.pointerUp(work);
        fireEvent.click(work);
        const menu = screen.queryByRole("menu", { name: "Acciones de la carpeta Trabajo" });
        expect([name, menu !== null, onSelect.mock.calls.length]).toEqual([name, opens, opens ? 0 : 1]);
        if (menu) fireEvent.keyDown(menu, { key: "Escape" });
        act(() => void vi.advanceTimersByTime(1000));
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it("the root row opens its own menu from the keyboard, a right click or a long press only when it has one; folders keep theirs", () => {
    vi.useFakeTimers();
    try {
      const onSelect = vi.fn();
      const tree = (rootMenu?: { label: string; onSelect: () => void }[]) => (
        <FolderTree
          label="Carpetas"
          nodes={NODES}
          root={{ label: "Privada" }}
          selectedId={null}
          onSelect={onSelect}
          menuFor={(n) => [{ label: `Renombrar ${n.name}`, onSelect: () => undefined }]}
          menuLabel={(n) => `Acciones de la carpeta ${n.name}`}
          rootMenu={rootMenu}
          rootMenuLabel="Acciones de la carpeta privada"
        />
      );
      const { rerender } = render(tree([{ label: "Quién puede verla", onSelect: () => undefined }]));
      const opens: [string, (row: HTMLElement) => void][] = [
        ["Shift+F10", (row) => fireEvent.keyDown(row, { key: "F10", shiftKey: true })],
        ["the context-menu key", (row) => fireEvent.keyDown(row, { key: "ContextMenu" })],
        ["a right click", (row) => fireEvent.contextMenu(row)],
        ["a long press", (row) => (fireEvent.pointerDown(row, { button: 0, clientX: 5, clientY: 5 }), act(() => void vi.advanceTimersByTime(500)), fireEvent.pointerUp(row), fireEvent.click(row))],
      ];
      for (const withMenu of [true, false]) {
        if (!withMenu) rerender(tree(undefined));
        for (const [how, open] of opens) {
          const root = screen.getAllByRole("treeitem")[0]!;
          onSelect.mockClear();
          open(root);
          const menu = screen.queryByRole("menu", { name: "Acciones de la carpeta privada" });
          expect([how, withMenu, menu?.textContent ?? null]).toEqual([how, withMenu, withMenu ? "Quién puede verla" : null]);
          if (menu) fireEvent.keyDown(menu, { key: "Escape" });
          act(() => void vi.advanceTimersByTime(1000));
        }
      }
      fireEvent.keyDown(screen.getAllByRole("treeitem")[1]!, { key: "F10", shiftKey: true });
      expect(screen.getByRole("menu", { name: "Acciones de la carpeta Trabajo" }).textContent).toBe("Renombrar Trabajo");
    } finally {
      vi.useRealTimers();
    }
  });

  it("folder chips open a folder, go up a level, create, and open a chip's menu four ways (the long press's click opens nothing)", () => {
    vi.useFakeTimers();
    try {
      const onOpen = vi.fn();
      const onUp = vi.fn();
      const onCreate = vi.fn();
      render(
        <FolderChips
          label="Carpetas de Trabajo"
          folders={NODES[0]!.children!}
          onOpen={onOpen}
          onUp={onUp}
          onCreate={onCreate}
          menuFor={(n) => (n.id === "t" ? [] : [{ label: `Renombrar ${n.name}`, onSelect: () => undefined }])}
          menuLabel={(n) => `Acciones de la carpeta ${n.name}`}
        />,
      );
      const group = screen.getByRole("group", { name: "Carpetas de Trabajo" });
      expect([...group.querySelectorAll(":scope > button")].map((b) => b.textContent)).toEqual(["Subir un nivel", "Clientes", "Equipo", "+ Nueva carpeta"]);
      fireEvent.click(screen.getByRole("button", { name: "Clientes" }));
      fireEvent.click(screen.getByRole("button", { name: "Subir un nivel" }));
      fireEvent.click(screen.getByRole("button", { name: "+ Nueva carpeta" }));
      expect([onOpen.mock.calls, onUp.mock.calls.length, onCreate.mock.calls.length]).toEqual([[["c"]], 1, 1]);
      onOpen.mockClear();
      const opens: [string, (chip: HTMLElement) => void][] = [
        ["Shift+F10", (chip) => fireEvent.keyDown(chip, { key: "F10", shiftKey: true })],
        ["the context-menu key", (chip) => fireEvent.keyDown(chip, { key: "ContextMenu" })],
        ["a right click", (chip) => fireEvent.contextMenu(chip)],
        ["a long press", (chip) => (fireEvent.pointerDown(chip, { button: 0, clientX: 5, clientY: 5 }), act(() => void vi.advanceTimersByTime(500)), fireEvent.pointerUp(chip), fireEvent.click(chip))],
      ];
      for (const [how, open] of opens) {
        for (const name of ["Clientes", "Equipo"]) {
          open(screen.getByRole("button", { name }));
          const menu = screen.queryByRole("menu", { name: `Acciones de la carpeta ${name}` });
          // A chip whose menu would be empty opens none.
          expect([how, name, menu?.textContent ?? null]).toEqual([how, name, name === "Clientes" ? "Renombrar Clientes" : null]);
          if (menu) fireEvent.keyDown(menu, { key: "Escape" });
        }
      }
      expect(onOpen).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it("breadcrumbs mark the last folder as current", () => {
    render(<Breadcrumbs trail={[{ id: null, label: "Personal" }, { id: "w", label: "Trabajo" }, { id: "c", label: "Clientes" }]} onNavigate={() => undefined} />);
    const nav = screen.getByRole("navigation", { name: "Ruta de la carpeta" });
    expect(nav.textContent).toBe("Personal/Trabajo/Clientes");
    expect(screen.getByText("Clientes").getAttribute("aria-current")).toBe("page");
  });
});

describe("folder dialogs", () => {
  it("the move dialog disables the current place and refused folders, and creates then moves", async () => {
    const onMove = vi.fn();
    const onCreateFolder = vi.fn(async () => "new");
    render(
      <MoveDialog
        open
        trees={[{ key: "v1", label: "Personal", rootLabel: "Personal", nodes: NODES, refused: new Set(["h"]) }]}
        current={{ tree: "v1", folderId: null }}
        onMove={onMove}
        onCreateFolder={onCreateFolder}
        onClose={() => undefined}
      />,
    );
    expect(screen.getByRole("dialog", { name: "Mover a…" })).toBeTruthy();
    const rows = screen.getAllByRole("treeitem");
    expect(rows.map((r) => r.getAttribute("aria-disabled"))).toEqual(["true", null, null, null, "true"]);
    expect((screen.getByRole("button", { name: "Mover aquí" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(rows[4]!);
    expect((screen.getByRole("button", { name: "Mover aquí" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(rows[1]!);
    fireEvent.click(screen.getByRole("button", { name: "+ Nueva carpeta aquí" }));
    fireEvent.change(screen.getByLabelText("Nombre de la nueva carpeta"), { target: { value: "  Bancos " } });
    fireEvent.click(screen.getByRole("button", { name: "Crear y mover" }));
    await screen.findByRole("button", { name: "Crear y mover" });
    expect(onCreateFolder).toHaveBeenCalledWith({ tree: "v1", folderId: "w" }, "Bancos");
    expect(onMove).toHaveBeenCalledWith({ tree: "v1", folderId: "new" });
  });

  it("a failed creation shows its text or the fallback", async () => {
    render(
      <MoveDialog
        open
        trees={[{ key: "v1", label: "Personal", rootLabel: "Personal", nodes: [] }]}
        current={{ tree: "v1", folderId: "x" }}
        onMove={() => undefined}
        onCreateFolder={async () => {
          throw new Error("");
        }}
        onClose={() => undefined}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "+ Nueva carpeta" }));
    fireEvent.change(screen.getByLabelText("Nombre de la nueva carpeta"), { target: { value: "A" } });
    fireEvent.click(screen.getByRole("button", { name: "Crear y mover" }));
    expect(await screen.findByText("No pudimos crear la carpeta.")).toBeTruthy();
  });

  it("the folder editor saves a trimmed name, a colour and no icon for the plain folder", async () => {
    const onSave = vi.fn();
    render(<FolderEditor open title="Nueva carpeta" initial={{ icon: "bank" }} onSave={onSave} onClose={() => undefined} validate={(v) => (v.name.trim() === "Casa" ? "Ya existe" : null)} />);
    expect(screen.getByText("De 1 a 64 caracteres")).toBeTruthy();
    const save = screen.getByRole("button", { name: "Guardar" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Nombre"), { target: { value: "Casa" } });
    expect(screen.getByText("Ya existe")).toBeTruthy();
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Nombre"), { target: { value: " Bancos " } });
    fireEvent.click(screen.getByLabelText("Ámbar"));
    fireEvent.click(screen.getByLabelText("Carpeta"));
    fireEvent.click(save);
    await screen.findByRole("button", { name: "Guardar" });
    expect(onSave).toHaveBeenCalledWith({ name: "Bancos", color: "amber", icon: null });
    expect(screen.getByLabelText("Sin color")).toBeTruthy();
    expect(screen.getAllByRole("radio")).toHaveLength(13 + 16);
  });

  it("an empty folder speaks to managers and to readers", () => {
    render(<EmptyFolder canManage onMoveHere={() => undefined} onAdd={() => undefined} />);
    expect(screen.getByText("Arrastra códigos aquí o agrega uno nuevo.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Mover códigos aquí" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Agregar código" })).toBeTruthy();
    cleanup();
    render(<EmptyFolder canManage={false} />);
    expect(screen.getByText("Cuando alguien con permisos agregue códigos aquí, los verás en esta carpeta.")).toBeTruthy();
    expect(screen.getByText("Esta carpeta está vacía")).toBeTruthy();
  });
});
