// The account's Secret Key was turned on or changed on another device: this one asks for the new
// key (and the master password) to go on using the account's new keys.
import { useEffect, useRef, useState, type FormEvent } from "react";

import { Button, Dialog, NoticeBox, PasswordField, useToast } from "../kit";
import { useClient, useClientKind, useSession } from "../shell/providers";
import { useLive } from "./approval_host";
import { SECRET_KEY_CHANGED_TEXTS as T, adoptErrorText, sameEmail } from "./approval_texts";
import { SecretKeyEntry } from "./secret_key_entry";
import "./approvals.css";

export function SecretKeyChangedHost() {
  const client = useClient();
  const { status } = useSession();
  const [asked, setAsked] = useState(false);
  // The event comes in the middle of a password unlock, before the snapshot says "unlocked".
  useEffect(() => client.events.on("secretKeyRequired", () => setAsked(true)), [client]);
  const wasUnlocked = useRef(false);
  useEffect(() => {
    if (status === "unlocked") wasUnlocked.current = true;
    else if (wasUnlocked.current) {
      wasUnlocked.current = false;
      setAsked(false);
    }
  }, [status]);
  if (!asked || status !== "unlocked") return null;
  return <SecretKeyChangedDialog onClose={() => setAsked(false)} />;
}

type AdoptOutcome = "updated" | "unchanged" | "offline" | "secret_key_required";

interface Adopter {
  adoptRemoteKeys(password: string, secretKey?: string): Promise<AdoptOutcome>;
}

function SecretKeyChangedDialog(props: { onClose(): void }) {
  const client = useClient();
  const kind = useClientKind();
  const { email } = useSession();
  const toast = useToast();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A key given before the password waits here for it.
  const [kept, setKept] = useState<string | null>(null);
  const live = useLive();

  const adopt = async (secretKey: string) => {
    if (busy) return;
    if (password === "") {
      setKept(secretKey);
      return;
    }
    setKept(null);
    setBusy(true);
    setError(null);
    try {
      const outcome = await client.wiring.slots.get<Adopter>("account").adoptRemoteKeys(password, secretKey);
      if (!live.current) return;
      if (outcome === "offline") setError(T.offline);
      else if (outcome === "secret_key_required") setError(T.notYours);
      else {
        toast.show(T.done, { icon: "check" });
        props.onClose();
        return;
      }
    } catch (e) {
      if (!live.current) return;
      setError(adoptErrorText(e));
    }
    setBusy(false);
  };

  const supplied = (text: string, scannedEmail?: string) => {
    if (scannedEmail !== undefined && email && !sameEmail(scannedEmail, email)) {
      setKept(null);
      setError(T.notYours);
      return;
    }
    void adopt(text);
  };

  const submitKept = (e: FormEvent) => {
    e.preventDefault();
    if (kept) void adopt(kept);
  };

  return (
    <Dialog open size="md" closable={false} title={T.title} description={T.text} className="mv-approval">
      <form className="mv-approval__password" onSubmit={submitKept} noValidate>
        <PasswordField
          label={T.password}
          autoComplete="current-password"
          value={password}
          disabled={busy}
          error={kept && password === "" ? T.needPassword : null}
          onChange={(e) => setPassword(e.target.value)}
        />
        {kept ? (
          <Button type="submit" variant="primary" block>
            {T.continue}
          </Button>
        ) : null}
      </form>
      <SecretKeyEntry
        client={client}
        platform={kind === "desktop" ? "desktop" : "web"}
        busy={busy}
        error={error}
        onSecretKey={supplied}
      />
      <div className="mv-approval__actions">
        <Button variant="ghost" disabled={busy} onClick={props.onClose}>
          {T.later}
        </Button>
      </div>
    </Dialog>
  );
}
