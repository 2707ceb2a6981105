// The recovery kit as the pages show it: the Secret Key, the code's groups, the PDF and a print copy.
import "./kit_panel.css";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";

import { buildKitPdf, KIT_VARIANTS, type KitVariant } from "../../sdk/recovery/kit_pdf";
import { Button, LogoMark, QrCode } from "../kit";
import { PRODUCT } from "../product";
import { downloadFile } from "../shell/format";
import { useClientKind } from "../shell/providers";

export interface KitPanelProps {
  code: string;
  email: string;
  secretKey?: string | null;
  kitVersion?: number | null;
  variant?: KitVariant;
}

function groupsOf(code: string): string[] {
  return code.replace(/^P-/i, "").split("-");
}

/** Character by character, groups separated by commas. */
export function spokenKit(code: string): string {
  return groupsOf(code)
    .map((g) => [...g].join(" "))
    .join(", ");
}

function longDate(d: Date): string {
  return new Intl.DateTimeFormat("es-MX", { dateStyle: "long", timeZone: "America/Mexico_City" }).format(d);
}

export function KitPanel(props: KitPanelProps) {
  const variant = props.variant ?? "codes";
  const desktop = useClientKind() === "desktop";
  const [printing, setPrinting] = useState(false);
  const [createdAt] = useState(() => new Date());

  useEffect(() => {
    if (!printing) return undefined;
    document.body.classList.add("mv-printing");
    const done = () => setPrinting(false);
    window.addEventListener("afterprint", done);
    // The copy is in the document before the dialog opens.
    const t = setTimeout(() => window.print(), 0);
    return () => {
      clearTimeout(t);
      window.removeEventListener("afterprint", done);
      document.body.classList.remove("mv-printing");
    };
  }, [printing]);

  const download = () => {
    const { bytes, fileName } = buildKitPdf({
      code: props.code,
      variant,
      email: props.email,
      createdAt,
      secretKey: props.secretKey ?? null,
      kitVersion: props.kitVersion ?? null,
      host: PRODUCT.webHost,
    });
    downloadFile(fileName, new Blob([bytes as BlobPart], { type: "application/pdf" }));
  };

  return (
    <section className="mv-kit" aria-label={KIT_VARIANTS[variant].title}>
      {props.secretKey ? (
        <div className="mv-kit__line">
          <span className="mv-kit__label">Secret Key</span>
          <span className="mv-kit__secret mv-mono">{props.secretKey}</span>
        </div>
      ) : null}
      <div className="mv-kit__line">
        <span className="mv-kit__label">{KIT_VARIANTS[variant].label}</span>
        <div className="mv-kit__groups" role="img" aria-label={`Código de recuperación: ${spokenKit(props.code)}`}>
          {groupsOf(props.code).map((g, i) => (
            <span key={i} className="mv-kit__group mv-mono" aria-hidden="true">
              {g}
            </span>
          ))}
        </div>
      </div>
      <div className="mv-kit__actions">
        <Button icon="download" onClick={download}>
          Descargar PDF
        </Button>
        <Button icon="file-lock" onClick={() => setPrinting(true)}>
          Imprimir
        </Button>
      </div>
      {desktop ? <p className="mv-kit__hint">Carta o A4, en blanco y negro</p> : null}
      {printing ? createPortal(<KitSheet {...props} variant={variant} createdAt={createdAt} />, document.body) : null}
    </section>
  );
}

/** The print-only copy of the kit page. */
function KitSheet(props: KitPanelProps & { variant: KitVariant; createdAt: Date }) {
  const texts = KIT_VARIANTS[props.variant];
  return (
    <div className="mv-kitsheet" aria-hidden="true">
      <header className="mv-kitsheet__head">
        <LogoMark size={48} />
        <div>
          <p className="mv-kitsheet__title">{texts.title}</p>
          <p className="mv-kitsheet__sub">{texts.subtitle}</p>
        </div>
        <div className="mv-kitsheet__meta">
          <p>Creado: {longDate(props.createdAt)}</p>
          <p>Cuenta: {props.email}</p>
        </div>
      </header>
      <div className="mv-kitsheet__code">
        <div>
          <p className="mv-kitsheet__label">{texts.label}</p>
          <div className="mv-kitsheet__groups">
            {groupsOf(props.code).map((g, i) => (
              <span key={i} className="mv-kitsheet__group">
                {g}
              </span>
            ))}
          </div>
        </div>
        <QrCode text={props.code} label="QR del código de recuperación" size={180} />
      </div>
      {props.secretKey ? (
        <div>
          <p className="mv-kitsheet__label">SECRET KEY</p>
          <p className="mv-kitsheet__secret">{props.secretKey}</p>
        </div>
      ) : null}
      <p className="mv-kitsheet__h">Cómo usarlo</p>
      <ol className="mv-kitsheet__steps">
        {texts.steps.map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ol>
      <div className="mv-kitsheet__box">
        <p>Contraseña maestra (opcional)</p>
        <span className="mv-kitsheet__write" />
        <p className="mv-kitsheet__warn">
          Atención: si la escribes aquí, quien tenga esta hoja y acceso a tu correo tendrá todo para entrar. Hazlo solo si guardas el papel en un lugar muy seguro
          (caja fuerte).
        </p>
      </div>
      <p className="mv-kitsheet__h">Guárdalo bien</p>
      <ul className="mv-kitsheet__bullets">
        <li>• Imprímelo; no lo guardes como foto ni en la nube.</li>
        <li>• Morvalen nunca te pedirá este código por teléfono, correo ni mensaje.</li>
        <li>{texts.hint}</li>
      </ul>
      <footer className="mv-kitsheet__foot">
        <span>{PRODUCT.webHost}</span>
        <span>{props.kitVersion ? `Kit n.º ${props.kitVersion} · invalida los anteriores` : "Invalida los kits anteriores"}</span>
      </footer>
    </div>
  );
}
