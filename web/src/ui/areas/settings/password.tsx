// Changing the master password: the keys are wrapped again here and the other sessions close.
import { useEffect, useMemo, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";

import { passwordStrength } from "../../../sdk/passwords/strength";
import { Button, NoticeBox, PasswordField, Spinner } from "../../kit";
import { useClient, useClientKind } from "../../shell/providers";
import { DEVICE_TEXTS } from "../public/texts";
import { SettingsLayout } from "../../shell/settings_shell";
import { changePasswordFailure, otherSessionsWarning, passwordChangeProblem } from "./texts";

type Field = "current" | "next" | "repeat";

export function ChangePasswordPage() {
  const client = useClient();
  const navigate = useNavigate();
  const desktop = useClientKind() === "desktop";
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [problem, setProblem] = useState<{ field: Field; text: string } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [others, setOthers] = useState(0);
  const [busy, setBusy] = useState(false);
  const strength = useMemo(() => passwordStrength(next), [next]);

  useEffect(() => {
    let live = true;
    client.devices.list().then(
      (list) => live && setOthers(list.filter((d) => !d.current).length),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const found = passwordChangeProblem({ current, next, repeat, acceptable: strength.acceptable });
    setProblem(found);
    setFailure(null);
    if (found) return;
    setBusy(true);
    try {
      await client.account.changePassword({ currentPassword: current, newPassword: next });
      navigate("/ajustes");
    } catch (err) {
      const { text, onCurrent } = changePasswordFailure(err);
      setBusy(false);
      if (onCurrent) setProblem({ field: "current", text });
      else setFailure(text);
    }
  };

  const errorOf = (f: Field) => (problem?.field === f ? problem.text : null);
  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => {
    set(e.target.value);
    setProblem(null);
  };

  if (busy) {
    return (
      <SettingsLayout title="Cambiar contraseña maestra">
        <div className="mv-settings__busy" role="status">
          <Spinner size={28} />
          <p>Volvemos a cerrar tu bóveda con la contraseña nueva. Tus códigos no cambian. {DEVICE_TEXTS.dontClose(desktop)}</p>
        </div>
      </SettingsLayout>
    );
  }

  return (
    <SettingsLayout title="Cambiar contraseña maestra">
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        {failure ? <NoticeBox tone="danger">{failure}</NoticeBox> : null}
        <PasswordField label="Contraseña actual" autoComplete="current-password" autoFocus value={current} error={errorOf("current")} onChange={edit(setCurrent)} />
        <PasswordField
          label="Nueva contraseña"
          autoComplete="new-password"
          value={next}
          strength={next ? strength.score : null}
          hint={next ? strength.label : undefined}
          error={errorOf("next")}
          onChange={edit(setNext)}
        />
        <PasswordField label="Repite la nueva" autoComplete="new-password" value={repeat} error={errorOf("repeat")} onChange={edit(setRepeat)} />
        <NoticeBox tone="warning">{otherSessionsWarning(others)}</NoticeBox>
        <div>
          <Button type="submit" variant="primary">
            Cambiar y cerrar otras sesiones
          </Button>
        </div>
      </form>
    </SettingsLayout>
  );
}
