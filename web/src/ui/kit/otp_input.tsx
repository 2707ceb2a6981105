import { useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";

import { cx } from "./classes";

export interface OtpInputProps {
  length?: number;
  legend?: string;
  disabled?: boolean;
  error?: boolean;
  autoFocus?: boolean;
  onChange?: (code: string) => void;
  /** Called once every box holds a digit. */
  onComplete?: (code: string) => void;
  /** A paste with more digits than the field holds: it is not this code, so nothing is filled. */
  onOverflow?: () => void;
}

export function OtpInput(props: OtpInputProps) {
  const length = props.length ?? 6;
  const [digits, setDigits] = useState<string[]>(() => Array.from({ length }, () => ""));
  const boxes = useRef<(HTMLInputElement | null)[]>([]);

  const commit = (next: string[], focusAt: number) => {
    setDigits(next);
    const code = next.join("");
    props.onChange?.(code);
    boxes.current[Math.max(0, Math.min(length - 1, focusAt))]?.focus();
    if (next.every((d) => d !== "")) props.onComplete?.(code);
  };

  // Digits from `from` onwards; what does not fit is dropped.
  const fill = (from: number, text: string) => {
    const incoming = text.replace(/\D/g, "").split("");
    if (incoming.length === 0) return;
    const next = [...digits];
    let i = from;
    for (const d of incoming) {
      if (i >= length) break;
      next[i++] = d;
    }
    commit(next, i);
  };

  const onInput = (i: number, value: string) => {
    const clean = value.replace(/\D/g, "");
    if (clean === "") {
      if (value === "") commit(digits.map((d, j) => (j === i ? "" : d)), i);
      return;
    }
    // A box that already held a digit receives old + new: keep the new one.
    const typed = digits[i] && clean.length > 1 && clean.startsWith(digits[i]!) ? clean.slice(digits[i]!.length) : clean;
    fill(i, typed);
  };

  const onKeyDown = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace") {
      e.preventDefault();
      if (digits[i]) commit(digits.map((d, j) => (j === i ? "" : d)), i);
      else if (i > 0) commit(digits.map((d, j) => (j === i - 1 ? "" : d)), i - 1);
    } else if (e.key === "ArrowLeft") {
      e.preventDefault();
      boxes.current[i - 1]?.focus();
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      boxes.current[i + 1]?.focus();
    }
  };

  const onPaste = (i: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const text = e.clipboardData.getData("text");
    if (text.replace(/\D/g, "").length > length) {
      props.onOverflow?.();
      return;
    }
    fill(i, text);
  };

  return (
    <fieldset className={cx("mv-otpin", props.error && "mv-otpin--error")} disabled={props.disabled}>
      <legend className="mv-otpin__legend">{props.legend ?? "Código de verificación"}</legend>
      <div className="mv-otpin__boxes">
        {digits.map((d, i) => (
          <input
            key={i}
            ref={(el) => {
              boxes.current[i] = el;
            }}
            className="mv-otpin__box"
            inputMode="numeric"
            autoComplete={i === 0 ? "one-time-code" : "off"}
            aria-label={`Dígito ${i + 1}`}
            aria-invalid={props.error || undefined}
            value={d}
            autoFocus={props.autoFocus && i === 0}
            onChange={(e) => onInput(i, e.target.value)}
            onKeyDown={(e) => onKeyDown(i, e)}
            onPaste={(e) => onPaste(i, e)}
            onFocus={(e) => e.target.select()}
          />
        ))}
      </div>
    </fieldset>
  );
}
