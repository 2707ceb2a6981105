// The browser-extension bridge's prompts (pairing and sign-in consent, over any page of the main
// window) and the settings page of the paired extensions.
import { useCallback, useEffect, useRef, useState } from "react";

import { answerExtSignin, extBridgeBackend, HandedGrants, NO_PAIRINGS, type ExtBridgeBackend, type ExtPairing, type ExtPairings, type ExtSigninRequest } from "../../../desktop/ext_bridge";
import { runningSystem } from "../../../desktop/commands";
import { isDesktop, onNativeEvent } from "../../../desktop/native";
import { Button, Card, Dialog, List, ListRow, NoticeBox, Toggle, useToast } from "../../kit";
import { SettingsLayout } from "../../shell/settings_shell";
import { useClient } from "../../shell/providers";

export const EXT_TEXTS = {
  deny: "No permitir",
  allow: "Permitir",
  signIn: "Iniciar sesión",
  pageTitle: "Extensión del navegador",
  unavailable: (system: string) => `Disponible en ${system} con el llavero del sistema activo.`,
  unlockLabel: "Desbloquear la extensión con esta app",
  unlockDescription: "Chrome, Edge y Firefox en este equipo, con la misma cuenta. Al apagarlo se quitan todas las vinculaciones.",
  unlockOn: "Desbloqueo de la extensión activado",
  unlockOff: "Desbloqueo de la extensión desactivado",
  signinLabel: "Iniciar sesión automáticamente en la extensión",
  signinDescription: "Si la extensión no tiene sesión, entra con la cuenta abierta aquí. La primera vez te preguntamos; después, solo si la extensión ya está vinculada.",
  signinOn: "Inicio de sesión en la extensión activado",
  signinOff: "Inicio de sesión en la extensión desactivado",
  pairedTitle: "Extensiones vinculadas",
  nonePaired: "Ninguna. Para vincular, abre la extensión de Morvalen › Ajustes de Códigos › Morvalen para escritorio › Vincular, y confirma aquí.",
  remove: "Quitar",
  removed: "Vinculación quitada",
  failed: "No pudimos guardar el cambio.",
  footer:
    "Para desbloquear, la app nunca envía tu contraseña maestra ni tus llaves: solo libera, mientras está desbloqueada, una llave que abre la copia cifrada que la extensión guarda. Para iniciar sesión, la extensión recibe su propia sesión y la llave de tu cuenta cifrada solo para ella, por este equipo, nunca por internet. Los ítems con «Pedir contraseña» la siguen pidiendo.",
} as const;

export function browserLabel(browser: unknown): string {
  return browser === "Edge" || browser === "Firefox" ? browser : "Chrome";
}

export const pairTitle = (b: string) => `¿Permitir que la extensión de ${b} se desbloquee con Morvalen para escritorio?`;
export const pairBody = (b: string) =>
  `Mientras esta app esté desbloqueada, la extensión de ${b} en este equipo se desbloqueará sola, con la misma cuenta. Al bloquear la app, la extensión también se bloquea.`;
export const PAIR_NOTE = "Si no fuiste tú quien lo pidió desde la extensión, elige «No permitir». Puedes quitarlo cuando quieras en Ajustes › Extensión del navegador.";
export const consentTitle = (b: string, email: string) => `¿Iniciar sesión en la extensión de ${b} con tu cuenta ${email}?`;
export const consentBody = (b: string) =>
  `La extensión de ${b} en este equipo entrará con tu cuenta sin pedir tu contraseña maestra. Tendrá su propia sesión y aparecerá como un dispositivo nuevo en Ajustes › Dispositivos.`;
export const CONSENT_NOTE =
  "Las siguientes veces entrará sola mientras esta app esté desbloqueada. Si no fuiste tú, elige «No permitir». Puedes apagarlo en Ajustes › Extensión del navegador.";

export function spacesLabel(spaces: readonly string[]): string {
  const names = [spaces.includes("codes") ? "Códigos" : null, spaces.includes("passwords") ? "Contraseñas" : null].filter((n): n is string => n !== null);
  return names.length ? names.join(" y ") : "Sin espacios inscritos";
}

// Made at first use, not with the window's first screen.
let date: Intl.DateTimeFormat | undefined;
const dateText = (at: number | string) => (date ??= new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short", year: "numeric" })).format(new Date(at));

export function pairingDescription(p: ExtPairing): string {
  let text = `${spacesLabel(p.spaces ?? [])} · desde ${dateText(p.createdAt)}`;
  if (p.lastUsedAt !== null && p.lastUsedAt !== undefined) text += ` · último uso ${dateText(p.lastUsedAt)}`;
  if (p.sameAccount === false) text += " · otra cuenta";
  return text;
}

interface Consent {
  requestId: number;
  browser: string;
  email: string;
  settle: (allowed: boolean) => void;
}

/** Mounted once in the main window: answers the bridge's pairing and sign-in prompts. */
export function ExtBridgeGlue(props: { backend?: ExtBridgeBackend }) {
  const client = useClient();
  const backend = props.backend ?? extBridgeBackend;
  const [pairing, setPairing] = useState<{ requestId: number; browser: string } | null>(null);
  const [consent, setConsent] = useState<Consent | null>(null);
  const consentRef = useRef<Consent | null>(null);

  const showConsent = useCallback((next: Consent | null) => {
    consentRef.current = next;
    setConsent(next);
  }, []);

  useEffect(() => {
    if (backend === extBridgeBackend && !isDesktop()) return undefined;
    const ask = (request: ExtSigninRequest) => (email: string) =>
      new Promise<boolean>((resolve) => {
        // A newer request replaces the one shown, which counts as refused.
        consentRef.current?.settle(false);
        const entry: Consent = {
          requestId: request.requestId,
          browser: browserLabel(request.browser),
          email,
          settle: (allowed) => {
            if (consentRef.current === entry) showConsent(null);
            resolve(allowed);
          },
        };
        showConsent(entry);
      });
    const handed = new HandedGrants();
    const stops = [
      onNativeEvent<{ requestId: number; browser: string }>("ext:pair-request", (p) => setPairing({ requestId: p.requestId, browser: browserLabel(p.browser) })),
      onNativeEvent<{ requestId: number }>("ext:pair-cancel", (p) => setPairing((shown) => (shown?.requestId === p.requestId ? null : shown))),
      onNativeEvent<ExtSigninRequest>("ext:signin-request", (p) => void answerExtSignin(client, backend, p, ask(p), handed)),
      onNativeEvent<{ requestId: number }>("ext:signin-cancel", (p) => {
        if (consentRef.current?.requestId === p.requestId) consentRef.current.settle(false);
        void handed.cancelled(client, p.requestId);
      }),
    ];
    return () => {
      for (const stop of stops) stop();
      handed.clear();
      consentRef.current?.settle(false);
    };
  }, [client, backend, showConsent]);

  const answerPairing = (allow: boolean) => {
    if (!pairing) return;
    setPairing(null);
    void backend.answer(pairing.requestId, allow).catch(() => undefined);
  };

  return (
    <>
      {pairing ? (
        <PromptDialog
          key={`pair-${pairing.requestId}`}
          title={pairTitle(pairing.browser)}
          body={pairBody(pairing.browser)}
          note={PAIR_NOTE}
          confirm={EXT_TEXTS.allow}
          onAnswer={answerPairing}
        />
      ) : null}
      {consent ? (
        <PromptDialog
          key={`consent-${consent.requestId}`}
          title={consentTitle(consent.browser, consent.email)}
          body={consentBody(consent.browser)}
          note={CONSENT_NOTE}
          confirm={EXT_TEXTS.signIn}
          onAnswer={consent.settle}
        />
      ) : null}
    </>
  );
}

/** A yes-or-no question from the bridge; closing it is "No permitir". */
function PromptDialog(props: { title: string; body: string; note: string; confirm: string; onAnswer: (yes: boolean) => void }) {
  const { onAnswer } = props;
  return (
    <Dialog
      open
      title={props.title}
      onClose={() => onAnswer(false)}
      footer={
        <>
          <Button variant="secondary" onClick={() => onAnswer(false)}>
            {EXT_TEXTS.deny}
          </Button>
          <Button variant="primary" onClick={() => onAnswer(true)}>
            {props.confirm}
          </Button>
        </>
      }
    >
      <p>{props.body}</p>
      <p className="mv-muted">{props.note}</p>
    </Dialog>
  );
}

export function ExtBridgeSettingsPage(props: { backend?: ExtBridgeBackend }) {
  const backend = props.backend ?? extBridgeBackend;
  const toast = useToast();
  const [list, setList] = useState<ExtPairings | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    let next: ExtPairings;
    try {
      next = await backend.list();
    } catch {
      next = NO_PAIRINGS;
    }
    setList(next);
  }, [backend]);

  useEffect(() => {
    void load();
    return onNativeEvent("ext:pairings-changed", () => void load());
  }, [load]);

  const run = async (call: () => Promise<unknown>, done: string) => {
    setBusy(true);
    try {
      await call();
      toast.show(done, { icon: "check" });
    } catch {
      toast.show(EXT_TEXTS.failed, { icon: "alert-circle" });
    } finally {
      setBusy(false);
      await load();
    }
  };

  const shown = list ?? NO_PAIRINGS;
  const { available, enabled } = shown;
  return (
    <SettingsLayout title={EXT_TEXTS.pageTitle}>
      <div className="dk-settings-stack">
        {list && !available ? <NoticeBox tone="info">{EXT_TEXTS.unavailable(runningSystem() ?? "Windows")}</NoticeBox> : null}
        <Card>
          <Toggle
            label={EXT_TEXTS.unlockLabel}
            description={EXT_TEXTS.unlockDescription}
            checked={enabled}
            disabled={busy || !available}
            onChange={(on) => void run(() => backend.setEnabled(on), on ? EXT_TEXTS.unlockOn : EXT_TEXTS.unlockOff)}
          />
          <Toggle
            label={EXT_TEXTS.signinLabel}
            description={EXT_TEXTS.signinDescription}
            checked={enabled && shown.signinEnabled !== false}
            disabled={busy || !available || !enabled}
            onChange={(on) => void run(() => backend.setSigninEnabled(on), on ? EXT_TEXTS.signinOn : EXT_TEXTS.signinOff)}
          />
        </Card>
        {enabled ? (
          <Card title={EXT_TEXTS.pairedTitle}>
            {shown.pairings.length === 0 ? (
              <p className="mv-muted">{EXT_TEXTS.nonePaired}</p>
            ) : (
              <List label={EXT_TEXTS.pairedTitle}>
                {shown.pairings.map((p) => (
                  <ListRow
                    key={p.id}
                    title={`Extensión de ${browserLabel(p.browser)}`}
                    subtitle={pairingDescription(p)}
                    trailing={
                      <Button size="sm" variant="secondary" disabled={busy} aria-label={`${EXT_TEXTS.remove} Extensión de ${browserLabel(p.browser)}`} onClick={() => void run(() => backend.revoke(p.id), EXT_TEXTS.removed)}>
                        {EXT_TEXTS.remove}
                      </Button>
                    }
                  />
                ))}
              </List>
            )}
          </Card>
        ) : null}
        <p className="mv-muted">{EXT_TEXTS.footer}</p>
      </div>
    </SettingsLayout>
  );
}
