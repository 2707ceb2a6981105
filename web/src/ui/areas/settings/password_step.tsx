// A card that asks for the master password before an account change goes on.
import { useState, type FormEvent, type ReactNode } from "react";

import { Button, Card, PasswordField } from "../../kit";

export function PasswordStep(props: {
  title: string;
  label: string;
  lead?: ReactNode;
  /** Shown when the field is sent empty; without it the button waits for a password. */
  emptyText?: string;
  /** Resolves to the text to show under the field, or null when the step is done. */
  onSubmit: (password: string) => Promise<string | null>;
  onCancel: () => void;
}) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (!password) {
      if (props.emptyText) setError(props.emptyText);
      return;
    }
    setBusy(true);
    const text = await props.onSubmit(password);
    setBusy(false);
    setError(text);
  };
  return (
    <Card title={props.title}>
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        {props.lead ? <p className="mv-muted">{props.lead}</p> : null}
        <PasswordField
          label={props.label}
          autoFocus
          value={password}
          error={error}
          onChange={(e) => {
            setPassword(e.target.value);
            setError(null);
          }}
        />
        <div className="mv-settings__actions">
          <Button type="submit" variant="primary" loading={busy} disabled={!props.emptyText && !password}>
            Continuar
          </Button>
          <Button onClick={props.onCancel} disabled={busy}>
            Cancelar
          </Button>
        </div>
      </form>
    </Card>
  );
}
