// The occasional request for a voluntary contribution below the code list.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import type { Client } from "../../../sdk/client";
import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { Button, NoticeBox } from "../../kit";
import { readItem, writeItem } from "./local_settings";

const DAY_MS = 86_400_000;
export const DONATE_SNOOZE_MS = 90 * DAY_MS;
export const LATER_SNOOZE_MS = 7 * DAY_MS;
/** "No volver a preguntar" is offered from this showing on. */
export const OPT_OUT_FROM = 5;

const num = (key: string): number => {
  const n = Number(readItem(key));
  return Number.isFinite(n) ? n : 0;
};

export function donationsEnabled(client: Client): boolean {
  return client.platform.get().values["donations.enabled"] === true;
}

/** Whether the prompt may show now; remembers the first time the list was seen. */
export function donationDue(enabled: boolean, now: number): boolean {
  if (!readItem(LOCAL_STORAGE.donationsFirstSeenAt)) writeItem(LOCAL_STORAGE.donationsFirstSeenAt, String(now));
  if (!enabled) return false;
  if (readItem(LOCAL_STORAGE.donationsOptOut) === "true") return false;
  return num(LOCAL_STORAGE.donationsSnoozeUntil) <= now;
}

export function DonationPrompt(props: { client: Client; now?: () => number }) {
  const now = props.now ?? Date.now;
  const navigate = useNavigate();
  const [state, setState] = useState<{ show: boolean; showing: number; done: boolean }>(() => ({ show: false, showing: 0, done: false }));
  const counted = useRef(false);
  useEffect(() => {
    if (counted.current) return;
    counted.current = true;
    const t = now();
    if (!donationDue(donationsEnabled(props.client), t)) return;
    const showing = num(LOCAL_STORAGE.donationsPromptCount) + 1;
    writeItem(LOCAL_STORAGE.donationsPromptCount, String(showing));
    writeItem(LOCAL_STORAGE.donationsLastPromptAt, String(t));
    setState({ show: true, showing, done: false });
    // Decided once per showing of the list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const snooze = (ms: number) => writeItem(LOCAL_STORAGE.donationsSnoozeUntil, String(now() + ms));
  if (state.done) {
    return (
      <NoticeBox tone="success" title="Listo, no volveremos a preguntar" actions={<Button variant="secondary" onClick={() => setState({ ...state, show: false, done: false })}>Cerrar</Button>}>
        Si cambias de opinión, puedes apoyar cuando quieras en Ajustes › Apoya a Morvalen.
      </NoticeBox>
    );
  }
  if (!state.show) return null;
  return (
    <NoticeBox
      tone="neutral"
      icon="heart"
      title="¿Te sirve Morvalen?"
      actions={
        <>
          <Button
            onClick={() => {
              snooze(DONATE_SNOOZE_MS);
              navigate("/ajustes/apoyar");
            }}
          >
            Donar
          </Button>
          <Button
            variant="secondary"
            onClick={() => {
              snooze(LATER_SNOOZE_MS);
              setState({ ...state, show: false });
            }}
          >
            En otro momento
          </Button>
          {state.showing >= OPT_OUT_FROM ? (
            <Button
              variant="ghost"
              onClick={() => {
                writeItem(LOCAL_STORAGE.donationsOptOut, "true");
                setState({ ...state, show: false, done: true });
              }}
            >
              No volver a preguntar
            </Button>
          ) : null}
        </>
      }
    >
      Somos independientes y sin anuncios. Si quieres, apóyanos con una aportación voluntaria.
      {state.showing >= OPT_OUT_FROM ? " Puedes cambiar de opinión en Ajustes." : null}
    </NoticeBox>
  );
}
