// The vault's sharing policy: whether people compare safety numbers before they get access. Each
// space brings its own read and write.
import { useEffect, useState } from "react";

import { errorCode } from "../errors";
import { NoticeBox, Toggle } from "../kit";

const POLICY_ERRORS: Readonly<Record<string, string>> = {
  ROTATION_IN_PROGRESS: "Se está cambiando la llave de la bóveda. Inténtalo cuando termine.",
  MANIFEST_STALE: "La bóveda cambió mientras tanto. Vuelve a intentarlo.",
  NETWORK: "Sin conexión. Inténtalo cuando vuelvas a tener red.",
};

export const policyErrorText = (e: unknown) => POLICY_ERRORS[errorCode(e)] ?? "Algo salió mal. Inténtalo de nuevo.";

export function VaultPolicySwitch(props: {
  admin: boolean;
  read: () => Promise<{ requireVerifiedMembers: boolean }> | { requireVerifiedMembers: boolean };
  write: (requireVerifiedMembers: boolean) => Promise<{ requireVerifiedMembers: boolean }>;
}) {
  const [on, setOn] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { read } = props;
  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(read)
      .then(
        (p) => live && setOn(p.requireVerifiedMembers),
        (e) => live && setError(policyErrorText(e)),
      );
    return () => {
      live = false;
    };
  }, [read]);
  const change = async (next: boolean) => {
    setBusy(true);
    setError(null);
    try {
      setOn((await props.write(next)).requireVerifiedMembers);
    } catch (e) {
      setError(policyErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Toggle
        label="Pedir verificación antes de compartir"
        description={
          props.admin
            ? "Antes de dar acceso, comparan su número de seguridad para confirmar que es la persona correcta."
            : "Antes de dar acceso, comparan su número de seguridad para confirmar que es la persona correcta. Solo quien administra la bóveda puede cambiarlo."
        }
        checked={on === true}
        disabled={!props.admin || on === null || busy}
        onChange={(next) => void change(next)}
      />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </>
  );
}
