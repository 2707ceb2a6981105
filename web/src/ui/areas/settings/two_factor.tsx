// Two-factor sign-in: setting up the authenticator app, the recovery codes, new codes and turning it off.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router";

import type { TwoFactorStatus } from "../../../sdk/account/two_factor";
import { Badge, Button, Card, Checkbox, ErrorState, KeyValueList, NoticeBox, PasswordField, QrCode, Skeleton, TextField } from "../../kit";
import { downloadFile } from "../../shell/format";
import { useClient, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { appCode, recoveryCode } from "../public/texts";
import { useCopy } from "./copy";
import { PasswordStep } from "./password_step";
import { RECOVERY_CODES_FILE, TWO_FACTOR_TEXTS, codesLeftWarning, fullDate, recoveryCodesText, secretBlocks, twoFactorFailure } from "./texts";

type Stage =
  | { kind: "status" }
  | { kind: "password" }
  | { kind: "scan"; secret: string; uri: string }
  | { kind: "codes"; codes: string[]; generatedAt: Date }
  | { kind: "confirm"; action: "disable" | "regenerate" };

const SECRET_COPY_CLEAR_MS = 60_000;

export function TwoFactorPage() {
  const client = useClient();
  const [status, setStatus] = useState<TwoFactorStatus | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [stage, setStage] = useState<Stage>({ kind: "status" });
  const [notice, setNotice] = useState<string | null>(null);

  const load = useCallback(() => {
    setLoadFailed(false);
    client.account.twoFactorStatus().then(setStatus, () => setLoadFailed(true));
  }, [client]);
  useEffect(load, [load]);

  const done = (text: string) => {
    setNotice(text);
    setStage({ kind: "status" });
    load();
  };

  let body;
  if (stage.kind === "password") body = <StartSetup onStarted={(secret, uri) => setStage({ kind: "scan", secret, uri })} onCancel={() => setStage({ kind: "status" })} />;
  else if (stage.kind === "scan")
    body = (
      <ScanStep
        secret={stage.secret}
        uri={stage.uri}
        onEnabled={(codes) => setStage({ kind: "codes", codes, generatedAt: new Date() })}
        onRestart={(text) => {
          setNotice(text);
          setStage({ kind: "status" });
        }}
      />
    );
  else if (stage.kind === "codes") body = <RecoveryCodes codes={stage.codes} generatedAt={stage.generatedAt} onDone={() => done(TWO_FACTOR_TEXTS.enabled)} />;
  else if (stage.kind === "confirm")
    body = (
      <ConfirmWithCode
        action={stage.action}
        onCancel={() => setStage({ kind: "status" })}
        onDisabled={() => done(TWO_FACTOR_TEXTS.disabled)}
        onCodes={(codes) => setStage({ kind: "codes", codes, generatedAt: new Date() })}
      />
    );
  else if (loadFailed) body = <ErrorState text="No pudimos leer el estado de tu cuenta. Revisa tu conexión." onRetry={load} />;
  else if (!status) body = <Skeleton rows={3} />;
  else if (!status.totpEnabled)
    body = (
      <Card title="Agrega un segundo paso al entrar">
        <p className="mv-muted">
          Además de tu contraseña maestra, te pediremos un código de 6 dígitos de tu app de autenticación al entrar en un dispositivo nuevo. Si alguien sabe tu
          contraseña, sin tu teléfono no entra.
        </p>
        <div>
          <Button variant="primary" onClick={() => setStage({ kind: "password" })}>
            Activar códigos 2FA
          </Button>
        </div>
      </Card>
    );
  else body = <EnabledStatus status={status} onAction={(action) => setStage({ kind: "confirm", action })} />;

  return (
    <SettingsLayout title="Verificación en dos pasos">
      <div className="mv-settings__stack">
        {notice && stage.kind === "status" ? <NoticeBox tone="success">{notice}</NoticeBox> : null}
        {body}
        {stage.kind === "status" ? (
          <p className="mv-muted">
            Las passkeys de inicio de sesión también cuentan como segundo paso para los equipos que lo exigen. <Link to="/ajustes/seguridad/passkeys">Ver passkeys</Link>
          </p>
        ) : null}
      </div>
    </SettingsLayout>
  );
}

function EnabledStatus(props: { status: TwoFactorStatus; onAction: (a: "disable" | "regenerate") => void }) {
  const left = typeof props.status.recoveryCodesLeft === "number" ? props.status.recoveryCodesLeft : null;
  const since = typeof props.status.enabledAt === "string" ? fullDate(props.status.enabledAt) : "";
  const remembered = typeof props.status.rememberedDevices === "number" ? props.status.rememberedDevices : null;
  const warning = left === null ? null : codesLeftWarning(left);
  const items = [{ key: "Códigos 2FA", value: <Badge tone="success">{since ? `Activa desde ${since}` : "Activa"}</Badge> }];
  if (left !== null) items.push({ key: "Códigos de recuperación", value: <>{`${left} ${left === 1 ? "disponible" : "disponibles"}`}</> });
  if (remembered !== null) items.push({ key: "Dispositivos recordados", value: <>{String(remembered)}</> });
  return (
    <>
      <Card>
        <KeyValueList items={items} />
      </Card>
      {warning ? <NoticeBox tone="warning">{warning}</NoticeBox> : null}
      <Card title="Generar nuevos códigos de recuperación">
        <p className="mv-muted">Crearemos 10 códigos nuevos y los anteriores dejarán de funcionar.</p>
        <div>
          <Button onClick={() => props.onAction("regenerate")}>Generar nuevos códigos de recuperación</Button>
        </div>
      </Card>
      <Card title="Desactivar">
        <p className="mv-muted">
          Al desactivarla, tu cuenta entrará solo con la contraseña maestra (o una passkey) y olvidaremos los dispositivos recordados. Tus códigos de recuperación
          dejan de servir.
        </p>
        <div>
          <Button variant="danger" onClick={() => props.onAction("disable")}>
            Desactivar
          </Button>
        </div>
      </Card>
    </>
  );
}

function StartSetup(props: { onStarted: (secret: string, uri: string) => void; onCancel: () => void }) {
  const client = useClient();
  const start = async (password: string) => {
    try {
      const setup = await client.account.startTotpSetup(password);
      props.onStarted(setup.secret, setup.otpauthUri);
      return null;
    } catch (err) {
      return twoFactorFailure(err).text;
    }
  };
  return (
    <PasswordStep
      title="Activar códigos 2FA"
      label="Contraseña maestra"
      lead="Confirma que eres tú con tu contraseña maestra para empezar."
      emptyText={TWO_FACTOR_TEXTS.emptyPasswordStart}
      onSubmit={start}
      onCancel={props.onCancel}
    />
  );
}

function ScanStep(props: { secret: string; uri: string; onEnabled: (codes: string[]) => void; onRestart: (text: string) => void }) {
  const client = useClient();
  const copy = useCopy();
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const blocks = secretBlocks(props.secret);

  const copyKey = async () => {
    const ok = await copy(props.secret.replace(/\s+/g, "").toUpperCase(), SECRET_COPY_CLEAR_MS);
    setCopied(ok);
    setCopyError(ok ? null : TWO_FACTOR_TEXTS.copyFailed);
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const digits = appCode(code);
    if (!digits) return setError(TWO_FACTOR_TEXTS.emptyApp);
    setBusy(true);
    try {
      props.onEnabled((await client.account.enableTotp(digits)).recoveryCodes);
    } catch (err) {
      setBusy(false);
      const failure = twoFactorFailure(err);
      if (failure.restart) props.onRestart(failure.text);
      else setError(failure.text);
    }
  };
  return (
    <Card title="Activar códigos 2FA">
      <ol className="mv-settings__steps">
        <li>
          <p>Escanea este código con tu app de autenticación (Google Authenticator, Microsoft Authenticator, Authy, 1Password…).</p>
          <QrCode text={props.uri} label="Código QR para tu app de autenticación" level="M" margin={2} size={200} />
          <p className="mv-muted">¿No puedes escanear? Escribe esta clave</p>
          <p className="mv-settings__secret" aria-label="Clave">
            {blocks}
          </p>
          <div className="mv-settings__actions">
            <Button size="sm" icon="copy" onClick={() => void copyKey()}>
              {copied ? "Clave copiada" : "Copiar clave"}
            </Button>
            <a className="mv-btn mv-btn--ghost mv-btn--sm" href={props.uri}>
              Abrir en mi app de autenticación
            </a>
          </div>
          {copyError ? <NoticeBox tone="danger">{copyError}</NoticeBox> : null}
          <NoticeBox tone="warning">
            No guardes este código en Morvalen: si pierdes el acceso a Morvalen, también perderías tu segundo factor. Usa otra app de autenticación.
          </NoticeBox>
        </li>
        <li>
          <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
            <p>Escribe el código de 6 dígitos que muestra la app para confirmar.</p>
            <TextField
              label="Código de 6 dígitos"
              mono
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              value={code}
              error={error}
              onChange={(e) => {
                setCode(e.target.value.replace(/\D/g, "").slice(0, 6));
                setError(null);
              }}
            />
            <div>
              <Button type="submit" variant="primary" loading={busy}>
                Activar
              </Button>
            </div>
          </form>
        </li>
      </ol>
    </Card>
  );
}

function RecoveryCodes(props: { codes: string[]; generatedAt: Date; onDone: () => void }) {
  const session = useSession();
  const copy = useCopy();
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const copyAll = async () => {
    const ok = await copy(props.codes.join("\n"));
    setCopied(ok);
    setCopyError(ok ? null : TWO_FACTOR_TEXTS.copyFailed);
  };
  const download = () =>
    downloadFile(RECOVERY_CODES_FILE, recoveryCodesText({ email: session.email ?? "", generatedAt: props.generatedAt, codes: props.codes }), "text/plain;charset=utf-8");
  return (
    <Card title="Guarda tus códigos de recuperación">
      <p className="mv-muted">
        Te servirán para entrar si pierdes tu teléfono o tu app de autenticación. Cada uno funciona una sola vez y no volverás a verlos.
      </p>
      <ul className="mv-settings__codes" aria-label="Códigos de recuperación">
        {props.codes.map((c) => (
          <li key={c}>{c}</li>
        ))}
      </ul>
      <div className="mv-settings__actions">
        <Button size="sm" icon="copy" onClick={() => void copyAll()}>
          {copied ? "Copiados" : "Copiar"}
        </Button>
        <Button size="sm" icon="download" onClick={download}>
          Descargar .txt
        </Button>
      </div>
      {copyError ? <NoticeBox tone="danger">{copyError}</NoticeBox> : null}
      <NoticeBox tone="warning">Guárdalos fuera de Morvalen: impresos o en otro gestor. Si los guardas aquí y pierdes el acceso, también los perderías.</NoticeBox>
      <Checkbox label="Guardé mis códigos de recuperación" checked={saved} onChange={setSaved} />
      <div>
        <Button variant="primary" disabled={!saved} onClick={props.onDone}>
          Listo
        </Button>
      </div>
    </Card>
  );
}

function ConfirmWithCode(props: { action: "disable" | "regenerate"; onCancel: () => void; onDisabled: () => void; onCodes: (codes: string[]) => void }) {
  const client = useClient();
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [useRecovery, setUseRecovery] = useState(false);
  const [errors, setErrors] = useState<{ password?: string; code?: string; form?: string }>({});
  const [busy, setBusy] = useState(false);
  const disable = props.action === "disable";

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const proof = useRecovery ? recoveryCode(code) : appCode(code);
    const next: typeof errors = {};
    if (!password) next.password = TWO_FACTOR_TEXTS.emptyPasswordConfirm;
    if (!proof) next.code = useRecovery ? TWO_FACTOR_TEXTS.emptyRecovery : TWO_FACTOR_TEXTS.emptyApp;
    setErrors(next);
    if (next.password || next.code) return;
    setBusy(true);
    try {
      if (disable) {
        await client.account.disableTotp({ password, code: proof! });
        props.onDisabled();
      } else props.onCodes((await client.account.regenerateTwoFactorRecoveryCodes({ password, code: proof! })).recoveryCodes);
    } catch (err) {
      setBusy(false);
      const failure = twoFactorFailure(err);
      setErrors(failure.text === TWO_FACTOR_TEXTS.wrongPassword ? { password: failure.text } : { form: failure.text });
    }
  };
  return (
    <Card title={disable ? "Desactivar" : "Generar nuevos códigos de recuperación"}>
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        {errors.form ? <NoticeBox tone="danger">{errors.form}</NoticeBox> : null}
        <PasswordField label="Contraseña maestra" autoFocus value={password} error={errors.password} onChange={(e) => setPassword(e.target.value)} />
        <TextField
          key={useRecovery ? "recovery" : "app"}
          label={useRecovery ? "Código de recuperación" : "Código de tu app de autenticación"}
          mono
          inputMode={useRecovery ? "text" : "numeric"}
          autoComplete="one-time-code"
          placeholder={useRecovery ? "XXXXX-XXXXX" : "123456"}
          maxLength={useRecovery ? 16 : 6}
          value={code}
          error={errors.code}
          onChange={(e) => setCode(useRecovery ? e.target.value.toUpperCase().slice(0, 16) : e.target.value.replace(/\D/g, "").slice(0, 6))}
        />
        <div>
          <Button
            variant="ghost"
            size="sm"
            onClick={() => {
              setUseRecovery((r) => !r);
              setCode("");
              setErrors({});
            }}
          >
            {useRecovery ? "Usar el código de mi app" : "Usar un código de recuperación"}
          </Button>
        </div>
        <div className="mv-settings__actions">
          <Button type="submit" variant={disable ? "danger" : "primary"} loading={busy}>
            {disable ? "Desactivar" : "Generar nuevos códigos de recuperación"}
          </Button>
          <Button onClick={props.onCancel} disabled={busy}>
            Cancelar
          </Button>
        </div>
      </form>
    </Card>
  );
}
