// Getting back into the space without its password: the chooser, the kit recovery and the reset.
import { useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { Button, Checkbox, Dialog, List, ListRow, NoticeBox, PasswordField, Skeleton, TextField, useToast } from "../../kit";
import { useSession } from "../../shell/providers";
import { KitConfirmation } from "./kit_confirmation";
import { EMPTY_NEW_PASSWORD, NewPasswordFields, type NewPassword } from "./new_password_fields";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { setSpacePrefs } from "./space_prefs";
import { useAction } from "./use_action";
import { useScreenFocus } from "./focus";
import { RECOVERY_TEXTS, RESET_TEXTS, RESET_WORD, SETUP_TEXTS } from "./texts";

export const KIT_RECOVERY_TEXTS = {
  code: "Código del kit de Contraseñas",
  newPassword: "Nueva segunda contraseña maestra",
  theft: "Creo que alguien la conoce",
  theftText: "Cambiamos también la llave de Contraseñas: tus passkeys y biometría de Contraseñas dejarán de servir y tendrás que activarlas otra vez.",
  failed: "No pudimos recuperar Contraseñas con ese kit.",
  newKit: "Tu kit nuevo",
  noKit: "No tengo mi kit",
} as const;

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
  // No configuration of contacts for the space can exist on this device yet.
  const contactsNote = RECOVERY_TEXTS.contactsNone;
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
        <ListRow title={RECOVERY_TEXTS.withContacts} subtitle={contactsNote} />
      </List>
      <Button variant="danger-secondary" onClick={() => setResetOpen(true)}>
        {RECOVERY_TEXTS.nothing}
      </Button>
      <ResetDialog open={resetOpen} onClose={() => setResetOpen(false)} />
    </section>
  );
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
  const navigate = useNavigate();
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
          <Button
            variant="primary"
            size="lg"
            onClick={() => {
              setSpacePrefs({ lastSpace: "passwords" });
              navigate("/contrasenas", { replace: true });
            }}
          >
            {SETUP_TEXTS.goToPasswords}
          </Button>
        ) : (
          <KitConfirmation title={KIT_RECOVERY_TEXTS.newKit} code={newKit} email={session.email ?? ""} onDone={() => setKitSaved(true)} />
        )}
      </section>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (next.password !== next.repeat) {
      setNext({ ...next, mismatch: true });
      return;
    }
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
        <NewPasswordFields label={KIT_RECOVERY_TEXTS.newPassword} value={next} onChange={setNext} />
        <PasswordField label={SETUP_TEXTS.codesPassword} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
        <Checkbox label={KIT_RECOVERY_TEXTS.theft} hint={KIT_RECOVERY_TEXTS.theftText} checked={theft} onChange={setTheft} />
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
