// The team console's onboarding, vaults with their panel (access, roles, key), the codes of a vault
// with the copy reported to the audit log, and the team's settings.
import { useCallback, useEffect, useMemo, useState, type FormEvent } from "react";
import { Link, Navigate, useNavigate, useParams } from "react-router";

import type { CodeEntry } from "../../../sdk/codes/vault_service";
import type { VaultRole } from "../../../sdk/crypto";
import type { OrgMemberView } from "../../../sdk/orgs";
import { DEFAULT_ROTATION_DAYS } from "../../../sdk/orgs/team_service";
import { Badge, Button, Card, ConfirmDialog, Dialog, EmptyState, List, ListRow, NoticeBox, PageHead, ProgressBar, SegmentedControl, Select, Skeleton, Stepper, TextField, Toggle, useToast } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { urls } from "../../shell/paths";
import { useClient, useSession } from "../../shell/providers";
import { MemberVerificationDialog } from "../../trust/member_verification";
import { errorCode } from "../codes/texts";
import { CodesVaultPolicy } from "../codes/vault_settings";
import { memberIdentity, memberPub } from "../family/org_data";
import { firstName, personName, plural } from "../family/people";
import { VaultCodes } from "../family/vault_codes";
import { useSpace } from "../passwords/space_hooks";
import { ConsoleFrame, consoleError, useConsole } from "./console_shell";

const VAULT_ROLE_TEXT: Readonly<Record<string, { label: string; hint: string }>> = {
  viewer: { label: "Viewer", hint: "ve, copia y autocompleta" },
  manager: { label: "Manager", hint: "agrega y edita códigos" },
  admin: { label: "Admin", hint: "además gestiona personas" },
  owner: { label: "Propietario", hint: "además gestiona personas" },
};
const ROLE_OPTIONS = (["viewer", "manager", "admin"] as const).map((r) => ({ value: r, label: VAULT_ROLE_TEXT[r]!.label }));

const consoleBase = (orgId: string) => `/console/${encodeURIComponent(orgId)}`;

// ---- /console/crear ----

export function ConsoleCreatePage() {
  const client = useClient();
  const navigate = useNavigate();
  const [step, setStep] = useState(0);
  const [orgId, setOrgId] = useState<string | null>(null);
  const [vaultId, setVaultId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [client_, setClient] = useState("");
  const [note, setNote] = useState("");
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(consoleError(e));
    } finally {
      setBusy(false);
    }
  };
  const createOrg = (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    void run(async () => {
      setOrgId((await client.teams.create(name.trim())).orgId);
      setStep(1);
    });
  };
  const createVault = (e: FormEvent) => {
    e.preventDefault();
    if (!orgId || !client_.trim()) return;
    const label = note.trim() ? `${client_.trim()} (${note.trim()})` : client_.trim();
    void run(async () => {
      setVaultId(await client.teams.createVault(orgId, label));
      setStep(2);
    });
  };
  const invite = (e: FormEvent) => {
    e.preventDefault();
    const to = email.trim();
    if (!orgId || !to) return;
    void run(async () => {
      await client.teams.invite(orgId, { email: to, orgRole: "member", vaultGrants: vaultId ? [{ vaultId, role: "viewer" }] : [] });
      setSent((s) => [...s, to]);
      setEmail("");
    });
  };
  return (
    <PageLayout>
      <section className="fm-page" aria-label="Crea tu organización">
        <PageHead title="Crea tu organización" />
        <Stepper steps={["Organización", "Primera bóveda de cliente", "Invitar al equipo"]} current={step} />
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        {step === 0 ? (
          <form onSubmit={createOrg} noValidate>
            <TextField label="Nombre de la organización" value={name} maxLength={80} hint="El nombre lo verán tus miembros en sus invitaciones." onChange={(e) => setName(e.target.value)} />
            <Button type="submit" variant="primary" loading={busy} disabled={!name.trim()}>
              Crear organización
            </Button>
          </form>
        ) : null}
        {step === 1 ? (
          <Card title="Primera bóveda de cliente">
            <p className="mv-muted">Crea una bóveda por cliente; solo quien agregues verá sus códigos.</p>
            <form onSubmit={createVault} noValidate>
              <TextField label="Razón social del cliente" value={client_} maxLength={80} onChange={(e) => setClient(e.target.value)} />
              <TextField label="Nota (opcional)" value={note} maxLength={80} onChange={(e) => setNote(e.target.value)} />
              <Button type="submit" variant="primary" loading={busy} disabled={!client_.trim()}>
                Crear bóveda
              </Button>
            </form>
          </Card>
        ) : null}
        {step === 2 ? (
          <Card title="Invitar al equipo">
            <p className="mv-muted">Cada persona acepta con su propia cuenta; después verifican juntos su número de seguridad.</p>
            <form onSubmit={invite} noValidate>
              <TextField label="Correo" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
              <Button type="submit" variant="primary" loading={busy} disabled={!email.trim()}>
                Enviar invitación
              </Button>
            </form>
            {sent.map((to) => (
              <NoticeBox key={to} tone="success">
                {"Invitación enviada a " + to}
              </NoticeBox>
            ))}
            <div className="fm-actions">
              <Button variant="secondary" onClick={() => orgId && navigate(consoleBase(orgId) + "/bovedas")}>
                Ir a la consola
              </Button>
              <Button variant="ghost" onClick={() => navigate("/codigos")}>
                Salir a mis códigos
              </Button>
            </div>
          </Card>
        ) : null}
      </section>
    </PageLayout>
  );
}

// ---- /console/:orgId → its vaults ----

export function ConsoleOrgPage() {
  const { orgId = "" } = useParams();
  return <Navigate to={consoleBase(orgId) + "/bovedas"} replace />;
}

// ---- /console/:orgId/bovedas ----

export function ConsoleVaultsPage() {
  return <ConsoleFrame title={(c) => "Bóvedas · " + c.org.name}>{() => <VaultsBody />}</ConsoleFrame>;
}

function VaultsBody() {
  const client = useClient();
  const { data, reload } = useConsole();
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [chosen, setChosen] = useState<{ userId: string; role: VaultRole }[]>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const { userId: self } = useSession();
  const setting = data.org.settings.rotationIntervalDays;
  // No setting is the default period, not none.
  const days = typeof setting === "number" && Number.isFinite(setting) ? setting : DEFAULT_ROTATION_DAYS;
  const setPeriod = async (next: number) => {
    setError(null);
    try {
      await client.teams.setRotationPolicy(data.org.orgId, next);
      await reload();
    } catch (err) {
      setError(consoleError(err));
    }
  };
  const member = (id: string) => data.org.members.find((m) => m.userId === id);
  const addable = data.org.members.filter((m) => m.status === "active" && m.userId !== self && !chosen.some((c) => c.userId === m.userId));
  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      const id = await client.teams.createVault(data.org.orgId, name.trim());
      // Each chosen member is granted now; one whose number was not compared yet waits for the grant dialog.
      const waiting: string[] = [];
      for (const c of chosen) {
        const m = member(c.userId);
        if (!m) continue;
        try {
          await client.teams.grantVault(id, memberIdentity(m), c.role);
        } catch (err) {
          if (!["MEMBER_NOT_VERIFIED", "IDENTITY_NOT_VERIFIED", "KEY_CHANGED"].includes(errorCode(err) ?? "")) throw err;
          waiting.push(personName(m.email));
        }
      }
      if (waiting.length) setNotice("La bóveda se creó. Pendiente de verificar: " + waiting.join(", ") + ". Usa «Dar acceso a alguien» para comparar su número de seguridad.");
      setName("");
      setChosen([]);
      setCreating(false);
      await reload();
      setSelected(id);
    } catch (err) {
      setError(consoleError(err));
    } finally {
      setBusy(false);
    }
  };
  const current = data.vaults.find((v) => v.vaultId === selected) ?? null;
  return (
    <>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {notice ? <NoticeBox tone="warning">{notice}</NoticeBox> : null}
      <Card title="Rotación periódica de llaves">
        <p className="mv-muted">{days > 0 ? "Rotación periódica: cada " + days + " días" : "Rotación periódica desactivada"}</p>
        {data.admin ? (
          <Select
            label="Frecuencia"
            value={String(days)}
            options={[...new Set([0, 30, 90, DEFAULT_ROTATION_DAYS, 365, days])].sort((a, b) => a - b).map((n) => ({ value: String(n), label: n > 0 ? "Cada " + n + " días" : "Desactivada" }))}
            onChange={(v) => void setPeriod(Number(v))}
          />
        ) : null}
      </Card>
      <Card
        title="Bóvedas de códigos"
        actions={
          data.admin ? (
            <Button size="sm" icon="plus" onClick={() => setCreating(true)}>
              Nueva bóveda de códigos
            </Button>
          ) : null
        }
      >
        {creating ? (
          <form onSubmit={(e) => void create(e)} noValidate>
            <TextField label="Razón social del cliente" hint="¿Qué vas a guardar en ella?" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} />
            <h3 className="vm-subtitle">Miembros y permisos</h3>
            {chosen.length ? (
              <List label="Miembros y permisos">
                {chosen.map((c) => (
                  <ListRow
                    key={c.userId}
                    title={personName(member(c.userId)?.email)}
                    subtitle={VAULT_ROLE_TEXT[c.role]?.hint}
                    trailing={
                      <>
                        <SegmentedControl label={"Permiso de " + personName(member(c.userId)?.email)} value={c.role} options={ROLE_OPTIONS} onChange={(role) => setChosen((all) => all.map((x) => (x.userId === c.userId ? { ...x, role } : x)))} />
                        <Button size="sm" variant="ghost" onClick={() => setChosen((all) => all.filter((x) => x.userId !== c.userId))}>
                          Quitar
                        </Button>
                      </>
                    }
                  />
                ))}
              </List>
            ) : null}
            {addable.length ? (
              <Select label="Agregar persona" value={null} placeholder="Elige a una persona" options={addable.map((m) => ({ value: m.userId, label: personName(m.email) }))} onChange={(userId) => setChosen((all) => [...all, { userId, role: "viewer" }])} />
            ) : null}
            <Button type="submit" variant="primary" loading={busy} disabled={!name.trim()}>
              Crear bóveda
            </Button>
          </form>
        ) : null}
        {data.vaults.length === 0 ? (
          <EmptyState icon="key" text="Aún no tienes bóvedas de códigos en este equipo." />
        ) : (
          <List label="Bóvedas de códigos">
            {data.vaults.map((v) => (
              <ListRow key={v.vaultId} title={v.name} subtitle={VAULT_ROLE_TEXT[v.role]?.label} onClick={() => setSelected(v.vaultId)} chevron />
            ))}
          </List>
        )}
      </Card>
      <TeamPasswordVaults orgId={data.org.orgId} admin={data.admin} />
      {current ? <VaultPanel key={current.vaultId} vault={current} onChanged={() => void reload()} /> : null}
    </>
  );
}

/** The team's passwords vaults as this device's passwords space holds them; each opens on the shared passwords page. */
function TeamPasswordVaults(props: { orgId: string; admin: boolean }) {
  const space = useSpace();
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((n) => n + 1);
    const stops = ["sharing.changed", "space.unlocked", "space.locked"].map((name) => space.events.on(name, bump));
    return () => {
      for (const stop of stops) stop();
    };
  }, [space]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const vaults = useMemo(() => (space.unlocked ? space.listVaults().filter((v) => v.orgId === props.orgId && v.type === "team" && !v.restricted) : null), [space, props.orgId, version]);
  const shared = (vaultId?: string) => urls.sharedPasswords("equipo", props.orgId, vaultId);
  return (
    <Card
      title="Bóvedas de contraseñas"
      actions={
        props.admin ? (
          <Link className="mv-btn mv-btn--sm mv-btn--secondary" to={shared()}>
            Nueva bóveda de contraseñas
          </Link>
        ) : null
      }
    >
      {vaults && vaults.length ? (
        <List label="Bóvedas de contraseñas">
          {vaults.map((v) => (
            <ListRow key={v.vaultId} title={v.name || "Equipo"} subtitle={v.memberCount === null ? undefined : plural(v.memberCount, "persona", "personas")} to={shared(v.vaultId)} chevron />
          ))}
        </List>
      ) : vaults ? (
        <p className="mv-muted">Aún no hay bóvedas de contraseñas en este equipo.</p>
      ) : (
        <ListRow title="Contraseñas compartidas" subtitle="Quién tiene acceso, invitaciones pendientes y llaves" to={shared()} chevron />
      )}
    </Card>
  );
}

interface ListedMember {
  userId: string;
  role: string;
  identityVersion: number;
}

function VaultPanel(props: { vault: { vaultId: string; name: string; role: string; keyEpoch: number }; onChanged: () => void }) {
  const client = useClient();
  const navigate = useNavigate();
  const { userId } = useSession();
  const { data } = useConsole();
  const { vault } = props;
  const [members, setMembers] = useState<ListedMember[] | null>(null);
  const [unverified, setUnverified] = useState<Set<string>>(new Set());
  const [granting, setGranting] = useState(false);
  const [rotateAsk, setRotateAsk] = useState(false);
  const [rotation, setRotation] = useState<{ state: "running" } | { state: "done"; epoch: number } | { state: "needs_verification" } | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const vaultAdmin = vault.role === "owner" || vault.role === "admin";
  const noun = "código";

  const load = useCallback(async () => {
    const listed = (await client.vaults.manifestMembers(vault.vaultId)) as ListedMember[];
    const states = await Promise.all(
      listed.map(async (m) => {
        const om = data.org.members.find((o) => o.userId === m.userId);
        const pub = om ? memberPub(om) : null;
        return m.userId === userId || (pub && (await client.trust.state(pub)) === "verified") ? null : m.userId;
      }),
    );
    setMembers(listed);
    setUnverified(new Set(states.filter((s): s is string => !!s)));
  }, [client, vault.vaultId, data.org.members, userId]);
  useEffect(() => {
    void load().catch((e: unknown) => setError(consoleError(e)));
  }, [load]);

  const rotate = async () => {
    setRotateAsk(false);
    setRotation({ state: "running" });
    setError(null);
    try {
      const { keyEpoch } = await client.vaults.rotateKey(vault.vaultId);
      setRotation({ state: "done", epoch: keyEpoch });
      props.onChanged();
    } catch (e) {
      const code = errorCode(e);
      if (code === "MEMBER_NOT_VERIFIED" || code === "IDENTITY_NOT_VERIFIED" || code === "KEY_CHANGED") setRotation({ state: "needs_verification" });
      else {
        setRotation(null);
        setError(consoleError(e));
      }
    }
  };
  const changeRole = async (m: ListedMember, role: VaultRole) => {
    setError(null);
    try {
      await client.teams.changeVaultRole(vault.vaultId, m.userId, role);
      await load();
    } catch (e) {
      setError(consoleError(e));
    }
  };
  const remove = async (m: ListedMember) => {
    setError(null);
    try {
      await client.teams.removeFromVault(vault.vaultId, m.userId);
      setRotation({ state: "running" });
      const { keyEpoch } = await client.vaults.rotateKey(vault.vaultId, { removeUserIds: [m.userId] });
      setRotation({ state: "done", epoch: keyEpoch });
      await load();
    } catch (e) {
      setRotation(null);
      setError(consoleError(e));
    }
  };
  const name = (id: string) => (id === userId ? "Tú" : personName(data.org.members.find((m) => m.userId === id)?.email));
  return (
    <Card title={vault.name}>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {result ? <NoticeBox tone="success">{result}</NoticeBox> : null}
      <Button size="sm" variant="secondary" onClick={() => navigate(`${consoleBase(data.org.orgId)}/bovedas/${encodeURIComponent(vault.vaultId)}/codigos`)}>
        Ver códigos
      </Button>
      <h3 className="mv-card__title">Personas con acceso</h3>
      {!members ? (
        <Skeleton rows={2} />
      ) : (
        <List label="Personas con acceso">
          {members.map((m) => (
            <ListRow
              key={m.userId}
              title={name(m.userId)}
              subtitle={VAULT_ROLE_TEXT[m.role] ? `${VAULT_ROLE_TEXT[m.role]!.label} · ${VAULT_ROLE_TEXT[m.role]!.hint}` : m.role}
              trailing={
                <>
                  {unverified.has(m.userId) ? <Badge tone="warning">Sin verificar</Badge> : null}
                  {vaultAdmin && m.userId !== userId && m.role !== "owner" ? (
                    <>
                      <SegmentedControl label={"Rol de " + name(m.userId)} value={m.role as "viewer"} options={ROLE_OPTIONS} onChange={(r) => void changeRole(m, r)} />
                      <Button size="sm" variant="danger-secondary" onClick={() => void remove(m)}>
                        Quitar
                      </Button>
                    </>
                  ) : null}
                </>
              }
            />
          ))}
        </List>
      )}
      {vaultAdmin ? (
        <Button variant="secondary" icon="plus" onClick={() => setGranting(true)}>
          Dar acceso a alguien
        </Button>
      ) : null}
      <CodesVaultPolicy vaultId={vault.vaultId} admin={vaultAdmin} />
      <h3 className="mv-card__title">Llave de la bóveda</h3>
      {rotation?.state === "running" ? <ProgressBar value={50} label={"Creando la llave nueva y volviendo a cifrar cada " + noun + ". No cierres esta ventana."} /> : null}
      {rotation?.state === "done" ? <NoticeBox tone="success">{"Llave rotada · época " + rotation.epoch}</NoticeBox> : null}
      {rotation?.state === "needs_verification" ? <NoticeBox tone="warning">Falta verificar a alguien</NoticeBox> : null}
      {vaultAdmin ? (
        <Button variant="secondary" icon="refresh" disabled={rotation?.state === "running"} onClick={() => setRotateAsk(true)}>
          Rotar ahora
        </Button>
      ) : (
        <p className="mv-muted">Solo el dispositivo de un administrador de la bóveda puede cambiar su llave. Abre la consola en uno para completarlo.</p>
      )}
      <ConfirmDialog
        open={rotateAsk}
        title={"¿Rotar la llave de " + vault.name + "?"}
        description={"Creando la llave nueva y volviendo a cifrar cada " + noun + ". No cierres esta ventana."}
        confirmLabel="Rotar ahora"
        onConfirm={() => void rotate()}
        onCancel={() => setRotateAsk(false)}
      />
      {granting && members ? (
        <GrantDialog
          vaultId={vault.vaultId}
          candidates={data.org.members.filter((m) => m.status === "active" && !members.some((l) => l.userId === m.userId))}
          onClose={() => setGranting(false)}
          onGranted={(who) => {
            setGranting(false);
            setResult("Acceso concedido");
            void load();
            void who;
          }}
        />
      ) : null}
    </Card>
  );
}

/** Choose a member and a role, compare the safety number, then the vault key goes to them. */
function GrantDialog(props: { vaultId: string; candidates: OrgMemberView[]; onClose: () => void; onGranted: (userId: string) => void }) {
  const client = useClient();
  const [who, setWho] = useState<string | null>(props.candidates[0]?.userId ?? null);
  const [role, setRole] = useState<"viewer" | "manager" | "admin">("viewer");
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const member = props.candidates.find((m) => m.userId === who) ?? null;
  const pub = useMemo(() => (member ? memberPub(member) : null), [member]);
  const name = personName(member?.email);
  const grant = async () => {
    if (!member) return;
    try {
      await client.teams.grantVault(props.vaultId, memberIdentity(member), role);
      props.onGranted(member.userId);
    } catch (e) {
      setError(consoleError(e));
      throw e;
    }
  };
  if (verifying && member) {
    return (
      <MemberVerificationDialog
        open
        firstName={firstName(name)}
        identity={pub}
        trust={client.trust}
        confirmLabel="Coinciden, dar acceso"
        onVerified={grant}
        onClose={() => setVerifying(false)}
      />
    );
  }
  return (
    <Dialog
      open
      onClose={props.onClose}
      title="Dar acceso a alguien"
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose}>
            Cancelar
          </Button>
          <Button variant="primary" disabled={!member} onClick={() => setVerifying(true)}>
            Continuar
          </Button>
        </>
      }
    >
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {props.candidates.length === 0 ? <p className="mv-muted">Todas las personas del equipo ya tienen acceso.</p> : null}
      <Select label="Persona" value={who} options={props.candidates.map((m) => ({ value: m.userId, label: personName(m.email), hint: m.email ?? undefined }))} onChange={setWho} />
      <SegmentedControl label="Rol" value={role} options={ROLE_OPTIONS} onChange={setRole} />
      <p className="mv-muted">{VAULT_ROLE_TEXT[role]!.hint}</p>
      <Card title="Pasos para dar acceso">
        <ol>
          <li>Elige a la persona y su rol.</li>
          <li>Comparen su número de seguridad en persona o por videollamada.</li>
          <li>Si coincide, le enviamos la llave de la bóveda.</li>
        </ol>
      </Card>
    </Dialog>
  );
}

// ---- /console/:orgId/bovedas/:vaultId/codigos ----

export function ConsoleVaultCodesPage() {
  const { vaultId = "" } = useParams();
  return <ConsoleFrame title={(c) => (c.vaults.find((v) => v.vaultId === vaultId)?.name ?? "Bóveda") + " · " + c.org.name}>{() => <CodesBody vaultId={vaultId} />}</ConsoleFrame>;
}

function CodesBody(props: { vaultId: string }) {
  const client = useClient();
  const { data } = useConsole();
  const vault = data.vaults.find((v) => v.vaultId === props.vaultId);
  const role = vault?.role ?? "viewer";
  const orgId = data.org.orgId;
  // The copy is reported without waiting: a lost report must not hold up the code.
  const report = useCallback(
    (entry: CodeEntry) => {
      void client.teams
        .sendAuditEvents(orgId, [
          { clientEventId: crypto.randomUUID(), type: "item.code_copied", vaultId: entry.ref.vaultId, itemId: entry.ref.itemId, clientTs: new Date().toISOString(), meta: { platform: "web", role } },
        ])
        .catch(() => undefined);
    },
    [client, orgId, role],
  );
  if (!vault) return <EmptyState icon="lock" text="No encontramos lo que buscas o ya no tienes acceso." />;
  return (
    <>
      {role === "viewer" ? (
        <NoticeBox tone="info" title="Eres viewer en esta bóveda.">
          Siendo honestos: al poder ver el código en pantalla, un viewer podría anotarlo. Ocultar el secreto evita que lo copie para usarlo en otra app.
        </NoticeBox>
      ) : null}
      <VaultCodes vaultId={props.vaultId} empty="Aún no hay códigos en esta bóveda." onCopied={report} />
    </>
  );
}

// ---- /console/:orgId/ajustes ----

export function ConsoleSettingsPage() {
  return (
    <ConsoleFrame title={() => "Ajustes del equipo"} adminOnly>
      {() => <SettingsBody />}
    </ConsoleFrame>
  );
}

function SettingsBody() {
  const client = useClient();
  const toast = useToast();
  const { userId } = useSession();
  const { data, reload } = useConsole();
  const orgId = data.org.orgId;
  const owner = data.org.members.some((m) => m.userId === userId && m.orgRole === "owner");
  const [required, setRequired] = useState<boolean | null>(null);
  const [blocked, setBlocked] = useState<boolean | null>(null);
  const [ownTwoFactor, setOwnTwoFactor] = useState<boolean | null>(null);
  const [name, setName] = useState(data.org.name);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void client.teams.twoFactorPolicy(orgId).then((p) => setRequired((p as { requireAdminTwoFactor?: boolean } | null)?.requireAdminTwoFactor === true), () => setRequired(false));
    void client.teams.signinWithDevicePolicy(orgId).then((p) => setBlocked((p as { blockSigninWithDevice?: boolean } | null)?.blockSigninWithDevice === true), () => setBlocked(false));
    void client.account.twoFactorStatus().then((s) => setOwnTwoFactor(s.totpEnabled), () => setOwnTwoFactor(null));
  }, [client, orgId]);
  const setPolicy = async (on: boolean) => {
    setError(null);
    if (on && ownTwoFactor === false) return setError("Primero activa tu propio 2FA.");
    try {
      await client.teams.setTwoFactorPolicy(orgId, on);
      setRequired(on);
    } catch (e) {
      setError(errorCode(e) === "TWO_FACTOR_REQUIRED" ? "Primero activa tu propio 2FA." : consoleError(e));
    }
  };
  const setDevicePolicy = async (on: boolean) => {
    setError(null);
    try {
      await client.teams.setSigninWithDevicePolicy(orgId, on);
      setBlocked(on);
    } catch (e) {
      setError(consoleError(e));
    }
  };
  const rename = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return;
    try {
      await client.teams.rename(orgId, name.trim());
      toast.show("Nombre guardado", { icon: "check" });
      await reload();
    } catch (err) {
      setError(consoleError(err));
    }
  };
  return (
    <>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <Card title="Organización">
        <form onSubmit={(e) => void rename(e)} noValidate>
          <TextField label="Nombre de la organización" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} />
          <Button type="submit" variant="secondary" disabled={!name.trim() || name.trim() === data.org.name}>
            Guardar nombre
          </Button>
        </form>
      </Card>
      <Card title="Seguridad">
        <Toggle
          label="Exigir 2FA a owners y admins"
          description="Los cambios de esta política quedan en la bitácora."
          checked={required === true}
          disabled={!owner || required === null}
          onChange={(on) => void setPolicy(on)}
        />
        <Toggle
          label="Iniciar sesión con otro dispositivo"
          description="Bloquear para todo el equipo"
          checked={blocked === true}
          disabled={!owner || blocked === null}
          onChange={(on) => void setDevicePolicy(on)}
        />
      </Card>
    </>
  );
}

