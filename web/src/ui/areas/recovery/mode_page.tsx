// How contacts help: one person in an emergency or a circle of several, the approvals needed and
// the waiting time; saving shares new pieces of the recovery key.
import { useEffect, useState, type ReactNode } from "react";
import { Link } from "react-router";

import type { Contact } from "../../../sdk/recovery/recovery_service";
import { Button, ConfirmDialog, EmptyState, IconButton, NoticeBox, PageHead, RadioCard, Select, Skeleton, useToast } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { recoveryOf } from "./contacts_page";
import { joinNames, recoveryErrorText, shortName, waitText } from "./texts";

export const MAX_HELPERS = 7;

export interface WaitBounds {
  min: number;
  max: number;
  def: number;
  step: number;
}

/** The slider's bounds from the configuration; a stored wait outside them falls back to the default. */
export function waitBounds(values: Readonly<Record<string, unknown>>, stored: unknown): WaitBounds & { start: number } {
  const n = (key: string, d: number) => (typeof values[key] === "number" && Number.isFinite(values[key]) ? (values[key] as number) : d);
  const min = n("security.recovery.minWaitHours", 24);
  const max = Math.max(min, n("security.recovery.maxWaitHours", 168));
  const def = Math.min(max, Math.max(min, n("security.recovery.defaultWaitHours", 72)));
  const step = (max - min) % 24 === 0 ? 24 : 1;
  const start = typeof stored === "number" && stored >= min && stored <= max ? stored : def;
  return { min, max, def, step, start };
}

/** What differs between the codes' own set-up and a separated passwords space's. */
export interface SetupScope {
  title: string;
  back: { to: string; label: string };
  /** The current configuration of this scope (its mode, k and wait preset the form). */
  config(): Promise<unknown>;
  question(mode: "emergency" | "circle", names: { first: string; k: number; n: number }): string;
  /** Saves and answers the toast. */
  save(input: { mode: "emergency" | "circle"; k: number; waitHours: number; contacts: Contact[] }): Promise<string>;
  /** Contacts not verified yet are listed, not choosable, with this hint; without it they are left out. */
  unverifiedHint?: string;
  /** The link of the page shown while nobody is verified. */
  contactsLink?: string;
  /** Shown above the controls, with a way to preset them. */
  extra?(set: (preset: { mode: "emergency" | "circle"; k: number; waitHours: number | null; contactIds: string[] }) => void, chosen: Contact[]): ReactNode;
}

const CODES_SCOPE = (client: ReturnType<typeof useClient>): SetupScope => ({
  title: "Cómo te ayudan",
  back: { to: "/ajustes/seguridad/contactos", label: "Contactos de confianza" },
  config: () => recoveryOf(client).getConfig(),
  question: (mode, x) => (mode === "emergency" ? `¿Guardar a ${x.first} como contacto de emergencia?` : `¿Guardar tu círculo: ${x.k} de ${x.n}?`),
  save: async (input) => {
    await recoveryOf(client).configureRecovery(input);
    return "Recuperación guardada. Repartimos piezas nuevas de tu llave.";
  },
});

export function ModePage() {
  const client = useClient();
  return <ModeForm scope={CODES_SCOPE(client)} />;
}

export function ModeForm({ scope }: { scope: SetupScope }) {
  const client = useClient();
  const toast = useToast();
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [unverified, setUnverified] = useState<Contact[]>([]);
  const [failed, setFailed] = useState(false);
  const [mode, setMode] = useState<"emergency" | "circle">("circle");
  const [k, setK] = useState(2);
  const [helper, setHelper] = useState<string>("");
  const [bounds, setBounds] = useState<(WaitBounds & { start: number }) | null>(null);
  const [hours, setHours] = useState(72);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const r = recoveryOf(client);
    Promise.all([r.listContacts(), scope.config().catch(() => ({ state: "none" }))]).then(
      ([l, config]) => {
        if (!live) return;
        const usable = l.contacts.filter((c) => c.status === "verified" && typeof c.pkX25519 === "string").slice(0, MAX_HELPERS);
        setContacts(usable);
        setUnverified(l.contacts.filter((c) => c.status === "unverified"));
        setHelper(usable[0]?.contactId ?? "");
        const b = waitBounds(client.platform.get().values, (config as { waitHours?: unknown }).waitHours);
        setBounds(b);
        setHours(b.start);
        setMode(usable.length >= 2 && (config as { mode?: string }).mode !== "emergency" ? "circle" : "emergency");
        const storedK = (config as { k?: unknown }).k;
        setK(typeof storedK === "number" && storedK >= 2 && storedK <= usable.length ? storedK : Math.min(2, usable.length));
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
    // The scope is fixed for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client]);

  if (failed) {
    return (
      <PageLayout>
        <NoticeBox tone="danger">No pudimos cargar tu recuperación</NoticeBox>
      </PageLayout>
    );
  }
  if (!contacts || !bounds) {
    return (
      <PageLayout>
        <Skeleton rows={4} />
      </PageLayout>
    );
  }
  if (contacts.length === 0) {
    return (
      <PageLayout>
        <PageHead title={scope.title} back={scope.back} />
        <EmptyState icon="users" title="Primero verifica a alguien" text="Solo las personas verificadas pueden aprobar tu recuperación." actions={<Link to="/ajustes/seguridad/contactos">{scope.contactsLink ?? "Contactos de confianza"}</Link>} />
      </PageLayout>
    );
  }

  const names = contacts.map((c) => shortName(c.email));
  const waiting = scope.unverifiedHint ? unverified : [];
  const chosen = mode === "emergency" ? contacts.filter((c) => c.contactId === helper) : contacts;
  const chosenNames = joinNames(chosen.map((c) => shortName(c.email)));
  const n = chosen.length;
  const saveLabel = mode === "emergency" ? `Guardar: ${shortName(chosen[0]?.email)} · ${hours} h` : `Guardar: ${k} de ${n} · ${hours} h`;
  const question = scope.question(mode, { first: shortName(chosen[0]?.email), k, n });

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const done = await scope.save({ mode, k: mode === "emergency" ? 1 : k, waitHours: hours, contacts: chosen });
      setAsking(false);
      toast.show(done, { icon: "check" });
    } catch (e) {
      setError(recoveryErrorText(e));
      setAsking(false);
    } finally {
      setBusy(false);
    }
  };

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-mode-title">
        <PageHead title={<span id="rc-mode-title">{scope.title}</span>} back={scope.back} />
        {scope.extra?.(
          (p) => {
            setMode(p.mode);
            if (p.mode === "emergency") setHelper(p.contactIds[0] ?? helper);
            else setK(Math.max(2, Math.min(p.k, contacts.length)));
            if (p.waitHours !== null && p.waitHours >= bounds.min && p.waitHours <= bounds.max) setHours(p.waitHours);
          },
          chosen,
        )}
        <fieldset className="cd-fieldset">
          <legend className="cd-label">Modo</legend>
          <RadioCard name="rc-mode" value="emergency" checked={mode === "emergency"} onChange={() => setMode("emergency")} title="Emergencia" description="1 persona basta" />
          <RadioCard name="rc-mode" value="circle" checked={mode === "circle"} onChange={() => setMode("circle")} title="Círculo" description="Varias deben aprobar" disabled={contacts.length < 2} />
        </fieldset>
        {mode === "emergency" ? (
          <Select
            label="¿Quién te ayuda?"
            value={helper}
            options={[...contacts.map((c) => ({ value: c.contactId, label: shortName(c.email) })), ...waiting.map((c) => ({ value: c.contactId, label: shortName(c.email), hint: scope.unverifiedHint, disabled: true }))]}
            onChange={setHelper}
          />
        ) : contacts.length < 2 ? (
          <p className="cd-hint">Verifica al menos a 2 personas para armar un círculo.</p>
        ) : (
          <div className="cd-fieldset">
            <span className="cd-label" id="rc-k-label">
              ¿Cuántas deben aprobar?
            </span>
            <div className="cd-item__row" role="group" aria-labelledby="rc-k-label">
              <IconButton icon="close" label="Una menos" disabled={k <= 2} onClick={() => setK(k - 1)} />
              <output aria-live="polite">{k}</output>
              <IconButton icon="plus" label="Una más" disabled={k >= contacts.length} onClick={() => setK(k + 1)} />
            </div>
            <p className="cd-hint">{k === contacts.length ? `${joinNames(names)} deben aprobar.` : `Cualquier ${k} de ${joinNames(names)}. Si una no contesta, no te quedas fuera.`}</p>
          </div>
        )}
        {mode === "circle" && waiting.length ? (
          <ul className="cd-people" aria-label="Sin verificar">
            {waiting.map((c) => (
              <li key={c.contactId} className="cd-people__row">
                <span>{shortName(c.email)}</span>
                <span className="cd-hint">{scope.unverifiedHint}</span>
              </li>
            ))}
          </ul>
        ) : null}
        <label className="cd-fieldset">
          <span className="cd-label">Espera de seguridad</span>
          <input
            type="range"
            min={bounds.min}
            max={bounds.max}
            step={bounds.step}
            value={hours}
            aria-valuetext={waitText(hours)}
            onChange={(e) => setHours(Number(e.target.value))}
          />
          <span className="cd-hint">
            {waitText(bounds.min)} – {waitText(bounds.max)} · {waitText(hours)}
          </span>
          <span className="cd-hint">Tiempo para que tú canceles desde otro dispositivo si no eres quien lo pidió.</span>
        </label>
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <div>
          <Button variant="primary" onClick={() => setAsking(true)}>
            {saveLabel}
          </Button>
        </div>
      </section>
      <ConfirmDialog
        open={asking}
        title={question}
        description={`Repartiremos piezas nuevas de tu llave de recuperación entre ${chosenNames}, con una espera de ${hours} horas. Las piezas anteriores dejan de servir.`}
        confirmLabel="Guardar"
        busy={busy}
        onConfirm={() => void save()}
        onCancel={() => setAsking(false)}
      />
    </PageLayout>
  );
}
