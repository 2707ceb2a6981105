import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";

import { cx } from "./classes";
import { Icon, type IconName } from "./icons";
import { Spinner } from "./spinner";

export type ButtonVariant = "primary" | "secondary" | "soft" | "ghost" | "danger" | "danger-secondary";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "sm" | "md" | "lg";
  icon?: IconName;
  /** Shown with a spinner while the action runs; the button is disabled meanwhile. */
  loading?: boolean;
  loadingLabel?: string;
  block?: boolean;
  children?: ReactNode;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(props, ref) {
  const { variant = "secondary", size = "md", icon, loading, loadingLabel, block, className, children, type, disabled, ...rest } = props;
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      className={cx("mv-btn", `mv-btn--${variant}`, size !== "md" && `mv-btn--${size}`, block && "mv-btn--block", className)}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      {...rest}
    >
      {loading ? <Spinner /> : icon ? <Icon name={icon} size={size === "sm" ? 16 : 18} /> : null}
      {loading && loadingLabel ? <span>{loadingLabel}</span> : children !== undefined ? <span>{children}</span> : null}
    </button>
  );
});

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  icon: IconName;
  /** The accessible name; icon buttons have no visible text. */
  label: string;
  size?: "sm" | "md";
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(props, ref) {
  const { icon, label, size = "md", className, type, ...rest } = props;
  return (
    <button ref={ref} type={type ?? "button"} className={cx("mv-iconbtn", size === "sm" && "mv-iconbtn--sm", className)} aria-label={label} title={label} {...rest}>
      <Icon name={icon} size={size === "sm" ? 16 : 20} />
    </button>
  );
});

export function Fab(props: { icon?: IconName; label: string; onClick?: () => void; extended?: boolean }) {
  return (
    <button type="button" className={cx("mv-fab", props.extended && "mv-fab--extended")} aria-label={props.label} onClick={props.onClick}>
      <Icon name={props.icon ?? "plus"} size={22} />
      {props.extended ? <span>{props.label}</span> : null}
    </button>
  );
}
