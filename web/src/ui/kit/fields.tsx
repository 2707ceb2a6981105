import { forwardRef, useId, useState, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";

import { cx } from "./classes";
import { Icon } from "./icons";

interface FieldFrameProps {
  id: string;
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  className?: string;
  children: ReactNode;
}

function FieldFrame(props: FieldFrameProps) {
  return (
    <div className={cx("mv-field", props.error ? "mv-field--error" : null, props.className)}>
      <label className="mv-field__label" htmlFor={props.id}>
        {props.label}
      </label>
      {props.children}
      {props.error ? (
        <p className="mv-field__error" id={`${props.id}-error`}>
          <Icon name="alert-circle" size={14} />
          <span>{props.error}</span>
        </p>
      ) : props.hint ? (
        <p className="mv-field__hint" id={`${props.id}-hint`}>
          {props.hint}
        </p>
      ) : null}
    </div>
  );
}

function describedBy(id: string, props: { hint?: ReactNode; error?: ReactNode }): string | undefined {
  if (props.error) return `${id}-error`;
  if (props.hint) return `${id}-hint`;
  return undefined;
}

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size"> {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  mono?: boolean;
  /** Placed inside the field at its end (a button, a unit). */
  end?: ReactNode;
  fieldClassName?: string;
}

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField(props, ref) {
  const { label, hint, error, mono, end, fieldClassName, id: given, className, ...rest } = props;
  const auto = useId();
  const id = given ?? auto;
  return (
    <FieldFrame id={id} label={label} hint={hint} error={error} className={fieldClassName}>
      <div className={cx("mv-inputwrap", end ? "mv-inputwrap--end" : null)}>
        <input
          ref={ref}
          id={id}
          className={cx("mv-input", mono && "mv-mono", className)}
          aria-invalid={error ? true : undefined}
          aria-describedby={describedBy(id, { hint, error })}
          {...rest}
        />
        {end ? <span className="mv-inputwrap__end">{end}</span> : null}
      </div>
    </FieldFrame>
  );
});

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  mono?: boolean;
}

export const TextArea = forwardRef<HTMLTextAreaElement, TextAreaProps>(function TextArea(props, ref) {
  const { label, hint, error, mono, id: given, className, ...rest } = props;
  const auto = useId();
  const id = given ?? auto;
  return (
    <FieldFrame id={id} label={label} hint={hint} error={error}>
      <textarea
        ref={ref}
        id={id}
        className={cx("mv-input", "mv-textarea", mono && "mv-mono", className)}
        aria-invalid={error ? true : undefined}
        aria-describedby={describedBy(id, { hint, error })}
        {...rest}
      />
    </FieldFrame>
  );
});

export const STRENGTH_LABELS = ["Muy débil", "Débil", "Aceptable", "Fuerte", "Muy fuerte"] as const;

export function strengthLevel(score: number): number {
  if (!Number.isFinite(score)) return 0;
  return Math.max(0, Math.min(4, Math.round(score)));
}

export function StrengthMeter(props: { score: number }) {
  const level = strengthLevel(props.score);
  const label = STRENGTH_LABELS[level]!;
  return (
    <div className={cx("mv-strength", `mv-strength--${level}`)}>
      <span className="mv-strength__bars" role="meter" aria-valuemin={0} aria-valuemax={4} aria-valuenow={level} aria-valuetext={label} aria-label="Seguridad de la contraseña">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={cx("mv-strength__bar", i <= level && "mv-strength__bar--on")} />
        ))}
      </span>
      <span className="mv-strength__label">{label}</span>
    </div>
  );
}

export interface PasswordFieldProps extends Omit<TextFieldProps, "type" | "end"> {
  /** Shows the strength meter for this score (0–4). */
  strength?: number | null;
}

export const PasswordField = forwardRef<HTMLInputElement, PasswordFieldProps>(function PasswordField(props, ref) {
  const { strength, ...rest } = props;
  const [shown, setShown] = useState(false);
  return (
    <div className="mv-password">
      <TextField
        ref={ref}
        {...rest}
        type={shown ? "text" : "password"}
        autoComplete={rest.autoComplete ?? "current-password"}
        spellCheck={false}
        autoCapitalize="off"
        end={
          <button
            type="button"
            className="mv-iconbtn mv-iconbtn--sm"
            aria-label={shown ? "Ocultar contraseña" : "Mostrar contraseña"}
            aria-pressed={shown}
            onClick={() => setShown((s) => !s)}
          >
            <Icon name={shown ? "eye-off" : "eye"} size={16} />
          </button>
        }
      />
      {strength != null ? <StrengthMeter score={strength} /> : null}
    </div>
  );
});
