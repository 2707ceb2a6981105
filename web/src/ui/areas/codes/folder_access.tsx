// Who sees a restricted folder: its members, giving access (after the safety-number step for people
// not verified yet), removing someone with the new key, the vault's admins still without access, and
// lifting the restriction.
import { useEffect, useMemo, useState } from "react";

import type { Client } from "../../../sdk/client";
import type { VaultSummary } from "../../../sdk/codes/vault_service";
import type { VaultRole } from "../../../sdk/crypto";
import { Button, ConfirmDialog, Dialog, NoticeBox, Skeleton, TextField, useToast } from "../../kit";
import { MemberVerificationDialog, type MemberTrust } from "../../trust/member_verification";
import { folderErrorText, folderRoleWord, grantButtonText, grantedText, grantFailureText, UNRESTRICT_ERRORS, unrestrictTexts } from "./folder_texts";
import { identityOf, loadPeople, PeopleChoice, type Person } from "./restrict_dialog";
import { errorCode, vaultLabel } from "./texts";

const FOLDER_READ_FAILED = "No pudimos leer quién puede verla. Inténtalo de nuevo con conexión.";

export interface FolderAccess {
  members: { userId: string; role: string; inheritedAdmin: boolean }[];
  /** The organisation's people with keys, other than the user. */
  people: Person[];
  /** The vault's admins who have not received the folder's key yet. */
  pendingAdmins: string[];
  self: string | null;
}


/** What the people dialog of a restricted folder does, for the space the folder belongs to. */
export interface FolderAccessPort {
  trust: MemberTrust;
  load(): Promise<FolderAccess>;
  grant(person: Person, role: VaultRole): Promise<unknown>;
  /** Removes the member, then gives the folder a new key. */
  remove(userId: string): Promise<unknown>;
  grantAdmin(userId: string): Promise<unknown>;
  /** The removal question's warning: what the removed person may have copied. */
  removalWarning: string;
}

/** The safety-number step, then the given grant; unverified people are asked one after the other. */
function useVerifyThen(trust: MemberTrust) {
  const [queue, setQueue] = useState<{ people: Person[]; then: () => void } | null>(null);
  const current = queue?.people[0];
  const dialog = current ? (
    <MemberVerificationDialog
      open
      firstName={current.name}
      identity={identityOf(current.member)}
      trust={trust}
      confirmLabel="Coinciden"
      onVerified={() => {
        const rest = queue!.people.slice(1);
        if (rest.length === 0) {
          setQueue(null);
          queue!.then();
        } else setQueue({ ...queue!, people: rest });
      }}
      onClose={() => setQueue((q) => (q && q.people[0] === current ? null : q))}
    />
  ) : null;
  const run = (unverified: Person[], then: () => void) => {
    if (unverified.length) setQueue({ people: unverified, then });
    else then();
  };
  return { dialog, run, verifying: current !== undefined };
}

/** "Verificar" for an admin of the vault without the folder's key: the step, then the admin's grant. */
function useAdminGrant(trust: MemberTrust, onGranted: (userId: string) => void) {
  const toast = useToast();
  const verify = useVerifyThen(trust);
  const start = (person: Person, grant: () => Promise<unknown>) =>
    verify.run([person], () => {
      grant().then(
        () => {
          toast.show(`${person.name} ya puede ver la carpeta`, { icon: "check" });
          onGranted(person.member.userId);
        },
        (e) => toast.show(grantFailureText(person.name, errorCode(e) ?? undefined), { icon: "alert-circle" }),
      );
    });
  return { start, dialog: verify.dialog };
}

export function useAdminAccessVerifier(client: Client, onGranted: (userId: string) => void) {
  const admin = useAdminGrant(client.trust, onGranted);
  return { start: (folderVaultId: string, person: Person) => admin.start(person, () => client.vaults.grantAdminAccess(folderVaultId, person.member.userId)), dialog: admin.dialog };
}

function codesFolderPort(client: Client, folder: VaultSummary, parent: VaultSummary): FolderAccessPort {
  return {
    trust: client.trust,
    async load() {
      const [members, people, pending, self] = await Promise.all([
        client.vaults.restrictedFolderMembers(folder.vaultId),
        loadPeople(client, parent, folder.vaultId),
        client.vaults.pendingAdminGrants({ parentVaultId: parent.vaultId }),
        client.trust.self(),
      ]);
      return { members, people, pendingAdmins: pending.filter((g) => g.folderVaultId === folder.vaultId).map((g) => g.userId), self: self?.userId ?? null };
    },
    grant: (p, role) => client.vaults.grantFolderAccess(folder.vaultId, p.member, role),
    remove: (userId) => client.vaults.removeFolderMember(folder.vaultId, userId),
    grantAdmin: (userId) => client.vaults.grantAdminAccess(folder.vaultId, userId),
    removalWarning: "Dejará de verla y la carpeta tendrá llave nueva. Lo que ya vio pudo copiarlo: si importa, cambia esos códigos en cada servicio.",
  };
}

export function FolderMembersDialog(props: { client: Client; folder: VaultSummary; parent: VaultSummary; onClose: () => void; onChanged: () => void }) {
  const { client, folder, parent } = props;
  const port = useMemo(() => codesFolderPort(client, folder, parent), [client, folder, parent]);
  return <FolderAccessDialog port={port} name={vaultLabel(folder)} administers={!folder.blocked && (folder.role === "owner" || folder.role === "admin")} onClose={props.onClose} onChanged={props.onChanged} />;
}

const NOT_VERIFIED = new Set(["MEMBER_NOT_VERIFIED", "IDENTITY_NOT_VERIFIED"]);

/** Who sees a restricted folder, with giving and removing access when the user administers it. */
export function FolderAccessDialog(props: { port: FolderAccessPort; name: string; administers: boolean; onClose: () => void; onChanged: () => void }) {
  const { port, name, administers } = props;
  const toast = useToast();
  const [access, setAccess] = useState<FolderAccess | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [chosen, setChosen] = useState<Map<string, VaultRole>>(new Map());
  const [removing, setRemoving] = useState<{ userId: string; name: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const verify = useVerifyThen(port.trust);
  const reload = () => {
    setRound((n) => n + 1);
    props.onChanged();
  };
  const admin = useAdminGrant(port.trust, reload);

  useEffect(() => {
    let live = true;
    setLoadError(false);
    port.load().then(
      (a) => live && setAccess(a),
      () => live && setLoadError(true),
    );
    return () => {
      live = false;
    };
  }, [port, round]);

  const nameOf = (userId: string) => (userId === access?.self ? "Tú" : (access?.people.find((p) => p.member.userId === userId)?.name ?? userId.slice(0, 8)));
  const memberIds = new Set(access?.members.map((m) => m.userId) ?? []);
  const outside = (access?.people ?? []).filter((p) => !memberIds.has(p.member.userId) && !access?.pendingAdmins.includes(p.member.userId));
  const picked = outside.filter((p) => chosen.has(p.member.userId));

  const grant = async () => {
    setBusy(true);
    setError(null);
    let granted = 0;
    try {
      for (const p of picked) {
        await port.grant(p, chosen.get(p.member.userId)!);
        granted++;
      }
      toast.show(grantedText(granted), { icon: "check" });
      setChosen(new Map());
    } catch (e) {
      if (granted) toast.show(grantedText(granted), { icon: "check" });
      setError(folderErrorText(e));
    } finally {
      setBusy(false);
      if (granted) reload();
    }
  };

  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    setError(null);
    try {
      await port.remove(removing.userId);
      toast.show(`Se quitó a ${removing.name} · la carpeta tiene llave nueva`, { icon: "check" });
      setRemoving(null);
      reload();
    } catch (e) {
      setError(
        NOT_VERIFIED.has(errorCode(e) ?? "")
          ? "Ya no tiene acceso, pero falta cambiar la llave: compara el número de seguridad de las demás personas de la carpeta e inténtalo de nuevo."
          : folderErrorText(e),
      );
      setRemoving(null);
      reload();
    } finally {
      setBusy(false);
    }
  };

  // The step and the removal's question open above this dialog, which keeps its place and focus.
  return (
    <>
      <Dialog open onClose={props.onClose} closable={!busy} size="md" title={`Quién puede ver «${name}»`} footer={<Button onClick={props.onClose}>Listo</Button>}>
        {loadError ? <NoticeBox tone="danger">{FOLDER_READ_FAILED}</NoticeBox> : null}
        {access === null && !loadError ? <Skeleton rows={3} /> : null}
        {access ? (
          <>
            <h3 className="cd-subtitle">Personas con acceso</h3>
            <ul className="cd-people" aria-label="Personas con acceso">
              {access.members.map((m) => {
                const fixed = m.role === "owner" || m.inheritedAdmin;
                return (
                  <li key={m.userId} className="cd-people__row">
                    <span>{nameOf(m.userId)}</span>
                    <span className="cd-hint">{folderRoleWord(m)}</span>
                    {fixed ? (
                      <span className="cd-hint">Fijo</span>
                    ) : administers && m.userId !== access.self ? (
                      <Button variant="ghost" size="sm" onClick={() => setRemoving({ userId: m.userId, name: nameOf(m.userId) })} aria-label={`Quitar a ${nameOf(m.userId)}`}>
                        Quitar
                      </Button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
            <p className="cd-hint">Quien la creó y los administradores no se pueden quitar.</p>
            {access.pendingAdmins.length ? (
              <>
                <h3 className="cd-subtitle">Personas sin acceso</h3>
                <ul className="cd-people" aria-label="Personas sin acceso">
                  {access.pendingAdmins.map((id) => {
                    const person = access.people.find((p) => p.member.userId === id);
                    return (
                      <li key={id} className="cd-people__row">
                        <span>{nameOf(id)}</span>
                        {person && administers ? (
                          <Button variant="secondary" size="sm" onClick={() => admin.start(person, () => port.grantAdmin(person.member.userId))} aria-label={`Verificar a ${person.name}`}>
                            Verificar
                          </Button>
                        ) : null}
                      </li>
                    );
                  })}
                </ul>
                <p className="cd-hint">Hasta que le des acceso, lo que guardes en esta carpeta solo lo verán quienes ya la tienen.</p>
              </>
            ) : null}
            {administers ? (
              <>
                <h3 className="cd-subtitle">Dar acceso</h3>
                {outside.length === 0 ? <p className="cd-hint">Todas las personas con llave ya pueden verla.</p> : null}
                <PeopleChoice label="Dar acceso" people={outside} chosen={chosen} onChange={setChosen} unverified={(p) => !p.verified} />
                {picked.length ? (
                  <Button
                    variant="primary"
                    loading={busy}
                    onClick={() =>
                      verify.run(
                        picked.filter((p) => !p.verified),
                        () => void grant(),
                      )
                    }
                  >
                    {grantButtonText(picked.length)}
                  </Button>
                ) : null}
              </>
            ) : null}
          </>
        ) : null}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </Dialog>
      {verify.dialog}
      {admin.dialog}
      <ConfirmDialog
        open={removing !== null}
        title={removing ? `¿Quitar a ${removing.name} de «${name}»?` : ""}
        description={port.removalWarning}
        confirmLabel="Quitar acceso"
        danger
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setRemoving(null)}
      />
    </>
  );
}

export function UnrestrictDialog(props: { client: Client; folder: VaultSummary; parent: VaultSummary; codes: number; onDone: (parentVaultId: string | null) => void; onClose: () => void }) {
  const { client, folder, parent } = props;
  const toast = useToast();
  const name = vaultLabel(folder);
  const [counts, setCounts] = useState<{ now: number; after: number; losing: number } | null>(null);
  const [understood, setUnderstood] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([client.vaults.restrictedFolderMembers(folder.vaultId), client.vaults.manifestMembers(parent.vaultId)]).then(
      ([inFolder, inParent]) => {
        const parentIds = new Set(inParent.map((m) => m.userId));
        if (live) setCounts({ now: inFolder.length, after: parentIds.size, losing: inFolder.filter((m) => !parentIds.has(m.userId)).length });
      },
      () => live && setError(FOLDER_READ_FAILED),
    );
    return () => {
      live = false;
    };
  }, [client, folder, parent]);

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await client.vaults.unrestrictFolder(folder.vaultId, { confirmation: typed });
      toast.show(
        r.leftoverVaultId ? `«${name}» ya está en la bóveda · la carpeta restringida quedó vacía: elimínala desde Ajustes › Datos y bóvedas` : `«${name}» ya no está restringida`,
        { icon: r.leftoverVaultId ? "alert-circle" : "check" },
      );
      props.onDone(r.parentVaultId);
    } catch (e) {
      const code = errorCode(e);
      setError((code && UNRESTRICT_ERRORS[code]) || folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!busy}
      title={`¿Quitar la restricción de «${name}»?`}
      onSubmit={understood ? () => void run() : () => setUnderstood(true)}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          {understood ? (
            <Button type="submit" variant="danger" loading={busy} loadingLabel={props.codes ? `Copiando ${props.codes} códigos a la bóveda…` : "Quitando restricción"} disabled={!typed.trim()}>
              Quitar restricción
            </Button>
          ) : (
            <Button type="submit" variant="primary" disabled={counts === null}>
              Entiendo
            </Button>
          )}
        </>
      }
    >
      {counts ? unrestrictTexts({ vault: vaultLabel(parent), codes: props.codes, ...counts }).map((line) => <p key={line}>{line}</p>) : error ? null : <Skeleton rows={2} />}
      {understood ? (
        <TextField label="Escribe el nombre de la carpeta para confirmar" value={typed} autoFocus onChange={(e) => setTyped(e.target.value)} />
      ) : (
        <p className="cd-hint">Se puede volver a restringir después.</p>
      )}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

/** The admins a new private folder could not be shared with, each with "Verificar" when the step can help. */
export function GrantReportDialog(props: { client: Client; title: string; folderVaultId: string; parent: VaultSummary; failures: { userId: string; code?: string }[]; onClose: () => void; onChanged: () => void }) {
  const [people, setPeople] = useState<Person[]>([]);
  const [granted, setGranted] = useState<Set<string>>(new Set());
  const admin = useAdminAccessVerifier(props.client, (userId) => {
    setGranted((g) => new Set(g).add(userId));
    props.onChanged();
  });
  useEffect(() => {
    let live = true;
    loadPeople(props.client, props.parent, props.folderVaultId).then(
      (p) => live && setPeople(p),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [props.client, props.parent, props.folderVaultId]);
  return (
    <>
      <Dialog open onClose={props.onClose} title={props.title} footer={<Button onClick={props.onClose}>Entendido</Button>}>
        <p>La ven tú y los administradores que recibieron su llave.</p>
        <ul className="cd-people">
          {props.failures
            .filter((f) => !granted.has(f.userId))
            .map((f) => {
              const person = people.find((p) => p.member.userId === f.userId);
              return (
                <li key={f.userId} className="cd-people__row">
                  <span>{grantFailureText(person?.name ?? (f.userId.slice(0, 8) || "una persona"), f.code)}</span>
                  {person && VERIFIABLE.has(f.code ?? "") ? (
                    <Button
                      variant="secondary"
                      size="sm"
                      aria-label={`Verificar a ${person.name}`}
                      onClick={() => admin.start(props.folderVaultId, person)}
                    >
                      Verificar
                    </Button>
                  ) : null}
                </li>
              );
            })}
        </ul>
      </Dialog>
      {admin.dialog}
    </>
  );
}

const VERIFIABLE = new Set(["MEMBER_NOT_VERIFIED", "IDENTITY_NOT_VERIFIED", "KEY_CHANGED"]);
