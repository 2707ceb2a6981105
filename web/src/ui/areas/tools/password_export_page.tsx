// Taking logins out: an encrypted .tavimoro that only this app reads back, or a plain CSV for another
// manager after the confirmation word and the master password.
import { useState } from "react";
import { useNavigate } from "react-router";

import { PLAIN_CSV_FILE, PLAIN_EXPORT_WORD } from "../../../sdk/transfer";
import { Badge, Button, NoticeBox, PageHead, PasswordField, RadioCard, TextField, useToast } from "../../kit";
import { downloadFile } from "../../shell/format";
import { downloadExport, EXPORT_PASSWORD_MIN } from "../codes/export_pages";
import { useSpace, useSpaceStatus } from "../passwords/space_hooks";
import { spaceErrorText } from "../passwords/texts";

const HUB = "/herramientas/importar-exportar?pestana=exportar";

export const PASSWORD_EXPORT_TEXTS = {
  title: "Exportar contraseñas",
  lead: "Tus contraseñas son tuyas. Este archivo no incluye tus códigos: expórtalos desde Códigos.",
  encrypted: "Archivo cifrado",
  recommended: "Recomendado",
  encryptedText: ".tavimoro que solo abre Morvalen, con una contraseña que eliges ahora.",
  filePassword: "Contraseña del archivo",
  tooShort: "Usa al menos 10 caracteres para la contraseña del archivo.",
  master: "Contraseña maestra",
  secondMaster: "Segunda contraseña maestra",
  done: (n: number) => (n === 1 ? `Exportamos ${n} contraseña cifrada` : `Exportamos ${n} contraseñas cifradas`),
  plain: "CSV sin cifrar",
  plainText: "Para llevarlas a otro gestor en el momento.",
  plainTitle: "Exportar sin cifrar",
  plainWarning: "Cualquiera con este archivo puede entrar a tus cuentas. No lo subas a la nube ni lo mandes por chat.",
  format: "Formato: ",
  formatName: "CSV compatible con Bitwarden",
  where: "Se guarda solo en este dispositivo, en Descargas.",
  word: "Escribe EXPORTAR para confirmar",
  plainDone: "Exportamos tus contraseñas sin cifrar. Bórralo en cuanto lo uses.",
  failed: "No pudimos crear el archivo.",
} as const;

/** The logins an export writes: every one of every vault, mobile-only ones included. */
function loginCount(space: ReturnType<typeof useSpace>): number {
  return space.unlocked ? space.listLogins({ mobile: true }).length : 0;
}

export function PasswordExportPage() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const navigate = useNavigate();
  const toast = useToast();
  const [kind, setKind] = useState<"encrypted" | "plain">("encrypted");
  const [filePassword, setFilePassword] = useState("");
  const [password, setPassword] = useState("");
  const [word, setWord] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const T = PASSWORD_EXPORT_TEXTS;
  const masterLabel = status?.mode === "separated" ? T.secondMaster : T.master;
  const tooShort = error === T.tooShort;

  const submit = async () => {
    setError(null);
    setNotice(null);
    if (kind === "encrypted" && filePassword.length < EXPORT_PASSWORD_MIN) {
      setError(T.tooShort);
      return;
    }
    setBusy(true);
    try {
      if (kind === "encrypted") {
        const n = loginCount(space);
        const file = await space.exportEncrypted({ password, exportPassword: filePassword });
        downloadExport(file);
        setFilePassword("");
        setPassword("");
        setNotice(T.done(n));
      } else {
        const text = await space.exportPlainCsv({ password, confirmation: word });
        downloadFile(PLAIN_CSV_FILE.fileName, new Blob([text], { type: PLAIN_CSV_FILE.mimeType }));
        setPassword("");
        setWord("");
        toast.show(T.plainDone);
        navigate("/contrasenas");
      }
    } catch (e) {
      setError(spaceErrorText(e, T.failed));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="tl-page" aria-labelledby="tl-export-title">
      <PageHead title={<span id="tl-export-title">{kind === "plain" ? T.plainTitle : T.title}</span>} back={{ to: HUB, label: "Importar y exportar" }} />
      <p>{T.lead}</p>
      <form
        className="tl-options"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void submit();
        }}
      >
        <div role="radiogroup" aria-label="Formato">
          <RadioCard
            name="kind"
            value="encrypted"
            checked={kind === "encrypted"}
            onChange={() => setKind("encrypted")}
            title={
              <>
                {T.encrypted} <Badge tone="success">{T.recommended}</Badge>
              </>
            }
            description={T.encryptedText}
          />
          <RadioCard name="kind" value="plain" checked={kind === "plain"} onChange={() => setKind("plain")} title={T.plain} description={T.plainText} />
        </div>
        {kind === "encrypted" ? (
          <PasswordField
            label={T.filePassword}
            value={filePassword}
            autoComplete="new-password"
            error={tooShort ? error : undefined}
            onChange={(e) => {
              setFilePassword(e.target.value);
              if (tooShort) setError(null);
            }}
          />
        ) : (
          <>
            <NoticeBox tone="danger" title={T.plainWarning}>
              <p>
                {T.format}
                {T.formatName}
              </p>
              <p>{T.where}</p>
            </NoticeBox>
            <TextField label={T.word} value={word} autoComplete="off" spellCheck={false} onChange={(e) => setWord(e.target.value)} />
          </>
        )}
        <PasswordField label={masterLabel} value={password} autoComplete="current-password" onChange={(e) => setPassword(e.target.value)} />
        <Button
          type="submit"
          variant={kind === "plain" ? "danger" : "primary"}
          loading={busy}
          loadingLabel={kind === "plain" ? undefined : "Cifrando…"}
          disabled={!space.unlocked || password === "" || (kind === "plain" && word !== PLAIN_EXPORT_WORD)}
        >
          {kind === "plain" ? T.plainTitle : T.title}
        </Button>
      </form>
      {error && !tooShort ? <NoticeBox tone="danger" title={error} /> : null}
      {notice ? (
        <p role="status" className="tl-options">
          {notice}
        </p>
      ) : null}
    </section>
  );
}
