// The page of one code: the code itself, its facts and signature, the secret after the password,
// sharing, conflicts, the mobile-only switch and deleting.
import { useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";

import { encodeBase32, formatOtpauthUri, isFavorite } from "../../../sdk/codes";
import type { CodeEntry, VaultSummary } from "../../../sdk/codes/vault_service";
import type { SignatureVerdict } from "../../../sdk/trust/item_signature_verdict";
import {
  Button,
  CodeDisplay,
  ConfirmDialog,
  CountdownRing,
  Dialog,
  EmptyState,
  IconButton,
  KeyValueList,
  NoticeBox,
  PageHead,
  PasswordField,
  QrCode,
  Toggle,
  formatCode,
  useSecond,
  useToast,
} from "../../kit";
import { urls } from "../../shell/paths";
import { useClient, useSession } from "../../shell/providers";
import { COPY_TEXTS, toggleFavorite, useCopyCode, useHotpNext } from "./actions";
import { codeState } from "./code_state";
import { codesCache, useCodesData } from "./data";
import { listReturnPath } from "./place";
import { confirmPassword } from "./reauth";
import { useFolderController } from "./folders";
import { count, groupsOfFour, sortVaults, typeDescription, vaultLabel } from "./texts";
import { personName } from "../family/people";
import { DETAIL_TEXTS } from "../passwords/login_texts";
import { ShareLinkDialog, type ShareLinkSubject } from "../passwords/share_link_dialog";

export const MOBILE_ONLY_TEXTS = {
  label: "Solo en móvil",
  description: "Su código solo se mostrará en tu teléfono, no en web, extensión ni escritorio",
  locked: "Solo puedes quitar «solo móvil» desde la app de Morvalen en tu teléfono",
  failed: "No pudimos guardar el cambio.",
} as const;

/** The code at the page's place; `page` is where a code moved from here to another vault is followed. */
export function useEntry(page: (vaultId: string, itemId: string) => string): { entry: CodeEntry | null; loading: boolean } {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const { vaultId = "", itemId = "" } = useParams();
  const entry = data.entries.find((e) => e.ref.vaultId === vaultId && e.ref.itemId === itemId) ?? null;
  // A code moved away from here is followed, whichever of the data and the navigation comes first.
  const movedTo = entry ? undefined : codesCache(client).movedTo({ vaultId, itemId });
  const follow = movedTo ? page(movedTo.vaultId, movedTo.itemId) : null;
  useEffect(() => {
    if (follow) navigate(follow, { replace: true });
  }, [follow, navigate]);
  // A code followed to its new vault is read by the reload its move asked for: until then it is not gone.
  return { entry, loading: data.status === "loading" || (!entry && (movedTo !== undefined || codesCache(client).settling())) };
}

export function NotFound() {
  return (
    <EmptyState
      icon="search"
      title="No encontramos este código"
      text="Tal vez se eliminó o se movió a otra bóveda."
      actions={
        <Link className="mv-btn mv-btn--primary" to={listReturnPath()}>
          Volver a la lista
        </Link>
      }
    />
  );
}

/** Who a signature names: "ti", the member's name from the vault's family or team, else "otro miembro". */
function signerName(userId: string | null, me: string | null, names: ReadonlyMap<string, string>): string {
  if (userId !== null && userId === me) return "ti";
  return (userId !== null ? names.get(userId) : undefined) ?? "otro miembro";
}

/** The line under a code's facts for the signature verdict of its current version; nothing until it is read. */
export function signatureText(verdict: SignatureVerdict | null, me: string | null, names: ReadonlyMap<string, string> = new Map()): string | null {
  if (!verdict) return null;
  switch (verdict.state) {
    case "legacy":
      return "Sin firma (anterior)";
    case "unsigned":
      return "Sin firma";
    case "unverifiable":
      return "Firma no verificable";
    case "invalid":
      return "Firma no válida";
  }
  const editor = signerName(verdict.editorId ?? verdict.signerId, me, names);
  if (verdict.reason === "resign") return `Re-firmado por ${signerName(verdict.attestedBy ?? verdict.signerId, me, names)}`;
  if (verdict.reason === "rotate") {
    const rotator = signerName(verdict.attestedBy ?? verdict.signerId, me, names);
    // A rotation that carries the author's own signature still names who last wrote the code.
    const authored = verdict.editorId !== null && verdict.editorId !== (verdict.attestedBy ?? verdict.signerId);
    return authored ? `Última edición por ${editor}. Re-cifrado por ${rotator} al rotar la llave.` : `Re-cifrado por ${rotator} al rotar la llave.`;
  }
  return `Última edición por ${editor}`;
}

/** The names of a shared vault's people, by user id; empty for the personal vault or when they cannot be read. */
function useMemberNames(vault: VaultSummary | undefined): ReadonlyMap<string, string> {
  const client = useClient();
  const [names, setNames] = useState<ReadonlyMap<string, string>>(new Map());
  const orgId = vault?.orgId ?? null;
  const family = vault?.type === "family";
  useEffect(() => {
    if (!orgId) return undefined;
    let live = true;
    (family ? client.family : client.teams)
      .get(orgId)
      .then((org) => live && setNames(new Map(org.members.map((m) => [m.userId, personName(m.email)] as const))))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [client, orgId, family]);
  return names;
}

function SecretDialog(props: { entry: CodeEntry; onClose: () => void }) {
  const client = useClient();
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState<{ uri: string; key: string } | null>(null);
  const issuer = props.entry.item.issuer.trim() || props.entry.item.account.trim();
  const submit = async () => {
    setBusy(true);
    const problem = await confirmPassword(client, password);
    setBusy(false);
    if (problem) {
      setError(problem);
      return;
    }
    setPassword("");
    setShown({ uri: formatOtpauthUri(props.entry.item), key: groupsOfFour(encodeBase32(props.entry.item.secret)) });
  };
  if (shown) {
    return (
      <Dialog open title="Clave secreta" onClose={props.onClose} footer={<Button onClick={props.onClose}>Ocultar</Button>}>
        <p>Cualquiera con esta clave puede generar tus códigos. No la compartas.</p>
        <QrCode text={shown.uri} label={`QR de ${issuer}`} size={190} level="M" framed />
        <p className="cd-secret mv-mono" aria-label="Clave secreta">
          {shown.key}
        </p>
      </Dialog>
    );
  }
  return (
    <Dialog
      open
      title="Confirma que eres tú"
      description="Escribe tu contraseña maestra para ver la clave de este código."
      onClose={props.onClose}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose}>
            Cancelar
          </Button>
          <Button type="submit" loading={busy}>
            Continuar
          </Button>
        </>
      }
    >
      <PasswordField
        label="Contraseña maestra"
        value={password}
        autoComplete="current-password"
        data-autofocus
        onChange={(e) => {
          setPassword(e.target.value);
          setError(null);
        }}
        error={error ?? undefined}
      />
    </Dialog>
  );
}

/** The move picker of the folder navigation for one code; a move into another vault, or its undoing,
 * takes the page along to the code's new place (`page` gives the address there). */
export function useEntryMove(entry: CodeEntry | null, page: (vaultId: string, itemId: string) => string) {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const vaults = useMemo(() => sortVaults(data.vaults.filter((v) => !v.blocked)), [data.vaults]);
  // The toast's «Deshacer» runs after the page followed the code: it must see where the page is now.
  const here = useRef(entry?.ref);
  here.current = entry?.ref ?? here.current;
  return useFolderController({
    client,
    data,
    vaults,
    selectedVault: null,
    selectedFolder: null,
    onMovedAcross: (moves) => {
      const at = here.current;
      const m = moves.find((x) => at && x.from.vaultId === at.vaultId && x.from.itemId === at.itemId);
      if (m) navigate(page(m.to.vaultId, m.to.itemId), { replace: true });
    },
  });
}

/** A code's links: a week at most, no notes, the code's own operations. */
function codeShareSubject(client: ReturnType<typeof useClient>, entry: CodeEntry): ShareLinkSubject {
  const { ref } = entry;
  return {
    subject: entry.item.issuer.trim() || entry.item.account.trim() || "Sin nombre",
    noun: "código",
    login: false,
    code: true,
    notesOption: false,
    maxDays: 7,
    create: (o) =>
      client.vaults.createOtpShareLink(ref, {
        ...(o.maxViews !== null && o.maxViews !== undefined ? { maxViews: o.maxViews } : {}),
        ...(o.expiresIn ? { expiresIn: o.expiresIn } : {}),
        ...(o.passphrase ? { passphrase: o.passphrase } : {}),
      }),
    list: async () => (await client.vaults.listOtpShareLinks(ref)) as Record<string, unknown>[],
    revoke: (shareId) => client.vaults.revokeOtpShareLink(ref.vaultId, shareId),
  };
}

export function CodePage() {
  const client = useClient();
  const data = useCodesData(client);
  const session = useSession();
  const { entry, loading } = useEntry(urls.code);
  const navigate = useNavigate();
  const toast = useToast();
  const second = useSecond();
  const copy = useCopyCode(client);
  const next = useHotpNext(client, copy);
  const [copied, setCopied] = useState(false);
  const [secret, setSecret] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [conflicts, setConflicts] = useState<number | null>(null);
  const [sig, setSig] = useState<SignatureVerdict | null>(null);
  const [linkable, setLinkable] = useState(false);
  const [sharing, setSharing] = useState(false);
  const names = useMemberNames(entry ? data.vaults.find((v) => v.vaultId === entry.ref.vaultId) : undefined);
  const folders = useEntryMove(entry, urls.code);

  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const ref = entry?.ref;
  useEffect(() => {
    if (!ref) return undefined;
    let live = true;
    void client.vaults
      .conflicts()
      .then((list) => live && setConflicts(list.filter((c) => c.ref.vaultId === ref.vaultId && c.ref.itemId === ref.itemId).length))
      .catch(() => live && setConflicts(0));
    void client.vaults
      .itemSignature(ref)
      .then((s) => live && setSig(s))
      .catch(() => undefined);
    void client.vaults
      .otpShareLinkAvailability(ref.vaultId)
      .then((a) => live && setLinkable(a === "available"))
      .catch(() => live && setLinkable(false));
    return () => {
      live = false;
    };
  }, [client, ref?.vaultId, ref?.itemId, data.loads]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!entry) {
    return (
      <section className="cd-item">
        <PageHead title="Código" back={{ to: listReturnPath(), label: "Códigos" }} />
        {loading ? null : <NotFound />}
      </section>
    );
  }
  const item = entry.item;
  const vault = data.vaults.find((v) => v.vaultId === entry.ref.vaultId);
  const viewer = !vault || vault.role === "viewer" || vault.blocked;
  const fav = isFavorite(data.prefs, entry.ref);
  const state = codeState(item, second);
  const issuer = item.issuer.trim();
  const hotp = item.type === "hotp";
  const move = viewer ? null : folders.moveEntry(entry);

  const doCopy = async () => {
    if (await copy(state.code, issuer)) setCopied(true);
  };
  const setMobileOnly = async () => {
    try {
      await client.vaults.updateItem(entry.ref, { mobileOnly: true });
      codesCache(client).schedule();
    } catch {
      toast.show(MOBILE_ONLY_TEXTS.failed, { icon: "alert-circle" });
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await client.vaults.deleteItem(entry.ref);
      codesCache(client).schedule();
      navigate(listReturnPath(), { replace: true });
    } catch {
      toast.show(COPY_TEXTS.deleteFailed, { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };

  const facts = [
    { key: "Tipo", value: typeDescription(item) },
    { key: "Carpeta", value: entry.folderPath.length ? entry.folderPath.join(" / ") : vaultLabel(vault) },
    ...(item.domains.length ? [{ key: "Autollenado en", value: item.domains.join(", ") }] : []),
    ...(item.tags.length ? [{ key: "Etiquetas", value: item.tags.map((t) => `#${t}`).join(" ") }] : []),
    ...(item.notes.trim() ? [{ key: "Notas", value: item.notes }] : []),
  ];

  return (
    <section className="cd-item" aria-labelledby="cd-item-title">
      <PageHead
        title={<span id="cd-item-title">Código</span>}
        back={{ to: listReturnPath(), label: "Códigos" }}
        actions={
          <>
            <IconButton
              icon="star"
              label={fav ? "Quitar de favoritos" : "Agregar a favoritos"}
              aria-pressed={fav}
              className={fav ? "cd-fav cd-fav--on" : "cd-fav"}
              onClick={() => void toggleFavorite(client, data.prefs, entry.ref)}
            />
            {!viewer ? (
              <Link className="mv-btn mv-btn--secondary" to={urls.codeEditor(entry.ref.vaultId, entry.ref.itemId)}>
                Editar
              </Link>
            ) : null}
          </>
        }
        subtitle={[issuer, item.account].filter((s) => s.trim()).join(" · ") || "Sin nombre"}
      />
      <div className="cd-item__code">
        {item.mobileOnly ? (
          <>
            <CodeDisplay code="" masked maskText="— — —" maskLabel="Código no visible: solo en móvil" size="lg" />
            <p className="cd-hint">Ábrelo en tu teléfono</p>
          </>
        ) : hotp ? (
          <>
            {state.code ? <CodeDisplay code={state.code} size="lg" /> : <p className="cd-hint">Aún no generas un código</p>}
            <p className="cd-hint">Contador {item.counter}</p>
            <Button icon="refresh" onClick={() => void next(entry.ref, issuer)}>
              Generar siguiente
            </Button>
          </>
        ) : (
          <>
            <div className="cd-item__row">
              <CodeDisplay code={state.code} size="lg" />
              <CountdownRing seconds={state.secondsLeft} period={state.period} size={36} showNumber />
            </div>
            {state.next ? (
              <p className="cd-hint mv-mono">
                {state.secondsLeft} s · sig. {formatCode(state.next)}
              </p>
            ) : null}
            <Button icon={copied ? "check" : "copy"} variant={copied ? "soft" : "primary"} onClick={() => void doCopy()}>
              {copied ? "Copiado" : "Copiar código"}
            </Button>
          </>
        )}
      </div>
      <KeyValueList items={facts} label="Datos del código" />
      {sig ? <p className="cd-hint">{signatureText(sig, session.userId, names)}</p> : null}

      <div className="cd-item__actions">
        {linkable && !hotp && !item.mobileOnly ? (
          <Button variant="secondary" icon="external" title={DETAIL_TEXTS.shareHint} onClick={() => setSharing(true)}>
            {DETAIL_TEXTS.share}
          </Button>
        ) : null}
        {!viewer && !item.mobileOnly ? (
          <Button variant="secondary" icon="eye" title="Pide tu contraseña" onClick={() => setSecret(true)}>
            Mostrar secreto
          </Button>
        ) : null}
        {move ? (
          <Button variant="secondary" icon="folder" onClick={move}>
            Mover a…
            <span className="cd-item__where">{entry.folderPath.length ? entry.folderPath.join(" / ") : "Raíz"}</span>
          </Button>
        ) : null}
        <Link className="mv-btn mv-btn--ghost" to="/herramientas/estado#conflictos">
          Historial de conflictos · {conflicts === null ? "…" : conflicts === 0 ? "Sin versiones" : count(conflicts, "versión", "versiones")}
        </Link>
        {!viewer ? (
          <Button variant="danger-secondary" icon="trash" onClick={() => setDeleting(true)}>
            Eliminar código
          </Button>
        ) : null}
      </div>
      {!viewer ? (
        <div className="cd-item__mobile">
          <Toggle label={MOBILE_ONLY_TEXTS.label} description={MOBILE_ONLY_TEXTS.description} checked={item.mobileOnly} disabled={item.mobileOnly} onChange={(on) => on && void setMobileOnly()} />
          {item.mobileOnly ? <NoticeBox tone="neutral">{MOBILE_ONLY_TEXTS.locked}</NoticeBox> : null}
        </div>
      ) : null}
      {folders.dialogs}
      {secret ? <SecretDialog entry={entry} onClose={() => setSecret(false)} /> : null}
      {sharing ? <ShareLinkDialog {...codeShareSubject(client, entry)} onClose={() => setSharing(false)} /> : null}
      <ConfirmDialog
        open={deleting}
        title={`¿Eliminar ${issuer || "este código"}?`}
        description="Se elimina en todos tus dispositivos. Antes, desactiva la verificación en dos pasos en el servicio o perderás el acceso."
        confirmLabel="Eliminar código"
        danger
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(false)}
      />
    </section>
  );
}
