// "/contrasenas/separar" and "/contrasenas/unir": the space given its own master password, or joined to
// the codes one; a change stopped half-way is continued or cancelled from here.
import { useCallback, useEffect, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { Button, Checkbox, NoticeBox, PasswordField, RadioCard, Spinner, TextField } from "../../kit";
import { useSession } from "../../shell/providers";
import { KitConfirmation } from "./kit_confirmation";
import { EMPTY_NEW_PASSWORD, refusesMismatch, GoToPasswordsButton, NewPasswordFields, type NewPassword } from "./new_password_fields";
import { KIT_RECOVERY_TEXTS } from "./recovery_pages";
import { CodesKitRenewal } from "./setup_page";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { MigrationBanner } from "./unlock_page";
import { useScreenFocus } from "./focus";
import { COMBINED_WARNING, MERGE_TEXTS, MIGRATION_TEXTS, SETUP_TEXTS, SPACE_TEXTS, SPLIT_TEXTS, UNLOCK_TEXTS, spaceErrorText } from "./texts";

type Kind = "split" | "merge";
/** Where a mode change of this window stands: running, failed (`stopped` when it left a change to go on with), or its last steps. */
type Run =
  | { phase: "running" }
  | { phase: "failed"; error: string; stopped: boolean }
  | { phase: "kit"; kitCode: string }
  | { phase: "codes-kit" }
  | { phase: "done" };

// Held beside the space, not in the page: the commit relocks the space into its new mode, so the gate
// unmounts the page that started the change and mounts a fresh one once the space is open again.
const runs = new WeakMap<PasswordsSpace, Map<Kind, Run>>();
const watchers = new Set<() => void>();

function runOf(space: PasswordsSpace, kind: Kind): Run | null {
  return runs.get(space)?.get(kind) ?? null;
}

function hold(space: PasswordsSpace, kind: Kind, run: Run | null): void {
  let held = runs.get(space);
  if (!held) {
    const kept = (held = new Map());
    runs.set(space, kept);
    // A kit not yet confirmed is a secret in memory: any lock but the one into the new mode takes it away.
    space.events.on<{ reason?: string }>("space.locked", (e) => {
      if (e?.reason === "mode-changed") return;
      for (const [k, r] of kept) if (r.phase === "kit") kept.delete(k);
      for (const watch of watchers) watch();
    });
  }
  if (run) held.set(kind, run);
  else held.delete(kind);
  for (const watch of watchers) watch();
}

function watch(onChange: () => void): () => void {
  watchers.add(onChange);
  return () => watchers.delete(onChange);
}

/** The change of `kind` on this space, and how to start one: one at a time, its outcome kept across remounts. */
function useModeChange(space: PasswordsSpace, kind: Kind) {
  const run = useSyncExternalStore(watch, () => runOf(space, kind));
  const start = async (task: () => Promise<Run | null>, after?: () => void) => {
    if (runOf(space, kind)?.phase === "running") return;
    hold(space, kind, { phase: "running" });
    try {
      hold(space, kind, await task());
    } catch (e) {
      // A failure after the start leaves a journal: the page then offers to continue or cancel.
      hold(space, kind, { phase: "failed", error: spaceErrorText(e), stopped: space.pendingMigration()?.kind === kind });
    }
    after?.();
  };
  // A failure's text belongs to the visit that saw it; the gate hiding the page while the app takes the
  // change up, or shows its kit, does not end the visit.
  useEffect(
    () => () => {
      if (runOf(space, kind)?.phase === "failed" && !space.modeChangeRunning() && !space.unseenKit()) hold(space, kind, null);
    },
    [space, kind],
  );
  const forget = useCallback(() => hold(space, kind, null), [space, kind]);
  // A change the service already holds is taken up by the cancel: its end is shown as a resume's would be.
  const cancel = (input: { spacePassword?: string }, finished: (made: Awaited<ReturnType<PasswordsSpace["cancelMigration"]>>) => Run | null, after: () => void) =>
    void start(async () => {
      const made = finished(await space.cancelMigration(input));
      return made ?? (space.currentMode() === (kind === "split" ? "separated" : "combined") ? { phase: "done" } : null);
    }, after);
  return { run, start, cancel, forget, busy: run?.phase === "running", set: (next: Run | null) => hold(space, kind, next) };
}

function Page(props: { title: string; phase: string; children: ReactNode }) {
  const screen = useScreenFocus<HTMLElement>(props.phase);
  return (
    <section ref={screen} tabIndex={-1} className="pw-page" aria-labelledby="pw-mode-title">
      <h1 id="pw-mode-title" className="pw-page__title">
        {props.title}
      </h1>
      {props.children}
    </section>
  );
}

/** The end of a change: forgotten once left, so a later visit starts over. */
function Done(props: { title: string; onLeave: () => void }) {
  const { onLeave } = props;
  useEffect(() => onLeave, [onLeave]);
  return (
    <section className="pw-step">
      <h2 className="pw-step__title">{props.title}</h2>
      <GoToPasswordsButton />
    </section>
  );
}

function Progress(props: { text: string }) {
  return (
    <p className="pw-step__lead" role="status">
      <Spinner /> {props.text}
    </p>
  );
}

/** A change of this device left half-way: go on with it or, while the service has not taken it, undo it. */
function Pending(props: {
  title: string;
  text: string;
  busy: boolean;
  error: string | null;
  children?: ReactNode;
  canContinue: boolean;
  onContinue: () => void;
  onCancel: (() => void) | null;
  canCancel?: boolean;
}) {
  return (
    <form
      className="pw-step__form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (props.canContinue) props.onContinue();
      }}
    >
      <NoticeBox tone="warning" icon="alert-triangle" title={props.title}>
        {props.text}
      </NoticeBox>
      {props.error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {props.error}
        </NoticeBox>
      ) : null}
      {props.children}
      <Button type="submit" variant="primary" size="lg" block loading={props.busy} disabled={!props.canContinue}>
        {MIGRATION_TEXTS.continue}
      </Button>
      {props.onCancel ? (
        <Button variant="secondary" block disabled={props.busy || props.canCancel === false} onClick={props.onCancel}>
          {MIGRATION_TEXTS.cancel}
        </Button>
      ) : null}
    </form>
  );
}

export function SplitPage() {
  const space = useSpace();
  const session = useSession();
  const [status, reread] = useSpaceStatus(space);
  const { run, start, cancel, forget, busy, set } = useModeChange(space, "split");
  const [understood, setUnderstood] = useState(false);
  const [next, setNext] = useState<NewPassword>(EMPTY_NEW_PASSWORD);
  const [codesPassword, setCodesPassword] = useState("");
  const [identity, setIdentity] = useState(false);
  const [again, setAgain] = useState("");
  const failed = run?.phase === "failed" ? run : null;

  const finished = (made: { kitCode: string } | { needsCodesKit: boolean } | null): Run | null => {
    setNext(EMPTY_NEW_PASSWORD);
    setCodesPassword("");
    setAgain("");
    return made && "kitCode" in made ? { phase: "kit", kitCode: made.kitCode } : null;
  };

  if (run?.phase === "kit") {
    return (
      <Page title={SPLIT_TEXTS.title} phase="kit">
        <KitConfirmation code={run.kitCode} email={session.email ?? ""} onDone={() => set({ phase: "done" })} />
      </Page>
    );
  }
  if (run?.phase === "done") {
    return (
      <Page title={SPLIT_TEXTS.title} phase="done">
        <Done title={SPLIT_TEXTS.done} onLeave={forget} />
      </Page>
    );
  }
  if (busy) {
    return (
      <Page title={SPLIT_TEXTS.title} phase="running">
        <Progress text={SPLIT_TEXTS.progress} />
      </Page>
    );
  }
  const pending = space.pendingMigration();
  if (pending?.kind === "split") {
    // The service took the split though its answer was lost: nothing to undo, only its kit to show.
    const committed = pending.step === "committed";
    return (
      <Page title={SPLIT_TEXTS.title} phase="pending">
        <Pending
          title={SPLIT_TEXTS.pending}
          text={committed ? SPLIT_TEXTS.committed : failed?.stopped ? SPLIT_TEXTS.stopped : SPLIT_TEXTS.again}
          busy={busy}
          error={failed && !failed.stopped ? failed.error : null}
          canContinue={committed || again !== ""}
          onContinue={() => void start(async () => finished(await space.resumeMigration(committed ? {} : { newPassword: again })), reread)}
          onCancel={committed ? null : () => cancel({}, finished, reread)}
        >
          {committed ? null : <PasswordField label={UNLOCK_TEXTS.field} autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />}
        </Pending>
      </Page>
    );
  }
  if (session.status !== "unlocked") {
    return (
      <Page title={SPLIT_TEXTS.title} phase="codes-locked">
        <NoticeBox tone="warning" icon="lock">
          {SPLIT_TEXTS.codesLocked}
        </NoticeBox>
      </Page>
    );
  }
  if (status?.mode === "separated") {
    // This visit's split stopped, and the app then found it in and took it up.
    if (failed) {
      return (
        <Page title={SPLIT_TEXTS.title} phase="done">
          <Done title={SPLIT_TEXTS.done} onLeave={forget} />
        </Page>
      );
    }
    return (
      <Page title={SPLIT_TEXTS.title} phase="nothing">
        <p className="pw-step__lead">{SPLIT_TEXTS.nothing}</p>
      </Page>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!understood) return;
    if (refusesMismatch(next, setNext)) return;
    void start(async () => finished(await space.split({ newPassword: next.password, codesPassword, rotateIdentity: identity })), reread);
  };
  return (
    <Page title={SPLIT_TEXTS.title} phase="form">
      <MigrationBanner status={status} />
      <p className="pw-step__lead">{SPLIT_TEXTS.lead}</p>
      <form className="pw-step__form" onSubmit={submit} noValidate>
        <NoticeBox tone="info" icon="info">
          {SPLIT_TEXTS.warning}
        </NoticeBox>
        <Checkbox label={SPLIT_TEXTS.understood} checked={understood} onChange={setUnderstood} />
        {failed ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {failed.error}
          </NoticeBox>
        ) : null}
        <NewPasswordFields label={KIT_RECOVERY_TEXTS.newPassword} value={next} onChange={setNext} />
        <PasswordField label={SETUP_TEXTS.codesPassword} hint={SPLIT_TEXTS.codesPasswordHint} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
        <Checkbox label={SPLIT_TEXTS.identity} hint={SPLIT_TEXTS.identityHint} checked={identity} onChange={setIdentity} />
        <Button type="submit" variant="primary" size="lg" block disabled={!understood || !next.password || !next.repeat || !codesPassword}>
          {SPLIT_TEXTS.title}
        </Button>
      </form>
    </Page>
  );
}

export function MergePage() {
  const space = useSpace();
  const session = useSession();
  const [status, reread] = useSpaceStatus(space);
  const { run, start, cancel, forget, busy, set } = useModeChange(space, "merge");
  const [keep, setKeep] = useState<"codes" | "passwords">("codes");
  const [accepted, setAccepted] = useState(false);
  const [codesPassword, setCodesPassword] = useState("");
  const [spacePassword, setSpacePassword] = useState("");
  const [codesKit, setCodesKit] = useState("");
  const failed = run?.phase === "failed" ? run : null;

  const finished = (made: { kitCode: string } | { needsCodesKit: boolean } | null): Run | null => {
    setCodesPassword("");
    setSpacePassword("");
    setCodesKit("");
    if (!made || !("needsCodesKit" in made)) return null;
    return made.needsCodesKit ? { phase: "codes-kit" } : { phase: "done" };
  };

  if (run?.phase === "codes-kit") {
    return (
      <Page title={MERGE_TEXTS.title} phase="kit">
        <CodesKitRenewal lead={SETUP_TEXTS.needsCodesKit} passwordLabel={MERGE_TEXTS.keptPassword} shown={MERGE_TEXTS.newKitShown} onDone={() => set({ phase: "done" })} />
      </Page>
    );
  }
  if (run?.phase === "done") {
    return (
      <Page title={MERGE_TEXTS.title} phase="done">
        <Done title={MERGE_TEXTS.done} onLeave={forget} />
      </Page>
    );
  }
  if (busy) {
    return (
      <Page title={MERGE_TEXTS.title} phase="running">
        <Progress text={MERGE_TEXTS.progress} />
      </Page>
    );
  }
  const pending = space.pendingMigration();
  if (pending?.kind === "merge") {
    const committed = pending.step === "committed";
    // Whether the codes password already became the second one is asked of the service, with both passwords.
    const asksBoth = pending.keep === "passwords" && pending.step === "started";
    const text = committed
      ? MERGE_TEXTS.committed
      : asksBoth
        ? MERGE_TEXTS.againBoth
        : failed?.stopped
          ? MERGE_TEXTS.stopped
          : pending.step === "password-changed"
            ? MERGE_TEXTS.pendingChanged
            : MERGE_TEXTS.pendingText;
    const kit = codesKit.trim();
    return (
      <Page title={MERGE_TEXTS.title} phase="pending">
        <Pending
          title={MERGE_TEXTS.pending}
          text={text}
          busy={busy}
          error={failed && !failed.stopped ? failed.error : null}
          canContinue={!asksBoth || (codesPassword !== "" && spacePassword !== "")}
          onContinue={() =>
            void start(async () => finished(await space.resumeMigration({ ...(kit ? { codesKitCode: kit } : {}), ...(asksBoth ? { codesPassword, spacePassword } : {}) })), reread)
          }
          onCancel={committed ? null : () => cancel(asksBoth ? { spacePassword } : {}, finished, reread)}
          canCancel={!asksBoth || spacePassword !== ""}
        >
          {asksBoth ? (
            <>
              <PasswordField label={SETUP_TEXTS.codesPassword} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
              <PasswordField label={UNLOCK_TEXTS.field} value={spacePassword} onChange={(e) => setSpacePassword(e.target.value)} />
            </>
          ) : null}
          <TextField label={MERGE_TEXTS.codesKit} hint={MERGE_TEXTS.codesKitHint} mono autoComplete="off" spellCheck={false} value={codesKit} onChange={(e) => setCodesKit(e.target.value.toUpperCase())} />
        </Pending>
      </Page>
    );
  }
  if (session.status !== "unlocked" || !space.unlocked) {
    return (
      <Page title={MERGE_TEXTS.title} phase="locked">
        <NoticeBox tone="warning" icon="lock">
          {MERGE_TEXTS.bothUnlocked}
        </NoticeBox>
      </Page>
    );
  }
  if (status?.mode === "combined") {
    return (
      <Page title={MERGE_TEXTS.title} phase="nothing">
        <NoticeBox tone="info" icon="check" title={MERGE_TEXTS.already}>
          {MERGE_TEXTS.nothing}
        </NoticeBox>
      </Page>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!accepted) return;
    const kit = codesKit.trim();
    void start(async () => finished(await space.merge({ warningAccepted: true, codesPassword, spacePassword, keep, ...(kit ? { codesKitCode: kit } : {}) })), reread);
  };
  return (
    <Page title={MERGE_TEXTS.title} phase="form">
      <MigrationBanner status={status} />
      <form className="pw-step__form" onSubmit={submit} noValidate>
        <div role="radiogroup" aria-label={MERGE_TEXTS.keep} className="pw-step__choices">
          <p className="pw-step__lead">{MERGE_TEXTS.keep}</p>
          <RadioCard name="pw-keep" value="codes" checked={keep === "codes"} onChange={() => setKeep("codes")} title={MERGE_TEXTS.keepCodes} description={MERGE_TEXTS.keepCodesText} />
          <RadioCard name="pw-keep" value="passwords" checked={keep === "passwords"} onChange={() => setKeep("passwords")} title={MERGE_TEXTS.keepPasswords} description={MERGE_TEXTS.keepPasswordsText} />
        </div>
        <NoticeBox tone="warning" icon="alert-triangle" title={SETUP_TEXTS.warningTitle}>
          {COMBINED_WARNING}
        </NoticeBox>
        <Checkbox label={SPACE_TEXTS.combinedAccept} checked={accepted} onChange={setAccepted} />
        {failed ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {failed.error}
          </NoticeBox>
        ) : null}
        <PasswordField label={SETUP_TEXTS.codesPassword} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
        <PasswordField label={UNLOCK_TEXTS.field} value={spacePassword} onChange={(e) => setSpacePassword(e.target.value)} />
        <TextField label={MERGE_TEXTS.codesKit} hint={MERGE_TEXTS.codesKitHint} mono autoComplete="off" spellCheck={false} value={codesKit} onChange={(e) => setCodesKit(e.target.value.toUpperCase())} />
        <Button type="submit" variant="primary" size="lg" block disabled={!accepted || !codesPassword || !spacePassword}>
          {MERGE_TEXTS.title}
        </Button>
      </form>
    </Page>
  );
}
