import { useEffect, useRef, useState } from "react";

import { cx } from "./classes";

/** Groups a code for reading: 6 → 3+3, 7 → 3+4, 8 → 4+4; other lengths stay as they are. */
export function formatCode(code: string): string {
  const n = code.length;
  if (n === 6) return `${code.slice(0, 3)} ${code.slice(3)}`;
  if (n === 7) return `${code.slice(0, 3)} ${code.slice(3)}`;
  if (n === 8) return `${code.slice(0, 4)} ${code.slice(4)}`;
  return code;
}

export const MASKED_CODE = "••• •••";
export const MASKED_LABEL = "Código no visible";

/** What a screen reader hears for a visible code: its characters one by one. */
export function spokenCode(code: string): string {
  return [...code].join(" ");
}

export interface CodeDisplayProps {
  code: string;
  masked?: boolean;
  /** The text shown while masked ("••• •••" unless given). */
  maskText?: string;
  /** The accessible label while masked ("Código no visible" unless given). */
  maskLabel?: string;
  size?: "lg" | "md" | "sm";
  className?: string;
}

// One character; when it changes the old one rolls up and out while the new one rolls in.
function RollingChar(props: { ch: string }) {
  const [shown, setShown] = useState({ now: props.ch, before: null as string | null, n: 0 });
  const last = useRef(props.ch);
  useEffect(() => {
    if (last.current === props.ch) return;
    setShown((s) => ({ now: props.ch, before: last.current, n: s.n + 1 }));
    last.current = props.ch;
  }, [props.ch]);
  if (props.ch === " ") return <span className="mv-code__gap"> </span>;
  return (
    <span className="mv-code__char">
      {shown.before !== null ? (
        <span key={`o${shown.n}`} className="mv-code__out">
          {shown.before}
        </span>
      ) : null}
      <span key={`i${shown.n}`} className={shown.before !== null ? "mv-code__in" : undefined}>
        {shown.now}
      </span>
    </span>
  );
}

export function CodeDisplay(props: CodeDisplayProps) {
  const masked = props.masked === true;
  const text = masked ? (props.maskText ?? MASKED_CODE) : formatCode(props.code);
  const label = masked ? (props.maskLabel ?? MASKED_LABEL) : spokenCode(props.code);
  return (
    <span
      className={cx("mv-code", `mv-code--${props.size ?? "lg"}`, masked && "mv-code--masked", props.className)}
      role="img"
      aria-label={label}
      data-code={text}
    >
      {masked
        ? <span aria-hidden="true">{text}</span>
        : [...text].map((ch, i) => <RollingChar key={i} ch={ch} />)}
    </span>
  );
}
