// The master password confirmed with the service before an approval goes out.
import { useState, type FormEvent } from "react";

import type { Client } from "../../sdk/client";
import { Button, NoticeBox, PasswordField } from "../kit";
import { PASSWORD_TEXTS, passwordErrorText } from "./approval_texts";

interface Reauthenticator {
  reauthenticate(password: string): Promise<void>;
}

export function PasswordConfirm(props: { client: Client; note?: string | null; confirmLabel: string; onDone(confirmed: boolean): void }) {
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (password === "") {
      setError(PASSWORD_TEXTS.empty);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await props.client.wiring.slots.get<Reauthenticator>("account").reauthenticate(password);
    } catch (err) {
      setBusy(false);
      setError(passwordErrorText(err));
      return;
    }
    setPassword("");
    setBusy(false);
    props.onDone(true);
  };

  return (
    <form className="mv-approval__password" onSubmit={(e) => void submit(e)} noValidate>
      {props.note ? <NoticeBox tone="info">{props.note}</NoticeBox> : null}
      <PasswordField
        label={PASSWORD_TEXTS.label}
        autoComplete="current-password"
        data-autofocus=""
        autoFocus
        value={password}
        error={error}
        disabled={busy}
        onChange={(e) => {
          setPassword(e.target.value);
          setError(null);
        }}
      />
      <div className="mv-approval__actions">
        <Button variant="secondary" disabled={busy} onClick={() => props.onDone(false)}>
          Cancelar
        </Button>
        <Button type="submit" variant="primary" loading={busy}>
          {props.confirmLabel}
        </Button>
      </div>
    </form>
  );
}
