// Importing and exporting on one page: a dropped or chosen file is recognised by its name and
// handed to the page that reads it; the sources are listed for choosing by hand.
import { useRef, useState, type DragEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";

import { Button, Card, List, ListRow, NoticeBox, PageHead, SegmentedControl } from "../../kit";
import { usePasswordsView } from "../../shell/passwords_view";
import { useClient } from "../../shell/providers";
import { handOverFile } from "../codes/import_flow";
import { SOURCES } from "../codes/import_sources";
import { HANDOVER_TARGETS, IMPORT_ROUTES, offeredChoices, recogniseFiles, type FileChoice, type Recognised } from "./file_kinds";

export const HUB_TEXTS = {
  title: "Importar y exportar",
  bring: "Traer datos",
  take: "Sacar una copia",
  drop: "Suelta tu archivo aquí",
  dropText: "Detectamos el formato y si son códigos o contraseñas. Nada sale de tu equipo sin cifrar.",
  choose: "Elegir archivo",
  which: "¿Qué contiene el archivo?",
  passwordsOff: "Contraseñas no está disponible en tu cuenta.",
  unknown: "No reconocimos ese archivo. Elige de dónde vienes en la lista.",
  sources: "O elige de dónde vienes",
  exportLead: "Haz una copia de lo que guardas. Te pediremos tu contraseña maestra antes de crearla.",
  codesCopy: "Copia de tus códigos",
  codesCopyText: "Cifrada con contraseña, o sin cifrar con confirmación",
  passwordsCopy: "Copia de tus contraseñas",
  passwordsCopyText: "Cifrada con contraseña, o CSV sin cifrar con confirmación",
} as const;

type Tab = "import" | "export";

/** The codes sources as the hub lists them, and with passwords their own three. */
export function hubSources(passwordsOn: boolean): { title: string; subtitle: string; to: string }[] {
  const how: Record<string, [string, string]> = {
    google: ["Google Authenticator", "Escanea el QR de exportación"],
    authy: ["Authy", "Guía paso a paso"],
    morvalen: ["Copia de Morvalen", "Archivo cifrado"],
  };
  const codes = ["google", "authy", "aegis", "2fas", "ente", "bitwarden", "steam", "morvalen"].map((id) => {
    const s = SOURCES.find((x) => x.id === id)!;
    const [title, subtitle] = how[id] ?? [s.name, s.how];
    const to = id === "google" ? "/codigos/importar/google" : id === "authy" ? "/codigos/importar/authy" : IMPORT_ROUTES.codes(id);
    return { title, subtitle, to };
  });
  if (!passwordsOn) return codes;
  return [
    ...codes,
    { title: "1Password", subtitle: ".1pux o .csv · con adjuntos", to: IMPORT_ROUTES.passwords },
    { title: "Bitwarden, LastPass, Chrome", subtitle: ".csv", to: IMPORT_ROUTES.passwords },
    { title: "Archivo .env", subtitle: "Variables como claves API", to: IMPORT_ROUTES.env },
  ];
}

export function HubPage() {
  const client = useClient();
  const passwords = usePasswordsView(client);
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const tab: Tab = params.get("pestana") === "exportar" ? "export" : "import";
  const [over, setOver] = useState(false);
  const [asking, setAsking] = useState<{ files: File[]; recognised: Extract<Recognised, { kind: "ambiguous" }> } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const T = HUB_TEXTS;

  const send = (files: File[], target: FileChoice["target"] | { kind: "env" }) => {
    if (target.kind !== "codes" && !passwords.enabled) {
      setProblem(T.passwordsOff);
      return;
    }
    if (target.kind === "codes") {
      handOverFile(target.source, files);
      navigate(IMPORT_ROUTES.codes(target.source));
    } else {
      handOverFile(HANDOVER_TARGETS[target.kind], files);
      navigate(IMPORT_ROUTES[target.kind]);
    }
  };
  const take = (files: File[]) => {
    setProblem(null);
    setAsking(null);
    if (files.length === 0) return;
    const r = recogniseFiles(files.map((f) => f.name));
    if (!r) setProblem(T.unknown);
    else if (r.kind === "ambiguous") setAsking({ files, recognised: r });
    else if (r.kind === "codes") send(files, { kind: "codes", source: r.source });
    else send(files, { kind: r.kind });
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    take([...e.dataTransfer.files]);
  };
  const chooseTab = (next: Tab) => setParams(next === "export" ? { pestana: "exportar" } : {}, { replace: true });

  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      <SegmentedControl<Tab>
        label={T.title}
        value={tab}
        options={[
          { value: "import", label: T.bring },
          { value: "export", label: T.take },
        ]}
        onChange={chooseTab}
      />
      {tab === "import" ? (
        <>
          <div
            className={`tl-drop${over ? " tl-drop--over" : ""}`}
            onDragOver={(e) => {
              e.preventDefault();
              setOver(true);
            }}
            onDragLeave={() => setOver(false)}
            onDrop={onDrop}
          >
            <p className="tl-strength">{T.drop}</p>
            <p className="tl-note">{T.dropText}</p>
            <Button variant="primary" icon="upload" onClick={() => input.current?.click()}>
              {T.choose}
            </Button>
            <input
              ref={input}
              type="file"
              multiple
              hidden
              aria-label={T.choose}
              onChange={(e) => {
                const files = [...(e.target.files ?? [])];
                e.target.value = "";
                take(files);
              }}
            />
          </div>
          {problem ? <NoticeBox tone="danger">{problem}</NoticeBox> : null}
          {asking ? (
            <Card title={T.which}>
              <p className="tl-note">{asking.recognised.label}</p>
              <div className="tl-actions">
                {offeredChoices(asking.recognised, passwords.enabled).map((c) => (
                  <Button key={c.label} variant="secondary" onClick={() => send(asking.files, c.target)}>
                    {c.label}
                  </Button>
                ))}
              </div>
            </Card>
          ) : null}
          <Card title={T.sources}>
            <List label={T.sources}>
              {hubSources(passwords.enabled).map((s) => (
                <ListRow key={s.title} title={s.title} subtitle={s.subtitle} to={s.to} />
              ))}
            </List>
          </Card>
        </>
      ) : (
        <Card>
          <p className="tl-note">{T.exportLead}</p>
          <List label={T.take}>
            <ListRow title={T.codesCopy} subtitle={T.codesCopyText} to="/codigos/exportar" />
            {passwords.enabled ? <ListRow title={T.passwordsCopy} subtitle={T.passwordsCopyText} to="/herramientas/importar-exportar/exportar-contrasenas" /> : null}
          </List>
        </Card>
      )}
    </section>
  );
}
