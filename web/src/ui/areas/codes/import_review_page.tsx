// Reviewing what was read, planning its groups into folders or tags, writing it, and the outcome.
import { memo, useCallback, useMemo, useRef, useState } from "react";
import { Navigate, useNavigate } from "react-router";

import { planImportFolders, type FolderRef, type ImportFolderPlan, type OtpItem, type OtpItemInit, type PreviewEntry } from "../../../sdk/codes";
import type { VaultSummary } from "../../../sdk/codes/vault_service";
import { Badge, Button, Checkbox, NoticeBox, PageHead, SegmentedControl, Select, useWindowed } from "../../kit";
import { useDrain } from "../../shell/long_list";
import { useClient } from "../../shell/providers";
import { useCodesData } from "./data";
import { resetGoogleBatch } from "./handover";
import { clearImportPreview, importOutcome, importPreview, setImportOutcome } from "./import_flow";
import { RESULT_SOURCE_NAMES } from "./import_sources";
import { count, displayName, errorCode, errorText, typeDescription, vaultLabel } from "./texts";

const HUB = "/herramientas/importar-exportar";
const ORDER: Record<string, number> = { personal: 0, family: 1, team: 2 };
/** Longer reviews draw only the entries near the screen: with thousands drawn, each update of the page held its thread for seconds. */
const WINDOWED_FROM = 150;
const FIRST_ENTRIES = 40;

export const REVIEW_TEXTS = {
  title: "Revisa antes de importar",
  identical: (n: number) =>
    n === 1 ? `${n} código idéntico ya estaba en Morvalen: no se importan de nuevo.` : `${n} códigos idénticos ya estaban en Morvalen: no se importan de nuevo.`,
  unsupported: (n: number) => `Cuenta ${n} no compatible`,
  reused: (n: number) => (n === 1 ? `${n} carpeta existente se reutiliza` : `${n} carpetas existentes se reutilizan`),
  private: "Las carpetas nuevas serán privadas: las verán tú y los administradores.",
  overflow: (n: number, k: number) => `Solo caben ${n} carpetas nuevas en esta bóveda: ${k} ${k === 1 ? "grupo irá" : "grupos irán"} como etiqueta.`,
  invalidGroup: (n: number) =>
    n === 1 ? `${n} cuenta tiene un grupo sin nombre válido: se importan en la raíz.` : `${n} cuentas tienen un grupo sin nombre válido: se importan en la raíz.`,
  nothing: "No hay códigos nuevos para importar.",
  button: (n: number) => (n === 1 ? `Importar ${n} código` : `Importar ${n} códigos`),
  cleanUp: "Al terminar, borra la exportación de la otra app.",
  failed: "No pudimos importar. Inténtalo de nuevo.",
} as const;

const writable = (vaults: readonly VaultSummary[]) =>
  vaults.filter((v) => v.role !== "viewer" && !v.blocked).sort((a, b) => (ORDER[a.type] ?? 3) - (ORDER[b.type] ?? 3));

export function ImportReviewPage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  // Read once: the commit clears the stored preview before the result page opens.
  const [state] = useState(() => importPreview());
  const [selected, setSelected] = useState<boolean[]>(() => state?.preview.entries.map((e) => e.selected) ?? []);
  const [chosenVault, setChosenVault] = useState<string | null>(null);
  const [mode, setMode] = useState<"folders" | "tags">("folders");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const leaving = useDrain(state);
  const list = useRef<HTMLUListElement>(null);
  const toggle = useCallback((index: number, on: boolean) => setSelected((s) => s.map((v, j) => (j === index ? on : v))), []);

  const vaults = writable(data.vaults);
  const targetId = chosenVault ?? (vaults.some((v) => v.vaultId === state?.preview.targetVaultId) ? state!.preview.targetVaultId : (vaults[0]?.vaultId ?? null));
  const target = vaults.find((v) => v.vaultId === targetId) ?? null;
  const tree = data.folderTrees.find((t) => t.vaultId === targetId) ?? null;
  const entries = state?.preview.entries ?? [];
  const chosen = entries.filter((_, i) => selected[i]);
  const hasGroups = entries.some((e) => e.folderPath && e.folderPath.length > 0);
  const manage = data.foldersEnabled && !!tree?.canManage && hasGroups;
  const effectiveMode = manage ? mode : "tags";
  // The entries and then the ones not read, as one list.
  const errorCount = state?.preview.errors.filter((e) => e.index !== undefined).length ?? 0;
  const windowed = useWindowed(list, entries.length + errorCount, { from: WINDOWED_FROM, first: FIRST_ENTRIES });

  const plan: ImportFolderPlan = useMemo(
    () =>
      planImportFolders({
        existing: manage && tree ? tree.folders.map((f) => ({ id: f.id, name: f.name, parentId: f.parentId, effectiveParentId: f.effectiveParentId })) : [],
        paths: chosen.map((e) => e.folderPath),
        folderDefs: manage ? state?.folderDefs : [],
        maxDepth: tree?.maxDepth ?? 3,
        remaining: manage && tree ? tree.limit - tree.liveCount : 0,
        mode: effectiveMode,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [manage, tree, selected, effectiveMode, state],
  );

  if (!state) return <Navigate to={HUB} replace />;
  const back = state.source === "google-authenticator" ? "/codigos/importar/google" : HUB;
  const entryErrors = state.preview.errors.filter((e) => e.index !== undefined);
  const possible = entries.filter((e) => e.status === "possible-duplicate").length;
  const fresh = entries.length - possible;
  const duplicates = state.preview.skippedDuplicates + possible;

  const groupLabel = (i: number): string | null => {
    const e = entries[i]!;
    if (!e.folderPath || e.folderPath.length === 0) return null;
    return effectiveMode === "folders" ? `→ ${e.folderPath.join(" / ")}` : `#${e.folderPath.join("/")}`;
  };

  const commit = async () => {
    if (!target || chosen.length === 0) return;
    setBusy(true);
    setError(null);
    try {
      const made: ({ vaultId: string; folderId: string | null; inOther: boolean } | null)[] = [];
      let grantsFailed = 0;
      for (const pf of plan.create) {
        let placed: { vaultId: string; folderId: string | null; inOther: boolean } | null = null;
        try {
          const parent: FolderRef | null = pf.parent;
          const up = parent?.kind === "new" ? made[parent.index] : undefined;
          if (parent?.kind === "new" && !up) placed = null;
          else if (up?.inOther) {
            placed = { vaultId: up.vaultId, folderId: await client.vaults.createFolder(up.vaultId, { name: pf.name, parentId: up.folderId, color: pf.color, icon: pf.icon }), inOther: true };
          } else {
            const parentId = parent === null ? null : parent.kind === "existing" ? parent.folderId : (up?.folderId ?? null);
            const r = await client.vaults.addFolder(target.vaultId, { name: pf.name, parentId, color: pf.color, icon: pf.icon });
            if (r.private) grantsFailed += r.shares.filter((g) => g.status === "failed").length;
            placed = r.private ? { vaultId: r.vaultId, folderId: null, inOther: true } : { vaultId: target.vaultId, folderId: r.folderId, inOther: false };
          }
        } catch {
          placed = null;
        }
        made[pf.index] = placed;
      }
      // One batch per vault the codes go to (the target, or a private folder's own vault), in order.
      const batches = new Map<string, OtpItemInit[]>();
      for (let i = 0; i < chosen.length; i++) {
        const ref = plan.targets[i] ?? null;
        const dest = ref === null ? null : ref.kind === "existing" ? { vaultId: target.vaultId, folderId: ref.folderId } : made[ref.index];
        const { schema: _schema, folderId: _f, ...item } = chosen[i]!.item as OtpItem;
        const tags = [...new Set([...item.tags, ...(plan.addTags[i] ?? [])])];
        const vaultId = dest?.vaultId ?? target.vaultId;
        const init = { ...item, tags, folderId: dest?.folderId ?? undefined };
        const batch = batches.get(vaultId);
        if (batch) batch.push(init);
        else batches.set(vaultId, [init]);
      }
      let imported = 0;
      let failed = entryErrors.length;
      let noRoom = 0;
      for (const [vaultId, inits] of batches) {
        let rest = inits;
        while (rest.length > 0) {
          try {
            await client.vaults.createItems(vaultId, rest);
            imported += rest.length;
            rest = [];
          } catch (err) {
            // A vault without room for the whole batch takes what fits; the rest is counted as left out for room.
            if (errorCode(err) === "VAULT_ITEM_LIMIT") {
              const room = (err as { details?: { room?: unknown } }).details?.room;
              const fits = typeof room === "number" && room > 0 && room < rest.length ? room : 0;
              noRoom += rest.length - fits;
              rest = rest.slice(0, fits);
              continue;
            }
            // Any other failure costs its own code; the ones written before it stay.
            const written = (err as { details?: { written?: unknown } }).details?.written;
            const kept = typeof written === "number" ? written : 0;
            imported += kept;
            failed += 1;
            rest = rest.slice(kept + 1);
          }
        }
      }
      setImportOutcome({
        source: state.source,
        imported,
        failed,
        noRoom,
        grantsFailed,
        skippedDuplicates: state.preview.skippedDuplicates,
        notSelected: entries.length - chosen.length,
        vaultId: target.vaultId,
      });
      clearImportPreview();
      resetGoogleBatch();
      // A windowed list holds few rows: they go at once.
      await leaving.drain(windowed.style ? 0 : entries.length, document.getElementById("cd-review-title"));
      navigate("/codigos/importar/resultado");
    } catch {
      setError(REVIEW_TEXTS.failed);
      setBusy(false);
    }
  };

  // Where each entry stands in the whole list, when only part of it is drawn.
  const setSize = windowed.on ? entries.length + entryErrors.length : undefined;
  const invalidGroups = plan.warnings.filter((w) => w.code === "INVALID_FOLDER_NAME").length;
  const privateNew = !!target?.newFoldersPrivate;

  return (
    <section className="cd-import" aria-labelledby="cd-review-title">
      <PageHead title={<span id="cd-review-title">{REVIEW_TEXTS.title}</span>} back={{ to: back, label: "Volver" }} />
      <dl className="cd-import__counts">
        <div>
          <dt>{fresh === 1 ? "Nuevo" : "Nuevos"}</dt>
          <dd>{fresh}</dd>
        </div>
        <div>
          <dt>{duplicates === 1 ? "Duplicado" : "Duplicados"}</dt>
          <dd>{duplicates}</dd>
        </div>
        <div>
          <dt>{entryErrors.length === 1 ? "Omitido" : "Omitidos"}</dt>
          <dd>{entryErrors.length}</dd>
        </div>
      </dl>
      {state.preview.skippedDuplicates > 0 ? <p className="cd-hint">{REVIEW_TEXTS.identical(state.preview.skippedDuplicates)}</p> : null}

      <ul ref={list} className="cd-import__entries" aria-label="Códigos encontrados" style={windowed.style} onFocus={windowed.onFocus} onBlur={windowed.onBlur}>
        {entries.slice(windowed.start, Math.max(windowed.start, Math.min(windowed.end, leaving.end ?? windowed.end))).map((e, k) => {
          const i = windowed.start + k;
          return <ReviewEntry key={i} entry={e} index={i} checked={!!selected[i]} group={groupLabel(i)} onToggle={toggle} setSize={setSize} />;
        })}
        {entryErrors.slice(Math.max(0, windowed.start - entries.length), Math.max(0, windowed.end - entries.length)).map((e, k) => (
          <li key={`error-${e.index}`} className="cd-import__entry cd-import__entry--error" aria-posinset={setSize && Math.max(entries.length, windowed.start) + k + 1} aria-setsize={setSize}>
            <strong>{REVIEW_TEXTS.unsupported((e.index ?? 0) + 1)}</strong> <Badge tone="danger">No compatible</Badge>
            <p className="cd-hint">{errorText(e.code)}</p>
          </li>
        ))}
      </ul>

      <Select
        label="Guardar en"
        value={targetId}
        options={vaults.map((v) => ({ value: v.vaultId, label: vaultLabel(v) }))}
        onChange={(v) => setChosenVault(v)}
      />

      {manage ? (
        <section className="cd-import__folders" aria-labelledby="cd-review-folders">
          <h2 id="cd-review-folders" className="cd-subtitle">
            Carpetas
          </h2>
          <SegmentedControl
            label="Grupos del archivo"
            value={mode}
            options={[
              { value: "folders", label: "Crear carpetas" },
              { value: "tags", label: "Convertir en etiquetas" },
            ]}
            onChange={setMode}
          />
          {mode === "folders" ? (
            <>
              <ul className="cd-import__plan" aria-label="Carpetas nuevas">
                {plan.create.map((f) => (
                  <li key={f.index}>
                    {f.path.join(" / ")} <Badge tone="accent">Nueva</Badge>
                  </li>
                ))}
              </ul>
              {plan.reused > 0 ? <p className="cd-hint">{REVIEW_TEXTS.reused(plan.reused)}</p> : null}
              {privateNew && plan.create.length > 0 ? <p className="cd-hint">{REVIEW_TEXTS.private}</p> : null}
              {plan.overflowGroups > 0 ? <NoticeBox tone="warning" title={REVIEW_TEXTS.overflow(Math.max(0, (tree?.limit ?? 0) - (tree?.liveCount ?? 0)), plan.overflowGroups)} /> : null}
              {invalidGroups > 0 ? <p className="cd-hint">{REVIEW_TEXTS.invalidGroup(invalidGroups)}</p> : null}
            </>
          ) : null}
        </section>
      ) : null}

      {chosen.length === 0 ? <p>{REVIEW_TEXTS.nothing}</p> : null}
      {error ? <NoticeBox tone="danger" title={error} /> : null}
      <Button variant="primary" disabled={chosen.length === 0 || !target} loading={busy} loadingLabel="Importando…" onClick={() => void commit()}>
        {REVIEW_TEXTS.button(chosen.length)}
      </Button>
      <p className="cd-hint">{REVIEW_TEXTS.cleanUp}</p>
    </section>
  );
}

export const RESULT_TEXTS = {
  imported: (n: number) => (n === 1 ? `Importamos ${n} código` : `Importamos ${n} códigos`),
  where: (vault: string, source: string) => `Ya están cifrados en ${vault}, desde ${source}.`,
  none: "No importamos ningún código",
  noneText: "Revisa el archivo o inténtalo con otra exportación.",
  duplicates: (n: number) => count(n, "duplicado omitido", "duplicados omitidos"),
  notSelected: (n: number) => count(n, "código no seleccionado", "códigos no seleccionados"),
  failed: (n: number) => count(n, "código no compatible", "códigos no compatibles"),
  noRoom: (n: number) => (n === 1 ? `${n} código no cupo: la bóveda llegó al límite de códigos.` : `${n} códigos no cupieron: la bóveda llegó al límite de códigos.`),
  grantsFailed: (n: number) =>
    `No pudimos dar acceso a ${n === 1 ? "1 administrador" : `${n} administradores`} a las carpetas privadas nuevas. Dales acceso después desde «Quién puede verla».`,
  offline: "Sin conexión: se guardaron en este dispositivo y se sincronizan cifrados al volver la red.",
  cleanUp: "Al terminar, borra la exportación de la otra app: quien la tenga puede generar tus códigos.",
} as const;

/** One entry of the review, drawn again only when its own props change (not while the import writes). */
const ReviewEntry = memo(function ReviewEntry(props: {
  entry: PreviewEntry;
  index: number;
  checked: boolean;
  group: string | null;
  onToggle: (index: number, on: boolean) => void;
  setSize: number | undefined;
}) {
  const e = props.entry;
  return (
    <li className="cd-import__entry" aria-posinset={props.setSize && props.index + 1} aria-setsize={props.setSize}>
      <Checkbox
        label={`Importar ${displayName({ issuer: e.item.issuer, account: "" })}`}
        checked={props.checked}
        onChange={(on) => props.onToggle(props.index, on)}
        hint={
          <>
            {[e.item.account, typeDescription(e.item), props.group].filter(Boolean).join(" · ")}
            {e.status === "possible-duplicate" ? (
              <>
                {" "}
                <Badge tone="warning">Duplicado</Badge>
              </>
            ) : null}
          </>
        }
      />
    </li>
  );
});

export function ImportResultPage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const outcome = importOutcome();
  if (!outcome) return <Navigate to="/codigos" replace />;
  const vault = data.vaults.find((v) => v.vaultId === outcome.vaultId);
  const online = client.session.getSnapshot().online;
  return (
    <section className="cd-import" aria-labelledby="cd-result-title">
      <PageHead title={<span id="cd-result-title">Importación</span>} />
      <h2 className="cd-subtitle">{outcome.imported > 0 ? RESULT_TEXTS.imported(outcome.imported) : RESULT_TEXTS.none}</h2>
      <p>{outcome.imported > 0 ? RESULT_TEXTS.where(vaultLabel(vault), RESULT_SOURCE_NAMES[outcome.source]) : RESULT_TEXTS.noneText}</p>
      <ul className="cd-import__lines">
        {outcome.skippedDuplicates > 0 ? <li>{RESULT_TEXTS.duplicates(outcome.skippedDuplicates)}</li> : null}
        {outcome.notSelected > 0 ? <li>{RESULT_TEXTS.notSelected(outcome.notSelected)}</li> : null}
        {outcome.failed > 0 ? <li>{RESULT_TEXTS.failed(outcome.failed)}</li> : null}
        {outcome.noRoom ? <li>{RESULT_TEXTS.noRoom(outcome.noRoom)}</li> : null}
      </ul>
      {outcome.grantsFailed ? <NoticeBox tone="warning" title={RESULT_TEXTS.grantsFailed(outcome.grantsFailed)} /> : null}
      {outcome.imported > 0 && !online ? <NoticeBox tone="info" title={RESULT_TEXTS.offline} /> : null}
      {outcome.imported > 0 ? <NoticeBox tone="warning" title={RESULT_TEXTS.cleanUp} /> : null}
      <div className="cd-add__actions">
        <Button variant="primary" onClick={() => navigate("/codigos")}>
          Ver mis códigos
        </Button>
        <Button variant="secondary" onClick={() => navigate(HUB)}>
          Importar más
        </Button>
      </div>
    </section>
  );
}
