import type { ReactNode } from "react";

import { cx } from "./classes";
import { Icon } from "./icons";

export function ProgressBar(props: { value: number; max?: number; label: string; showCount?: boolean }) {
  const max = props.max ?? 100;
  const value = Math.max(0, Math.min(max, props.value));
  return (
    <div className="mv-progress">
      <div className="mv-progress__top">
        <span className="mv-progress__label">{props.label}</span>
        {props.showCount ? <span className="mv-progress__count">{`${value} de ${max}`}</span> : null}
      </div>
      <div className="mv-progress__track" role="progressbar" aria-label={props.label} aria-valuemin={0} aria-valuemax={max} aria-valuenow={value}>
        <span className="mv-progress__fill" style={{ width: `${max > 0 ? (value / max) * 100 : 0}%` }} />
      </div>
    </div>
  );
}

export function Stepper(props: { steps: string[]; current: number; label?: string }) {
  return (
    <ol className="mv-stepper" aria-label={props.label ?? "Pasos"}>
      {props.steps.map((s, i) => (
        <li key={s} className={cx("mv-stepper__step", i < props.current && "mv-stepper__step--done", i === props.current && "mv-stepper__step--current")} aria-current={i === props.current ? "step" : undefined}>
          <span className="mv-stepper__n" aria-hidden="true">
            {i < props.current ? <Icon name="check" size={14} /> : i + 1}
          </span>
          <span className="mv-stepper__label">{s}</span>
        </li>
      ))}
    </ol>
  );
}

export interface ChecklistItem {
  id: string;
  label: ReactNode;
  detail?: ReactNode;
  done: boolean;
  /** "regenerated" shows "Ya lo regeneré" instead of "Hecho". */
  kind?: "done" | "regenerated";
}

export function checklistCount(items: readonly ChecklistItem[]): string {
  return `${items.filter((i) => i.done).length} de ${items.length}`;
}

export function Checklist(props: { title?: ReactNode; items: ChecklistItem[]; onDone: (id: string) => void }) {
  return (
    <section className="mv-checklist">
      <header className="mv-checklist__head">
        {props.title ? <h2 className="mv-checklist__title">{props.title}</h2> : null}
        <span className="mv-checklist__count">{checklistCount(props.items)}</span>
      </header>
      <ul className="mv-checklist__items">
        {props.items.map((it) => (
          <li key={it.id} className={cx("mv-checklist__item", it.done && "mv-checklist__item--done")}>
            <span className="mv-checklist__mark" aria-hidden="true">
              {it.done ? <Icon name="check" size={14} /> : null}
            </span>
            <span className="mv-checklist__text">
              <span>{it.label}</span>
              {it.detail ? <span className="mv-muted">{it.detail}</span> : null}
            </span>
            {!it.done ? (
              <button type="button" className="mv-btn mv-btn--sm mv-btn--soft" onClick={() => props.onDone(it.id)}>
                <span>{it.kind === "regenerated" ? "Ya lo regeneré" : "Hecho"}</span>
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
