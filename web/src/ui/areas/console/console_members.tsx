// The team's members: invitations with roles and vaults, verifying a member (confirmation, re-boxing,
// pending grants), organisation roles, and revoking with the key change of every affected vault.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useNavigate, useParams } from "react-router";

import type { OrgMemberView } from "../../../sdk/orgs";
import type { TravelModeService } from "../../../sdk/recovery/travel_mode";
import { Badge, Button, ConfirmDialog, Dialog, FilterChips, List, ListRow, NoticeBox, ProgressBar, Select, SegmentedControl, TextField, useToast } from "../../kit";
import { useClient, useSession } from "../../shell/providers";
import { MemberVerificationDialog } from "../../trust/member_verification";
import { errorCode } from "../codes/texts";
import { ORG_ROLE_LABEL, memberIdentity, memberPub } from "../family/org_data";
import { firstName, personName, plural, relativeTime } from "../family/people";
import { useSpace } from "../passwords/space_hooks";
import { spaceErrorText } from "../passwords/texts";
import { ConsoleFrame, consoleError, useConsole } from "./console_shell";

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

type InviteRole = "viewer" | "manager" | "admin";
const INVITE_ROLES: { value: InviteRole; label: string; hint: string }[] = [
  { value: "viewer", label: "Viewer", hint: "Ve y copia códigos de sus bóvedas." },
  { value: "manager", label: "Manager", hint: "Además agrega, edita y comparte códigos." },
  { value: "admin", label: "Admin", hint: "También gestiona miembros y bóvedas." },
];

export function ConsoleMembersPage() {
  return (
    <ConsoleFrame title={() => "Miembros"} adminOnly>
      {() => <MembersBody />}
    </ConsoleFrame>
  );
}

function MembersBody() {
  const client = useClient();
  const navigate = useNavigate();
  const toast = useToast();
  const { userId } = useSession();
  const { data, reload } = useConsole();
  const { org } = data;
  const [query, setQuery] = useState("");
  const [inviting, setInviting] = useState(false);
  const [verifying, setVerifying] = useState<OrgMemberView | null>(null);
  const [outcome, setOutcome] = useState<{ tone: "success" | "warning" | "danger"; title?: string; text: string } | null>(null);
  const [verified, setVerified] = useState<Set<string>>(new Set());
  const [lastSeen, setLastSeen] = useState<Record<string, string>>({});
  const invitations = (org.invitations as { inviteId: string; email: string }[] | undefined) ?? [];

  useEffect(() => {
    let live = true;
    void (async () => {
      const states = await Promise.all(org.members.map(async (m) => ((m.pkEd25519 && (await client.trust.state(memberPub(m))) === "verified") ? m.userId : null)));
      const page = await client.teams.audit(org.orgId, { limit: 500 }).catch(() => ({ events: [] }));
      const seen: Record<string, string> = {};
      for (const e of page.events ?? []) if (e.actorUserId && (!seen[e.actorUserId] || e.serverTs > seen[e.actorUserId]!)) seen[e.actorUserId] = e.serverTs;
      if (!live) return;
      setVerified(new Set(states.filter((s): s is string => !!s)));
      setLastSeen(seen);
    })();
    return () => {
      live = false;
    };
  }, [client, org]);

  const q = query.trim().toLowerCase();
  const shown = org.members.filter((m) => !q || personName(m.email).toLowerCase().includes(q) || (m.email ?? "").toLowerCase().includes(q));

  /** After the numbers matched: confirmation while pending, then each grant the invitation asked for. */
  const afterVerified = async (m: OrgMemberView) => {
    const name = personName(m.email);
    try {
      if (m.status === "pending_confirmation") await client.teams.confirmMember(org.orgId, memberIdentity(m));
      let incomplete = false;
      for (const g of m.pendingGrants ?? []) {
        if (!data.vaults.some((v) => v.vaultId === g.vaultId && (v.role === "owner" || v.role === "admin"))) {
          incomplete = true;
          continue;
        }
        await client.teams.grantVault(g.vaultId, memberIdentity(m), g.role as "viewer").catch(() => (incomplete = true));
      }
      if (m.identityChangedAt) {
        for (const v of data.vaults) {
          const listed = (await client.vaults.manifestMembers(v.vaultId).catch(() => [])).find((x) => x.userId === m.userId);
          if (listed && listed.identityVersion !== m.identityVersion) await client.teams.rewrapMember(v.vaultId, memberIdentity(m)).catch(() => (incomplete = true));
        }
      }
      setOutcome(
        incomplete
          ? { tone: "warning", title: "Acceso incompleto", text: name + " ya es miembro, pero no pudimos compartirle algunas bóvedas (solo un admin de cada bóveda puede hacerlo). Inténtalo desde Bóvedas." }
          : { tone: "success", text: name + " ya tiene acceso" },
      );
      await reload();
    } catch (e) {
      const code = errorCode(e);
      if (code === "KEY_CHANGED")
        setOutcome({ tone: "danger", title: "La llave de " + firstName(name) + " cambió", text: "Cambió desde que aceptó la invitación. Cierra y vuelve a abrir para comparar el número nuevo antes de darle acceso." });
      else if (code === "MEMBER_NOT_VERIFIED") setOutcome({ tone: "warning", text: "Pendiente de verificar" });
      else setOutcome({ tone: "danger", text: consoleError(e) });
    }
  };
  const setRole = async (m: OrgMemberView, role: string) => {
    try {
      await client.teams.setOrgRole(org.orgId, m.userId, role);
      await reload();
    } catch (e) {
      setOutcome({ tone: "danger", text: consoleError(e) });
    }
  };
  const makeTravelOfficer = async (m: OrgMemberView) => {
    try {
      const travel = client.wiring.slots.peek<TravelModeService>("travel");
      if (!travel) throw new Error("no travel mode here");
      await travel.setTravelOfficer({ orgId: org.orgId, userId: m.userId, enabled: true });
      toast.show(personName(m.email) + " ya es gestor de viajes", { icon: "check" });
    } catch (e) {
      setOutcome({ tone: "danger", text: consoleError(e) });
    }
  };
  const cancel = async (inviteId: string) => {
    try {
      await client.teams.cancelInvitation(org.orgId, inviteId);
      toast.show("Invitación cancelada", { icon: "check" });
      await reload();
    } catch (e) {
      setOutcome({ tone: "danger", text: consoleError(e) });
    }
  };

  const chip = (m: OrgMemberView) => {
    if (m.identityChangedAt) return <Badge tone="danger">Llave cambiada</Badge>;
    if (m.status === "pending_confirmation") return <Badge tone="warning">Por verificar</Badge>;
    if (verified.has(m.userId)) return <Badge tone="success">Verificado</Badge>;
    return null;
  };
  return (
    <>
      {outcome ? (
        <NoticeBox tone={outcome.tone} title={outcome.title}>
          {outcome.text}
        </NoticeBox>
      ) : null}
      <div className="fm-actions">
        <TextField label="Buscar por nombre o correo" value={query} onChange={(e) => setQuery(e.target.value)} />
        <Button variant="primary" icon="plus" onClick={() => setInviting(true)}>
          Invitar miembro
        </Button>
      </div>
      <List label="Miembros del equipo">
        {shown.map((m) => {
          const name = personName(m.email);
          const self = m.userId === userId;
          return (
            <ListRow
              key={m.userId}
              title={self ? name + " (tú)" : name}
              subtitle={`${ORG_ROLE_LABEL[m.orgRole] ?? m.orgRole} · ${self ? "Ahora" : relativeTime(lastSeen[m.userId])}`}
              trailing={
                <>
                  {chip(m)}
                  {!self && m.status === "pending_confirmation" ? (
                    <Button size="sm" onClick={() => setVerifying(m)}>
                      {"Verificar a " + firstName(name)}
                    </Button>
                  ) : null}
                  {!self && m.status === "active" && m.identityChangedAt ? (
                    <Button size="sm" onClick={() => setVerifying(m)}>
                      {"Volver a verificar a " + name}
                    </Button>
                  ) : null}
                  {!self && m.status === "active" ? (
                    <>
                      <Select
                        label={"Rol de " + name}
                        value={m.orgRole}
                        options={["owner", "admin", "member"].map((r) => ({ value: r, label: ORG_ROLE_LABEL[r]! }))}
                        onChange={(r) => void setRole(m, r)}
                      />
                      <Button size="sm" variant="ghost" onClick={() => void makeTravelOfficer(m)}>
                        Hacer gestor de viajes
                      </Button>
                    </>
                  ) : null}
                  {!self ? (
                    <Button size="sm" variant="danger-secondary" onClick={() => navigate(`/console/${encodeURIComponent(org.orgId)}/miembros/${encodeURIComponent(m.userId)}/revocar`)}>
                      Revocar
                    </Button>
                  ) : null}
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
                <Button size="sm" variant="ghost" onClick={() => void cancel(inv.inviteId)}>
                  Cancelar invitación
                </Button>
              </>
            }
          />
        ))}
      </List>
      {inviting ? (
        <InviteDialog
          onClose={() => setInviting(false)}
          onSent={(email) => {
            setInviting(false);
            setOutcome({ tone: "success", text: "Invitación enviada a " + email });
            void reload();
          }}
        />
      ) : null}
      {verifying ? (
        <MemberVerificationDialog
          open
          firstName={firstName(personName(verifying.email))}
          identity={memberPub(verifying)}
          trust={client.trust}
          onVerified={() => afterVerified(verifying)}
          onClose={() => setVerifying(null)}
        />
      ) : null}
    </>
  );
}

function InviteDialog(props: { onClose: () => void; onSent: (email: string) => void }) {
  const client = useClient();
  const { data } = useConsole();
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<InviteRole>("viewer");
  const [vaults, setVaults] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ttl = client.platform.get().number("security.invitations.orgTtlDays");
  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    const to = email.trim();
    if (!EMAIL.test(to)) return setError("Escribe un correo válido.");
    setBusy(true);
    setError(null);
    try {
      await client.teams.invite(data.org.orgId, { email: to, orgRole: role === "admin" ? "admin" : "member", vaultGrants: vaults.map((vaultId) => ({ vaultId, role })) });
      props.onSent(to);
    } catch (err) {
      setError(consoleError(err));
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={props.onClose}
      title="Invitar miembro"
      onSubmit={(e) => void send(e)}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" loading={busy}>
            Enviar invitación
          </Button>
        </>
      }
    >
      <TextField label="Correo" type="email" value={email} error={error ?? undefined} onChange={(e) => setEmail(e.target.value)} />
      <SegmentedControl label="Rol" value={role} options={INVITE_ROLES.map((r) => ({ value: r.value, label: r.label }))} onChange={setRole} />
      <p className="mv-muted">{INVITE_ROLES.find((r) => r.value === role)!.hint}</p>
      {data.vaults.length ? (
        <FilterChips
          label="Bóvedas"
          options={data.vaults.map((v) => ({ value: v.vaultId, label: v.name }))}
          selected={vaults}
          onToggle={(id) => setVaults((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]))}
        />
      ) : (
        <p className="mv-muted">Aún no hay bóvedas. Podrás darle acceso después.</p>
      )}
      {Number.isFinite(ttl) && ttl > 0 ? <p className="mv-muted">{" La invitación vence en " + ttl + " días."}</p> : null}
    </Dialog>
  );
}

// ---- /console/:orgId/miembros/:userId/revocar ----

export function ConsoleRevokePage() {
  return (
    <ConsoleFrame title={() => "Revocar acceso"} adminOnly>
      {() => <RevokeBody />}
    </ConsoleFrame>
  );
}

interface Revocation {
  userId?: string;
  affectedVaults?: { vaultId: string; rotated: boolean }[];
  secretsToRotate?: { vaultId: string; itemId: string; lastUsedAt: string | null; serviceRotatedAt: string | null }[];
}

type VaultStep = { vaultId: string; state: "waiting" | "running" | "done" | "failed" | "no_key"; text?: string };

function RevokeBody() {
  const client = useClient();
  const navigate = useNavigate();
  const { userId = "" } = useParams();
  const { data } = useConsole();
  const { org } = data;
  const member = org.members.find((m) => m.userId === userId) ?? null;
  // Once revoked the member leaves the organisation's listing; the page keeps naming them.
  const named = useRef<string | null>(null);
  if (member) named.current = personName(member.email);
  const name = named.current ?? personName(null);
  // The first question waits for the revocations: a member already revoked is not asked about again.
  const [ask, setAsk] = useState<"first" | "orphans" | null>(null);
  const [orphans, setOrphans] = useState<string[]>([]);
  const [listed, setListed] = useState<string[]>([]);
  const [steps, setSteps] = useState<VaultStep[] | null>(null);
  const [secrets, setSecrets] = useState<Revocation["secretsToRotate"]>([]);
  const [items, setItems] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [stopped, setStopped] = useState<{ remaining: string[]; total: number; done: number } | null>(null);
  const space = useSpace();
  // The team's passwords vaults change key through the passwords space, whether or not it is open here.
  const passwordsIds = new Set((org.vaults ?? []).filter((v) => v.vaultKind === "passwords").map((v) => v.vaultId));
  const spaceVaults = () => {
    try {
      return space.listVaults();
    } catch {
      return [];
    }
  };
  const vaultName = (id: string) => data.vaults.find((v) => v.vaultId === id)?.name ?? spaceVaults().find((v) => v.vaultId === id)?.name ?? "Bóveda";
  const passwordsKey = [...passwordsIds].join(",");

  useEffect(() => {
    let live = true;
    void (async () => {
      const holds = async (vaultId: string, members: () => Promise<{ userId: string; noSpace?: boolean }[]>) => ((await members().catch(() => [])).some((m) => m.userId === userId && !m.noSpace) ? vaultId : null);
      const lists = await Promise.all([
        ...data.vaults.map((v) => holds(v.vaultId, () => client.vaults.manifestMembers(v.vaultId))),
        ...passwordsKey.split(",").filter((id) => id !== "").map((id) => holds(id, () => space.vaultMembers(id))),
      ]);
      if (live) setListed(lists.filter((x): x is string => !!x));
    })();
    return () => {
      live = false;
    };
  }, [client, space, data.vaults, passwordsKey, userId]);

  // A revocation already made whose key changes stopped (the tab was closed): say where it stopped.
  useEffect(() => {
    let live = true;
    void (async () => {
      const record = ((await client.teams.revocations(org.orgId).catch(() => [])) as Revocation[]).find((r) => r.userId === userId);
      if (!live) return;
      if (!record) return setAsk("first");
      const plan = await rotationPlan(record);
      if (!live) return;
      await loadSecrets(record);
      if (!live) return;
      if (plan.remaining.length) setStopped(plan);
      else setSteps([]);
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, org.orgId, userId]);

  /** The vaults still on the old key: not rotated in the record, or waiting in the organisation's rotations. */
  const rotationPlan = async (record: Revocation | undefined) => {
    const pending = (await client.teams.pendingRotations(org.orgId).catch(() => [])) as { vaultId?: string }[];
    const known = new Set([...data.vaults.map((v) => v.vaultId), ...passwordsIds]);
    const remaining = (record?.affectedVaults?.filter((a) => !a.rotated).map((a) => a.vaultId) ?? listed).concat(pending.map((p) => p.vaultId ?? "")).filter((id, i, all) => known.has(id) && all.indexOf(id) === i);
    const total = Math.max(record?.affectedVaults?.length ?? remaining.length, remaining.length);
    return { remaining, total, done: total - remaining.length };
  };
  const loadSecrets = async (record: Revocation | undefined) => {
    setSecrets(record?.secretsToRotate ?? []);
    const names: Record<string, string> = {};
    for (const s of record?.secretsToRotate ?? []) {
      const entry = await client.vaults.getItem({ vaultId: s.vaultId, itemId: s.itemId }).catch(() => null);
      names[s.itemId] = entry ? [entry.item.issuer, entry.item.account].filter((x) => x.trim()).join(" · ") || "Código sin nombre" : "Código eliminado";
    }
    setItems(names);
  };

  /** One vault after the other gets a new key without the member. */
  const rotateAll = async (vaultIds: string[]) => {
    setSteps(vaultIds.map((vaultId) => ({ vaultId, state: "waiting" })));
    for (const vaultId of vaultIds) {
      setSteps((s) => s!.map((x) => (x.vaultId === vaultId ? { ...x, state: "running" } : x)));
      const passwords = passwordsIds.has(vaultId);
      try {
        if (passwords) await space.rotateSharedVault(vaultId, { exclude: [userId], exposedTo: userId });
        else {
          const vault = (await client.vaults.list()).find((v) => v.vaultId === vaultId);
          if (vault?.state === "rotating") await client.vaults.resumeRotation(vaultId);
          else await client.vaults.rotateKey(vaultId, { removeUserIds: [userId] });
        }
        setSteps((s) => s!.map((x) => (x.vaultId === vaultId ? { ...x, state: "done" } : x)));
      } catch (e) {
        const noKey = errorCode(e) === "VAULT_NOT_FOUND";
        const text = passwords && errorCode(e) === "LOCKED" ? spaceErrorText(e) : consoleError(e);
        setSteps((s) => s!.map((x) => (x.vaultId === vaultId ? { ...x, state: noKey ? "no_key" : "failed", text: noKey ? undefined : text } : x)));
      }
    }
  };

  const revoke = async (deleteOrphanedVaults: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await client.teams.revokeMember(org.orgId, userId, undefined, { deleteOrphanedVaults });
      setAsk(null);
      const record = ((await client.teams.revocations(org.orgId).catch(() => [])) as Revocation[]).find((r) => r.userId === userId);
      const { remaining } = await rotationPlan(record);
      await loadSecrets(record);
      await rotateAll(remaining);
    } catch (e) {
      if (errorCode(e) === "LAST_VAULT_ADMIN") {
        const ids = ((e as { details?: { vaultIds?: unknown } }).details?.vaultIds as string[] | undefined) ?? [];
        setOrphans(ids);
        setAsk("orphans");
      } else setError(consoleError(e));
    } finally {
      setBusy(false);
    }
  };
  const count = listed.length;
  const first = firstName(name);
  const orphanNames = orphans.map((id) => "«" + vaultName(id) + "»").join(", ");
  const done = steps?.filter((s) => s.state === "done").length ?? 0;
  const mark = async (vaultId: string, itemId: string) => {
    try {
      await client.teams.markServiceRotated(vaultId, itemId);
      setSecrets((s) => s!.map((x) => (x.itemId === itemId ? { ...x, serviceRotatedAt: new Date().toISOString() } : x)));
    } catch (e) {
      setError(consoleError(e));
    }
  };
  return (
    <>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <ConfirmDialog
        open={ask === "first"}
        title={"¿Revocar a " + name + "?"}
        description={"Pierde el acceso de inmediato" + (count ? " a " + plural(count, "bóveda", "bóvedas") : "") + ". Después tu navegador cambiará la llave de cada bóveda."}
        confirmLabel="Revocar acceso"
        danger
        busy={busy}
        onConfirm={() => void revoke(false)}
        onCancel={() => navigate(`/console/${encodeURIComponent(org.orgId)}/miembros`)}
      />
      <ConfirmDialog
        open={ask === "orphans"}
        title={first + " es la única persona que administra " + (orphans.length === 1 ? "una bóveda" : orphans.length + " bóvedas")}
        description={
          "Si lo revocas ahora, " +
          orphanNames +
          " se " +
          (orphans.length === 1 ? "elimina" : "eliminan") +
          " para todos: nadie más tiene su llave para dar acceso o cambiarla. Mejor da administración a alguien más primero."
        }
        confirmLabel="Eliminar y revocar"
        danger
        busy={busy}
        onConfirm={() => void revoke(true)}
        onCancel={() => navigate(`/console/${encodeURIComponent(org.orgId)}/bovedas`)}
      />
      {stopped && !steps ? (
        <NoticeBox
          tone="warning"
          title="Rotación interrumpida."
          actions={
            <Button size="sm" variant="primary" onClick={() => void rotateAll(stopped.remaining)}>
              Reanudar
            </Button>
          }
        >
          {"Se cerró la pestaña en " +
            stopped.done +
            " de " +
            stopped.total +
            ". Nada quedó a medias: " +
            stopped.remaining.map((id) => "«" + vaultName(id) + "»").join(", ") +
            (stopped.remaining.length === 1 ? " sigue con la llave anterior." : " siguen con la llave anterior.")}
        </NoticeBox>
      ) : null}
      {steps ? (
        <>
          <NoticeBox tone="success" title="Acceso quitado">
            Sus dispositivos ya no reciben nada de la organización.
          </NoticeBox>
          <p className="mv-muted">Lo hace tu navegador. No cierres esta pestaña.</p>
          {steps.map((s) => (
            <div key={s.vaultId}>
              {s.state === "running" || s.state === "waiting" ? <ProgressBar value={s.state === "running" ? 50 : 0} label={"Nueva llave para «" + vaultName(s.vaultId) + "»"} /> : null}
              {s.state === "done" ? <NoticeBox tone="success">{"Nueva llave para «" + vaultName(s.vaultId) + "» · Re-cifrado"}</NoticeBox> : null}
              {s.state === "no_key" ? <NoticeBox tone="warning">Este navegador no tiene la llave nueva de esa bóveda. Reanuda desde el dispositivo de otro admin de la bóveda.</NoticeBox> : null}
              {s.state === "failed" ? <NoticeBox tone="danger">{"Rotación interrumpida. " + (s.text ?? "")}</NoticeBox> : null}
            </div>
          ))}
          {steps.length ? <p className="mv-muted">{done + " de " + steps.length}</p> : null}
          {secrets && secrets.length ? (
            <List label="Secretos a rotar en el servicio">
              {secrets.map((s) => (
                <ListRow
                  key={s.itemId}
                  title={items[s.itemId] ?? "Código sin nombre"}
                  subtitle={s.lastUsedAt ? "Visto por " + name + " " + relativeTime(s.lastUsedAt, Date.now(), true) : "Nunca abierto por " + name}
                  trailing={
                    s.serviceRotatedAt ? (
                      <Badge tone="success">Rotado</Badge>
                    ) : (
                      <Button size="sm" onClick={() => void mark(s.vaultId, s.itemId)}>
                        Marcar como rotado
                      </Button>
                    )
                  }
                />
              ))}
            </List>
          ) : null}
          {secrets && secrets.length ? <p className="mv-muted">Un secreto que copió sigue generando códigos hasta que regeneres el 2FA en el servicio y lo vuelvas a escanear.</p> : null}
        </>
      ) : null}
    </>
  );
}

