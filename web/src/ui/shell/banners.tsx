// What the frame shows above a page: the recovery alert, the recovery nudges, the travel mode notice, private folders waiting for an admin,
// shared passwords waiting for the user's passwords space; and the recovery-alert page itself.
import { Suspense, lazy, useCallback, useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";

import { Banner, Button, Card, EmptyState, NoticeBox, PageHead, SecurityAlert } from "../kit";
import { FrameNudges } from "./nudges";
import { useClient, useEnvironment, useSession } from "./providers";

export interface OutgoingRecovery {
  requestId: string;
  status?: string;
  scope?: string;
  deviceName?: string | null;
  approvals?: number;
  k?: number;
  waitUntil?: string | null;
  reported?: boolean;
}

interface RecoveryLike {
  listOutgoingRequests?(): Promise<OutgoingRecovery[] | { requests?: OutgoingRecovery[] }>;
  cancelRequest?(requestId: string, sig: unknown): Promise<unknown>;
}

const DISMISSED_KEY = "tavimoro.recoveryAlert.dismissed";
const CLOSED = new Set(["completed", "cancelled", "canceled", "expired", "declined", "withdrawn", "done"]);

function dismissedIds(): string[] {
  try {
    const v = JSON.parse(sessionStorage.getItem(DISMISSED_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : typeof v === "string" ? [v] : [];
  } catch {
    return [];
  }
}

export function dismissRecoveryAlert(requestId: string): void {
  try {
    sessionStorage.setItem(DISMISSED_KEY, JSON.stringify([...new Set([...dismissedIds(), requestId])]));
  } catch {
    /* the tab forgets it */
  }
}

export function recoveryTitle(r: Pick<OutgoingRecovery, "scope">): string {
  return r.scope === "passwords" ? "Alguien está intentando recuperar tus Contraseñas" : "Alguien está intentando recuperar tu cuenta";
}

/** The user's own recovery requests still running, refreshed every `everyMs` and on recovery events. */
export function useOutgoingRecovery(everyMs: number): { requests: OutgoingRecovery[]; reload: () => void } {
  const client = useClient();
  const unlocked = useSession().status === "unlocked";
  const [requests, setRequests] = useState<OutgoingRecovery[]>([]);
  const reload = useCallback(() => {
    const recovery = client.wiring.slots.peek<RecoveryLike>("recovery");
    if (!unlocked || !recovery?.listOutgoingRequests) {
      setRequests([]);
      return;
    }
    recovery.listOutgoingRequests().then(
      (answer) => {
        const list = Array.isArray(answer) ? answer : (answer?.requests ?? []);
        setRequests(list.filter((r) => r && typeof r.requestId === "string" && !CLOSED.has(r.status ?? "")));
      },
      () => setRequests([]),
    );
  }, [client, unlocked]);
  useEffect(() => {
    reload();
    const t = setInterval(reload, everyMs);
    const stops = ["recovery.changed", "recovery.request", "recoveryChanged"].map((e) => client.events.on(e, reload));
    // The service tells the account's devices of a request for its recovery as a security notice.
    stops.push(client.events.on<{ kind?: unknown }>("security", (e) => typeof e?.kind === "string" && e.kind.startsWith("recovery") && reload()));
    return () => {
      clearInterval(t);
      for (const s of stops) s();
    };
  }, [client, reload, everyMs]);
  return { requests, reload };
}

export function RecoveryAlertBanner() {
  const navigate = useNavigate();
  const { requests } = useOutgoingRecovery(60_000);
  const dismissed = dismissedIds();
  const r = requests.find((x) => !dismissed.includes(x.requestId));
  if (!r) return null;
  return (
    <Banner
      tone="danger"
      icon="shield-alert"
      title={recoveryTitle(r)}
      text={`Desde ${r.deviceName || "otro dispositivo"} · ${r.approvals ?? 0} de ${r.k ?? 0} aprobaciones. Si no fuiste tú, cancélalo ahora.`}
      actions={
        <Button variant="danger" size="sm" onClick={() => navigate("/recuperacion/alerta")}>
          Revisar y cancelar
        </Button>
      }
    />
  );
}

interface TravelLike {
  available?: boolean | (() => boolean);
  state?(): { active: boolean };
  on?(listener: () => void): () => void;
}

export function TravelBanner() {
  const client = useClient();
  const read = () => {
    const travel = client.wiring.slots.peek<TravelLike>("travel");
    try {
      return travel?.state?.().active === true;
    } catch {
      return false;
    }
  };
  const [active, setActive] = useState(read);
  useEffect(() => {
    const travel = client.wiring.slots.peek<TravelLike>("travel");
    setActive(read());
    return travel?.on?.(() => setActive(read())) ?? undefined;
    // read() only looks at the client.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client]);
  if (!active) return null;
  return (
    <Banner
      tone="info"
      icon="shield-check"
      title="Modo viaje activo: solo ves lo marcado como seguro para viajar."
      actions={
        <Link className="mv-btn mv-btn--sm mv-btn--secondary" to="/ajustes/seguridad/modo-viaje">
          Ver
        </Link>
      }
    />
  );
}

/** The banners in the frame's order; organisation notices come with their service. */
// Loaded with the family pages' chunk: the frame stays small until someone has folders to hand over.
const PendingFolderAccess = lazy(async () => ({ default: (await import("../areas/family/folder_access")).PendingFolderAccess }));
const SharedPasswordsWaiting = lazy(async () => ({ default: (await import("../areas/family/space_waiting")).SharedPasswordsWaiting }));

export function FrameBanners() {
  const unlocked = useSession().status === "unlocked";
  const extra = useEnvironment().frameBanners;
  if (!unlocked) return null;
  return (
    <div className="mv-frame__banners">
      {extra ?? null}
      <RecoveryAlertBanner />
      <FrameNudges />
      <TravelBanner />
      <Suspense fallback={null}>
        <PendingFolderAccess />
        <SharedPasswordsWaiting />
      </Suspense>
    </div>
  );
}

function accessIn(waitUntil: string | null | undefined, now: number): { clock: string; at: string } | null {
  const t = waitUntil ? new Date(waitUntil).getTime() : NaN;
  if (!Number.isFinite(t)) return null;
  const mins = Math.max(0, Math.ceil((t - now) / 60_000));
  const d = new Date(t);
  return {
    clock: `${Math.floor(mins / 60)} h ${mins % 60} min`,
    at: `el ${d.toLocaleDateString("es-MX", { day: "numeric", month: "long" })} a las ${d.toLocaleTimeString("es-MX", { hour: "2-digit", minute: "2-digit" })}`,
  };
}

export function RecoveryAlertPage() {
  const client = useClient();
  const navigate = useNavigate();
  const { requests, reload } = useOutgoingRecovery(30_000);
  const [cancelled, setCancelled] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const r = requests[0];

  if (cancelled) {
    return (
      <main className="mv-public">
        <Card>
          <SecurityAlert title="Cancelaste la recuperación. Nadie entró a tu cuenta.">Cambia tu contraseña maestra si crees que alguien la conoce.</SecurityAlert>
          <div className="mv-row-actions">
            <Link className="mv-btn mv-btn--primary" to="/codigos">
              Volver a mis códigos
            </Link>
            <Link className="mv-btn mv-btn--secondary" to="/ajustes/contrasena">
              Cambiar contraseña maestra
            </Link>
          </div>
        </Card>
      </main>
    );
  }
  if (!r) {
    return (
      <main className="mv-public">
        <EmptyState icon="shield-check" text="No hay ninguna recuperación en curso." actions={<Link className="mv-btn mv-btn--secondary" to="/codigos">Volver a mis códigos</Link>} />
      </main>
    );
  }
  const k = r.k ?? 0;
  const n = r.approvals ?? 0;
  const access = accessIn(r.waitUntil, Date.now());
  const cancel = async () => {
    const recovery = client.wiring.slots.peek<RecoveryLike>("recovery");
    const sign = client.wiring.slots.peek<(action: string, requestId: string) => Promise<unknown>>("signRecoveryAction");
    if (!recovery?.cancelRequest) return;
    setBusy(true);
    setFailed(false);
    try {
      const sig = sign ? await sign("cancel", r.requestId) : undefined;
      await recovery.cancelRequest(r.requestId, sig);
      setCancelled(true);
    } catch {
      setFailed(true);
      reload();
    } finally {
      setBusy(false);
    }
  };
  return (
    <main className="mv-public">
      <PageHead title={recoveryTitle(r)} />
      <Card>
        <p>
          {`Desde ${r.deviceName || "otro dispositivo"}. ${n} de ${k} ${k === 1 ? "aprobación" : "aprobaciones"}. Si no lo cancelas, esa persona tendrá acceso en:`}
        </p>
        {access ? (
          <p className="mv-alert-count">
            <strong className="mv-mono">{access.clock}</strong> <span className="mv-muted">{access.at}</span>
          </p>
        ) : null}
        {r.reported ? (
          <NoticeBox tone="warning" title="Uno de tus contactos la reportó">
            Dice que no reconoce la solicitud o que lo presionaron.
          </NoticeBox>
        ) : null}
        {failed ? <NoticeBox tone="danger">No pudimos cancelar. Inténtalo de nuevo.</NoticeBox> : null}
        <div className="mv-row-actions">
          <Button variant="danger" loading={busy} onClick={() => void cancel()}>
            No fui yo · Cancelar
          </Button>
          <Button
            onClick={() => {
              dismissRecoveryAlert(r.requestId);
              navigate("/codigos");
            }}
          >
            Sí fui yo
          </Button>
        </div>
        <h2 className="mv-card__title">Si cancelas</h2>
        <ul className="mv-bullets">
          <li>Nadie obtiene acceso y la solicitud se cierra.</li>
          {n > 0 ? <li>Habla con quienes lo aprobaron: alguien los convenció.</li> : null}
          <li>Cambia tu contraseña maestra si crees que alguien la conoce.</li>
        </ul>
        <p className="mv-muted">También te enviamos un correo con un enlace para cancelar.</p>
      </Card>
    </main>
  );
}
