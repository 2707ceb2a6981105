// The public documents (privacy notice, terms) and the downloads page. Their full texts, the data
// controller and the downloads' host are the operator's; these are the ones this build ships.
import type { ReactNode } from "react";
import { useNavigate } from "react-router";

import { Button, Card, PageHead } from "../../kit";
import { PRODUCT } from "../../product";

export const DATA_CONTROLLER = { name: "Orvendal Works", contact: "privacidad@morvalen.app" } as const;

interface Doc {
  title: string;
  updated?: string;
  sections: { title: string; text: string }[];
}

export const PRIVACY_NOTICE: Doc = {
  title: "Aviso de privacidad",
  updated: "Actualizado el 1 dic 2026",
  sections: [
    { title: "Responsable", text: `${DATA_CONTROLLER.name} es responsable de tus datos personales. Escríbenos a ${DATA_CONTROLLER.contact}.` },
    { title: "Lo que no podemos ver", text: "Tus códigos y contraseñas se cifran en tu dispositivo con llaves que nunca salen de él. Solo guardamos cajas cifradas que no podemos abrir." },
    { title: "Datos que tratamos", text: "Tu correo, los dispositivos con sesión abierta y cuándo se conectaron, y el registro de tus aportaciones si apoyas al proyecto." },
    { title: "Para qué los usamos", text: "Para darte acceso a tu cuenta, sincronizar tus dispositivos, avisarte de inicios de sesión y atender tus solicitudes." },
    { title: "Extensión para navegador", text: "La extensión llena códigos solo en el sitio que corresponde; no lee ni envía lo que visitas." },
    { title: "Revisión de contraseñas filtradas", text: "Si la activas, solo enviamos los primeros 5 caracteres del resumen SHA-1 de cada contraseña; el servicio nunca ve la contraseña." },
    { title: "Con quién compartimos datos", text: "Con el proveedor de pagos cuando aportas y con el proveedor de la nube donde guardamos las cajas cifradas. Con nadie más." },
    { title: "Transferencias internacionales", text: "Nuestros servidores pueden estar fuera de México; tus datos viajan y se guardan cifrados." },
    { title: "Cuánto tiempo los conservamos", text: "Mientras tengas tu cuenta. Al eliminarla borramos tu bóveda cifrada, tus dispositivos y tu kit de recuperación." },
    { title: "Tus derechos (ARCO)", text: "Puedes acceder, rectificar, cancelar u oponerte al uso de tus datos. Descarga tus datos desde Ajustes o escríbenos." },
    { title: "Seguridad", text: "Ciframos de extremo a extremo, firmamos lo que guardas y verificamos lo que el servidor entrega." },
    { title: "Menores de edad", text: "Morvalen no está dirigido a menores de 13 años." },
    { title: "Cambios a este aviso", text: "Si cambia, te avisaremos en la app antes de que entre en vigor." },
  ],
};

export const TERMS: Doc = {
  title: "Términos del servicio",
  sections: [
    { title: "Borrador", text: "Los términos completos se publicarán aquí." },
    { title: "Tu cuenta", text: "Morvalen no puede recuperar tu cuenta sin tu kit de recuperación o tus personas de confianza." },
  ],
};

/** Back to where the user came from, or the welcome page when the document was opened directly. */
function useBack(): () => void {
  const navigate = useNavigate();
  return () => {
    const idx = (globalThis.history?.state as { idx?: unknown } | null)?.idx;
    if (typeof idx === "number" && idx > 0) navigate(-1);
    else navigate("/bienvenida");
  };
}

function DocumentPage(props: { doc: Doc }) {
  const back = useBack();
  return (
    <section className="mv-doc">
      <div className="mv-doc__bar">
        <Button variant="ghost" size="sm" icon="chevron-left" onClick={back}>
          Atrás
        </Button>
      </div>
      <PageHead title={props.doc.title} subtitle={props.doc.updated} />
      <div className="mv-doc__prose">
        {props.doc.sections.map((s) => (
          <section key={s.title}>
            <h2>{s.title}</h2>
            <p>{s.text}</p>
          </section>
        ))}
      </div>
    </section>
  );
}

export const PrivacyNoticePage = () => <DocumentPage doc={PRIVACY_NOTICE} />;
export const TermsPage = () => <DocumentPage doc={TERMS} />;

interface DownloadCard {
  key: "android" | "windows" | "extension";
  title: string;
  line: string;
  button: string;
  file: string;
  steps: string[];
}

const CARDS: DownloadCard[] = [
  {
    key: "android",
    title: "Android",
    line: "Android 9 o superior · se actualiza solo",
    button: "Descargar APK",
    file: "/android/Morvalen.apk",
    steps: ["Abre el archivo descargado.", "Si Android lo pide, permite instalar apps de esta fuente.", "Abre Morvalen y entra con tu cuenta."],
  },
  {
    key: "windows",
    title: "Windows",
    line: "Windows 10 y 11 · se actualiza solo",
    button: "Descargar para Windows",
    file: "/desktop/Morvalen-setup.exe",
    steps: ["Ejecuta el instalador.", "Si aparece SmartScreen, elige «Más información» › «Ejecutar de todas formas».", "Atajo global: Ctrl + Shift + T."],
  },
  {
    key: "extension",
    title: "Extensión para Chrome y Edge",
    line: "Llena el código solo en el sitio correcto",
    button: "Descargar extensión",
    file: "/extension/morvalen-extension.zip",
    steps: ["Descomprime el archivo.", "Abre chrome://extensions y activa el modo de desarrollador.", "Elige «Cargar descomprimida» y selecciona la carpeta."],
  },
];

/** Android first on Android, else Windows first. */
export function downloadOrder(userAgent: string): DownloadCard["key"][] {
  return /Android/i.test(userAgent) ? ["android", "windows", "extension"] : ["windows", "android", "extension"];
}

export function DownloadsPage() {
  const order = downloadOrder(globalThis.navigator?.userAgent ?? "");
  const host = `https://${PRODUCT.webHost}`;
  const cards: ReactNode[] = order.map((key) => {
    const c = CARDS.find((x) => x.key === key)!;
    return (
      <Card key={c.key} title={c.title} as="section">
        <p className="mv-muted">{c.line}</p>
        <div>
          <a className="mv-btn mv-btn--primary" href={`${host}${c.file}`} download>
            {c.button}
          </a>
        </div>
        <ol className="mv-doc__steps">
          {c.steps.map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
      </Card>
    );
  });
  return (
    <section className="mv-doc" aria-label="Descargar Morvalen">
      <PageHead title="Descarga Morvalen" subtitle="Tus códigos se sincronizan cifrados entre la web, tu teléfono, tu computadora y el navegador." />
      <div className="mv-doc__stack">
        {cards}
        <p className="mv-muted">¿Prefieres no instalar nada? Morvalen también funciona aquí mismo, en el navegador.</p>
      </div>
    </section>
  );
}
