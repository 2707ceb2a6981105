import { useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";

import { cx } from "./classes";
import { FolderGlyph } from "./folder_style";
import { Icon } from "./icons";
import { ContextMenu, type MenuEntry, type Point } from "./menu";

export interface FolderNode {
  id: string;
  name: string;
  color?: string | null;
  icon?: string | null;
  count?: number;
  children?: FolderNode[];
}

export interface FolderTreeProps {
  label: string;
  nodes: FolderNode[];
  /** The row above the folders ("Todos los códigos"); selecting it selects null. */
  root?: { label: string; count?: number; icon?: ReactNode };
  /** null selects the root row; undefined selects nothing. */
  selectedId: string | null | undefined;
  onSelect: (id: string | null) => void;
  /** Expanded folders; without it the tree keeps its own. */
  expanded?: ReadonlySet<string>;
  onExpandedChange?: (next: Set<string>) => void;
  defaultExpanded?: Iterable<string>;
  /** Whether a dragged folder may go onto a row (null: the root). */
  canDrop?: (dragId: string, targetId: string | null) => boolean;
  onDrop?: (dragId: string, targetId: string | null) => void;
  menuFor?: (node: FolderNode) => MenuEntry[];
  menuLabel?: (node: FolderNode) => string;
  /** The root row's own menu (right click, context-menu key, Shift+F10 or a long press). */
  rootMenu?: MenuEntry[];
  rootMenuLabel?: string;
  actionsFor?: (node: FolderNode) => ReactNode;
  /** Folders that cannot be chosen (shown dimmed); ROOT_KEY stands for the root row. */
  disabledIds?: ReadonlySet<string>;
  /** Things dragged from outside the tree under this data type may be dropped on any row. */
  dropType?: string;
  onDataDrop?: (data: string, targetId: string | null) => void;
}

interface Row {
  id: string | null;
  node: FolderNode | null;
  depth: number;
  parent: string | null | undefined;
  hasChildren: boolean;
}

export const ROOT_KEY = "\u0000root";
/** A press this long without moving opens the menu, as a right click does. */
export const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP_PX = 8;

/** A long press (500 ms without moving more than 8 px) opens a menu; the click that ends it is swallowed. */
function useLongPress() {
  const press = useRef<{ timer: ReturnType<typeof setTimeout>; x: number; y: number } | null>(null);
  const swallow = useRef(false);
  const end = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };
  const handlers = (onLong: ((at: Point) => void) | null) => ({
    onPointerDown: (e: PointerEvent<HTMLElement>) => {
      end();
      if (!onLong || e.button !== 0) return;
      const at = { x: e.clientX, y: e.clientY };
      press.current = {
        ...at,
        timer: setTimeout(() => {
          press.current = null;
          swallow.current = true;
          onLong(at);
        }, LONG_PRESS_MS),
      };
    },
    onPointerMove: (e: PointerEvent<HTMLElement>) => {
      const p = press.current;
      if (p && Math.hypot(e.clientX - p.x, e.clientY - p.y) > LONG_PRESS_SLOP_PX) end();
    },
    onPointerUp: end,
    onPointerCancel: end,
  });
  /** Whether this click ends a long press (and so only closes it). */
  const swallowed = () => {
    const was = swallow.current;
    swallow.current = false;
    return was;
  };
  return { handlers, end, swallowed };
}
const INDENT_BASE = 8;
const INDENT_STEP = 16;

/** The rows a reader sees: collapsed folders hide their descendants. */
export function visibleRows(nodes: FolderNode[], expanded: ReadonlySet<string>, hasRoot: boolean): Row[] {
  const rows: Row[] = [];
  if (hasRoot) rows.push({ id: null, node: null, depth: 0, parent: undefined, hasChildren: nodes.length > 0 });
  const base = hasRoot ? 1 : 0;
  const walk = (list: FolderNode[], depth: number, parent: string | null) => {
    for (const n of list) {
      const kids = n.children ?? [];
      rows.push({ id: n.id, node: n, depth, parent, hasChildren: kids.length > 0 });
      if (kids.length > 0 && expanded.has(n.id)) walk(kids, depth + 1, n.id);
    }
  };
  walk(nodes, base, null);
  return rows;
}

function keyOf(id: string | null): string {
  return id ?? ROOT_KEY;
}

export function FolderTree(props: FolderTreeProps) {
  const [ownExpanded, setOwnExpanded] = useState<Set<string>>(() => new Set(props.defaultExpanded ?? []));
  const expanded = props.expanded ?? ownExpanded;
  const setExpanded = (next: Set<string>) => {
    if (!props.expanded) setOwnExpanded(next);
    props.onExpandedChange?.(next);
  };
  const rows = useMemo(() => visibleRows(props.nodes, expanded, Boolean(props.root)), [props.nodes, expanded, props.root]);
  const [focusKey, setFocusKey] = useState<string>(keyOf(props.selectedId ?? null));
  const [drop, setDrop] = useState<{ key: string; ok: boolean } | null>(null);
  const [menu, setMenu] = useState<{ at: Point; node: FolderNode | null } | null>(null);
  const hasMenu = (row: Row) => (row.node ? Boolean(props.menuFor) : Boolean(props.rootMenu?.length));
  const dragId = useRef<string | null>(null);
  const press = useLongPress();
  const endPress = press.end;
  const rowRefs = useRef(new Map<string, HTMLDivElement>());

  const focusIndex = Math.max(0, rows.findIndex((r) => keyOf(r.id) === focusKey));
  const moveTo = (i: number) => {
    const r = rows[Math.max(0, Math.min(rows.length - 1, i))];
    if (!r) return;
    setFocusKey(keyOf(r.id));
    rowRefs.current.get(keyOf(r.id))?.focus();
  };
  const toggle = (id: string, open: boolean) => {
    const next = new Set(expanded);
    if (open) next.add(id);
    else next.delete(id);
    setExpanded(next);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>, row: Row, i: number) => {
    if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
      if (hasMenu(row)) {
        e.preventDefault();
        const r = e.currentTarget.getBoundingClientRect();
        setMenu({ at: { x: r.left + 24, y: r.bottom }, node: row.node });
      }
      return;
    }
    const open = row.id !== null ? expanded.has(row.id) : true;
    switch (e.key) {
      case "ArrowDown":
        moveTo(i + 1);
        break;
      case "ArrowUp":
        moveTo(i - 1);
        break;
      case "Home":
        moveTo(0);
        break;
      case "End":
        moveTo(rows.length - 1);
        break;
      case "ArrowRight":
        if (!row.hasChildren) break;
        if (row.id !== null && !open) toggle(row.id, true);
        else moveTo(i + 1);
        break;
      case "ArrowLeft":
        if (row.id !== null && row.hasChildren && open) toggle(row.id, false);
        else if (row.parent !== undefined) {
          const target = row.parent === null ? (props.root ? null : undefined) : row.parent;
          if (target !== undefined) moveTo(rows.findIndex((r) => r.id === target));
        }
        break;
      case "Enter":
      case " ":
        if (!props.disabledIds?.has(keyOf(row.id))) props.onSelect(row.id);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const dragHandlers = (row: Row) => {
    const key = keyOf(row.id);
    return {
      onDragOver: (e: DragEvent) => {
        const from = dragId.current;
        if (!from && props.dropType && props.onDataDrop && e.dataTransfer?.types.includes(props.dropType)) {
          e.preventDefault();
          if (drop?.key !== key || !drop.ok) setDrop({ key, ok: true });
          return;
        }
        if (!from || !props.onDrop) return;
        const ok = from !== row.id && (props.canDrop?.(from, row.id) ?? true);
        if (ok) e.preventDefault();
        if (drop?.key !== key || drop.ok !== ok) setDrop({ key, ok });
      },
      onDragLeave: () => setDrop((d) => (d?.key === key ? null : d)),
      onDrop: (e: DragEvent) => {
        e.preventDefault();
        const from = dragId.current;
        setDrop(null);
        dragId.current = null;
        const data = !from && props.dropType ? e.dataTransfer?.getData(props.dropType) : "";
        if (data && props.onDataDrop) {
          props.onDataDrop(data, row.id);
          return;
        }
        if (from && from !== row.id && (props.canDrop?.(from, row.id) ?? true)) props.onDrop?.(from, row.id);
      },
    };
  };

  return (
    <div className="mv-tree" role="tree" aria-label={props.label}>
      {rows.map((row, i) => {
        const key = keyOf(row.id);
        const selected = row.id === props.selectedId;
        const open = row.id !== null && expanded.has(row.id);
        const disabled = props.disabledIds?.has(key) === true;
        const name = row.node?.name ?? props.root?.label ?? "";
        const count = row.node ? row.node.count : props.root?.count;
        return (
          <div
            key={key}
            ref={(el) => {
              if (el) rowRefs.current.set(key, el);
              else rowRefs.current.delete(key);
            }}
            role="treeitem"
            aria-level={row.depth + 1}
            aria-selected={selected}
            aria-expanded={row.node && row.hasChildren ? open : undefined}
            aria-disabled={disabled || undefined}
            tabIndex={i === focusIndex ? 0 : -1}
            className={cx(
              "mv-tree__row",
              selected && "mv-tree__row--selected",
              disabled && "mv-tree__row--disabled",
              drop?.key === key && (drop.ok ? "mv-tree__row--drop" : "mv-tree__row--invalid"),
            )}
            style={{ paddingLeft: INDENT_BASE + INDENT_STEP * row.depth }}
            draggable={row.node !== null && props.onDrop !== undefined}
            onDragStart={(e) => {
              endPress();
              if (!row.id) return;
              dragId.current = row.id;
              e.dataTransfer?.setData("text/plain", row.id);
              if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
            }}
            onDragEnd={() => {
              dragId.current = null;
              setDrop(null);
            }}
            {...dragHandlers(row)}
            onFocus={() => setFocusKey(key)}
            {...press.handlers(hasMenu(row) ? (at) => setMenu({ at, node: row.node }) : null)}
            onClick={() => {
              if (press.swallowed()) return;
              if (!disabled) props.onSelect(row.id);
            }}
            onKeyDown={(e) => onKeyDown(e, row, i)}
            onContextMenu={(e) => {
              if (!hasMenu(row)) return;
              e.preventDefault();
              setMenu({ at: { x: e.clientX, y: e.clientY }, node: row.node });
            }}
          >
            {row.node && row.hasChildren ? (
              <button
                type="button"
                tabIndex={-1}
                className={cx("mv-tree__toggle", open && "mv-tree__toggle--open")}
                aria-label={`${open ? "Plegar" : "Expandir"} ${name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  toggle(row.node!.id, !open);
                }}
              >
                <Icon name="chevron-right" size={14} />
              </button>
            ) : (
              <span className="mv-tree__toggle mv-tree__toggle--none" />
            )}
            {row.node ? <FolderGlyph icon={row.node.icon} color={row.node.color} size={18} /> : (props.root?.icon ?? null)}
            <span className="mv-tree__name">{name}</span>
            {count !== undefined ? <span className="mv-tree__count">{count}</span> : null}
            {row.node && props.actionsFor ? (
              <span className="mv-tree__actions" onClick={(e) => e.stopPropagation()}>
                {props.actionsFor(row.node)}
              </span>
            ) : null}
          </div>
        );
      })}
      {menu?.node && props.menuFor ? (
        <ContextMenu at={menu.at} items={props.menuFor(menu.node)} label={props.menuLabel?.(menu.node)} onClose={() => setMenu(null)} />
      ) : menu && !menu.node && props.rootMenu ? (
        <ContextMenu at={menu.at} items={props.rootMenu} label={props.rootMenuLabel} onClose={() => setMenu(null)} />
      ) : null}
    </div>
  );
}

/**
 * One level of a vault's folders as chips (the narrow layout): choosing a chip opens that folder;
 * "Subir un nivel" goes back up. A chip's menu opens as a tree row's does.
 */
export function FolderChips(props: {
  label: string;
  folders: FolderNode[];
  onOpen: (id: string) => void;
  onUp?: () => void;
  onCreate?: () => void;
  menuFor?: (node: FolderNode) => MenuEntry[];
  menuLabel?: (node: FolderNode) => string;
}) {
  const [menu, setMenu] = useState<{ at: Point; node: FolderNode } | null>(null);
  const press = useLongPress();
  const menuFor = props.menuFor;
  const openMenu = (at: Point, node: FolderNode) => {
    if (menuFor?.(node).length) setMenu({ at, node });
  };
  return (
    <div className="mv-chips mv-folderchips" role="group" aria-label={props.label}>
      {props.onUp ? (
        <button type="button" className="mv-chip mv-chip--filter" onClick={props.onUp}>
          <Icon name="chevron-left" size={14} />
          <span>Subir un nivel</span>
        </button>
      ) : null}
      {props.folders.map((node) => (
        <button
          key={node.id}
          type="button"
          className="mv-chip mv-chip--filter"
          {...press.handlers(menuFor ? (at) => openMenu(at, node) : null)}
          onClick={() => {
            if (!press.swallowed()) props.onOpen(node.id);
          }}
          onKeyDown={(e) => {
            if (menuFor && (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10"))) {
              e.preventDefault();
              const r = e.currentTarget.getBoundingClientRect();
              openMenu({ x: r.left, y: r.bottom }, node);
            }
          }}
          onContextMenu={(e) => {
            if (!menuFor) return;
            e.preventDefault();
            openMenu({ x: e.clientX, y: e.clientY }, node);
          }}
        >
          <FolderGlyph icon={node.icon} color={node.color} size={14} />
          <span>{node.name}</span>
          {node.count !== undefined ? <span className="mv-chip__count">{node.count}</span> : null}
        </button>
      ))}
      {props.onCreate ? (
        <button type="button" className="mv-chip mv-chip--filter" onClick={props.onCreate}>
          <span>+ Nueva carpeta</span>
        </button>
      ) : null}
      {menu && menuFor ? <ContextMenu at={menu.at} items={menuFor(menu.node)} label={props.menuLabel?.(menu.node)} onClose={() => setMenu(null)} /> : null}
    </div>
  );
}

export function Breadcrumbs(props: { trail: { id: string | null; label: string }[]; onNavigate?: (id: string | null) => void }) {
  return (
    <nav className="mv-crumbs" aria-label="Ruta de la carpeta">
      <ol>
        {props.trail.map((c, i) => {
          const last = i === props.trail.length - 1;
          return (
            <li key={`${c.id ?? ""}-${i}`}>
              {last || !props.onNavigate ? (
                <span aria-current={last ? "page" : undefined}>{c.label}</span>
              ) : (
                <button type="button" className="mv-link" onClick={() => props.onNavigate?.(c.id)}>
                  {c.label}
                </button>
              )}
              {!last ? (
                <span className="mv-crumbs__sep" aria-hidden="true">
                  /
                </span>
              ) : null}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}
