import jsQR from "jsqr";
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { Navigate, useNavigate } from "react-router";

import { classifyScan } from "../../../sdk/codes";
import { Button, Icon, List, ListRow, NoticeBox, TextField, type IconName } from "../../kit";
import { setScanned, type ScanOrigin } from "../codes/handover";
import { HOME_PATH, START_PATH } from "../../shell/paths";
import { useClientKind, useSession } from "../../shell/providers";
import { OnboardingFrame, useWide } from "./onboarding";
import { registration } from "./registration_store";
import { DEVICE_TEXTS, FIRST_CODE_TEXTS } from "./texts";

const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"];
const IMPORT_HUB = "/herramientas/importar-exportar";
const REVIEW_PATH = "/codigos/agregar/confirmar";

type ImageRead = { ok: true; text: string } | { ok: false; text: string };

async function readQrFromFile(file: File): Promise<ImageRead> {
  if (!IMAGE_TYPES.includes(file.type)) return { ok: false, text: FIRST_CODE_TEXTS.imageType };
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return { ok: false, text: FIRST_CODE_TEXTS.unreadable };
  }
  try {
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return { ok: false, text: FIRST_CODE_TEXTS.unreadable };
    ctx.drawImage(bitmap, 0, 0);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const found = jsQR(pixels.data, pixels.width, pixels.height, { inversionAttempts: "attemptBoth" });
    return found ? { ok: true, text: found.data } : { ok: false, text: FIRST_CODE_TEXTS.noQr };
  } finally {
    bitmap.close();
  }
}

interface Option {
  icon: IconName;
  title: string;
  to: string;
}

export function FirstCode() {
  const { status } = useSession();
  const wide = useWide();
  const desktop = useClientKind() === "desktop";
  const navigate = useNavigate();
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);

  // The registration ends with this page.
  useEffect(() => () => registration.clear(), []);

  if (status === "signed_out") return <Navigate to={START_PATH} replace />;

  // A code is reviewed before it is saved, as from the add page; the review form owns the scan.
  const take = (text: string, origin: ScanOrigin) => {
    setError(null);
    const scan = classifyScan(text);
    if (scan.kind === "url") return setError(FIRST_CODE_TEXTS.url);
    if (scan.kind === "invalid") return setError(FIRST_CODE_TEXTS.invalid);
    if (scan.kind === "migration") return navigate(IMPORT_HUB);
    setLink("");
    setScanned(scan.item, origin);
    navigate(REVIEW_PATH);
  };

  const readImage = async (f: File | undefined | null) => {
    if (!f) return;
    const read = await readQrFromFile(f);
    if (read.ok) take(read.text, "image");
    else setError(read.text);
  };

  const onDrop = (e: DragEvent<HTMLElement>) => {
    e.preventDefault();
    void readImage(e.dataTransfer.files[0]);
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const text = e.clipboardData.getData("text");
    if (text.trim() === "") return;
    e.preventDefault();
    setLink(text);
    take(text, "uri");
  };

  const options: Option[] = wide
    ? [
        { icon: "camera", title: "Usar la cámara web", to: "/codigos/agregar" },
        { icon: "download", title: "Importar desde otra app", to: IMPORT_HUB },
        { icon: "keyboard", title: "Escribir la clave", to: "/codigos/agregar/manual" },
      ]
    : [
        { icon: "scan", title: "Escanear código QR", to: "/codigos/agregar" },
        { icon: "download", title: "Importar desde otra app", to: IMPORT_HUB },
        { icon: "keyboard", title: "Ingresar la clave a mano", to: "/codigos/agregar/manual" },
      ];

  return (
    <OnboardingFrame title="¡Tu bóveda está lista!">
      {wide ? (
        <>
          <label className="mv-drop" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
            <Icon name="upload" size={28} />
            <span className="mv-drop__title">Suelta aquí la imagen o captura del QR</span>
            <span className="mv-drop__hint">{DEVICE_TEXTS.imageHint(desktop)}</span>
            <input
              ref={file}
              className="mv-visually-hidden"
              type="file"
              accept={IMAGE_TYPES.join(",")}
              onChange={(e) => {
                void readImage(e.target.files?.[0]);
                e.target.value = "";
              }}
            />
          </label>
          <form
            className="mv-onb__form"
            onSubmit={(e) => {
              e.preventDefault();
              if (link.trim()) take(link, "uri");
            }}
          >
            <TextField
              label="Pegar enlace otpauth://"
              mono
              autoComplete="off"
              spellCheck={false}
              value={link}
              onPaste={onPaste}
              onChange={(e) => {
                setLink(e.target.value);
                setError(null);
              }}
            />
          </form>
          {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <div className="mv-tiles">
            {options.map((o) => (
              <Button key={o.title} className="mv-tile" variant="secondary" icon={o.icon} onClick={() => navigate(o.to)}>
                {o.title}
              </Button>
            ))}
          </div>
        </>
      ) : (
        <>
          {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <List label="Agregar tu primer código">
            {options.map((o) => (
              <ListRow key={o.title} leading={<Icon name={o.icon} size={20} />} title={o.title} to={o.to} />
            ))}
          </List>
        </>
      )}
      <Button variant="ghost" onClick={() => navigate(HOME_PATH)}>
        Lo hago después
      </Button>
    </OnboardingFrame>
  );
}
