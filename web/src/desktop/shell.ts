// The desktop shell's script interface, as the native side injects it.

export type WindowLabel = "main" | "quick" | "capture";

export type Unlisten = () => void;

export interface ShellNotification {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  notify(notice: { title: string; body?: string }): Promise<void>;
}

export interface ShellApi {
  readonly label: WindowLabel;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  emitTo(label: WindowLabel, event: string, payload?: unknown): Promise<void>;
  readonly notification?: ShellNotification;
}

declare global {
  interface Window {
    __MORVALEN_SHELL__?: ShellApi;
    __MORVALEN_QUICK_SPACE__?: string;
    __MORVALEN_QUICK_OPAQUE__?: boolean;
  }
}

export function getShell(): ShellApi | undefined {
  return typeof window === "undefined" ? undefined : window.__MORVALEN_SHELL__;
}
