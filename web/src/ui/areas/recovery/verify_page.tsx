// Verifying a trusted contact: the safety check, then whether they count again or the circle must
// be set up anew.
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";

import type { PublicIdentity } from "../../../sdk/crypto";
import { listedIdentity, type Contact } from "../../../sdk/recovery/recovery_service";
import { Button, EmptyState, List, ListRow, NoticeBox, PageHead, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { SafetyCheckPanel } from "../../trust/safety_check";
import { recoveryOf } from "./contacts_page";
import { shortName } from "./texts";

export function ContactVerifyPage() {
  const client = useClient();
  const navigate = useNavigate();
  const { contactId = "" } = useParams();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [config, setConfig] = useState<{ contacts?: { contactId: string }[] } | null>(null);
  const [self, setSelf] = useState<PublicIdentity | null>(null);
  const [outcome, setOutcome] = useState<null | "done" | "mismatch" | "failed">(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    const r = recoveryOf(client);
    Promise.all([r.listContacts(), r.getConfig().catch(() => null), client.trust.self()]).then(
      ([l, c, s]) => {
        if (!live) return;
        setContacts(l.contacts);
        setConfig(c as typeof config);
        setSelf(s);
      },
      () => live && setContacts([]),
    );
    return () => {
      live = false;
    };
  }, [client, contactId, outcome]);

  const contact = contacts?.find((c) => c.contactId === contactId);
  const name = shortName(contact?.email);
  if (contacts && !contact) {
    return (
      <PageLayout>
        <EmptyState icon="search" title="Contacto no encontrado" actions={<Link to="/ajustes/seguridad/contactos">Volver a mis contactos</Link>} />
      </PageLayout>
    );
  }
  const confirm = async (method: string) => {
    if (!contact) return;
    setBusy(true);
    try {
      await recoveryOf(client).verifyContactIdentity(contact, method);
      setOutcome("done");
    } catch {
      setOutcome("failed");
    } finally {
      setBusy(false);
    }
  };
  const inCircle = config?.contacts?.some((c) => c.contactId === contactId) === true;
  const others = (contacts ?? []).filter((c) => c.contactId !== contactId && c.status !== "verified");

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-verify-title">
        <PageHead title={<span id="rc-verify-title">{"Verificar a " + name}</span>} back={{ to: "/ajustes/seguridad/contactos", label: "Contactos de confianza" }} />
        {!contacts ? <Skeleton rows={3} /> : null}
        {outcome === "done" ? (
          <NoticeBox
            tone="success"
            title={name + ". Sus números coinciden: nadie se metió entre ustedes."}
            actions={
              inCircle ? undefined : (
                <Button variant="primary" onClick={() => navigate("/recuperacion/modo")}>
                  Configurar mi recuperación
                </Button>
              )
            }
          >
            {inCircle ? name + " vuelve a contar para aprobar tu recuperación." : "Para que " + name + " cuente, actualiza tu círculo."}
          </NoticeBox>
        ) : null}
        {outcome === "mismatch" ? (
          <NoticeBox
            tone="danger"
            title="Los números no coinciden"
            actions={
              <>
                <Button onClick={() => setOutcome(null)}>Comparar de nuevo</Button>
                <Link to="/ajustes/seguridad/contactos">Volver a mis contactos</Link>
              </>
            }
          >
            Compárenlos otra vez en persona o por videollamada.
          </NoticeBox>
        ) : null}
        {outcome === "failed" ? <NoticeBox tone="danger">No se guardó la verificación</NoticeBox> : null}
        {contact && outcome !== "done" && outcome !== "mismatch" ? (
          <SafetyCheckPanel person={name} identity={listedIdentity(contact)} self={self} busy={busy} confirmLabel="Coinciden" onConfirm={(m) => void confirm(m)} onMismatch={() => setOutcome("mismatch")} />
        ) : null}
        {outcome === "done" && others.length ? (
          <>
            <h2 className="cd-subtitle">Contactos por verificar</h2>
            <List label="Contactos por verificar">
              {others.map((c) => (
                <ListRow key={c.contactId} title={shortName(c.email)} to={`/recuperacion/contactos/${encodeURIComponent(c.contactId)}/verificar`} chevron />
              ))}
            </List>
          </>
        ) : null}
      </section>
    </PageLayout>
  );
}
