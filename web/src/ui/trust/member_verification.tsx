import { useEffect, useState } from "react";

import { isSdkError } from "../../sdk/api/errors";
import type { PublicIdentity } from "../../sdk/crypto";
import type { FingerprintCache, TrustService } from "../../sdk/trust";
import { Dialog, NoticeBox, SecurityAlert } from "../kit";
import { SafetyCheckPanel, type VerifyMethod } from "./safety_check";

export type MemberTrust = Pick<TrustService, "self" | "status"> & { verify(identity: PublicIdentity, how: Parameters<TrustService["verify"]>[1]): Promise<unknown> };

export interface MemberVerificationDialogProps {
  open: boolean;
  /** The member's first name, as the dialog addresses them. */
  firstName: string;
  /** The dialog's title, when not "Verificar a" and the name. */
  title?: string;
  identity: PublicIdentity | null;
  /** The account's trust store, or another store of pins with the same calls (a space's own identities). */
  trust: MemberTrust;
  fingerprints?: FingerprintCache;
  confirmLabel?: string;
  /** What the caller does once the member is verified (granting access, sharing the key). */
  onVerified?: () => unknown;
  onClose: () => void;
}

type Outcome = null | "mismatch" | "changed_again" | "failed";

/** Verifies a member before they get access: their keys are marked verified for the vault, then the caller's step runs. */
export function MemberVerificationDialog(props: MemberVerificationDialogProps) {
  const { firstName, identity, trust } = props;
  const [self, setSelf] = useState<PublicIdentity | null>(null);
  const [keyChanged, setKeyChanged] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!props.open) return;
    setOutcome(null);
    let live = true;
    void (async () => {
      const [own, status] = await Promise.all([trust.self(), trust.status(identity)]);
      if (!live) return;
      setSelf(own);
      setKeyChanged(status.state === "changed");
    })();
    return () => {
      live = false;
    };
  }, [props.open, trust, identity]);

  const confirm = async (method: VerifyMethod) => {
    if (!identity || busy) return;
    setBusy(true);
    setOutcome(null);
    try {
      await trust.verify(identity, { method, context: "vault_member" });
      await props.onVerified?.();
      props.onClose();
    } catch (e) {
      setOutcome(isSdkError(e, "KEY_CHANGED") ? "changed_again" : "failed");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={props.open} onClose={props.onClose} closable={!busy} title={props.title ?? "Verificar a " + firstName} size="md">
      {keyChanged ? <SecurityAlert title={"La llave de " + firstName + " cambió"}>Compara el número nuevo antes de darle acceso.</SecurityAlert> : null}
      {outcome === "mismatch" ? (
        <NoticeBox tone="danger" title="Los números no coinciden">
          {"No le des acceso. Alguien podría estar haciéndose pasar por " + firstName + "; confírmenlo en persona o por videollamada."}
        </NoticeBox>
      ) : null}
      {outcome === "changed_again" ? <NoticeBox tone="danger">{"La llave de " + firstName + " volvió a cambiar. Cierra y compara el número otra vez."}</NoticeBox> : null}
      {outcome === "failed" ? <NoticeBox tone="danger">{"No pudimos darle acceso a " + firstName + ". Inténtalo de nuevo."}</NoticeBox> : null}
      <SafetyCheckPanel
        person={firstName}
        identity={identity}
        self={self}
        fingerprints={props.fingerprints}
        confirmLabel={props.confirmLabel ?? "Coinciden, dar acceso"}
        busy={busy}
        onConfirm={(method) => void confirm(method)}
        onMismatch={() => setOutcome("mismatch")}
      />
    </Dialog>
  );
}
