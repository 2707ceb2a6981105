// A new device asks to sign in to the account: this desktop shows one request at a time, over any
// page, and approves it only for the word set the user saw on the new device.
import { useState } from "react";

import type { ListedSignin, Reauthenticate, SigninListing } from "../../sdk/devices";
import { errorCode } from "../errors";
import { Badge, Button, Checkbox, Dialog, NoticeBox, WordLines } from "../kit";
import { usePasswordsView } from "../shell/passwords_view";
import { useClient, useClientKind, useSession, type PresenceAdapter } from "../shell/providers";
import { useAnswered, useListing, useLive, useNoticeToast, usePasswordPrompt, useReauthMeans, useShownRequest, type Notice } from "./approval_host";
import { SIGNIN_APPROVAL_TEXTS as T, optionLabel, signinAnswerError, signinApprovalError, signinMeansNote } from "./approval_texts";
import { DeviceLine } from "./device_line";
import { PasswordConfirm } from "./password_confirm";
import "./approvals.css";

const EVENTS = ["signinRequested", "signinRequestUpdated"] as const;

export function SigninApprovalHost() {
  const client = useClient();
  const { status } = useSession();
  const kind = useClientKind();
  const approvals = client.deviceApprovals;
  const active = kind === "desktop" && status === "unlocked" && approvals.signinApprovalsEnabled();
  const { listing, refresh } = useListing<SigninListing>(client, active, () => approvals.listSigninRequests(), EVENTS);
  const { answered, answer } = useAnswered(refresh, useNoticeToast());
  const shown = useShownRequest(listing?.enabled ? listing.requests : null, answered);
  const { adapter, passkey } = useReauthMeans(client, active);

  if (!shown || !listing) return null;
  return (
    <SigninApprovalDialog
      key={shown.requestId}
      request={shown}
      travelMode={listing.travelMode}
      twoFactorEnabled={listing.twoFactorEnabled}
      adapter={adapter}
      passkey={passkey}
      onAnswered={(notice) => answer(shown.requestId, notice)}
    />
  );
}

/** The means offered, in the order they are tried. */
function means(adapter: PresenceAdapter | null, passkey: boolean): string[] {
  return [...(adapter ? [adapter.label] : []), ...(passkey ? ["tu passkey"] : []), "tu contraseña maestra"];
}

function SigninApprovalDialog(props: {
  request: ListedSignin;
  travelMode: boolean;
  twoFactorEnabled: boolean;
  adapter: PresenceAdapter | null;
  passkey: boolean;
  onAnswered(notice: Notice | null): void;
}) {
  const { request, adapter } = props;
  const client = useClient();
  const approvals = client.deviceApprovals;
  const passwords = usePasswordsView(client);
  const offerPasswords = passwords.enabled && passwords.mode === "separated" && passwords.unlocked;
  const [includePasswords, setIncludePasswords] = useState(false);
  const prompt = usePasswordPrompt();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  const settleFailure = (failure: { text: string; closes: boolean }) => {
    if (failure.closes) props.onAnswered({ text: failure.text, icon: "info" });
    else setError(failure.text);
  };

  const choose = async (index: number) => {
    setBusy(true);
    setError(null);
    // The window's own check, then a passkey, then the master password.
    const reauthenticate: Reauthenticate = async (requestId, purpose) => {
      if (adapter) {
        const outcome = await adapter.reauthenticate(requestId, purpose).catch(() => false as const);
        if (outcome) return outcome;
      }
      if (props.passkey) {
        try {
          return { presenceToken: await approvals.signinPasskeyPresence(requestId) };
        } catch {
          /* the password form follows */
        }
      }
      return prompt.ask();
    };
    const options = { choice: index, includePasswords: offerPasswords && includePasswords };
    try {
      try {
        await approvals.approveSignin(request.requestId, { ...options, reauthenticate });
      } catch (e) {
        if (errorCode(e) !== "REAUTH_REQUIRED") throw e;
        await approvals.approveSignin(request.requestId, { ...options, reauthenticate: () => prompt.ask() });
      }
      if (live.current) props.onAnswered({ text: T.approved, icon: "check" });
    } catch (e) {
      if (!live.current) return;
      setBusy(false);
      settleFailure(signinApprovalError(e));
    }
  };

  const refuse = async (how: "deny" | "report") => {
    setBusy(true);
    setError(null);
    try {
      if (how === "deny") await approvals.denySignin(request.requestId);
      else await approvals.reportSignin(request.requestId);
      if (live.current) props.onAnswered({ text: how === "deny" ? T.denied : T.reported, icon: how === "deny" ? "info" : "alert-circle" });
    } catch (e) {
      if (!live.current) return;
      setBusy(false);
      settleFailure(signinAnswerError(e));
    }
  };

  const device = (
    <DeviceLine label={request.declared.name} type={request.declared.deviceType} note={T.unverified} />
  );

  if (props.travelMode) {
    return (
      <Dialog open role="alertdialog" size="sm" closable={false} title={T.title} className="mv-approval">
        <p className="mv-approval__kicker">{T.kicker}</p>
        {device}
        <NoticeBox tone="warning">{T.travel}</NoticeBox>
        <div className="mv-approval__actions">
          <Button variant="primary" data-autofocus="" onClick={() => props.onAnswered(null)}>
            {T.close}
          </Button>
        </div>
      </Dialog>
    );
  }

  return (
    <Dialog open role="alertdialog" size="md" closable={false} title={T.title} className="mv-approval">
      <p className="mv-approval__kicker">{T.kicker}</p>
      {device}
      <p className="mv-approval__when mv-muted">{T.when}</p>
      {request.differentNetwork ? <NoticeBox tone="warning">{T.otherNetwork}</NoticeBox> : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      {prompt.open ? (
        <PasswordConfirm client={client} note={prompt.open.note} confirmLabel="Confirmar y aprobar" onDone={prompt.settle} />
      ) : (
        <>
          <p className="mv-approval__pick" id={`pick-${request.requestId}`}>
            {T.pick}
          </p>
          <div className="mv-approval__choices" role="group" aria-labelledby={`pick-${request.requestId}`}>
            {request.choices.map((words, i) => (
              <Button
                key={i}
                variant="secondary"
                block
                className="mv-approval__choice"
                aria-label={optionLabel(i + 1, words)}
                disabled={busy}
                onClick={() => void choose(i)}
              >
                <Badge>{`Opción ${i + 1}`}</Badge>
                <WordLines words={words} />
              </Button>
            ))}
          </div>
          {offerPasswords ? <Checkbox label={T.passwords} checked={includePasswords} disabled={busy} onChange={setIncludePasswords} /> : null}
          <NoticeBox tone="danger" title={T.warning}>
            {T.advice}
          </NoticeBox>
          <div className="mv-approval__actions">
            {/* Enter refuses: a word set is only ever picked on purpose. */}
            <Button variant="secondary" disabled={busy} data-autofocus="" onClick={() => void refuse("deny")}>
              {T.deny}
            </Button>
            <Button variant="danger-secondary" disabled={busy} onClick={() => void refuse("report")}>
              {T.report}
            </Button>
          </div>
          <p className="mv-approval__note mv-muted">{signinMeansNote(means(adapter, props.passkey))}</p>
          {props.twoFactorEnabled ? null : <p className="mv-approval__note mv-muted">{T.twoFactor}</p>}
        </>
      )}
    </Dialog>
  );
}
