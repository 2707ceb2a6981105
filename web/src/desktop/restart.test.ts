// A sign-in kept through the desktop adapters, across a restart, against the local service:
// the native stores are the FakeShell's, backed by maps that outlive one "run".
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { startTestService, type TestService } from "../../fake-service/testing";
import type { TokenSet } from "../sdk/api/api_client";
import type { Client } from "../sdk/client";
import { ManualScheduler } from "../sdk/session/testing";
import { IndexedDbStore } from "../sdk/store/indexeddb_store";
import type { AccountRecord, VaultRecord } from "../sdk/store/records";
import { PASSWORD, registerAccount } from "../sdk/sync/fixture";
import { createDesktopClient } from "./client";
import { FakeShell } from "./fake_shell";
import { startDesktopSessionGlue } from "./session_glue";
import type { PasswordsSpace } from "../sdk/passwords/space";

// Node's fetch reaches the loopback service without a browser's CORS; the shell lives on this global.
(globalThis as { window?: unknown }).window ??= globalThis;

const EMAIL = "ana@example.com";

let service: TestService;
let account: AccountRecord;
let personal: VaultRecord;
let tokens: TokenSet;

beforeAll(async () => {
  service = await startTestService();
  ({ account, personal, tokens } = await registerAccount(service, EMAIL));
});

afterAll(async () => {
  await service?.close();
});

// What the native side keeps between runs.
const disk = { sealed: null as string | null, credentials: new Map<string, string>(), clipboard: "", copied: "" };
const idb = new IDBFactory();

function nativeShell(): FakeShell {
  return new FakeShell("main")
    .handle("platform_info", () => ({ os: "windows", version: "0.1.69" }))
    .handle("keychain_available", () => true)
    .handle("keychain_get", () => disk.sealed)
    .handle("keychain_set", (a) => ((disk.sealed = a.value as string), null))
    .handle("keychain_delete", () => ((disk.sealed = null), null))
    .handle("secret_key_get", (a) => disk.credentials.get(a.account as string) ?? null)
    .handle("secret_key_set", (a) => (disk.credentials.set(a.account as string, a.value as string), null))
    .handle("secret_key_delete", (a) => (disk.credentials.delete(a.account as string), null))
    .handle("clipboard_copy", (a) => ((disk.clipboard = disk.copied = a.text as string), null))
    .handle("clipboard_clear", () => ((disk.clipboard = ""), null))
    // As the native guard answers: whether the clipboard still holds what it copied.
    .handle("clipboard_holds", () => disk.copied !== "" && disk.clipboard === disk.copied)
    .handle("session_state", () => null);
}

async function run(scheduler = new ManualScheduler()): Promise<{ client: Client; shell: FakeShell; scheduler: ManualScheduler; stop: () => void }> {
  const shell = nativeShell();
  const uninstall = shell.install();
  const client = await createDesktopClient({
    settings: { apiOrigin: service.url, wsOrigin: service.url.replace("http", "ws") },
    openStore: () => IndexedDbStore.open("morvalen-desktop", idb),
    adapters: { scheduler },
  });
  return {
    client,
    shell,
    scheduler,
    stop: () => {
      client.dispose();
      uninstall();
    },
  };
}

describe("the desktop client across a restart", () => {
  it("gets the tokens back from the sealed item and the Secret Key from the credential store, and starts locked", async () => {
    const first = await run();
    const { store } = first.client.wiring;
    await store.putAccount(account);
    await store.putVault(personal);
    await first.client.wiring.options.adapters.tokenStore.set(tokens);
    await first.client.session.secretKeys.set(EMAIL, new Uint8Array(26).fill(5), 2);
    first.stop();
    expect(disk.sealed).not.toBeNull();
    expect(disk.credentials.has(EMAIL)).toBe(true);

    const second = await run();
    try {
      expect(second.client.session.getSnapshot()).toMatchObject({ status: "locked", email: EMAIL });
      expect((await second.client.api.getTokens())?.accessToken).toBe(tokens.accessToken);
      expect(await second.client.session.secretKeys.get(EMAIL)).toEqual({ version: 2, secretKey: new Uint8Array(26).fill(5) });
      expect(second.shell.calls.map((c) => c.command)).toContain("keychain_get");
    } finally {
      second.stop();
    }
  });

  it("clears a copied code after the delay only if the clipboard still holds it", async () => {
    const { client, scheduler, stop } = await run();
    try {
      await client.clipboard!.copy("123456", { clearAfterMs: 30_000 });
      expect(disk.clipboard).toBe("123456");
      expect([...scheduler.pending.values()].map((t) => t.ms)).toEqual([30_000]);
      scheduler.fireAll();
      await vi.waitFor(() => expect(disk.clipboard).toBe(""));

      await client.clipboard!.copy("654321");
      disk.clipboard = "something the user copied";
      scheduler.fireAll();
      await new Promise((r) => setTimeout(r, 0));
      expect(disk.clipboard).toBe("something the user copied");
    } finally {
      stop();
    }
  });

  it("the tray's lock item locks the unlocked client and the passwords space", async () => {
    const { client, shell, stop } = await run();
    const space = vi.spyOn(client.passwords as PasswordsSpace, "lockSpace");
    const stopGlue = startDesktopSessionGlue(client, { target: new EventTarget() as unknown as Window });
    try {
      await client.session.unlockWithPassword(PASSWORD);
      expect(client.session.getSnapshot().status).toBe("unlocked");
      await new Promise((r) => setTimeout(r, 0));
      shell.dispatch("app:lock", "manual");
      await vi.waitFor(() => expect(client.session.getSnapshot().status).toBe("locked"));
      expect(client.session.getSnapshot().lockReason).toBe("manual");
      expect(space).toHaveBeenCalledWith("lock-all");
      expect(shell.calls.filter((c) => c.command === "session_state").map((c) => c.args.unlocked)).toEqual([false, true, false]);
    } finally {
      stopGlue();
      stop();
    }
  });
});
