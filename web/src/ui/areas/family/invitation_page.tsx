// An invitation to a family or a team: accepted only after the user compared the inviter's safety number.
import { useEffect, useMemo, useState } from "react";
import { Link, useParams } from "react-router";

import type { PublicIdentity } from "../../../sdk/crypto";
import type { InvitationView } from "../../../sdk/orgs";
import { Button, Card, EmptyState, ErrorState, NoticeBox, PageHead, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient, useSession } from "../../shell/providers";
import { SafetyCheckPanel, type VerifyMethod } from "../../trust/safety_check";
import { errorText } from "../codes/texts";
import { OwnNumberCards } from "./awaiting";
import { memberIdentity, memberPub, orgsOf, useOrgLoad } from "./org_data";
import { firstName, personName } from "./people";

import "./family.css";

type Step = "look" | "verify" | "mismatch" | "accepted" | "declined";

export function InvitationPage() {
  const { inviteId = "" } = useParams();
  // The frame's «Falta que te confirmen» notice opens this path: no invitation id has this form.
  return inviteId === "pendiente" ? <AwaitingConfirmation /> : <Invitation inviteId={inviteId} />;
}

const frame = (children: React.ReactNode) => (
  <PageLayout>
    <section className="fm-page" aria-label="Invitación">
      <PageHead title="Invitación" />
      {children}
    </section>
  </PageLayout>
);

/** Who can confirm the user in each organisation that still has to: its active owners (and a team's admins). */
async function awaitedBy(client: ReturnType<typeof useClient>, userId: string | null) {
  const pending = (await orgsOf(client)).filter((o) => o.memberStatus === "pending_confirmation");
  const orgs = await Promise.all(pending.map((o) => (o.kind === "family" ? client.family.get(o.orgId) : client.teams.get(o.orgId))));
  return orgs.map((org) => ({
    orgId: org.orgId,
    verifiers: org.members.filter((m) => m.userId !== userId && m.status === "active" && (m.orgRole === "owner" || (org.kind === "team" && m.orgRole === "admin"))),
  }));
}

function AwaitingConfirmation() {
  const client = useClient();
  const { userId } = useSession();
  const found = useOrgLoad(client, () => awaitedBy(client, userId), [userId]);
  if (found.loading && !found.data) return frame(<Skeleton rows={3} />);
  if (found.error && !found.data) return frame(<ErrorState text={errorText(found.error)} onRetry={() => void found.reload()} />);
  const waiting = found.data ?? [];
  if (!waiting.length) {
    return frame(
      <EmptyState
        icon="check"
        title="Ya no está pendiente."
        actions={
          <Link className="mv-btn mv-btn--secondary" to="/ajustes/personas">
            Personas y plan
          </Link>
        }
      />,
    );
  }
  return frame(
    <>
      <NoticeBox tone="info" title="Aceptaste. Falta un paso">
        Quien te invitó debe verificarte comparando su número de seguridad contigo. Después verás la bóveda compartida.
      </NoticeBox>
      {waiting.map((w) => (
        <OwnNumberCards key={w.orgId} verifiers={w.verifiers} />
      ))}
    </>,
  );
}

function Invitation(props: { inviteId: string }) {
  const client = useClient();
  const { inviteId } = props;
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
