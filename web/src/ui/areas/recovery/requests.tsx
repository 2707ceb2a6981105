// Requests for help, as a trusted contact: the list, one request with its steps and its decline
// and report, and the six words checked before approving.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";

import { isApiError } from "../../../sdk/api/errors";
import { base64urlDecode } from "../../../sdk/crypto";
import { mismatchedWordPositions, recoveryCodeWords } from "../../../sdk/crypto/device_words";
import type { IncomingRecoveryRequest } from "../../../sdk/recovery/recovery_service";
import { Button, ConfirmDialog, EmptyState, List, ListRow, NoticeBox, PageHead, RadioCard, Skeleton, TextField, useToast } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { recoveryOf, useRecoveryReload } from "./contacts_page";
import { recoveryErrorText, shortName } from "./texts";

function useIncoming() {
  const client = useClient();
  const [requests, setRequests] = useState<IncomingRecoveryRequest[] | null>(null);
  const [failed, setFailed] = useState(false);
  const reload = useCallback(() => {
    recoveryOf(client)
      .listIncomingRequests()
      .then(
        (r) => {
          setRequests(r.requests ?? []);
          setFailed(false);
        },
        () => setFailed(true),
      );
  }, [client]);
  useEffect(reload, [reload]);
  useRecoveryReload(client, 30_000, reload);
  return { requests, failed, reload };
}

const scopeText = (q: IncomingRecoveryRequest) => (q.scope === "passwords" ? "Solicitud para Contraseñas" : "Solicitud para Códigos");

export function RequestsPage() {
  const { requests, failed } = useIncoming();
  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-requests-title">
        <PageHead title={<span id="rc-requests-title">Solicitudes de ayuda</span>} />
        {failed ? <NoticeBox tone="danger">{recoveryErrorText(null)}</NoticeBox> : null}
        {!requests ? <Skeleton rows={2} /> : null}
        {requests?.length === 0 ? <EmptyState icon="users" title="Sin solicitudes" text="Cuando alguien que te eligió como persona de confianza pida ayuda, aparecerá aquí." /> : null}
        {requests?.length ? (
          <List label="Solicitudes de ayuda">
            {requests.map((q) => (
              <ListRow key={q.requestId} title={`${shortName(q.email)} pide tu ayuda`} subtitle={`${scopeText(q)} · ${q.deviceName ?? ""}`} to={`/recuperacion/solicitudes/${encodeURIComponent(q.requestId)}`} chevron />
            ))}
          </List>
        ) : null}
      </section>
    </PageLayout>
  );
}

export function RequestPage() {
  const client = useClient();
  const toast = useToast();
  const navigate = useNavigate();
  const { requestId = "" } = useParams();
  const [params] = useSearchParams();
  const { requests, reload } = useIncoming();
  const [declining, setDeclining] = useState(params.get("rechazar") === "1");
  const [reporting, setReporting] = useState(false);
  const [kind, setKind] = useState<"not_recognized" | "pressure">("not_recognized");
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const q = requests?.find((r) => r.requestId === requestId);
  if (requests && !q) {
    return (
      <PageLayout>
        <EmptyState icon="search" text="Esta solicitud ya terminó." actions={<Link to="/recuperacion/solicitudes">Solicitudes de ayuda</Link>} />
      </PageLayout>
    );
  }
  if (!q) {
    return (
      <PageLayout>
        <Skeleton rows={3} />
      </PageLayout>
    );
  }
  const name = shortName(q.email);
  const me = async () => (await client.trust.self())?.userId ?? "";
  const decline = async () => {
    setBusy(true);
    setError(null);
    try {
      const sig = recoveryOf(client).signRecoveryAction("decline", q.requestId);
      await recoveryOf(client).decline(q.requestId, { userId: await me(), reason: "not_recognized", sig });
      setDeclining(false);
      setNotice("Rechazaste la solicitud. Le avisamos a " + name + ".");
      reload();
    } catch (e) {
      setError(recoveryErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const report = async () => {
    setBusy(true);
    setError(null);
    try {
      await recoveryOf(client).report(q.requestId, { userId: await me(), kind });
      setReporting(false);
      toast.show("Gracias. Avisamos a " + name + " en todos sus dispositivos. Si no lo reconoces, rechaza la solicitud.", { icon: "check" });
    } catch (e) {
      setError(recoveryErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const locked = q.status === "locked" || q.myDecision === "locked";
  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-request-title">
        <PageHead title={<span id="rc-request-title">{name + " pide tu ayuda"}</span>} back={{ to: "/recuperacion/solicitudes", label: "Solicitudes de ayuda" }} />
        <p className="cd-hint">{scopeText(q)}</p>
        {q.reported ? <NoticeBox tone="warning">Alguien del círculo reportó esta solicitud</NoticeBox> : null}
        {locked ? <NoticeBox tone="danger">Solicitud bloqueada</NoticeBox> : null}
        {notice ? <NoticeBox tone="success">{notice}</NoticeBox> : null}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <h2 className="cd-subtitle">Antes de aprobar</h2>
        <ol className="rc-steps">
          <li>{"Llama a " + name + " a un número que ya tengas guardado."}</li>
          <li>Pídele que te lea sus 6 palabras.</li>
          <li>Si coinciden, aprueba.</li>
        </ol>
        {!q.myDecision && !notice && !locked ? (
          <div className="cd-item__actions">
            <Button variant="primary" onClick={() => navigate(`/recuperacion/solicitudes/${encodeURIComponent(q.requestId)}/palabras`)}>
              {"Ya hablé con " + name + ", escribir palabras"}
            </Button>
            <Button variant="danger-secondary" onClick={() => setDeclining(true)}>
              Rechazar
            </Button>
            <Button variant="ghost" onClick={() => setReporting(true)}>
              Reportar abuso
            </Button>
          </div>
        ) : null}
      </section>
      <ConfirmDialog open={declining && !q.myDecision} title="¿Rechazar la solicitud?" confirmLabel="Rechazar" danger busy={busy} onConfirm={() => void decline()} onCancel={() => setDeclining(false)} />
      <ConfirmDialog open={reporting} title="Reportar abuso" confirmLabel="Reportar abuso" busy={busy} onConfirm={() => void report()} onCancel={() => setReporting(false)}>
        <RadioCard name="rc-report" value="not_recognized" checked={kind === "not_recognized"} onChange={() => setKind("not_recognized")} title="No reconozco esta solicitud" />
        <RadioCard name="rc-report" value="pressure" checked={kind === "pressure"} onChange={() => setKind("pressure")} title="Me presionan o me escribieron por mensaje" />
      </ConfirmDialog>
    </PageLayout>
  );
}

/** Each typed piece fills the next inputs, so a pasted list of words lands in order. */
export function spreadWords(current: readonly string[], at: number, text: string): string[] {
  const pieces = text.split(/\s+/).filter(Boolean);
  const next = [...current];
  if (pieces.length <= 1) {
    next[at] = text;
    return next;
  }
  pieces.forEach((w, i) => {
    if (at + i < next.length) next[at + i] = w;
  });
  return next;
}

export function mismatchText(positions: readonly number[]): string {
  return positions.length === 1 ? `La palabra ${positions[0]} no coincide.` : `Las palabras ${positions.join(", ")} no coinciden.`;
}

export function RequestWordsPage() {
  const client = useClient();
  const { requestId = "" } = useParams();
  const { requests } = useIncoming();
  const [words, setWords] = useState<string[]>(["", "", "", "", "", ""]);
  const [wrong, setWrong] = useState<number[]>([]);
  const [state, setState] = useState<null | "checking" | "approving" | "approved" | "locked">(null);
  const [error, setError] = useState<string | null>(null);
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  const q = requests?.find((r) => r.requestId === requestId);
  if (!q) {
    return <PageLayout>{requests ? <EmptyState icon="search" text="Esta solicitud ya terminó." /> : <Skeleton rows={3} />}</PageLayout>;
  }
  const name = shortName(q.email);
  const expected = recoveryCodeWords(base64urlDecode(q.requestId), base64urlDecode(q.pkEphemeral));

  const check = async () => {
    const off = mismatchedWordPositions(expected, words);
    setWrong(off);
    setError(null);
    if (off.length === 0) return approve();
    setState("checking");
    try {
      await recoveryOf(client).reportCodeAttempt(q.requestId, { userId: (await client.trust.self())?.userId, matched: false, positions: off });
      setError(mismatchText(off));
      setState(null);
    } catch (e) {
      if (isApiError(e, "CODE_LOCKED") || isApiError(e, "RATE_LIMITED")) {
        setState("locked");
        setError("Se agotaron los intentos.");
      } else {
        setError(mismatchText(off));
        setState(null);
      }
    }
  };
  const approve = async () => {
    setState("approving");
    try {
      const r = recoveryOf(client);
      const share = r.findGuardedShare((await r.listGuarding()).shares, q);
      if (!share) {
        setError("No encontramos tu pieza para esta solicitud. Puede que la configuración haya cambiado.");
        setState(null);
        return;
      }
      const identity = client.wiring.session.core.getIdentity();
      await r.approveRecoveryRequest({ identity, userId: (await client.trust.self())!.userId }, q, share);
      setState("approved");
    } catch (e) {
      setError(recoveryErrorText(e));
      setState(null);
    }
  };

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-words-title">
        <PageHead title={<span id="rc-words-title">{"Ayudar a " + name}</span>} back={{ to: `/recuperacion/solicitudes/${encodeURIComponent(q.requestId)}`, label: "La solicitud" }} />
        {state === "approved" ? (
          <NoticeBox tone="success">{"Aprobaste. Le avisamos a " + name + "; no vimos ni veremos " + (q.scope === "passwords" ? "sus contraseñas" : "sus códigos") + "."}</NoticeBox>
        ) : (
          <form
            className="cd-form__fields"
            onSubmit={(e) => {
              e.preventDefault();
              if (state === null) void check();
            }}
            noValidate
          >
            <p>Escribe las 6 palabras que te dictó</p>
            <div className="rc-words">
              {words.map((w, i) => (
                <TextField
                  key={i}
                  ref={(el) => {
                    inputs.current[i] = el;
                  }}
                  label={`Palabra ${i + 1}`}
                  value={w}
                  autoComplete="off"
                  spellCheck={false}
                  error={wrong.includes(i + 1) ? "No coincide" : null}
                  disabled={state === "locked"}
                  onChange={(e) => {
                    const next = spreadWords(words, i, e.target.value);
                    setWords(next);
                    setWrong([]);
                    const filled = e.target.value.trim().split(/\s+/).length;
                    if (filled > 1) inputs.current[Math.min(5, i + filled)]?.focus();
                  }}
                />
              ))}
            </div>
            {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
            <div>
              <Button type="submit" variant="primary" disabled={state === "locked" || words.some((w) => w.trim() === "")} loading={state === "approving" || state === "checking"}>
                Coinciden, aprobar
              </Button>
            </div>
          </form>
        )}
      </section>
    </PageLayout>
  );
}
