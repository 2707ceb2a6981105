import { useEffect, useRef, useState, type ReactNode } from "react";

import { cx } from "./classes";
import { Icon } from "./icons";

export type Tone = "neutral" | "accent" | "success" | "warning" | "danger";

export function Badge(props: { tone?: Tone; children: ReactNode; dot?: string }) {
  return (
    <span className={cx("mv-badge", props.tone && props.tone !== "neutral" && `mv-badge--${props.tone}`)}>
      {props.dot ? <span className="mv-dot" style={{ background: props.dot }} aria-hidden="true" /> : null}
      {props.children}
    </span>
  );
}

export function Chip(props: { children: ReactNode; onRemove?: () => void; removeLabel?: string }) {
  return (
    <span className="mv-chip">
      <span>{props.children}</span>
      {props.onRemove ? (
        <button type="button" className="mv-chip__x" aria-label={props.removeLabel ?? "Quitar"} onClick={props.onRemove}>
          <Icon name="close" size={12} />
        </button>
      ) : null}
    </span>
  );
}

export function Tag(props: { children: ReactNode }) {
  return <span className="mv-tag">{props.children}</span>;
}

export function StatusDot(props: { tone?: Tone; label?: string; pulse?: boolean }) {
  return (
    <span
      className={cx("mv-status-dot", `mv-status-dot--${props.tone ?? "neutral"}`, props.pulse && "mv-status-dot--pulse")}
      {...(props.label ? { role: "img", "aria-label": props.label } : { "aria-hidden": true })}
    />
  );
}

export type SyncPillState = { state: "synced" } | { state: "pending"; count?: number } | { state: "offline" } | { state: "error" };

export const SYNC_FLASH_MS = 600;

export function syncPillText(s: SyncPillState): string {
  switch (s.state) {
    case "synced":
      return "Sincronizado";
    case "pending":
      if (s.count === undefined) return "Pendiente";
      return `${s.count} ${s.count === 1 ? "pendiente" : "pendientes"}`;
    case "offline":
      return "Sin conexión";
    case "error":
      return "Error al sincronizar";
  }
}

const PILL_TONE: Record<SyncPillState["state"], Tone> = { synced: "success", pending: "warning", offline: "neutral", error: "danger" };

/** Flashes briefly when it turns synced. */
export function SyncPill(props: SyncPillState) {
  const [flash, setFlash] = useState(false);
  const before = useRef(props.state);
  useEffect(() => {
    const was = before.current;
    before.current = props.state;
    if (props.state !== "synced" || was === "synced") return undefined;
    setFlash(true);
    const t = setTimeout(() => setFlash(false), SYNC_FLASH_MS);
    return () => clearTimeout(t);
  }, [props.state]);
  return (
    <span className={cx("mv-syncpill", `mv-syncpill--${props.state}`, flash && "mv-syncpill--flash")}>
      <StatusDot tone={PILL_TONE[props.state]} />
      {syncPillText(props)}
    </span>
  );
}
