// The recovery pages that work without a session: cancelling by the mailed link, and a contact
// invitation opened from its link.
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";

import { Button, Card, NoticeBox, PageHead, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient, useSession } from "../../shell/providers";
import { recoveryOf } from "./contacts_page";
import { recoveryErrorText, shortName } from "./texts";

export const PENDING_INVITE_KEY = "morvalen.pendingContactInvite";
const INVITE_PATH = /^\/contacts\/invitations\/[A-Za-z0-9_-]{1,128}$/;

export function CancelRecoveryPage() {
  const client = useClient();
  const [params] = useSearchParams();
  const token = params.get("token") ?? "";
  const [state, setState] = useState<null | "busy" | "done">(null);
  const [error, setError] = useState<string | null>(null);
  const cancel = async () => {
    setState("busy");
    setError(null);
    try {
      await recoveryOf(client).cancelWithToken(token);
      setState("done");
    } catch (e) {
      setError(recoveryErrorText(e));
      setState(null);
    }
  };
  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-cancel-title">
        <PageHead title={<span id="rc-cancel-title">Alguien está intentando recuperar tu cuenta</span>} />
        {state === "done" ? (
          <NoticeBox tone="success">Cancelaste la recuperación. Nadie entró a tu cuenta.</NoticeBox>
        ) : (
          <>
            <p>Si no fuiste tú, cancélalo ahora. Este enlace solo funciona una vez.</p>
            {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
            <div>
              <Button variant="danger" loading={state === "busy"} disabled={!token} onClick={() => void cancel()}>
                Cancelar recuperación
              </Button>
            </div>
          </>
        )}
      </section>
    </PageLayout>
  );
}

export function ContactInvitationPage() {
  const client = useClient();
  const session = useSession();
  const navigate = useNavigate();
  const { inviteId = "" } = useParams();
  const [params] = useSearchParams();
  const t = params.get("t") ?? undefined;
  const [invite, setInvite] = useState<{ fromEmail?: string | null } | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [done, setDone] = useState<null | "accepted" | "declined">(null);
  const [contactId, setContactId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const signedIn = session.status === "unlocked";

  useEffect(() => {
    if (signedIn) return undefined;
    const path = `/contacts/invitations/${inviteId}`;
    if (INVITE_PATH.test(path)) sessionStorage.setItem(PENDING_INVITE_KEY, JSON.stringify({ path: t ? `${path}?t=${encodeURIComponent(t)}` : path, at: Date.now() }));
    return undefined;
  }, [signedIn, inviteId, t]);

  useEffect(() => {
    if (!signedIn) return undefined;
    let live = true;
    recoveryOf(client)
      .getContactInvitation(inviteId, t)
      .then(
        (i) => live && setInvite(i as { fromEmail?: string | null }),
        () => live && setUnavailable(true),
      );
    return () => {
      live = false;
    };
  }, [client, signedIn, inviteId, t]);

  if (!signedIn) {
    return (
      <PageLayout>
        <Card title="Te invitaron a ser persona de confianza">
          <div className="cd-item__actions">
            <Button variant="primary" onClick={() => navigate("/crear-cuenta")}>
              Crear cuenta
            </Button>
            <Button onClick={() => navigate("/iniciar-sesion")}>Ya tengo cuenta</Button>
          </div>
        </Card>
      </PageLayout>
    );
  }
  const name = shortName(invite?.fromEmail);
  const answer = async (accept: boolean) => {
    setError(null);
    try {
      const r = accept ? await recoveryOf(client).acceptContactInvitation(inviteId, t) : await recoveryOf(client).declineContactInvitation(inviteId, t);
      sessionStorage.removeItem(PENDING_INVITE_KEY);
      setContactId(typeof (r as { contactId?: unknown })?.contactId === "string" ? (r as { contactId: string }).contactId : null);
      setDone(accept ? "accepted" : "declined");
    } catch (e) {
      setError(recoveryErrorText(e));
    }
  };
  return (
    <PageLayout>
      <section className="cd-list">
        {unavailable ? <NoticeBox tone="neutral">Invitación no disponible</NoticeBox> : null}
        {!invite && !unavailable ? <Skeleton rows={2} /> : null}
        {invite && done === "accepted" ? (
          <NoticeBox tone="success" actions={contactId ? <Link to={`/recuperacion/contactos/${encodeURIComponent(contactId)}/verificar`}>Verificar número</Link> : undefined}>
            {"Ahora eres persona de confianza de " + name + "."}
          </NoticeBox>
        ) : null}
        {invite && !done ? (
          <Card title={`${name} te eligió como persona de confianza`}>
            <p className="cd-hint">Si un día pierde el acceso, te llamará para que le ayudes a entrar. No verás sus códigos.</p>
            {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
            <div className="cd-item__actions">
              <Button variant="primary" onClick={() => void answer(true)}>
                Aceptar
              </Button>
              <Button onClick={() => void answer(false)}>Rechazar</Button>
            </div>
          </Card>
        ) : null}
      </section>
    </PageLayout>
  );
}
