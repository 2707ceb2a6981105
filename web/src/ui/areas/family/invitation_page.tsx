// An invitation to a family or a team: accepted only after the user compared the inviter's safety number.
import { useEffect, useMemo, useState } from "react";
import { useParams } from "react-router";

import type { PublicIdentity } from "../../../sdk/crypto";
import type { InvitationView } from "../../../sdk/orgs";
import { Button, Card, EmptyState, ErrorState, NoticeBox, PageHead, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { SafetyCheckPanel, type VerifyMethod } from "../../trust/safety_check";
import { errorText } from "../codes/texts";
import { memberIdentity, memberPub, useOrgLoad } from "./org_data";
import { firstName, personName } from "./people";

import "./family.css";

type Step = "look" | "verify" | "mismatch" | "accepted" | "declined";

export function InvitationPage() {
  const client = useClient();
  const { inviteId = "" } = useParams();
  const found = useOrgLoad(client, async () => (await client.family.invitations()).find((i) => i.inviteId === inviteId) ?? null, [inviteId]);
  const [step, setStep] = useState<Step>("look");
  const [self, setSelf] = useState<PublicIdentity | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void client.trust.self().then(setSelf);
  }, [client]);
  const inviter = found.data?.inviter;
  const pkKey = inviter ? `${inviter.userId}|${inviter.pkX25519}|${inviter.pkEd25519}|${inviter.identityVersion}` : "";
  // One object per set of keys: a reload must not restart the safety check.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const pub = useMemo(() => (inviter ? memberPub(inviter) : null), [pkKey]);

  const frame = (children: React.ReactNode) => (
    <PageLayout>
      <section className="fm-page" aria-label="Invitación">
        <PageHead title="Invitación" />
        {children}
      </section>
    </PageLayout>
  );
  if (step === "accepted") {
    return frame(
      <NoticeBox tone="success" title="Aceptaste. Falta un paso">
        Quien te invitó debe verificarte comparando su número de seguridad contigo. Después verás la bóveda compartida.
      </NoticeBox>,
    );
  }
  if (step === "declined") {
    return frame(<EmptyState icon="check" title="Rechazaste la invitación." text="No compartirán ninguna bóveda. Tus códigos siguen siendo solo tuyos." />);
  }
  if (found.loading && !found.data) return frame(<Skeleton rows={3} />);
  if (found.error && !found.data) return frame(<ErrorState text={errorText(found.error)} onRetry={() => void found.reload()} />);
  const inv: InvitationView | null = found.data;
  if (!inv) {
    return frame(
      <EmptyState
        icon="alert-circle"
        title="Esta invitación ya no está disponible."
        text="Puede que haya vencido, que la hayan cancelado o que sea para otro correo. Pide una nueva invitación."
      />,
    );
  }
  const inviterName = personName(inv.inviter.email);
  const accept = async (method: VerifyMethod) => {
    if (!pub) return;
    setBusy(true);
    setError(null);
    try {
      await client.trust.verify(pub, { method, context: "vault_member" });
      await client.family.acceptInvitation(inv.inviteId, memberIdentity(inv.inviter));
      setStep("accepted");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const decline = async () => {
    setBusy(true);
    try {
      await client.family.declineInvitation(inv.inviteId);
      setStep("declined");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return frame(
    <>
      <Card title={inviterName + " te invitó a " + (inv.orgName ?? (inv.kind === "team" ? "su equipo" : "su familia"))}>
        <p>
          {inv.kind === "team"
            ? "Tendrás acceso a las bóvedas del equipo que te asignen. Tus códigos personales seguirán siendo solo tuyos."
            : "Compartirán una bóveda para cuentas de la casa. Tus códigos personales seguirán siendo solo tuyos."}
        </p>
      </Card>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {step === "mismatch" ? <NoticeBox tone="danger">{"El número no coincide. No aceptes y avisa a " + inviterName + " por otro medio."}</NoticeBox> : null}
      {step === "look" ? (
        <div className="fm-actions">
          <Button variant="primary" onClick={() => setStep("verify")}>
            {"Verificar a " + inviterName}
          </Button>
          <Button variant="ghost" loading={busy} onClick={() => void decline()}>
            Rechazar
          </Button>
        </div>
      ) : (
        <SafetyCheckPanel
          person={firstName(inviterName)}
          identity={pub}
          self={self}
          busy={busy}
          confirmLabel="Coinciden, aceptar"
          onConfirm={(m) => void accept(m)}
          onMismatch={() => setStep("mismatch")}
        />
      )}
    </>,
  );
}
