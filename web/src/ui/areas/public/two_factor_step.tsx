// The second factor of a sign-in, a kit recovery or a re-authentication.
import { useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from "react";

import type { SignedIn } from "../../../sdk/account/account_types";
import { useDeadline } from "../../countdown";
import { Badge, Button, Checkbox, TextField } from "../../kit";
import { appCode, recoveryCode, TWO_FACTOR_INPUT_ERROR, twoFactorOutcome, type TwoFactorMode } from "./texts";

/** What the step needs of a pending second factor. */
export interface PendingTwoFactor {
  readonly email: string;
  readonly rememberDays: number;
  submit(code: string, rememberDevice?: boolean): Promise<SignedIn>;
  cancel(): Promise<void>;
}

export interface TwoFactorStepProps {
  challenge: PendingTwoFactor;
  onSignedIn(result: SignedIn): void;
  /** The challenge is gone; the caller shows its sign-in again with this text. */
  onExpired(): void;
  onCancel(): void;
  /** "Aprobado en tu otro dispositivo" after a device approval. */
  mark?: string;
}

export function TwoFactorStep(props: TwoFactorStepProps) {
  const { challenge } = props;
  const [mode, setMode] = useState<TwoFactorMode>("app");
  const [code, setCode] = useState("");
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const lock = useDeadline();
  const field = useRef<HTMLInputElement>(null);
  // Back to the emptied field once it can take input again.
  useEffect(() => {
    if (error && !busy) field.current?.focus();
  }, [error, busy]);

  const change = (value: string) => {
    setError(null);
    setCode(mode === "app" ? value.replace(/\D/g, "").slice(0, 6) : value.toUpperCase().slice(0, 16));
  };

  // A pasted app code with more digits than six is not this code: nothing is filled or sent.
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    if (mode !== "app") return;
    const digits = e.clipboardData.getData("text").replace(/\D/g, "");
    e.preventDefault();
    if (digits.length > 6) setError(TWO_FACTOR_INPUT_ERROR.app);
    else change(digits);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || lock.active) return;
    const normalised = mode === "app" ? appCode(code) : recoveryCode(code);
    if (!normalised) {
      setError(TWO_FACTOR_INPUT_ERROR[mode]);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      props.onSignedIn(await challenge.submit(normalised, remember));
    } catch (err) {
      const outcome = twoFactorOutcome(err, mode);
      setCode("");
      setBusy(false);
      if (outcome.kind === "expired") {
        await challenge.cancel().catch(() => undefined);
        props.onExpired();
        return;
      }
      if (outcome.kind === "locked") lock.startFor(outcome.seconds);
      setError(outcome.text);
    }
  };

  const switchMode = () => {
    setMode((m) => (m === "app" ? "recovery" : "app"));
    setCode("");
    setError(null);
  };

  return (
    <form className="mv-onb__form" onSubmit={(e) => void submit(e)} noValidate>
      {props.mark ? <Badge tone="success">{props.mark}</Badge> : null}
      <h2 className="mv-onb__subtitle">Verificación en dos pasos</h2>
      <p className="mv-onb__lead">
        {mode === "app"
          ? `Abre tu app de autenticación y escribe el código de 6 dígitos de Morvalen para ${challenge.email}.`
          : "Escribe uno de los códigos de recuperación que guardaste al activar la verificación. Cada uno sirve una sola vez."}
      </p>
      <TextField
        ref={field}
        key={mode}
        label={mode === "app" ? "Código de tu app de autenticación" : "Código de recuperación"}
        mono
        autoFocus
        inputMode={mode === "app" ? "numeric" : "text"}
        autoComplete="one-time-code"
        placeholder={mode === "app" ? "123456" : "XXXXX-XXXXX"}
        maxLength={mode === "app" ? 6 : 16}
        value={code}
        error={error}
        disabled={busy}
        onChange={(e) => change(e.target.value)}
        onPaste={onPaste}
      />
      <Button variant="ghost" size="sm" onClick={switchMode}>
        {mode === "app" ? "Usar un código de recuperación" : "Usar el código de mi app"}
      </Button>
      <Checkbox
        label={`Recordar este dispositivo ${challenge.rememberDays} días`}
        hint="No te pediremos el código aquí durante ese tiempo."
        checked={remember}
        onChange={setRemember}
      />
      <div className="mv-onb__actions">
        <Button type="submit" variant="primary" size="lg" loading={busy} loadingLabel="Verificando…" disabled={lock.active}>
          Verificar
        </Button>
        <Button
          variant="secondary"
          size="lg"
          disabled={busy}
          onClick={() => {
            void challenge.cancel();
            props.onCancel();
          }}
        >
          Cancelar
        </Button>
      </div>
    </form>
  );
}
