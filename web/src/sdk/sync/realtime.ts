import { isApiError, isSdkError } from "../api/errors";
import type { Scheduler } from "../session/core";
import { MAX_RECONNECT_MS, PING_INTERVAL_MS, reconnectDelayMs } from "./types";

/** The part of a WebSocket the client uses (browser and `ws` alike). */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(code?: number): void;
}

export interface RealtimeOptions {
  api: { wsTicket(): Promise<{ ticket: string }> };
  wsUrl: string;
  socketFactory: (url: string) => unknown;
  scheduler: Scheduler;
  pingIntervalMs?: number;
  maxBackoffMs?: number;
  onStateChange?: (connected: boolean) => void;
  onEvent?: (message: Record<string, unknown> & { type: string }) => void;
}

/** The service's event socket: ticket, pings, and reconnects with back-off. */
export class RealtimeSocket {
  private started = false;
  private stopped = false;
  private socket: SocketLike | null = null;
  private attempts = 0;
  private pingTimer: unknown = null;
  private reconnectTimer: unknown = null;
  private isConnected = false;
  /** Counts starts and stops: a connection begun before a stop ends with it. */
  private run = 0;

  constructor(private readonly options: RealtimeOptions) {}

  get connected(): boolean {
    return this.isConnected;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.stopped = false;
    void this.connect(++this.run);
  }

  stop(): void {
    this.stopped = true;
    this.started = false;
    this.run++;
    this.clearTimers();
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onmessage = s.onclose = s.onerror = null;
      try {
        s.close(1000);
      } catch {
        /* already closed */
      }
    }
    this.setConnected(false);
  }

  private clearTimers(): void {
    if (this.pingTimer !== null) this.options.scheduler.clear(this.pingTimer);
    if (this.reconnectTimer !== null) this.options.scheduler.clear(this.reconnectTimer);
    this.pingTimer = this.reconnectTimer = null;
  }

  private setConnected(on: boolean): void {
    if (this.isConnected === on) return;
    this.isConnected = on;
    this.options.onStateChange?.(on);
  }

  private async connect(run: number): Promise<void> {
    let ticket: string;
    try {
      ticket = (await this.options.api.wsTicket()).ticket;
    } catch (e) {
      if (run !== this.run) return;
      if ((isApiError(e) && e.status === 401) || isSdkError(e, "NOT_SIGNED_IN") || isApiError(e, "NOT_SIGNED_IN")) {
        this.stop();
        return;
      }
      this.scheduleReconnect();
      return;
    }
    if (run !== this.run) return;
    let socket: SocketLike;
    try {
      socket = this.options.socketFactory(this.options.wsUrl + "?ticket=" + encodeURIComponent(ticket)) as SocketLike;
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempts = 0;
      this.setConnected(true);
      this.schedulePing(socket);
    };
    socket.onmessage = (ev) => {
      let msg: unknown;
      try {
        msg = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      if (!msg || typeof msg !== "object" || typeof (msg as { type?: unknown }).type !== "string") return;
      if ((msg as { type: string }).type === "pong") return;
      this.options.onEvent?.(msg as Record<string, unknown> & { type: string });
    };
    socket.onerror = () => undefined;
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.setConnected(false);
      if (this.pingTimer !== null) this.options.scheduler.clear(this.pingTimer);
      this.pingTimer = null;
      this.scheduleReconnect();
    };
  }

  private schedulePing(socket: SocketLike): void {
    this.pingTimer = this.options.scheduler.set(() => {
      this.pingTimer = null;
      if (this.socket !== socket || this.stopped) return;
      try {
        socket.send(JSON.stringify({ action: "ping" }));
      } catch {
        /* the close handler reconnects */
      }
      this.schedulePing(socket);
    }, this.options.pingIntervalMs ?? PING_INTERVAL_MS);
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.reconnectTimer !== null) return;
    this.attempts++;
    const delay = reconnectDelayMs(this.attempts, this.options.maxBackoffMs ?? MAX_RECONNECT_MS);
    this.reconnectTimer = this.options.scheduler.set(() => {
      this.reconnectTimer = null;
      if (!this.stopped) void this.connect(this.run);
    }, delay);
  }
}
