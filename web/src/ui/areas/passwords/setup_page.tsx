// "/contrasenas/activar": the space set up in either mode, its kit written down, and the optional
// quick unlock of this device.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Link, Navigate } from "react-router";

import { Badge, Button, Checkbox, NoticeBox, PasswordField, RadioCard, Stepper, TextField, useToast } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { useCapabilities, useClient, useSession } from "../../shell/providers";
import { KitConfirmation } from "./kit_confirmation";
import { EMPTY_NEW_PASSWORD, refusesMismatch, GoToPasswordsButton, NewPasswordFields, type NewPassword } from "./new_password_fields";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { useAction } from "./use_action";
import { useScreenFocus } from "./focus";
import { COMBINED_WARNING, SETUP_TEXTS, SPACE_TEXTS, desktopBiometricTexts, spaceErrorText } from "./texts";

type Mode = "separated" | "combined";
type Step = "mode" | "secret" | "kit" | "done";

const STEP_INDEX: Record<Step, number> = { mode: 0, secret: 1, kit: 2, done: 3 };

interface Account {
  regenerateRecoveryKit(password: string): Promise<{ recoveryKitCode: string; kitVersion: number }>;
}

export function SetupPage() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const session = useSession();
  const started = useRef(false);
  const lockedScreen = useScreenFocus<HTMLElement>();
  if (status?.configured && !started.current) return <Navigate to="/contrasenas" replace />;
  if (session.status !== "unlocked" && !started.current) {
    return (
      <section className="pw-page" ref={lockedScreen} tabIndex={-1}>
        <NoticeBox tone="warning" icon="lock" title={SETUP_TEXTS.codesLockedTitle}>
          {SETUP_TEXTS.codesLockedText}
        </NoticeBox>
        <Link className="mv-btn mv-btn--primary" to="/desbloquear" state={{ from: "/contrasenas/activar" }}>
          {SETUP_TEXTS.codesLockedTitle}
        </Link>
      </section>
    );
  }
  return <SetupWizard onStart={() => (started.current = true)} />;
}

function SetupWizard(props: { onStart: () => void }) {
  const space = useSpace();
  const session = useSession();
  // The space opening after the set-up (its first sync done elsewhere) shows the quick unlock too.
  useSpaceStatus(space);
  const combinedAllowed = space.flags().combinedMode;
  const [mode, setMode] = useState<Mode>("separated");
  const [step, setStep] = useState<Step>("mode");
  const [kitCode, setKitCode] = useState<string | null>(null);

  const steps = mode === "separated" ? SETUP_TEXTS.stepsSeparated : SETUP_TEXTS.stepsCombined;
  const email = session.email ?? "";
  const screen = useScreenFocus<HTMLElement>(step);

  return (
    <section ref={screen} tabIndex={-1} className="pw-page pw-setup" aria-labelledby="pw-setup-title">
      <h1 id="pw-setup-title" className="pw-page__title">
        {SETUP_TEXTS.title}
      </h1>
      <Stepper steps={[...steps]} current={STEP_INDEX[step]} label={SETUP_TEXTS.stepsLabel} />
      {step === "mode" ? (
        <ModeStep
          mode={mode}
          combinedAllowed={combinedAllowed}
          onMode={setMode}
          onNext={() => {
            props.onStart();
            setStep("secret");
          }}
        />
      ) : null}
      {step === "secret" && mode === "separated" ? (
        <SeparatedStep
          onDone={(code) => {
            setKitCode(code);
            setStep("kit");
          }}
        />
      ) : null}
      {step === "secret" && mode === "combined" ? (
        <CombinedStep
          onDone={(needsCodesKit) => setStep(needsCodesKit ? "kit" : "done")}
        />
      ) : null}
      {step === "kit" && mode === "separated" && kitCode ? <KitConfirmation code={kitCode} email={email} onDone={() => setStep("done")} /> : null}
      {step === "kit" && mode === "combined" ? (
        <CodesKitRenewal lead={SETUP_TEXTS.needsCodesKit} passwordLabel={SETUP_TEXTS.codesPassword} shown={SETUP_TEXTS.newCodesKitShown} onDone={() => setStep("done")} />
      ) : null}
      {step === "done" ? (
        <section className="pw-step">
          <h2 className="pw-step__title">{SETUP_TEXTS.done}</h2>
          {mode === "separated" && space.unlocked ? <QuickUnlockOffer /> : null}
          <GoToPasswordsButton />
        </section>
      ) : null}
    </section>
  );
}

function ModeStep(props: { mode: Mode; combinedAllowed: boolean; onMode: (m: Mode) => void; onNext: () => void }) {
  return (
    <form
      className="pw-step"
      onSubmit={(e) => {
        e.preventDefault();
        props.onNext();
      }}
    >
      <p className="pw-step__lead">{SETUP_TEXTS.lead}</p>
      <div role="radiogroup" aria-label={SETUP_TEXTS.lead} className="pw-step__choices">
        <RadioCard
          name="pw-mode"
          value="separated"
          checked={props.mode === "separated"}
          onChange={() => props.onMode("separated")}
          title={
            <>
              {SETUP_TEXTS.separated} <Badge tone="accent">{SETUP_TEXTS.recommended}</Badge>
            </>
          }
          description={SETUP_TEXTS.separatedText}
        />
        {props.combinedAllowed ? (
          <RadioCard
            name="pw-mode"
            value="combined"
            checked={props.mode === "combined"}
            onChange={() => props.onMode("combined")}
            title={SETUP_TEXTS.combined}
            description={SETUP_TEXTS.combinedText}
          />
        ) : null}
      </div>
      <Button type="submit" variant="primary" size="lg" block>
        Continuar
      </Button>
    </form>
  );
}

function SeparatedStep(props: { onDone: (kitCode: string) => void }) {
  const space = useSpace();
  const [next, setNext] = useState<NewPassword>(EMPTY_NEW_PASSWORD);
  const [codesPassword, setCodesPassword] = useState("");
  const { busy, error, run } = useAction();

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (refusesMismatch(next, setNext)) return;
    void run(async () => {
      const made = await space.setupSeparated({ password: next.password, codesPassword });
      setNext(EMPTY_NEW_PASSWORD);
      setCodesPassword("");
      props.onDone(made.kitCode);
    });
  };

  return (
    <form className="pw-step pw-step__form" onSubmit={(e) => void submit(e)} noValidate>
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      <NewPasswordFields label={SETUP_TEXTS.password} value={next} onChange={setNext} />
      <PasswordField label={SETUP_TEXTS.codesPassword} hint={SETUP_TEXTS.codesPasswordHint} value={codesPassword} onChange={(e) => setCodesPassword(e.target.value)} />
      <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!next.password || !next.repeat || !codesPassword}>
        {SETUP_TEXTS.title}
      </Button>
    </form>
  );
}

function CombinedStep(props: { onDone: (needsCodesKit: boolean) => void }) {
  const space = useSpace();
  const [accepted, setAccepted] = useState(false);
  const [kit, setKit] = useState("");
  const [fresh, setFresh] = useState(false);
  const { busy, error, run } = useAction();

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!accepted) return;
    void run(async () => {
      const code = kit.trim();
      const made = await space.setupCombined({ warningAccepted: true, ...(code !== "" && !fresh ? { codesKitCode: code } : {}) });
      setKit("");
      props.onDone(made.needsCodesKit);
    });
  };

  return (
    <form className="pw-step pw-step__form" onSubmit={(e) => void submit(e)} noValidate>
      <NoticeBox tone="warning" icon="alert-triangle" title={SETUP_TEXTS.warningTitle}>
        {COMBINED_WARNING}
      </NoticeBox>
      <Checkbox label={SPACE_TEXTS.combinedAccept} checked={accepted} onChange={setAccepted} />
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      <TextField
        label={SETUP_TEXTS.codesKit}
        hint={SETUP_TEXTS.codesKitHint}
        mono
        autoComplete="off"
        spellCheck={false}
        value={kit}
        disabled={fresh}
        onChange={(e) => setKit(e.target.value.toUpperCase())}
      />
      <Checkbox label={SETUP_TEXTS.newCodesKit} checked={fresh} onChange={setFresh} />
      <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!accepted}>
        {SETUP_TEXTS.title}
      </Button>
    </form>
  );
}

/** A new codes kit made with the codes password and written over the space, shown once. */
export function CodesKitRenewal(props: { lead: string; passwordLabel: string; shown: string; onDone: () => void }) {
  const client = useClient();
  const space = useSpace();
  const session = useSession();
  const [password, setPassword] = useState("");
  const [code, setCode] = useState<string | null>(null);
  const [uncovered, setUncovered] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  const screen = useScreenFocus<HTMLElement>(code === null ? "password" : "kit");
  if (code) {
    return (
      <section ref={screen} tabIndex={-1} className="pw-step">
        {uncovered ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {uncovered}
          </NoticeBox>
        ) : (
          <p className="pw-step__lead">{props.shown}</p>
        )}
        <KitPanel code={code} email={session.email ?? ""} variant="codes" />
        <Button variant="primary" size="lg" block onClick={props.onDone}>
          {SETUP_TEXTS.savedKit}
        </Button>
      </section>
    );
  }
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!password) return;
    void run(async () => {
      // A space whose first sync did not go through opens from the codes first: the new kit must cover it.
      if (!space.unlocked && space.currentMode() === "combined") await space.unlockFromCodes();
      const { recoveryKitCode } = await (client.account as unknown as Account).regenerateRecoveryKit(password);
      setPassword("");
      // From here the account takes only this kit: it is shown whatever the cover does.
      await space.coverWithCodesKit(recoveryKitCode).then(
        () => setUncovered(null),
        () => setUncovered(SETUP_TEXTS.newCodesKitUncovered),
      );
      setCode(recoveryKitCode);
    }, SETUP_TEXTS.newCodesKitFailed);
  };
  return (
    <section ref={screen} tabIndex={-1} className="pw-step">
      <form className="pw-step__form" onSubmit={(e) => void submit(e)} noValidate>
        <p className="pw-step__lead">{props.lead}</p>
        {error ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {error}
          </NoticeBox>
        ) : null}
        <PasswordField label={props.passwordLabel} value={password} onChange={(e) => setPassword(e.target.value)} />
        <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!password}>
          {SETUP_TEXTS.newCodesKit}
        </Button>
      </form>
    </section>
  );
}

/** Biometric unlock where this device has it, a passkey where the browser has them. */
function QuickUnlockOffer() {
  const client = useClient();
  const space = useSpace();
  const toast = useToast();
  const caps = useCapabilities();
  const [biometric, setBiometric] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void client.session.isBiometricAvailable().then(
      (ok) => live && setBiometric(ok === true && caps.biometricLabel !== null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client, caps.biometricLabel]);
  if (!biometric && !caps.passkey) return null;
  const label = caps.biometricLabel;
  const run = async (task: () => Promise<string>) => {
    setBusy(true);
    setError(null);
    try {
      toast.show(await task(), { icon: "check" });
    } catch (e) {
      const code = (e as { code?: unknown } | null)?.code;
      if (code === "BIOMETRIC_UNAVAILABLE" && label) setError(desktopBiometricTexts(label).unavailable);
      else if (code === "BIOMETRIC_CANCELLED" && label) setError(desktopBiometricTexts(label).cancelled);
      else setError(spaceErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="pw-step__quick" aria-labelledby="pw-quick-title">
      <h3 id="pw-quick-title" className="pw-step__subtitle">
        {SETUP_TEXTS.quickTitle}
      </h3>
      <p className="pw-step__lead">{SETUP_TEXTS.quickText}</p>
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      {biometric && label ? (
        <Button variant="secondary" disabled={busy} onClick={() => void run(async () => (await space.enableBiometric(), `${label} activado para Contraseñas`))}>
          {`Activar ${label}`}
        </Button>
      ) : null}
      {caps.passkey ? (
        <Button
          variant="secondary"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              const listed = await (client.account as unknown as { listPasskeys(): Promise<unknown[]> }).listPasskeys().catch(() => []);
              const ids = listed.map((p) => (p as { credentialId?: unknown }).credentialId).filter((id): id is string => typeof id === "string");
              await space.addPasskey(ids);
              return SETUP_TEXTS.passkeyReady;
            })
          }
        >
          {SETUP_TEXTS.addPasskey}
        </Button>
      ) : null}
    </section>
  );
}
