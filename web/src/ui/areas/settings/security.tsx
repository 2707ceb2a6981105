// Security and recovery: how the user signs in, what helps if access is lost, and when the vault locks.
import { useCallback, useEffect, useState, type FormEvent, type ReactNode } from "react";
import { useLocation } from "react-router";

import type { Client } from "../../../sdk/client";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { RecoveryService } from "../../../sdk/recovery/recovery_service";
import type { TravelModeService } from "../../../sdk/recovery/travel_mode";
import { errorCode } from "../../errors";
import { flagOn } from "../../flags";
import { Badge, Button, Card, ConfirmDialog, Dialog, List, ListRow, NoticeBox, PasswordField, Select, Toggle } from "../../kit";
import { RecoveryNudges } from "../../shell/nudges";
import { usePasswordsView } from "../../shell/passwords_view";
import type { AutoLock } from "../../shell/prefs";
import { useCapabilities, useClient, useClientKind, useMinWidth, usePrefs, useSettingsExtras } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { failureCode } from "../desktop/texts";
import { PasswordsModeList } from "../passwords/mode_row";
import { getSpacePrefs, setSpacePrefs } from "../passwords/space_prefs";
import { SETUP_TEXTS, spaceErrorText } from "../passwords/texts";
import { LOCK_OPTIONS, blockedByTeams, longLockNotice, passkeysText, recoverySummary, twoFactorText, unlockMedium, type RecoverySummary } from "./texts";

const HIDE_CODES_KEY = "morvalen.hideCodes";

export interface RecoveryState {
  summary: RecoverySummary;
  ready: number;
  total: number;
}

/** The recovery summary the security page and the settings home show. */
export async function loadRecoveryState(client: Client): Promise<RecoveryState> {
  const recovery = client.wiring.slots.peek<RecoveryService>("recovery");
  const [kit, config, listing] = await Promise.all([
    client.account.recoveryKitStatus().catch(() => null),
    recovery?.getConfig().catch(() => null) ?? null,
    recovery?.listContacts().catch(() => null) ?? null,
  ]);
  const conf = (config ?? {}) as { kitVersion?: unknown; kitCreatedAt?: unknown; kitSavedAt?: unknown };
  const contacts = listing?.contacts ?? [];
  const ready = contacts.filter((c) => c.status === "verified").length;
  const merged = {
    version: kit?.kitVersion ?? (typeof conf.kitVersion === "number" ? conf.kitVersion : null),
    createdAt: kit?.createdAt ?? (typeof conf.kitCreatedAt === "string" ? conf.kitCreatedAt : null),
    savedAt: kit?.savedAt ?? (typeof conf.kitSavedAt === "string" ? conf.kitSavedAt : null),
  };
  return { summary: recoverySummary({ kit: merged, readyContacts: ready }), ready, total: contacts.length };
}

export function useRecoveryState(client: Client): RecoveryState | null {
  const [state, setState] = useState<RecoveryState | null>(null);
  useEffect(() => {
    let live = true;
    loadRecoveryState(client).then((s) => live && setState(s), () => undefined);
    return () => {
      live = false;
    };
  }, [client]);
  return state;
}

export function SecurityPage() {
  const client = useClient();
  const { hash } = useLocation();
  const recovery = useRecoveryState(client);
  const extras = useSettingsExtras();
  // The hash names a section: bring it into view once the page is there.
  useEffect(() => {
    const id = hash.replace(/^#/, "");
    if (id === "como-entras" || id === "bloqueo") document.getElementById(id)?.scrollIntoView?.({ block: "start" });
  }, [hash]);
  return (
    <SettingsLayout title="Seguridad y recuperación">
      <div className="mv-settings__stack">
        <RecoveryNudges scope="security" />
        <StatusBox state={recovery} />
        <SignInSection />
        <RecoverySection state={recovery} />
        <LockSection />
        <PasswordsLockSection />
        {extras.security ?? null}
      </div>
    </SettingsLayout>
  );
}

function StatusBox(props: { state: RecoveryState | null }) {
  const s = props.state;
  if (!s) return null;
  const kit = s.summary.kitText ? `Kit: ${s.summary.kitText.toLowerCase()}` : s.summary.hasKit ? "Kit creado" : "Sin kit de recuperación";
  const contacts = s.ready === 1 ? "1 contacto de confianza listo" : `${s.ready} contactos de confianza listos`;
  return (
    <NoticeBox tone={s.summary.complete ? "success" : "warning"} title={s.summary.complete ? "Tu cuenta está bien protegida" : s.summary.text}>
      {kit} · {contacts}
    </NoticeBox>
  );
}

function SignInSection() {
  const client = useClient();
  const kind = useClientKind();
  const [secretKey, setSecretKey] = useState<boolean | null>(null);
  const [twoFactor, setTwoFactor] = useState<string | null>(null);
  const [passkeys, setPasskeys] = useState<{ signIn?: unknown }[]>([]);
  const [signinFlag, setSigninFlag] = useState(() => flagOn(client, "flags.signinWithDevice.enabled"));
  const secretKeyFlag = flagOn(client, "flags.secretKey.enabled");

  useEffect(() => {
    let live = true;
    client.secretKey.isEnabledLocally().then((on) => live && setSecretKey(on), () => live && setSecretKey(false));
    // Where passkeys are not offered the list fails: there are none.
    const listed = client.account.listPasskeys().then(
      (list) => list.filter((p): p is { signIn?: unknown } => typeof p === "object" && p !== null),
      () => [],
    );
    listed.then((list) => live && setPasskeys(list), () => undefined);
    Promise.all([client.account.twoFactorStatus(), listed]).then(
      ([s, list]) => live && setTwoFactor(twoFactorText(s.totpEnabled === true, list)),
      () => undefined,
    );
    const stop = client.events.on("configChanged", () => setSigninFlag(flagOn(client, "flags.signinWithDevice.enabled")));
    return () => {
      live = false;
      stop();
    };
  }, [client]);

  return (
    <Card title="Cómo entras" as="section">
      <span id="como-entras" />
      <List label="Cómo entras">
        <ListRow title="Contraseña maestra" to="/ajustes/contrasena" />
        {secretKeyFlag || secretKey ? (
          <ListRow title="Secret Key" subtitle={secretKey ? "Activa" : "Desactivada"} to="/ajustes/seguridad/secret-key" />
        ) : null}
        <ListRow title="Verificación en dos pasos" subtitle={twoFactor ?? undefined} to="/ajustes/seguridad/2fa" />
        {kind !== "desktop" ? <ListRow title="Passkeys" subtitle={passkeysText(passkeys.length)} to="/ajustes/seguridad/passkeys" /> : null}
      </List>
      {signinFlag ? <SigninWithDeviceSwitch /> : null}
    </Card>
  );
}

function SigninWithDeviceSwitch() {
  const client = useClient();
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [password, setPassword] = useState("");
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const read = useCallback(() => {
    client.account.signinWithDevice().then(setOn, () => undefined);
  }, [client]);
  useEffect(() => {
    read();
    return client.events.on<{ type?: unknown }>("serverEvent", (e) => e?.type === "org.changed" && read());
  }, [client, read]);

  const blockedText = async (e: unknown) => {
    const orgs = (e as { details?: { orgs?: unknown; orgIds?: unknown } }).details;
    const list = Array.isArray(orgs?.orgs) ? (orgs!.orgs as { name?: unknown }[]) : [];
    return blockedByTeams(list.map((o) => (typeof o.name === "string" ? o.name : "")));
  };

  const apply = async (enabled: boolean, withPassword?: string) => {
    setBusy(true);
    setError(null);
    try {
      await client.account.setSigninWithDevice(enabled, withPassword);
      setOn(enabled);
      setAsking(false);
      setPassword("");
    } catch (e) {
      const code = errorCode(e);
      if (code === "REAUTH_REQUIRED" && enabled && withPassword === undefined) setAsking(true);
      else if (code === "SIGNIN_WITH_DEVICE_BLOCKED") {
        setOn(false);
        setAsking(false);
        setError(await blockedText(e));
      } else if (asking && (code === "INVALID_CREDENTIALS" || code === "WRONG_PASSWORD")) setPasswordError("La contraseña no coincide.");
      else {
        setAsking(false);
        setError(enabled ? "No se pudo encender. Inténtalo de nuevo." : "No se pudo apagar. Inténtalo de nuevo.");
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Toggle
        label="Iniciar sesión con otro dispositivo"
        description="Aprueba inicios de sesión nuevos desde tu teléfono o tu computadora, sin escribir la contraseña."
        checked={on === true}
        disabled={on === null || busy}
        onChange={(next) => void apply(next)}
      />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <Dialog
        open={asking}
        onClose={() => setAsking(false)}
        size="sm"
        title="Confirma que eres tú"
        description="Escribe tu contraseña maestra para encender iniciar sesión con otro dispositivo."
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          if (password) void apply(true, password);
        }}
        footer={
          <>
            <Button onClick={() => setAsking(false)} disabled={busy}>
              Cancelar
            </Button>
            <Button type="submit" variant="primary" loading={busy} disabled={!password}>
              Encender
            </Button>
          </>
        }
      >
        <PasswordField
          label="Contraseña maestra"
          autoFocus
          value={password}
          error={passwordError}
          onChange={(e) => {
            setPassword(e.target.value);
            setPasswordError(null);
          }}
        />
      </Dialog>
    </>
  );
}

function RecoverySection(props: { state: RecoveryState | null }) {
  const client = useClient();
  const passwords = usePasswordsView(client);
  const travel = client.wiring.slots.peek<TravelModeService>("travel");
  const s = props.state;
  return (
    <Card title="Si pierdes el acceso" as="section">
      <List label="Si pierdes el acceso">
        <ListRow title="Kit de recuperación" subtitle={s?.summary.kitText ?? (s?.summary.hasKit ? "Kit creado" : "Pendiente")} to="/ajustes/kit" />
        <ListRow title="Contactos de confianza" subtitle={s && s.total > 0 ? `${s.ready} de ${s.total}` : undefined} to="/ajustes/seguridad/contactos" />
        {travel?.available ? <ListRow title="Modo viaje" to="/ajustes/seguridad/modo-viaje" /> : null}
        {passwords.enabled && passwords.unlocked ? (
          <ListRow
            title="Recuperación de Contraseñas"
            subtitle={passwords.mode === "separated" ? "Kit y personas de confianza de Contraseñas" : "Tu recuperación de Códigos cubre ambos espacios"}
            to="/contrasenas/ajustes/recuperacion"
          />
        ) : null}
      </List>
    </Card>
  );
}

/** Asks before a 24-hour lock; anything else is taken at once. */
function useLongLockQuestion(): [ReactNode, (minutes: number, apply: () => void, what: string) => void] {
  const [pending, setPending] = useState<{ apply: () => void; what: string } | null>(null);
  const ask = (minutes: number, apply: () => void, what: string) => (minutes >= 1440 ? setPending({ apply, what }) : apply());
  const dialog = (
    <ConfirmDialog
      open={pending !== null}
      title="¿Mantener desbloqueado 24 horas?"
      description={`Mientras no lo uses, seguirá abierto hasta 24 horas: cualquiera con acceso a este dispositivo podrá ver ${pending?.what ?? "tus códigos"} sin tu contraseña maestra. Úsalo solo en un dispositivo personal con bloqueo de pantalla.`}
      cancelLabel="Cancelar"
      confirmLabel="Sí, 24 horas"
      onCancel={() => setPending(null)}
      onConfirm={() => {
        pending?.apply();
        setPending(null);
      }}
    />
  );
  return [dialog, ask];
}

function LongLock(props: { minutes: number }) {
  const notice = longLockNotice(props.minutes);
  if (!notice) return null;
  return notice.kind === "chip" ? <Badge tone="warning">{notice.text}</Badge> : <p className="mv-muted">{notice.text}</p>;
}

const LOCK_MINUTES: Record<AutoLock, number> = { hidden: 0, "1m": 1, "5m": 5, "15m": 15, "60m": 60, "24h": 1440 };

function LockSection() {
  const client = useClient();
  const kind = useClientKind();
  const wide = useMinWidth(900);
  const passwords = usePasswordsView(client);
  const [prefs, setPrefs] = usePrefs();
  const [question, ask] = useLongLockQuestion();
  const [bioAvailable, setBioAvailable] = useState<boolean | null>(null);
  const [bioOn, setBioOn] = useState(() => client.session.getSnapshot().biometricEnabled);
  const [bioError, setBioError] = useState<string | null>(null);
  const medium = useUnlockMedium(kind, wide);

  useEffect(() => {
    let live = true;
    client.session.isBiometricAvailable().then((a) => live && setBioAvailable(a));
    return () => {
      live = false;
    };
  }, [client]);

  const toggleBio = async (next: boolean) => {
    setBioError(null);
    try {
      if (next) await client.session.enableBiometric();
      else await client.session.disableBiometric();
      setBioOn(next);
    } catch (e) {
      setBioError(biometricFailure(e, medium, next));
    }
  };

  const options = LOCK_OPTIONS.map((o) => ({ value: o.value as AutoLock, label: o.label }));
  return (
    <Card title={passwords.enabled && passwords.mode === "separated" ? "Bloqueo de Códigos" : "Bloqueo · aplica a Códigos y Contraseñas"} as="section">
      <span id="bloqueo" />
      <Select<AutoLock>
        label="Bloquear automáticamente"
        value={prefs.autoLock}
        options={options}
        onChange={(value) => ask(LOCK_MINUTES[value], () => setPrefs({ autoLock: value }), "tus códigos")}
      />
      <LongLock minutes={LOCK_MINUTES[prefs.autoLock]} />
      <Toggle
        label={`Desbloquear con ${medium}`}
        description={bioAvailable === false ? (kind === "desktop" ? "No disponible en este equipo" : "No disponible en este navegador") : "Más rápido que la contraseña"}
        checked={bioOn}
        disabled={bioAvailable !== true}
        onChange={(next) => void toggleBio(next)}
      />
      {bioError ? <NoticeBox tone="danger">{bioError}</NoticeBox> : null}
      <Toggle label="Borrar el portapapeles en 30 s" description="El código copiado desaparece solo" checked={prefs.clipboardClear} onChange={(v) => setPrefs({ clipboardClear: v })} />
      <Toggle
        label="Ocultar códigos hasta tocar"
        description="Útil si te ven la pantalla"
        checked={prefs.hideCodes}
        onChange={(v) => {
          setPrefs({ hideCodes: v });
          try {
            localStorage.setItem(HIDE_CODES_KEY, v ? "true" : "false");
          } catch {
            /* a blocked storage keeps the preference in the settings only */
          }
        }}
      />
      <Toggle label="Ocultar en el selector de apps" description="Desenfoca la vista previa" checked={prefs.blurOnHide} onChange={(v) => setPrefs({ blurOnHide: v })} />
      <Select<"7" | "14" | "30">
        label="Pedir la contraseña maestra cada"
        hint="Para que no la olvides: sin ella, nadie puede abrir tu bóveda."
        value={String(prefs.reauthDays) as "7" | "14" | "30"}
        options={[
          { value: "14", label: "14 días" },
          { value: "7", label: "7 días" },
          { value: "30", label: "30 días" },
        ]}
        onChange={(v) => setPrefs({ reauthDays: Number(v) as 7 | 14 | 30 })}
      />
      {passwords.enabled && passwords.mode === "combined" ? (
        <PasswordsModeList view={passwords} />
      ) : null}
      {question}
    </Card>
  );
}

/** The biometric unlock's name: the desktop window's own method, else the one the user agent names. */
function useUnlockMedium(kind: string, wide: boolean): string {
  const label = useCapabilities().biometricLabel;
  return kind === "desktop" && label ? label : unlockMedium(globalThis.navigator?.userAgent ?? "", kind !== "desktop" && wide);
}

/** Why turning biometric unlock on or off did not happen. */
function biometricFailure(e: unknown, medium: string, turningOn: boolean): string {
  if (/CANCEL/.test(errorCode(e)) || (e as { name?: unknown })?.name === "NotAllowedError") return `Cancelaste ${medium}. No se activó.`;
  return `No se pudo ${turningOn ? "activar" : "desactivar"} ${medium} (código: ${failureCode(e)}).`;
}

const SPACE_LOCK_MINUTES = [1, 5, 15, 30, 60, 1440] as const;
const spaceLockLabel = (m: number) => (m === 1 ? "1 minuto sin usarlo" : m === 1440 ? "24 horas sin usarlo (menos seguro)" : `${m} minutos sin usarlo`);

function PasswordsLockSection() {
  const client = useClient();
  const passwords = usePasswordsView(client);
  const [minutes, setMinutes] = useState<number>(() => getSpacePrefs().autoLockMinutes ?? 15);
  const [question, ask] = useLongLockQuestion();
  if (!passwords.enabled || passwords.mode !== "separated") return null;
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  return (
    <Card title="Contraseñas (llave aparte)" as="section">
      {!passwords.unlocked ? (
        <List label="Contraseñas (llave aparte)">
          <ListRow title="Abre Contraseñas" subtitle="Desbloquéala para ver su bloqueo." to="/contrasenas" />
        </List>
      ) : (
        <>
          <h3 className="mv-settings__subtitle">Bloqueo de Contraseñas</h3>
          <Select<string>
            label="Bloquear Contraseñas tras"
            hint="Independiente del bloqueo de Códigos."
            value={String(minutes)}
            options={SPACE_LOCK_MINUTES.map((m) => ({ value: String(m), label: spaceLockLabel(m) }))}
            onChange={(v) =>
              ask(
                Number(v),
                () => {
                  setSpacePrefs({ autoLockMinutes: Number(v) });
                  setMinutes(Number(v));
                },
                "tus contraseñas",
              )
            }
          />
          <LongLock minutes={minutes} />
          <div className="mv-settings__actions">
            <Button onClick={() => space?.lockSpace("manual")}>Bloquear Contraseñas</Button>
            <Button onClick={() => void client.lockAll()}>Bloquear todo</Button>
          </div>
          {space ? <PasswordsQuickUnlock space={space} /> : null}
        </>
      )}
      <PasswordsModeList view={passwords} />
      {question}
    </Card>
  );
}

/** Biometric unlock and passkeys of the passwords space alone, on this device. */
function PasswordsQuickUnlock(props: { space: PasswordsSpace }) {
  const { space } = props;
  const client = useClient();
  const kind = useClientKind();
  const wide = useMinWidth(900);
  const caps = useCapabilities();
  const medium = useUnlockMedium(kind, wide);
  const [available, setAvailable] = useState<boolean | null>(null);
  const [on, setOn] = useState(() => space.status().methods.biometric);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState(false);
  useEffect(() => {
    let live = true;
    client.session.isBiometricAvailable().then(
      (a) => live && setAvailable(a === true),
      () => live && setAvailable(false),
    );
    return () => {
      live = false;
    };
  }, [client]);
  const toggle = async (next: boolean) => {
    setError(null);
    try {
      if (next) await space.enableBiometric();
      else await space.disableBiometric();
      setOn(next);
    } catch (e) {
      setError(biometricFailure(e, medium, next));
    }
  };
  const addPasskey = async () => {
    setError(null);
    setAdded(false);
    try {
      // The codes' own passkeys may not serve the passwords too.
      const listed = await client.account.listPasskeys().catch(() => [] as unknown[]);
      await space.addPasskey(listed.map((p) => (p as { credentialId?: unknown } | null)?.credentialId).filter((id): id is string => typeof id === "string"));
      setAdded(true);
    } catch (e) {
      setError(spaceErrorText(e));
    }
  };
  return (
    <>
      <h3 className="mv-settings__subtitle">Desbloqueo rápido de Contraseñas en este dispositivo</h3>
      <Toggle
        label={`Desbloquear con ${medium}`}
        description={available === false ? (kind === "desktop" ? "No disponible en este equipo" : "No disponible en este navegador") : "Solo para Contraseñas. Lo de Códigos no cambia."}
        checked={on}
        disabled={available !== true}
        onChange={(next) => void toggle(next)}
      />
      {caps.passkey ? (
        <div className="mv-settings__actions">
          <Button onClick={() => void addPasskey()}>Agregar passkey de Contraseñas</Button>
        </div>
      ) : null}
      {added ? <NoticeBox tone="success">{SETUP_TEXTS.passkeyReady}</NoticeBox> : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </>
  );
}

