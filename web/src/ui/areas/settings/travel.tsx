// Travel mode: only the vaults marked safe for travel stay on the devices until it is turned off.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router";

import type { VaultSummary } from "../../../sdk/codes/vault_service";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { TravelModeService } from "../../../sdk/recovery/travel_mode";
import { errorCode } from "../../errors";
import { Badge, Button, Card, Dialog, ErrorState, List, ListRow, NoticeBox, PasswordField, RadioCard, Select, Skeleton, TextField } from "../../kit";
import { usePasswordsView } from "../../shell/passwords_view";
import { useClient, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { dateTime, fullDate, twoFactorFailure } from "./texts";

const TRAVEL_ERRORS: Record<string, string> = {
  TRAVEL_PENDING_WRITES:
    "Tienes cambios sin sincronizar en una bóveda no marcada. Sincroniza y vuelve a intentarlo: si activas el modo viaje antes, esos cambios se perderían.",
  INVALID_CREDENTIALS: "La contraseña maestra no coincide.",
  WRONG_PASSWORD: "La contraseña maestra no coincide.",
  TRAVEL_PROOF_INVALID: "El kit de recuperación o el código no es válido.",
  INVALID_KIT_CODE: "El kit de recuperación o el código no es válido.",
  NO_RECOVERY_KIT: "Tu cuenta no tiene kit de recuperación.",
  RATE_LIMITED: "Demasiados intentos. Vuelve a intentarlo mañana.",
  TRAVEL_EXIT_SELF: "Otra persona con este permiso debe generar tu código.",
  ROLE: "Solo el dueño del workspace o un gestor de viajes puede hacerlo.",
  CLIENT_UPDATE_REQUIRED: "Actualiza la app para usar el modo viaje.",
  MIGRATION_IN_PROGRESS: "Termina el cambio de modo de Contraseñas antes de activar el modo viaje.",
  REAUTH_REQUIRED: "Vuelve a entrar con tu contraseña maestra: una passkey no basta para apagar el modo viaje.",
};

export function travelFailure(e: unknown): string {
  return TRAVEL_ERRORS[errorCode(e)] ?? twoFactorFailure(e).text;
}

interface Status {
  active: boolean;
  since: string | null;
  disableAt: string | null;
  waitHours: number;
  hasKit: boolean;
  pendingDevices: { deviceId: string; name: string }[];
}

function readStatus(raw: Record<string, unknown>): Status {
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  return {
    active: raw.active === true,
    since: text(raw.since),
    disableAt: text(raw.disableAt),
    waitHours: typeof raw.waitHours === "number" && raw.waitHours > 0 ? raw.waitHours : 24,
    hasKit: raw.hasKit === true,
    pendingDevices: Array.isArray(raw.pendingDevices) ? raw.pendingDevices.filter((d) => d && typeof d.name === "string") : [],
  };
}

/** A vault of either space as the travel list shows it. */
export interface TravelVault {
  vaultId: string;
  name: string;
  safeForTravel: boolean;
}

/** Codes vaults first, then the passwords vaults when the space is open; restricted folders are not vaults of their own. */
export function travelVaults(codes: VaultSummary[], passwords: { vaultId: string; type: string; name: string | null; safeForTravel: boolean; restricted: boolean }[]): TravelVault[] {
  const row = (personal: string, shared: string) => (v: { vaultId: string; type: string; name: string | null; safeForTravel: boolean }) => ({
    vaultId: v.vaultId,
    name: v.name || (v.type === "personal" ? personal : shared),
    safeForTravel: v.safeForTravel,
  });
  return [
    ...codes.filter((v) => !v.restricted).map(row("Códigos personales", "Códigos compartidos")),
    ...passwords.filter((v) => !v.restricted).map(row("Contraseñas personales", "Contraseñas compartidas")),
  ];
}

export function TravelPage() {
  const client = useClient();
  const travel = client.wiring.slots.peek<TravelModeService>("travel");
  const [status, setStatus] = useState<Status | null>(null);
  const [vaults, setVaults] = useState<TravelVault[]>([]);
  const [failed, setFailed] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const { unlocked: passwordsOpen } = usePasswordsView(client);

  const load = useCallback(() => {
    if (!travel) return;
    setFailed(false);
    const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
    Promise.all([travel.status(), client.vaults.list()]).then(
      ([s, v]) => {
        setStatus(readStatus(s));
        setVaults(travelVaults(v, passwordsOpen && space ? space.listVaults() : []));
      },
      () => setFailed(true),
    );
  }, [client, travel, passwordsOpen]);
  useEffect(load, [load]);

  const done = (text: string) => {
    setNotice(text);
    load();
  };

  let body;
  if (!travel) body = <ErrorState text="No pudimos leer el estado de tu cuenta. Revisa tu conexión." />;
  else if (failed) body = <ErrorState text="No pudimos leer el estado de tu cuenta. Revisa tu conexión." onRetry={load} />;
  else if (!status) body = <Skeleton rows={3} />;
  else if (!status.active) body = <TravelOff travel={travel} vaults={vaults} waitHours={status.waitHours} onDone={done} />;
  else body = <TravelOn travel={travel} status={status} onDone={done} />;

  return (
    <SettingsLayout title="Modo viaje">
      <div className="mv-settings__stack">
        {notice ? <NoticeBox tone="success">{notice}</NoticeBox> : null}
        {body}
        {travel && status ? <TeamExitCodes travel={travel} /> : null}
      </div>
    </SettingsLayout>
  );
}

function TravelOff(props: { travel: TravelModeService; vaults: TravelVault[]; waitHours: number; onDone: (text: string) => void }) {
  const client = useClient();
  const passwords = usePasswordsView(client);
  const [asking, setAsking] = useState(false);
  const marked = props.vaults.filter((v) => v.safeForTravel).length;
  return (
    <>
      <Card title="Viaja solo con lo necesario">
        <p className="mv-muted">
          Si alguien te obliga a desbloquear un dispositivo, solo verá las bóvedas marcadas como seguras para viajar. Vale para Códigos y Contraseñas.
        </p>
        <List label="Bóvedas">
          {props.vaults.map((v) => (
            <ListRow key={v.vaultId} title={v.name} trailing={<Badge tone={v.safeForTravel ? "success" : "neutral"}>{v.safeForTravel ? "se queda" : "se oculta"}</Badge>} />
          ))}
        </List>
        {passwords.enabled && !passwords.unlocked ? <p className="mv-muted">Abre Contraseñas para ver también sus bóvedas.</p> : null}
        <div className="mv-settings__actions">
          <Link to="/codigos/bovedas">Códigos › Bóvedas</Link>
          {passwords.enabled ? <Link to="/contrasenas/bovedas">Contraseñas › Bóvedas</Link> : null}
        </div>
        <div>
          <Button variant="primary" onClick={() => setAsking(true)}>
            Activar modo viaje
          </Button>
        </div>
      </Card>
      <PasswordDialog
        open={asking}
        title={marked === 0 ? "Ninguna bóveda está marcada" : "Activar modo viaje"}
        lines={[
          marked === 0
            ? "Tu cuenta se verá vacía en todos tus dispositivos mientras el modo esté activo."
            : "Las bóvedas no marcadas se borrarán de tus dispositivos y el servidor dejará de entregarlas hasta que lo apagues. Tus datos no se pierden.",
          `Para apagarlo necesitarás tu contraseña y esperar ${props.waitHours} horas, o tu contraseña y tu kit de recuperación. No viajes con el kit.`,
        ]}
        confirm="Activar modo viaje"
        onCancel={() => setAsking(false)}
        onConfirm={async (password) => {
          try {
            await props.travel.enable(password);
            setAsking(false);
            props.onDone("Modo viaje activado. Las bóvedas no marcadas se quitaron de este dispositivo.");
            return null;
          } catch (e) {
            return travelFailure(e);
          }
        }}
      />
    </>
  );
}

type Exit = "wait" | "kit" | "code";

function TravelOn(props: { travel: TravelModeService; status: Status; onDone: (text: string) => void }) {
  const { status } = props;
  const [error, setError] = useState<string | null>(null);
  const [way, setWay] = useState<Exit>(status.disableAt ? (status.hasKit ? "kit" : "code") : "wait");
  const [password, setPassword] = useState("");
  const [proof, setProof] = useState("");
  const [busy, setBusy] = useState(false);

  const cancel = async () => {
    try {
      await props.travel.cancelDisable();
      props.onDone("Cancelaste el apagado. El modo viaje sigue activo.");
    } catch (e) {
      setError(travelFailure(e));
    }
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !password) return;
    setBusy(true);
    setError(null);
    try {
      if (way === "wait") {
        const answer = await props.travel.requestDisable(password);
        const at = typeof answer?.disableAt === "string" ? answer.disableAt : null;
        props.onDone(at ? `Se apagará el ${dateTime(at)}. Mientras tanto sigue activo y puedes cancelarlo.` : "Modo viaje apagado. Tus bóvedas vuelven a sincronizarse.");
      } else {
        if (way === "kit") await props.travel.disableWithKit({ kitCode: proof, password });
        else await props.travel.disableWithExitCode({ password, code: proof });
        props.onDone("Modo viaje apagado. Tus bóvedas vuelven a sincronizarse.");
      }
    } catch (err) {
      setError(travelFailure(err));
    } finally {
      setBusy(false);
    }
  };
  const ways: { value: Exit; title: string }[] = [
    ...(status.disableAt ? [] : [{ value: "wait" as const, title: `Esperar ${status.waitHours} horas` }]),
    ...(status.hasKit ? [{ value: "kit" as const, title: "Ahora, con mi kit de recuperación" }] : []),
    { value: "code", title: "Ahora, con un código de mi empresa" },
  ];
  return (
    <>
      <Card title="Modo viaje activo">
        <p className="mv-muted">
          {`Desde el ${status.since ? fullDate(status.since) : "—"}. Solo las bóvedas marcadas siguen en tus dispositivos; el servidor no entrega las demás.`}
        </p>
      </Card>
      {status.disableAt ? (
        <Card title="Apagado programado">
          <p>{`Se apagará el ${dateTime(status.disableAt)}. Si no lo pediste tú, cancélalo.`}</p>
          <div>
            <Button onClick={() => void cancel()}>Cancelar</Button>
          </div>
        </Card>
      ) : null}
      {status.pendingDevices.length ? (
        <Card title="Pendientes de limpiar">
          <ul className="mv-settings__bullets">
            {status.pendingDevices.map((d) => (
              <li key={d.deviceId}>{d.name}</li>
            ))}
          </ul>
        </Card>
      ) : null}
      <Card title="Apagar modo viaje">
        <p className="mv-muted">Siempre necesitas tu contraseña maestra. El desbloqueo con huella, rostro o Windows Hello no basta.</p>
        <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
          <div className="mv-settings__choices" role="radiogroup" aria-label="Cómo apagarlo">
            {ways.map((w) => (
              <RadioCard key={w.value} name="apagar" value={w.value} checked={way === w.value} title={w.title} onChange={() => setWay(w.value)} />
            ))}
          </div>
          {way !== "wait" ? (
            <TextField label={way === "kit" ? "Kit de recuperación" : "Código de salida"} mono autoComplete="off" value={proof} onChange={(e) => setProof(e.target.value)} />
          ) : null}
          <PasswordField label="Tu contraseña maestra" value={password} onChange={(e) => setPassword(e.target.value)} />
          {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <div>
            <Button type="submit" variant="primary" loading={busy} disabled={!password || (way !== "wait" && !proof.trim())}>
              Apagar modo viaje
            </Button>
          </div>
        </form>
      </Card>
    </>
  );
}

function PasswordDialog(props: {
  open: boolean;
  title: string;
  lines: string[];
  confirm: string;
  onCancel: () => void;
  onConfirm: (password: string) => Promise<string | null>;
}) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!props.open) {
      setPassword("");
      setError(null);
    }
  }, [props.open]);
  return (
    <Dialog
      open={props.open}
      onClose={props.onCancel}
      size="sm"
      title={props.title}
      onSubmit={async (e) => {
        e.preventDefault();
        if (!password || busy) return;
        setBusy(true);
        const text = await props.onConfirm(password);
        setBusy(false);
        setError(text);
      }}
      footer={
        <>
          <Button onClick={props.onCancel} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" loading={busy} disabled={!password}>
            {props.confirm}
          </Button>
        </>
      }
    >
      {props.lines.map((l) => (
        <p key={l} className="mv-muted">
          {l}
        </p>
      ))}
      <PasswordField label="Tu contraseña maestra" autoFocus value={password} error={error} onChange={(e) => setPassword(e.target.value)} />
    </Dialog>
  );
}

interface ExitTeam {
  orgId: string;
  name: string;
  people: { userId: string; label: string }[];
}

/** Teams where this user may let a member out of travel mode: as their owner or a travel officer. */
async function exitTeams(client: ReturnType<typeof useClient>, me: string | null): Promise<ExitTeam[]> {
  const listed = (await client.teams.list()) as { orgId?: unknown; kind?: unknown; name?: unknown; orgRole?: unknown; memberStatus?: unknown; travelOfficer?: unknown }[];
  const out: ExitTeam[] = [];
  for (const o of listed) {
    if (typeof o.orgId !== "string" || o.kind !== "team" || (o.memberStatus !== undefined && o.memberStatus !== "active")) continue;
    if (o.orgRole !== "owner" && o.travelOfficer !== true) continue;
    const org = await client.teams.get(o.orgId);
    const people = org.members
      .filter((m) => m.status === "active" && m.userId !== me)
      .map((m) => ({ userId: m.userId, label: m.email ?? m.userId }));
    if (people.length) out.push({ orgId: o.orgId, name: typeof o.name === "string" ? o.name : org.name, people });
  }
  return out;
}

function TeamExitCodes(props: { travel: TravelModeService }) {
  const client = useClient();
  const session = useSession();
  const [teams, setTeams] = useState<ExitTeam[]>([]);
  const [who, setWho] = useState<string | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [issued, setIssued] = useState<{ code: string; expiresAt: string } | null>(null);
  useEffect(() => {
    let live = true;
    exitTeams(client, session.userId).then(
      (t) => live && setTeams(t),
      () => live && setTeams([]),
    );
    return () => {
      live = false;
    };
  }, [client, session.userId]);
  if (!teams.length) return null;
  const several = teams.length > 1;
  const options = teams.flatMap((t) => t.people.map((p) => ({ value: `${t.orgId} ${p.userId}`, label: several ? `${p.label} · ${t.name}` : p.label })));
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !who || !password) return;
    const [orgId, userId] = who.split(" ") as [string, string];
    setBusy(true);
    setError(null);
    try {
      setIssued(await props.travel.issueExitCode({ password, orgId, userId }));
      setPassword("");
    } catch (err) {
      setError(travelFailure(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Códigos de salida del equipo">
      <p className="mv-muted">Permite a alguien de tu equipo apagar su modo viaje al instante, con su contraseña maestra. Sirve una vez y caduca en 24 horas.</p>
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        <Select
          label="Persona"
          value={who}
          options={options}
          onChange={(v) => {
            setWho(v);
            setIssued(null);
          }}
        />
        <PasswordField label="Tu contraseña maestra" value={password} onChange={(e) => setPassword(e.target.value)} />
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <div>
          <Button type="submit" variant="primary" loading={busy} disabled={!who || !password}>
            Generar código
          </Button>
        </div>
      </form>
      {issued ? (
        <NoticeBox tone="info" title="Código de salida">
          <span className="mv-settings__secret">{issued.code}</span>
          {`. Solo se muestra ahora. Dáselo por un canal seguro: caduca el ${dateTime(issued.expiresAt)}.`}
        </NoticeBox>
      ) : null}
    </Card>
  );
}
