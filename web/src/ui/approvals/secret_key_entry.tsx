// Supplying a Secret Key: scanned from a signed-in device through a device setup, or typed from the kit.
import "./approvals.css";
import { useEffect, useRef, useState, type FormEvent } from "react";

import type { Client } from "../../sdk/client";
import { errorCode } from "../errors";
import { Button, NoticeBox, QrCode, RadioCard, Spinner, TextField } from "../kit";
import { SECRET_KEY_PLACEHOLDER } from "./secret_key_texts";

export interface PendingSetupView {
  readonly qr: string;
  readonly code: string;
  waitForApproval(options?: { signal?: AbortSignal }): Promise<{ email: string; secretKeyText: string }>;
  cancel(): Promise<void>;
}

interface DeviceSetupStarter {
  start(platform: string): Promise<PendingSetupView>;
}

export const SETUP_TEXTS = {
  qrLabel: "Escanea este código con tu otro dispositivo",
  steps: "En tu teléfono abre Morvalen › Ajustes › Configurar otro dispositivo y escanea el código. Luego compara los 6 números.",
  codeLabel: "Código de confirmación",
  waiting: "Esperando a tu otro dispositivo…",
  expired: "El código caducó. Genera otro.",
  failed: "No pudimos generar el código. Revisa tu conexión e inténtalo de nuevo.",
} as const;

/** "123 456", read aloud digit by digit. */
export function setupCodeParts(code: string): { shown: string; spoken: string } {
  const digits = code.replace(/\D/g, "");
  return { shown: `${digits.slice(0, 3)} ${digits.slice(3)}`, spoken: [...digits].join(" ") };
}

export interface SecretKeyEntryProps {
  client: Client;
  /** The device setup's platform for a scan. */
  platform: string;
  busy?: boolean;
  error?: string | null;
  /** A typed key, or a scanned one with the e-mail it came with. */
  onSecretKey(text: string, scannedEmail?: string): void;
  regenerateLabel?: string;
}

type Mode = "scan" | "type";

export function SecretKeyEntry(props: SecretKeyEntryProps) {
  const [mode, setMode] = useState<Mode | null>(null);
  const [text, setText] = useState("");
  const [round, setRound] = useState(0);
  const [pending, setPending] = useState<PendingSetupView | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const { client, platform } = props;
  const report = useRef(props.onSecretKey);
  report.current = props.onSecretKey;

  useEffect(() => {
    if (mode !== "scan") return undefined;
    const abort = new AbortController();
    let setup: PendingSetupView | null = null;
    setPending(null);
    setScanError(null);
    void (async () => {
      try {
        const starter = client.wiring.slots.get<DeviceSetupStarter>("deviceSetup");
        setup = await starter.start(platform);
        if (abort.signal.aborted) {
          void setup.cancel();
          return;
        }
        setPending(setup);
        const got = await setup.waitForApproval({ signal: abort.signal });
        if (abort.signal.aborted) return;
        setText(got.secretKeyText);
        setMode("type");
        report.current(got.secretKeyText, got.email);
      } catch (e) {
        if (abort.signal.aborted) return;
        setPending(null);
        setScanError(errorCode(e) === "SETUP_EXPIRED" ? SETUP_TEXTS.expired : SETUP_TEXTS.failed);
      }
    })();
    // Leaving the view ends the setup.
    return () => {
      abort.abort();
      void setup?.cancel();
    };
  }, [mode, round, client, platform]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (text.trim() !== "" && !props.busy) props.onSecretKey(text.trim());
  };

  const code = pending ? setupCodeParts(pending.code) : null;
  return (
    <div className="mv-skentry">
      <div className="mv-skentry__choices" role="radiogroup" aria-label="Cómo pasar tu Secret Key">
        <RadioCard name="sk-mode" value="scan" checked={mode === "scan"} onChange={() => setMode("scan")} title="Escanear desde otro dispositivo" />
        <RadioCard name="sk-mode" value="type" checked={mode === "type"} onChange={() => setMode("type")} title="Escribirla del kit de recuperación" />
      </div>
      {mode === "scan" ? (
        <div className="mv-skentry__scan">
          {scanError ? (
            <NoticeBox
              tone="warning"
              actions={
                <Button size="sm" onClick={() => setRound((r) => r + 1)}>
                  {props.regenerateLabel ?? "Generar otro código"}
                </Button>
              }
            >
              {scanError}
            </NoticeBox>
          ) : pending && code ? (
            <>
              <QrCode text={pending.qr} label={SETUP_TEXTS.qrLabel} size={200} level="M" />
              <p className="mv-skentry__caption">{SETUP_TEXTS.qrLabel}</p>
              <p className="mv-muted">{SETUP_TEXTS.steps}</p>
              <p className="mv-skentry__codelabel">{SETUP_TEXTS.codeLabel}</p>
              <p className="mv-skentry__code mv-mono" role="img" aria-label={`${SETUP_TEXTS.codeLabel}: ${code.spoken}`}>
                <span aria-hidden="true">{code.shown}</span>
              </p>
              <p className="mv-skentry__waiting" role="status">
                <Spinner size={16} /> {SETUP_TEXTS.waiting}
              </p>
            </>
          ) : (
            <Spinner size={24} />
          )}
        </div>
      ) : null}
      {mode === "type" ? (
        <form className="mv-onb__form" onSubmit={submit} noValidate>
          <TextField
            label="Secret Key"
            mono
            autoFocus
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="characters"
            placeholder={SECRET_KEY_PLACEHOLDER}
            value={text}
            error={props.error}
            disabled={props.busy}
            onChange={(e) => setText(e.target.value.toUpperCase())}
          />
          <Button type="submit" variant="primary" block loading={props.busy} disabled={text.trim() === ""}>
            Continuar
          </Button>
        </form>
      ) : props.error ? (
        <NoticeBox tone="danger">{props.error}</NoticeBox>
      ) : null}
    </div>
  );
}
