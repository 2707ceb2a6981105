// The vault manager both spaces show: every vault with its type, people and items; signing
// everything, renaming and deleting it (its items moved to another vault first, or deleted too);
// a new shared vault inside an organisation the user administers. Each space brings its own calls
// and nouns.
import "./vault_manager.css";

import { useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";

import type { Client } from "../../sdk/client";
import { errorCode } from "../errors";
import { Badge, Button, Card, ConfirmDialog, Dialog, NoticeBox, RadioCard, Select, TextField, Toggle, useToast } from "../kit";

/** What the manager reads of a vault, in either space. */
export interface ManagedVault {
  vaultId: string;
  type: string;
  role: string;
  name: string | null;
  blocked: boolean;
  restricted: boolean;
  parentVaultId: string | null;
  safeForTravel: boolean;
  memberCount: number | null;
}

export interface OrgChoice {
  orgId: string;
  name: string;
  kind: "team" | "family";
}

export interface VaultSpace {
  vaults: readonly ManagedVault[];
  count(vaultId: string): number;
  /** The items' noun: one and many ("código", "códigos"), and moved ("código movido", "códigos movidos"). */
  noun: readonly [string, string];
  moved: readonly [string, string];
  label(v: ManagedVault): string;
  membersPath(v: ManagedVault): string | null;
  signAll(vaultId: string): Promise<{ signed: number; failed: number }>;
  rename(vaultId: string, name: string): Promise<void>;
  remove(vaultId: string, confirmation: string, moveTo: string | null): Promise<{ moved: number }>;
  /** Organisations a new vault may go into. */
  orgKinds: readonly ("team" | "family")[];
  createVault(org: OrgChoice, name: string, requireVerifiedMembers: boolean): Promise<void>;
  /** The line shown when there is no organisation to create a vault in. */
  noOrgText: string;
  reload(): void;
}

const TYPE_LABEL: Record<string, string> = { personal: "Personal", family: "Familia", team: "Equipo" };

const isAdmin = (v: ManagedVault) => !v.blocked && (v.role === "owner" || v.role === "admin");
const isFolder = (v: ManagedVault) => v.restricted || v.parentVaultId !== null;
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** Why a vault cannot be deleted, or null when it can. */
export function deleteRefusal(v: ManagedVault, primaryFamilyVault: boolean, noun = "códigos"): string | null {
  if (v.type === "personal") return `Tu bóveda personal no se puede eliminar: es la base de tu cuenta (kit de recuperación y cupo gratis). Puedes vaciarla borrando sus ${noun}.`;
  if (primaryFamilyVault) return "Es la bóveda principal de tu familia: se elimina junto con la familia.";
  if (!isAdmin(v)) return "Solo quien es propietario o admin de la bóveda puede eliminarla.";
  return null;
}

const DELETE_ERRORS: Readonly<Record<string, string>> = {
  CONFIRMATION_MISMATCH: "El nombre no coincide.",
  PERSONAL_VAULT: "La bóveda personal no se puede eliminar ni renombrar.",
  PRIMARY_VAULT: "Es la bóveda principal de tu familia: se elimina junto con la familia.",
  ROLE: "Necesitas ser propietario o admin de la bóveda.",
  VAULT_NAME_INVALID: "El nombre debe tener entre 1 y 64 caracteres.",
  ROTATION_IN_PROGRESS: "Termina primero el cambio de llave de la bóveda.",
  LOCKED: "Desbloquea primero.",
  NETWORK: "Necesitas conexión para hacerlo.",
};

function deleteErrorText(e: unknown): string {
  const code = errorCode(e);
  if (code === "MOVE_INCOMPLETE") {
    const copied = Number((e as { details?: { copied?: number } }).details?.copied ?? 0);
    return copied > 0
      ? `No se pudo terminar de mover (${copied} ya están en la otra bóveda): no se eliminó nada. Revisa tu conexión e inténtalo de nuevo.`
      : "No se pudo terminar de mover los elementos: no se eliminó nada. Revisa tu conexión e inténtalo de nuevo.";
  }
  return (code && DELETE_ERRORS[code]) || "Algo salió mal. Inténtalo de nuevo.";
}

/** The organisations of `kinds` the user owns or administers; null while asking. */
export function useAdminOrgs(client: Client, kinds: readonly ("team" | "family")[]): OrgChoice[] | null {
  const [orgs, setOrgs] = useState<OrgChoice[] | null>(null);
  const wanted = kinds.join(",");
  useEffect(() => {
    let live = true;
    client.teams.list().then(
      (list) => {
        if (!live) return;
        const ok = wanted.split(",");
        const mine = (list as { orgId: string; kind: string; name: string; orgRole?: string }[]).filter((o) => ok.includes(o.kind) && (o.orgRole === "owner" || o.orgRole === "admin"));
        setOrgs(mine.map((o) => ({ orgId: o.orgId, name: o.name, kind: o.kind as "team" | "family" })));
      },
      () => live && setOrgs([]),
    );
    return () => {
      live = false;
    };
  }, [client, wanted]);
  return orgs;
}

type Action = { kind: "sign" | "rename" | "delete" | "create"; vault?: ManagedVault };

/** The lead, "Nueva bóveda" or why there is none, the vaults, and the dialogs of their actions. */
export function VaultManager(props: { client: Client; space: VaultSpace; lead: ReactNode; footer?: ReactNode }) {
  const { space } = props;
  const toast = useToast();
  const orgs = useAdminOrgs(props.client, space.orgKinds);
  const [action, setAction] = useState<Action | null>(null);
  const vaults = inOrder(space);
  const close = () => setAction(null);
  const [one, many] = space.noun;

  return (
    <>
      <p className="vm-hint">{props.lead}</p>
      {orgs && orgs.length > 0 ? (
        <div>
          <Button variant="primary" icon="plus" onClick={() => setAction({ kind: "create" })}>
            Nueva bóveda
          </Button>
        </div>
      ) : orgs ? (
        <NoticeBox tone="neutral" actions={<Link to="/console/crear">Crear un equipo</Link>}>
          {space.noOrgText}
        </NoticeBox>
      ) : null}
      <h2 className="vm-subtitle">Bóvedas</h2>
      <ul className="vm-vaults" aria-label="Bóvedas">
        {vaults.map((v) => {
          const refusal = deleteRefusal(v, false, many);
          const members = space.membersPath(v);
          const name = space.label(v);
          return (
            <li key={v.vaultId}>
              <Card as="article" title={name}>
                <p className="vm-hint">
                  {TYPE_LABEL[v.type] ?? "Bóveda"} · {plural(v.memberCount ?? 1, "persona", "personas")} · {plural(space.count(v.vaultId), one, many)}
                </p>
                <TravelMark client={props.client} vault={v} onChanged={space.reload} />
                <div className="vm-actions">
                  {members ? (
                    <Link className="mv-btn mv-btn--secondary" to={members}>
                      Miembros
                    </Link>
                  ) : null}
                  {v.type !== "personal" && !v.blocked ? (
                    <Button onClick={() => setAction({ kind: "sign", vault: v })} aria-label={`Firmar todo en ${name}`}>
                      Firmar todo
                    </Button>
                  ) : null}
                  {isAdmin(v) && v.type !== "personal" ? (
                    <Button onClick={() => setAction({ kind: "rename", vault: v })} aria-label={`Renombrar ${name}`}>
                      Renombrar
                    </Button>
                  ) : null}
                  {refusal ? null : (
                    <Button variant="danger-secondary" onClick={() => setAction({ kind: "delete", vault: v })} aria-label={isFolder(v) ? `Eliminar carpeta ${name}` : `Eliminar ${name}`}>
                      {isFolder(v) ? "Eliminar carpeta" : "Eliminar"}
                    </Button>
                  )}
                </div>
                {refusal ? <p className="vm-hint">{refusal}</p> : null}
              </Card>
            </li>
          );
        })}
      </ul>
      {props.footer}
      {action?.kind === "sign" && action.vault ? <SignAllDialog name={space.label(action.vault)} signAll={() => space.signAll(action.vault!.vaultId)} onClose={close} /> : null}
      {action?.kind === "rename" && action.vault ? (
        <RenameDialog
          name={space.label(action.vault)}
          onRename={async (name) => {
            await space.rename(action.vault!.vaultId, name);
            toast.show("Bóveda renombrada", { icon: "check" });
            space.reload();
            close();
          }}
          onClose={close}
        />
      ) : null}
      {action?.kind === "delete" && action.vault ? <VaultDeleteDialog space={space} vault={action.vault} onClose={close} /> : null}
      {action?.kind === "create" && orgs ? <NewVaultDialog orgs={orgs} create={space.createVault} onDone={() => (space.reload(), close())} onClose={close} /> : null}
    </>
  );
}

interface TravelMarks {
  available: boolean;
  state(): { active: boolean };
  setSafeForTravel(vaultId: string, safe: boolean): Promise<void>;
}

export const TRAVEL_MARK = {
  label: "Segura para viajar",
  hint: "Se queda en tus dispositivos con el modo viaje; sin la marca se oculta.",
} as const;

/** A shared vault's travel mark: admins set it while travel mode is available and off; others see it. */
function TravelMark(props: { client: Client; vault: ManagedVault; onChanged: () => void }) {
  const { vault: v } = props;
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const travel = props.client.wiring.slots.peek<TravelMarks>("travel");
  const settable = travel?.available === true && !travel.state().active && isAdmin(v) && v.type !== "personal" && !isFolder(v);
  if (!settable) return v.safeForTravel ? <Badge tone="success">{TRAVEL_MARK.label}</Badge> : null;
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      await travel.setSafeForTravel(v.vaultId, on);
      props.onChanged();
    } catch (e) {
      toast.show(deleteErrorText(e), { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  return <Toggle label={TRAVEL_MARK.label} description={TRAVEL_MARK.hint} checked={v.safeForTravel} disabled={busy} onChange={(on) => void change(on)} />;
}

/** The personal vault first, then by name. */
function inOrder(space: VaultSpace): ManagedVault[] {
  const collator = new Intl.Collator("es");
  return [...space.vaults].sort((a, b) => (a.type === "personal" ? -1 : b.type === "personal" ? 1 : collator.compare(space.label(a), space.label(b))));
}

/** "Eliminar «…»" for one vault of the space: its items moved to another writable vault first, or deleted too. */
export function VaultDeleteDialog(props: { space: VaultSpace; vault: ManagedVault; onClose: () => void }) {
  const { space, vault } = props;
  const toast = useToast();
  return (
    <DeleteVaultDialog
      vault={vault}
      label={space.label}
      noun={space.noun[1]}
      count={space.count(vault.vaultId)}
      targets={inOrder(space).filter((v) => v.vaultId !== vault.vaultId && !v.blocked && v.role !== "viewer")}
      onDelete={async (confirmation, moveItemsTo) => {
        const r = await space.remove(vault.vaultId, confirmation, moveItemsTo);
        toast.show(moveItemsTo ? `Bóveda eliminada · ${plural(r.moved, space.moved[0], space.moved[1])}` : "Bóveda eliminada", { icon: "check" });
        space.reload();
        props.onClose();
      }}
      onClose={props.onClose}
    />
  );
}

function SignAllDialog(props: { name: string; signAll: () => Promise<{ signed: number; failed: number }>; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await props.signAll();
      if (r.signed === 0 && r.failed === 0) setResult("Todo en esta bóveda ya estaba firmado.");
      else setResult(`${r.signed === 1 ? "Firmamos 1 elemento." : `Firmamos ${r.signed} elementos.`}${r.failed > 0 ? `; ${r.failed} no se pudieron firmar, inténtalo de nuevo.` : ""}`);
    } catch {
      setError("No pudimos firmar la bóveda. Inténtalo de nuevo.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <ConfirmDialog
      open
      title={`¿Firmar todo en ${props.name}?`}
      description="Firmarás con tu identidad cada elemento que todavía no tiene firma. Se mostrará «Re-firmado por ti»: confirma que el contenido actual es el que la bóveda tenía al firmarlo, no quién lo escribió. No cambia ningún elemento."
      confirmLabel={result ? "Listo" : "Firmar todo"}
      busy={busy}
      onConfirm={() => (result ? props.onClose() : void run())}
      onCancel={props.onClose}
    >
      {result ? <NoticeBox tone="success">{result}</NoticeBox> : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </ConfirmDialog>
  );
}

function RenameDialog(props: { name: string; onRename: (name: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState(props.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (!name.trim()) return setError("Ponle nombre a la bóveda.");
    setBusy(true);
    setError(null);
    try {
      await props.onRename(name.trim());
    } catch {
      setError("No pudimos renombrar la bóveda.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!busy}
      title={`Renombrar ${props.name}`}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" loading={busy}>
            Guardar
          </Button>
        </>
      }
    >
      <TextField label="Nombre" value={name} maxLength={64} data-autofocus="" onChange={(e) => setName(e.target.value)} hint="Todas las personas con acceso verán el nombre nuevo." />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

function DeleteVaultDialog(props: {
  vault: ManagedVault;
  label: (v: ManagedVault) => string;
  noun: string;
  count: number;
  targets: ManagedVault[];
  onDelete: (confirmation: string, moveTo: string | null) => Promise<void>;
  onClose: () => void;
}) {
  const { vault } = props;
  const name = props.label(vault);
  const folder = isFolder(vault);
  // The parent vault first, then the personal one, then the rest.
  const targets = [...props.targets].sort((a, b) => rank(a) - rank(b));
  function rank(v: ManagedVault) {
    return v.vaultId === vault.parentVaultId ? 0 : v.type === "personal" ? 1 : 2;
  }
  const [mode, setMode] = useState<"move" | "delete">(props.count > 0 && targets.length ? "move" : "delete");
  const [target, setTarget] = useState(targets[0]?.vaultId ?? "");
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const who = vault.type === "team" ? "todo el equipo" : vault.type === "family" ? "toda la familia" : "ti";
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await props.onDelete(typed, mode === "move" && props.count > 0 ? target : null);
    } catch (e) {
      setError(deleteErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      role="alertdialog"
      onClose={props.onClose}
      closable={!busy}
      size="md"
      title={`Eliminar «${name}»`}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="danger" loading={busy} disabled={typed.trim() === ""}>
            {folder ? "Eliminar carpeta" : "Eliminar bóveda"}
          </Button>
        </>
      }
    >
      <p>{`Se elimina la ${folder ? "carpeta" : "bóveda"} para ${who}. Sus dispositivos la quitan solos. No se puede deshacer.`}</p>
      {props.count > 0 ? (
        <fieldset className="vm-fieldset">
          <legend className="vm-label">Qué pasa con sus elementos</legend>
          {targets.length ? (
            <RadioCard name="cd-delete-mode" value="move" checked={mode === "move"} onChange={() => setMode("move")} title={`Mover sus ${props.count} ${props.noun} a:`} description="Se copian antes de eliminar. Si algo falla, no se elimina nada." />
          ) : null}
          {mode === "move" && targets.length ? (
            <Select label="Bóveda de destino" value={target} options={targets.map((t) => ({ value: t.vaultId, label: props.label(t) }))} onChange={setTarget} />
          ) : null}
          <RadioCard name="cd-delete-mode" value="delete" checked={mode === "delete"} onChange={() => setMode("delete")} title="Borrar también sus elementos" />
        </fieldset>
      ) : null}
      <TextField label={`Escribe el nombre de la ${folder ? "carpeta" : "bóveda"} para confirmar`} value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

function NewVaultDialog(props: { orgs: OrgChoice[]; create: VaultSpace["createVault"]; onDone: () => void; onClose: () => void }) {
  const toast = useToast();
  const [orgId, setOrgId] = useState(props.orgs[0]?.orgId ?? "");
  const [name, setName] = useState("");
  const [verify, setVerify] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (!name.trim()) return setError("Ponle nombre a la bóveda.");
    const org = props.orgs.find((o) => o.orgId === orgId);
    if (!org) return;
    setBusy(true);
    setError(null);
    try {
      await props.create(org, name.trim(), verify);
      toast.show("Bóveda creada", { icon: "check" });
      props.onDone();
    } catch {
      setError("No pudimos crear la bóveda.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!busy}
      title="Nueva bóveda"
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" loading={busy}>
            Crear bóveda
          </Button>
        </>
      }
    >
      <Select label="Dentro de" value={orgId} options={props.orgs.map((t) => ({ value: t.orgId, label: t.name }))} onChange={setOrgId} />
      <TextField label="Nombre" value={name} maxLength={64} data-autofocus="" onChange={(e) => setName(e.target.value)} hint="Después agrega a las personas desde «Miembros». Solo reciben la llave quienes agregues." />
      <Toggle
        label="Pedir verificación antes de compartir"
        description="Antes de dar acceso, comparan su número de seguridad para confirmar que es la persona correcta."
        checked={verify}
        onChange={setVerify}
      />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}
