import type { ReactNode } from "react";

import { Button } from "./button";
import { Icon, type IconName } from "./icons";

export function EmptyState(props: { icon?: IconName; title?: ReactNode; text?: ReactNode; actions?: ReactNode }) {
  return (
    <section className="mv-empty" aria-label={typeof props.title === "string" ? props.title : "Vacío"}>
      <span className="mv-empty__icon">
        <Icon name={props.icon ?? "scan"} size={28} />
      </span>
      {props.title ? <h2 className="mv-empty__title">{props.title}</h2> : null}
      <p className="mv-empty__text">{props.text ?? "Aún no hay códigos. Escanea tu primer QR."}</p>
      {props.actions ? <div className="mv-empty__actions">{props.actions}</div> : null}
    </section>
  );
}

export function ErrorState(props: { text?: ReactNode; onRetry?: () => void; retryLabel?: string }) {
  return (
    <section className="mv-empty mv-empty--error" role="alert" aria-label="Error">
      <span className="mv-empty__icon">
        <Icon name="alert-triangle" size={28} />
      </span>
      <p className="mv-empty__text">{props.text ?? "No pudimos cargar. Tus códigos siguen en este dispositivo."}</p>
      {props.onRetry ? (
        <div className="mv-empty__actions">
          <Button icon="refresh" onClick={props.onRetry}>
            {props.retryLabel ?? "Reintentar"}
          </Button>
        </div>
      ) : null}
    </section>
  );
}

/** Placeholder rows while a list loads. */
export function Skeleton(props: { rows?: number; variant?: "row" | "card" }) {
  const rows = props.rows ?? 3;
  return (
    <div className="mv-skeleton" role="status" aria-label="Cargando" aria-busy="true">
      {Array.from({ length: rows }, (_, i) => (
        <span key={i} className={props.variant === "card" ? "mv-skeleton__card" : "mv-skeleton__row"} />
      ))}
    </div>
  );
}
