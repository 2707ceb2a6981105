import { createContext, useContext, useLayoutEffect, type ReactNode, type Ref } from "react";
import { Link } from "react-router";

import { cx } from "./classes";
import { Icon, type IconName } from "./icons";
import { LogoMark } from "./logo";
import type { WindowedRange } from "./windowed";

export function Card(props: { children: ReactNode; title?: ReactNode; actions?: ReactNode; className?: string; as?: "section" | "div" | "article"; padded?: boolean }) {
  const Tag = props.as ?? "section";
  return (
    <Tag className={cx("mv-card", props.padded === false && "mv-card--flush", props.className)}>
      {props.title || props.actions ? (
        <header className="mv-card__head">
          {props.title ? <h2 className="mv-card__title">{props.title}</h2> : <span />}
          {props.actions}
        </header>
      ) : null}
      {props.children}
    </Tag>
  );
}

/** `windowed`: the list draws only the rows near the screen (see `useWindowed`), measured through `ref`. */
export function List(props: { children: ReactNode; label?: string; className?: string; ref?: Ref<HTMLUListElement>; windowed?: Pick<WindowedRange, "style" | "onFocus" | "onBlur"> }) {
  const w = props.windowed;
  return (
    <ul ref={props.ref} className={cx("mv-list", props.className)} aria-label={props.label} style={w?.style} onFocus={w?.onFocus} onBlur={w?.onBlur}>
      {props.children}
    </ul>
  );
}

export interface ListRowProps {
  title: ReactNode;
  subtitle?: ReactNode;
  leading?: ReactNode;
  trailing?: ReactNode;
  /** The row opens this route. */
  to?: string;
  onClick?: () => void;
  compact?: boolean;
  chevron?: boolean;
  /** Controls beside the row (outside its link or button), such as a menu button. */
  actions?: ReactNode;
}

export function ListRow(props: ListRowProps) {
  const inner = (
    <>
      {props.leading ? <span className="mv-row__lead">{props.leading}</span> : null}
      <span className="mv-row__text">
        <span className="mv-row__title">{props.title}</span>
        {props.subtitle ? <span className="mv-row__sub">{props.subtitle}</span> : null}
      </span>
      {props.trailing ? <span className="mv-row__trail">{props.trailing}</span> : null}
      {props.chevron ?? (props.to !== undefined || props.onClick !== undefined) ? <Icon name="chevron-right" size={16} className="mv-row__chev" /> : null}
    </>
  );
  const cls = cx("mv-row", props.compact && "mv-row--compact", (props.to !== undefined || props.onClick) && "mv-row--action");
  return (
    <li className={cx("mv-list__item", props.actions !== undefined && "mv-list__item--actions")}>
      {props.to !== undefined ? (
        <Link className={cls} to={props.to}>
          {inner}
        </Link>
      ) : props.onClick ? (
        <button type="button" className={cls} onClick={props.onClick}>
          {inner}
        </button>
      ) : (
        <div className={cls}>{inner}</div>
      )}
      {props.actions !== undefined ? <span className="mv-row__actions">{props.actions}</span> : null}
    </li>
  );
}

export function KeyValueList(props: { items: { key: ReactNode; value: ReactNode; mono?: boolean }[]; label?: string }) {
  return (
    <dl className="mv-kv" aria-label={props.label}>
      {props.items.map((it, i) => (
        <div key={i} className="mv-kv__row">
          <dt>{it.key}</dt>
          <dd className={it.mono ? "mv-mono" : undefined}>{it.value}</dd>
        </div>
      ))}
    </dl>
  );
}

/**
 * An action that a layout adds to the head of every page it holds (the passwords space's lock): the page's
 * own head shows it beside the page's actions and `claim`s it, so the layout shows it itself only when no
 * head took it.
 */
export interface PageHeadExtra {
  action: ReactNode;
  claim(): () => void;
}
const HeadExtra = createContext<PageHeadExtra | null>(null);
export const PageHeadExtraProvider = HeadExtra.Provider;
export const usePageHeadExtra = () => useContext(HeadExtra);

/** `level` 2 heads a pane inside a page that has its own title. */
export function PageHead(props: { title: ReactNode; back?: { to: string; label?: string }; actions?: ReactNode; subtitle?: ReactNode; level?: 1 | 2 }) {
  const Title = props.level === 2 ? "h2" : "h1";
  // A section's head (level 2) is not the page's.
  const extra = useContext(HeadExtra);
  const own = props.level === 2 ? null : extra;
  useLayoutEffect(() => own?.claim(), [own]);
  return (
    <header className="mv-pagehead">
      {props.back ? (
        <Link className="mv-pagehead__back" to={props.back.to}>
          <Icon name="chevron-left" size={16} />
          <span>{props.back.label ?? "Atrás"}</span>
        </Link>
      ) : null}
      <div className="mv-pagehead__row">
        <div className="mv-pagehead__titles">
          <Title className="mv-pagehead__title">{props.title}</Title>
          {props.subtitle ? <p className="mv-pagehead__sub">{props.subtitle}</p> : null}
        </div>
        {props.actions || own ? (
          <div className="mv-pagehead__actions">
            {own?.action}
            {props.actions}
          </div>
        ) : null}
      </div>
    </header>
  );
}

/** The narrow layout's top bar: a large title with the logo, or a navigation bar with a back link. */
export function AppBar(props: { title: ReactNode; back?: { to: string; label?: string }; actions?: ReactNode }) {
  return (
    <header className={cx("mv-appbar", props.back ? "mv-appbar--nav" : "mv-appbar--large")}>
      {props.back ? (
        <Link className="mv-iconbtn" to={props.back.to} aria-label={props.back.label ?? "Atrás"}>
          <Icon name="chevron-left" size={20} />
        </Link>
      ) : (
        <LogoMark size={28} />
      )}
      <h1 className="mv-appbar__title">{props.title}</h1>
      {props.actions ? <div className="mv-appbar__actions">{props.actions}</div> : null}
    </header>
  );
}

export interface SideNavItem {
  to: string;
  label: ReactNode;
  hint?: ReactNode;
  /** How many things the item holds, on the item's line at its end (as the folder tree shows them). */
  count?: number;
  icon?: IconName;
  current?: boolean;
  children?: SideNavItem[];
}

export function SideNav(props: { label: string; title?: ReactNode; items: SideNavItem[] }) {
  const render = (items: SideNavItem[], depth: number) => (
    <ul className={cx("mv-sidenav__list", depth > 0 && "mv-sidenav__list--sub")}>
      {items.map((it) => (
        <li key={it.to}>
          <Link className={cx("mv-sidenav__item", it.current && "mv-sidenav__item--current")} to={it.to} aria-current={it.current ? "page" : undefined}>
            {it.icon ? <Icon name={it.icon} size={18} /> : null}
            <span className="mv-sidenav__text">
              <span className="mv-sidenav__label">{it.label}</span>
              {it.hint ? <span className="mv-sidenav__hint">{it.hint}</span> : null}
            </span>
            {it.count !== undefined ? <span className="mv-sidenav__count">{it.count}</span> : null}
          </Link>
          {it.children && it.children.length > 0 ? render(it.children, depth + 1) : null}
        </li>
      ))}
    </ul>
  );
  return (
    <nav className="mv-sidenav" aria-label={props.label}>
      {props.title ? <p className="mv-sidenav__title">{props.title}</p> : null}
      {render(props.items, 0)}
    </nav>
  );
}
