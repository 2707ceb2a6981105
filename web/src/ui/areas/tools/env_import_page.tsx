// API keys from a pasted .env file: each variable becomes an API-key login, names already saved
// start unchosen, and the text leaves the screen when the import ends.
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";

import { ENV_ISSUE_TEXTS, envImportRows, parseEnvFile } from "../../../sdk/transfer";
import { Badge, Button, Checkbox, List, NoticeBox, PageHead, Select, TextArea, TextField } from "../../kit";
import { takeHandedFile } from "../codes/import_flow";
import { writableVaults } from "../passwords/login_data";
import { vaultLabel } from "../passwords/list_model";
import { useSpace } from "../passwords/space_hooks";

const HUB = "/herramientas/importar-exportar";
const NO_FOLDER = "";

export const ENV_TEXTS = {
  title: "Importar API keys desde .env",
  content: "Contenido del archivo .env",
  contentHint: "Cópialo y pégalo aquí. Se procesa en este dispositivo y se borra de la pantalla al terminar.",
  placeholder: "OPENAI_API_KEY=sk-...\nSTRIPE_SECRET=sk_live_...",
  vault: "Bóveda",
  folder: "Carpeta",
  noFolder: "Sin carpeta",
  prefix: "Prefijo del nombre (opcional)",
  prefixPlaceholder: "Proyecto producción",
  issues: "Líneas con problemas",
  issue: (line: number, name: string | undefined) => (name ? `Línea ${line} (${name})` : `Línea ${line}`),
  preview: "Vista previa",
  exists: "Ya existe",
  import: (n: number) => (n === 1 ? "Importar 1 API key" : `Importar ${n} API keys`),
  importing: (i: number, n: number) => `Importando ${i} de ${n}…`,
  created: (n: number) => (n === 1 ? "Se creó 1 API key." : `Se crearon ${n} API keys.`),
  notSaved: (names: string) => ` No se guardaron: ${names}.`,
  seeKeys: "Ver API keys",
  again: "Importar otro",
  failed: "No pudimos guardar algunas variables.",
} as const;

/** The names from the root down to a folder. */
function folderPath(folders: readonly { folderId: string; name: string; parentId: string | null }[], folderId: string): string[] {
  const byId = new Map(folders.map((f) => [f.folderId, f]));
  const path: string[] = [];
  for (let f = byId.get(folderId); f && path.length <= folders.length; f = f.parentId ? byId.get(f.parentId) : undefined) path.unshift(f.name);
  return path;
}

export function EnvImportPage() {
  const space = useSpace();
  const navigate = useNavigate();
  const vaults = writableVaults(space);
  const [text, setText] = useState("");
  const [vaultId, setVaultId] = useState<string | null>(() => (space.unlocked ? space.personalVaultId() : null));
  const [folderId, setFolderId] = useState(NO_FOLDER);
  const [prefix, setPrefix] = useState("");
  const [unchosen, setUnchosen] = useState<Set<string> | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [result, setResult] = useState<{ created: number; failed: string[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const target = vaultId ?? vaults[0]?.vaultId ?? null;
  const folders = target && space.unlocked ? space.listFolders(target) : [];

  const parsed = useMemo(() => parseEnvFile(text), [text]);
  const present = useMemo(() => (target && space.unlocked ? space.transfer.envNamesPresent(parsed.entries, target, prefix) : new Set<string>()), [space, parsed, target, prefix]);
  // Names already saved start unchosen; the user's own ticks win once made.
  const skip = unchosen ?? present;
  const chosen = parsed.entries.filter((e) => !skip.has(e.name));

  useEffect(() => {
    const handed = takeHandedFile("env");
    if (handed?.[0]) void handed[0].text().then(setText);
  }, []);

  const commit = async () => {
    if (!target || chosen.length === 0) return;
    setError(null);
    setProgress({ done: 0, total: chosen.length });
    try {
      const path = folderId === NO_FOLDER ? [] : folderPath(folders, folderId);
      const done = await space.commitImport(envImportRows(chosen, { prefix, folderPath: path }), {
        vaultId: target,
        onProgress: (d, total) => setProgress({ done: d, total }),
      });
      const failedLines = new Set(done.failed.map((f) => f.row));
      setResult({ created: done.created, failed: chosen.filter((e) => failedLines.has(e.line)).map((e) => e.name) });
      setText("");
      setUnchosen(null);
    } catch {
      setError(ENV_TEXTS.failed);
    } finally {
      setProgress(null);
    }
  };

  const T = ENV_TEXTS;
  if (result) {
    return (
      <section className="tl-page" aria-labelledby="tl-env-title">
        <PageHead title={<span id="tl-env-title">{T.title}</span>} back={{ to: HUB, label: "Importar y exportar" }} />
        <p role="status">{T.created(result.created) + (result.failed.length > 0 ? T.notSaved(result.failed.join(", ")) : "")}</p>
        {result.failed.length > 0 ? <NoticeBox tone="danger" title={T.failed} /> : null}
        <div className="tl-actions">
          <Button variant="primary" onClick={() => navigate("/contrasenas?f=k:apiKey")}>
            {T.seeKeys}
          </Button>
          <Button variant="secondary" onClick={() => setResult(null)}>
            {T.again}
          </Button>
        </div>
      </section>
    );
  }

  return (
    <section className="tl-page" aria-labelledby="tl-env-title">
      <PageHead title={<span id="tl-env-title">{T.title}</span>} back={{ to: HUB, label: "Importar y exportar" }} />
      <form
        className="tl-options"
        onSubmit={(e) => {
          e.preventDefault();
          if (!progress) void commit();
        }}
      >
        <TextArea label={T.content} hint={T.contentHint} placeholder={T.placeholder} value={text} mono rows={8} spellCheck={false} autoComplete="off" onChange={(e) => setText(e.target.value)} />
        {vaults.length > 1 ? (
          <Select
            label={T.vault}
            value={target}
            options={vaults.map((v) => ({ value: v.vaultId, label: vaultLabel(v) }))}
            onChange={(v) => {
              setVaultId(v);
              setFolderId(NO_FOLDER);
            }}
          />
        ) : null}
        <Select label={T.folder} value={folderId} options={[{ value: NO_FOLDER, label: T.noFolder }, ...folders.map((f) => ({ value: f.folderId, label: folderPath(folders, f.folderId).join(" / ") }))]} onChange={setFolderId} />
        <TextField label={T.prefix} placeholder={T.prefixPlaceholder} value={prefix} onChange={(e) => setPrefix(e.target.value)} />
        {parsed.issues.length > 0 ? (
          <div className="tl-options">
            <h2 className="tl-group__title">{T.issues}</h2>
            <ul aria-label={T.issues}>
              {parsed.issues.map((i) => (
                <li key={`${i.line}-${i.reason}`}>{`${T.issue(i.line, i.name)}: ${ENV_ISSUE_TEXTS[i.reason]}`}</li>
              ))}
            </ul>
          </div>
        ) : null}
        {parsed.entries.length > 0 ? (
          <div className="tl-options">
            <h2 className="tl-group__title">{T.preview}</h2>
            <List label={T.preview}>
              {parsed.entries.map((e) => (
                <li key={e.name}>
                  <Checkbox
                    label={
                      <>
                        {e.name}
                        {present.has(e.name) ? (
                          <>
                            {" "}
                            <Badge tone="warning">{T.exists}</Badge>
                          </>
                        ) : null}
                      </>
                    }
                    checked={!skip.has(e.name)}
                    onChange={(on) => {
                      const next = new Set(skip);
                      if (on) next.delete(e.name);
                      else next.add(e.name);
                      setUnchosen(next);
                    }}
                  />
                </li>
              ))}
            </List>
          </div>
        ) : null}
        {error ? <NoticeBox tone="danger" title={error} /> : null}
        <Button type="submit" variant="primary" disabled={chosen.length === 0 || !target} loading={progress !== null} loadingLabel={progress ? T.importing(progress.done, progress.total) : undefined}>
          {T.import(chosen.length)}
        </Button>
      </form>
    </section>
  );
}
