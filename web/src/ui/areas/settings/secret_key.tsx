// The Secret Key: turning it on (with the new kit and its confirmation), replacing it, turning it
// off, and the code that sets up a new phone.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import type { NewKit, SecretKeyStatus, UnrotatedVault } from "../../../sdk/account/secret_key_service";
import { errorCode } from "../../errors";
import { Button, Card, ErrorState, NoticeBox, ProgressBar, QrCode, Skeleton, TextField } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { useClient, useClientKind, useSession } from "../../shell/providers";
import { DEVICE_TEXTS } from "../public/texts";
import { SettingsLayout } from "../../shell/settings_shell";
import { PasswordStep } from "./password_step";

export const SECRET_KEY_QR_MS = 60_000;

type Action = "enable" | "regenerate" | "disable" | "qr";
const ACTION_TITLES: Record<Action, string> = {
  enable: "Activar Secret Key",
  regenerate: "Cambiar mi Secret Key",
  disable: "Desactivar Secret Key",
  qr: "Mostrar código para un teléfono nuevo",
};

const OFFLINE = "Necesitas conexión a internet para esto. No cambiamos nada.";

/** An activation that waits for a mode change of Contraseñas this device left half-way. */
export const WAITS_FOR_MODE_CHANGE = "Tienes un cambio de modo de Contraseñas sin terminar. Termínalo o cancélalo y vuelve a continuar aquí.";

export function secretKeyFailure(e: unknown): { text: string; onPassword: boolean } {
  const code = errorCode(e);
  if (code === "MIGRATION_INCOMPLETE") return { text: WAITS_FOR_MODE_CHANGE, onPassword: false };
  const status = (e as { status?: unknown } | null)?.status;
  if (code === "INVALID_CREDENTIALS" || code === "WRONG_PASSWORD") return { text: "La contraseña no coincide.", onPassword: true };
  if (code === "RATE_LIMITED" || status === 429) return { text: "Demasiados intentos. Espera unos minutos.", onPassword: false };
  if (code === "INVALID_INPUT" || code === "SECRET_KEY_REQUIRED") return { text: "Otro dispositivo cambió tu cuenta mientras tanto. Vuelve a intentarlo.", onPassword: false };
  return { text: "No pudimos completar el cambio. Revisa tu conexión e inténtalo de nuevo.", onPassword: false };
}

type Stage =
  | { kind: "overview" }
  | { kind: "password"; action: Action }
  | { kind: "working"; fraction: number }
  | { kind: "kit"; kit: NewKit; withSecretKey: boolean; contactsNeedSetup: boolean }
  | { kind: "qr"; uri: string }
  | { kind: "done" };

export function SecretKeyPage() {
  const client = useClient();
  const [status, setStatus] = useState<SecretKeyStatus | null>(null);
  const [unrotated, setUnrotated] = useState<UnrotatedVault[]>([]);
  const [failed, setFailed] = useState(false);
  const [stage, setStage] = useState<Stage>({ kind: "overview" });
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(() => {
    setFailed(false);
    Promise.all([client.secretKey.status(), client.secretKey.unrotatedSharedVaults().catch(() => [])]).then(
      ([s, u]) => {
        setStatus(s);
        setUnrotated(u);
      },
      () => setFailed(true),
    );
  }, [client]);
  useEffect(load, [load]);

  const toKit = (kit: NewKit, withSecretKey: boolean) => {
    client.secretKey.status().then(
      (s) => setStage({ kind: "kit", kit, withSecretKey, contactsNeedSetup: s.activation?.contactsNeedSetup === true }),
      () => setStage({ kind: "kit", kit, withSecretKey, contactsNeedSetup: false }),
    );
  };
  const progress = (p: { fraction: number }) => setStage({ kind: "working", fraction: p.fraction });

  const run = async (action: Action, password: string): Promise<string | null> => {
    if (action !== "qr" && globalThis.navigator?.onLine === false) return OFFLINE;
    try {
      if (action === "qr") setStage({ kind: "qr", uri: await client.showSecretKeyQr(password) });
      else if (action === "enable") {
        setStage({ kind: "working", fraction: 0 });
        toKit(await client.secretKey.enable(password, progress), true);
      } else if (action === "regenerate") toKit(await client.secretKey.regenerate(password), true);
      else {
        const kit = await client.secretKey.disable(password);
        toKit({ ...kit, secretKeyText: null, secretKeyTail: null }, false);
      }
      return null;
    } catch (e) {
      const f = secretKeyFailure(e);
      if (!f.onPassword) {
        setStage({ kind: "overview" });
        setError(f.text);
        load();
        return null;
      }
      return f.text;
    }
  };

  const continueActivation = async () => {
    try {
      setStage({ kind: "working", fraction: 0 });
      const kit = await client.secretKey.continueActivation(progress);
      // The kit a change left to issue carries the Secret Key only while the key is on.
      toKit(kit, kit.secretKeyText !== null);
    } catch (e) {
      setStage({ kind: "overview" });
      setError(secretKeyFailure(e).text);
    }
  };

  let body;
  if (stage.kind === "password")
    body = (
      <PasswordStep
        title={ACTION_TITLES[stage.action]}
        label="Tu contraseña maestra"
        onCancel={() => setStage({ kind: "overview" })}
        onSubmit={(password) => run(stage.action, password)}
      />
    );
  else if (stage.kind === "working")
    body = (
      <Card>
        <p role="status">Protegiendo tu información… No cierres la app.</p>
        <ProgressBar value={Math.round(stage.fraction * 100)} label="Protegiendo tu información" />
      </Card>
    );
  else if (stage.kind === "kit")
    body = (
      <KitConfirm
        kit={stage.kit}
        withSecretKey={stage.withSecretKey}
        contactsNeedSetup={stage.contactsNeedSetup}
        onDone={() => {
          setStage({ kind: "done" });
          load();
        }}
      />
    );
  else if (stage.kind === "qr") body = <SetupQr uri={stage.uri} onHide={() => setStage({ kind: "overview" })} />;
  else if (failed) body = <ErrorState text="No pudimos leer el estado de tu cuenta. Revisa tu conexión." onRetry={load} />;
  else if (!status) body = <Skeleton rows={3} />;
  else
    body = (
      <Overview
        status={status}
        unrotated={unrotated}
        done={stage.kind === "done"}
        onAction={(action) => {
          setError(null);
          setStage({ kind: "password", action });
        }}
        onContinue={() => void continueActivation()}
      />
    );

  return (
    <SettingsLayout title="Secret Key">
      <div className="mv-settings__stack">
        {error && stage.kind === "overview" ? (
          <NoticeBox
            tone="danger"
            actions={
              error === WAITS_FOR_MODE_CHANGE ? (
                <Link className="mv-btn mv-btn--secondary mv-btn--sm" to="/contrasenas/separar">
                  Ir a Contraseñas
                </Link>
              ) : undefined
            }
          >
            {error}
          </NoticeBox>
        ) : null}
        {body}
      </div>
    </SettingsLayout>
  );
}

function Overview(props: { status: SecretKeyStatus; unrotated: UnrotatedVault[]; done: boolean; onAction: (a: Action) => void; onContinue: () => void }) {
  const { status } = props;
  const activation = status.activation;
  return (
    <>
      <Card>
        <p>
          <strong>{status.enabled ? "Activada" : "Desactivada"}</strong>
        </p>
        {activation ? (
          <>
            <p>{activation.kitPending ? "Guarda tu kit de recuperación" : "Protegiendo tu información… No cierres la app."}</p>
            <div>
              <Button variant="primary" onClick={props.onContinue}>
                Continuar
              </Button>
            </div>
          </>
        ) : !status.enabled ? (
          <>
            <p className="mv-muted">
              Te la pediremos cuando entres desde un dispositivo nuevo. Al activarla volveremos a proteger lo que ya tienes guardado, sin que tengas que hacer nada
              más.
            </p>
            <div>
              <Button variant="primary" onClick={() => props.onAction("enable")}>
                Activar Secret Key
              </Button>
            </div>
          </>
        ) : null}
      </Card>
      {props.done ? <PasskeysAgain /> : null}
      {status.enabled && !activation ? (
        <>
          <Card title="Mostrar código para un teléfono nuevo">
            <p className="mv-muted">Escanéalo con la app de Morvalen en tu teléfono nuevo. Se oculta en 60 segundos.</p>
            <div>
              <Button onClick={() => props.onAction("qr")}>Mostrar código para un teléfono nuevo</Button>
            </div>
          </Card>
          <Card title="Configurar otro dispositivo">
            <p className="mv-muted">En la computadora nueva, elige «Escanear desde otro dispositivo» al entrar y sigue los pasos.</p>
          </Card>
          <Card>
            <div className="mv-settings__actions">
              <Link className="mv-btn mv-btn--secondary" to="/ajustes/kit">
                Ver kit de recuperación
              </Link>
            </div>
            <p className="mv-muted">Úsalo si crees que alguien vio tu kit. Tus otros dispositivos te la pedirán una vez.</p>
            <div className="mv-settings__actions">
              <Button onClick={() => props.onAction("regenerate")}>Cambiar mi Secret Key</Button>
            </div>
            <p className="mv-muted">Tu cuenta quedará protegida solo por tu contraseña.</p>
            <div className="mv-settings__actions">
              <Button variant="danger" onClick={() => props.onAction("disable")}>
                Desactivar Secret Key
              </Button>
            </div>
          </Card>
        </>
      ) : null}
      {props.unrotated.length ? (
        <Card title="Pide a quien administra estas bóvedas que renueve su llave">
          <ul className="mv-settings__bullets">
            {props.unrotated.map((v) => (
              <li key={v.vaultId}>{v.name || (v.type === "family" ? "Bóveda de familia" : "Bóveda de equipo")}</li>
            ))}
          </ul>
        </Card>
      ) : null}
    </>
  );
}

/** The new-phone code; it hides itself after a minute. */
/** After a change of the Secret Key the passkey unlock is off: turn it on again, or go to the sign-in passkeys. */
function PasskeysAgain() {
  const client = useClient();
  const session = useSession();
  const navigate = useNavigate();
  const [available, setAvailable] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    client.session.isBiometricAvailable().then(
      (ok) => live && setAvailable(ok),
      () => live && setAvailable(false),
    );
    return () => {
      live = false;
    };
  }, [client]);
  const enable = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await client.session.enableBiometric();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <NoticeBox
      tone="info"
      actions={
        <>
          {available && !session.biometricEnabled ? (
            <Button size="sm" variant="primary" loading={busy} onClick={() => void enable()}>
              Activar desbloqueo con passkey
            </Button>
          ) : null}
          <Button size="sm" variant="secondary" onClick={() => navigate("/ajustes/seguridad/passkeys")}>
            Iniciar sesión con passkey
          </Button>
        </>
      }
    >
      <p>Vuelve a activar el desbloqueo con passkey.</p>
      {failed ? <p role="alert">No se pudo activar. Puedes hacerlo después en Ajustes › Seguridad.</p> : null}
    </NoticeBox>
  );
}

function SetupQr(props: { uri: string; onHide: () => void }) {
  const client = useClient();
  const hide = useRef(props.onHide);
  hide.current = props.onHide;
  useEffect(() => {
    const { scheduler } = client.wiring;
    const t = scheduler.set(() => hide.current(), SECRET_KEY_QR_MS);
    return () => scheduler.clear(t);
  }, [client]);
  return (
    <Card title="Mostrar código para un teléfono nuevo">
      <p className="mv-muted">Escanéalo con la app de Morvalen en tu teléfono nuevo. Se oculta en 60 segundos.</p>
      <QrCode text={props.uri} label="Código para tu teléfono nuevo" level="M" size={220} />
      <div>
        <Button onClick={props.onHide}>Ocultar</Button>
      </div>
    </Card>
  );
}

function KitConfirm(props: { kit: NewKit; withSecretKey: boolean; contactsNeedSetup: boolean; onDone: () => void }) {
  const client = useClient();
  const session = useSession();
  const desktop = useClientKind() === "desktop";
  const [tail, setTail] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const typed = tail.replace(/[\s-]/g, "").toUpperCase();
    if (!props.withSecretKey && typed !== props.kit.recoveryKitLastBlock.replace(/[\s-]/g, "").toUpperCase()) return setError("No coincide con el final de tu código.");
    setBusy(true);
    try {
      if (props.withSecretKey) await client.secretKey.confirmKit(typed);
      else await client.secretKey.kitConfirmed();
      props.onDone();
    } catch (err) {
      setBusy(false);
      setError(errorCode(err) === "SECRET_KEY_NOT_CONFIRMED" ? "Esos no son los últimos 4 caracteres de tu Secret Key." : secretKeyFailure(err).text);
    }
  };
  return (
    <Card title="Guarda tu kit de recuperación">
      <KitPanel code={props.kit.recoveryKitCode} email={session.email ?? ""} secretKey={props.withSecretKey ? props.kit.secretKeyText : null} />
      {props.contactsNeedSetup ? <NoticeBox tone="warning">Vuelve a configurar tus contactos de confianza para que sigan pudiendo ayudarte.</NoticeBox> : null}
      <NoticeBox tone="warning">{DEVICE_TEXTS.screenshot(desktop)}</NoticeBox>
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        <TextField
          label={props.withSecretKey ? "Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste." : "Escribe el final de tu código para confirmar que lo guardaste."}
          mono
          autoComplete="off"
          value={tail}
          error={error}
          onChange={(e) => {
            setTail(e.target.value);
            setError(null);
          }}
        />
        <div>
          <Button type="submit" variant="primary" loading={busy}>
            Ya lo guardé
          </Button>
        </div>
      </form>
    </Card>
  );
}
