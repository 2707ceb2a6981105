// The team's audit log: the chain checked on this device, signatures and labels checked per event,
// filters, paging, the CSV export and an event's details.
import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router";

import type { ChainVerdict } from "../../../sdk/audit/chain";
import { computeEventHash, type AuditEvent } from "../../../sdk/audit/events";
import type { SignatureVerdict } from "../../../sdk/audit/signatures";
import { SAVED_LABEL_NOTE, actorName, chainNotes, chainStatus, devicePlatform, eventAction, eventObject, eventTime, flaggedSummary, signatureBadge, tamperedExplanation } from "../../../sdk/audit/vocabulary";
import { Badge, Button, Card, Dialog, KeyValueList, NoticeBox, SecurityAlert, Select, Skeleton, SortableTable, Tag, type Column, type Tone } from "../../kit";
import { useClient } from "../../shell/providers";
import { codeLabel } from "../../../sdk/audit/labels";
import { useCodesData } from "../codes/data";
import { eventDate, personName } from "../family/people";
import { ConsoleFrame, consoleError, useConsole } from "./console_shell";

const PAGE = 50;
const DAY = 24 * 3600 * 1000;
const RANGES = [
  { value: "7", label: "Últimos 7 días" },
  { value: "30", label: "Últimos 30 días" },
  { value: "90", label: "Últimos 90 días" },
  { value: "all", label: "Todo el historial" },
];
const ACTION_TYPES = ["item.code_copied", "item.code_revealed", "item.created", "item.updated", "item.deleted", "vault.created", "vault.access_granted", "vault.access_removed", "vault.role_changed", "vault.key_rotated", "member.invited", "member.joined", "member.revoked", "org.policy_changed"];
const BADGE_TONE: Readonly<Record<string, Tone>> = { ok: "success", muted: "neutral", warn: "warning", bad: "danger" };
const SOURCE_TEXT: Readonly<Record<string, string>> = {
  client: "Reportado por la app del miembro",
  member: "Acción del miembro, registrada por el servidor",
  server: "Registrado por el servidor",
};

const EXPORT_POLL_MS = 1500;
const EXPORT_WAIT_MS = 120_000;

export function ConsoleLogPage() {
  return (
    <ConsoleFrame title={() => "Bitácora"} adminOnly>
      {() => <LogBody />}
    </ConsoleFrame>
  );
}

interface Filters {
  actor: string;
  vaultId: string;
  type: string;
  range: string;
}

interface Loaded {
  events: AuditEvent[];
  verdicts: Record<string, SignatureVerdict>;
  labels: Record<string, { text: string }>;
  cursor: string | null;
}

function LogBody() {
  const client = useClient();
  const { data } = useConsole();
  const codes = useCodesData(client);
  const { org } = data;
  const orgId = org.orgId;
  const [chain, setChain] = useState<ChainVerdict | "unverifiable" | null>(null);
  const [filters, setFilters] = useState<Filters>({ actor: "", vaultId: "", type: "", range: "30" });
  const [log, setLog] = useState<Loaded | null>(null);
  const [open, setOpen] = useState<AuditEvent | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const retention = typeof org.settings.auditRetentionDays === "number" ? org.settings.auditRetentionDays : undefined;

  const checkChain = useCallback(async () => {
    try {
      setChain(await client.auditChain.verify(orgId, retention ? { retentionDays: retention } : {}));
    } catch {
      setChain("unverifiable");
    }
  }, [client, orgId, retention]);
  useEffect(() => {
    void checkChain();
  }, [checkChain]);

  const fromOf = (f: Filters) => (f.range === "all" ? undefined : new Date(Date.now() - Number(f.range) * DAY).toISOString());
  const load = useCallback(
    async (f: Filters, cursor: string | null, before: Loaded | null) => {
      setError(null);
      try {
        const from = fromOf(f);
        const page = await client.teams.audit(orgId, { limit: PAGE, ...(from ? { from } : {}), ...(f.actor ? { actor: f.actor } : {}), ...(f.vaultId ? { vaultId: f.vaultId } : {}), ...(f.type ? { type: f.type } : {}), ...(cursor ? { cursor } : {}) });
        const events = page.events ?? [];
        const [verdicts, labels] = await Promise.all([
          client.auditSignatures.check(orgId, events, page.signatures ?? {}, org.members),
          client.auditLabels.open(orgId, events, page.labels ?? {}, org.members).catch(() => ({})),
        ]);
        setLog({
          events: [...(before?.events ?? []), ...events],
          verdicts: { ...(before?.verdicts ?? {}), ...verdicts },
          labels: { ...(before?.labels ?? {}), ...labels },
          cursor: page.nextCursor ?? null,
        });
      } catch (e) {
        setError(consoleError(e));
      }
    },
    [client, orgId, org.members],
  );
  useEffect(() => {
    void load(filters, null, null);
  }, [load, filters]);

  const exportCsv = async () => {
    setExporting(true);
    setError(null);
    try {
      const { exportId } = await client.teams.exportAudit(orgId, {
        format: "csv",
        from: fromOf(filters) ?? new Date(0).toISOString(),
        to: new Date().toISOString(),
        ...(filters.actor ? { actor: filters.actor } : {}),
        ...(filters.vaultId ? { vaultId: filters.vaultId } : {}),
        ...(filters.type ? { type: filters.type } : {}),
      });
      // The service makes the file in its own time: asked again until it is ready, for two minutes at most.
      let ready = await client.teams.getAuditExport(orgId, exportId);
      for (let waited = 0; ready.status === "pending" && waited < EXPORT_WAIT_MS; waited += EXPORT_POLL_MS) {
        await new Promise((r) => setTimeout(r, EXPORT_POLL_MS));
        ready = await client.teams.getAuditExport(orgId, exportId);
      }
      if (!ready.url) throw new Error("export not ready");
      const a = document.createElement("a");
      a.href = ready.url;
      a.download = "bitacora.csv";
      a.rel = "noopener";
      a.click();
    } catch (e) {
      setError(consoleError(e));
    } finally {
      setExporting(false);
    }
  };

  const person = (userId: string) => personName(org.members.find((m) => m.userId === userId)?.email);
  const vaultName = (vaultId: string) => data.vaults.find((v) => v.vaultId === vaultId)?.name ?? null;
  const itemName = (vaultId: string, itemId: string) => {
    const entry = codes.entries.find((c) => c.ref.vaultId === vaultId && c.ref.itemId === itemId);
    return entry ? codeLabel(entry.item) || null : null;
  };
  const objectOf = (e: AuditEvent) => eventObject(e, { person, vault: vaultName, item: itemName, label: log?.labels[e.eventId]?.text ?? null });
  const flagged = log ? flaggedSummary(Object.values(log.verdicts)) : null;
  const columns: Column<AuditEvent>[] = [
    { key: "time", label: "Hora", value: (e) => e.seq, render: (e) => eventTime(e.serverTs) },
    { key: "who", label: "Quién", render: (e) => actorName(e, person) },
    { key: "action", label: "Acción", render: (e) => <Tag>{eventAction(e).label}</Tag> },
    { key: "object", label: "Objeto", render: (e) => objectOf(e) },
    { key: "device", label: "Dispositivo", render: (e) => devicePlatform(e.meta?.platform) },
    {
      key: "sig",
      label: "Firma",
      render: (e) => {
        const b = signatureBadge(log?.verdicts[e.eventId]);
        return (
          <button type="button" className="mv-link" onClick={() => setOpen(e)} aria-label={`Detalles del evento ${e.seq}: ${b.label}`}>
            <Badge tone={BADGE_TONE[b.tone]}>{b.label}</Badge>
          </button>
        );
      },
    },
  ];
  const set = (patch: Partial<Filters>) => setFilters((f) => ({ ...f, ...patch }));
  return (
    <>
      {chain === null ? <Skeleton rows={1} /> : null}
      {chain === "unverifiable" ? <NoticeBox tone="warning">No se pudo verificar en este dispositivo</NoticeBox> : null}
      {chain && chain !== "unverifiable" && chain.state === "tampered" ? (
        <SecurityAlert
          title="Bitácora alterada"
          actions={
            <Button
              size="sm"
              onClick={() =>
                void client.auditChain
                  .trustCurrent(orgId)
                  .then(checkChain)
                  .catch((e: unknown) => setError(consoleError(e)))
              }
            >
              Confiar en la bitácora actual
            </Button>
          }
        >
          {chainStatus(chain) + ". " + tamperedExplanation(chain)}
        </SecurityAlert>
      ) : null}
      {chain && chain !== "unverifiable" && chain.state === "verified" ? (
        <NoticeBox tone="success" title={chainStatus(chain)}>
          {chainNotes(chain).join(" ") || undefined}
        </NoticeBox>
      ) : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {flagged ? <NoticeBox tone="warning" title="Eventos sin firma válida:">{flagged}</NoticeBox> : null}
      <p className="mv-muted">
        <strong>Registro de uso honesto:</strong>
        {" las apps de cada miembro reportan cuándo ven o copian un código. Una app modificada podría no reportarlo; los cambios de permisos y llaves sí quedan siempre."}
      </p>
      <Card
        title="Filtros"
        actions={
          <Button size="sm" icon="download" loading={exporting} onClick={() => void exportCsv()}>
            Exportar CSV
          </Button>
        }
      >
        <div className="fm-actions">
          <Select label="Persona" value={filters.actor} options={[{ value: "", label: "Todas" }, ...org.members.map((m) => ({ value: m.userId, label: personName(m.email) }))]} onChange={(actor) => set({ actor })} />
          <Select label="Bóveda" value={filters.vaultId} options={[{ value: "", label: "Todas" }, ...data.vaults.map((v) => ({ value: v.vaultId, label: v.name }))]} onChange={(vaultId) => set({ vaultId })} />
          <Select label="Acción" value={filters.type} options={[{ value: "", label: "Todas" }, ...ACTION_TYPES.map((t) => ({ value: t, label: eventAction({ type: t, meta: {} }).label }))]} onChange={(type) => set({ type })} />
          <Select label="Fecha" value={filters.range} options={RANGES} onChange={(range) => set({ range })} />
        </div>
      </Card>
      {!log ? (
        <Skeleton rows={4} />
      ) : (
        <SortableTable label="Eventos de la bitácora" columns={columns} rows={log.events} rowKey={(e) => e.eventId} initialSort={{ key: "time", dir: "desc" }} empty="Sin eventos con estos filtros." />
      )}
      {log?.cursor ? (
        <Button variant="secondary" onClick={() => void load(filters, log.cursor, log)}>
          Cargar más
        </Button>
      ) : null}
      {open && log ? <EventDrawer event={open} events={log.events} verdict={log.verdicts[open.eventId]} label={log.labels[open.eventId]?.text ?? null} object={objectOf(open)} person={person} onClose={() => setOpen(null)} /> : null}
    </>
  );
}

function EventDrawer(props: { event: AuditEvent; events: AuditEvent[]; verdict: SignatureVerdict | undefined; label: string | null; object: string; person: (id: string) => string; onClose: () => void }) {
  const { data } = useConsole();
  const e = props.event;
  const badge = signatureBadge(props.verdict);
  const prev = props.events.find((x) => x.seq === e.seq - 1) ?? null;
  const next = props.events.find((x) => x.seq === e.seq + 1) ?? null;
  // Its own hash recomputed, as well as its neighbours' links to it.
  const linked = computeEventHash(e) === e.hash && (!prev || prev.hash === e.prevHash) && (!next || next.prevHash === e.hash);
  const at = Date.parse(e.serverTs);
  const rotation = props.events.find((x) => x.type === "vault.key_rotated" && x.vaultId === e.vaultId && Date.parse(x.serverTs) >= at && Date.parse(x.serverTs) - at <= 5 * 60_000 && x.seq > e.seq);
  const download = () => {
    const blob = new Blob([JSON.stringify(e, null, 2)], { type: "application/json" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = `evento-${e.seq}.json`;
    a.click();
    URL.revokeObjectURL(url);
  };
  return (
    <Dialog open onClose={props.onClose} title={eventAction(e).label} size="md">
      <KeyValueList
        label="Detalles del evento"
        items={[
          { key: "Hora", value: eventDate(new Date(e.serverTs)) },
          { key: "Quién", value: actorName(e, props.person) },
          { key: "Objeto", value: props.object },
          { key: "Dispositivo", value: devicePlatform(e.meta?.platform) },
          { key: "Origen", value: SOURCE_TEXT[e.source] ?? e.source },
          { key: "Firma", value: badge.label },
        ]}
      />
      {badge.explanation ? <p className="mv-muted">{badge.explanation}</p> : null}
      {props.label ? <p className="mv-muted">{SAVED_LABEL_NOTE}</p> : null}
      {rotation ? <p className="mv-muted">{"Después hubo un cambio de llave (#" + rotation.seq + ")."}</p> : null}
      <Card title={linked ? "Cadena verificada" : "La cadena no coincide"}>
        <KeyValueList
          label="Cadena"
          items={[
            { key: "Anterior", value: e.prevHash, mono: true },
            { key: "Este", value: e.hash, mono: true },
            { key: "Siguiente", value: next?.hash ?? "—", mono: true },
          ]}
        />
      </Card>
      <div className="fm-actions">
        <Button size="sm" variant="secondary" icon="download" onClick={download}>
          Descargar JSON
        </Button>
        {e.type === "vault.access_removed" && e.targetUserId ? (
          <Link className="mv-link" to={`/console/${encodeURIComponent(data.org.orgId)}/miembros/${encodeURIComponent(e.targetUserId)}/revocar`}>
            Ver la revocación
          </Link>
        ) : null}
      </div>
    </Dialog>
  );
}
