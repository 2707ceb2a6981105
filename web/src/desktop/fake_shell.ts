import type { ShellApi, ShellNotification, Unlisten, WindowLabel } from "./shell";

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface EmittedEvent {
  target: WindowLabel;
  event: string;
  payload: unknown;
}

// Stands in for the native shell in tests: scripted command handlers, recorded
// page events, and native events dispatched to the listeners.
export class FakeShell implements ShellApi {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  readonly emitted: EmittedEvent[] = [];
  readonly notices: { title: string; body?: string }[] = [];
  readonly notification?: ShellNotification;
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(readonly label: WindowLabel = "main") {
    if (label === "main") {
      this.notification = {
        isPermissionGranted: async () => true,
        requestPermission: async () => "granted",
        notify: async (notice) => {
          this.notices.push(notice);
        },
      };
    }
  }

  // A handler answers with a value, or throws the text the native side would send.
  handle(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw `command ${command} not found`;
    return handler(args);
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    if (this.label === "capture") throw `events are not allowed for window ${this.label}`;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  async emitTo(target: WindowLabel, event: string, payload: unknown = null): Promise<void> {
    this.emitted.push({ target, event, payload });
  }

  // A native event reaching this window.
  dispatch(event: string, payload: unknown = null): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  install(target: Window = window): () => void {
    Object.defineProperty(target, "__MORVALEN_SHELL__", { value: this, configurable: true, writable: true });
    return () => {
      delete (target as { __MORVALEN_SHELL__?: ShellApi }).__MORVALEN_SHELL__;
    };
  }
}
