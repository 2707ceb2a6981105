// The family: its home with the shared codes, creating it, members and invitations, verifying a
// member before the vault key goes to them, and the organiser's management (removal with a key change,
// interrupted key changes, the organiser role, leaving).
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Navigate, useLocation, useNavigate, useParams } from "react-router";

import type { Client } from "../../../sdk/client";
import type { PublicIdentity } from "../../../sdk/crypto";
import type { OrgMemberView, OrgView } from "../../../sdk/orgs";
import { Avatar, Badge, Button, Card, ConfirmDialog, EmptyState, ErrorState, List, ListRow, NoticeBox, PageHead, ProgressBar, SecurityAlert, Skeleton, TextField, useToast } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient, useSession } from "../../shell/providers";
import { SafetyCheckPanel, type VerifyMethod } from "../../trust/safety_check";
import { errorCode, errorText } from "../codes/texts";
import { memberIdentity, memberPub, orgsOf, selfMember, useOrgLoad } from "./org_data";
import { changedMembers, firstName, initials, personName, plural, rotationProgress } from "./people";
import { VaultCodes } from "./vault_codes";
import { OwnNumberCards } from "./awaiting";
import { useCodesData } from "../codes/data";
import { useSpace } from "../passwords/space_hooks";
import { CodesVaultPolicy } from "../codes/vault_settings";

import "./family.css";

const POLL_MS = 800;

interface FamilyView {
  org: OrgView;
  vaultId: string | null;
  vaultName: string;
  organiser: OrgMemberView | null;
}

async function loadFamily(client: Client): Promise<FamilyView | null> {
  const [ref] = await orgsOf(client, "family");
  if (!ref) return null;
  const org = await client.family.get(ref.orgId);
  const vaults = await client.vaults.list();
  const vault = vaults.find((v) => v.orgId === org.orgId && v.type === "family") ?? null;
  const vaultId = vault?.vaultId ?? org.vaults[0]?.vaultId ?? null;
  return { org, vaultId, vaultName: vault?.name || "Familia", organiser: org.members.find((m) => m.orgRole === "owner") ?? null };
}

function useFamily() {
  const client = useClient();
  return useOrgLoad(client, () => loadFamily(client), []);
}

const nameOf = (m: Pick<OrgMemberView, "email"> | null | undefined) => personName(m?.email);

function Page(props: { title: string; back?: { to: string; label: string }; children: React.ReactNode; actions?: React.ReactNode }) {
  return (
    <PageLayout>
      <section className="fm-page" aria-label={props.title}>
        <PageHead title={props.title} back={props.back} actions={props.actions} />
        {props.children}
      </section>
    </PageLayout>
  );
}

function Loading(props: { title: string }) {
  return (
    <Page title={props.title}>
      <Skeleton rows={3} />
    </Page>
  );
}

// ---- /familia ----

export function FamilyHomePage() {
  const client = useClient();
  const navigate = useNavigate();
  const { userId } = useSession();
  const toast = useToast();
  const family = useFamily();
  const codes = useCodesData(client);
  const [staleTransfer, setStaleTransfer] = useState(false);
  const [busy, setBusy] = useState(false);
  if (family.loading && !family.data) return <Loading title="Familia" />;
  if (family.error && !family.data) return <Page title="Familia"><ErrorState text={errorText(family.error)} onRetry={() => void family.reload()} /></Page>;
  const view = family.data;
  if (!view) {
    return (
      <Page title="Familia">
        <EmptyState
          icon="heart"
          title="Comparte códigos con tu familia"
          text="Crea una familia para compartir una bóveda con las personas de tu casa."
          actions={<Button variant="primary" onClick={() => navigate("/familia/crear")}>Crear familia</Button>}
        />
      </Page>
    );
  }
  const { org, organiser } = view;
  const me = selfMember(org, userId);
  const organiserName = nameOf(organiser);
  const owners = org.members.filter((m) => m.orgRole === "owner" && m.status === "active" && m.userId !== userId);
  // Keys replaced by a recovery: the family vault stays closed to them until an organiser compares the new number.
  const changed = me?.status === "active" && !!me.identityChangedAt && owners.length > 0;
  if (me?.status === "pending_confirmation" || changed) {
    return (
      <Page title="Ya casi.">
        <p>Tu organizador debe verificarte comparando su número de seguridad contigo. Después verás la bóveda familiar aquí.</p>
        <OwnNumberCards verifiers={owners} />
      </Page>
    );
  }
  const isOrganiser = me?.orgRole === "owner";
  const active = org.members.filter((m) => m.status === "active");
  const transfer = org.transfer as { fromUserId: string; newOwnerUserId: string } | null | undefined;
  const fromName = nameOf(org.members.find((m) => m.userId === transfer?.fromUserId));
  const accept = async () => {
    setBusy(true);
    try {
      await client.family.acceptTransfer(org.orgId);
      await family.reload();
    } catch (e) {
      if (errorCode(e) === "TRANSFER_STALE") setStaleTransfer(true);
      else toast.show(errorText(e), { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Page
      title={org.name || "Familia"}
      actions={
        <Button variant="ghost" onClick={() => navigate("/familia/administrar")}>
          {isOrganiser ? "Administrar" : "Opciones"}
        </Button>
      }
    >
      {transfer && transfer.newOwnerUserId === userId ? (
        <NoticeBox
          tone="info"
          title={fromName + " te quiere pasar el rol de organizador."}
          actions={
            <Button variant="primary" loading={busy} onClick={() => void accept()}>
              Aceptar
            </Button>
          }
        >
          {staleTransfer ? "La bóveda familiar cambió desde que " + fromName + " te lo pidió. Pídele que te transfiera el rol de nuevo." : "Tú administrarás a los miembros de la familia."}
        </NoticeBox>
      ) : null}
      <div className="fm-avatars" aria-label="Miembros de la familia">
        {active.map((m) => (
          <Avatar key={m.userId} name={nameOf(m)} text={initials(nameOf(m))} circle />
        ))}
        <span className="mv-muted">{plural(codes.entries.filter((e) => e.ref.vaultId === view.vaultId).length, "código compartido", "códigos compartidos")}</span>
      </div>
      <p className="mv-muted">Tu espacio Personal sigue siendo privado, ni el organizador lo ve.</p>
      {view.vaultId ? (
        <VaultCodes
          vaultId={view.vaultId}
          failedCopyText="No pudimos copiar el código."
          empty={"Aún no hay códigos en la bóveda familiar. Mueve o agrega uno desde tus códigos y elige la bóveda «" + view.vaultName + "»."}
        />
      ) : null}
    </Page>
  );
}

// ---- /familia/crear ----

export function FamilyCreatePage() {
  const client = useClient();
  const navigate = useNavigate();
  const family = useFamily();
  const [name, setName] = useState("Familia");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (family.loading && !family.data) return <Loading title="Crear familia" />;
  if (family.data) return <Navigate to="/familia/miembros" replace />;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return setError("Escribe un nombre para tu familia.");
    setBusy(true);
    setError(null);
    try {
      await client.family.create("Familia", { displayName: name.trim() });
      navigate("/familia/miembros");
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Page title="Crear familia" back={{ to: "/familia", label: "Familia" }}>
      <form onSubmit={(e) => void submit(e)} noValidate>
        <TextField
          label="Nombre de la familia"
          value={name}
          maxLength={80}
          hint="Lo verán las personas que invites en su correo."
          error={error ?? undefined}
          onChange={(e) => setName(e.target.value.slice(0, 80))}
        />
        <p className="mv-muted">Solo comparten la bóveda «Familia». El espacio Personal de cada quien sigue privado, ni tú lo ves.</p>
        <Button type="submit" variant="primary" loading={busy}>
          Crear familia
        </Button>
      </form>
    </Page>
  );
}

// ---- /familia/miembros ----

const STATUS_CHIP: Readonly<Record<string, { text: string; tone: "success" | "warning" | "accent" | "danger" }>> = {
  active: { text: "Activo", tone: "success" },
  pending_confirmation: { text: "Por verificar", tone: "warning" },
};

export function FamilyMembersPage() {
  const client = useClient();
  const navigate = useNavigate();
  const toast = useToast();
  const { userId } = useSession();
  const family = useFamily();
  const [email, setEmail] = useState("");
  const [rename, setRename] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (family.loading && !family.data) return <Loading title="Miembros" />;
  const view = family.data;
  if (!view) return <Navigate to="/familia" replace />;
  const { org } = view;
  const invitations = (org.invitations as { inviteId: string; email: string }[] | undefined) ?? [];
  const run = async (work: () => Promise<unknown>, done?: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      if (done) toast.show(done, { icon: "check" });
      await family.reload();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const invite = async (e: FormEvent) => {
    e.preventDefault();
    const to = email.trim();
    if (!to) return;
    if (await run(() => client.family.invite(org.orgId, to), "Invitación enviada a " + to)) setEmail("");
  };
  const changed = new Set(changedMembers(org.members).map((m) => m.userId));
  return (
    <Page title="Miembros" back={{ to: "/familia", label: "Volver a la bóveda familiar" }}>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <Card title="Nombre de la familia">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (rename !== null && rename.trim()) void run(() => client.family.rename(org.orgId, rename.trim())).then((ok) => ok && setRename(null));
          }}
        >
          <TextField label="Nombre de la familia" value={rename ?? org.name} maxLength={80} onChange={(e) => setRename(e.target.value)} />
          <Button type="submit" variant="secondary" disabled={busy || rename === null}>
            Guardar nombre
          </Button>
        </form>
      </Card>
      <Card title="Invitar a alguien">
        <form onSubmit={(e) => void invite(e)} noValidate>
          <TextField label="Correo" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          <Button type="submit" variant="primary" loading={busy}>
            Enviar invitación
          </Button>
        </form>
      </Card>
      <List label="Miembros e invitaciones">
        {org.members
          .filter((m) => m.userId !== userId)
          .map((m) => {
            const name = nameOf(m);
            const chip = changed.has(m.userId) ? { text: "Llave cambiada", tone: "danger" as const } : (STATUS_CHIP[m.status] ?? { text: m.status, tone: "accent" as const });
            const action =
              m.status === "pending_confirmation"
                ? "Verificar a " + name + " para darle acceso"
                : changed.has(m.userId)
                  ? "La llave de " + name + " cambió: vuelve a verificarla"
                  : "Comparar número de seguridad con " + name;
            return (
              <ListRow
                key={m.userId}
                leading={<Avatar name={name} text={initials(name)} circle />}
                title={name}
                subtitle={m.email ?? undefined}
                trailing={
                  <>
                    <Badge tone={chip.tone}>{chip.text}</Badge>
                    <Button size="sm" variant="secondary" onClick={() => navigate("/familia/verificar/" + encodeURIComponent(m.userId))}>
                      {action}
                    </Button>
                  </>
                }
              />
            );
          })}
        {invitations.map((inv) => (
          <ListRow
            key={inv.inviteId}
            title={inv.email}
            trailing={
              <>
                <Badge tone="accent">Invitación enviada</Badge>
                <Button size="sm" variant="ghost" disabled={busy} onClick={() => void run(() => client.family.cancelInvitation(org.orgId, inv.inviteId), "Invitación cancelada")}>
                  Cancelar invitación
                </Button>
              </>
            }
          />
        ))}
      </List>
    </Page>
  );
}

// ---- /familia/verificar/:userId ----

type VerifyOutcome = null | "mismatch" | "changed" | { done: string } | { error: string };

export function FamilyVerifyPage() {
  const client = useClient();
  const navigate = useNavigate();
  const location = useLocation();
  const { userId: self } = useSession();
  const { userId = "" } = useParams();
  const family = useFamily();
  // The success is kept with the address: a reload of the family, or the page drawn anew, still shows it.
  const kept = (location.state as { done?: unknown } | null)?.done;
  const [outcome, setOutcome] = useState<VerifyOutcome>(typeof kept === "string" ? { done: kept } : null);
  const [busy, setBusy] = useState(false);
  const [selfPub, setSelfPub] = useState<PublicIdentity | null>(null);
  const [trustState, setTrustState] = useState<string | null>(null);
  const member = family.data?.org.members.find((m) => m.userId === userId) ?? null;
  const pkKey = member ? `${member.userId}|${member.pkX25519}|${member.pkEd25519}|${member.identityVersion}` : "";
  // One object per set of keys: a reload of the family must not restart the safety check.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const pub = useMemo(() => (member ? memberPub(member) : null), [pkKey]);
  useEffect(() => {
    let live = true;
    void client.trust.self().then((own) => {
      if (live) setSelfPub(own);
    });
    return () => {
      live = false;
    };
  }, [client]);
  useEffect(() => {
    if (!pub) return undefined;
    let live = true;
    void client.trust.status(pub).then((status) => {
      if (live) setTrustState(status.state);
    });
    return () => {
      live = false;
    };
  }, [client, pub]);
  if (family.loading && !family.data) return <Loading title="Verificar miembro" />;
  const view = family.data;
  if (!view) return <Navigate to="/familia" replace />;
  if (selfMember(view.org, self)?.orgRole !== "owner") return <Navigate to="/familia" replace />;
  const back = { to: "/familia/miembros", label: "Miembros" };
  if (!member || (member.status !== "active" && member.status !== "pending_confirmation")) {
    return (
      <Page title="Ya no está pendiente." back={back}>
        <p>Esta persona ya tiene acceso o canceló su invitación.</p>
      </Page>
    );
  }
  const name = nameOf(member);
  const changed = member.status === "active" && !!member.identityChangedAt;
  const confirm = async (method: VerifyMethod) => {
    if (!pub || !view.vaultId) return;
    setBusy(true);
    setOutcome(null);
    try {
      await client.trust.verify(pub, { method, context: "vault_member" });
      if (member.status === "pending_confirmation") await client.family.confirmMember(view.org.orgId, view.vaultId, memberIdentity(member));
      else if (changed) await client.family.rewrapMember(view.vaultId, memberIdentity(member));
      const done = member.status === "pending_confirmation" || changed ? name + " ya tiene acceso a la bóveda familiar" : "Verificaste a " + name;
      setOutcome({ done });
      navigate(location.pathname, { replace: true, state: { done } });
      setTrustState("verified");
      await family.reload();
    } catch (e) {
      setOutcome(errorCode(e) === "KEY_CHANGED" ? "changed" : { error: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  const done = outcome && typeof outcome === "object" && "done" in outcome ? outcome.done : null;
  const title = (changed ? "Volver a verificar a " : "Verificar a ") + name;
  return (
    <Page title={title} back={back}>
      <p className="mv-muted">Vista del organizador</p>
      {trustState === "changed" || outcome === "changed" ? (
        <SecurityAlert title={"La llave de " + name + " cambió desde que aceptó. Verifiquen de nuevo antes de darle acceso."} />
      ) : null}
      {outcome === "mismatch" ? <NoticeBox tone="danger">Los números no coinciden. No le des acceso y pídele que revise su app; alguien podría estar en medio.</NoticeBox> : null}
      {done ? <NoticeBox tone="success">{done}</NoticeBox> : null}
      {outcome && typeof outcome === "object" && "error" in outcome ? <NoticeBox tone="danger">{outcome.error}</NoticeBox> : null}
      {member.status === "active" && !changed && trustState !== "verified" && !(outcome && typeof outcome === "object") ? (
        <p className="mv-muted">Aún no comparas su número de seguridad en tu cuenta. Compárenlo en persona o por videollamada.</p>
      ) : null}
      {member.status === "active" && !changed && trustState === "verified" && !done ? <p>{"Verificaste a " + name}</p> : null}
      {member.status === "pending_confirmation" ? <p className="mv-muted">Solo cuando coincidan le enviamos la llave de la bóveda familiar.</p> : null}
      {/* Once verified, with nothing left to send, there is nothing to compare again. */}
      {!done && (trustState !== null || !pub) && !(member.status === "active" && !changed && trustState === "verified") ? (
        <SafetyCheckPanel
          person={firstName(name)}
          identity={pub}
          self={selfPub}
          busy={busy}
          confirmLabel={changed ? "Volver a verificar a " + name : "Sí, son iguales"}
          onConfirm={(m) => void confirm(m)}
          onMismatch={() => setOutcome("mismatch")}
        />
      ) : null}
    </Page>
  );
}

// ---- /familia/administrar ----

interface RotationView {
  state: "running" | "interrupted" | "done" | "no_key";
  removing: string | null;
  percent: number;
}

export function FamilyManagePage() {
  const client = useClient();
  const navigate = useNavigate();
  const toast = useToast();
  const { userId } = useSession();
  const family = useFamily();
  const space = useSpace();
  const [rotation, setRotation] = useState<RotationView | null>(null);
  const [removing, setRemoving] = useState<OrgMemberView | null>(null);
  const [transferring, setTransferring] = useState<OrgMemberView | null>(null);
  const [pickTransfer, setPickTransfer] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [needsVerification, setNeedsVerification] = useState<OrgMemberView[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const vaultId = family.data?.vaultId ?? null;

  useEffect(() => {
    if (!vaultId) return;
    let live = true;
    void (async () => {
      const vault = (await client.vaults.list()).find((v) => v.vaultId === vaultId);
      const status = vault?.state === "rotating" ? await client.vaults.rotationStatus(vaultId).catch(() => null) : null;
      if (live && vault?.state === "rotating") setRotation((r) => r ?? { state: status ? "interrupted" : "interrupted", removing: null, percent: 0 });
    })();
    return () => {
      live = false;
    };
  }, [client, vaultId]);
  useEffect(() => () => void (poll.current && clearInterval(poll.current)), []);

  if (family.loading && !family.data) return <Loading title="Administrar familia" />;
  const view = family.data;
  if (!view) return <Navigate to="/familia" replace />;
  const { org } = view;
  const me = selfMember(org, userId);
  const isOrganiser = me?.orgRole === "owner";
  const others = org.members.filter((m) => m.userId !== userId && m.status === "active");
  const changed = changedMembers(org.members).filter((m) => m.userId !== userId);
  const transfer = org.transfer as { newOwnerUserId: string } | null | undefined;

  /**
   * The family's passwords vaults still on the key a removed member held, or mid-change: new keys through the
   * passwords space when it is open here (else its shared page offers the change). Gives the first that would not.
   */
  const changePasswordsKeys = async (removed: OrgMemberView | null) => {
    if (!space.isUnlocked()) return null;
    await space.syncAll();
    if (removed) {
      for (const v of space.listVaults().filter((x) => x.orgId === org.orgId && x.canManage && x.rotationRequired)) {
        // One that fails is tried again below and reported from there.
        await space.rotateSharedVault(v.vaultId, { exclude: [removed.userId], exposedTo: removed.userId }).catch(() => undefined);
      }
    }
    return (await space.completePendingRotations({ orgId: org.orgId, retryBlocked: true })).blocked[0] ?? null;
  };

  /** The family vault's key changes on this device, its progress polled until done. */
  const changeKey = async (removed: OrgMemberView | null) => {
    if (!vaultId) return;
    const who = removed ? nameOf(removed) : null;
    setRotation({ state: "running", removing: who, percent: 0 });
    const total = (await client.vaults.listItems(vaultId).catch(() => [])).length;
    poll.current = setInterval(() => {
      void client.vaults.rotationStatus(vaultId).then((s) => {
        const pending = (s as { pendingItems?: number } | null)?.pendingItems;
        if (typeof pending === "number") setRotation((r) => (r?.state === "running" ? { ...r, percent: Math.min(95, rotationProgress(total, pending).percent) } : r));
      }, () => undefined);
    }, POLL_MS);
    try {
      const vault = (await client.vaults.list()).find((v) => v.vaultId === vaultId);
      if (vault?.state === "rotating") await client.vaults.resumeRotation(vaultId);
      else if (removed || vault?.rotationRequired) await client.vaults.rotateKey(vaultId, removed ? { removeUserIds: [removed.userId] } : {});
      const blocked = await changePasswordsKeys(removed);
      if (blocked) throw Object.assign(new Error(blocked.code), { code: blocked.code, details: { userIds: blocked.userIds } });
      setRotation({ state: "done", removing: who, percent: 100 });
    } catch (e) {
      const code = errorCode(e);
      if (code === "MEMBER_NOT_VERIFIED" || code === "IDENTITY_NOT_VERIFIED" || code === "KEY_CHANGED") {
        const ids = ((e as { details?: { userIds?: unknown } }).details?.userIds as string[] | undefined) ?? [];
        setNeedsVerification(org.members.filter((m) => ids.includes(m.userId)));
        setRotation({ state: "interrupted", removing: who, percent: 0 });
      } else if (code === "VAULT_NOT_FOUND") setRotation({ state: "no_key", removing: who, percent: 0 });
      else {
        setRotation({ state: "interrupted", removing: who, percent: 0 });
        setError(errorText(e));
      }
    } finally {
      if (poll.current) clearInterval(poll.current);
      poll.current = null;
    }
  };

  const remove = async (m: OrgMemberView) => {
    setBusy(true);
    setError(null);
    try {
      await client.family.removeMember(org.orgId, m.userId);
      setRemoving(null);
      await changeKey(m);
      await family.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const doTransfer = async (m: OrgMemberView) => {
    if (!vaultId) return;
    setBusy(true);
    try {
      await client.family.transferOrganizer(org.orgId, vaultId, m.userId);
      setTransferring(null);
      toast.show("Le pedimos que acepte el rol de organizador", { icon: "check" });
      await family.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const leave = async () => {
    setBusy(true);
    try {
      await client.family.leave(org.orgId);
      await client.vaults.list();
      toast.show("Saliste de la familia. Tu espacio Personal sigue contigo.", { icon: "check" });
      navigate("/codigos");
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      setLeaving(false);
    }
  };
  const waitingFor = transfer ? nameOf(org.members.find((m) => m.userId === transfer.newOwnerUserId)) : null;

  return (
    <Page title={isOrganiser ? "Administrar familia" : "Opciones"} back={{ to: "/familia", label: "Familia" }}>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {rotation ? <RotationNotice rotation={rotation} onResume={() => void changeKey(null)} /> : null}
      {needsVerification.map((m) => (
        <ListRow key={m.userId} title={"Comparar número de seguridad con " + nameOf(m)} to={"/familia/verificar/" + encodeURIComponent(m.userId)} chevron />
      ))}
      {isOrganiser
        ? changed.map((m) => (
            <SecurityAlert
              key={m.userId}
              title={"La llave de " + nameOf(m) + " cambió"}
              actions={
                <Button size="sm" onClick={() => navigate("/familia/verificar/" + encodeURIComponent(m.userId))}>
                  {"Volver a verificar a " + nameOf(m)}
                </Button>
              }
            >
              Recuperó su cuenta con sus contactos de confianza. Hasta que compares su número nuevo no podrá abrir la bóveda familiar.
            </SecurityAlert>
          ))
        : null}
      {isOrganiser ? (
        <>
          <List label="Miembros">
            {others.map((m) => (
              <ListRow
                key={m.userId}
                leading={<Avatar name={nameOf(m)} text={initials(nameOf(m))} circle />}
                title={nameOf(m)}
                subtitle={m.email ?? undefined}
                trailing={
                  <Button size="sm" variant="danger-secondary" disabled={busy} onClick={() => setRemoving(m)}>
                    Quitar
                  </Button>
                }
              />
            ))}
          </List>
          <List label="Administración">
            <ListRow title="Invitar o verificar miembros" to="/familia/miembros" chevron />
            <ListRow title="Contraseñas compartidas" subtitle="Quién tiene acceso, invitaciones pendientes y llaves" to={"/contrasenas/compartidas/familia/" + encodeURIComponent(org.orgId)} chevron />
            {waitingFor ? (
              <ListRow title={"Esperando a " + waitingFor} subtitle="Transferir organizador" />
            ) : (
              <ListRow title="Transferir organizador" onClick={() => setPickTransfer(true)} chevron />
            )}
          </List>
          {vaultId ? <CodesVaultPolicy vaultId={vaultId} admin={isOrganiser} /> : null}
        </>
      ) : null}
      <Button variant="danger-secondary" onClick={() => setLeaving(true)}>
        Salir de la familia
      </Button>
      <ConfirmDialog
        open={!!removing}
        title={removing ? "¿Quitar a " + nameOf(removing) + "?" : ""}
        description="Después cambiamos la llave de la bóveda familiar en este dispositivo."
        confirmLabel="Quitar"
        danger
        busy={busy}
        onConfirm={() => removing && void remove(removing)}
        onCancel={() => setRemoving(null)}
      />
      <ConfirmDialog
        open={pickTransfer}
        title="Transferir organizador"
        description="La persona nueva administrará a los miembros; tú sigues siendo miembro."
        confirmLabel="Cerrar"
        onConfirm={() => setPickTransfer(false)}
        onCancel={() => setPickTransfer(false)}
      >
        <List label="Elige a quién">
          {others.map((m) => (
            <ListRow
              key={m.userId}
              title={nameOf(m)}
              onClick={() => {
                setPickTransfer(false);
                setTransferring(m);
              }}
              chevron
            />
          ))}
        </List>
      </ConfirmDialog>
      <ConfirmDialog
        open={!!transferring}
        title={transferring ? "¿Transferir el rol de organizador a " + nameOf(transferring) + "?" : ""}
        description={transferring ? nameOf(transferring) + " administrará a los miembros. Tú sigues siendo miembro de la familia." : ""}
        confirmLabel="Transferir"
        busy={busy}
        onConfirm={() => transferring && void doTransfer(transferring)}
        onCancel={() => setTransferring(null)}
      />
      <ConfirmDialog
        open={leaving}
        title="¿Salir de la familia?"
        description="Al salir conservas tu espacio Personal. Ya no verás la bóveda familiar."
        confirmLabel="Salir de la familia"
        danger
        busy={busy}
        onConfirm={() => void leave()}
        onCancel={() => setLeaving(false)}
      />
    </Page>
  );
}

function RotationNotice(props: { rotation: RotationView; onResume: () => void }) {
  const { rotation } = props;
  if (rotation.state === "running") {
    const label = rotation.removing ? "Quitando a " + rotation.removing + " · cambiando la llave de la bóveda… " + rotation.percent + "%" : "Cambiando la llave de la bóveda… " + rotation.percent + "%";
    return <ProgressBar value={rotation.percent} label={label} />;
  }
  if (rotation.state === "done") {
    return rotation.removing ? (
      <NoticeBox tone="success" title={rotation.removing + " ya no tiene acceso · llave nueva lista"}>
        Lo que vio antes no se puede des-ver: cambia en cada servicio los códigos que le importen.
      </NoticeBox>
    ) : (
      <NoticeBox tone="success">Llave nueva lista</NoticeBox>
    );
  }
  if (rotation.state === "no_key") return <NoticeBox tone="warning">Este dispositivo no tiene la llave nueva. Reanuda desde el dispositivo donde empezaste.</NoticeBox>;
  return (
    <NoticeBox
      tone="warning"
      title="La llave de la bóveda quedó a medias."
      actions={
        <Button size="sm" onClick={props.onResume}>
          Reanudar
        </Button>
      }
    />
  );
}

