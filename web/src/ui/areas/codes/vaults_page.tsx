// The codes vaults page: every vault with its type, people and actions; a new team vault; signing
// everything, renaming and deleting (with the codes moved elsewhere first, or deleted too).
import { useEffect, useMemo, useState } from "react";
import { Link } from "react-router";

import type { Client } from "../../../sdk/client";
import type { VaultSummary } from "../../../sdk/codes/vault_service";
import { Badge, Button, Card, ConfirmDialog, Dialog, NoticeBox, PageHead, RadioCard, Select, TextField, Toggle, useToast } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { codesCache, useCodesData } from "./data";
import { plural } from "./folder_texts";
import { errorCode, vaultLabel } from "./texts";

const TYPE_LABEL: Record<string, string> = { personal: "Personal", family: "Familia", team: "Equipo" };

const isAdmin = (v: VaultSummary) => !v.blocked && (v.role === "owner" || v.role === "admin");
const isFolder = (v: VaultSummary) => v.restricted || v.parentVaultId !== null;

interface TeamChoice {
  orgId: string;
  name: string;
}

/** Why a vault cannot be deleted, or null when it can. */
export function deleteRefusal(v: VaultSummary, primaryFamilyVault: boolean): string | null {
  if (v.type === "personal") return "Tu bóveda personal no se puede eliminar: es la base de tu cuenta (kit de recuperación y cupo gratis). Puedes vaciarla borrando sus códigos.";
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

function membersPath(v: VaultSummary): string | null {
  if (v.type === "team" && v.orgId) return `/console/${encodeURIComponent(v.orgId)}/bovedas`;
  if (v.type === "family") return isAdmin(v) ? "/familia/administrar" : "/familia";
  return null;
}

function useAdminTeams(client: Client): TeamChoice[] | null {
  const [teams, setTeams] = useState<TeamChoice[] | null>(null);
  useEffect(() => {
    let live = true;
    client.teams.list().then(
      (orgs) => {
        if (!live) return;
        const list = (orgs as { orgId: string; kind: string; name: string; orgRole?: string }[]).filter((o) => o.kind === "team" && (o.orgRole === "owner" || o.orgRole === "admin"));
        setTeams(list.map((o) => ({ orgId: o.orgId, name: o.name })));
      },
      () => live && setTeams([]),
    );
    return () => {
      live = false;
    };
  }, [client]);
  return teams;
}

type Action = { kind: "sign" | "rename" | "delete" | "create"; vault?: VaultSummary };

export function CodesVaultsPage() {
  const client = useClient();
  const data = useCodesData(client);
  const toast = useToast();
  const teams = useAdminTeams(client);
  const [action, setAction] = useState<Action | null>(null);
  const counts = useMemo(() => {
    const m = new Map<string, number>();
    for (const e of data.entries) m.set(e.ref.vaultId, (m.get(e.ref.vaultId) ?? 0) + 1);
    return m;
  }, [data.entries]);
  const collator = new Intl.Collator("es");
  const vaults = [...data.vaults].sort((a, b) => (a.type === "personal" ? -1 : b.type === "personal" ? 1 : collator.compare(vaultLabel(a), vaultLabel(b))));
  const close = () => setAction(null);
  const reload = () => void codesCache(client).reload();

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="cd-vaults-title">
        <PageHead title={<span id="cd-vaults-title">Bóvedas de códigos</span>} back={{ to: "/ajustes", label: "Ajustes" }} />
        <p className="cd-hint">
          Cada bóveda tiene su propia llave. Las compartidas se crean dentro de tu familia o equipo y solo las ven las personas que agregues. Tu bóveda personal es única y no se comparte.
        </p>
        {teams && teams.length > 0 ? (
          <div>
            <Button variant="primary" icon="plus" onClick={() => setAction({ kind: "create" })}>
              Nueva bóveda
            </Button>
          </div>
        ) : teams ? (
          <NoticeBox tone="neutral" actions={<Link to="/console/crear">Crear un equipo</Link>}>
            Las bóvedas de códigos nuevas se crean dentro de un equipo que tienes o administras.
          </NoticeBox>
        ) : null}
        <h2 className="cd-subtitle">Bóvedas</h2>
        <ul className="cd-vaults" aria-label="Bóvedas">
          {vaults.map((v) => {
            const refusal = deleteRefusal(v, false);
            const members = membersPath(v);
            const name = vaultLabel(v);
            return (
              <li key={v.vaultId}>
                <Card as="article" title={name}>
                  <p className="cd-hint">
                    {TYPE_LABEL[v.type] ?? "Bóveda"} · {plural(v.memberCount ?? 1, "persona", "personas")} · {plural(counts.get(v.vaultId) ?? 0, "código", "códigos")}
                  </p>
                  {v.safeForTravel ? <Badge tone="success">Segura para viajar</Badge> : null}
                  <div className="cd-item__actions">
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
                  {refusal ? <p className="cd-hint">{refusal}</p> : null}
                </Card>
              </li>
            );
          })}
        </ul>
        <p className="cd-hint">
          Los nombres de las bóvedas viajan cifrados: el servidor no puede leerlos. Al eliminar una bóveda compartida, los dispositivos de las demás personas la quitan solos.
        </p>
      </section>
      {action?.kind === "sign" && action.vault ? <SignAllDialog client={client} vault={action.vault} onClose={close} /> : null}
      {action?.kind === "rename" && action.vault ? (
        <RenameDialog
          vault={action.vault}
          onRename={async (name) => {
            await client.vaults.renameVault(action.vault!.vaultId, name);
            toast.show("Bóveda renombrada", { icon: "check" });
            reload();
            close();
          }}
          onClose={close}
        />
      ) : null}
      {action?.kind === "delete" && action.vault ? (
        <DeleteVaultDialog
          vault={action.vault}
          count={counts.get(action.vault.vaultId) ?? 0}
          targets={vaults.filter((v) => v.vaultId !== action.vault!.vaultId && !v.blocked && v.role !== "viewer")}
          onDelete={async (confirmation, moveItemsTo) => {
            const r = await client.vaults.deleteVault(action.vault!.vaultId, { confirmation, moveItemsTo: moveItemsTo ?? undefined });
            toast.show(moveItemsTo ? `Bóveda eliminada · ${plural(r.moved, "código movido", "códigos movidos")}` : "Bóveda eliminada", { icon: "check" });
            reload();
            close();
          }}
          onClose={close}
        />
      ) : null}
      {action?.kind === "create" && teams ? <NewVaultDialog client={client} teams={teams} onDone={() => (reload(), close())} onClose={close} /> : null}
    </PageLayout>
  );
}

function SignAllDialog(props: { client: Client; vault: VaultSummary; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const name = vaultLabel(props.vault);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await props.client.vaults.signAll(props.vault.vaultId);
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
      title={`¿Firmar todo en ${name}?`}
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

function RenameDialog(props: { vault: VaultSummary; onRename: (name: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState(vaultLabel(props.vault));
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
      title={`Renombrar ${vaultLabel(props.vault)}`}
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

function DeleteVaultDialog(props: { vault: VaultSummary; count: number; targets: VaultSummary[]; onDelete: (confirmation: string, moveTo: string | null) => Promise<void>; onClose: () => void }) {
  const { vault } = props;
  const name = vaultLabel(vault);
  const folder = isFolder(vault);
  // The parent vault first, then the personal one, then the rest.
  const targets = [...props.targets].sort((a, b) => rank(a) - rank(b));
  function rank(v: VaultSummary) {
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
        <fieldset className="cd-fieldset">
          <legend className="cd-label">Qué pasa con sus elementos</legend>
          {targets.length ? (
            <RadioCard name="cd-delete-mode" value="move" checked={mode === "move"} onChange={() => setMode("move")} title={`Mover sus ${props.count} códigos a:`} description="Se copian antes de eliminar. Si algo falla, no se elimina nada." />
          ) : null}
          {mode === "move" && targets.length ? (
            <Select label="Bóveda de destino" value={target} options={targets.map((t) => ({ value: t.vaultId, label: vaultLabel(t) }))} onChange={setTarget} />
          ) : null}
          <RadioCard name="cd-delete-mode" value="delete" checked={mode === "delete"} onChange={() => setMode("delete")} title="Borrar también sus elementos" />
        </fieldset>
      ) : null}
      <TextField label={`Escribe el nombre de la ${folder ? "carpeta" : "bóveda"} para confirmar`} value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

function NewVaultDialog(props: { client: Client; teams: TeamChoice[]; onDone: () => void; onClose: () => void }) {
  const toast = useToast();
  const [orgId, setOrgId] = useState(props.teams[0]?.orgId ?? "");
  const [name, setName] = useState("");
  const [verify, setVerify] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (!name.trim()) return setError("Ponle nombre a la bóveda.");
    setBusy(true);
    setError(null);
    try {
      await props.client.teams.createVault(orgId, name.trim(), { requireVerifiedMembers: verify });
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
      <Select label="Dentro de" value={orgId} options={props.teams.map((t) => ({ value: t.orgId, label: t.name }))} onChange={setOrgId} />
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
