// Password health: the report worked out on this device, its score and advice, one tab per
// problem, ignoring and un-ignoring, and the breach check that only sends hash prefixes.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";

import { healthGrade, healthScore, type HealthIssue, type HealthReport, type LoginRef } from "../../../sdk/passwords/health";
import type { BreachReportEntry } from "../../../sdk/passwords/space_breach";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { Button, Card, EmptyState, List, ListRow, NoticeBox, PageHead, ProgressBar, SegmentedControl, useToast } from "../../kit";
import { useSpace, useSpaceEvent } from "../passwords/space_hooks";
import { loginName, spaceErrorText } from "../passwords/texts";
import { BreachCheckOff } from "../passwords/widgets";

export const HEALTH_TEXTS = {
  title: "Salud de contraseñas",
  locked: "Desbloquea Contraseñas para ver el informe.",
  score: (n: number) => `Puntaje ${n} de 100`,
  verdict: { good: "Vas muy bien", fair: "Puedes mejorar", bad: "Tienes trabajo pendiente" },
  advice: {
    breached: "Cambia primero las filtradas: ya circulan en internet.",
    reused: "Cambia primero las repetidas: si una se filtra, abre varias cuentas a la vez.",
    weak: "Cambia primero las débiles: son fáciles de adivinar.",
    old: "Renueva las que llevan más de un año sin cambiar.",
    missing2fa: "Agrega códigos de verificación donde el sitio los ofrece.",
    none: "No hay nada urgente que cambiar.",
  },
  tabs: { weak: "Débiles", reused: "Reutilizadas", breached: "Filtradas", missing2fa: "Sin 2FA disponible", old: "Antiguas", ignored: "Ignoradas" },
  weakRow: "Fácil de adivinar",
  reusedRow: (n: number) => `Repetida en ${n} sitios`,
  oldRow: (n: number) => `Sin cambiar en ${n} meses`,
  missingRow: (domain: string) => `${domain} ofrece 2FA`,
  breachedRow: (n: number) => `Apareció en ${n} filtraciones`,
  ignoredSince: (date: string) => `Ignorada desde el ${date}`,
  change: "Cambiar",
  addCode: "Agregar código",
  ignore: "Ignorar",
  unignore: "Dejar de ignorar",
  ignored: (name: string) => `Ignoramos ${name} en Salud`,
  unignored: (name: string) => `${name} vuelve a contar en Salud`,
  ignoredNote: "Lo ignorado no baja tu puntaje ni vuelve a aparecer en las otras pestañas.",
  check: "Revisar filtraciones",
  checking: (done: number, total: number) => `Revisando filtraciones… ${done} de ${total}`,
  cancel: "Cancelar",
  prefixNote: "Solo salen de tu equipo los primeros 5 caracteres de una huella de cada contraseña. Nadie ve tus contraseñas.",
  checkedAt: (time: string) => `Revisado hoy a las ${time}`,
  neverTitle: "Aún no revisas filtraciones",
  neverText: "Usa «Revisar filtraciones» para comprobarlas.",
  localNote: "El informe se calcula solo en este dispositivo y se borra al bloquear Contraseñas.",
} as const;

export type HealthTab = keyof typeof HEALTH_TEXTS.tabs;
const TABS: readonly HealthTab[] = ["weak", "reused", "breached", "missing2fa", "old", "ignored"];

/** The issue a tab's "Ignorar" marks; the other tabs cannot be ignored. */
const IGNORES: Partial<Record<HealthTab, HealthIssue>> = { weak: "weak", reused: "reused", breached: "exposed" };

/** The first advice that applies, most urgent first. */
export function healthAdvice(report: HealthReport, breached: number): string {
  const A = HEALTH_TEXTS.advice;
  if (breached > 0) return A.breached;
  if (report.reused.length > 0) return A.reused;
  if (report.weak.length > 0) return A.weak;
  if (report.old.length > 0) return A.old;
  if (report.missing2fa.length > 0) return A.missing2fa;
  return A.none;
}

export interface HealthRow extends LoginRef {
  problem: string;
  domain?: string;
}

const months = (days: number) => Math.floor(days / 30);

/** The rows of one tab with each one's problem. */
export function healthRows(tab: HealthTab, report: HealthReport, breached: readonly BreachReportEntry[], ignoredAt: (ref: LoginRef) => string | null): HealthRow[] {
  const T = HEALTH_TEXTS;
  const at = (ref: LoginRef) => ({ vaultId: ref.vaultId, itemId: ref.itemId });
  switch (tab) {
    case "weak":
      return report.weak.map((r) => ({ ...at(r), problem: T.weakRow }));
    case "reused":
      return report.reused.flatMap((g) => g.items.map((r) => ({ ...at(r), problem: T.reusedRow(g.count) })));
    case "breached":
      return breached.flatMap((b) => (b.result.status === "pwned" ? [{ ...at(b), problem: T.breachedRow(b.result.count) }] : []));
    case "missing2fa":
      return report.missing2fa.map((r) => ({ ...at(r), problem: T.missingRow(r.domain), domain: r.domain }));
    case "old":
      return report.old.map((r) => ({ ...at(r), problem: T.oldRow(months(r.days)) }));
    case "ignored":
      return report.ignored.map((r) => {
        const since = ignoredAt(r);
        return { ...at(r), problem: since ? T.ignoredSince(since) : "" };
      });
  }
}

/** The site to change the password on, when the login has an http or https address. */
export function changeTarget(login: Record<string, unknown> | undefined): string | null {
  const urls = Array.isArray(login?.urls) ? login.urls : [];
  for (const u of urls) {
    const raw = typeof (u as { url?: unknown })?.url === "string" ? (u as { url: string }).url : "";
    try {
      const url = new URL(raw);
      if (url.protocol === "https:" || url.protocol === "http:") return url.href;
    } catch {
      /* not an address */
    }
  }
  return null;
}

const dateText = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString("es", { day: "numeric", month: "long", year: "numeric" });
};
const timeText = (ms: number) => new Date(ms).toLocaleTimeString("es", { hour: "2-digit", minute: "2-digit" });

interface Loaded {
  report: HealthReport;
  breachOn: boolean;
}

function readReport(space: PasswordsSpace): HealthReport | null {
  try {
    return space.healthReport();
  } catch {
    return null;
  }
}

export function HealthPage() {
  const space = useSpace();
  const toast = useToast();
  const T = HEALTH_TEXTS;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [locked, setLocked] = useState(false);
  const [tab, setTab] = useState<HealthTab>("weak");
  const [breached, setBreached] = useState<BreachReportEntry[]>([]);
  const [checkedAt, setCheckedAt] = useState<number | null>(null);
  const [ranBefore, setRanBefore] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);

  const reload = useCallback(async () => {
    const report = readReport(space);
    if (!report) {
      setLocked(true);
      return;
    }
    setLocked(false);
    const breachOn = await space.breachCheckEnabled().catch(() => false);
    setLoaded({ report, breachOn });
    if (breachOn) {
      // What earlier checks left in this device's cache, without asking anyone.
      const cached = await space.breachReport({ cachedOnly: true }).catch(() => [] as BreachReportEntry[]);
      setBreached(cached);
      if (cached.length > 0) setRanBefore(true);
    }
  }, [space]);
  useEffect(() => {
    void reload();
    return () => abort.current?.abort();
  }, [reload]);
  useSpaceEvent(space, "logins.changed", useCallback(() => void reload(), [reload]));
  useSpaceEvent(space, "space.locked", useCallback(() => {
    abort.current?.abort();
    setLocked(true);
    setLoaded(null);
  }, []));

  const runCheck = async () => {
    if (progress) return;
    const controller = new AbortController();
    abort.current = controller;
    setError(null);
    setProgress({ done: 0, total: 0 });
    try {
      const entries = await space.breachReport({ signal: controller.signal, onProgress: (p) => setProgress({ ...p }) });
      setBreached(entries);
      setCheckedAt(Date.now());
      setRanBefore(true);
    } catch (e) {
      if ((e as { name?: string })?.name !== "AbortError") setError(spaceErrorText(e));
    } finally {
      abort.current = null;
      setProgress(null);
    }
  };

  if (locked) {
    return (
      <section className="tl-page">
        <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
        <EmptyState icon="lock" text={T.locked} />
      </section>
    );
  }
  if (!loaded) return <section className="tl-page" aria-busy="true" />;
  const { report, breachOn } = loaded;
  const pwned = breached.filter((b) => b.result.status === "pwned");
  const score = healthScore(report, { breached: pwned });
  const grade = healthGrade(score);
  const nameOf = (ref: LoginRef) => {
    const entry = space.getLogin(ref.vaultId, ref.itemId);
    return entry ? loginName(entry.login) : "Sin nombre";
  };
  const ignoredAt = (ref: LoginRef) => {
    const mark = space.getLogin(ref.vaultId, ref.itemId)?.login.healthIgnore as { at?: unknown } | undefined;
    return typeof mark?.at === "string" ? dateText(mark.at) : null;
  };
  const rows = healthRows(tab, report, pwned, ignoredAt);
  const ignore = async (ref: LoginRef, name: string) => {
    const issue = IGNORES[tab];
    if (!issue) return;
    try {
      await space.ignoreHealthIssues(ref.vaultId, ref.itemId, [issue]);
      toast.show(T.ignored(name), { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    }
    await reload();
  };
  const unignore = async (ref: LoginRef, name: string) => {
    try {
      await space.unignoreHealthIssues(ref.vaultId, ref.itemId);
      toast.show(T.unignored(name), { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    }
    await reload();
  };

  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      <Card>
        <div className="tl-score">
          <span className={`tl-score__circle tl-score__circle--${grade}`} role="img" aria-label={T.score(score)}>
            {score}
          </span>
          <div className="tl-group">
            <p className="tl-strength">{T.verdict[grade]}</p>
            <p className="tl-note">{T.score(score)}</p>
            <p className="tl-note">{healthAdvice(report, pwned.length)}</p>
          </div>
        </div>
      </Card>
      <Card>
        {breachOn ? (
          progress ? (
            <div className="tl-options">
              <ProgressBar value={progress.done} max={Math.max(progress.total, 1)} label={T.checking(progress.done, progress.total)} />
              <p className="tl-note" role="status">
                {T.checking(progress.done, progress.total)}
              </p>
              <div className="tl-actions">
                <Button variant="secondary" onClick={() => abort.current?.abort()}>
                  {T.cancel}
                </Button>
              </div>
            </div>
          ) : (
            <div className="tl-actions">
              <Button variant="primary" icon="shield-check" onClick={() => void runCheck()}>
                {T.check}
              </Button>
              {checkedAt !== null ? <span className="tl-note">{T.checkedAt(timeText(checkedAt))}</span> : null}
            </div>
          )
        ) : (
          <p className="tl-note">
            <BreachCheckOff />
          </p>
        )}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <p className="tl-note">{T.prefixNote}</p>
      </Card>
      <SegmentedControl<HealthTab> label={T.title} value={tab} options={TABS.map((t) => ({ value: t, label: T.tabs[t] }))} onChange={setTab} />
      <Card>
        {tab === "breached" && !ranBefore ? (
          <EmptyState icon="shield" title={T.neverTitle} text={T.neverText} />
        ) : rows.length === 0 ? (
          <EmptyState icon="shield-check" text={T.advice.none} />
        ) : (
          <List label={T.tabs[tab]}>
            {rows.map((r) => {
              const entry = space.getLogin(r.vaultId, r.itemId);
              const name = nameOf(r);
              const site = changeTarget(entry?.login);
              return (
                <ListRow
                  key={`${r.vaultId}/${r.itemId}/${r.problem}`}
                  title={name}
                  subtitle={r.problem}
                  trailing={
                    <span className="tl-actions">
                      {tab === "ignored" ? (
                        <Button size="sm" variant="ghost" onClick={() => void unignore(r, name)}>
                          {T.unignore}
                        </Button>
                      ) : (
                        <>
                          {site ? (
                            <a className="mv-btn mv-btn--ghost mv-btn--sm" href={site} target="_blank" rel="noopener noreferrer">
                              <span>{T.change}</span>
                            </a>
                          ) : (
                            <Link className="mv-btn mv-btn--ghost mv-btn--sm" to={`/contrasenas/item/${r.vaultId}/${r.itemId}`}>
                              <span>{T.change}</span>
                            </Link>
                          )}
                          {tab === "missing2fa" ? (
                            <Link className="mv-btn mv-btn--ghost mv-btn--sm" to="/codigos/agregar">
                              <span>{T.addCode}</span>
                            </Link>
                          ) : null}
                          {IGNORES[tab] ? (
                            <Button size="sm" variant="ghost" onClick={() => void ignore(r, name)}>
                              {T.ignore}
                            </Button>
                          ) : null}
                        </>
                      )}
                    </span>
                  }
                />
              );
            })}
          </List>
        )}
        {tab === "ignored" ? <p className="tl-note">{T.ignoredNote}</p> : null}
      </Card>
      <p className="tl-note">{T.localNote}</p>
    </section>
  );
}
