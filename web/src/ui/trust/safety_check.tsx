import { useEffect, useState } from "react";

import { base64urlEncode, type PublicIdentity } from "../../sdk/crypto";
import { safetyNumber, safetyQrPayload, verifySafetyQr, type FingerprintCache } from "../../sdk/trust";
import { Button, Card, NoticeBox, QrCameraScanner, QrCode, SafetyNumber, Skeleton } from "../kit";

export type VerifyMethod = "numeric" | "qr";

export interface SafetyCheckPanelProps {
  /** The other person as the page names them. */
  person: string;
  /** Their keys; null while they have none. */
  identity: PublicIdentity | null;
  /** This user's own keys; null while the session is locked. */
  self: PublicIdentity | null;
  fingerprints?: FingerprintCache;
  confirmLabel?: string;
  /** A confirmation is running. */
  busy?: boolean;
  onConfirm: (method: VerifyMethod) => void;
  onMismatch: () => void;
  /** Offers to verify later. */
  onLater?: () => void;
}

interface Computed {
  digits: string;
  payload: string;
}

const keyOf = (id: PublicIdentity | null) => (id ? `${id.userId}:${id.identityVersion}:${base64urlEncode(id.x25519PublicKey)}:${base64urlEncode(id.ed25519PublicKey)}` : "");

/** The two ways two people check that they hold each other's keys: scanning, or reading 60 digits aloud. */
export function SafetyCheckPanel(props: SafetyCheckPanelProps) {
  const { self, identity, fingerprints, person } = props;
  const [computed, setComputed] = useState<Computed | null>(null);
  const [scanning, setScanning] = useState(false);
  const [reader, setReader] = useState(0);

  // Keyed on the keys themselves: a page that reloads hands over equal keys in new objects, and starting
  // over would disable the buttons under a click that is on its way.
  const keys = `${keyOf(self)}/${keyOf(identity)}`;
  useEffect(() => {
    setComputed(null);
    if (!self || !identity) return undefined;
    // The fingerprints take a moment the first time: the panel paints first.
    const t = setTimeout(() => setComputed({ digits: safetyNumber(self, identity, fingerprints), payload: safetyQrPayload(self, identity, fingerprints) }), 0);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys, fingerprints]);

  if (!self) {
    return (
      <NoticeBox tone="warning" title="Desbloquea Morvalen">
        Necesitamos tu llave para calcular el número de seguridad.
      </NoticeBox>
    );
  }
  if (!identity) {
    return (
      <NoticeBox tone="info" title={person + " aún no tiene llave"}>
        Pídele que termine de crear su cuenta y vuelve a intentarlo.
      </NoticeBox>
    );
  }

  const scanned = (text: string) => {
    if (verifySafetyQr(text, self, identity, fingerprints)) {
      setScanning(false);
      props.onConfirm("qr");
      return;
    }
    // A wrong code starts the reader again.
    setReader((n) => n + 1);
    props.onMismatch();
  };

  return (
    <>
      <Card as="div" title={"Comprueba que hablas con " + person}>
        <p className="mv-muted">
          Como revisar el número de serie de un billete: si los números de las dos pantallas son iguales, nadie se metió en medio. Hazlo en persona o en una llamada,
          nunca por chat o correo.
        </p>
      </Card>

      <Card title="Opción A · Escanea su código">
        {scanning ? (
          <>
            <QrCameraScanner key={reader} onResult={scanned} />
            <p className="mv-muted">{"Apunta al QR que muestra el Morvalen de " + person + "."}</p>
            <Button variant="ghost" onClick={() => setScanning(false)}>
              Volver a mi código
            </Button>
          </>
        ) : (
          <>
            {/* Its own box: the card would stretch the framed code to its width. */}
            <div>{computed ? <QrCode text={computed.payload} label="Tu código QR de verificación" size={160} /> : <Skeleton rows={1} variant="card" />}</div>
            <p className="mv-muted">{"O que " + person + " escanee este QR con su Morvalen; se verifica en ambos sentidos."}</p>
            <Button icon="scan" disabled={props.busy || !computed} onClick={() => setScanning(true)}>
              {"Escanear el código de " + person}
            </Button>
            <p className="mv-muted">Si el escaneo coincide, se marca verificada sola.</p>
          </>
        )}
      </Card>

      <Card title="Opción B · Lean los números en voz alta">
        {computed ? <SafetyNumber digits={computed.digits} /> : <Skeleton rows={2} />}
        <p className="mv-muted">{person + " ve exactamente los mismos 12 grupos en su pantalla."}</p>
      </Card>

      <div className="mv-dialog__foot">
        <Button variant="danger-secondary" disabled={props.busy || !computed} onClick={props.onMismatch}>
          No coinciden
        </Button>
        <Button variant="primary" loading={props.busy} disabled={!computed} onClick={() => props.onConfirm("numeric")}>
          {props.confirmLabel ?? "Sí, son iguales"}
        </Button>
      </div>
      {props.onLater ? (
        <p className="mv-muted">
          ¿No pueden hacerlo ahora? Aparecerá como «sin verificar» hasta que lo hagan.{" "}
          <button type="button" className="mv-link" onClick={props.onLater}>
            Verificar después
          </button>
        </p>
      ) : null}
    </>
  );
}
