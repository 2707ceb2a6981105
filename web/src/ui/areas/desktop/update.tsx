// The update banner of the main window and the update gate of the sign-in and lock screens.
import "./desktop.css";
import { useCallback, useEffect, useRef, useState } from "react";

import { platformInfo, update, type UpdateStatus } from "../../../desktop/commands";
import { onNativeEvent } from "../../../desktop/native";
import { lockEverything } from "../../../desktop/session_glue";
import { Banner, Button, SecurityAlert, Spinner, useToast } from "../../kit";
import { useClient, useSession } from "../../shell/providers";

export const LAST_GATE_CHECK_KEY = "mv.update.lastGateCheck";
export const GATE_CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export const UPDATE_TEXTS = {
  restartNow: "Reiniciar ahora",
  installFailed: "No pudimos instalar la actualización. Se intentará al cerrar la app.",
  blockedTitle: "Bloqueamos una actualización",
  blockedText: "El paquete no tenía una firma válida de Morvalen, así que no se instaló. Tu bóveda no cambió.",
  check: "Buscar actualizaciones",
  checking: "Buscando actualizaciones…",
  upToDate: "Estás al día",
  checkFailed: "No pudimos buscar actualizaciones",
  retry: "Reintentar",
  install: "Actualizar",
  installing: "Actualizando…",
  gateBlocked: "Bloqueamos una actualización sin firma válida de Morvalen.",
} as const;

export const readyText = (version: string) => `Versión ${version} lista.`;
export const availableText = (version: string) => `Versión ${version} disponible`;

function asStatus(value: unknown): UpdateStatus {
  const v = value as UpdateStatus | null;
  return v && typeof v.state === "string" ? v : { state: "idle" };
}

function versionOf(status: UpdateStatus): string {
  return typeof status.version === "string" ? status.version : "";
}

/** A quiet check is due when the last one is missing, unreadable, in the future or at least six hours old. */
export function gateCheckDue(stored: string | null, now: number): boolean {
  if (stored === null || !/^\d+$/.test(stored.trim())) return true;
  const at = Number(stored);
  if (!Number.isSafeInteger(at) || at > now) return true;
  return now - at >= GATE_CHECK_EVERY_MS;
}

function readLastCheck(): string | null {
  try {
    return localStorage.getItem(LAST_GATE_CHECK_KEY);
  } catch {
    return null;
  }
}

function noteCheck(now: number): void {
  try {
    localStorage.setItem(LAST_GATE_CHECK_KEY, String(now));
  } catch {
    /* the next visit checks again */
  }
}

/** The native update status: read at mount, replaced by every "update:status". */
export function useUpdateStatus(): [UpdateStatus, (s: UpdateStatus) => void] {
  const [status, setStatus] = useState<UpdateStatus>({ state: "idle" });
  const heard = useRef(false);
  useEffect(() => {
    let live = true;
    const off = onNativeEvent("update:status", (payload) => {
      heard.current = true;
      setStatus(asStatus(payload));
    });
    update.status().then(
      (s) => live && !heard.current && setStatus(asStatus(s)),
      () => undefined,
    );
    return () => {
      live = false;
      off();
    };
  }, []);
  return [status, setStatus];
}

/** Main window: a ready update with its restart button, or the refused package. */
export function UpdateBanner() {
  const client = useClient();
  const toast = useToast();
  const [status] = useUpdateStatus();
  const [busy, setBusy] = useState(false);
  const restart = async () => {
    setBusy(true);
    try {
      await lockEverything(client, "manual");
      await update.install();
    } catch {
      toast.show(UPDATE_TEXTS.installFailed, { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  if (status.state === "ready") {
    return (
      <Banner
        tone="info"
        icon="download"
        title={
          <>
            {readyText(versionOf(status))} Se instalará al reiniciar la app.
          </>
        }
        actions={
          <Button size="sm" variant="primary" disabled={busy} onClick={() => void restart()}>
            {UPDATE_TEXTS.restartNow}
          </Button>
        }
      />
    );
  }
  if (status.state === "rejected") return <SecurityAlert title={UPDATE_TEXTS.blockedTitle}>{UPDATE_TEXTS.blockedText}</SecurityAlert>;
  return null;
}

type GateCheck = "none" | "checking" | "upToDate" | "failed";

/** Sign-in and lock screens: a quiet check now and then, a check on request, and the install. */
export function UpdateGate(props: { now?: () => number }) {
  const client = useClient();
  const snapshot = useSession();
  const now = props.now ?? Date.now;
  const [status, setStatus] = useUpdateStatus();
  const [version, setVersion] = useState("");
  const [check, setCheck] = useState<GateCheck>("none");
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState(false);

  const runCheck = useCallback(
    async (quiet: boolean) => {
      noteCheck(now());
      if (!quiet) setCheck("checking");
      try {
        const found = asStatus(await update.check());
        setStatus(found);
        if (!quiet) setCheck(found.state === "idle" ? "upToDate" : "none");
      } catch {
        if (!quiet) setCheck("failed");
      }
    },
    [now, setStatus],
  );

  useEffect(() => {
    let live = true;
    void (async () => {
      const [info, current] = await Promise.all([platformInfo().catch(() => null), update.status().catch(() => null)]);
      if (!live) return;
      if (info) setVersion(info.version);
      if (current && asStatus(current).state === "idle" && gateCheckDue(readLastCheck(), now())) void runCheck(true);
    })();
    return () => {
      live = false;
    };
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const install = async () => {
    setInstalling(true);
    setInstallError(false);
    try {
      if (snapshot.status === "unlocked") await lockEverything(client, "manual");
      await update.install();
    } catch {
      setInstallError(true);
    } finally {
      setInstalling(false);
    }
  };

  if (status.state === "ready") {
    return (
      <section className="dk-updategate dk-updategate--notice" aria-label="Actualizaciones">
        <span>{availableText(versionOf(status))}</span>
        <Button size="sm" variant="primary" disabled={installing} loading={installing} loadingLabel={UPDATE_TEXTS.installing} onClick={() => void install()}>
          {installing ? UPDATE_TEXTS.installing : UPDATE_TEXTS.install}
        </Button>
        {installError ? (
          <p className="dk-updategate__error" role="alert">
            {UPDATE_TEXTS.installFailed}
          </p>
        ) : null}
      </section>
    );
  }
  if (status.state === "rejected") {
    return (
      <section className="dk-updategate dk-updategate--notice dk-updategate--danger" aria-label="Actualizaciones" role="alert">
        {UPDATE_TEXTS.gateBlocked}
      </section>
    );
  }
  return (
    <section className="dk-updategate" aria-label="Actualizaciones">
      {check === "checking" ? (
        <span role="status" className="dk-updategate__line">
          <Spinner size={14} />
          {UPDATE_TEXTS.checking}
        </span>
      ) : check === "upToDate" ? (
        <span role="status">
          {UPDATE_TEXTS.upToDate}
          {version ? ` (v${version})` : null}
        </span>
      ) : check === "failed" ? (
        <>
          <span role="alert">{UPDATE_TEXTS.checkFailed}</span>
          <Button size="sm" variant="ghost" onClick={() => void runCheck(false)}>
            {UPDATE_TEXTS.retry}
          </Button>
        </>
      ) : (
        <Button size="sm" variant="ghost" icon="refresh" onClick={() => void runCheck(false)}>
          {UPDATE_TEXTS.check}
        </Button>
      )}
    </section>
  );
}
