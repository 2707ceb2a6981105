// Getting back into the space without its password: the chooser, the kit recovery and the reset.
import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { Button, Dialog, List, ListRow, NoticeBox, PasswordField, Skeleton, TextField, useToast } from "../../kit";
import { useSession } from "../../shell/providers";
import { KitConfirmation } from "./kit_confirmation";
import { EMPTY_NEW_PASSWORD, refusesMismatch, GoToPasswordsButton, RecoveryPasswordFields, type NewPassword } from "./new_password_fields";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { useAction } from "./use_action";
import { useScreenFocus } from "./focus";
import { setupIsStale } from "./recovery_settings_page";
import { KIT_RECOVERY_TEXTS, RECOVERY_TEXTS, RESET_TEXTS, RESET_WORD } from "./texts";

export { KIT_RECOVERY_TEXTS };


const FINISHED = new Set(["completed", "finished", "cancelled", "rejected", "expired", "withdrawn"]);

/** A contacts request for the space that has not ended, as this device stored it. */
function pendingContactsRequest(): boolean {
  try {
    const raw = JSON.parse(globalThis.localStorage?.getItem(LOCAL_STORAGE.socialRecoveryPasswords) ?? "null") as { status?: unknown } | null;
    return !!raw && typeof raw === "object" && !FINISHED.has(String(raw.status ?? ""));
  } catch {
    return false;
  }
}

export function RecoveryChooserPage() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const [resetOpen, setResetOpen] = useState(false);
  const screen = useScreenFocus<HTMLElement>(status?.mode ?? null);
  if (!status?.known) return <Skeleton rows={3} />;
  if (status.mode === "combined") {
    return (
      <section ref={screen} tabIndex={-1} className="pw-page" aria-labelledby="pw-recover-title">
        <h1 id="pw-recover-title" className="pw-page__title">
          {RECOVERY_TEXTS.title}
        </h1>
        <p className="pw-step__lead">{RECOVERY_TEXTS.combined}</p>
        <List label={RECOVERY_TEXTS.ways}>
          <ListRow title={RECOVERY_TEXTS.useCodesKit} to="/recuperar-kit" chevron />
          <ListRow title={RECOVERY_TEXTS.askContacts} to="/recuperacion/pedir-ayuda" chevron />
        </List>
      </section>
    );
  }

  return (
    <section ref={screen} tabIndex={-1} className="pw-page" aria-labelledby="pw-recover-title">
      <h1 id="pw-recover-title" className="pw-page__title">
        {RECOVERY_TEXTS.title}
      </h1>
      <p className="pw-step__lead">{RECOVERY_TEXTS.separated}</p>
      {pendingContactsRequest() ? (
        <NoticeBox
          tone="info"
          icon="users"
          title={RECOVERY_TEXTS.pendingTitle}
          actions={
            <Link className="mv-btn mv-btn--secondary" to="/contrasenas/recuperar/contactos">
              {RECOVERY_TEXTS.pendingAction}
            </Link>
          }
        >
          {RECOVERY_TEXTS.pendingText}
        </NoticeBox>
      ) : null}
      <h2 className="pw-step__subtitle">{RECOVERY_TEXTS.ways}</h2>
      <List label={RECOVERY_TEXTS.ways}>
        <ListRow title={RECOVERY_TEXTS.withKit} subtitle={RECOVERY_TEXTS.withKitText} to="/contrasenas/recuperar/kit" chevron />
        <ContactsRow version={status.spaceKeysVersion} />
      </List>
      <Button variant="danger-secondary" onClick={() => setResetOpen(true)}>
        {RECOVERY_TEXTS.nothing}
      </Button>
      <ResetDialog open={resetOpen} onClose={() => setResetOpen(false)} />
    </section>
  );
}

/** The contacts way: open only when the space's own setup is there and seals its current root. */
function ContactsRow(props: { version: number | null }) {
  const space = useSpace();
  const [config, setConfig] = useState<Record<string, unknown> | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    space.spaceRecoveryConfig().then(
      (c) => live && setConfig(c as Record<string, unknown>),
      () => live && setConfig(null),
    );
    return () => {
      live = false;
    };
  }, [space]);
  const configured = !!config && config.state !== "none";
  if (configured && !setupIsStale(config, props.version)) {
    return <ListRow title={RECOVERY_TEXTS.withContacts} subtitle={RECOVERY_TEXTS.withContactsText} to="/contrasenas/recuperar/contactos" chevron />;
  }
  return <ListRow title={RECOVERY_TEXTS.withContacts} subtitle={config === undefined ? "…" : configured ? RECOVERY_TEXTS.contactsStale : RECOVERY_TEXTS.contactsNone} />;
}

/** The reset: the exact word and the codes password before everything of the space is erased. */
export function ResetDialog(props: { open: boolean; onClose: () => void }) {
  const space = useSpace();
  const navigate = useNavigate();
  const toast = useToast();
  const [word, setWord] = useState("");
  const [codesPassword, setCodesPassword] = useState("");
  const { busy, error, setError, run } = useAction();
  const ready = word.trim() === RESET_WORD && codesPassword !== "";
  const close = () => {
    if (busy) return;
    setWord("");
    setCodesPassword("");
    setError(null);
    props.onClose();
  };
  const submit = () => {
    if (!ready) return;
    void run(async () => {
      await space.resetSpace({ confirmation: RESET_WORD, codesPassword });
      setCodesPassword("");
      toast.show(RESET_TEXTS.done, { icon: "check" });
      props.onClose();
      navigate("/contrasenas/activar", { replace: true });
    });
  };
  return (
    <Dialog
      open={props.open}
      onClose={close}
      role="alertdialog"
      size="sm"
      title={RESET_TEXTS.title}
      description={RESET_TEXTS.text}
      closable={!busy}
      onSubmit={submit}
      footer={
        <>
          <Button variant="secondary" onClick={close} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="danger" disabled={!ready} loading={busy}>
            {RESET_TEXTS.confirm}
          </Button>
        </>
      }
    >
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      <TextField
        label={
          <>
            Escribe <strong>{RESET_WORD}</strong> para confirmar
          </>
        }
        autoComplete="off"
        spellCheck={false}
        data-autofocus=""
        value={word}
        onChange={(e) => setWord(e.target.value)}
      />
      <PasswordField label={RESET_TEXTS.codesPassword} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
    </Dialog>
  );
}

export function KitRecoveryPage() {
  const space = useSpace();
  const session = useSession();
  const [kitCode, setKitCode] = useState("");
  const [next, setNext] = useState<NewPassword>(EMPTY_NEW_PASSWORD);
  const [codesPassword, setCodesPassword] = useState("");
  const [theft, setTheft] = useState(false);
  const { busy, error, run } = useAction();
  const [newKit, setNewKit] = useState<string | null>(null);
  const [kitSaved, setKitSaved] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const screen = useScreenFocus<HTMLElement>(newKit === null ? "form" : kitSaved ? "saved" : "kit");

  if (newKit) {
    return (
      <section ref={screen} tabIndex={-1} className="pw-page">
        {kitSaved ? (
          <GoToPasswordsButton />
        ) : (
          <KitConfirmation title={KIT_RECOVERY_TEXTS.newKit} code={newKit} email={session.email ?? ""} onDone={() => setKitSaved(true)} />
        )}
      </section>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (refusesMismatch(next, setNext)) return;
    void run(async () => {
      const made = await space.recoverWithKit({ kitCode: kitCode.trim(), newPassword: next.password, codesPassword, suspectTheft: theft });
      setNext(EMPTY_NEW_PASSWORD);
      setCodesPassword("");
      setKitCode("");
      setNewKit(made.kitCode);
    }, KIT_RECOVERY_TEXTS.failed);
  };

  return (
    <section ref={screen} tabIndex={-1} className="pw-page" aria-labelledby="pw-kit-recovery-title">
      <h1 id="pw-kit-recovery-title" className="pw-page__title">
        {RECOVERY_TEXTS.withKit}
      </h1>
      <form className="pw-step__form" onSubmit={(e) => void submit(e)} noValidate>
        {error ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {error}
          </NoticeBox>
        ) : null}
        <TextField label={KIT_RECOVERY_TEXTS.code} mono autoComplete="off" spellCheck={false} value={kitCode} onChange={(e) => setKitCode(e.target.value.toUpperCase())} />
        <RecoveryPasswordFields value={next} onChange={setNext} codesPassword={codesPassword} onCodesPassword={setCodesPassword} theft={theft} onTheft={setTheft} />
        <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!kitCode.trim() || !next.password || !next.repeat || !codesPassword}>
          {RECOVERY_TEXTS.title}
        </Button>
      </form>
      <Button variant="ghost" onClick={() => setResetOpen(true)}>
        {KIT_RECOVERY_TEXTS.noKit}
      </Button>
      <ResetDialog open={resetOpen} onClose={() => setResetOpen(false)} />
    </section>
  );
}
