import { useId, useRef, type KeyboardEvent, type ReactNode } from "react";

import { cx } from "./classes";
import { Icon } from "./icons";

export function Toggle(props: {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="mv-toggle-row">
      <span className="mv-toggle-row__text">
        <span id={`${id}-l`} className="mv-toggle-row__label">
          {props.label}
        </span>
        {props.description ? (
          <span id={`${id}-d`} className="mv-toggle-row__desc">
            {props.description}
          </span>
        ) : null}
      </span>
      <button
        type="button"
        role="switch"
        className="mv-toggle"
        aria-checked={props.checked}
        aria-labelledby={`${id}-l`}
        aria-describedby={props.description ? `${id}-d` : undefined}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.checked)}
      >
        <span className="mv-toggle__knob" />
      </button>
    </div>
  );
}

export function Checkbox(props: { label: ReactNode; checked: boolean; onChange: (checked: boolean) => void; disabled?: boolean; hint?: ReactNode }) {
  return (
    <label className={cx("mv-check", props.disabled && "mv-check--disabled")}>
      <input type="checkbox" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange(e.target.checked)} />
      <span className="mv-check__box" aria-hidden="true">
        <Icon name="check" size={14} />
      </span>
      <span className="mv-check__text">
        <span>{props.label}</span>
        {props.hint ? <span className="mv-muted">{props.hint}</span> : null}
      </span>
    </label>
  );
}

export function RadioCard(props: {
  name: string;
  value: string;
  checked: boolean;
  onChange: (value: string) => void;
  title: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <label className={cx("mv-radiocard", props.checked && "mv-radiocard--on", props.disabled && "mv-radiocard--disabled")}>
      <input type="radio" name={props.name} value={props.value} checked={props.checked} disabled={props.disabled} onChange={() => props.onChange(props.value)} />
      {props.icon ? <span className="mv-radiocard__icon">{props.icon}</span> : null}
      <span className="mv-radiocard__text">
        <span className="mv-radiocard__title">{props.title}</span>
        {props.description ? <span className="mv-radiocard__desc">{props.description}</span> : null}
      </span>
      <span className="mv-radiocard__mark" aria-hidden="true" />
    </label>
  );
}

export interface SegmentOption<V extends string> {
  value: V;
  label: ReactNode;
  /** The accessible name when the label is not text. */
  ariaLabel?: string;
}

/** One choice among a few; the arrow keys move the choice (and the focus) along. */
export function SegmentedControl<V extends string>(props: { label: string; value: V; options: SegmentOption<V>[]; onChange: (value: V) => void }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const index = Math.max(0, props.options.findIndex((o) => o.value === props.value));
  const onKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    const n = props.options.length;
    let to = -1;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") to = (index + 1) % n;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") to = (index - 1 + n) % n;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = n - 1;
    if (to < 0) return;
    e.preventDefault();
    props.onChange(props.options[to]!.value);
    refs.current[to]?.focus();
  };
  return (
    <div className="mv-segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((o, i) => (
        <button
          key={o.value}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={i === index}
          aria-label={o.ariaLabel}
          tabIndex={i === index ? 0 : -1}
          className={cx("mv-segmented__opt", i === index && "mv-segmented__opt--on")}
          onClick={() => props.onChange(o.value)}
          onKeyDown={onKey}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function FilterChips<V extends string>(props: {
  label: string;
  options: { value: V; label: ReactNode; count?: number }[];
  selected: readonly V[];
  onToggle: (value: V) => void;
}) {
  return (
    <div className="mv-chips" role="group" aria-label={props.label}>
      {props.options.map((o) => {
        const on = props.selected.includes(o.value);
        return (
          <button key={o.value} type="button" className={cx("mv-chip", "mv-chip--filter", on && "mv-chip--on")} aria-pressed={on} onClick={() => props.onToggle(o.value)}>
            {on ? <Icon name="check" size={14} /> : null}
            <span>{o.label}</span>
            {o.count !== undefined ? <span className="mv-chip__count">{o.count}</span> : null}
          </button>
        );
      })}
    </div>
  );
}
