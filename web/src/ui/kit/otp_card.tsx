import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";

import { Avatar, type AvatarTint } from "./avatar";
import { cx } from "./classes";
import { CodeDisplay, formatCode } from "./code_display";
import { CountdownRing, LiveCountdownRing } from "./countdown";
import { Icon } from "./icons";
import type { Point } from "./menu";
import { Spinner } from "./spinner";

export type OtpCardMode = "expanded" | "grid" | "compact" | "mini";

export interface OtpCardProps {
  issuer: string;
  account: string;
  code: string;
  nextCode?: string | null;
  kind?: string;
  secondsLeft?: number;
  /** The ring reads the shared clock itself; `secondsLeft` is then not used. */
  liveTimer?: boolean;
  period?: number;
  counter?: number | null;
  tint?: AvatarTint;
  initial?: string;
  favorite?: boolean;
  tags?: string[];
  hidden?: boolean;
  revealed?: boolean;
  mobileOnly?: boolean;
  pending?: boolean;
  vaultName?: string | null;
  vaultColor?: string | null;
  integrityAlert?: boolean | string | null;
  highlight?: boolean;
  actionLabel?: string;
  timerStyle?: "ring" | "shared";
  mode?: OtpCardMode;
  /** Returning false means nothing was copied. */
  onCopy?: () => unknown;
  onReveal?: () => void;
  onNext?: () => unknown;
  onAction?: () => void;
  /** Clicking the head (avatar and names) opens the code instead of running the main action. */
  onOpen?: () => void;
  openLabel?: string;
  /** The card's menu: its button, a right click at the pointer, or the context-menu key at the card. */
  onMenu?: (at: Point) => void;
  menuLabel?: string;
}

export const COPIED_MS = 1500;
export const FAVORITE_BURST_MS = 520;
const MAX_TAGS = 3;

export const OTP_CARD_TEXT = {
  pending: "Sin sincronizar",
  mobileOnly: "Solo móvil",
  alteredData: "Datos alterados: no aplicamos este cambio",
  maskedMobile: "— — —",
  labelMobile: "Código no visible: solo en móvil",
  labelBlocked: "Código no visible: bloqueado",
  labelHidden: "Código oculto",
  hintBlocked: "Bloqueado",
  hintMobile: "Ábrelo en tu teléfono",
  hintTapCompact: "Toca para mostrar",
  hintTap: "Toca para ver",
  next: "Generar siguiente",
  nextShort: "Siguiente",
  reveal: "Mostrar",
  copy: "Copiar",
  copied: "Copiado",
} as const;

type MainAction = { kind: "none" } | { kind: "custom" | "next" | "reveal" | "copy"; label: string; aria: string };

function isTotpLike(kind: string | undefined): boolean {
  return kind !== "hotp";
}

export function OtpCodeCard(props: OtpCardProps) {
  const mode = props.mode ?? "expanded";
  const period = props.period ?? 30;
  const who = props.issuer || props.account;
  const blocked = Boolean(props.integrityAlert);
  const mobileOnly = props.mobileOnly === true && !blocked;
  const hiddenNow = props.hidden === true && props.revealed !== true;
  const hotp = props.kind === "hotp";

  const [copied, setCopied] = useState(false);
  const [busy, setBusy] = useState(false);
  const [burst, setBurst] = useState(false);
  const wasFavorite = useRef(props.favorite === true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
  }, []);
  useEffect(() => {
    const now = props.favorite === true;
    if (now && !wasFavorite.current) {
      setBurst(true);
      const t = setTimeout(() => setBurst(false), FAVORITE_BURST_MS);
      wasFavorite.current = now;
      return () => clearTimeout(t);
    }
    wasFavorite.current = now;
    return undefined;
  }, [props.favorite]);

  let maskText: string | undefined;
  let maskLabel: string | undefined;
  let hint: string | null = null;
  if (blocked) {
    maskLabel = OTP_CARD_TEXT.labelBlocked;
    hint = OTP_CARD_TEXT.hintBlocked;
  } else if (mobileOnly) {
    maskText = OTP_CARD_TEXT.maskedMobile;
    maskLabel = OTP_CARD_TEXT.labelMobile;
    hint = OTP_CARD_TEXT.hintMobile;
  } else if (hiddenNow) {
    maskLabel = OTP_CARD_TEXT.labelHidden;
    hint = mode === "compact" ? OTP_CARD_TEXT.hintTapCompact : OTP_CARD_TEXT.hintTap;
  } else if (props.nextCode) {
    hint = `${mode === "compact" || mode === "grid" ? "siguiente" : "sig."} ${formatCode(props.nextCode)}`;
  }
  const masked = blocked || mobileOnly || hiddenNow;

  let action: MainAction;
  if (blocked || mobileOnly) action = { kind: "none" };
  else if (props.actionLabel && props.onAction) action = { kind: "custom", label: props.actionLabel, aria: props.actionLabel };
  else if (hotp) {
    action = {
      kind: "next",
      label: mode === "expanded" ? OTP_CARD_TEXT.next : OTP_CARD_TEXT.nextShort,
      aria: `Generar siguiente código de ${who}`,
    };
  } else if (hiddenNow) action = { kind: "reveal", label: OTP_CARD_TEXT.reveal, aria: `Mostrar código de ${who}` };
  else if (copied) action = { kind: "copy", label: OTP_CARD_TEXT.copied, aria: `Código de ${who} copiado` };
  else action = { kind: "copy", label: OTP_CARD_TEXT.copy, aria: `Copiar código de ${who}` };

  const runAction = async () => {
    switch (action.kind) {
      case "custom":
        props.onAction?.();
        return;
      case "reveal":
        props.onReveal?.();
        return;
      case "next":
        if (busy) return;
        setBusy(true);
        try {
          await props.onNext?.();
        } finally {
          setBusy(false);
        }
        return;
      case "copy": {
        const result = await props.onCopy?.();
        if (result === false) return;
        setCopied(true);
        if (copiedTimer.current) clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
        return;
      }
      default:
        return;
    }
  };

  const onCardClick = (e: MouseEvent<HTMLElement>) => {
    const target = e.target as HTMLElement;
    if (target.closest("button, a, input, select, textarea, [role='button'], [role='menuitem']")) return;
    if (props.onOpen && target.closest(".mv-otp__head")) {
      props.onOpen();
      return;
    }
    void runAction();
  };
  const onMenu = props.onMenu;
  const onContextMenu = onMenu
    ? (e: MouseEvent<HTMLElement>) => {
        e.preventDefault();
        onMenu({ x: e.clientX, y: e.clientY });
      }
    : undefined;
  const onKeyDown = onMenu
    ? (e: KeyboardEvent<HTMLElement>) => {
        if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
          e.preventDefault();
          const r = e.currentTarget.getBoundingClientRect();
          onMenu({ x: r.left + 16, y: r.top + 16 });
        }
      }
    : undefined;

  const showRing = isTotpLike(props.kind) && !blocked && (props.timerStyle !== "shared" || period !== 30);
  const smallRing = props.timerStyle === "shared";
  const seconds = props.secondsLeft ?? period;
  const accountLine = hotp && props.counter != null ? `Contador ${props.counter}` : props.account;
  const tags = props.tags ?? [];
  const moreTags = tags.length - MAX_TAGS;

  const alertText = typeof props.integrityAlert === "string" && props.integrityAlert ? props.integrityAlert : OTP_CARD_TEXT.alteredData;
  const codeSize = mode === "expanded" ? "lg" : mode === "grid" ? "md" : "sm";

  return (
    <article
      className={cx(
        "mv-otp",
        `mv-otp--${mode}`,
        props.highlight && "mv-otp--highlight",
        blocked && "mv-otp--blocked",
        copied && "mv-otp--copied",
      )}
      aria-label={who || undefined}
      onClick={onCardClick}
      onContextMenu={onContextMenu}
      onKeyDown={onKeyDown}
    >
      <div className="mv-otp__head">
        <Avatar name={props.issuer || props.account} text={props.initial} tint={props.tint} size={mode === "expanded" ? 40 : mode === "mini" ? 28 : 36} />
        <div className="mv-otp__names">
          <span className="mv-otp__issuer">
            {props.onOpen ? (
              <button type="button" className="mv-otp__open" aria-label={props.openLabel ?? `Abrir ${who}`} onClick={props.onOpen}>
                {props.issuer || props.account}
              </button>
            ) : (
              props.issuer || props.account
            )}
            {props.favorite ? (
              <span className={cx("mv-otp__fav", burst && "mv-otp__fav--burst")}>
                <Icon name="star" size={14} title="Favorito" />
              </span>
            ) : null}
          </span>
          {mode !== "mini" && accountLine ? <span className="mv-otp__account">{accountLine}</span> : null}
        </div>
        {mode !== "mini" ? (
          <div className="mv-otp__badges">
            {props.pending ? <span className="mv-badge mv-badge--warning">{OTP_CARD_TEXT.pending}</span> : null}
            {props.vaultName ? (
              <span className="mv-badge">
                <span className="mv-dot" style={props.vaultColor ? { background: props.vaultColor } : undefined} aria-hidden="true" />
                {props.vaultName}
              </span>
            ) : null}
            {props.mobileOnly ? <span className="mv-badge">{OTP_CARD_TEXT.mobileOnly}</span> : null}
          </div>
        ) : null}
        {onMenu ? (
          <button
            type="button"
            className="mv-iconbtn mv-iconbtn--sm mv-otp__menu"
            aria-label={props.menuLabel ?? `Acciones de ${who}`}
            aria-haspopup="menu"
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              onMenu({ x: r.right, y: r.bottom });
            }}
          >
            <Icon name="more" size={16} />
          </button>
        ) : null}
      </div>

      {blocked ? (
        <p className="mv-otp__alert">
          <Icon name="shield-alert" size={16} />
          {alertText}
        </p>
      ) : null}

      <div className="mv-otp__body">
        <div className="mv-otp__codecol">
          <CodeDisplay code={props.code} masked={masked} maskText={maskText} maskLabel={maskLabel} size={codeSize} />
          {hint && mode !== "mini" ? (
            <span className="mv-otp__hint">{hint}</span>
          ) : mode === "grid" || mode === "expanded" ? (
            // The next code's line is kept while it is empty: a card that grew near the end of each period moved the grid.
            <span className="mv-otp__hint mv-otp__hint--empty" aria-hidden="true" />
          ) : null}
        </div>
        {showRing ? (
          props.liveTimer ? (
            <LiveCountdownRing
              period={period}
              warnAt={mode === "grid" ? 7 : 5}
              size={smallRing ? 20 : mode === "expanded" ? 36 : 28}
              showNumber={!smallRing && mode === "expanded"}
            />
          ) : (
            <CountdownRing
              seconds={seconds}
              period={period}
              warnAt={mode === "grid" ? 7 : 5}
              size={smallRing ? 20 : mode === "expanded" ? 36 : 28}
              showNumber={!smallRing && mode === "expanded"}
            />
          )
        ) : null}
      </div>

      {action.kind !== "none" || (mode !== "mini" && tags.length > 0) ? (
        <div className="mv-otp__foot">
          {mode !== "mini" && tags.length > 0 ? (
            <span className="mv-otp__tags">
              {tags.slice(0, MAX_TAGS).map((t) => (
                <span key={t} className="mv-tag">
                  {t}
                </span>
              ))}
              {moreTags > 0 ? (
                <span className="mv-tag mv-tag--more" aria-label={`${moreTags} etiquetas más`}>
                  +{moreTags}
                </span>
              ) : null}
            </span>
          ) : null}
          {action.kind !== "none" ? (
            <button
              type="button"
              className={cx("mv-btn", "mv-btn--sm", action.kind === "copy" && copied ? "mv-btn--success" : "mv-btn--soft")}
              aria-label={action.aria}
              aria-busy={busy || undefined}
              disabled={busy}
              onClick={() => void runAction()}
            >
              {busy ? <Spinner /> : action.kind === "copy" ? <Icon name={copied ? "check" : "copy"} size={16} /> : null}
              <span>{action.label}</span>
            </button>
          ) : null}
        </div>
      ) : null}
    </article>
  );
}
