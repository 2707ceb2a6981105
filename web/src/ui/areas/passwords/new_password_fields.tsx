// A new second master password typed twice, with its strength; a mismatch is shown on the repeat.
import { passwordStrength } from "../../../sdk/passwords/strength";
import { PasswordField } from "../../kit";
import { SETUP_TEXTS } from "./texts";

export interface NewPassword {
  password: string;
  repeat: string;
  mismatch: boolean;
}

export const EMPTY_NEW_PASSWORD: NewPassword = { password: "", repeat: "", mismatch: false };

export function NewPasswordFields(props: { label: string; value: NewPassword; onChange: (next: NewPassword) => void }) {
  const { password, repeat, mismatch } = props.value;
  return (
    <>
      <PasswordField
        label={props.label}
        hint={SETUP_TEXTS.passwordHint}
        autoComplete="new-password"
        value={password}
        strength={password ? passwordStrength(password).score : null}
        onChange={(e) => props.onChange({ password: e.target.value, repeat, mismatch: false })}
      />
      <PasswordField
        label={SETUP_TEXTS.repeat}
        autoComplete="new-password"
        value={repeat}
        error={mismatch ? SETUP_TEXTS.mismatch : undefined}
        onChange={(e) => props.onChange({ password, repeat: e.target.value, mismatch: false })}
      />
    </>
  );
}
