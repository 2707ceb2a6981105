// Logins from another manager: a CSV (with a column mapping when its layout is unknown), a .1pux
// archive or an encrypted .tavimoro file, previewed on this device before anything is written.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { CSV_SOURCES, detectCsvSource, readCsv, ZIP_LIMITS, type CsvMapping, type ImportPreview, type ImportRow, type MappingKey, type SkipReason, type TotpChoice } from "../../../sdk/transfer";
import { Badge, Button, Checkbox, List, NoticeBox, PageHead, PasswordField, ProgressBar, RadioCard, Select, Stepper, useWindowed } from "../../kit";
import { useClient } from "../../shell/providers";
import { useCodesData } from "../codes/data";
import { takeHandedFile } from "../codes/import_flow";
import { writableVaults } from "../passwords/login_data";
import { vaultLabel } from "../passwords/list_model";
import { FIRST_ROWS, useProgressive } from "../passwords/list_page";
import { useSpace } from "../passwords/space_hooks";
import { useDrain } from "../../shell/long_list";
import { spaceErrorText } from "../passwords/texts";
import { errorCode } from "../../errors";

const HUB = "/herramientas/importar-exportar";
/** Longer previews draw only the rows near the screen: with thousands drawn, each update of the page (the progress of the commit) held its thread for seconds. */
const WINDOWED_FROM = 150;

export const IMPORT_TEXTS = {
  title: "Importar contraseñas",
  steps: ["Archivo", "Revisar", "Listo"],
  lead: "Exporta un CSV desde Chrome, Edge, Bitwarden, 1Password o LastPass, el .1pux de 1Password (trae también tarjetas, notas, identidades y más) o un archivo .tavimoro de Morvalen. Lo leemos solo en este dispositivo.",
  saveIn: "Guardar en",
  choose: "Elegir archivo",
  chooseHint: ".csv, .1pux o .tavimoro",
  unreadable: "No pudimos leer ese archivo. ¿Es un CSV o un .1pux de 1Password?",
  mappingAsk: "No reconocimos el formato. Dinos qué columna es cada dato.",
  mappingLabels: { title: "Nombre", url: "Sitio (URL)", username: "Usuario", password: "Contraseña", notes: "Notas", totp: "Código TOTP", folder: "Carpeta" } as Record<MappingKey, string>,
  skipColumn: "No importar",
  showPreview: "Ver vista previa",
  exists: "Ya existe",
  warnings: { http: "http: no se rellenará", "regex-converted": "Regla convertida", totp: "Trae código" } as Record<string, string>,
  codes: "Códigos de verificación",
  link: "Guardarlos en Códigos y vincularlos (recomendado)",
  linkLocked: "Desbloquea Códigos para vincularlos; si no, no se importan.",
  embed: "Guardarlos dentro del login",
  skip: "No importarlos",
  saving: "Cifrando y guardando",
  uploading: "Cifrando y subiendo archivos",
  done: (n: number) => (n === 1 ? `Importamos ${n} contraseña` : `Importamos ${n} contraseñas`),
  deleteFile: "Borra el archivo exportado (.csv o .1pux) de tu computadora y de la papelera: tiene tus contraseñas sin cifrar.",
  seeLogins: "Ver mis contraseñas",
  filePassword: "Escribe la contraseña con la que exportaste el archivo.",
  filePasswordLabel: "Contraseña del archivo",
  importEncrypted: "Importar",
  encryptedFailed: "La contraseña del archivo no es correcta o el archivo está alterado.",
  notUtf8: "Este CSV no está en UTF-8: si lo leyéramos así, cambiarían las letras de tus contraseñas. Guárdalo como «CSV UTF-8» y vuelve a elegirlo.",
  privateFolders: "Las carpetas nuevas serán privadas: las verán tú y los administradores.",
} as const;

/** What an encrypted file's failure says, by its code; a wrong password and a changed file read alike. */
const ENCRYPTED_TEXTS: Record<string, string> = {
  TAMPERED: IMPORT_TEXTS.encryptedFailed,
  INVALID_FORMAT: "Este archivo no tiene el formato esperado.",
  UNSUPPORTED_VERSION: "Esta versión del archivo aún no es compatible.",
  UNSUPPORTED_KDF: "El cifrado de este archivo no es compatible.",
  CRYPTO_UNAVAILABLE: "Este navegador no puede descifrar el archivo.",
};
const NOT_PASSWORDS_EXPORT = "Es una exportación de Códigos, no de Contraseñas: impórtala desde Códigos.";

export function encryptedErrorText(error: unknown): string {
  const code = errorCode(error);
  if (code === "INVALID_FORMAT" && error instanceof Error && error.message === "Not a Contraseñas export") return NOT_PASSWORDS_EXPORT;
  return ENCRYPTED_TEXTS[code] ?? spaceErrorText(error);
}

/** Texts of this page's own counts and reasons. */
export const PREVIEW_TEXTS = {
  format: (label: string) => `Formato: ${label}`,
  rows: (n: number) => `${n} para importar`,
  skipped: (n: number) => (n === 1 ? `${n} fila no se importa` : `${n} filas no se importan`),
  reasons: { "not-login": "no es un acceso", archived: "archivado", "secure-note": "nota segura", empty: "vacía", invalid: "no se puede leer" } as Record<SkipReason, string>,
  skippedRow: (row: number, reason: string) => `Fila ${row}: ${reason}`,
  attachments: (n: number) => (n === 1 ? `${n} archivo adjunto` : `${n} archivos adjuntos`),
  attachmentsSkipped: (n: number) => (n === 1 ? `${n} adjunto no se importa` : `${n} adjuntos no se importan`),
  import: (n: number) => (n === 1 ? `Importar ${n} contraseña` : `Importar ${n} contraseñas`),
  failed: (n: number) => (n === 1 ? `${n} no se pudo guardar.` : `${n} no se pudieron guardar.`),
  failedRow: (row: number, code: string) => `Fila ${row}: ${FAIL_REASONS[code] ?? `no se pudo guardar (${code})`}`,
  grantsFailed: (n: number) =>
    `No pudimos dar acceso a ${n === 1 ? "1 administrador" : `${n} administradores`} a las carpetas privadas nuevas. Dales acceso después desde «Quién puede verla».`,
  attached: (n: number) => (n === 1 ? `Subimos ${n} archivo adjunto.` : `Subimos ${n} archivos adjuntos.`),
  attachFailed: (names: string) => `No se subieron: ${names}.`,
} as const;

/** Why a row was not saved, by the code of its failure. */
const FAIL_REASONS: Record<string, string> = {
  ROLE: "no tienes permiso para guardar en esa bóveda",
  LIMIT_REACHED: "la bóveda llegó a su límite de elementos",
  FOLDER_LIMIT_REACHED: "no caben más carpetas en la bóveda",
  ITEM_TOO_LARGE: "es demasiado grande para guardarla",
  LOCKED: "Contraseñas se bloqueó antes de guardarla",
  VAULT_ITEM_LIMIT: "su código no cupo en Códigos",
  INVALID: "tiene datos que no son válidos",
  INVALID_INPUT: "tiene datos que no son válidos",
  INVALID_LOGIN: "tiene datos que no son válidos",
  VALIDATION_ERROR: "el servidor no aceptó sus datos",
  VERSION_CONFLICT: "la bóveda cambió mientras importábamos; vuelve a intentarlo",
  KEY_EPOCH_STALE: "la bóveda cambió mientras importábamos; vuelve a intentarlo",
  NETWORK: "no hubo conexión con el servidor",
  ERROR: "el servidor no respondió",
  ABORTED: "se canceló antes de guardarla",
};

const MAPPING_KEYS: readonly MappingKey[] = ["title", "url", "username", "password", "notes", "totp", "folder"];

type Kind = "csv" | "1pux" | "tavimoro";
type Loaded = { name: string; bytes: Uint8Array; kind: Kind; text: string };
type Result = { created: number; failed: number; failedRows: { row: number; code: string }[]; grantsFailed: number; attached: number; attachFailed: string[] };

/**
 * The largest file read: far above any real export of logins, low enough that a wrong file is refused before it
 * is read. A .1pux carries attachments and is held to its archive's own cap.
 */
const maxBytes = (kind: Kind) => (kind === "1pux" ? ZIP_LIMITS.totalBytes : 50 * 1024 * 1024);

/** "{name} pesa más de 50 MB.", the cap in MB or GB. */
function tooLargeText(name: string, max: number): string {
  const mib = max / (1024 * 1024);
  return `${name} pesa más de ${mib >= 1024 ? `${Math.round(mib / 1024)} GB` : `${Math.round(mib)} MB`}.`;
}

class NotUtf8 extends Error {}
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
function decodeCsv(bytes: Uint8Array): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    throw new NotUtf8();
  }
}

function kindOf(name: string): Kind {
  const lower = name.toLowerCase();
  if (lower.endsWith(".1pux")) return "1pux";
  if (lower.endsWith(".tavimoro")) return "tavimoro";
  return "csv";
}

/** The mapping a choice per column gives; a field named twice keeps its first column. */
export function mappingOf(choices: readonly (MappingKey | "none")[]): CsvMapping {
  const mapping: CsvMapping = {};
  choices.forEach((c, i) => {
    if (c !== "none" && mapping[c] === undefined) mapping[c] = i;
  });
  return mapping;
}

function formatLabel(format: ImportPreview["format"]): string {
  return format === "1pux" ? "1Password (.1pux)" : (CSV_SOURCES.find((s) => s.source === format)?.label ?? format);
}

export function PasswordImportPage() {
  const client = useClient();
  const space = useSpace();
  const codes = useCodesData(client);
  const navigate = useNavigate();
  const vaults = writableVaults(space);
  const [vaultId, setVaultId] = useState<string | null>(() => (space.unlocked ? space.personalVaultId() : null));
  const [file, setFile] = useState<Loaded | null>(null);
  const [columns, setColumns] = useState<string[] | null>(null);
  const [choices, setChoices] = useState<(MappingKey | "none")[]>([]);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [excluded, setExcluded] = useState<Set<number>>(new Set());
  const [totp, setTotp] = useState<TotpChoice>("link");
  const [filePassword, setFilePassword] = useState("");
  const [progress, setProgress] = useState<{ label: string; done: number; total: number } | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const rowList = useRef<HTMLUListElement>(null);
  const windowed = useWindowed(rowList, preview?.rows.length ?? 0, { from: WINDOWED_FROM, first: FIRST_ROWS });
  // Until the rows can be measured (or where they never can), a large file's rows come in over a few frames, the first ones at once...
  const shownRows = useProgressive(windowed.style ? 0 : (preview?.rows.length ?? 0), preview);
  // ... and leave it a slice at a time once imported.
  const rowsLeaving = useDrain(preview);
  const drawn = windowed.style ? { start: windowed.start, end: windowed.end } : { start: 0, end: Math.min(windowed.end, shownRows) };
  const target = vaultId ?? vaults[0]?.vaultId ?? null;
  const codesOpen = client.session.isUnlocked();
  const codesVault = codes.vaults.find((v) => v.type === "personal") ?? codes.vaults[0];

  const showPreview = async (loaded: Loaded, mapping?: CsvMapping) => {
    if (!target) return;
    const p = loaded.kind === "1pux" ? await space.previewImportOnePux(loaded.bytes, { vaultId: target }) : await space.previewImport(loaded.text, { vaultId: target, mapping });
    setPreview(p);
    setExcluded(new Set(p.duplicates.map((d) => d.row)));
    setTotp(codesOpen && codesVault ? "link" : "embed");
  };

  const choose = async (list: File[]) => {
    const f = list[0];
    if (!f) return;
    setError(null);
    setPreview(null);
    setColumns(null);
    setResult(null);
    setBusy(true);
    try {
      const kind = kindOf(f.name);
      if (f.size > maxBytes(kind)) {
        setError(tooLargeText(f.name, maxBytes(kind)));
        return;
      }
      const bytes = new Uint8Array(await f.arrayBuffer());
      const loaded: Loaded = { name: f.name, bytes, kind, text: kind === "csv" ? decodeCsv(bytes) : "" };
      setFile(loaded);
      if (kind === "csv") {
        // The header alone decides the layout; the rows are read once, by the preview.
        const first = readCsv(loaded.text, { records: 1 });
        const header = first.records[0]?.cells ?? [];
        if (first.invalid.length > 0 || header.length === 0) throw new Error("no header");
        if (detectCsvSource(header) === "generic") {
          setColumns(header);
          setChoices(header.map(() => "none"));
          return;
        }
      }
      if (kind !== "tavimoro") await showPreview(loaded);
    } catch (e) {
      setFile(null);
      setError(e instanceof NotUtf8 ? IMPORT_TEXTS.notUtf8 : IMPORT_TEXTS.unreadable);
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    const handed = takeHandedFile("passwords");
    if (handed) void choose(handed);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const commit = async () => {
    if (!preview || !file || !target) return;
    setBusy(true);
    setError(null);
    try {
      const withCode = preview.rows.some((r) => r.totp !== null && !excluded.has(r.row));
      const choice: TotpChoice = totp === "link" && !(codesOpen && codesVault) ? "skip" : totp;
      setProgress({ label: IMPORT_TEXTS.saving, done: 0, total: preview.rows.length - excluded.size });
      const done = await space.commitImport(preview.rows, {
        vaultId: target,
        skipRows: [...excluded],
        totp: withCode ? choice : undefined,
        codesVaultId: withCode && choice === "link" ? codesVault?.vaultId : undefined,
        onProgress: (d, total) => setProgress({ label: IMPORT_TEXTS.saving, done: d, total }),
      });
      let attached = 0;
      let attachFailed: string[] = [];
      if (file.kind === "1pux" && (preview.attachmentsToImport ?? 0) > 0) {
        setProgress({ label: IMPORT_TEXTS.uploading, done: 0, total: preview.attachmentsToImport ?? 0 });
        const files = await space.importOnePuxAttachments(file.bytes, preview.rows, done.items, {
          vaultId: target,
          onProgress: (d, total) => setProgress({ label: IMPORT_TEXTS.uploading, done: d, total }),
        });
        attached = files.attached;
        attachFailed = files.failed.map((f) => f.name);
      }
      // A windowed list holds few rows: they go at once.
      await rowsLeaving.drain(windowed.style ? 0 : preview.rows.length, document.getElementById("tl-import-title"));
      setResult({ created: done.created, failed: done.failed.length, failedRows: done.failed, grantsFailed: done.privateFolders?.grantsFailed ?? 0, attached, attachFailed });
      setPreview(null);
      setFile(null);
    } catch (e) {
      setError(spaceErrorText(e, IMPORT_TEXTS.unreadable));
    } finally {
      setProgress(null);
      setBusy(false);
    }
  };

  const importEncrypted = async () => {
    if (!file || !target) return;
    setBusy(true);
    setError(null);
    try {
      const done = await space.importEncrypted(file.bytes, filePassword, target);
      setFilePassword("");
      setResult({ created: done.created, failed: done.failed.length, failedRows: done.failed, grantsFailed: 0, attached: 0, attachFailed: [] });
      setFile(null);
    } catch (e) {
      setError(encryptedErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  // One function for every row, so a row whose own props stay the same is not drawn again while the commit
  // reports its progress.
  const toggleRow = useCallback((row: number, on: boolean) => {
    setExcluded((x) => {
      const next = new Set(x);
      if (on) next.delete(row);
      else next.add(row);
      return next;
    });
  }, []);

  const step = result ? 2 : preview || file?.kind === "tavimoro" ? 1 : 0;
  const T = IMPORT_TEXTS;
  const P = PREVIEW_TEXTS;
  const duplicates = new Set(preview?.duplicates.map((d) => d.row) ?? []);
  const toImport = preview ? preview.rows.filter((r) => !excluded.has(r.row)) : [];
  const hasCodes = toImport.some((r) => r.totp !== null);
  const targetVault = target ? space.listVaults().find((v) => v.vaultId === target) : undefined;
  const foldersPrivate = !!targetVault && targetVault.type !== "personal" && targetVault.newFoldersPrivate && toImport.some((r) => r.folderPath.length > 0);

  return (
    <section className="tl-page" aria-labelledby="tl-import-title">
      <PageHead title={<span id="tl-import-title">{T.title}</span>} back={{ to: HUB, label: "Importar y exportar" }} />
      <Stepper steps={[...T.steps]} current={step} />
      {step === 0 ? (
        <>
          <p>{T.lead}</p>
          {vaults.length > 1 ? (
            <Select label={T.saveIn} value={target} options={vaults.map((v) => ({ value: v.vaultId, label: vaultLabel(v) }))} onChange={setVaultId} />
          ) : null}
          <Button variant="primary" icon="upload" onClick={() => input.current?.click()} loading={busy} loadingLabel="Leyendo…" disabled={!target}>
            {T.choose}
          </Button>
          <p className="tl-note">{T.chooseHint}</p>
        </>
      ) : null}
      <input
        ref={input}
        type="file"
        hidden
        accept=".csv,.1pux,.tavimoro"
        aria-label={T.choose}
        onChange={(e) => {
          const list = [...(e.target.files ?? [])];
          e.target.value = "";
          void choose(list);
        }}
      />
      {columns && !preview && !result ? (
        <form
          className="tl-options"
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && file) void showPreview(file, mappingOf(choices)).catch(() => setError(T.unreadable));
          }}
        >
          <NoticeBox tone="info" title={T.mappingAsk} />
          {columns.map((name, i) => (
            <Select
              key={i}
              label={name.trim() === "" ? `#${i + 1}` : name}
              value={choices[i] ?? "none"}
              options={[...MAPPING_KEYS.map((k) => ({ value: k, label: T.mappingLabels[k] })), { value: "none", label: T.skipColumn }]}
              onChange={(v) => setChoices((c) => c.map((x, j) => (j === i ? (v as MappingKey | "none") : x)))}
            />
          ))}
          <Button type="submit" variant="primary">
            {T.showPreview}
          </Button>
        </form>
      ) : null}
      {file?.kind === "tavimoro" && !result ? (
        <form
          className="tl-options"
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy) void importEncrypted();
          }}
        >
          <p>{T.filePassword}</p>
          <PasswordField label={T.filePasswordLabel} value={filePassword} autoComplete="off" onChange={(e) => setFilePassword(e.target.value)} />
          <Button type="submit" variant="primary" loading={busy} loadingLabel="Importando…" disabled={filePassword === ""}>
            {T.importEncrypted}
          </Button>
        </form>
      ) : null}
      {preview ? (
        <div className="tl-options">
          <p>{P.format(formatLabel(preview.format))}</p>
          <p>
            {P.rows(toImport.length)}
            {preview.skipped.length > 0 ? ` · ${P.skipped(preview.skipped.length)}` : ""}
          </p>
          {preview.skipped.length > 0 ? (
            <ul aria-label={P.skipped(preview.skipped.length)}>
              {preview.skipped.map((s) => (
                <li key={s.row}>{P.skippedRow(s.row, P.reasons[s.reason])}</li>
              ))}
            </ul>
          ) : null}
          {foldersPrivate ? <p>{T.privateFolders}</p> : null}
          {preview.attachmentsToImport ? <p>{P.attachments(preview.attachmentsToImport)}</p> : null}
          {preview.attachmentsSkipped ? <p>{P.attachmentsSkipped(preview.attachmentsSkipped)}</p> : null}
          <List ref={rowList} windowed={windowed}>
            {preview.rows.slice(drawn.start, Math.max(drawn.start, Math.min(drawn.end, rowsLeaving.end ?? drawn.end))).map((r, i) => (
              <PreviewRow
                key={r.row}
                row={r}
                exists={duplicates.has(r.row)}
                checked={!excluded.has(r.row)}
                onToggle={toggleRow}
                posInSet={windowed.on ? drawn.start + i + 1 : undefined}
                setSize={windowed.on ? preview.rows.length : undefined}
              />
            ))}
          </List>
          {hasCodes ? (
            <div className="tl-options" role="radiogroup" aria-label={T.codes}>
              <h2 className="tl-group__title">{T.codes}</h2>
              <RadioCard
                name="totp"
                value="link"
                checked={totp === "link"}
                onChange={() => setTotp("link")}
                title={T.link}
                description={codesOpen && codesVault ? undefined : T.linkLocked}
              />
              <RadioCard name="totp" value="embed" checked={totp === "embed"} onChange={() => setTotp("embed")} title={T.embed} />
              <RadioCard name="totp" value="skip" checked={totp === "skip"} onChange={() => setTotp("skip")} title={T.skip} />
            </div>
          ) : null}
          {progress ? <ProgressBar value={progress.done} max={Math.max(progress.total, 1)} label={progress.label} showCount /> : null}
          <Button variant="primary" onClick={() => void commit()} loading={busy} loadingLabel={progress?.label ?? T.saving} disabled={toImport.length === 0}>
            {P.import(toImport.length)}
          </Button>
        </div>
      ) : null}
      {error ? <NoticeBox tone="danger" title={error} /> : null}
      {result ? (
        <div className="tl-options" role="status">
          <h2 className="tl-group__title">{T.done(result.created)}</h2>
          {result.failed > 0 ? <p>{P.failed(result.failed)}</p> : null}
          {result.failedRows.length > 0 ? (
            <ul aria-label={P.failed(result.failed)}>
              {result.failedRows.map((f) => (
                <li key={f.row}>{P.failedRow(f.row, f.code)}</li>
              ))}
            </ul>
          ) : null}
          {result.grantsFailed > 0 ? <NoticeBox tone="warning" title={P.grantsFailed(result.grantsFailed)} /> : null}
          {result.attached > 0 ? <p>{P.attached(result.attached)}</p> : null}
          {result.attachFailed.length > 0 ? <p>{P.attachFailed(result.attachFailed.join(", "))}</p> : null}
          <NoticeBox tone="warning" title={T.deleteFile} />
          <Button variant="primary" onClick={() => navigate("/contrasenas")}>
            {T.seeLogins}
          </Button>
        </div>
      ) : null}
    </section>
  );
}

const PreviewRow = memo(function PreviewRow(props: {
  row: ImportRow;
  exists: boolean;
  checked: boolean;
  onToggle: (row: number, on: boolean) => void;
  /** Where the row stands in the whole list, when only part of it is drawn. */
  posInSet?: number;
  setSize?: number;
}) {
  const r = props.row;
  const notes = r.warnings.map((w) => IMPORT_TEXTS.warnings[w]).filter((w): w is string => !!w);
  return (
    <li aria-posinset={props.posInSet} aria-setsize={props.setSize}>
      <Checkbox
        label={
          <>
            {r.title}
            {props.exists ? (
              <>
                {" "}
                <Badge tone="warning">{IMPORT_TEXTS.exists}</Badge>
              </>
            ) : null}
          </>
        }
        hint={[r.username, ...notes].filter((x) => x !== "").join(" · ") || undefined}
        checked={props.checked}
        onChange={(on) => props.onToggle(r.row, on)}
      />
    </li>
  );
});

