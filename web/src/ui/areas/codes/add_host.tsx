// "Agregar código": the add page, or the desktop's dialog where the window provides one.
import { createContext, useCallback, useContext, useState, type ClipboardEvent, type ReactNode } from "react";
import { useNavigate } from "react-router";

import { addCodeFromQrText } from "../../../desktop/capture_responder";
import { capture } from "../../../desktop/commands";
import { isNativeError } from "../../../desktop/native";
import { Button, Dialog, NoticeBox, useToast } from "../../kit";
import { useClient } from "../../shell/providers";
import { ImageFileButton } from "./image_button";

const AddCodeContext = createContext<(() => void) | null>(null);

/** Opens the window's add dialog, else the add page. */
export function useAddCode(): () => void {
  const host = useContext(AddCodeContext);
  const navigate = useNavigate();
  return useCallback(() => (host ? host() : navigate("/codigos/agregar")), [host, navigate]);
}

export const ADD_DIALOG_TEXTS = {
  noQr: "No encontramos un QR en la imagen. Prueba con una captura más nítida.",
  readFailed: "No pudimos leer la imagen.",
  captureFailed: "No pudimos iniciar la captura de pantalla.",
} as const;

const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";

export interface AddCodeDialogProps {
  open: boolean;
  permission: boolean;
  onClose: () => void;
  onCapture: () => void;
  /** A QR text read from an image. */
  onText: (text: string) => void;
  onManual?: () => void;
}

export function AddCodeDialog(props: AddCodeDialogProps) {
  const [error, setError] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const read = async (blob: Blob) => {
    setError(null);
    setReading(true);
    try {
      const { readQrFromImage } = await import("./scan");
      const text = await readQrFromImage(blob);
      if (text) props.onText(text);
      else setError(ADD_DIALOG_TEXTS.noQr);
    } catch {
      setError(ADD_DIALOG_TEXTS.readFailed);
    } finally {
      setReading(false);
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const image = [...e.clipboardData.files].find((f) => f.type.startsWith("image/"));
    if (!image) return;
    e.preventDefault();
    void read(image);
  };
  const close = () => {
    setError(null);
    props.onClose();
  };
  return (
    <Dialog open={props.open} onClose={close} title={props.permission ? "Permite la grabación de pantalla" : "Agregar código"} size="md">
      <div className="cd-adddialog" onPaste={onPaste}>
        {props.permission ? (
          <NoticeBox tone="info" icon="info">
            Morvalen necesita el permiso «Grabación de pantalla» en la configuración del sistema para leer el QR de tu pantalla. Mientras tanto, puedes pegar aquí una imagen del QR.
          </NoticeBox>
        ) : (
          <div className="cd-adddialog__option">
            <Button icon="scan-line" onClick={props.onCapture}>
              Capturar QR de la pantalla
            </Button>
            <p className="cd-hint">Selecciona la región donde se ve el QR. La imagen no se guarda.</p>
          </div>
        )}
        <div className="cd-paste" tabIndex={0} role="region" aria-label="Pega aquí una imagen con el QR (Ctrl + V / ⌘ + V)">
          <p>Pega aquí una imagen con el QR (Ctrl + V / ⌘ + V)</p>
          <ImageFileButton label="Elegir imagen" accept={IMAGE_TYPES} reading={reading} onFile={(f) => void read(f)} />
        </div>
        {error ? (
          <p className="cd-error" role="alert">
            {error}
          </p>
        ) : null}
        {props.onManual ? (
          <Button variant="ghost" icon="keyboard" onClick={props.onManual}>
            Escribir la clave
          </Button>
        ) : null}
      </div>
    </Dialog>
  );
}

/** The desktop window's add dialog with its three hooks: the screen capture, a QR read from an image
 * (stored at once in the personal vault) and typing the key. */
export function DesktopAddCodeHost(props: { children?: ReactNode }) {
  const client = useClient();
  const navigate = useNavigate();
  const toast = useToast();
  const [state, setState] = useState<{ open: boolean; permission: boolean }>({ open: false, permission: false });
  const open = useCallback(() => setState({ open: true, permission: false }), []);
  const close = () => setState({ open: false, permission: false });
  const startCapture = async () => {
    close();
    try {
      await capture.start();
    } catch (e) {
      if (isNativeError(e, "permission_denied")) setState({ open: true, permission: true });
      else toast.show(ADD_DIALOG_TEXTS.captureFailed, { icon: "alert-circle" });
    }
  };
  return (
    <AddCodeContext.Provider value={open}>
      {props.children}
      <AddCodeDialog
        open={state.open}
        permission={state.permission}
        onClose={close}
        onCapture={() => void startCapture()}
        onText={(text) => {
          close();
          void addCodeFromQrText(client, text);
        }}
        onManual={() => {
          close();
          navigate("/codigos/agregar/manual");
        }}
      />
    </AddCodeContext.Provider>
  );
}
