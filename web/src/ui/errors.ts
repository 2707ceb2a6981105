// Reading the client's failures on a page: the code, the service's wait, the transport.
import { ApiError, SdkError } from "../sdk/api/errors";

/** The code of any of the client's failures, or "" for something else. */
export function errorCode(e: unknown): string {
  if (e && typeof e === "object" && "code" in e && typeof (e as { code: unknown }).code === "string") return (e as { code: string }).code;
  return "";
}

export function isNetwork(e: unknown): boolean {
  return e instanceof SdkError && e.code === "NETWORK";
}

export function statusOf(e: unknown): number | null {
  return e instanceof ApiError ? e.status : null;
}

/** Seconds the service asked to wait: its `retryAfterSec`, else the body's `retryAfter`, else `fallback`. */
export function retryAfterSeconds(e: unknown, fallback = 60): number {
  let s: number | null = null;
  if (e instanceof ApiError) {
    if (typeof e.retryAfterSec === "number" && Number.isFinite(e.retryAfterSec)) s = e.retryAfterSec;
    else if (typeof e.details.retryAfter === "number" && Number.isFinite(e.details.retryAfter)) s = e.details.retryAfter;
  }
  return Math.max(1, Math.ceil(s ?? fallback));
}

/** "m:ss". */
export function minutesSeconds(totalSeconds: number): string {
  const s = Math.max(0, Math.ceil(totalSeconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
