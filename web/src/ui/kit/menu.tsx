import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { cx } from "./classes";
import { Icon, type IconName } from "./icons";

export interface MenuAction {
  label: string;
  icon?: IconName;
  /** A shortcut shown at the end ("Ctrl L"). */
  hint?: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}
export type MenuEntry = MenuAction | "separator";

export interface Point {
  x: number;
  y: number;
}

export const MENU_MARGIN = 8;

/** Where a menu of this size goes so that it stays MENU_MARGIN inside the viewport. */
export function placeMenu(at: Point, size: { width: number; height: number }, viewport: { width: number; height: number }, align: "start" | "end" = "start") {
  let left = align === "end" ? at.x - size.width : at.x;
  let top = at.y;
  if (top + size.height > viewport.height - MENU_MARGIN) top = Math.max(MENU_MARGIN, at.y - size.height);
  left = Math.min(left, viewport.width - MENU_MARGIN - size.width);
  top = Math.min(top, viewport.height - MENU_MARGIN - size.height);
  return { left: Math.max(MENU_MARGIN, left), top: Math.max(MENU_MARGIN, top) };
}

export interface MenuProps {
  at: Point;
  align?: "start" | "end";
  items: MenuEntry[];
  onClose: () => void;
  label?: string;
  /** Shown above the items (the account menu's e-mail). */
  header?: ReactNode;
  id?: string;
}

/** A floating menu: arrow keys move between items; outside clicks, scroll, resize and Escape close it. */
export function Menu(props: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(placeMenu(props.at, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight }, props.align));
  }, [props.at, props.align]);

  // The first item takes the focus once the menu is placed: a hidden element cannot take it.
  const placed = pos !== null;
  useEffect(() => {
    if (placed) ref.current?.querySelector<HTMLElement>("[role='menuitem']:not([disabled])")?.focus();
  }, [placed]);

  useEffect(() => {
    const returnTo = document.activeElement as HTMLElement | null;
    const close = () => onCloseRef.current();
    const onDown = (e: Event) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    // Scrolling inside the menu itself does not close it.
    const onScroll = (e: Event) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("touchstart", onDown, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("touchstart", onDown, true);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", close);
      // The menu is gone by now: give the focus back unless the user put it elsewhere.
      const active = document.activeElement;
      if (returnTo?.isConnected && (active === null || active === document.body)) returnTo.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role='menuitem']:not([disabled])") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    let to = -1;
    if (e.key === "ArrowDown") to = (i + 1) % items.length;
    else if (e.key === "ArrowUp") to = (i - 1 + items.length) % items.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = items.length - 1;
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
      return;
    } else if (e.key === "Tab") {
      e.preventDefault();
      props.onClose();
      return;
    }
    if (to >= 0 && items.length > 0) {
      e.preventDefault();
      items[to]?.focus();
    }
  };

  const menu = (
    <div
      ref={ref}
      id={props.id}
      className="mv-menu mv-menu--floating"
      role="menu"
      aria-label={props.label}
      style={{ left: pos?.left ?? props.at.x, top: pos?.top ?? props.at.y, visibility: pos ? "visible" : "hidden" }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {props.header ? <div className="mv-menu__header">{props.header}</div> : null}
      {props.items.map((item, i) =>
        item === "separator" ? (
          <div key={i} role="separator" className="mv-menu__sep" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={cx("mv-menu__item", item.danger && "mv-menu__item--danger")}
            disabled={item.disabled}
            onClick={() => {
              props.onClose();
              item.onSelect();
            }}
          >
            {item.icon ? <Icon name={item.icon} size={18} /> : <span className="mv-menu__noicon" />}
            <span className="mv-menu__label">{item.label}</span>
            {item.hint ? <kbd className="mv-kbd">{item.hint}</kbd> : null}
          </button>
        ),
      )}
    </div>
  );
  return typeof document === "undefined" ? menu : createPortal(menu, document.body);
}

/** Opens a context menu at the pointer, or under the element for the ContextMenu key and Shift+F10. */
export function useContextMenu() {
  const [at, setAt] = useState<Point | null>(null);
  const close = useCallback(() => setAt(null), []);
  const trigger = {
    onContextMenu: (e: MouseEvent<HTMLElement>) => {
      e.preventDefault();
      setAt({ x: e.clientX, y: e.clientY });
    },
    onKeyDown: (e: KeyboardEvent<HTMLElement>) => {
      if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
        e.preventDefault();
        const r = e.currentTarget.getBoundingClientRect();
        setAt({ x: r.left, y: r.bottom });
      }
    },
  };
  return { at, open: setAt, close, trigger };
}

export function ContextMenu(props: { at: Point | null; items: MenuEntry[]; onClose: () => void; label?: string }) {
  if (!props.at) return null;
  return <Menu at={props.at} items={props.items} onClose={props.onClose} label={props.label} />;
}
