import { cx } from "./classes";
import { useSecondKey } from "./clock";

export const RING_CIRCUMFERENCE = 88;

/** Seconds left in the current period: period − (floor(now in s) mod period). */
export function secondsLeft(nowMs: number, period = 30): number {
  return period - (Math.floor(nowMs / 1000) % period);
}

export function secondsLabel(n: number): string {
  return `${n} segundos restantes`;
}

/** "Los códigos cambian en <n> s", n rounded down to a multiple of 5 above 5 s. */
export function periodBarLabel(seconds: number): string {
  const n = seconds > 5 ? Math.floor(seconds / 5) * 5 : seconds;
  return `Los códigos cambian en ${n} s`;
}

interface TimerProps {
  seconds: number;
  period?: number;
  /** At or below this many seconds the timer warns (5 unless given). */
  warnAt?: number;
  className?: string;
}

function fraction(seconds: number, period: number): number {
  return Math.max(0, Math.min(1, seconds / period));
}

export function CountdownRing(props: TimerProps & { size?: number; showNumber?: boolean }) {
  const period = props.period ?? 30;
  const warn = props.seconds <= (props.warnAt ?? 5);
  const size = props.size ?? 32;
  const r = RING_CIRCUMFERENCE / (2 * Math.PI);
  const dash = RING_CIRCUMFERENCE * fraction(props.seconds, period);
  return (
    <span
      className={cx("mv-ring", warn && "mv-ring--warn", props.className)}
      role="timer"
      aria-label={secondsLabel(props.seconds)}
      style={{ width: size, height: size }}
    >
      <svg viewBox="0 0 32 32" width={size} height={size} aria-hidden="true" focusable="false">
        <circle className="mv-ring__track" cx="16" cy="16" r={r} />
        <circle
          className="mv-ring__arc"
          cx="16"
          cy="16"
          r={r}
          strokeDasharray={`${dash} ${RING_CIRCUMFERENCE}`}
          transform="rotate(-90 16 16)"
        />
      </svg>
      {props.showNumber ? <span className="mv-ring__n" aria-hidden="true">{props.seconds}</span> : null}
    </span>
  );
}

function Bar(props: TimerProps & { label: string }) {
  const period = props.period ?? 30;
  const warn = props.seconds <= (props.warnAt ?? 5);
  return (
    <span className={cx("mv-timebar", warn && "mv-timebar--warn", props.className)} role="timer" aria-label={props.label}>
      <span className="mv-timebar__fill" style={{ width: `${fraction(props.seconds, period) * 100}%` }} />
    </span>
  );
}

export function CountdownBar(props: TimerProps) {
  return <Bar {...props} label={secondsLabel(props.seconds)} />;
}

export function PeriodBar(props: TimerProps) {
  return <Bar {...props} label={periodBarLabel(props.seconds)} />;
}

/** A ring that reads the shared clock itself, so that only it redraws as the seconds pass. */
export function LiveCountdownRing(props: Omit<TimerProps, "seconds"> & { size?: number; showNumber?: boolean }) {
  const period = props.period ?? 30;
  const left = Number(useSecondKey((second) => String(secondsLeft(second * 1000, period))));
  return <CountdownRing {...props} seconds={left} />;
}

/** The period bar on the shared clock. */
export function LivePeriodBar(props: Omit<TimerProps, "seconds">) {
  const period = props.period ?? 30;
  const left = Number(useSecondKey((second) => String(secondsLeft(second * 1000, period))));
  return <PeriodBar {...props} seconds={left} />;
}
