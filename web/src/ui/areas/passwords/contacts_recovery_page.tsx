// "/contrasenas/recuperar/contactos": asking the space's trusted contacts for help from this signed-in
// device. The request survives a reload in local storage until it ends.
import { useCallback, useEffect, useState, type FormEvent } from "react";

import { base64urlDecode } from "../../../sdk/crypto";
import { recoveryCodeWords } from "../../../sdk/crypto/device_words";
import type { PasswordsSpace, SpaceRecoveryState } from "../../../sdk/passwords/space";
import type { RecoveryService } from "../../../sdk/recovery/recovery_service";
import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { keychain, SPACE_RECOVERY_ITEM } from "../../../desktop/commands";
import { base64ToBytes, bytesToBase64, isDesktop } from "../../../desktop/native";
import { Button, ConfirmDialog, NoticeBox, ProgressBar, Skeleton, WordList } from "../../kit";
import { useClient, useSession } from "../../shell/providers";
import { deviceName, POLL_MS } from "../recovery/ask_help";
import { useRecoveryReload } from "../recovery/contacts_page";
import { useScreenFocus } from "./focus";
import { KitConfirmation } from "./kit_confirmation";
import { EMPTY_NEW_PASSWORD, refusesMismatch, GoToPasswordsButton, RecoveryPasswordFields, type NewPassword } from "./new_password_fields";
import { useAction } from "./use_action";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { CONTACTS_RECOVERY_TEXTS as T, KIT_RECOVERY_TEXTS, contactsRecoveryErrorText } from "./texts";

const KEY = LOCAL_STORAGE.socialRecoveryPasswords;
const ENDED = ["cancelled", "withdrawn", "rejected", "completed", "expired"] as const;
type Ended = (typeof ENDED)[number];

/** The stored request with the last status seen. */
export interface StoredSpaceRecovery extends SpaceRecoveryState {
  /** The ephemeral secret key is in the sealed store, not here. */
  sealed?: true;
  status?: string;
  approvals?: number;
  declines?: number;
}

/** The stored request; on the desktop its ephemeral secret key is not in it (`sealed`) but in the
 * sealed store, read back only to complete the recovery. */
export function readSpaceRecovery(): StoredSpaceRecovery | null {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "null") as StoredSpaceRecovery | null;
    if (!v || typeof v !== "object" || v.scope !== "passwords" || typeof v.requestId !== "string") return null;
    return typeof v.skEphemeral === "string" && (v.skEphemeral !== "" || v.sealed === true) ? v : null;
  } catch {
    return null;
  }
}

interface SealedSecret {
  requestId: string;
  skEphemeral: string;
}

// This run's copy, for a store that could not seal it.
let heldSecret: SealedSecret | null = null;

/** Keeps the request: on the desktop the secret goes to the sealed store first, and local storage
 * holds the rest; a store that cannot seal keeps the secret in this run's memory only. */
async function storeSpaceRecovery(v: StoredSpaceRecovery | null): Promise<void> {
  if (!isDesktop()) {
    if (v) localStorage.setItem(KEY, JSON.stringify(v));
    else localStorage.removeItem(KEY);
    return;
  }
  if (!v) {
    heldSecret = null;
    localStorage.removeItem(KEY);
    await keychain.delete(SPACE_RECOVERY_ITEM).catch(() => undefined);
    return;
  }
  if (v.skEphemeral !== "") {
    const sealed: SealedSecret = { requestId: v.requestId, skEphemeral: v.skEphemeral };
    heldSecret = null;
    await keychain.set(SPACE_RECOVERY_ITEM, bytesToBase64(new TextEncoder().encode(JSON.stringify(sealed)))).catch(() => {
      heldSecret = sealed;
    });
  }
  localStorage.setItem(KEY, JSON.stringify({ ...v, skEphemeral: "", sealed: true }));
}

/** The request with its secret, from memory or the sealed store; null when the secret is gone. */
async function withSecret(v: StoredSpaceRecovery): Promise<StoredSpaceRecovery | null> {
  if (v.skEphemeral !== "") return v;
  if (heldSecret?.requestId === v.requestId) return { ...v, skEphemeral: heldSecret.skEphemeral };
  try {
    const text = await keychain.get(SPACE_RECOVERY_ITEM);
    const sealed = text ? (JSON.parse(new TextDecoder().decode(base64ToBytes(text))) as Partial<SealedSecret>) : null;
    return sealed?.requestId === v.requestId && typeof sealed.skEphemeral === "string" && sealed.skEphemeral !== "" ? { ...v, skEphemeral: sealed.skEphemeral } : null;
  } catch {
    return null;
  }
}

const statusCode = (e: unknown) => (e as { status?: unknown })?.status;

/** "Faltan 3 horas 12 minutos" until the wait ends. */
export function waitLeftText(waitUntil: string, now: number): string | null {
  const ms = Date.parse(waitUntil) - now;
  if (!Number.isFinite(ms) || ms <= 0) return null;
  const minutes = Math.ceil(ms / 60_000);
  return T.waitLeft(Math.floor(minutes / 60), minutes % 60);
}

const endText = (ended: Ended, stored: StoredSpaceRecovery | null): string =>
  ended === "rejected" ? T.rejected(stored?.approvals ?? 0, stored?.k ?? 0) : { cancelled: T.cancelled, withdrawn: T.cancelled, completed: T.finished, expired: T.expired }[ended];

export function ContactsRecoveryPage() {
  const client = useClient();
  const email = useSession().email ?? "";
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const [stored, setStored] = useState<StoredSpaceRecovery | null>(readSpaceRecovery);
  const [ended, setEnded] = useState<Ended | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [kitSaved, setKitSaved] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const { busy, error, run: act } = useAction(contactsRecoveryErrorText);
  const screen = useScreenFocus<HTMLElement>(done ? (kitSaved ? "saved" : "kit") : ended ?? (stored ? stored.status ?? "pending" : "start"));

  const keep = async (v: StoredSpaceRecovery | null) => {
    await storeSpaceRecovery(v);
    setStored(v);
  };
  const end = (why: Ended) => {
    void keep(null);
    setEnded(why);
  };

  const poll = useCallback(async () => {
    const current = readSpaceRecovery();
    if (!current) return;
    try {
      const r = await space.spaceRecoveryProgress(current);
      const next = { ...current, status: String(r.status ?? "pending"), approvals: Number(r.approvals ?? 0), declines: Number(r.declines ?? 0) };
      // Too many declines leave too few to approve.
      if (next.status === "pending" && next.declines > current.n - current.k) next.status = "rejected";
      if ((ENDED as readonly string[]).includes(next.status)) {
        setStored(next);
        end(next.status as Ended);
        return;
      }
      await keep(next);
    } catch (e) {
      if (statusCode(e) === 401 || statusCode(e) === 404) end("expired");
    }
    // `end` and `keep` only touch storage and state.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [space]);

  // Asked at once for each request, then every 15 s and on the recovery events (nothing to ask once it ended).
  useEffect(() => {
    if (stored && !done) void poll();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored?.requestId, done, poll]);
  const reload = useCallback(() => void poll(), [poll]);
  useRecoveryReload(client, POLL_MS, reload);

  if (!status?.known) return <Skeleton rows={3} />;

  const start = () =>
    void act(async () => {
      const state = await space.startSpaceRecovery(deviceName(navigator.userAgent));
      setEnded(null);
      // Kept before the words are shown: a request whose secret were lost could never be completed.
      await keep({ ...state, status: "pending", approvals: 0, declines: 0 });
    }, T.failed);
  const withdraw = () =>
    void act(async () => {
      setCancelling(false);
      if (stored) {
        try {
          await (client.recovery as RecoveryService).withdrawRequest(stored.token, stored.requestId);
        } catch (e) {
          // A request already ended, or unknown to the service, is as good as withdrawn.
          const s = statusCode(e);
          if (s !== 401 && s !== 404 && s !== 409) throw e;
        }
      }
      end("cancelled");
    });

  let body;
  if (done) {
    body = kitSaved ? <Opened /> : <KitConfirmation title={KIT_RECOVERY_TEXTS.newKit} code={done} email={email} onDone={() => setKitSaved(true)} />;
  } else if (ended) {
    body = (
      <NoticeBox tone={ended === "completed" ? "success" : "neutral"} title={endText(ended, stored)} actions={<Button onClick={() => setEnded(null)}>{T.again}</Button>}>
        {null}
      </NoticeBox>
    );
  } else if (!stored) {
    body = (
      <>
        <ol className="pw-steps">
          {T.how.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ol>
        <Button variant="primary" size="lg" loading={busy} onClick={start}>
          {T.start}
        </Button>
      </>
    );
  } else if (stored.status === "ready") {
    body = <FinalForm space={space} stored={stored} onDone={(kit) => (void keep(null), setDone(kit))} />;
  } else {
    const words = recoveryCodeWords(base64urlDecode(stored.requestId), base64urlDecode(stored.pkEphemeral));
    const left = waitLeftText(stored.waitUntil, space.now());
    body = (
      <>
        <h2 className="pw-step__subtitle">{T.words}</h2>
        <WordList words={words} />
        <p className="pw-step__lead">{T.wordsHint}</p>
        <ProgressBar value={stored.approvals ?? 0} max={stored.k} label={T.approvals(stored.approvals ?? 0, stored.k)} />
        {stored.declines ? <p className="pw-step__lead">{T.declines(stored.declines)}</p> : null}
        {left ? (
          <p className="pw-step__lead" role="timer">
            {left}. {T.waitNote(new Date(stored.waitUntil).toLocaleString("es-MX", { dateStyle: "medium", timeStyle: "short" }))}
          </p>
        ) : null}
        <Button variant="danger-secondary" onClick={() => setCancelling(true)}>
          {T.cancel}
        </Button>
      </>
    );
  }

  return (
    <section ref={screen} tabIndex={-1} className="pw-page" aria-labelledby="pw-contacts-recovery-title">
      <h1 id="pw-contacts-recovery-title" className="pw-page__title">
        {T.title}
      </h1>
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      {body}
      <ConfirmDialog open={cancelling} title={T.cancelTitle} confirmLabel={T.cancel} danger busy={busy} onConfirm={withdraw} onCancel={() => setCancelling(false)} />
    </section>
  );
}

function Opened() {
  return (
    <section className="pw-step">
      <h2 className="pw-step__title">{T.openedTitle}</h2>
      <p className="pw-step__lead">{T.openedText}</p>
      <GoToPasswordsButton />
    </section>
  );
}

function FinalForm(props: { space: PasswordsSpace; stored: StoredSpaceRecovery; onDone: (kitCode: string) => void }) {
  const [next, setNext] = useState<NewPassword>(EMPTY_NEW_PASSWORD);
  const [codesPassword, setCodesPassword] = useState("");
  const [theft, setTheft] = useState(false);
  const { busy, error, run } = useAction(contactsRecoveryErrorText);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (refusesMismatch(next, setNext)) return;
    void run(async () => {
      const full = await withSecret(props.stored);
      if (!full) throw new Error("the request's secret is gone");
      const made = await props.space.completeSpaceRecovery(full, { newPassword: next.password, codesPassword, suspectTheft: theft });
      setNext(EMPTY_NEW_PASSWORD);
      setCodesPassword("");
      props.onDone(made.kitCode);
    });
  };
  return (
    <form className="pw-step__form" onSubmit={submit} noValidate>
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      <RecoveryPasswordFields value={next} onChange={setNext} codesPassword={codesPassword} onCodesPassword={setCodesPassword} theft={theft} onTheft={setTheft} />
      <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!next.password || !next.repeat || !codesPassword}>
        {T.finish}
      </Button>
    </form>
  );
}
