// Restricted folders of a shared passwords vault: restricting a folder (or making a new restricted one),
// who can see one, and taking the restriction away again.
import { useEffect, useMemo, useState } from "react";

import type { Client } from "../../../sdk/client";
import { base64urlEncode } from "../../../sdk/crypto";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { VaultSummary } from "../../../sdk/passwords/space_content";
import type { FolderMemberChoice } from "../../../sdk/passwords/space_folders";
import { Button, Checkbox, Dialog, NoticeBox, ProgressBar, Select, Skeleton, TextField, useToast } from "../../kit";
import { errorCode } from "../../errors";
import { useClient, useSession } from "../../shell/providers";
import { FolderAccessDialog, type FolderAccessPort } from "../codes/folder_access";
import { UNRESTRICT_ERRORS as CODES_UNRESTRICT_ERRORS, unrestrictTexts } from "../codes/folder_texts";
import { identityOf, personName, type Person as OrgPerson } from "../codes/restrict_dialog";
import { MemberVerificationDialog } from "../../trust/member_verification";

type Role = FolderMemberChoice["role"];

const ROLE_CHOICES: { value: Role; label: string }[] = [
  { value: "viewer", label: "Solo ver" },
  { value: "manager", label: "Editar" },
  { value: "admin", label: "Administrar" },
];


export const ACCESS_TEXTS = {
  restrict: "Restringir acceso…",
  newRestricted: "Nueva carpeta restringida",
  whoSees: "Quién puede verla",
  unrestrict: "Quitar restricción",
  createTitle: "Crear carpeta restringida",
  key: "La carpeta tendrá su propia llave: quien no esté en la lista nunca la recibe.",
  owners: " Los dueños del equipo siempre tienen acceso.",
  moves: " Sus contraseñas y subcarpetas se mueven cifradas con la llave nueva; si algo falla, no se mueve nada.",
  unrestricting: "Quitando restricción",
  again: "Se puede volver a restringir después.",
  readFailed: "No pudimos leer quién puede verla. Inténtalo de nuevo con conexión.",
  verifyNew: "Verificar a una persona nueva",
  unverified: "Aún sin verificar",
} as const;

const RESTRICT_ERRORS: Readonly<Record<string, string>> = {
  MOVE_INCOMPLETE: "No pudimos copiar todo a la carpeta restringida. No se movió ni se borró nada: inténtalo de nuevo con conexión.",
  ROLE: "Solo quien administra la bóveda puede restringir carpetas.",
  INVALID_INPUT: "Revisa el nombre y las personas: solo puedes elegir miembros de esta familia o equipo.",
  IDENTITY_NOT_VERIFIED: "Compara el número de seguridad de las personas nuevas antes de crear la carpeta.",
};
const RESTRICT_FAILED = "No pudimos crear la carpeta restringida. Inténtalo de nuevo.";

const UNRESTRICT_ERRORS: Readonly<Record<string, string>> = { ...CODES_UNRESTRICT_ERRORS, NETWORK: "Necesitas conexión para hacerlo." };
const UNRESTRICT_FAILED = "No pudimos quitar la restricción. Inténtalo de nuevo.";

export const restrictedText = (name: string) => `Carpeta «${name}» restringida`;
export const restrictedCreatedText = (name: string) => `Carpeta restringida «${name}» creada`;
export const unrestrictedText = (name: string) => `«${name}» ya no está restringida`;

/** The outcome's toast: who could not be added, and whether logins stayed in the original folder. */
export function restrictOutcome(head: string, failedNames: readonly string[], sourceNotDeleted: number): string {
  let text = head;
  if (failedNames.length) text += ` · no pudimos agregar a ${failedNames.join(", ")}: agrégalas en «Personas»`;
  if (sourceNotDeleted > 0) text += " · algunas contraseñas quedaron también en la carpeta original";
  return text;
}

interface Person {
  userId: string;
  name: string;
  role: string;
  /** Not yet in the vault: their passwords key goes to the folder only once compared. */
  newcomer?: { member: OrgPerson["member"]; verified: boolean };
}

/** The space's own identities as the verification dialog asks them. */
function spaceTrust(space: PasswordsSpace, orgId: string): FolderAccessPort["trust"] {
  return {
    self: async () => space.ownSpaceIdentity(),
    status: async (identity) => (identity ? { state: (await space.memberSpaceIdentity(orgId, identity.userId)).state } : { state: "unknown" }),
    verify: async (identity) => space.verifyMemberSpace(orgId, identity.userId, { pkX25519: base64urlEncode(identity.x25519PublicKey), pkEd25519: base64urlEncode(identity.ed25519PublicKey) }),
  };
}

/** The members of a vault, and the organisation's other people with a passwords key, with the names the organisation knows them by. */
function usePeople(space: PasswordsSpace, vault: VaultSummary): { people: Person[] | null; failed: boolean } {
  const client = useClient();
  const self = useSession().userId;
  const [state, setState] = useState<{ people: Person[] | null; failed: boolean }>({ people: null, failed: false });
  useEffect(() => {
    let live = true;
    (async () => {
      const members = await space.vaultMembers(vault.vaultId);
      const names = new Map<string, string>();
      const people: Person[] = [];
      const org = vault.orgId ? await (vault.type === "family" ? client.family : client.teams).get(vault.orgId).catch(() => null) : null;
      for (const m of org?.members ?? []) if (m.email) names.set(m.userId, m.email);
      for (const m of members) if (!m.noSpace) people.push({ userId: m.userId, role: m.role, name: names.get(m.userId) ?? m.userId });
      const inVault = new Set(members.map((m) => m.userId));
      const outside = (org?.members ?? []).filter((m) => m.status === "active" && m.userId !== self && !inVault.has(m.userId));
      const ids = await Promise.all(outside.map((m) => space.memberSpaceIdentity(vault.orgId!, m.userId).catch(() => null)));
      outside.forEach((m, i) => {
        const id = ids[i];
        // Only people who have turned on their passwords space have a key to receive.
        if (id?.identity) {
          people.push({ userId: m.userId, role: "", name: personName(m), newcomer: { member: { userId: m.userId, ...id.identity }, verified: id.state === "verified" || id.codesVerified } });
        }
      });
      return people;
    })().then(
      (people) => live && setState({ people, failed: false }),
      () => live && setState({ people: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [space, client, vault]);
  return state;
}

/** Restricting a folder of a shared vault, or making a new restricted folder in it (`folder` null). */
export function RestrictFolderDialog(props: {
  space: PasswordsSpace;
  vault: VaultSummary;
  folder: { folderId: string; name: string } | null;
  parentFolderId?: string | null;
  onDone: (folderVaultId: string) => void;
  onClose: () => void;
}) {
  const { space, vault, folder } = props;
  const toast = useToast();
  const self = useSession().userId;
  const { people, failed } = usePeople(space, vault);
  const trust = useMemo(() => spaceTrust(space, vault.orgId ?? ""), [space, vault.orgId]);
  const [chosen, setChosen] = useState<Map<string, Role>>(new Map());
  // Newcomers compared in this dialog, and those still to compare before the folder is made.
  const [compared, setCompared] = useState<ReadonlySet<string>>(new Set());
  const [verifying, setVerifying] = useState<Person[]>([]);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const others = (people ?? []).filter((p) => p.userId !== self);

  const unverified = (p: Person) => p.newcomer !== undefined && !p.newcomer.verified && !compared.has(p.userId);

  const run = async (checked: ReadonlySet<string> = compared) => {
    const typed = name.trim();
    if (!folder && (typed.length < 1 || [...typed].length > 64)) {
      setError("El nombre debe tener de 1 a 64 caracteres.");
      return;
    }
    const toCompare = others.filter((p) => chosen.has(p.userId) && p.newcomer && !p.newcomer.verified && !checked.has(p.userId));
    if (toCompare.length) {
      setError(null);
      setVerifying(toCompare);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const members = [...chosen].map(([userId, role]) => ({ userId, role }));
      const r = folder
        ? await space.restrictFolder(vault.vaultId, folder.folderId, { members })
        : await space.createRestrictedFolder(vault.vaultId, { name: typed, parentFolderId: props.parentFolderId ?? null, members });
      const failedNames = r.shares.filter((s) => s.status === "failed").map((s) => others.find((p) => p.userId === s.userId)?.name ?? s.userId);
      toast.show(restrictOutcome(folder ? restrictedText(folder.name) : restrictedCreatedText(typed), failedNames, r.sourceNotDeleted), { icon: "check" });
      props.onDone(r.vaultId);
    } catch (e) {
      setError(RESTRICT_ERRORS[errorCode(e) ?? ""] ?? RESTRICT_FAILED);
    } finally {
      setBusy(false);
    }
  };

  const onCompared = (p: Person) => {
    const next = new Set(compared).add(p.userId);
    setCompared(next);
    const rest = verifying.filter((x) => x.userId !== p.userId);
    setVerifying(rest);
    if (rest.length === 0) void run(next);
  };

  const current = verifying[0];
  if (current?.newcomer) {
    // Numbers that do not match stop everything: closing the comparison makes nothing.
    return (
      <MemberVerificationDialog
        open
        title={ACCESS_TEXTS.verifyNew}
        firstName={current.name}
        identity={identityOf(current.newcomer.member)}
        trust={trust}
        confirmLabel="Coinciden"
        onVerified={() => onCompared(current)}
        onClose={() => setVerifying((v) => (v[0] === current ? [] : v))}
      />
    );
  }

  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!busy}
      size="md"
      title={folder ? `Restringir «${folder.name}»` : ACCESS_TEXTS.createTitle}
      onSubmit={() => void run()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" loading={busy} disabled={people === null && !failed}>
            {folder ? "Restringir" : "Crear carpeta"}
          </Button>
        </>
      }
    >
      <p>
        {ACCESS_TEXTS.key}
        {vault.type === "team" ? ACCESS_TEXTS.owners : ""}
        {folder ? ACCESS_TEXTS.moves : ""}
      </p>
      {!folder ? <TextField label="Nombre" value={name} maxLength={64} data-autofocus="" onChange={(e) => setName(e.target.value)} /> : null}
      <h3 className="pw-subtitle">Personas que la verán</h3>
      {failed ? <NoticeBox tone="danger">{ACCESS_TEXTS.readFailed}</NoticeBox> : null}
      {people === null && !failed ? <Skeleton rows={2} /> : null}
      <ul className="pw-people">
        {others.map((p) => (
          <li key={p.userId} className="pw-people__row">
            <Checkbox
              label={p.name}
              hint={unverified(p) ? ACCESS_TEXTS.unverified : undefined}
              checked={chosen.has(p.userId)}
              onChange={(on) =>
                setChosen((m) => {
                  const next = new Map(m);
                  if (on) next.set(p.userId, "viewer");
                  else next.delete(p.userId);
                  return next;
                })
              }
            />
            {chosen.has(p.userId) ? <Select<Role> label={`Permiso de ${p.name}`} value={chosen.get(p.userId)!} options={ROLE_CHOICES} onChange={(role) => setChosen((m) => new Map(m).set(p.userId, role))} /> : null}
          </li>
        ))}
      </ul>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

/** The people dialog's work on the passwords space: space identities, and their own safety numbers. */
function passwordsFolderPort(space: PasswordsSpace, client: Client, self: string | null, folderVault: VaultSummary, parent: VaultSummary | undefined): FolderAccessPort {
  const orgId = folderVault.orgId ?? "";
  const trust: FolderAccessPort["trust"] = {
    self: async () => space.ownSpaceIdentity(),
    status: async (identity) => (identity ? { state: (await space.memberSpaceIdentity(orgId, identity.userId)).state } : { state: "unknown" }),
    verify: async (identity) => space.verifyMemberSpace(orgId, identity.userId, { pkX25519: base64urlEncode(identity.x25519PublicKey), pkEd25519: base64urlEncode(identity.ed25519PublicKey) }),
  };
  return {
    trust,
    async load() {
      const [members, parentMembers, org, pending] = await Promise.all([
        space.vaultMembers(folderVault.vaultId),
        parent ? space.vaultMembers(parent.vaultId) : [],
        (folderVault.type === "family" ? client.family : client.teams).get(orgId),
        parent ? space.pendingAdminGrants({ parentVaultId: parent.vaultId }) : [],
      ]);
      const parentAdmins = new Set(parentMembers.filter((m) => m.role === "admin" || m.role === "owner").map((m) => m.userId));
      const inFolder = new Set(members.map((m) => m.userId));
      const others = org.members.filter((m) => m.userId !== self && m.status === "active");
      const ids = await Promise.all(others.map((m) => space.memberSpaceIdentity(orgId, m.userId)));
      const people: OrgPerson[] = [];
      others.forEach((m, i) => {
        const id = ids[i]!;
        // Only people who have turned on their passwords space have a key to receive.
        if (id.identity) people.push({ member: { userId: m.userId, ...id.identity }, name: personName(m), inVault: inFolder.has(m.userId), verified: id.state === "verified" || id.codesVerified });
      });
      return {
        members: members.filter((m) => !m.noSpace).map((m) => ({ userId: m.userId, role: m.role, inheritedAdmin: m.role === "admin" && parentAdmins.has(m.userId) })),
        people,
        pendingAdmins: pending.filter((g) => g.folderVaultId === folderVault.vaultId).map((g) => g.userId),
        self,
      };
    },
    grant: (p: OrgPerson, role) => space.shareVault(folderVault.vaultId, p.member.userId, role as Role),
    remove: (userId) => space.removeMember(folderVault.vaultId, userId),
    grantAdmin: (userId) => space.grantAdminAccess(folderVault.vaultId, userId),
    removalWarning: "Dejará de verla y la carpeta tendrá llave nueva. Lo que ya vio pudo copiarlo: si importa, cambia esas contraseñas en cada servicio.",
  };
}

/** Who holds a restricted folder's key; its admins give and remove access here. */
export function FolderPeopleDialog(props: { space: PasswordsSpace; folderVault: VaultSummary; parent: VaultSummary | undefined; onClose: () => void; onChanged: () => void }) {
  const { space, folderVault, parent } = props;
  const client = useClient();
  const self = useSession().userId;
  const port = useMemo(() => passwordsFolderPort(space, client, self, folderVault, parent), [space, client, self, folderVault, parent]);
  const administers = !folderVault.blocked && (folderVault.role === "owner" || folderVault.role === "admin");
  return <FolderAccessDialog port={port} name={folderVault.name ?? "Carpeta"} administers={administers} onClose={props.onClose} onChanged={props.onChanged} />;
}

/** Moving a restricted folder's logins back into its vault, after the user types the folder's name. */
export function UnrestrictDialog(props: { space: PasswordsSpace; folderVault: VaultSummary; parent: VaultSummary | undefined; onDone: () => void; onClose: () => void }) {
  const { space, folderVault } = props;
  const toast = useToast();
  const name = folderVault.name ?? "Carpeta";
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const parentName = props.parent?.name ?? "Personal";
  const now = folderVault.memberCount;
  const after = props.parent?.memberCount ?? null;

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await space.unrestrictFolder(folderVault.vaultId, { confirmation: typed, onProgress: (done, total) => setProgress({ done, total }) });
      toast.show(unrestrictedText(name), { icon: "check" });
      props.onDone();
    } catch (e) {
      setError(UNRESTRICT_ERRORS[errorCode(e) ?? ""] ?? UNRESTRICT_FAILED);
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };

  return (
    <Dialog
      open
      role="alertdialog"
      onClose={props.onClose}
      closable={!busy}
      size="sm"
      title={`¿Quitar la restricción de «${name}»?`}
      onSubmit={() => void run()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="danger" loading={busy} loadingLabel={ACCESS_TEXTS.unrestricting} disabled={typed.trim() === ""}>
            {ACCESS_TEXTS.unrestrict}
          </Button>
        </>
      }
    >
      <p>{`Todas las personas de la bóveda «${parentName}» podrán ver sus contraseñas.`}</p>
      {/* Who sees it now and after: the same sentence as for a codes folder. */}
      {now !== null && after !== null ? <p>{unrestrictTexts({ vault: parentName, codes: 0, now, after, losing: 0 })[1]}</p> : null}
      <p className="pw-hint">{ACCESS_TEXTS.again}</p>
      <TextField label="Escribe el nombre de la carpeta para confirmar" value={typed} autoComplete="off" spellCheck={false} data-autofocus="" onChange={(e) => setTyped(e.target.value)} />
      {progress ? <ProgressBar value={progress.done} max={progress.total} label={`Copiando ${progress.done} de ${progress.total}`} /> : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}
