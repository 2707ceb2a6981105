// Trusted contacts: received invitations, the contacts and sent invitations, adding someone,
// requests for help waiting for this user, and the rules in force.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router";

import type { Client } from "../../../sdk/client";
import type { Contact, IncomingRecoveryRequest } from "../../../sdk/recovery/recovery_service";
import { Badge, Button, Card, EmptyState, List, ListRow, NoticeBox, TextArea, TextField, useToast } from "../../kit";
import { useClient } from "../../shell/providers";
import { recoveryOf, useRecoveryReload } from "../../shell/recovery_watch";
import { SettingsLayout } from "../../shell/settings_shell";
import { awaitsMyHelp, recoveryErrorText, shortName, waitText } from "./texts";

export { recoveryOf, useRecoveryReload };

const STATUS_CHIP: Record<string, [string, "success" | "warning" | "danger" | "neutral"]> = {
  verified: ["Verificado", "success"],
  unverified: ["Sin verificar", "warning"],
  key_changed: ["Su llave cambió", "danger"],
};

interface Loaded {
  contacts: Contact[];
  invitations: { inviteId: string; fromEmail: string | null; message: string | null }[];
  sent: { inviteId: string; email: string | null; status: string; createdAt: string }[];
  config: Record<string, unknown>;
  incoming: IncomingRecoveryRequest[];
  template: { message?: string; maxLength?: number };
  kitVersion: number | null;
}

function ageText(iso: string): string {
  const days = Math.floor((Date.now() - Date.parse(iso)) / 86_400_000);
  return days <= 0 ? "hoy" : days === 1 ? "hace 1 día" : `hace ${days} días`;
}

async function load(client: Client): Promise<Loaded> {
  const r = recoveryOf(client);
  const [listing, config, incoming, template, kit] = await Promise.all([
    r.listContacts(),
    r.getConfig(),
    r.listIncomingRequests(),
    r.invitationTemplate(),
    client.account.recoveryKitStatus().catch(() => ({ kitVersion: null })),
  ]);
  return {
    contacts: listing.contacts,
    invitations: Array.isArray(listing.invitations) ? listing.invitations : [],
    sent: Array.isArray(listing.sentInvitations) ? listing.sentInvitations : [],
    config,
    incoming: incoming.requests ?? [],
    template,
    kitVersion: kit.kitVersion,
  };
}

export function TrustedContactsPage() {
  const client = useClient();
  const toast = useToast();
  const [data, setData] = useState<Loaded | null>(null);
  const [failed, setFailed] = useState(false);
  const [adding, setAdding] = useState(false);
  const reload = useCallback(() => {
    load(client).then(
      (d) => {
        setData(d);
        setFailed(false);
      },
      () => setFailed(true),
    );
  }, [client]);
  useEffect(reload, [reload]);
  useRecoveryReload(client, 60_000, reload);

  const answer = async (inviteId: string, accept: boolean) => {
    try {
      if (accept) await recoveryOf(client).acceptContactInvitation(inviteId);
      else await recoveryOf(client).declineContactInvitation(inviteId);
      reload();
    } catch (e) {
      toast.show(recoveryErrorText(e), { icon: "alert-circle" });
    }
  };

  const ready = data?.contacts.filter((c) => c.status === "verified").length ?? 0;
  const total = data?.contacts.length ?? 0;
  const pendingHelp = (data?.incoming ?? []).filter(awaitsMyHelp);
  const config = data?.config;
  const configured = config && config.state !== "none";

  return (
    <SettingsLayout title="Contactos de confianza">
      <p className="cd-hint">Como dejar copias de una llave con personas distintas: si pierdes todo, ellas juntas te ayudan a entrar. Ninguna, por sí sola, puede abrir ni ver tus datos.</p>
      {failed ? <NoticeBox tone="danger">No pudimos cargar tu recuperación</NoticeBox> : null}
      {pendingHelp.map((q) => (
        <NoticeBox
          key={q.requestId}
          tone="warning"
          title={`${shortName(q.email)} pide tu ayuda`}
          actions={
            <>
              <Link to={`/recuperacion/solicitudes/${encodeURIComponent(q.requestId)}`}>Abrir</Link>
              <Link to={`/recuperacion/solicitudes/${encodeURIComponent(q.requestId)}?rechazar=1`}>Rechazar</Link>
            </>
          }
        >
          {`${q.scope === "passwords" ? "Solicitud para Contraseñas" : "Solicitud para Códigos"} · ${ageText(q.createdAt)} · ${q.deviceName ?? ""}`}
        </NoticeBox>
      ))}
      {data?.invitations.map((i) => (
        <Card key={i.inviteId} title={`${shortName(i.fromEmail)} te eligió como persona de confianza`}>
          <p className="cd-hint">Si un día pierde el acceso, te llamará para que le ayudes a entrar. No verás sus códigos.</p>
          <div className="cd-item__actions">
            <Button variant="primary" onClick={() => void answer(i.inviteId, true)} aria-label={`Aceptar la invitación de ${shortName(i.fromEmail)}`}>
              Aceptar
            </Button>
            <Button onClick={() => void answer(i.inviteId, false)} aria-label={`Rechazar la invitación de ${shortName(i.fromEmail)}`}>
              Rechazar
            </Button>
          </div>
        </Card>
      ))}
      {config && (config.state === "stale" || config.state === "degraded") ? <Link to="/recuperacion/repartir">Hay que repartir de nuevo las piezas</Link> : null}
      <section className="cd-settings" aria-labelledby="rc-contacts">
        <div className="cd-settings__head">
          <h2 id="rc-contacts" className="cd-subtitle">{`Tus contactos · ${ready} ${ready === 1 ? "listo" : "listos"} de ${total}`}</h2>
          <Button icon="plus" onClick={() => setAdding(true)}>
            Agregar contacto
          </Button>
        </div>
        {data && data.contacts.length === 0 && data.sent.length === 0 ? (
          <EmptyState icon="users" text="Aún no tienes contactos de confianza. Agrega a alguien que conozcas bien y a quien puedas llamar." />
        ) : (
          <List label="Tus contactos">
            {(data?.contacts ?? []).map((c) => {
              const [chip, tone] = STATUS_CHIP[c.status] ?? [c.status, "neutral"];
              const to = c.status === "key_changed" ? `/recuperacion/contactos/${encodeURIComponent(c.contactId)}/llave` : `/recuperacion/contactos/${encodeURIComponent(c.contactId)}/verificar`;
              return (
                <ListRow
                  key={c.contactId}
                  title={shortName(c.email)}
                  subtitle={c.email}
                  trailing={
                    <>
                      <Badge tone={tone}>{chip}</Badge>
                      {c.status !== "verified" ? <Link to={to}>{`Verificar ahora a ${shortName(c.email)}`}</Link> : null}
                    </>
                  }
                />
              );
            })}
            {(data?.sent ?? []).map((s) => (
              <ListRow key={s.inviteId} title={s.email ?? "Enlace compartido"} subtitle={`${s.status === "expired" ? "Venció" : "Pendiente"} · ${ageText(s.createdAt)}`} />
            ))}
          </List>
        )}
        {adding && data ? <AddContactForm client={client} first={total === 0} template={data.template} onSent={reload} onClose={() => setAdding(false)} /> : null}
      </section>
      <section className="cd-settings" aria-labelledby="rc-rules">
        <h2 id="rc-rules" className="cd-subtitle">
          Reglas
        </h2>
        {!configured && data?.kitVersion == null ? (
          <NoticeBox tone="warning" actions={<Link to="/recuperacion/modo">Configurar</Link>}>
            Sin kit ni contactos, tu cuenta no se puede recuperar.
          </NoticeBox>
        ) : (
          <ListRow
            title="Cómo te ayudan"
            subtitle={
              configured
                ? `${config!.k} de ${config!.n} · ${waitText(Number(config!.waitHours ?? 72))}`
                : "Sin configurar"
            }
            to="/recuperacion/modo"
            chevron
          />
        )}
        {data ? <p className="cd-hint">{data.kitVersion != null ? `Kit de recuperación n.º ${data.kitVersion}` : "Sin kit de recuperación"}</p> : null}
      </section>
    </SettingsLayout>
  );
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function AddContactForm(props: { client: Client; first: boolean; template: { message?: string; maxLength?: number }; onSent: () => void; onClose: () => void }) {
  const toast = useToast();
  const template = props.template.message ?? "";
  const max = props.template.maxLength ?? 1000;
  const [email, setEmail] = useState("");
  const [message, setMessage] = useState(template.slice(0, max));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async (e: FormEvent) => {
    e.preventDefault();
    if (!EMAIL.test(email.trim())) return setError("Escribe un correo válido.");
    setBusy(true);
    setError(null);
    try {
      await recoveryOf(props.client).inviteContact(email.trim(), message === template ? undefined : message);
      toast.show("Invitación enviada a " + email.trim(), { icon: "check" });
      setEmail("");
      props.onSent();
    } catch (e2) {
      setError((e2 as { code?: string })?.code === "VALIDATION_ERROR" ? "Revisa el correo y el mensaje." : recoveryErrorText(e2));
    } finally {
      setBusy(false);
    }
  };
  const share = async () => {
    setBusy(true);
    setError(null);
    try {
      const { url } = await recoveryOf(props.client).createContactInviteLink();
      const text = `${message}\n${url}`;
      const nav = navigator as Navigator & { share?: (d: { text: string }) => Promise<void> };
      if (typeof nav.share === "function") await nav.share({ text });
      else {
        await navigator.clipboard.writeText(text);
        toast.show("Enlace copiado. Pégalo en tu mensaje.", { icon: "copy" });
      }
      props.onSent();
    } catch (e2) {
      setError(recoveryErrorText(e2));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title={props.first ? "Invita a tu primera persona de confianza" : "Invitar a alguien más"}>
      <form className="cd-form__fields" onSubmit={(e) => void send(e)} noValidate>
        <TextField label="Correo (solo para enviar por correo)" type="email" value={email} onChange={(e) => setEmail(e.target.value)} error={error === "Escribe un correo válido." ? error : null} data-autofocus="" />
        <TextArea label="Mensaje (puedes editarlo)" value={message} maxLength={max} onChange={(e) => setMessage(e.target.value)} />
        {error && error !== "Escribe un correo válido." ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <div className="cd-item__actions">
          <Button type="submit" variant="primary" loading={busy}>
            Enviar por correo
          </Button>
          <Button onClick={() => void share()} disabled={busy}>
            Compartir enlace
          </Button>
          <Button variant="ghost" onClick={props.onClose}>
            Cancelar
          </Button>
        </div>
        <p className="cd-hint">Con el enlace puedes invitar por WhatsApp, SMS u otra app. Quien lo abra deberá entrar o crear su cuenta con su correo.</p>
      </form>
    </Card>
  );
}
