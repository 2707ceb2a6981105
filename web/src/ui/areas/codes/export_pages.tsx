// Taking codes out: an encrypted file that only this app reads back, or a plain otpauth:// list
// after the confirmation word and the master password.
import { useEffect, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";

import { exportableVaults, exportEncrypted, exportPlain, isOtpError, workerKdf, type ExportFolder, type ExportedFile } from "../../../sdk/codes";
import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { Badge, Button, Checkbox, NoticeBox, PageHead, PasswordField, RadioCard, TextField, useToast } from "../../kit";
import { downloadFile } from "../../shell/format";
import { useClient } from "../../shell/providers";
import { useCodesData, type CodesData } from "./data";
import { exportCipherOn } from "./import_sources";
import { confirmPassword } from "./reauth";
import { count, errorText, vaultLabel } from "./texts";

export const EXPORT_TEXTS = {
  title: "Exportar códigos",
  lead: "Tus códigos son tuyos. Llévatelos cuando quieras.",
  which: "Qué bóvedas exportar",
  encrypted: "Archivo cifrado",
  recommended: "Recomendado",
  encryptedText: "Compatible con Morvalen. Lo protege una contraseña que eliges ahora.",
  passwordLabel: "Contraseña del archivo",
  short: "Al menos 10 caracteres.",
  plain: "Lista en claro (otpauth://)",
  plainText: "Texto legible por cualquier app. Úsalo solo para pasarlos a otra app en el momento.",
  warningTitle: "Si eliges la lista en claro",
  warningText: "Quien abra ese archivo podrá generar todos tus códigos. Te pediremos escribir EXPORTAR y tu contraseña maestra.",
  button: (n: number) => (n === 1 ? `Exportar ${n} código cifrado` : `Exportar ${n} códigos cifrados`),
  continuePlain: "Continuar sin cifrar",
  tooShort: "Usa al menos 10 caracteres para la contraseña del archivo.",
  done: (n: number) => (n === 1 ? `Exportamos ${n} código cifrado` : `Exportamos ${n} códigos cifrados`),
  failed: "No pudimos crear el archivo.",
} as const;

export const PLAIN_TEXTS = {
  title: "Exportar sin cifrar",
  warning: (n: number) => (n === 1 ? `Tus ${n} secreto quedará a la vista` : `Tus ${n} secretos quedarán a la vista`),
  warningText: "Cualquiera con este archivo puede generar tus códigos. No lo subas a la nube ni lo mandes por chat.",
  format: "Formato: otpauth:// en texto plano (.txt)",
  where: "Se guarda solo en este dispositivo, en Descargas.",
  group: "Agrupar por carpeta",
  groupText: "Agrega líneas # Ruta / De / Carpeta antes de cada grupo. Algunas apps no aceptan comentarios.",
  word: "Escribe EXPORTAR para confirmar",
  master: "Contraseña maestra",
  button: "Exportar archivo sin cifrar",
  better: "Mejor exportar cifrado",
  done: (n: number) => (n === 1 ? `Exportamos ${n} código sin cifrar. Bórralo en cuanto lo uses.` : `Exportamos ${n} códigos sin cifrar. Bórralo en cuanto lo uses.`),
} as const;

export const EXPORT_WORD = "EXPORTAR";
export const EXPORT_PASSWORD_MIN = 10;

/** Hands the bytes to a download and overwrites them at once. */
export function downloadExport(file: ExportedFile): void {
  const blob = new Blob([file.bytes.slice() as BlobPart], { type: file.mimeType });
  file.bytes.fill(0);
  downloadFile(file.fileName, blob);
}

function useChosenVaults(data: CodesData) {
  const [params] = useSearchParams();
  const exportable = exportableVaults(data.vaults);
  const wanted = (params.get("v") ?? "").split(",").filter((id) => id !== "");
  const initial = wanted.length > 0 ? exportable.filter((v) => wanted.includes(v.vaultId)).map((v) => v.vaultId) : exportable.map((v) => v.vaultId);
  const [chosen, setChosen] = useState<string[] | null>(null);
  const ids = chosen ?? initial;
  const entries = data.entries.filter((e) => ids.includes(e.ref.vaultId));
  return { exportable, ids, setChosen, entries };
}

function countIn(entries: readonly CodeEntry[], vaultId: string): number {
  return entries.filter((e) => e.ref.vaultId === vaultId).length;
}

export function ExportPage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const { exportable, ids, setChosen, entries } = useChosenVaults(data);
  const [kind, setKind] = useState<"encrypted" | "plain">("encrypted");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const kdf = useRef<ReturnType<typeof workerKdf> | null>(null);
  useEffect(() => () => kdf.current?.dispose(), []);
  const n = entries.length;

  const submit = async () => {
    setError(null);
    setNotice(null);
    if (kind === "plain") {
      navigate(`/codigos/exportar/sin-cifrar?v=${ids.join(",")}`);
      return;
    }
    if (password.length < EXPORT_PASSWORD_MIN) {
      setError(EXPORT_TEXTS.tooShort);
      return;
    }
    setBusy(true);
    try {
      let folders: ExportFolder[] | undefined;
      if (data.foldersEnabled) {
        folders = data.folderTrees
          .filter((t) => ids.includes(t.vaultId))
          .flatMap((t) => t.folders.map((f) => ({ folderId: f.id, name: f.name, parentId: f.effectiveParentId, color: f.color, icon: f.icon, sortKey: f.sortKey })));
      }
      const items = entries.map((e) => (data.foldersEnabled ? { ...e.item, folderId: e.folderId } : e.item));
      kdf.current ??= workerKdf();
      const file = await exportEncrypted(items, password, { folders, cipher: exportCipherOn(kdf.current) });
      downloadExport(file);
      setPassword("");
      setNotice(EXPORT_TEXTS.done(n));
    } catch (e) {
      setError(isOtpError(e) ? errorText(e) : EXPORT_TEXTS.failed);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="cd-export" aria-labelledby="cd-export-title">
      <PageHead title={<span id="cd-export-title">{EXPORT_TEXTS.title}</span>} back={{ to: "/herramientas/importar-exportar", label: "Importar y exportar" }} />
      <p>{EXPORT_TEXTS.lead}</p>
      <form
        className="cd-export__form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && n > 0) void submit();
        }}
      >
        {exportable.length > 1 ? (
          <fieldset className="cd-export__vaults">
            <legend className="cd-subtitle">{EXPORT_TEXTS.which}</legend>
            {exportable.map((v) => (
              <Checkbox
                key={v.vaultId}
                label={vaultLabel(v)}
                hint={count(countIn(data.entries, v.vaultId), "código", "códigos")}
                checked={ids.includes(v.vaultId)}
                onChange={(on) => setChosen(on ? [...ids, v.vaultId] : ids.filter((id) => id !== v.vaultId))}
              />
            ))}
          </fieldset>
        ) : null}
        <div className="cd-export__kinds" role="radiogroup" aria-label="Formato">
          <RadioCard
            name="kind"
            value="encrypted"
            checked={kind === "encrypted"}
            onChange={() => setKind("encrypted")}
            title={
              <>
                {EXPORT_TEXTS.encrypted} <Badge tone="success">{EXPORT_TEXTS.recommended}</Badge>
              </>
            }
            description={EXPORT_TEXTS.encryptedText}
          />
          {kind === "encrypted" ? (
            <PasswordField
              label={EXPORT_TEXTS.passwordLabel}
              value={password}
              autoComplete="new-password"
              hint={password.length > 0 && password.length < EXPORT_PASSWORD_MIN ? EXPORT_TEXTS.short : undefined}
              error={error === EXPORT_TEXTS.tooShort ? error : undefined}
              onChange={(e) => {
                setPassword(e.target.value);
                if (error === EXPORT_TEXTS.tooShort) setError(null);
              }}
            />
          ) : null}
          <RadioCard name="kind" value="plain" checked={kind === "plain"} onChange={() => setKind("plain")} title={EXPORT_TEXTS.plain} description={EXPORT_TEXTS.plainText} />
        </div>
        <NoticeBox tone="warning" title={EXPORT_TEXTS.warningTitle}>
          {EXPORT_TEXTS.warningText}
        </NoticeBox>
        <Button type="submit" variant="primary" disabled={n === 0} loading={busy} loadingLabel="Cifrando…">
          {kind === "encrypted" ? EXPORT_TEXTS.button(n) : EXPORT_TEXTS.continuePlain}
        </Button>
      </form>
      {error && error !== EXPORT_TEXTS.tooShort ? <NoticeBox tone="danger" title={error} /> : null}
      {notice ? (
        <p role="status" className="cd-export__done">
          {notice}
        </p>
      ) : null}
    </section>
  );
}

export function ExportPlainPage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const toast = useToast();
  const { ids, entries } = useChosenVaults(data);
  const [group, setGroup] = useState(false);
  const [word, setWord] = useState("");
  const [password, setPassword] = useState("");
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const n = entries.length;
  const ready = word.trim() === EXPORT_WORD && password !== "" && n > 0;

  const submit = async () => {
    setBusy(true);
    setError(null);
    setPasswordError(null);
    let reauthText: string | null = null;
    try {
      const paths = new Map(entries.map((e) => [e.item, e.folderPath]));
      const file = await exportPlain(
        entries.map((e) => e.item),
        {
          warningAccepted: word.trim() === EXPORT_WORD,
          reauthenticate: async () => {
            reauthText = await confirmPassword(client, password);
            return reauthText === null;
          },
          groupByFolder: data.foldersEnabled && group,
          folderPathOf: (item) => paths.get(item) ?? [],
        },
      );
      downloadExport(file);
      setWord("");
      setPassword("");
      toast.show(PLAIN_TEXTS.done(n));
      navigate("/codigos");
    } catch (e) {
      if (reauthText) setPasswordError(reauthText);
      else setError(isOtpError(e) ? errorText(e) : EXPORT_TEXTS.failed);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="cd-export" aria-labelledby="cd-plain-title">
      <PageHead title={<span id="cd-plain-title">{PLAIN_TEXTS.title}</span>} back={{ to: `/codigos/exportar?v=${ids.join(",")}`, label: EXPORT_TEXTS.title }} />
      <NoticeBox tone="danger" title={PLAIN_TEXTS.warning(n)}>
        {PLAIN_TEXTS.warningText}
      </NoticeBox>
      <ul className="cd-export__points">
        <li>{PLAIN_TEXTS.format}</li>
        <li>{PLAIN_TEXTS.where}</li>
      </ul>
      <form
        className="cd-export__form"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready && !busy) void submit();
        }}
      >
        {data.foldersEnabled ? <Checkbox label={PLAIN_TEXTS.group} hint={PLAIN_TEXTS.groupText} checked={group} onChange={setGroup} /> : null}
        <TextField label={PLAIN_TEXTS.word} value={word} autoComplete="off" spellCheck={false} onChange={(e) => setWord(e.target.value.toUpperCase())} />
        <PasswordField
          label={PLAIN_TEXTS.master}
          value={password}
          error={passwordError ?? undefined}
          onChange={(e) => {
            setPassword(e.target.value);
            setPasswordError(null);
          }}
        />
        <Button type="submit" variant="danger" disabled={!ready} loading={busy} loadingLabel="Confirmando…">
          {PLAIN_TEXTS.button}
        </Button>
      </form>
      {error ? <NoticeBox tone="danger" title={error} /> : null}
      <Link to={`/codigos/exportar?v=${ids.join(",")}`}>{PLAIN_TEXTS.better}</Link>
    </section>
  );
}
