// The passwords vaults of a family or a team: who holds each vault's key, giving it with the passwords
// safety number compared, taking it away with a key change, and the logins shared with the user.
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";

import type { Client } from "../../../sdk/client";
import { base64urlDecode, type PublicIdentity } from "../../../sdk/crypto";
import type { OrgMemberView, OrgView } from "../../../sdk/orgs";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { VaultSummary } from "../../../sdk/passwords/space_content";
import { Badge, Button, Card, Checkbox, ConfirmDialog, EmptyState, ErrorState, List, ListRow, NoticeBox, PageHead, Select, Skeleton, TextField, type NoticeTone } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { urls } from "../../shell/paths";
import { useClient, useSession } from "../../shell/providers";
import { SafetyCheckPanel } from "../../trust/safety_check";
import { VaultDeleteDialog, type VaultSpace } from "../../vaults/vault_manager";
import { errorCode } from "../../errors";
import { isOrgAdmin, useOrgLoad } from "../family/org_data";
import { personName } from "../family/people";
import { useListData } from "./list_data";
import { vaultLabel } from "./list_model";
import { useSpace } from "./space_hooks";
import { loginName, spaceErrorText } from "./texts";
import { usePasswordsVaultSpace } from "./vaults_page";

type Kind = "familia" | "equipo";
type Role = "admin" | "manager" | "viewer";

export const SHARED_TEXTS = {
  title: "Contraseñas compartidas",
  roles: { owner: "Propietario", admin: "Administración", manager: "Edición", viewer: "Lectura" } as Record<string, string>,
  roleHints: { admin: "también decide quién tiene acceso", manager: "también crea, edita y borra", viewer: "ve, copia y autocompleta" } as Record<string, string>,
  you: "Tú",
  pendingMember: "Pendiente: aún no activa Contraseñas",
  ready: "Listo para recibir acceso",
  withoutSpace: "Sin Contraseñas: no puede recibir la llave",
  granted: (name: string) => name + " ya tiene acceso",
  needsSpace: (name: string) => name + " todavía no activa Contraseñas. Pídele que la active y vuelve a compartir.",
  keyChanged: "La identidad de Contraseñas de esta persona cambió. Compara el número de seguridad otra vez.",
  notVerified: "Esta bóveda pide comparar el número de seguridad · Contraseñas antes de compartir.",
  integrity: "La identidad de Contraseñas de esta persona no pasó la verificación (los datos del servidor no coinciden). No compartimos nada. Compárenla en persona o por videollamada.",
  role: "Solo quien administra esta bóveda puede cambiar quién tiene acceso.",
  exposed: (name: string) => "Contraseñas expuestas a " + name,
  exposedText: "Pudo copiar estas contraseñas mientras tuvo acceso. Cámbialas en cada sitio.",
  safetyTitle: "Número de seguridad · Contraseñas",
  safetyText: "Es distinto del número de seguridad de Códigos: compara este con el que ve esa persona en Contraseñas.",
  unsignedMember: "La lista de miembros de esta bóveda todavía no está firmada. Puedes leer tus contraseñas; un administrador la firmará la próxima vez que abra Morvalen.",
  unsignedAdmin: "La lista de miembros de esta bóveda no está firmada. Morvalen la firmará con tu identidad; si el servidor muestra personas que nadie agregó, revísalas antes.",
  invalidList: "La lista de miembros de esta bóveda no pasó la verificación (los datos del servidor no coinciden con la firma). La bloqueamos en este dispositivo.",
  unsignedMembers: "El servidor muestra en esta bóveda a personas que nadie agregó con una firma válida. Quítalas antes de continuar.",
  rotationMissing: "Falta cambiar la llave de esta bóveda.",
  changeKey: "Cambiar llave",
  keyReady: "Llave nueva lista",
};

/** A sharing failure as the page says it, and whether it asks to compare the member's number. */
export function sharingError(e: unknown, name = "Esta persona"): { text: string; tone: NoticeTone; compare: boolean } {
  const code = errorCode(e);
  if (code === "SPACE_REQUIRED") return { text: SHARED_TEXTS.needsSpace(name), tone: "info", compare: false };
  if (code === "IDENTITY_NOT_VERIFIED" || code === "IDENTITY_NOT_PINNED") return { text: SHARED_TEXTS.notVerified, tone: "warning", compare: true };
  if (code === "KEY_CHANGED") return { text: SHARED_TEXTS.keyChanged, tone: "danger", compare: true };
  if (code === "GRANT_IGNORED" || code === "SIGNATURE_INVALID") return { text: SHARED_TEXTS.integrity, tone: "danger", compare: false };
  if (code === "MANIFEST_UNVERIFIED") return { text: SHARED_TEXTS.unsignedMember, tone: "warning", compare: false };
  if (code === "UNSIGNED_MEMBERS") return { text: SHARED_TEXTS.unsignedMembers, tone: "danger", compare: false };
  if (code === "ROLE") return { text: SHARED_TEXTS.role, tone: "warning", compare: false };
  return { text: spaceErrorText(e), tone: "danger", compare: false };
}

const orgOf = (client: Client, kind: Kind, orgId: string): Promise<OrgView> => (kind === "familia" ? client.family.get(orgId) : client.teams.get(orgId));

function useOrg(kind: Kind, orgId: string) {
  const client = useClient();
  return useOrgLoad(client, () => orgOf(client, kind, orgId), [kind, orgId]);
}

const nameOf = (org: OrgView | null, userId: string) => personName(org?.members.find((m) => m.userId === userId)?.email);

function Page(props: { kind: Kind; orgId: string; title: string; back?: { to: string; label: string }; children: React.ReactNode }) {
  const back = props.back ?? (props.kind === "familia" ? { to: "/familia/administrar", label: "Familia" } : { to: `/console/${encodeURIComponent(props.orgId)}/bovedas`, label: "Consola" });
  return (
    <PageLayout>
      <section className="pw-list" aria-label={props.title}>
        <PageHead title={props.title} back={back} />
        {props.children}
      </section>
    </PageLayout>
  );
}

const kindOf = (k: string | undefined): Kind => (k === "equipo" ? "equipo" : "familia");

export function SharedPasswordsPage() {
  const params = useParams();
  const kind = kindOf(params.kind);
  const orgId = params.orgId ?? "";
  const [search] = useSearchParams();
  const space = useSpace();
  const { userId } = useSession();
  const org = useOrg(kind, orgId);
  const data = useListData(space);
  const manager = usePasswordsVaultSpace(space, data);
  const vaults = useMemo(() => space.listVaults().filter((v) => v.orgId === orgId && !v.restricted), [space, orgId, data]);
  const chosen = search.get("boveda");
  const shown = chosen && vaults.some((v) => v.vaultId === chosen) ? vaults.filter((v) => v.vaultId === chosen) : vaults;
  if (org.loading && !org.data) {
    return (
      <Page kind={kind} orgId={orgId} title={SHARED_TEXTS.title}>
        <Skeleton rows={3} />
      </Page>
    );
  }
  if (!org.data) {
    return (
      <Page kind={kind} orgId={orgId} title={SHARED_TEXTS.title}>
        <ErrorState text={spaceErrorText(org.error)} onRetry={() => void org.reload()} />
      </Page>
    );
  }
  const admin = isOrgAdmin(org.data, userId);
  return (
    <Page kind={kind} orgId={orgId} title={SHARED_TEXTS.title}>
      <p>{kind === "familia" ? "Bóvedas de contraseñas de tu familia." : "Bóvedas de contraseñas de tu equipo."}</p>
      <p className="pw-hint">Cada persona necesita Contraseñas activado para recibir la llave.</p>
      {shown.length === 0 ? (
        <EmptyState icon="key" title={kind === "familia" ? "Aún no hay bóvedas de contraseñas en tu familia." : "Aún no hay bóvedas de contraseñas en este equipo."} />
      ) : (
        shown.map((v) => <VaultPanel key={v.vaultId} kind={kind} org={org.data!} vault={v} space={space} manager={manager} self={userId} data={data.rows} />)
      )}
      {admin ? <NewVault kind={kind} orgId={orgId} space={space} /> : null}
    </Page>
  );
}

function NewVault(props: { kind: Kind; orgId: string; space: PasswordsSpace }) {
  const [name, setName] = useState("");
  const [verify, setVerify] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim()) return setError("Escribe un nombre para la bóveda.");
    setBusy(true);
    setError(null);
    try {
      await props.space.createSharedVault({ type: props.kind === "familia" ? "family" : "team", orgId: props.orgId, nameBlobItem: name.trim(), requireVerifiedMembers: verify });
      setName("");
    } catch (err) {
      setError(spaceErrorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Nueva bóveda de contraseñas" className="pw-shared">
      <form className="pw-share" onSubmit={(e) => void create(e)}>
        <p className="pw-hint">Solo guarda contraseñas: los códigos siguen en sus propias bóvedas.</p>
        <TextField label="Nombre" value={name} placeholder={props.kind === "familia" ? "Streaming de la casa" : "Accesos del cliente"} maxLength={80} error={error ?? undefined} onChange={(e) => setName(e.target.value)} />
        <Checkbox label="Pedir comparar el número de seguridad antes de compartir" checked={verify} onChange={setVerify} />
        <Button type="submit" variant="primary" loading={busy}>
          Crear bóveda
        </Button>
      </form>
    </Card>
  );
}

interface Listed {
  userId: string;
  role: string;
}

interface Outcome {
  text: string;
  tone: NoticeTone;
  compareWith?: string;
  detail?: string;
}

function VaultPanel(props: {
  kind: Kind;
  org: OrgView;
  vault: VaultSummary;
  space: PasswordsSpace;
  manager: VaultSpace;
  self: string | null;
  data: readonly { entry: { vaultId: string; itemId: string; login: Record<string, unknown> } }[];
}) {
  const { kind, org, vault, space, self } = props;
  const navigate = useNavigate();
  const name = vaultLabel(vault);
  const admin = vault.canManage;
  const [members, setMembers] = useState<Listed[] | null>(null);
  const [waiting, setWaiting] = useState<{ userId: string; hasSpace: boolean }[]>([]);
  const [spaces, setSpaces] = useState<Map<string, boolean>>(new Map());
  const [person, setPerson] = useState<string | null>(null);
  const [role, setRole] = useState<Role>("viewer");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [version, setVersion] = useState(0);
  const managed = props.manager.vaults.find((v) => v.vaultId === vault.vaultId) ?? null;

  // The loads that already handed the key to the members who were waiting for it: at most one attempt each.
  const handedOver = useRef(new Set<string>());
  useEffect(() => {
    let live = true;
    const load = async () => {
      const listed = await space.vaultMembers(vault.vaultId).catch(() => null);
      const pending = admin ? await space.pendingMembers(vault.vaultId).catch(() => []) : [];
      if (!live) return [];
      setMembers(listed ? listed.filter((m) => !m.noSpace).map((m) => ({ userId: m.userId, role: m.role })) : null);
      setWaiting(pending.filter((p) => !listed?.some((m) => m.userId === p.userId && !m.noSpace)));
      return pending;
    };
    void (async () => {
      const pending = await load();
      // Someone named for this vault switched Contraseñas on since: an admin's device is the one that can give
      // them the key. Those not verified yet, or failing, simply stay in the waiting rows.
      const attempt = vault.keyEpoch + ":" + version;
      if (!live || !pending.some((p) => p.hasSpace) || handedOver.current.has(attempt)) return;
      handedOver.current.add(attempt);
      const done = await space.completePendingShares(vault.vaultId).catch(() => []);
      if (done.some((d) => d.status === "granted")) await load();
    })();
    return () => {
      live = false;
    };
  }, [space, vault.vaultId, vault.keyEpoch, admin, version]);

  const candidates = useMemo(
    () => (admin && members ? org.members.filter((m: OrgMemberView) => m.status === "active" && m.userId !== self && !members.some((x) => x.userId === m.userId)) : []),
    [admin, members, org.members, self],
  );
  useEffect(() => {
    let live = true;
    void Promise.all(candidates.map(async (m) => [m.userId, !(await space.memberSpaceIdentity(org.orgId, m.userId).catch(() => ({ pending: true }))).pending] as const)).then((pairs) => {
      if (live) setSpaces(new Map(pairs));
    });
    return () => {
      live = false;
    };
  }, [space, org.orgId, candidates]);

  const verifyPath = (userId: string) => urls.sharedPasswordsVerify(kind, org.orgId, userId);
  const give = async () => {
    if (!person) return;
    const who = nameOf(org, person);
    setBusy(true);
    setOutcome(null);
    try {
      await space.shareVault(vault.vaultId, person, role);
      setOutcome({ text: SHARED_TEXTS.granted(who), tone: "success" });
      setPerson(null);
      setVersion((n) => n + 1);
    } catch (e) {
      const said = sharingError(e);
      setOutcome({ text: said.text, tone: said.tone, ...(said.compare ? { compareWith: person } : {}) });
    } finally {
      setBusy(false);
    }
  };
  const remove = async (userId: string) => {
    const who = nameOf(org, userId);
    setBusy(true);
    setOutcome(null);
    try {
      const done = await space.removeMember(vault.vaultId, userId);
      setOutcome(done.exposed ? { text: SHARED_TEXTS.exposed(who), tone: "warning", detail: SHARED_TEXTS.exposedText } : { text: who + " ya no tiene acceso · llave nueva lista", tone: "success" });
      setVersion((n) => n + 1);
    } catch (e) {
      setOutcome({ ...sharingError(e, who) });
    } finally {
      setBusy(false);
      setRemoving(null);
    }
  };

  // Someone left the organisation and the vault still has the key they held: an admin changes it here.
  const changeKey = async () => {
    setBusy(true);
    setOutcome(null);
    const since = space.now();
    try {
      await space.rotateSharedVault(vault.vaultId);
      const left = (await space.exposedPasswords(vault.vaultId).catch(() => [])).find((r) => Date.parse(r.removedAt) >= since);
      setOutcome(left ? { text: SHARED_TEXTS.exposed(nameOf(org, left.userId)), tone: "warning", detail: SHARED_TEXTS.exposedText } : { text: SHARED_TEXTS.keyReady, tone: "success" });
      setVersion((n) => n + 1);
    } catch (e) {
      setOutcome({ ...sharingError(e) });
    } finally {
      setBusy(false);
    }
  };

  const manifest = vault.manifestStatus;
  const logins = props.data.filter((r) => r.entry.vaultId === vault.vaultId);
  return (
    <Card title={name} className="pw-shared">
      {manifest === "invalid" ? <NoticeBox tone="danger">{SHARED_TEXTS.invalidList}</NoticeBox> : null}
      {manifest === "unverified" ? <NoticeBox tone="warning">{admin ? SHARED_TEXTS.unsignedAdmin : SHARED_TEXTS.unsignedMember}</NoticeBox> : null}
      {vault.rotationRequired ? (
        <NoticeBox
          tone="warning"
          actions={
            admin ? (
              <Button size="sm" variant="primary" loading={busy} onClick={() => void changeKey()}>
                {SHARED_TEXTS.changeKey}
              </Button>
            ) : undefined
          }
        >
          {SHARED_TEXTS.rotationMissing}
        </NoticeBox>
      ) : null}
      {outcome ? (
        <NoticeBox tone={outcome.tone} title={outcome.detail ? outcome.text : undefined} actions={outcome.compareWith ? <Link className="mv-link" to={verifyPath(outcome.compareWith)}>Comparar número de seguridad</Link> : undefined}>
          {outcome.detail ?? outcome.text}
        </NoticeBox>
      ) : null}
      {members === null ? (
        <Skeleton rows={2} />
      ) : (
        <List label={"Personas con acceso a " + name}>
          {members.map((m) => {
            const mine = m.userId === self;
            const who = mine ? SHARED_TEXTS.you : nameOf(org, m.userId);
            return (
              <ListRow
                key={m.userId}
                title={who}
                subtitle={SHARED_TEXTS.roleHints[m.role]}
                trailing={
                  <>
                    <Badge>{SHARED_TEXTS.roles[m.role] ?? m.role}</Badge>
                    {admin && !mine && m.role !== "owner" ? (
                      <Button size="sm" variant="danger-secondary" disabled={busy} onClick={() => setRemoving(m.userId)} aria-label={"Quitar y cambiar llave: " + who}>
                        Quitar y cambiar llave
                      </Button>
                    ) : null}
                    {!mine ? (
                      <Button size="sm" variant="ghost" onClick={() => navigate(verifyPath(m.userId))}>
                        {SHARED_TEXTS.safetyTitle}
                      </Button>
                    ) : null}
                  </>
                }
              />
            );
          })}
          {waiting.map((p) => (
            <ListRow key={p.userId} title={nameOf(org, p.userId)} subtitle={p.hasSpace ? SHARED_TEXTS.ready : SHARED_TEXTS.pendingMember} trailing={<Badge tone={p.hasSpace ? "accent" : "warning"}>{p.hasSpace ? SHARED_TEXTS.ready : SHARED_TEXTS.withoutSpace}</Badge>} />
          ))}
        </List>
      )}
      {admin ? (
        <div className="pw-share">
          <Select
            label="Dar acceso a"
            value={person}
            placeholder="Elige a una persona"
            options={candidates.map((m) => ({ value: m.userId, label: personName(m.email), hint: spaces.get(m.userId) === false ? SHARED_TEXTS.pendingMember : SHARED_TEXTS.ready }))}
            onChange={setPerson}
          />
          <Select<Role>
            label="Permiso"
            value={role}
            options={(["viewer", "manager", "admin"] as const).map((r) => ({ value: r, label: SHARED_TEXTS.roles[r]!, hint: SHARED_TEXTS.roleHints[r] }))}
            onChange={setRole}
          />
          <Button variant="primary" disabled={!person || busy} loading={busy} onClick={() => void give()}>
            Dar acceso
          </Button>
        </div>
      ) : null}
      <List label={"Contraseñas de " + name}>
        {logins.map((r) => (
          <ListRow key={r.entry.itemId} title={loginName(r.entry.login)} to={urls.login(r.entry.vaultId, r.entry.itemId)} />
        ))}
      </List>
      {admin && managed ? (
        <div className="mv-row-actions">
          <Button variant="danger-secondary" onClick={() => setDeleting(true)} aria-label={"Eliminar bóveda " + name}>
            Eliminar bóveda
          </Button>
        </div>
      ) : null}
      {deleting && managed ? <VaultDeleteDialog space={props.manager} vault={managed} onClose={() => setDeleting(false)} /> : null}
      <ConfirmDialog
        open={removing !== null}
        danger
        title={"¿Quitar a " + (removing ? nameOf(org, removing) : "") + " de «" + name + "»?"}
        description="La bóveda recibe una llave nueva en este dispositivo. Lo que ya vio no se puede borrar de su memoria: cambia esas contraseñas en cada sitio."
        confirmLabel="Quitar y cambiar llave"
        busy={busy}
        onConfirm={() => removing && void remove(removing)}
        onCancel={() => setRemoving(null)}
      />
    </Card>
  );
}

// ---- comparing the passwords safety number ----

const publicOf = (userId: string, id: { identityVersion: number; pkX25519: string; pkEd25519: string }): PublicIdentity => ({
  userId,
  identityVersion: id.identityVersion,
  x25519PublicKey: base64urlDecode(id.pkX25519),
  ed25519PublicKey: base64urlDecode(id.pkEd25519),
});

export function SharedVerifyPage() {
  const params = useParams();
  const kind = kindOf(params.kind);
  const orgId = params.orgId ?? "";
  const userId = params.userId ?? "";
  const space = useSpace();
  const org = useOrg(kind, orgId);
  const [member, setMember] = useState<Awaited<ReturnType<PasswordsSpace["memberSpaceIdentity"]>> | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<"match" | "mismatch" | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void space.memberSpaceIdentity(orgId, userId).then(
      (m) => live && setMember(m),
      (e) => live && setFailure(sharingError(e).text),
    );
    return () => {
      live = false;
    };
  }, [space, orgId, userId]);
  const own = useMemo(() => space.ownSpaceIdentity(), [space]);
  const identity = useMemo(() => (member?.identity ? publicOf(userId, member.identity) : null), [member, userId]);
  const name = nameOf(org.data, userId);
  const back = { to: urls.sharedPasswords(kind, orgId), label: SHARED_TEXTS.title };
  const confirm = async () => {
    if (!member?.identity) return;
    setBusy(true);
    setFailure(null);
    try {
      await space.verifyMemberSpace(orgId, userId, member.identity);
      setOutcome("match");
    } catch (e) {
      setFailure(sharingError(e, name).text);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Page kind={kind} orgId={orgId} title={SHARED_TEXTS.safetyTitle} back={back}>
      <p className="pw-hint">{SHARED_TEXTS.safetyText}</p>
      {failure ? <NoticeBox tone="danger">{failure}</NoticeBox> : null}
      {outcome === "mismatch" ? <NoticeBox tone="danger">{SHARED_TEXTS.integrity}</NoticeBox> : null}
      {member === null && !failure ? <Skeleton rows={3} /> : null}
      {member?.pending ? <NoticeBox tone="info">{SHARED_TEXTS.needsSpace(name)}</NoticeBox> : null}
      {outcome === "match" || (member?.state === "verified" && outcome === null) ? (
        <NoticeBox tone="success">{"Verificaste a " + name}</NoticeBox>
      ) : member?.identity ? (
        <>
          {member.state === "changed" ? <NoticeBox tone="danger">{SHARED_TEXTS.keyChanged}</NoticeBox> : null}
          <SafetyCheckPanel person={name} identity={identity} self={own} busy={busy} confirmLabel="Coinciden" onConfirm={() => void confirm()} onMismatch={() => setOutcome("mismatch")} />
        </>
      ) : null}
    </Page>
  );
}
