// A new second master password typed twice, with its strength; a mismatch is shown on the repeat.
import { useNavigate } from "react-router";

import { passwordStrength } from "../../../sdk/passwords/strength";
import { Button, Checkbox, PasswordField } from "../../kit";
import { setSpacePrefs } from "./space_prefs";
import { KIT_RECOVERY_TEXTS, SETUP_TEXTS } from "./texts";

export interface NewPassword {
  password: string;
  repeat: string;
  mismatch: boolean;
}

export const EMPTY_NEW_PASSWORD: NewPassword = { password: "", repeat: "", mismatch: false };

/** True, with the repeat marked, when the two differ: the form goes no further, nothing is derived or sent. */
export function refusesMismatch(next: NewPassword, setNext: (value: NewPassword) => void): boolean {
  if (next.password === next.repeat) return false;
  setNext({ ...next, mismatch: true });
  return true;
}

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

/** A recovery's new password, the codes password that vouches for it, and whether to change the root as well. */
export function RecoveryPasswordFields(props: {
  value: NewPassword;
  onChange: (next: NewPassword) => void;
  codesPassword: string;
  onCodesPassword: (text: string) => void;
  theft: boolean;
  onTheft: (on: boolean) => void;
}) {
  return (
    <>
      <NewPasswordFields label={KIT_RECOVERY_TEXTS.newPassword} value={props.value} onChange={props.onChange} />
      <PasswordField label={SETUP_TEXTS.codesPassword} value={props.codesPassword} onChange={(e) => props.onCodesPassword(e.target.value)} />
      <Checkbox label={KIT_RECOVERY_TEXTS.theft} hint={KIT_RECOVERY_TEXTS.theftText} checked={props.theft} onChange={props.onTheft} />
    </>
  );
}

/** The last step of a flow: into the list, remembered as the space last used. */
export function GoToPasswordsButton() {
  const navigate = useNavigate();
  return (
    <Button
      variant="primary"
      size="lg"
      block
      onClick={() => {
        setSpacePrefs({ lastSpace: "passwords" });
        navigate("/contrasenas", { replace: true });
      }}
    >
      {SETUP_TEXTS.goToPasswords}
    </Button>
  );
}
