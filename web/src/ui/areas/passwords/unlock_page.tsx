// The passwords unlock screen: its own master password (with the pause after failures), the quick
// unlocks of this device, and in combined mode the opening through the codes unlock.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Link, Navigate, useLocation, useNavigate } from "react-router";

import type { SpaceStatus } from "../../../sdk/passwords/space";
import { usePasswordPause } from "../../countdown";
import { errorCode } from "../../errors";
import { Banner, Button, LogoMark, NoticeBox, PasswordField, Spinner } from "../../kit";
import { countdownClock } from "../../shell/format";
import { isUnder, placeOf } from "../../shell/paths";
import { useCapabilities, useClientKind, useSession } from "../../shell/providers";
import { useScreenFocus } from "./focus";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { setSpacePrefs } from "./space_prefs";
import { MIGRATION_TEXTS, SPACE_TEXTS, UNLOCK_TEXTS, desktopBiometricTexts, spaceErrorText } from "./texts";

const SILENT = new Set(["PASSKEY_CANCELLED", "BIOMETRIC_UNAVAILABLE", "BIOMETRIC_CANCELLED"]);

/** Where an unlock returns to: a place inside the passwords area, else its start. */
export function returnInsidePasswords(from: unknown): string {
  if (typeof from !== "string" || from.startsWith("//")) return "/contrasenas";
  const path = from.split(/[?#]/, 1)[0]!;
  if (!isUnder(path, "/contrasenas") || path === "/contrasenas/desbloquear") return "/contrasenas";
  return from;
}

/** The text of a failed unlock; null for the failures that say nothing. */
export function unlockFailureText(error: unknown, desktopLabel: string | null = null): string | null {
  const code = errorCode(error);
  if (SILENT.has(code)) return null;
  if (code === "LOCKED") return UNLOCK_TEXTS.daysPassed;
  if (code === "BIOMETRIC_FAILED" && desktopLabel !== null) return desktopBiometricTexts(desktopLabel).failed;
  return spaceErrorText(error, UNLOCK_TEXTS.failed);
}

export function MigrationBanner(props: { status: SpaceStatus | null }) {
  const m = props.status?.migration;
  if (!m || m.byThisDevice) return null;
  const title = m.kind === "merge" ? MIGRATION_TEXTS.merge(m.startedBy) : MIGRATION_TEXTS.split(m.startedBy);
  return <Banner tone="warning" icon="info" title={title} />;
}

/** The route "/contrasenas/desbloquear": moves on once the space is open. */
export function SpaceUnlockPage() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  const from = (useLocation().state as { from?: unknown } | null)?.from;
  if (space.unlocked) return <Navigate to={returnInsidePasswords(from)} replace />;
  if (status?.known && !status.configured) return <Navigate to="/contrasenas/activar" replace />;
  return <SpaceUnlockScreen />;
}

export function SpaceUnlockScreen() {
  const space = useSpace();
  const session = useSession();
  const [status, reloadStatus] = useSpaceStatus(space);
  const navigate = useNavigate();
  const location = useLocation();
  const desktop = useClientKind() === "desktop";
  const biometricLabel = useCapabilities().biometricLabel;
  const field = useRef<HTMLInputElement>(null);
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [failures, setFailures] = useState(0);
  const [modeChanged, setModeChanged] = useState(false);
  const autoRan = useRef(false);
  const screen = useScreenFocus<HTMLElement>();
  const [pauseMs, refreshPause] = usePasswordPause(useCallback(() => space.status().retryAfterMs, [space]));

  useEffect(() => space.events.on("space.modeChanged", () => setModeChanged(true)), [space]);

  const onThisRoute = location.pathname === "/contrasenas/desbloquear";
  const from = (location.state as { from?: unknown } | null)?.from;
  const succeeded = useCallback(() => {
    setSpacePrefs({ lastSpace: "passwords" });
    // In place, the gate shows the page once the space is open; on its own route, back to where it came from.
    if (onThisRoute) navigate(returnInsidePasswords(from), { replace: true });
  }, [navigate, onThisRoute, from]);

  const attempt = useCallback(
    async (run: () => Promise<void>) => {
      setBusy(true);
      setError(null);
      try {
        await run();
        succeeded();
      } catch (e) {
        setError(unlockFailureText(e, desktop ? biometricLabel : null));
        setFailures((n) => n + 1);
        reloadStatus();
        refreshPause();
      } finally {
        setBusy(false);
      }
    },
    [succeeded, desktop, biometricLabel, reloadStatus, refreshPause],
  );

  // After a failed attempt, a silent one too (a cancelled prompt), the field is back for the next
  // try; focused once it is enabled again, since a disabled field drops the focus.
  useEffect(() => {
    if (!busy && failures > 0) field.current?.focus();
  }, [busy, failures]);

  const combined = status?.mode === "combined";
  const codesOpen = session.status === "unlocked";
  const offerBiometric = !combined && status?.methods.biometric === true;
  const offerPasskey = !combined && status?.methods.passkey === true;

  // Each visit opens by itself once: the biometric prompt, or in combined mode the codes keys.
  useEffect(() => {
    if (autoRan.current || !status?.known || !status.configured || status.opening) return;
    if (combined && codesOpen) {
      autoRan.current = true;
      void attempt(() => space.unlockFromCodes());
    } else if (offerBiometric && !modeChanged) {
      autoRan.current = true;
      void attempt(() => space.unlockWithBiometric());
    } else if (!combined) {
      autoRan.current = true;
      field.current?.focus();
    }
  }, [status, combined, codesOpen, offerBiometric, modeChanged, attempt, space]);

  if (status?.opening) {
    return (
      <section className="pw-gate" aria-busy="true">
        <p className="pw-gate__status" role="status">
          <Spinner size={18} /> {SPACE_TEXTS.opening}
        </p>
      </section>
    );
  }

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy || pauseMs > 0) return;
    const given = password;
    setPassword("");
    void attempt(() => space.unlockWithPassword(given));
  };

  const paused = pauseMs > 0;
  const here = placeOf(location);

  return (
    <section ref={screen} tabIndex={-1} className="pw-gate" aria-labelledby="pw-unlock-title">
      <div className="pw-gate__card">
        <LogoMark size={40} />
        <div className="pw-gate__head">
          <h1 id="pw-unlock-title" className="pw-gate__title">
            {UNLOCK_TEXTS.title}
          </h1>
          <p className="pw-gate__lead">{combined ? UNLOCK_TEXTS.combined : UNLOCK_TEXTS.lead}</p>
        </div>
        {modeChanged ? <Banner tone="info" icon="info" title={UNLOCK_TEXTS.modeChanged} /> : null}
        <MigrationBanner status={status} />
        {error ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {error}
          </NoticeBox>
        ) : null}
        {combined ? (
          codesOpen ? (
            <Button variant="primary" size="lg" block loading={busy} onClick={() => void attempt(() => space.unlockFromCodes())}>
              {UNLOCK_TEXTS.open}
            </Button>
          ) : (
            <Button variant="primary" size="lg" block onClick={() => navigate("/desbloquear", { state: { from: here, chooser: "passwords" } })}>
              {UNLOCK_TEXTS.unlockMorvalen}
            </Button>
          )
        ) : (
          <>
            {offerBiometric || offerPasskey ? (
              <div className="pw-gate__quick">
                {offerBiometric ? (
                  <Button variant="secondary" block icon="face-id" disabled={busy} onClick={() => void attempt(() => space.unlockWithBiometric())}>
                    {biometricLabel ? `Usar ${biometricLabel}` : UNLOCK_TEXTS.biometric}
                  </Button>
                ) : null}
                {offerPasskey ? (
                  <Button variant="secondary" block icon="key" disabled={busy} onClick={() => void attempt(() => space.unlockWithPasskey())}>
                    {UNLOCK_TEXTS.passkey}
                  </Button>
                ) : null}
                <p className="pw-gate__or">{UNLOCK_TEXTS.or}</p>
              </div>
            ) : null}
            <form className="pw-gate__form" onSubmit={submit} noValidate>
              <PasswordField
                ref={field}
                label={UNLOCK_TEXTS.field}
                value={password}
                disabled={paused || busy}
                onChange={(e) => setPassword(e.target.value)}
              />
              {paused ? (
                <p className="pw-gate__pause" role="status">
                  {`${UNLOCK_TEXTS.pauseBefore}${countdownClock(pauseMs / 1000)}${UNLOCK_TEXTS.pauseAfter}`}
                </p>
              ) : null}
              <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={!password || paused}>
                {UNLOCK_TEXTS.unlock}
              </Button>
            </form>
            <Link className="pw-gate__link" to="/contrasenas/recuperar">
              {UNLOCK_TEXTS.forgot}
            </Link>
            <Button
              variant="ghost"
              onClick={() => {
                setSpacePrefs({ lastSpace: "codes" });
                navigate("/codigos");
              }}
            >
              {UNLOCK_TEXTS.toCodes}
            </Button>
          </>
        )}
      </div>
    </section>
  );
}
