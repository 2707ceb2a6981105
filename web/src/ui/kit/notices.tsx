import type { ReactNode } from "react";

import { cx } from "./classes";
import { Icon, type IconName } from "./icons";

export type NoticeTone = "info" | "warning" | "success" | "neutral" | "danger";

const NOTICE_ICON: Record<NoticeTone, IconName> = {
  info: "info",
  warning: "alert-triangle",
  success: "check",
  neutral: "info",
  danger: "alert-circle",
};

export function NoticeBox(props: { tone?: NoticeTone; title?: ReactNode; children?: ReactNode; icon?: IconName; actions?: ReactNode; className?: string }) {
  const tone = props.tone ?? "info";
  return (
    <div className={cx("mv-notice", `mv-notice--${tone}`, props.className)} role={tone === "danger" ? "alert" : undefined}>
      <Icon name={props.icon ?? NOTICE_ICON[tone]} size={18} />
      <div className="mv-notice__body">
        {props.title ? <p className="mv-notice__title">{props.title}</p> : null}
        {props.children ? <div className="mv-notice__text">{props.children}</div> : null}
      </div>
      {props.actions ? <div className="mv-notice__actions">{props.actions}</div> : null}
    </div>
  );
}

export function SecurityAlert(props: { title: ReactNode; children?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="mv-secalert" role="alert">
      <span className="mv-secalert__icon">
        <Icon name="shield-alert" size={22} />
      </span>
      <div className="mv-notice__body">
        <p className="mv-secalert__title">{props.title}</p>
        {props.children ? <div className="mv-notice__text">{props.children}</div> : null}
      </div>
      {props.actions ? <div className="mv-notice__actions">{props.actions}</div> : null}
    </div>
  );
}

/** A strip above a page: the frame's banners. */
export function Banner(props: { tone?: NoticeTone; icon?: IconName; title: ReactNode; text?: ReactNode; actions?: ReactNode; onDismiss?: () => void; dismissLabel?: string }) {
  const tone = props.tone ?? "info";
  return (
    <section className={cx("mv-banner", `mv-banner--${tone}`)} aria-label={typeof props.title === "string" ? props.title : undefined}>
      <Icon name={props.icon ?? NOTICE_ICON[tone]} size={18} />
      <div className="mv-banner__body">
        <p className="mv-banner__title">{props.title}</p>
        {props.text ? <p className="mv-banner__text">{props.text}</p> : null}
      </div>
      {props.actions ? <div className="mv-banner__actions">{props.actions}</div> : null}
      {props.onDismiss ? (
        <button type="button" className="mv-iconbtn mv-iconbtn--sm" aria-label={props.dismissLabel ?? "Descartar"} onClick={props.onDismiss}>
          <Icon name="close" size={16} />
        </button>
      ) : null}
    </section>
  );
}
