// Restricting a folder: who will see it, the safety-number step for people not yet verified,
// the move into the folder's own vault and the report of what stayed behind.
import { useEffect, useState } from "react";

import type { Client } from "../../../sdk/client";
import type { VaultSummary } from "../../../sdk/codes/vault_service";
import type { MemberIdentity } from "../../../sdk/codes/vault_context";
import type { VaultRole } from "../../../sdk/crypto";
import type { OrgMemberView } from "../../../sdk/orgs/invitation_service";
import { pinIdentity } from "../../../sdk/trust/pins";
import { Button, Checkbox, Dialog, NoticeBox, Select, Skeleton, useToast } from "../../kit";
import { MemberVerificationDialog } from "../../trust/member_verification";
import { folderErrorText, grantFailureText } from "./folder_texts";
import { errorCode } from "./texts";

const ROLE_CHOICES: { value: VaultRole; label: string }[] = [
  { value: "viewer", label: "Ver y copiar" },
  { value: "manager", label: "Editar" },
  { value: "admin", label: "Administrar" },
];

const RESTRICT_ERRORS: Readonly<Record<string, string>> = {
  MEMBER_NOT_VERIFIED: "Antes de restringirla, comparen el número de seguridad de las personas nuevas.",
  MOVE_INCOMPLETE: "No se movió ni se borró nada: hay cambios sin sincronizar en esta bóveda o una copia no llegó. Revisa tu conexión e inténtalo de nuevo.",
  ROLE: "Solo quien administra la bóveda puede restringir carpetas.",
};

export interface Person {
  member: MemberIdentity;
  name: string;
  inVault: boolean;
  verified: boolean;
}

export const personName = (m: Pick<OrgMemberView, "email" | "userId">) => m.email ?? m.userId;

export const identityOf = (m: MemberIdentity) => pinIdentity(m);

/**
 * The organisation's active members with keys, other than the user, and what this account knows of
 * them; `inVault` says whether each is already a member of `memberOf` (the vault itself by default).
 */
export async function loadPeople(client: Client, vault: Pick<VaultSummary, "type" | "orgId" | "vaultId">, memberOf = vault.vaultId): Promise<Person[]> {
  const service = vault.type === "family" ? client.family : client.teams;
  const org = await service.get(vault.orgId!);
  const self = (await client.trust.self())?.userId;
  const inVault = new Set((await client.vaults.manifestMembers(memberOf)).map((m) => m.userId));
  const out: Person[] = [];
  for (const m of org.members) {
    if (m.userId === self || m.status !== "active" || !m.pkX25519 || !m.pkEd25519) continue;
    const member: MemberIdentity = { userId: m.userId, identityVersion: m.identityVersion ?? 1, pkX25519: m.pkX25519, pkEd25519: m.pkEd25519 };
    const state = await client.trust.state(identityOf(member));
    out.push({ member, name: personName(m), inVault: inVault.has(m.userId), verified: state === "verified" });
  }
  return out;
}

type Outcome = { moved: number; sourceNotDeleted: number; failed: { userId: string; code?: string }[]; vaultId: string };

export function RestrictDialog(props: { client: Client; vault: VaultSummary; folderId: string; folderName: string; onDone: (folderVaultId: string | null) => void; onClose: () => void }) {
  const { client } = props;
  const toast = useToast();
  const [people, setPeople] = useState<Person[] | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [chosen, setChosen] = useState<Map<string, VaultRole>>(new Map());
  const [verifying, setVerifying] = useState<Person[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  useEffect(() => {
    let live = true;
    loadPeople(client, props.vault).then(
      (p) => live && setPeople(p),
      () => live && setLoadError(true),
    );
    return () => {
      live = false;
    };
  }, [client, props.vault]);

  const picked = (people ?? []).filter((p) => chosen.has(p.member.userId));
  const needsCheck = picked.filter((p) => !p.inVault && !p.verified);

  const restrict = async () => {
    setBusy(true);
    setError(null);
    try {
      const members = picked.map((p) => ({ ...p.member, role: chosen.get(p.member.userId)! }));
      const r = await client.vaults.restrictFolder(props.vault.vaultId, props.folderId, { members });
      const failed = r.shares.filter((s) => s.status === "failed");
      if (r.sourceNotDeleted > 0 || failed.length > 0) {
        setOutcome({ moved: r.moved, sourceNotDeleted: r.sourceNotDeleted, failed, vaultId: r.vaultId });
      } else {
        toast.show(`«${props.folderName}» ahora es una carpeta restringida`, { icon: "check" });
        props.onDone(r.vaultId);
      }
    } catch (e) {
      const code = errorCode(e);
      if (code === "MEMBER_NOT_VERIFIED") {
        const ids = ((e as { details?: { userIds?: string[] } }).details?.userIds ?? []) as string[];
        setVerifying(picked.filter((p) => ids.includes(p.member.userId)));
      }
      setError((code && RESTRICT_ERRORS[code]) || folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const start = () => {
    if (needsCheck.length) setVerifying(needsCheck);
    else void restrict();
  };

  const onVerified = (p: Person) => {
    setPeople((list) => list?.map((x) => (x.member.userId === p.member.userId ? { ...x, verified: true } : x)) ?? null);
    const rest = verifying.filter((x) => x.member.userId !== p.member.userId);
    setVerifying(rest);
    if (rest.length === 0) void restrict();
  };

  if (outcome) {
    return (
      <Dialog open onClose={() => props.onDone(outcome.vaultId)} title={`«${props.folderName}» ahora es una carpeta restringida`} footer={<Button onClick={() => props.onDone(outcome.vaultId)}>Entendido</Button>}>
        {outcome.sourceNotDeleted > 0 ? (
          <NoticeBox tone="warning">
            {outcome.sourceNotDeleted === 1
              ? "1 elemento quedó también en la carpeta original (no se pudo borrar allí). Revísalo y bórralo cuando confirmes que está en la carpeta restringida."
              : `${outcome.sourceNotDeleted} elementos quedaron también en la carpeta original (no se pudieron borrar allí). Revísalos y bórralos cuando confirmes que están en la carpeta restringida.`}
          </NoticeBox>
        ) : null}
        {outcome.failed.length ? (
          <ul>
            {outcome.failed.map((f) => (
              <li key={f.userId}>{grantFailureText(people?.find((p) => p.member.userId === f.userId)?.name ?? "una persona", f.code)}</li>
            ))}
          </ul>
        ) : null}
      </Dialog>
    );
  }

  const current = verifying[0];
  return (
    <>
      <Dialog
        open={!current}
        onClose={props.onClose}
        closable={!busy}
        size="md"
        title={`Restringir acceso a «${props.folderName}»`}
        footer={
          <>
            <Button variant="secondary" onClick={props.onClose} disabled={busy}>
              Cancelar
            </Button>
            <Button variant="primary" onClick={start} loading={busy} loadingLabel="Copiando los códigos a la carpeta restringida…" disabled={people === null}>
              Restringir
            </Button>
          </>
        }
      >
        <p>La carpeta tendrá su propia llave. La verán tú, los administradores de la bóveda y las personas que elijas aquí.</p>
        <h3 className="cd-subtitle">Personas que la verán</h3>
        {loadError ? <NoticeBox tone="danger">No pudimos leer quién puede verla. Inténtalo de nuevo con conexión.</NoticeBox> : null}
        {people === null && !loadError ? <Skeleton rows={2} /> : null}
        {people?.length === 0 ? <p className="cd-hint">Todas las personas con llave ya pueden verla.</p> : null}
        <PeopleChoice people={people ?? []} chosen={chosen} onChange={setChosen} unverified={(p) => !p.inVault && !p.verified} />
        {needsCheck.length ? (
          <p className="cd-hint">
            {`Antes de crearla, comprobarán el número de seguridad de ${needsCheck.map((p) => p.name).join(", ")} (el mismo paso de «Verificar a una persona»)`}
          </p>
        ) : null}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </Dialog>
      {current ? (
        <MemberVerificationDialog
          open
          firstName={current.name}
          identity={identityOf(current.member)}
          trust={client.trust}
          confirmLabel="Coinciden"
          onVerified={() => onVerified(current)}
          onClose={() => setVerifying((v) => (v[0] === current ? v.slice(1) : v))}
        />
      ) : null}
    </>
  );
}

/** People to choose, each with the role they get; `unverified` marks those still to be verified. */
export function PeopleChoice(props: { people: Person[]; chosen: ReadonlyMap<string, VaultRole>; onChange: (next: Map<string, VaultRole>) => void; unverified: (p: Person) => boolean; label?: string }) {
  const { chosen } = props;
  return (
    <ul className="cd-people" aria-label={props.label}>
      {props.people.map((p) => (
        <li key={p.member.userId} className="cd-people__row">
          <Checkbox
            label={p.name}
            hint={props.unverified(p) ? "Aún sin verificar" : undefined}
            checked={chosen.has(p.member.userId)}
            onChange={(on) => {
              const next = new Map(chosen);
              if (on) next.set(p.member.userId, "viewer");
              else next.delete(p.member.userId);
              props.onChange(next);
            }}
          />
          {chosen.has(p.member.userId) ? (
            <Select<VaultRole> label={`Permiso de ${p.name}`} value={chosen.get(p.member.userId)!} options={ROLE_CHOICES} onChange={(role) => props.onChange(new Map(chosen).set(p.member.userId, role))} />
          ) : null}
        </li>
      ))}
    </ul>
  );
}
