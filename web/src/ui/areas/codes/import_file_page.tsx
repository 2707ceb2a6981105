// Reading another app's export file: choose it, give its password when it has one, then review.
import { useEffect, useRef, useState } from "react";
import { Navigate, useNavigate, useParams } from "react-router";

import { workerKdf, type ImportResult } from "../../../sdk/codes";
import { Button, NoticeBox, PageHead, PasswordField, ProgressBar } from "../../kit";
import { useClient } from "../../shell/providers";
import { useCodesData } from "./data";
import { takeHandedFile } from "./import_flow";
import { runImporter, sourceInfo, storePreview, type ChosenFile } from "./import_sources";
import { errorText } from "./texts";

const HUB = "/herramientas/importar-exportar";

export const IMPORT_FILE_TEXTS = {
  choose: (source: string) => `Elige el archivo que exportaste desde ${source}. Lo abrimos solo en este dispositivo; nada sale hasta que confirmes.`,
  steamExtra: " Si tus .maFile están cifrados, elige también el manifest.json.",
  bitwarden: "Solo importamos los elementos que tienen 2FA (campo TOTP). Las contraseñas de Bitwarden no se tocan.",
  protectedTitle: "Este archivo está protegido",
  protectedText: (source: string) => `Escribe la contraseña que elegiste al exportarlo en ${source}. No es tu contraseña de Morvalen. Lo abrimos solo en este dispositivo.`,
  wrong: "No pudimos abrirlo con esa contraseña. Revisa mayúsculas.",
  version: (source: string) => `Esta versión del archivo de ${source} aún no es compatible.`,
  unreadable: "No pudimos leer el archivo.",
} as const;

const sizeText = (n: number) => (n < 1024 ? `${n} B` : n < 1024 * 1024 ? `${Math.round(n / 1024)} KB` : `${(n / (1024 * 1024)).toFixed(1)} MB`);

export function FileImportPage() {
  const { source = "" } = useParams();
  // A page of its own per source, so nothing chosen for one shows on another.
  return <FileImport key={source} source={source} />;
}

function FileImport({ source }: { source: string }) {
  const info = sourceInfo(source);
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const input = useRef<HTMLInputElement>(null);
  const kdf = useRef<ReturnType<typeof workerKdf> | null>(null);
  const [files, setFiles] = useState<ChosenFile[]>([]);
  const [needsPassword, setNeedsPassword] = useState(false);
  const [password, setPassword] = useState("");
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const entries = useRef(data.entries);
  entries.current = data.entries;

  useEffect(
    () => () => {
      kdf.current?.dispose();
      kdf.current = null;
    },
    [],
  );

  const run = async (chosen: ChosenFile[], pw: string | undefined) => {
    if (!info) return;
    setBusy(true);
    setError(null);
    setProgress(null);
    kdf.current ??= workerKdf();
    let result: ImportResult;
    try {
      result = await runImporter(info.id, chosen, { password: pw, kdf: kdf.current, onProgress: (f) => setProgress(Math.round(f * 100)) });
    } catch {
      setBusy(false);
      setProgress(null);
      setError(IMPORT_FILE_TEXTS.unreadable);
      return;
    }
    setBusy(false);
    setProgress(null);
    if (result.items.length === 0 && result.errors.length > 0 && result.errors.every((e) => e.index === undefined)) {
      const code = result.errors[0]!.code;
      if (code === "PASSWORD_REQUIRED" || code === "WRONG_PASSWORD" || code === "MAC_MISMATCH" || (code === "TAMPERED" && pw !== undefined && needsPassword)) {
        setNeedsPassword(true);
        setPasswordError(pw !== undefined || code !== "PASSWORD_REQUIRED" ? IMPORT_FILE_TEXTS.wrong : null);
        return;
      }
      setError(code === "UNSUPPORTED_VERSION" && result.source !== "tavimoro" ? IMPORT_FILE_TEXTS.version(info.name) : errorText(code, IMPORT_FILE_TEXTS.unreadable));
      return;
    }
    const personal = (await client.vaults.personalVaultId().catch(() => null)) ?? data.vaults[0]?.vaultId ?? "";
    storePreview(result, entries.current.map((e) => e.item), personal, chosen.length === 1 ? chosen[0]!.name : null);
    setPassword("");
    navigate("/codigos/importar/revisar");
  };

  const choose = async (list: File[]) => {
    if (list.length === 0) return;
    for (const f of files) f.bytes.fill(0);
    const read = await Promise.all(list.map(async (f) => ({ name: f.name, bytes: new Uint8Array(await f.arrayBuffer()) })));
    setFiles(read);
    setNeedsPassword(false);
    setPassword("");
    setPasswordError(null);
    await run(read, undefined);
  };

  // A file dropped on the hub for this source, taken only while fresh.
  useEffect(() => {
    const handed = takeHandedFile(source);
    if (handed) void choose(handed);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source]);

  if (!info) return <Navigate to={HUB} replace />;
  const steam = info.id === "steam";
  const total = files.reduce((n, f) => n + f.bytes.length, 0);

  return (
    <section className="cd-import" aria-labelledby="cd-import-title">
      <PageHead title={<span id="cd-import-title">{`Importar de ${info.name}`}</span>} back={{ to: HUB, label: "Importar y exportar" }} />
      {files.length === 0 ? (
        <>
          <p>{IMPORT_FILE_TEXTS.choose(info.name) + (steam ? IMPORT_FILE_TEXTS.steamExtra : "")}</p>
          {info.id === "bitwarden" ? <NoticeBox tone="info">{IMPORT_FILE_TEXTS.bitwarden}</NoticeBox> : null}
        </>
      ) : (
        <div className="cd-import__file">
          <span className="cd-import__name">{files.length === 1 ? files[0]!.name : `${files.length} archivos`}</span>
          <span className="cd-hint">{sizeText(total) + (needsPassword ? " · cifrado con contraseña" : "")}</span>
          <Button variant="ghost" size="sm" onClick={() => input.current?.click()} disabled={busy}>
            Cambiar
          </Button>
        </div>
      )}
      {files.length === 0 ? (
        <Button variant="primary" icon="upload" onClick={() => input.current?.click()} loading={busy} loadingLabel="Leyendo…">
          Elegir archivo
        </Button>
      ) : null}
      <input
        ref={input}
        type="file"
        hidden
        accept={info.accept}
        multiple={steam}
        aria-label="Elegir archivo"
        onChange={(e) => {
          const list = [...(e.target.files ?? [])];
          e.target.value = "";
          void choose(list);
        }}
      />
      {needsPassword ? (
        <form
          className="cd-import__password"
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy) void run(files, password);
          }}
        >
          <h2 className="cd-subtitle">{IMPORT_FILE_TEXTS.protectedTitle}</h2>
          <p>{IMPORT_FILE_TEXTS.protectedText(info.name)}</p>
          <PasswordField
            label={steam ? "Passkey de Steam Desktop Authenticator" : "Contraseña del archivo"}
            value={password}
            autoComplete="off"
            autoFocus
            error={passwordError ?? undefined}
            onChange={(e) => {
              setPassword(e.target.value);
              setPasswordError(null);
            }}
          />
          <Button type="submit" variant="primary" loading={busy} loadingLabel="Abriendo…">
            Abrir archivo
          </Button>
        </form>
      ) : null}
      {progress !== null ? <ProgressBar label="Descifrando" value={progress} /> : null}
      {error ? (
        <NoticeBox tone="warning" title={error}>
          {null}
        </NoticeBox>
      ) : null}
    </section>
  );
}
