// The frame of the pages before the vault opens: wide, an aside with the mark, the steps and a
// note beside the body; narrow, a header with the back link, the title and "n de N" over a bar.
import { useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";

import { Button, Icon, LogoMark, NoticeBox, ProgressBar, SecurityAlert, Stepper } from "../../kit";
import { useCapabilities, useClient, useClientKind, useMinWidth } from "../../shell/providers";
import { KDF_ALERT } from "./texts";

export const REGISTRATION_STEPS = ["Correo", "Contraseña maestra", "Verificación", "Recuperación", "Kit", "Passkey"] as const;

// The passkey step is skipped where this device cannot unlock with one; the list says so from the start.
const passkeyStep = new WeakMap<object, boolean>();

/** The registration's steps as this device will walk them. */
export function useRegistrationSteps(): readonly string[] {
  const client = useClient();
  const { passkey } = useCapabilities();
  const [withPasskey, setWithPasskey] = useState(() => passkeyStep.get(client) ?? passkey);
  useEffect(() => {
    let live = true;
    client.session.isBiometricAvailable().then(
      (ok) => {
        passkeyStep.set(client, ok);
        if (live) setWithPasskey(ok);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client]);
  return withPasskey ? REGISTRATION_STEPS : REGISTRATION_STEPS.slice(0, -1);
}

/** The wide layout: a wide window, or the desktop at any size. */
export function useWide(): boolean {
  const wide = useMinWidth(900);
  return wide || useClientKind() === "desktop";
}

export interface OnboardingProps {
  title: ReactNode;
  lead?: ReactNode;
  /** The step list and the current step (0-based). */
  steps?: readonly string[];
  current?: number;
  back?: string;
  /** Under the steps on wide screens, under the body on narrow ones. */
  note?: ReactNode;
  /** Replaces the step list in the aside. */
  aside?: ReactNode;
  /** At the foot of the aside on wide screens, under the body on narrow ones. */
  foot?: ReactNode;
  children?: ReactNode;
}

export function OnboardingFrame(props: OnboardingProps) {
  const wide = useWide();
  const { steps, current = 0 } = props;
  const titles = (
    <div className="mv-onb__titles">
      <h1 className="mv-onb__title">{props.title}</h1>
      {props.lead ? <p className="mv-onb__lead">{props.lead}</p> : null}
    </div>
  );
  if (wide) {
    return (
      <div className="mv-onb">
        <aside className="mv-onb__aside">
          <div className="mv-onb__brand">
            <LogoMark size={36} />
            <span className="mv-onb__word">Morvalen</span>
          </div>
          {props.aside ?? (steps ? <Stepper steps={[...steps]} current={current} /> : null)}
          {props.note ? <div className="mv-onb__note">{props.note}</div> : null}
          {props.foot ? <div className="mv-onb__foot">{props.foot}</div> : null}
        </aside>
        <main className="mv-onb__body">
          {props.back ? (
            <Link className="mv-onb__back" to={props.back}>
              <Icon name="chevron-left" size={16} />
              <span>Atrás</span>
            </Link>
          ) : null}
          {titles}
          {props.children}
        </main>
      </div>
    );
  }
  const stepText = steps ? `${current + 1} de ${steps.length}` : null;
  return (
    <div className="mv-onb mv-onb--narrow">
      <header className="mv-onb__head">
        {props.back ? (
          <Link className="mv-iconbtn" to={props.back} aria-label="Atrás">
            <Icon name="chevron-left" size={20} />
          </Link>
        ) : (
          <LogoMark size={28} />
        )}
        {stepText ? <span className="mv-onb__steptext">{stepText}</span> : null}
      </header>
      {steps && stepText ? <ProgressBar value={current + 1} max={steps.length} label={`Paso ${stepText}`} /> : null}
      <main className="mv-onb__body">
        {titles}
        {props.children}
        {props.note ? <div className="mv-onb__note">{props.note}</div> : null}
      </main>
      {props.foot ? <div className="mv-onb__foot">{props.foot}</div> : null}
    </div>
  );
}

/** Weak or mismatching derivation parameters from the service. */
export function KdfAlert() {
  const [open, setOpen] = useState(false);
  return (
    <SecurityAlert title={KDF_ALERT.title}>
      <p>
        <strong>{KDF_ALERT.heading}</strong>
      </p>
      <p>{KDF_ALERT.text}</p>
      <Button variant="ghost" size="sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {KDF_ALERT.more}
      </Button>
      {open ? <p>{KDF_ALERT.explained}</p> : null}
    </SecurityAlert>
  );
}

/** The page runs an older build than the service's accounts need. */
export function OutdatedNotice(props: { full?: boolean }) {
  return (
    <NoticeBox
      tone="warning"
      title={props.full ? "Versión vieja en caché" : "Hay una versión nueva de Morvalen web"}
      actions={
        props.full ? (
          <Button variant="primary" size="sm" onClick={() => location.reload()}>
            Recargar
          </Button>
        ) : undefined
      }
    >
      {props.full ? (
        <>
          <p>
            <strong>Hay una versión nueva de Morvalen web</strong>
          </p>
          <p>Recarga para usar la versión verificada. Comprueba que el hash coincida con el publicado.</p>
        </>
      ) : (
        <p>Recarga para usar la versión verificada.</p>
      )}
    </NoticeBox>
  );
}
