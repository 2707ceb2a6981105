// Adding a code by camera, image or paste: what was read is classified; an account goes to the
// review form, an export to the import flow, anything else gets its reason and nothing is stored.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";

import { isSameCode } from "../../../sdk/codes";
import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { Button, IconButton, NoticeBox, PageHead } from "../../kit";
import { useClient, useClientKind } from "../../shell/providers";
import { useQrCamera } from "./camera";
import { useCodesData } from "./data";
import { ImageFileButton } from "./image_button";
import { clearScanned, restartGoogleBatch, setScanned, type ScanOrigin } from "./handover";
import { classifyScan, readQrFromImage } from "./scan";
import { errorText } from "./texts";

export const ADD_TEXTS = {
  notTwoFactor: "Este QR no es de verificación en dos pasos",
  webLink: (address: string) => `Leímos un enlace web (${address}), no un código 2FA. No lo abrimos.`,
  noCode: "Leímos un QR, pero no contiene un código 2FA. No lo guardamos.",
  unusable: "Este QR no se puede usar",
  hint: "Busca en el servicio la opción «App de autenticación» o «Verificación en dos pasos»: ese QR empieza con otpauth://.",
  noQrTitle: "No encontramos un QR en la imagen",
  noQrText: "Usa una captura donde el QR se vea completo y nítido.",
} as const;

type Outcome =
  | { kind: "problem"; title: string; text: string }
  | { kind: "duplicate"; existing: CodeEntry }
  | { kind: "noqr" };

export function AddCodePage() {
  const client = useClient();
  const kind = useClientKind();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const video = useRef<HTMLVideoElement>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [reading, setReading] = useState(false);
  const entries = useRef(data.entries);
  entries.current = data.entries;

  const handle = useCallback(
    (text: string, origin: ScanOrigin) => {
      const scan = classifyScan(text);
      switch (scan.kind) {
        case "otpauth": {
          const existing = entries.current.find((e) => isSameCode(e.item, scan.item));
          setScanned(scan.item, origin);
          if (existing) setOutcome({ kind: "duplicate", existing });
          else navigate("/codigos/agregar/confirmar");
          return;
        }
        case "migration":
          try {
            restartGoogleBatch(scan.text);
            navigate("/codigos/importar/google");
          } catch (e) {
            setOutcome({ kind: "problem", title: ADD_TEXTS.unusable, text: errorText(e) });
          }
          return;
        case "url":
          setOutcome({ kind: "problem", title: ADD_TEXTS.notTwoFactor, text: ADD_TEXTS.webLink(scan.address) });
          return;
        case "invalid":
          setOutcome(
            scan.code === "UNSUPPORTED_SCHEME"
              ? { kind: "problem", title: ADD_TEXTS.notTwoFactor, text: ADD_TEXTS.noCode }
              : { kind: "problem", title: ADD_TEXTS.unusable, text: errorText(scan.code) },
          );
      }
    },
    [navigate],
  );

  const camera = useQrCamera(video, (text) => handle(text, "camera"), outcome !== null || reading);

  const readImage = useCallback(
    async (blob: Blob) => {
      setReading(true);
      try {
        const text = await readQrFromImage(blob);
        if (text) handle(text, "image");
        else setOutcome({ kind: "noqr" });
      } catch {
        // Not a picture at all: the same advice as a picture without a QR.
        setOutcome({ kind: "noqr" });
      } finally {
        setReading(false);
      }
    },
    [handle],
  );

  // Pasting anywhere on the page: an image is read, an account or export link is classified.
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t?.closest("input, textarea")) return;
      const image = [...(e.clipboardData?.files ?? [])].find((f) => f.type.startsWith("image/"));
      if (image) {
        e.preventDefault();
        void readImage(image);
        return;
      }
      const text = e.clipboardData?.getData("text/plain")?.trim() ?? "";
      if (/^otpauth(-migration)?:/i.test(text)) {
        e.preventDefault();
        handle(text, "uri");
      }
    };
    document.addEventListener("paste", onPaste);
    return () => document.removeEventListener("paste", onPaste);
  }, [handle, readImage]);

  const again = () => {
    clearScanned();
    setOutcome(null);
  };
  const manual = () => navigate("/codigos/agregar/manual");
  const noCamera = camera.state === "prompt" || camera.state === "denied" || camera.state === "unavailable";
  // A computer has image files, not a phone's gallery.
  const fromImage = noCamera || kind === "desktop";

  return (
    <section className="cd-add" aria-labelledby="cd-add-title">
      <PageHead
        title={<span id="cd-add-title">Agregar código</span>}
        back={{ to: "/codigos", label: "Códigos" }}
        actions={camera.torch.supported ? <IconButton icon="flashlight" label="Linterna" aria-pressed={camera.torch.on} onClick={() => void camera.toggleTorch()} /> : null}
      />
      {noCamera ? (
        <div className="cd-nocam">
          <h2 className="cd-subtitle">{camera.state === "unavailable" ? "No encontramos una cámara" : "Necesitamos tu cámara para leer QR"}</h2>
          <p>Solo la usamos mientras el escáner está abierto. Nunca guardamos ni subimos imágenes.</p>
          {camera.state !== "unavailable" ? <Button onClick={() => void camera.start()}>Permitir cámara</Button> : null}
          <NoticeBox tone="neutral" title={camera.state === "unavailable" ? "Sin cámara" : "Si lo negaste antes"}>
            {camera.state === "unavailable"
              ? "Agrega el código desde una imagen o captura de pantalla, pega un enlace otpauth:// o escríbelo a mano."
              : "Actívalo en la configuración del sitio de tu navegador (el candado junto a la dirección), o agrega el código desde una imagen o a mano."}
          </NoticeBox>
        </div>
      ) : null}
      <div className="cd-camera" hidden={noCamera}>
        <video ref={video} className="mv-camera" aria-label="Cámara para escanear el QR" muted playsInline />
        <p className="cd-camera__hint" role="status">
          {camera.state === "starting" || camera.state === "checking" ? "Abriendo la cámara…" : "Centra el QR que te muestra el servicio"}
        </p>
      </div>

      {outcome?.kind === "duplicate" ? (
        <NoticeBox
          tone="info"
          title="Ya tienes este código:"
          actions={
            <>
              <Button onClick={() => navigate("/codigos/agregar/confirmar")}>Ver opciones</Button>
              <Button variant="secondary" onClick={again}>
                Escanear otro
              </Button>
            </>
          }
        >
          <strong>{outcome.existing.item.issuer}</strong> {outcome.existing.item.account}
        </NoticeBox>
      ) : null}
      {outcome?.kind === "problem" || outcome?.kind === "noqr" ? (
        <NoticeBox
          tone="warning"
          title={outcome.kind === "noqr" ? ADD_TEXTS.noQrTitle : outcome.title}
          actions={
            <>
              <Button variant="secondary" onClick={again}>
                Escanear otro
              </Button>
              <Button variant="ghost" onClick={manual}>
                Escribir clave
              </Button>
            </>
          }
        >
          <p>{outcome.kind === "noqr" ? ADD_TEXTS.noQrText : outcome.text}</p>
          {outcome.kind === "problem" ? <p>{ADD_TEXTS.hint}</p> : null}
        </NoticeBox>
      ) : null}

      <div className="cd-add__actions">
        <ImageFileButton label={fromImage ? "Desde una imagen" : "Desde galería"} accept="image/*" reading={reading} onFile={(f) => void readImage(f)} />
        <Button variant="ghost" icon="keyboard" onClick={manual}>
          Escribir clave
        </Button>
      </div>
      <p className="cd-hint">
        También puedes pegar una captura o un enlace otpauth:// · <Link to="/herramientas/importar-exportar">Importar desde otra app</Link>
      </p>
    </section>
  );
}
