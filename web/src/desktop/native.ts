import { getShell, type Unlisten, type WindowLabel } from "./shell";

export const NATIVE_ERROR_CODES = [
  "keychain_unavailable",
  "not_found",
  "cancelled",
  "invalid_input",
  "permission_denied",
  "no_qr",
  "conflict",
  "unsupported",
  "io",
  "failed",
] as const;

export type NativeErrorCode = (typeof NATIVE_ERROR_CODES)[number];

export class NativeError extends Error {
  override readonly name = "NativeError";
  constructor(readonly code: NativeErrorCode) {
    super(code);
  }
}

export function isNativeErrorCode(value: unknown): value is NativeErrorCode {
  return typeof value === "string" && (NATIVE_ERROR_CODES as readonly string[]).includes(value);
}

// The shell's own refusals (permission, unknown command, bad argument) are "failed".
export function toNativeError(reason: unknown): NativeError {
  if (reason instanceof NativeError) return reason;
  return new NativeError(isNativeErrorCode(reason) ? reason : "failed");
}

export function isNativeError(error: unknown, code?: NativeErrorCode): error is NativeError {
  return error instanceof NativeError && (code === undefined || error.code === code);
}

export function isDesktop(): boolean {
  return getShell() !== undefined;
}

export async function invokeNative<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = getShell();
  if (!shell) throw new NativeError("unsupported");
  try {
    return (await shell.invoke(command, args)) as T;
  } catch (reason) {
    throw toNativeError(reason);
  }
}

// The returned unsubscribe also works before the subscription has completed.
export function onNativeEvent<T = unknown>(name: string, handler: (payload: T) => void): Unlisten {
  const shell = getShell();
  if (!shell) return () => {};
  let unlisten: Unlisten | undefined;
  let cancelled = false;
  shell
    .listen(name, (payload) => handler(payload as T))
    .then((fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    })
    .catch(() => {});
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = undefined;
  };
}

export async function emitToWindow(label: WindowLabel, event: string, payload?: unknown): Promise<void> {
  const shell = getShell();
  if (!shell) return;
  await shell.emitTo(label, event, payload);
}

export type WindowRole = WindowLabel;

export function windowRole(): WindowRole {
  const shell = getShell();
  const value = shell ? shell.label : new URLSearchParams(globalThis.location?.search ?? "").get("window");
  return value === "quick" || value === "capture" ? value : "main";
}

export function bytesToBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
