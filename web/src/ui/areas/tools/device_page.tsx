// Setting up another device: its code is scanned or pasted here, both screens show the same six
// digits, and only on a match are the e-mail and Secret Key sealed to the new device's key.
import { useState } from "react";

import { errorCode } from "../../errors";
import { Button, Card, NoticeBox, PageHead, PasswordField, QrCameraScanner, QrCode, Stepper, TextArea } from "../../kit";
import { useClient } from "../../shell/providers";
import { SETUP_TEXTS } from "../../approvals/secret_key_entry";

export const DEVICE_TEXTS = {
  title: "Configurar otro dispositivo",
  lead: "Lleva tu cuenta a otro dispositivo",
  how: "Sin teclear tu Secret Key. En el dispositivo nuevo abre Morvalen, elige «Ya tengo cuenta» y luego «Desde otro dispositivo».",
  steps: ["Escanea su código", "Compara el número", "Listo"],
  scan: "Escanear el código",
  camera: "Cámara para escanear el código del dispositivo nuevo",
  cancel: "Cancelar",
  paste: "¿Sin cámara? Pega el texto del código",
  continue: "Continuar",
  nothingSent: "No enviamos nada. Si no estabas configurando un dispositivo, ignora ese código.",
  newPhone: "Ese código es para un teléfono nuevo: escanéalo desde la pantalla de inicio de sesión de ese teléfono.",
  notOurs: "Ese código no es de Morvalen. Escanea el que muestra tu otro dispositivo.",
  compare: "Este número sale de la conexión entre los dos dispositivos. Si no coincide, alguien se metió en medio: cancela.",
  // The approving side's own words, shared with the other approval dialogs.
  question: "¿Ves los mismos 6 números en la otra pantalla?",
  onlyYou: "Solo continúa si tú estás configurando ese dispositivo ahora mismo.",
  noMatch: "No coinciden",
  match: "Sí, coinciden",
  approved: "Listo. Tu otro dispositivo ya tiene tu Secret Key; ahí solo falta tu contraseña.",
  expires: "El código vence en 10 minutos y solo sirve una vez.",
  done: "Listo",
  also: "También",
  download: "Descarga Morvalen",
  downloadText: "Android, Windows y extensión para Chrome o Edge",
  keyQr: "Mostrar el QR de tu Secret Key",
  keyQrText: "Para un teléfono nuevo; te pediremos tu contraseña maestra",
  master: "Contraseña maestra",
  show: "Mostrar",
} as const;

export const PLATFORM_NAMES: Readonly<Record<string, string>> = {
  web: "Navegador web",
  extension: "Extensión del navegador",
  android: "Teléfono Android",
  ios: "iPhone",
  desktop: "App de escritorio",
};

const ERRORS: Readonly<Record<string, string>> = {
  SETUP_EXPIRED: SETUP_TEXTS.expired,
  SECRET_KEY_REQUIRED: "Este dispositivo no tiene tu Secret Key. Desbloquea con ella primero.",
  LOCKED: "Desbloquea Morvalen para continuar.",
  INVALID_INPUT: "El código no coincide con la solicitud. Vuelve a escanearlo.",
};
export const deviceErrorText = (e: unknown) => ERRORS[errorCode(e) ?? ""] ?? "No pudimos completar la acción. Inténtalo de nuevo.";

/** "123456" as the two groups of three both screens show. */
export const groupedCode = (code: string) => `${code.slice(0, 3)} ${code.slice(3)}`;

type Step =
  | { at: "scan" }
  | { at: "compare"; setupId: string; epk: string; platform: string; code: string }
  | { at: "done" };

export function OtherDevicePage() {
  const client = useClient();
  const T = DEVICE_TEXTS;
  const [step, setStep] = useState<Step>({ at: "scan" });
  const [camera, setCamera] = useState(false);
  const [text, setText] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [keyAsk, setKeyAsk] = useState(false);
  const [password, setPassword] = useState("");
  const [keyUri, setKeyUri] = useState<string | null>(null);
  const [keyError, setKeyError] = useState<string | null>(null);

  const read = async (scanned: string) => {
    setCamera(false);
    setNotice(null);
    let parsed;
    try {
      parsed = client.deviceSetup.parse(scanned.trim());
    } catch {
      setNotice(T.notOurs);
      return;
    }
    if (parsed.kind === "key") {
      setNotice(T.newPhone);
      return;
    }
    setBusy(true);
    try {
      const seen = await client.deviceSetup.inspect(parsed.setupId, parsed.epk);
      setText("");
      setStep({ at: "compare", setupId: parsed.setupId, epk: parsed.epk, platform: PLATFORM_NAMES[seen.platform] ?? seen.platform, code: seen.code });
    } catch (e) {
      setNotice(deviceErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const approve = async () => {
    if (step.at !== "compare") return;
    setBusy(true);
    setNotice(null);
    try {
      await client.deviceSetup.approve(step.setupId, step.epk);
      setStep({ at: "done" });
    } catch (e) {
      setNotice(deviceErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const showKey = async () => {
    setKeyError(null);
    try {
      setKeyUri(await client.showSecretKeyQr(password));
      setPassword("");
    } catch (e) {
      setKeyError(deviceErrorText(e));
    }
  };
  const current = step.at === "scan" ? 0 : step.at === "compare" ? 1 : 2;

  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      <Card title={T.lead}>
        <p className="tl-note">{T.how}</p>
        <Stepper steps={[...T.steps]} current={current} />
      </Card>
      {step.at === "scan" ? (
        <Card>
          {camera ? (
            <div className="tl-options">
              <QrCameraScanner label={T.camera} onResult={(t) => void read(t)} />
              <div className="tl-actions">
                <Button variant="secondary" onClick={() => setCamera(false)}>
                  {T.cancel}
                </Button>
              </div>
            </div>
          ) : (
            <div className="tl-actions">
              <Button variant="primary" icon="scan" onClick={() => setCamera(true)}>
                {T.scan}
              </Button>
            </div>
          )}
          <form
            className="tl-options"
            onSubmit={(e) => {
              e.preventDefault();
              if (text.trim()) void read(text);
            }}
          >
            <TextArea label={T.paste} value={text} rows={2} mono onChange={(e) => setText(e.target.value)} />
            <div className="tl-actions">
              <Button type="submit" variant="secondary" loading={busy} disabled={!text.trim()}>
                {T.continue}
              </Button>
            </div>
          </form>
          {notice ? <NoticeBox tone="warning">{notice}</NoticeBox> : null}
          <p className="tl-note">{T.nothingSent}</p>
        </Card>
      ) : step.at === "compare" ? (
        <Card title={step.platform}>
          <p className="tl-strength">{T.question}</p>
          <p className="tl-digits mv-mono" aria-label={step.code.split("").join(" ")}>
            {groupedCode(step.code)}
          </p>
          <p className="tl-note">{T.compare}</p>
          <NoticeBox tone="warning">{T.onlyYou}</NoticeBox>
          {notice ? <NoticeBox tone="danger">{notice}</NoticeBox> : null}
          <div className="tl-actions">
            <Button variant="secondary" onClick={() => setStep({ at: "scan" })}>
              {T.noMatch}
            </Button>
            <Button variant="primary" loading={busy} onClick={() => void approve()}>
              {T.match}
            </Button>
          </div>
          <p className="tl-note">{T.expires}</p>
        </Card>
      ) : (
        <Card title={T.done}>
          <NoticeBox tone="success">{T.approved}</NoticeBox>
          <p className="tl-strength">{T.also}</p>
          <div className="tl-options">
            <div>
              <p className="tl-strength">{T.download}</p>
              <p className="tl-note">{T.downloadText}</p>
            </div>
            {keyUri ? (
              <QrCode text={keyUri} label={T.keyQr} />
            ) : keyAsk ? (
              <form
                className="tl-options"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (password) void showKey();
                }}
              >
                <PasswordField label={T.master} value={password} error={keyError ?? undefined} autoComplete="current-password" onChange={(e) => setPassword(e.target.value)} />
                <div className="tl-actions">
                  <Button type="submit" variant="primary" disabled={!password}>
                    {T.show}
                  </Button>
                </div>
              </form>
            ) : (
              <Button variant="secondary" onClick={() => setKeyAsk(true)}>
                {T.keyQr}
              </Button>
            )}
            {!keyUri && !keyAsk ? <p className="tl-note">{T.keyQrText}</p> : null}
          </div>
        </Card>
      )}
    </section>
  );
}
