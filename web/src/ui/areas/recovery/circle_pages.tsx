// A contact whose key changed, and updating the circle: who still counts, taking people out, and
// sharing new pieces among those who remain.
import { useEffect, useState } from "react";
import { Link, useParams, useSearchParams } from "react-router";

import type { Contact } from "../../../sdk/recovery/recovery_service";
import { Button, ConfirmDialog, EmptyState, NoticeBox, PageHead, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { recoveryOf } from "./contacts_page";
import { joinNames, recoveryErrorText, shortName } from "./texts";

interface CircleConfig {
  state?: string;
  mode?: string;
  k?: number;
  n?: number;
  waitHours?: number;
  contacts?: { contactId: string; index: number }[];
}

const BACK = { to: "/ajustes/seguridad/contactos", label: "Contactos de confianza" };

/** The circle as it is and as it would be without `removed`: only verified contacts with keys keep counting. */
export function circlePlan(config: CircleConfig, contacts: readonly Contact[], removed: readonly string[]) {
  const byId = new Map(contacts.map((c) => [c.contactId, c] as const));
  const before = (config.contacts ?? []).slice().sort((a, b) => a.index - b.index).map((c) => byId.get(c.contactId) ?? ({ contactId: c.contactId, email: "", status: "removed" } as Contact));
  const counts = (c: Contact) => c.status === "verified" && typeof c.pkX25519 === "string";
  const changed = before.filter((c) => c.status === "key_changed");
  const unverified = before.filter((c) => !counts(c) && c.status !== "key_changed" && !removed.includes(c.contactId));
  const after = before.filter((c) => counts(c) && !removed.includes(c.contactId));
  const k = config.k ?? 1;
  const mode = config.mode === "emergency" ? "emergency" : "circle";
  // A circle keeps its threshold where it can; one that no longer has two people cannot stay a circle.
  const nextK = mode === "emergency" ? 1 : Math.min(k, after.length);
  const possible = mode === "emergency" ? after.length === 1 : after.length >= 2;
  return { before, after, changed, unverified, removed: before.filter((c) => removed.includes(c.contactId)), k, nextK, mode, possible } as const;
}

/** Whether the verified contacts other than `without` still reach the threshold, and by how much. */
export function reachText(remaining: number, k: number): string {
  if (remaining > k) return "Todavía alcanzan para recuperar tu cuenta.";
  if (remaining === k) return "Todavía alcanzan para recuperar tu cuenta, pero si pierdes uno más, ya no.";
  return "Ya no alcanzan para recuperar tu cuenta: actualiza tu círculo.";
}

function useCircle() {
  const client = useClient();
  const [state, setState] = useState<{ contacts: Contact[]; config: CircleConfig } | null>(null);
  const [failed, setFailed] = useState(false);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    const r = recoveryOf(client);
    Promise.all([r.listContacts(), r.getConfig()]).then(
      ([l, config]) => live && setState({ contacts: l.contacts, config: config as CircleConfig }),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [client, round]);
  return { state, failed, reload: () => setRound((n) => n + 1) };
}

export function ContactKeyPage() {
  const { contactId = "" } = useParams();
  const { state, failed } = useCircle();
  if (failed) return <Failed />;
  if (!state) return <Loading />;
  const contact = state.contacts.find((c) => c.contactId === contactId);
  if (!contact) {
    return (
      <PageLayout>
        <EmptyState icon="search" title="Contacto no encontrado" actions={<Link to={BACK.to}>Volver a mis contactos</Link>} />
      </PageLayout>
    );
  }
  const name = shortName(contact.email);
  const inCircle = (state.config.contacts ?? []).some((c) => c.contactId === contactId);
  const plan = circlePlan(state.config, state.contacts, [contactId]);
  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-key-title">
        <PageHead title={<span id="rc-key-title">La llave de alguien cambió</span>} back={BACK} />
        <p>{`La llave de Morvalen de ${name} ya no es la que verificaste. Su pieza no cuenta para recuperar tu cuenta hasta que vuelvas a comparar su número de seguridad.`}</p>
        <h2 className="cd-subtitle">Lo más probable</h2>
        <p>{`${name} cambió de teléfono, reinstaló Morvalen o recuperó su cuenta. Confírmalo con una llamada antes de volver a verificar.`}</p>
        <h2 className="cd-subtitle">Mientras tanto</h2>
        {inCircle ? <p>{reachText(plan.after.length, plan.k)}</p> : <p>{`${name} no está en tu círculo ahora.`}</p>}
        <div className="cd-item__row">
          <Link className="mv-btn mv-btn--primary" to={`/recuperacion/contactos/${encodeURIComponent(contactId)}/verificar`}>
            {`Verificar a ${name}`}
          </Link>
          {inCircle ? (
            <Link className="mv-btn mv-btn--danger-secondary" to={`/recuperacion/repartir?quitar=${encodeURIComponent(contactId)}`}>
              Quitarle el acceso
            </Link>
          ) : null}
        </div>
      </section>
    </PageLayout>
  );
}

export function RedistributePage() {
  const client = useClient();
  const [params] = useSearchParams();
  const { state, failed, reload } = useCircle();
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  if (failed) return <Failed />;
  if (!state) return <Loading />;
  const head = <PageHead title={<span id="rc-split-title">Actualizar tu círculo</span>} back={BACK} />;
  if (!state.config.contacts?.length || state.config.state === "none") {
    return (
      <PageLayout>
        {head}
        <EmptyState icon="users" title="Aún no tienes círculo" actions={<Link to="/recuperacion/modo">Elegir cómo te ayudan</Link>} />
      </PageLayout>
    );
  }
  const removed = done ? [] : params.getAll("quitar").flatMap((q) => q.split(",")).filter(Boolean);
  const plan = circlePlan(state.config, state.contacts, removed);
  const names = (list: readonly Contact[]) => joinNames(list.map((c) => shortName(c.email)));

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await recoveryOf(client).configureRecovery({ mode: plan.mode, k: plan.nextK, waitHours: state.config.waitHours ?? 72, contacts: plan.after });
      setAsking(false);
      setDone(`Listo: repartimos piezas nuevas con ${plan.nextK} de ${plan.after.length}.`);
      reload();
    } catch (e) {
      setAsking(false);
      setError(recoveryErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-split-title">
        {head}
        {done ? <NoticeBox tone="success">{done}</NoticeBox> : null}
        <dl className="mv-kv" aria-label="Antes → después">
          <div className="mv-kv__row">
            <dt>Antes</dt>
            <dd>{`${plan.k} de ${plan.before.length} · ${names(plan.before)}`}</dd>
          </div>
          <div className="mv-kv__row">
            <dt>Después</dt>
            <dd>{plan.after.length ? `${plan.nextK} de ${plan.after.length} · ${names(plan.after)}` : "Nadie"}</dd>
          </div>
        </dl>
        {plan.changed.length ? <p>{`Su llave cambió: ${names(plan.changed)}. Su pieza no cuenta hasta que la verifiques de nuevo.`}</p> : null}
        {plan.unverified.length ? <p>{`Ya no están verificadas: ${names(plan.unverified)}.`}</p> : null}
        {plan.possible ? (
          <div>
            <Button variant="primary" loading={busy} onClick={() => (plan.removed.length ? setAsking(true) : void run())}>
              Repartir piezas nuevas
            </Button>
          </div>
        ) : (
          <NoticeBox tone="warning" actions={<Link to="/recuperacion/modo">Elegir cómo te ayudan</Link>}>
            {plan.mode === "circle" ? "Verifica al menos a 2 personas para armar un círculo." : "Primero verifica a alguien"}
          </NoticeBox>
        )}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </section>
      <ConfirmDialog
        open={asking}
        title="¿Quitar del círculo?"
        description={`Vas a quitar a ${names(plan.removed)} del círculo. Su pieza de tu llave de recuperación dejará de servir.`}
        confirmLabel="Quitar y repartir"
        danger
        busy={busy}
        onConfirm={() => void run()}
        onCancel={() => setAsking(false)}
      />
    </PageLayout>
  );
}

function Failed() {
  return (
    <PageLayout>
      <NoticeBox tone="danger">No pudimos cargar tu recuperación</NoticeBox>
    </PageLayout>
  );
}

function Loading() {
  return (
    <PageLayout>
      <Skeleton rows={4} />
    </PageLayout>
  );
}
