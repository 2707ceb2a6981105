// The desktop bridge in a real browser. One page per window label, each with a FakeShell
// whose page-to-page events the runner carries to the other page. "?window=browser" runs
// the fallbacks with no shell at all.
import * as commands from "../src/desktop/commands";
import { FALLBACK_CASES, UNSUPPORTED_CASES } from "../src/desktop/fallback_cases";
import { FakeShell } from "../src/desktop/fake_shell";
import { NATIVE_ERROR_CODES, NativeError, invokeNative } from "../src/desktop/native";
import { QuickExchange, createQuickResponder, type CodeEntry } from "../src/desktop/quick_responder";
import { ClipboardGuard, EventEmitter, Slots, type Client } from "../src/sdk/client";
import { decodeBase32, newOtpItem } from "../src/sdk/codes";
import { initialSnapshot } from "../src/sdk/session/snapshot";

interface Outcome {
  name: string;
  ok: boolean;
  error?: string;
}

declare global {
  interface Window {
    __desktopResults?: Outcome[];
    __desktopShell?: FakeShell;
    __desktopRelay?: (target: string, event: string, payload: unknown) => Promise<void>;
    __desktopQuick?: { ask(query: string): Promise<unknown>; askTwice(): Promise<unknown>; shown(): number[] };
    __desktopReady?: boolean;
  }
}

function check(condition: boolean, message: string): void {
  if (!condition) throw new Error(message);
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

async function cases(list: [string, () => Promise<void>][]): Promise<Outcome[]> {
  const out: Outcome[] = [];
  for (const [name, run] of list) {
    try {
      await run();
      out.push({ name, ok: true });
    } catch (e) {
      out.push({ name, ok: false, error: e instanceof Error ? e.message : String(e) });
    }
  }
  return out;
}

async function browserCases(): Promise<Outcome[]> {
  const fallbacks: [string, () => Promise<unknown>, unknown][] = [
    ...FALLBACK_CASES,
    ["platform", () => commands.platformInfo().then((p) => p.version), "0.0.0"],
  ];
  const failing = UNSUPPORTED_CASES;
  return cases([
    ...fallbacks.map(([name, call, expected]): [string, () => Promise<void>] => [
      `fallback of ${name} outside the desktop`,
      async () => {
        const got = await call();
        check(same(got, expected), `got ${JSON.stringify(got)}`);
      },
    ]),
    ...failing.map(([name, call]): [string, () => Promise<void>] => [
      `${name} outside the desktop fails as unsupported`,
      async () => {
        const e = await call().then(
          () => null,
          (x: unknown) => x,
        );
        check(e instanceof NativeError && e.code === "unsupported", `got ${String(e)}`);
      },
    ]),
  ]);
}

async function errorMappingCases(): Promise<Outcome[]> {
  const table: [unknown, string][] = [
    ...NATIVE_ERROR_CODES.map((c): [unknown, string] => [c, c]),
    ["busy", "failed"],
    ["command platform_inf not found", "failed"],
    ["command main_show not allowed for window main", "failed"],
    ["invalid args `name` for command `keychain_get`: command is missing required key", "failed"],
    [new Error("boom"), "failed"],
  ];
  return cases(
    table.map(([refusal, code]): [string, () => Promise<void>] => [
      `a refusal ${JSON.stringify(String(refusal))} reaches the page as ${code}`,
      async () => {
        const shell = new FakeShell("main").handle("keychain_get", () => {
          throw refusal;
        });
        const uninstall = shell.install();
        try {
          const e = await invokeNative("keychain_get", { name: "tokens" }).then(
            () => null,
            (x: unknown) => x,
          );
          check(e instanceof NativeError && e.code === code && e.message === code && e.name === "NativeError", `got ${String(e)}`);
        } finally {
          uninstall();
        }
      },
    ]),
  );
}

// A main window with an unlocked session and nine codes.
function mainClient(): Client {
  const events = new EventEmitter();
  const slots = new Slots();
  const snapshot = { ...initialSnapshot(), status: "unlocked" as const, userId: "u1" };
  const now = Date.now();
  const entries: CodeEntry[] = Array.from({ length: 9 }, (_, i) => ({
    ref: { vaultId: "v1", itemId: `i${i}` },
    item: newOtpItem({ issuer: `Servicio ${i}`, account: "ana", secret: decodeBase32("JBSWY3DPEHPK3PXP") }, now),
    folderPath: [],
  }));
  slots.fill("vaults", { listItems: async () => entries, advanceHotp: async () => "000000" });
  const scheduler = { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as number) };
  return {
    session: { getSnapshot: () => snapshot, subscribe: () => () => undefined, touch: () => undefined, core: { onChange: () => () => undefined } },
    events,
    clipboard: new ClipboardGuard({ writeText: () => undefined }, scheduler),
    wiring: { slots, scheduler, now: Date.now },
  } as unknown as Client;
}

function linkedShell(label: "main" | "quick"): FakeShell {
  const shell = new FakeShell(label);
  shell.emitTo = async (target, event, payload = null) => {
    shell.emitted.push({ target, event, payload });
    await window.__desktopRelay?.(target, event, payload);
  };
  shell.install();
  window.__desktopShell = shell;
  return shell;
}

async function main(): Promise<void> {
  const role = new URLSearchParams(location.search).get("window");
  if (role === "browser") {
    window.__desktopResults = [...(await browserCases()), ...(await errorMappingCases())];
    return;
  }
  if (role === "main") {
    linkedShell("main");
    createQuickResponder(mainClient(), { prefs: { get: () => ({ autoLock: "5m", clipboardClear: true }), subscribe: () => () => undefined } });
  } else {
    linkedShell("quick");
    const shown: number[] = [];
    const exchange = new QuickExchange((r) => shown.push(r.seq));
    window.__desktopQuick = {
      ask: (query) => exchange.query(query),
      shown: () => [...shown],
      // The first question's answer arrives after the second was asked: only the second counts.
      askTwice: async () => {
        const first = exchange.query("servicio");
        const second = exchange.query("servicio 3");
        return { first: await first, second: await second };
      },
    };
  }
  // The listeners subscribe asynchronously.
  await new Promise((r) => setTimeout(r, 0));
  window.__desktopReady = true;
}

void main();
