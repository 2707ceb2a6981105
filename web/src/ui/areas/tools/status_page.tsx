// Sync status: the last sync and what waits to go up, the integrity alerts with their probable
// cause, and the conflicts whose discarded version is kept 30 days.
import { useCallback, useEffect, useState } from "react";
import { Link, useLocation } from "react-router";

import type { ConflictEntry } from "../../../sdk/codes/vault_service";
import { Badge, Button, Card, EmptyState, List, ListRow, NoticeBox, PageHead, SecurityAlert, useToast } from "../../kit";
import { useClient, useSession } from "../../shell/providers";
import { codesCache, useCodesData, usePendingChanges } from "../codes/data";
import { lastSyncText, relativeTime } from "../codes/format";
import { syncState } from "./home_page";
import { affectedItems, alertCount, changesReceived, describeConflict, expiresText, probableCause } from "./status_rules";

export const STATUS_TEXTS = {
  title: "Estado de sincronización",
  offline: "Sin conexión · los códigos siguen funcionando",
  sync: "Sincronización",
  offlineChip: "Sin conexión",
  errorChip: "Error al sincronizar",
  last: "Última vez",
  lastFailed: " · el último intento falló",
  pending: "Cambios pendientes",
  pendingCount: (n: number) => `${n} por subir`,
  none: "Ninguno",
  pendingList: "Cambios por subir",
  nothingPending: "No hay cambios por subir. Todo lo de este dispositivo ya está cifrado en el servidor.",
  syncNow: "Sincronizar ahora",
  integrity: "Integridad",
  allGood: "Todo correcto",
  allGoodText: "Las firmas de tus cambios coinciden: no hay alertas de integridad pendientes.",
  alertTitle: "Detectamos datos alterados o antiguos",
  alertText: "No los aplicamos. Tus códigos en este dispositivo siguen exactamente como estaban.",
  what: "¿Qué pasó?",
  whatText: (changes: string) => `Cada cambio lleva una firma que solo tus dispositivos pueden crear. Recibimos ${changes} con una firma que no coincide o con una versión más vieja que la tuya.`,
  affected: (n: number) => (n === 1 ? "Ítem afectado" : "Ítems afectados"),
  received: "Recibido",
  cause: "Causa probable",
  devices: "Revisar mis dispositivos",
  keep: "Entendido, mantener lo actual",
  conflicts: "Conflictos",
  conflictsText: "Pasa cuando cambias lo mismo en dos dispositivos sin conexión. Gana el cambio más reciente y guardamos la otra versión 30 días por si la necesitas.",
  toReview: (n: number) => `${n} por revisar`,
  keptLost: (kept: string, lost: string) => `Se quedó: ${kept} · Descartada: ${lost}`,
  restore: "Restaurar descartada",
  restored: "Restauramos la versión descartada",
  restoreFailed: "No pudimos restaurarla.",
} as const;

function useConflicts() {
  const client = useClient();
  const [list, setList] = useState<ConflictEntry[] | null>(null);
  const reload = useCallback(() => {
    void client.vaults.conflicts().then(setList, () => setList([]));
  }, [client]);
  useEffect(() => {
    reload();
    return client.events.on("conflict", reload);
  }, [client, reload]);
  return { list, reload };
}

export function StatusPage() {
  const client = useClient();
  const session = useSession();
  const data = useCodesData(client);
  const toast = useToast();
  const location = useLocation();
  const pending = usePendingChanges(client, data, true);
  const { list: conflicts, reload: reloadConflicts } = useConflicts();
  const [syncing, setSyncing] = useState(false);
  const T = STATUS_TEXTS;
  const state = syncState(session);

  // The anchors "#integridad" and "#conflictos" scroll to their section.
  useEffect(() => {
    const id = location.hash.replace(/^#/, "");
    if (id) document.getElementById(id)?.scrollIntoView?.({ block: "start" });
  }, [location.hash, conflicts !== null]);

  const syncNow = async () => {
    setSyncing(true);
    try {
      await client.sync.syncNow();
    } finally {
      setSyncing(false);
    }
  };
  const acknowledge = async () => {
    for (const a of data.alerts) await client.acknowledgeAlert(a.id).catch(() => undefined);
    await codesCache(client).reload();
  };
  const restore = async (id: string) => {
    try {
      await client.vaults.restoreConflict(id);
      toast.show(T.restored, { icon: "check" });
    } catch {
      toast.show(T.restoreFailed, { icon: "alert-circle" });
    }
    reloadConflicts();
  };

  const itemOf = (vaultId: string, itemId: string) => data.entries.find((e) => e.ref.vaultId === vaultId && e.ref.itemId === itemId)?.item ?? null;
  const alerts = data.alerts;
  const newest = alerts.reduce<string | null>((max, a) => (max === null || a.at > max ? a.at : max), null);
  const affected = affectedItems(
    alerts,
    (v, i) => itemOf(v, i)?.issuer ?? null,
    (v) => data.vaults.find((x) => x.vaultId === v)?.name ?? null,
  );
  const otpConflicts = (conflicts ?? []).filter((c) => c.item !== undefined).length;
  const now = Date.now();

  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      {!session.online ? <NoticeBox tone="neutral" icon="wifi-off" title={T.offline} /> : null}
      <Card
        title={T.sync}
        actions={state === "offline" ? <Badge tone="warning">{T.offlineChip}</Badge> : session.sync.lastError ? <Badge tone="danger">{T.errorChip}</Badge> : null}
      >
        <dl className="tl-kv">
          <dt>{T.last}</dt>
          <dd>
            {lastSyncText(session.sync.lastSyncAt)}
            {session.online && session.sync.lastError ? T.lastFailed : ""}
          </dd>
          <dt>{T.pending}</dt>
          <dd>{session.sync.pending > 0 ? T.pendingCount(session.sync.pending) : T.none}</dd>
        </dl>
        {pending.length > 0 ? (
          <List label={T.pendingList}>
            {pending.map((r) => (
              <ListRow key={r.key} title={r.name} subtitle={r.kind} compact />
            ))}
          </List>
        ) : (
          <p className="tl-note">{T.nothingPending}</p>
        )}
        <div className="tl-actions">
          <Button variant="secondary" icon="refresh" loading={syncing} onClick={() => void syncNow()}>
            {T.syncNow}
          </Button>
        </div>
      </Card>

      <section id="integridad" className="tl-group" aria-labelledby="tl-integrity">
        <h2 id="tl-integrity" className="tl-group__title">
          {T.integrity} {alerts.length > 0 ? <Badge tone="danger">{alertCount(alerts.length)}</Badge> : null}
        </h2>
        {alerts.length === 0 ? (
          <Card>
            <EmptyState icon="shield-check" title={T.allGood} text={T.allGoodText} />
          </Card>
        ) : (
          <SecurityAlert
            title={T.alertTitle}
            actions={
              <>
                <Link className="mv-btn mv-btn--secondary" to="/ajustes/dispositivos">
                  <span>{T.devices}</span>
                </Link>
                <Button variant="primary" onClick={() => void acknowledge()}>
                  {T.keep}
                </Button>
              </>
            }
          >
            <p>{T.alertText}</p>
            <p>
              <strong>{T.what}</strong> {T.whatText(changesReceived(alerts.length))}
            </p>
            <dl className="tl-kv">
              <dt>{T.affected(affected.length)}</dt>
              <dd>{affected.join(", ")}</dd>
              <dt>{T.received}</dt>
              <dd>{newest ? lastSyncText(newest) : "—"}</dd>
              <dt>{T.cause}</dt>
              <dd>{probableCause(alerts.map((a) => a.kind))}</dd>
            </dl>
          </SecurityAlert>
        )}
      </section>

      <section id="conflictos" className="tl-group" aria-labelledby="tl-conflicts">
        <h2 id="tl-conflicts" className="tl-group__title">
          {T.conflicts} {otpConflicts > 0 ? <Badge tone="warning">{T.toReview(otpConflicts)}</Badge> : null}
        </h2>
        <Card>
          <p className="tl-note">{T.conflictsText}</p>
          {conflicts && conflicts.length > 0 ? (
            <List label={T.conflicts}>
              {conflicts.map((c) => {
                const v = describeConflict(itemOf(c.ref.vaultId, c.ref.itemId), c);
                return (
                  <ListRow
                    key={c.id}
                    title={v.title}
                    subtitle={`${T.keptLost(v.kept, v.lost)} · ${relativeTime(Date.parse(c.at), now)} · ${expiresText(c.expiresAt, now)}`}
                    trailing={
                      v.restorable ? (
                        <Button size="sm" variant="ghost" onClick={() => void restore(c.id)}>
                          {T.restore}
                        </Button>
                      ) : null
                    }
                  />
                );
              })}
            </List>
          ) : null}
        </Card>
      </section>
    </section>
  );
}
