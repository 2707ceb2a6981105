// Unlocking this device from another one of the account: the lock screen's card and the hook
// behind it (start, cancel, reset, and the expiry of the wait).
import { useCallback, useEffect, useRef, useState } from "react";

import { SdkError } from "../../sdk/api/errors";
import type { RequestDevice } from "../../sdk/api/schema";
import type { Client } from "../../sdk/client";
import type { UnlockRequest } from "../../sdk/devices";
import { useDeadline } from "../countdown";
import { errorCode, minutesSeconds } from "../errors";
import { Button, Card, NoticeBox, Spinner, WordLines } from "../kit";
import { UNLOCK_CARD_TEXTS as T, UNLOCK_WAIT_MAX_MS, unlockRequestErrorText, unlockWaitFailure } from "./approval_texts";
import { DeviceLine } from "./device_line";
import "./approvals.css";

export type UnlockFromDeviceStage =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "waiting"; words: readonly string[]; devices: readonly RequestDevice[] }
  | { kind: "failed"; title?: string; text: string };

export interface UnlockFromDevice {
  /** Whether this device may ask (the switch is on and it was unlocked here once). */
  available: boolean;
  stage: UnlockFromDeviceStage;
  /** Seconds left of the wait. */
  left: number;
  start(): void;
  cancel(): void;
  reset(): void;
}

/** The earlier of the service's expiry and two minutes from now. */
export function unlockDeadline(expiresAt: string, now: number): number {
  const parsed = Date.parse(expiresAt);
  return Math.min(Number.isFinite(parsed) ? parsed : Infinity, now + UNLOCK_WAIT_MAX_MS);
}

export function useUnlockFromDevice(client: Client): UnlockFromDevice {
  const approvals = client.deviceApprovals;
  const [available, setAvailable] = useState(false);
  const [stage, setStage] = useState<UnlockFromDeviceStage>({ kind: "idle" });
  const current = useRef<UnlockRequest | null>(null);
  // Each start; an answer for an earlier one changes nothing.
  const round = useRef(0);
  const { active, left, startUntil, clear } = useDeadline();

  useEffect(() => {
    let live = true;
    void approvals.available().then(
      (yes) => live && setAvailable(yes),
      () => live && setAvailable(false),
    );
    return () => {
      live = false;
    };
  }, [approvals]);

  const drop = useCallback(() => {
    round.current++;
    const request = current.current;
    current.current = null;
    clear();
    void request?.cancel();
  }, [clear]);

  useEffect(() => drop, [drop]);

  // The countdown reaching zero ends the request, whatever the service still allows.
  useEffect(() => {
    if (stage.kind !== "waiting" || active) return;
    drop();
    setStage({ kind: "failed", ...unlockWaitFailure(new SdkError("UNLOCK_EXPIRED", "Not approved in time")) });
  }, [stage, active, drop]);

  const start = useCallback(() => {
    drop();
    const mine = round.current;
    setStage({ kind: "starting" });
    void (async () => {
      let request: UnlockRequest;
      try {
        request = await approvals.request();
      } catch (e) {
        if (mine === round.current) setStage({ kind: "failed", text: unlockRequestErrorText(e) });
        return;
      }
      if (mine !== round.current) return void request.cancel();
      current.current = request;
      startUntil(unlockDeadline(request.expiresAt, Date.now()));
      setStage({ kind: "waiting", words: request.words, devices: request.devices });
      try {
        await request.wait();
        if (mine !== round.current) return;
        current.current = null;
        clear();
        setStage({ kind: "idle" });
      } catch (e) {
        if (mine !== round.current || errorCode(e) === "UNLOCK_CANCELLED") return;
        current.current = null;
        clear();
        setStage({ kind: "failed", ...unlockWaitFailure(e) });
      }
    })();
  }, [approvals, drop, startUntil, clear]);

  const cancel = useCallback(() => {
    drop();
    setStage({ kind: "idle" });
  }, [drop]);

  return { available, stage, left, start, cancel, reset: cancel };
}

/** The lock screen's card; "Usar la contraseña maestra" goes back to the password field. */
export function UnlockFromDeviceCard(props: { unlock: UnlockFromDevice; onUsePassword(): void }) {
  const { unlock } = props;
  const { stage } = unlock;
  if (stage.kind === "idle") return null;
  if (stage.kind === "failed") {
    return (
      <Card className="mv-unlockcard" title={stage.title}>
        <NoticeBox tone="warning">{stage.text}</NoticeBox>
        <div className="mv-approval__actions">
          <Button variant="secondary" onClick={() => {
            unlock.reset();
            props.onUsePassword();
          }}>
            {T.usePassword}
          </Button>
          <Button variant="primary" data-autofocus="" onClick={unlock.start}>
            {T.retry}
          </Button>
        </div>
        <p className="mv-muted mv-approval__note">{T.notYou}</p>
      </Card>
    );
  }
  return (
    <Card className="mv-unlockcard" title={T.title}>
      {stage.kind === "starting" ? (
        <p className="mv-approval__waiting" role="status">
          <Spinner size={16} /> {T.starting}
        </p>
      ) : (
        <>
          <WordLines words={stage.words} className="mv-approval__words" />
          <p>{T.compare}</p>
          {stage.devices.length > 0 ? (
            <div className="mv-approval__notified">
              <p className="mv-muted">{T.notified}</p>
              {stage.devices.map((d) => (
                <DeviceLine key={d.deviceId} label={d.deviceLabel} type={d.deviceType} />
              ))}
            </div>
          ) : null}
          <p className="mv-approval__waiting" role="timer" aria-live="off">
            <Spinner size={16} /> {T.expiresIn} <span className="mv-mono">{minutesSeconds(unlock.left)}</span>
          </p>
        </>
      )}
      <div className="mv-approval__actions">
        <Button variant="secondary" onClick={unlock.cancel}>
          {T.cancel}
        </Button>
      </div>
    </Card>
  );
}
