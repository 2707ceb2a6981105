// Supporting the project: one-off or monthly giving through the payment provider's own page, the
// monthly donation and the history.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useSearchParams } from "react-router";

import type { Client } from "../../../sdk/client";
import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { Button, Card, ErrorState, NoticeBox, SegmentedControl, Skeleton, TextField, useToast } from "../../kit";
import { useClient } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { donationFailure, fullDate, parseDonationAmount, pesos, safeCheckoutUrl } from "./texts";

interface DonationSettings {
  enabled: boolean;
  oneTimeTiers: number[];
  monthlyTiers: number[];
  minAmountMinor: number;
  maxAmountMinor: number;
}

interface Monthly {
  amountMinor: number;
  cancelAtPeriodEnd: boolean;
  currentPeriodEnd: string | null;
  status: string;
}

interface Donations {
  settings: DonationSettings;
  monthly: Monthly | null;
  donations: { donationId?: string; mode: string; amountMinor: number; createdAt: string }[];
}

type Mode = "one_time" | "monthly";

const numbers = (v: unknown): number[] => (Array.isArray(v) ? v.filter((n): n is number => Number.isSafeInteger(n) && n > 0) : []);

/** The service's answer, read defensively: anything odd is left out rather than shown. */
export function readDonations(raw: unknown): Donations {
  const o = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const s = (o.settings && typeof o.settings === "object" ? o.settings : {}) as Record<string, unknown>;
  const m = o.monthly && typeof o.monthly === "object" ? (o.monthly as Record<string, unknown>) : null;
  return {
    settings: {
      enabled: s.enabled === true,
      oneTimeTiers: numbers(s.oneTimeTiers),
      monthlyTiers: numbers(s.monthlyTiers),
      minAmountMinor: Number.isSafeInteger(s.minAmountMinor) ? (s.minAmountMinor as number) : 100,
      maxAmountMinor: Number.isSafeInteger(s.maxAmountMinor) ? (s.maxAmountMinor as number) : 99_999_900,
    },
    monthly:
      m && Number.isSafeInteger(m.amountMinor)
        ? { amountMinor: m.amountMinor as number, cancelAtPeriodEnd: m.cancelAtPeriodEnd === true, currentPeriodEnd: typeof m.currentPeriodEnd === "string" ? m.currentPeriodEnd : null, status: String(m.status ?? "") }
        : null,
    donations: (Array.isArray(o.donations) ? o.donations : []).filter(
      (d): d is Donations["donations"][number] => !!d && typeof d === "object" && Number.isSafeInteger((d as { amountMinor?: unknown }).amountMinor) && typeof (d as { createdAt?: unknown }).createdAt === "string",
    ),
  };
}

export function monthlyLine(m: Monthly): string {
  const base = `${pesos(m.amountMinor)} al mes`;
  if (m.cancelAtPeriodEnd) return base + (m.currentPeriodEnd ? ` · termina el ${fullDate(m.currentPeriodEnd)}` : " · termina al final del periodo");
  if (m.status === "past_due") return `${base} · no pudimos cobrar el último pago`;
  return m.currentPeriodEnd ? `${base} · próximo cobro ${fullDate(m.currentPeriodEnd)}` : base;
}

/** The browser leaves for the payment provider's page. */
export const leave = { to: (url: string) => globalThis.location.assign(url) };

const get = (client: Client) => client.api.request<unknown>("GET", "/v1/donations");

export function DonatePage() {
  const client = useClient();
  const toast = useToast();
  const [params] = useSearchParams();
  const [data, setData] = useState<Donations | null>(null);
  const [failed, setFailed] = useState(false);
  const [optedOut, setOptedOut] = useState(() => globalThis.localStorage?.getItem(LOCAL_STORAGE.donationsOptOut) != null);

  const load = useCallback(() => {
    setFailed(false);
    get(client).then((raw) => setData(readDonations(raw)), () => setFailed(true));
  }, [client]);
  useEffect(load, [load]);

  const outcome = params.get("donation");
  const hero =
    outcome === "success" ? (
      <NoticeBox tone="success" title="¡Gracias de todo corazón!">
        Tu aportación ayuda a que Morvalen siga siendo independiente, sin anuncios ni rastreadores.
      </NoticeBox>
    ) : outcome === "cancel" ? (
      <NoticeBox tone="info">No se hizo ningún cargo. Puedes aportar cuando quieras.</NoticeBox>
    ) : (
      <Card title="Morvalen es independiente">
        <p className="mv-muted">No vendemos tus datos ni mostramos anuncios. Lo sostienen las aportaciones de quienes lo usan.</p>
      </Card>
    );

  const remindAgain = () => {
    for (const key of [LOCAL_STORAGE.donationsOptOut, LOCAL_STORAGE.donationsSnoozeUntil, LOCAL_STORAGE.donationsPromptCount]) globalThis.localStorage?.removeItem(key);
    setOptedOut(false);
  };

  const cancelMonthly = async () => {
    try {
      await client.api.request("POST", "/v1/donations/monthly/cancel", { body: {} });
      toast.show("Listo: tu apoyo mensual termina al final del periodo.", { icon: "check" });
      load();
    } catch {
      toast.show("No pudimos cancelar. Intenta de nuevo.", { icon: "alert-circle" });
    }
  };
  const portal = async () => {
    try {
      const answer = await client.api.request<{ portalUrl?: unknown }>("POST", "/v1/donations/portal", { body: {} });
      const url = safeCheckoutUrl(answer?.portalUrl, "portal");
      if (!url) throw new Error("not a secure page");
      leave.to(url);
    } catch {
      toast.show("No pudimos abrir Stripe. Intenta de nuevo.", { icon: "alert-circle" });
    }
  };

  let body;
  if (failed) body = <ErrorState text="No pudimos cargar tus aportaciones." onRetry={load} />;
  else if (!data) body = <Skeleton rows={3} />;
  else
    body = (
      <>
        {data.settings.enabled ? <GiveForm data={data} /> : <NoticeBox tone="info">Las aportaciones no están disponibles por ahora. ¡Gracias por pensar en nosotros!</NoticeBox>}
        {data.monthly ? (
          <Card title="Tu apoyo mensual">
            <p>{monthlyLine(data.monthly)}</p>
            <div className="mv-settings__actions">
              <Button onClick={() => void portal()}>Ver en Stripe</Button>
              {!data.monthly.cancelAtPeriodEnd ? <Button onClick={() => void cancelMonthly()}>Cancelar apoyo mensual</Button> : null}
            </div>
          </Card>
        ) : null}
        {data.donations.length ? (
          <Card title="Tus aportaciones">
            <ul className="mv-settings__bullets" aria-label="Tus aportaciones">
              {data.donations.map((d, i) => (
                <li key={d.donationId ?? i}>{`${fullDate(d.createdAt)} · ${pesos(d.amountMinor)} · ${d.mode === "monthly" ? "Mensual" : "Una vez"}`}</li>
              ))}
            </ul>
          </Card>
        ) : null}
      </>
    );

  return (
    <SettingsLayout title="Apoya a Morvalen">
      <div className="mv-settings__stack">
        {hero}
        {optedOut ? (
          <NoticeBox tone="neutral" actions={<Button size="sm" onClick={remindAgain}>Volver a recordarme</Button>}>
            Pediste no volver a ver el recordatorio para aportar en tu lista de códigos.
          </NoticeBox>
        ) : null}
        {body}
      </div>
    </SettingsLayout>
  );
}

function GiveForm(props: { data: Donations }) {
  const client = useClient();
  const { settings, monthly } = props.data;
  const [mode, setMode] = useState<Mode>("one_time");
  const tiers = mode === "monthly" ? settings.monthlyTiers : settings.oneTimeTiers;
  const [choice, setChoice] = useState<number | "other">(() => tiers[1] ?? tiers[0] ?? "other");
  const [other, setOther] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const monthlyBlocked = mode === "monthly" && monthly !== null;

  const switchMode = (next: Mode) => {
    setMode(next);
    const t = next === "monthly" ? settings.monthlyTiers : settings.oneTimeTiers;
    setChoice(t[1] ?? t[0] ?? "other");
    setError(null);
  };

  const parsed = choice === "other" ? parseDonationAmount(other, settings.minAmountMinor, settings.maxAmountMinor) : { minor: choice };
  const amount = "minor" in parsed ? parsed.minor : null;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || monthlyBlocked) return;
    if ("error" in parsed) return setError(parsed.error);
    setBusy(true);
    setFailure(null);
    try {
      const answer = await client.api.request<{ checkoutUrl?: unknown }>("POST", "/v1/donations/checkout", { body: { mode, amountMinor: parsed.minor } });
      const url = safeCheckoutUrl(answer?.checkoutUrl);
      if (!url) throw new Error("not a secure page");
      leave.to(url);
    } catch (err) {
      setFailure(donationFailure(err));
    } finally {
      setBusy(false);
    }
  };

  const suffix = mode === "monthly" ? " al mes" : "";
  return (
    <Card title="Aportar">
      <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
        <SegmentedControl<Mode>
          label="Frecuencia"
          value={mode}
          options={[
            { value: "one_time", label: "Una vez" },
            { value: "monthly", label: "Cada mes" },
          ]}
          onChange={switchMode}
        />
        {monthlyBlocked ? (
          <NoticeBox tone="info">Ya tienes un apoyo mensual activo. Gracias. Puedes cancelarlo abajo para elegir otro monto.</NoticeBox>
        ) : (
          <>
            <div className="mv-settings__choices" role="radiogroup" aria-label="Monto">
              {tiers.map((t) => (
                <label key={t} className="mv-radiocard">
                  <input type="radio" name="monto" checked={choice === t} onChange={() => setChoice(t)} />
                  <span className="mv-radiocard__title">{pesos(t) + (mode === "monthly" ? "/mes" : "")}</span>
                </label>
              ))}
              <label className="mv-radiocard">
                <input type="radio" name="monto" checked={choice === "other"} onChange={() => setChoice("other")} />
                <span className="mv-radiocard__title">Otro monto</span>
              </label>
            </div>
            {choice === "other" ? (
              <TextField
                label={`Monto en pesos (${pesos(settings.minAmountMinor)} a ${pesos(settings.maxAmountMinor)})`}
                inputMode="numeric"
                value={other}
                error={error}
                onChange={(e) => {
                  setOther(e.target.value);
                  setError(null);
                }}
              />
            ) : null}
            {failure ? <NoticeBox tone="danger">{failure}</NoticeBox> : null}
            <div>
              <Button type="submit" variant="primary" loading={busy}>
                {amount !== null ? `Aportar ${pesos(amount)}${suffix}` : `Aportar${suffix}`}
              </Button>
            </div>
          </>
        )}
        <p className="mv-muted">
          El pago se hace en la página segura de Stripe. Tu aportación no es deducible de impuestos.
          {mode === "monthly" ? " Puedes cancelar el apoyo mensual cuando quieras." : ""}
        </p>
      </form>
    </Card>
  );
}
