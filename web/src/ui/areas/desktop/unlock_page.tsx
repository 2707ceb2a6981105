// The lock screen: the master password with its attempts and pause, the biometric unlock where the
// device has one, and the way out (another device, signing out of this computer).
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { useLocation, useNavigate } from "react-router";

import { warmPasswordHasher } from "../../../sdk/crypto";
import { UnlockFromDeviceCard, useUnlockFromDevice } from "../../approvals/unlock_from_device";
import { usePasswordPause } from "../../countdown";
import { Button, Checkbox, Icon, LogoMark, NoticeBox, PasswordField, useToast } from "../../kit";
import { afterFirstPaint, type Deferred } from "../../shell/after_paint";
import { countdownClock } from "../../shell/format";
import { returnAfterUnlock } from "../../shell/paths";
import { useCapabilities, useClient, useSession } from "../../shell/providers";
import { LOCK_REASONS, UNLOCK_TEXTS, biometricTexts, failureCode, wrongPasswordText } from "./texts";

interface Logout {
  logout(): Promise<void>;
}

function errorCodeOf(error: unknown): string | null {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : null;
}

export function UnlockPage() {
  const client = useClient();
  const session = client.session;
  const snapshot = useSession();
  const label = useCapabilities().biometricLabel ?? "Windows Hello";
  const bio = biometricTexts(label);
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const from = (location.state as { from?: unknown } | null)?.from;
  const field = useRef<HTMLInputElement>(null);

  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [supported, setSupported] = useState<boolean | null>(null);
  const [offer, setOffer] = useState(true);
  const [confirming, setConfirming] = useState(false);
  const fromDevice = useUnlockFromDevice(client);
  const viaDevice = fromDevice.stage.kind !== "idle";
  const holding = useRef(false);
  const autoStarted = useRef(false);
  const retryAfter = useCallback(() => {
    try {
      return session.passwordRetryAfterMs();
    } catch {
      return 0;
    }
  }, [session]);
  const [pauseMs, refreshPause] = usePasswordPause(retryAfter);

  // The key derivation's worker loads while the password is typed: once this screen is drawn, or
  // at the first key; the first key also has it ready the derivation's memory.
  const warmUp = useRef<Deferred | null>(null);
  useEffect(() => {
    const deferred = afterFirstPaint(warmPasswordHasher);
    warmUp.current = deferred;
    return deferred.cancel;
  }, []);

  useEffect(() => {
    let live = true;
    void session.isBiometricAvailable().then((ok) => live && setSupported(ok));
    return () => {
      live = false;
    };
  }, [session]);

  // Once this screen has moved on it starts nothing more (the next page may still be loading).
  const movedOn = useRef(false);
  const moveOn = useCallback(() => {
    // Both the unlock's own end and the session's change move on: only the first goes.
    if (movedOn.current) return;
    movedOn.current = true;
    navigate(returnAfterUnlock(from), { replace: true });
  }, [navigate, from]);

  // An unlock from elsewhere (another window's glue, a device) moves on too, unless this screen is
  // still finishing its own.
  useEffect(() => {
    if (snapshot.status === "unlocked" && !holding.current) moveOn();
  }, [snapshot.status, moveOn]);

  const locked = snapshot.status === "locked";
  const canUseNow = (() => {
    try {
      return session.canUseBiometric();
    } catch {
      return false;
    }
  })();
  const offerBiometric = locked && supported === true && snapshot.biometricEnabled && canUseNow;
  const offerEnable = supported === true && !snapshot.biometricEnabled;
  const deviceUnlock = fromDevice.available;

  const unlockWithBiometric = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      await session.unlockWithBiometric();
    } catch (e) {
      const code = failureCode(e);
      setError(bio.failed(code));
      if (code === "not_found") await session.disableBiometric().catch(() => undefined);
    } finally {
      setBusy(false);
      refreshPause();
    }
  }, [session, bio, refreshPause]);

  // Started once by itself when the screen is ready; after a lock of the computer, only once the
  // window has the focus again.
  useEffect(() => {
    if (!offerBiometric || autoStarted.current || movedOn.current) return undefined;
    const start = () => {
      if (autoStarted.current || movedOn.current) return;
      autoStarted.current = true;
      void unlockWithBiometric();
    };
    if (snapshot.lockReason !== "background" || document.hasFocus()) {
      start();
      return undefined;
    }
    window.addEventListener("focus", start);
    return () => window.removeEventListener("focus", start);
  }, [offerBiometric, snapshot.lockReason, unlockWithBiometric]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy || pauseMs > 0) return;
    const given = password;
    setPassword("");
    setBusy(true);
    setError(null);
    const enable = offerEnable && offer;
    holding.current = enable;
    try {
      await session.unlockWithPassword(given);
    } catch (err) {
      holding.current = false;
      const code = errorCodeOf(err);
      if (code === "WRONG_PASSWORD") setError(wrongPasswordText(session.core.getCounters().failedPasswordAttempts));
      else if (code === "SECRET_KEY_REQUIRED") setError(UNLOCK_TEXTS.secretKeyMissing);
      else if (code !== "RATE_LIMITED") setError(UNLOCK_TEXTS.failed);
      setBusy(false);
      refreshPause();
      requestAnimationFrame(() => field.current?.focus());
      return;
    }
    if (enable) {
      setConfirming(true);
      try {
        await session.enableBiometric();
        toast.show(bio.enabled, { icon: "check" });
      } catch (err) {
        const code = failureCode(err);
        toast.show(code === "cancelled" ? bio.cancelled : bio.enableFailed(code), { icon: "alert-circle" });
      }
    }
    holding.current = false;
    moveOn();
  };

  const otherDevice = () => {
    setError(null);
    fromDevice.start();
  };

  const signOut = async () => {
    setBusy(true);
    try {
      await client.wiring.slots.get<Logout>("account").logout();
    } catch {
      setError(UNLOCK_TEXTS.failed);
    } finally {
      setBusy(false);
    }
  };

  const reason = snapshot.lockReason ? LOCK_REASONS[snapshot.lockReason] : undefined;
  const who = [snapshot.email, reason].filter(Boolean).join(" · ");
  const paused = pauseMs > 0;

  if (confirming) {
    return (
      <section className="dk-gate" aria-busy="true">
        <div className="dk-gate__card">
          <LogoMark size={44} />
          <p className="dk-gate__status" role="status">
            {bio.confirming}
          </p>
        </div>
      </section>
    );
  }

  return (
    <section className="dk-gate" aria-labelledby="dk-unlock-title">
      <div className="dk-gate__card">
        <LogoMark size={44} />
        <header className="dk-gate__head">
          <h1 id="dk-unlock-title" className="dk-gate__title">
            {UNLOCK_TEXTS.title}
          </h1>
          {who ? <p className="dk-gate__who">{who}</p> : null}
        </header>

        {viaDevice ? (
          <UnlockFromDeviceCard unlock={fromDevice} onUsePassword={() => requestAnimationFrame(() => field.current?.focus())} />
        ) : (
          <>
            {offerBiometric ? (
              <Button variant="primary" size="lg" block icon="face-id" disabled={busy} onClick={() => void unlockWithBiometric()}>
                {bio.button}
              </Button>
            ) : null}
            <form className="dk-gate__form" onSubmit={(e) => void submit(e)} noValidate>
              <PasswordField
                ref={field}
                label={UNLOCK_TEXTS.password}
                autoComplete="current-password"
                autoFocus={!offerBiometric}
                value={password}
                disabled={paused}
                onChange={(e) => {
                  warmUp.current?.now();
                  warmPasswordHasher(true);
                  setPassword(e.target.value);
                }}
              />
              {paused ? (
                <p className="dk-gate__pause" role="status">
                  {UNLOCK_TEXTS.pauseBefore}
                  {countdownClock(pauseMs / 1000)}
                  {UNLOCK_TEXTS.pauseAfter}
                </p>
              ) : null}
              {error ? (
                <p className="dk-gate__error" role="alert">
                  <Icon name="alert-circle" size={16} />
                  {error}
                </p>
              ) : null}
              {offerEnable ? <Checkbox label={bio.offer} checked={offer} onChange={setOffer} /> : null}
              <Button type="submit" variant={offerBiometric ? "secondary" : "primary"} size="lg" block disabled={!password || busy || paused} loading={busy}>
                {UNLOCK_TEXTS.unlock}
              </Button>
            </form>
            {snapshot.biometricEnabled && supported === true && !canUseNow ? <NoticeBox tone="info">{bio.hiddenNote}</NoticeBox> : null}
          </>
        )}

        <div className="dk-gate__links">
          {deviceUnlock && !viaDevice ? (
            <Button variant="ghost" icon="smartphone" onClick={otherDevice}>
              {UNLOCK_TEXTS.otherDevice}
            </Button>
          ) : null}
          <Button variant="ghost" disabled={busy} onClick={() => void signOut()}>
            {UNLOCK_TEXTS.signOut}
          </Button>
        </div>
      </div>
    </section>
  );
}
