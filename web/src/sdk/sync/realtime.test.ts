import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { RealtimeSocket, type SocketLike } from "./realtime";
import { outboxBackoffMs, reconnectDelayMs } from "./types";

describe("back-off tables", () => {
  it.each([
    [1, 1_000],
    [2, 2_000],
    [9, 256_000],
    [10, 300_000],
    [40, 300_000],
  ])("outbox attempt %i waits %i ms", (attempts, ms) => {
    expect(outboxBackoffMs(attempts)).toBe(ms);
  });

  it.each([
    [1, 1_000],
    [6, 32_000],
    [7, 60_000],
    [12, 60_000],
  ])("reconnect %i waits %i ms", (attempts, ms) => {
    expect(reconnectDelayMs(attempts)).toBe(ms);
  });
});

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: string[] = [];
  closedWith: number | undefined;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close(code?: number) {
    this.closedWith = code;
  }
}

const timers = {
  set: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clear: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function harness(ticket: () => Promise<{ ticket: string }> = async () => ({ ticket: "t/1" })) {
  const sockets: FakeSocket[] = [];
  const events: unknown[] = [];
  const states: boolean[] = [];
  const wsTicket = vi.fn(ticket);
  const rt = new RealtimeSocket({
    api: { wsTicket },
    wsUrl: "ws://127.0.0.1:1/v1/ws",
    socketFactory: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    scheduler: timers,
    onEvent: (m) => events.push(m),
    onStateChange: (c) => states.push(c),
  });
  return { rt, sockets, events, states, wsTicket };
}

describe("the realtime socket", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("opens with the encoded ticket, pings every 240 s and routes typed messages only", async () => {
    const h = harness();
    h.rt.start();
    h.rt.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.sockets.map((s) => s.url)).toEqual(["ws://127.0.0.1:1/v1/ws?ticket=t%2F1"]);
    const s = h.sockets[0]!;
    s.onopen!({});
    expect(h.rt.connected).toBe(true);
    await vi.advanceTimersByTimeAsync(239_999);
    expect(s.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(240_000);
    expect(s.sent).toEqual(['{"action":"ping"}', '{"action":"ping"}']);
    for (const data of ["not json", '{"type":"pong"}', '{"type":7}', "[1]", '{"type":"vault.changed","vaultId":"v","seq":3}']) s.onmessage!({ data });
    expect(h.events).toEqual([{ type: "vault.changed", vaultId: "v", seq: 3 }]);
    h.rt.stop();
    expect([s.closedWith, h.rt.connected, h.states]).toEqual([1000, false, [true, false]]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s.sent).toHaveLength(2);
    expect(h.sockets).toHaveLength(1);
  });

  it("reconnects after 1, 2, 4 … s capped at 60 s, and an open resets the count", async () => {
    const h = harness();
    h.rt.start();
    await vi.advanceTimersByTimeAsync(0);
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      const count = h.sockets.length;
      h.sockets.at(-1)!.onclose!({});
      let waited = 0;
      while (h.sockets.length === count) {
        await vi.advanceTimersByTimeAsync(1_000);
        waited += 1_000;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
    h.sockets.at(-1)!.onopen!({});
    h.sockets.at(-1)!.onclose!({});
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.sockets).toHaveLength(10);
  });

  it("a stop and a start while the ticket is on its way leave one socket", async () => {
    const h = harness(async () => {
      await new Promise((r) => setTimeout(r, 100));
      return { ticket: "t" };
    });
    h.rt.start();
    h.rt.stop();
    h.rt.start();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.sockets).toHaveLength(1);
    h.sockets[0]!.onopen!({});
    h.sockets[0]!.onmessage!({ data: '{"type":"vault.updated"}' });
    expect(h.events).toEqual([{ type: "vault.updated" }]);
    h.rt.stop();
  });

  it("a 401 on the ticket stops the socket; another failure retries", async () => {
    const denied = harness(async () => {
      throw new ApiError(401, "UNAUTHORIZED", "no");
    });
    denied.rt.start();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(denied.wsTicket).toHaveBeenCalledTimes(1);

    let n = 0;
    const flaky = harness(async () => {
      if (n++ === 0) throw new ApiError(503, "UNAVAILABLE", "later");
      return { ticket: "t" };
    });
    flaky.rt.start();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(flaky.wsTicket).toHaveBeenCalledTimes(2);
    expect(flaky.sockets).toHaveLength(1);
    flaky.rt.stop();
  });
});
