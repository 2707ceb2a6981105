// Another device of the account asks this one to unlock it: one dialog at a time, over any page.
import { useState } from "react";

import type { ListedUnlock, Reauthenticate } from "../../sdk/devices";
import { errorCode } from "../errors";
import { flagOn } from "../flags";
import { Button, Dialog, NoticeBox, WordLines } from "../kit";
import { useClient, useSession, type PresenceAdapter } from "../shell/providers";
import { useAnswered, useListing, useLive, useNoticeToast, usePasswordPrompt, useReauthMeans, useShownRequest, type Notice } from "./approval_host";
import { UNLOCK_APPROVAL_TEXTS as T, unlockApprovalError, unlockApprovalNote } from "./approval_texts";
import { DeviceLine } from "./device_line";
import { PasswordConfirm } from "./password_confirm";
import "./approvals.css";

const EVENTS = ["unlockRequested", "unlockRequestUpdated"] as const;

export function UnlockApprovalHost() {
  const client = useClient();
  const { status } = useSession();
  const active = status === "unlocked" && flagOn(client, "flags.unlockWithDevice.enabled");
  const approvals = client.deviceApprovals;
  const { listing, refresh } = useListing(client, active, () => approvals.listUnlockRequests(), EVENTS);
  const { answered, answer } = useAnswered(refresh, useNoticeToast());
  const shown = useShownRequest(listing, answered);
  const { adapter, passkey } = useReauthMeans(client, active);

  if (!shown) return null;
  return (
    <UnlockApprovalDialog
      key={shown.requestId}
      request={shown}
      adapter={adapter}
      passkey={passkey}
      onAnswered={(notice) => answer(shown.requestId, notice)}
    />
  );
}

type Via = "presence" | "passkey" | "password";

function UnlockApprovalDialog(props: {
  request: ListedUnlock;
  adapter: PresenceAdapter | null;
  passkey: boolean;
  onAnswered(notice: Notice | null): void;
}) {
  const { request, adapter } = props;
  const client = useClient();
  const approvals = client.deviceApprovals;
  const prompt = usePasswordPrompt();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();
  // The passkey buttons only where there is no presence adapter.
  const passkey = props.passkey && !adapter;

  const approve = async (via: Via) => {
    setBusy(true);
    setError(null);
    let passkeyFailed = false;
    const reauthenticate: Reauthenticate = async (requestId, purpose) => {
      if (via === "presence" && adapter) {
        const outcome = await adapter.reauthenticate(requestId, purpose);
        return outcome || prompt.ask();
      }
      if (via === "passkey") {
        try {
          return { presenceToken: await approvals.passkeyPresence(requestId, purpose) };
        } catch (e) {
          passkeyFailed = true;
          throw e;
        }
      }
      return prompt.ask();
    };
    try {
      try {
        await approvals.approveUnlock(request.requestId, reauthenticate);
      } catch (e) {
        if (errorCode(e) !== "REAUTH_REQUIRED") throw e;
        // The service wants the master password itself.
        await approvals.approveUnlock(request.requestId, () => prompt.ask(T.reauthRequired));
      }
      if (live.current) props.onAnswered({ text: T.approved, icon: "check" });
    } catch (e) {
      if (!live.current) return;
      setBusy(false);
      if (passkeyFailed) return setError(T.passkeyRefused);
      // Backing out of the password form leaves the request as it was.
      if (errorCode(e) === "REAUTH_CANCELLED") return;
      const failure = unlockApprovalError(e);
      if (failure.closes) props.onAnswered({ text: failure.text, icon: "info" });
      else setError(failure.text);
    }
  };

  const deny = async () => {
    setBusy(true);
    setError(null);
    try {
      await approvals.denyUnlock(request.requestId);
      if (live.current) props.onAnswered({ text: T.denied, icon: "info" });
    } catch (e) {
      if (!live.current) return;
      setBusy(false);
      const failure = unlockApprovalError(e);
      if (failure.closes) props.onAnswered({ text: failure.text, icon: "info" });
      else setError(failure.text);
    }
  };

  const primary = adapter ? "presence" : passkey ? "passkey" : "password";
  return (
    <Dialog open role="alertdialog" size="sm" closable={false} title={T.title} className="mv-approval">
      <DeviceLine label={request.device.deviceLabel} type={request.device.deviceType} />
      <WordLines words={request.words} className="mv-approval__words" />
      <p className="mv-approval__when mv-muted">{T.when}</p>
      <p>{T.advice}</p>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {prompt.open ? (
        <PasswordConfirm client={client} note={prompt.open.note} confirmLabel={T.confirm} onDone={prompt.settle} />
      ) : (
        <>
          <div className="mv-approval__actions">
            <Button variant="secondary" disabled={busy} onClick={() => void deny()}>
              {T.deny}
            </Button>
            <Button variant="primary" loading={busy} onClick={() => void approve(primary)} data-autofocus="">
              {passkey ? T.passkey : T.approve}
            </Button>
          </div>
          {passkey ? (
            <Button variant="ghost" disabled={busy} onClick={() => void approve("password")}>
              {T.usePassword}
            </Button>
          ) : null}
          <p className="mv-approval__note mv-muted">{unlockApprovalNote(adapter?.label ?? null, passkey)}</p>
        </>
      )}
    </Dialog>
  );
}
