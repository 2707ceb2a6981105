import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

import { normalizeSearch } from "../../sdk/codes/search";
import { cx } from "./classes";
import { Icon } from "./icons";

export interface SelectOption<V extends string = string> {
  value: V;
  label: string;
  hint?: string;
  disabled?: boolean;
}

export interface SelectProps<V extends string = string> {
  label: ReactNode;
  value: V | null;
  options: SelectOption<V>[];
  onChange: (value: V) => void;
  placeholder?: string;
  searchLabel?: string;
  hint?: ReactNode;
  disabled?: boolean;
}

/** Options whose label holds the query, accents and case aside. */
export function filterOptions<V extends string>(options: SelectOption<V>[], query: string): SelectOption<V>[] {
  const q = normalizeSearch(query);
  if (!q) return options;
  return options.filter((o) => normalizeSearch(o.label).includes(q));
}

export function Select<V extends string = string>(props: SelectProps<V>) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterOptions(props.options, query), [props.options, query]);
  const current = props.options.find((o) => o.value === props.value) ?? null;

  useEffect(() => {
    if (!open) return undefined;
    searchRef.current?.focus();
    const onDown = (e: PointerEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown);
    return () => document.removeEventListener("pointerdown", onDown);
  }, [open]);

  const openWith = (text: string) => {
    setQuery(text);
    const list = filterOptions(props.options, text);
    const at = list.findIndex((o) => o.value === props.value);
    setActive(at >= 0 ? at : 0);
    setOpen(true);
  };

  const close = (focusButton: boolean) => {
    setOpen(false);
    setQuery("");
    if (focusButton) buttonRef.current?.focus();
  };

  const choose = (o: SelectOption<V> | undefined) => {
    if (!o || o.disabled) return;
    props.onChange(o.value);
    close(true);
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      openWith("");
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== " ") {
      e.preventDefault();
      openWith(e.key);
    }
  };

  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((a) => Math.min(shown.length - 1, a + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (e.key === "Home") {
      e.preventDefault();
      setActive(0);
    } else if (e.key === "End") {
      e.preventDefault();
      setActive(shown.length - 1);
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(shown[active]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") close(false);
  };

  return (
    <div className="mv-field mv-select" ref={rootRef}>
      <span className="mv-field__label" id={`${id}-label`}>
        {props.label}
      </span>
      <button
        ref={buttonRef}
        type="button"
        className="mv-input mv-select__button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={`${id}-label ${id}-value`}
        disabled={props.disabled}
        onClick={() => (open ? close(false) : openWith(""))}
        onKeyDown={onButtonKey}
      >
        <span id={`${id}-value`} className={current ? undefined : "mv-muted"}>
          {current?.label ?? props.placeholder ?? "Elige una opción"}
        </span>
        <Icon name="chevron-down" size={16} />
      </button>
      {open ? (
        <div className="mv-select__pop mv-menu">
          <input
            ref={searchRef}
            className="mv-input mv-select__search"
            role="combobox"
            aria-label={props.searchLabel ?? "Buscar"}
            aria-expanded="true"
            aria-controls={`${id}-list`}
            aria-activedescendant={shown[active] ? `${id}-o${active}` : undefined}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
            onKeyDown={onSearchKey}
          />
          <ul className="mv-select__list" role="listbox" id={`${id}-list`} aria-labelledby={`${id}-label`}>
            {shown.map((o, i) => (
              <li
                key={o.value}
                id={`${id}-o${i}`}
                role="option"
                aria-selected={o.value === props.value}
                aria-disabled={o.disabled || undefined}
                className={cx("mv-select__opt", i === active && "mv-select__opt--active")}
                onPointerDown={(e) => e.preventDefault()}
                onClick={() => choose(o)}
                onMouseEnter={() => setActive(i)}
              >
                <span>{o.label}</span>
                {o.hint ? <span className="mv-muted">{o.hint}</span> : null}
                {o.value === props.value ? <Icon name="check" size={16} /> : null}
              </li>
            ))}
            {shown.length === 0 ? <li className="mv-select__none">Sin resultados</li> : null}
          </ul>
        </div>
      ) : null}
      {props.hint ? <p className="mv-field__hint">{props.hint}</p> : null}
    </div>
  );
}
