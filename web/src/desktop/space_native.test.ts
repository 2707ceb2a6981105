// The bridge's space keys and the SSH agent's unlocked flag follow the passwords space,
// with the real client and space against the local service and the native side a FakeShell.
import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../fake-service/testing";
import { hkdf } from "../sdk/crypto";
import type { PasswordsSpace } from "../sdk/passwords/space";
import type { SpaceLock } from "../sdk/passwords/space_lock";
import { LOCAL_STORAGE } from "../sdk/store/keys";
import { device, registerAccount, type Device, type TestAccount } from "../sdk/sync/fixture";
import { startExtKeySync } from "./ext_keys";
import { FakeShell } from "./fake_shell";
import { bytesToBase64 } from "./native";
import { startSshAgentLockFollower } from "./ssh_agent_lock";

(globalThis as { window?: unknown }).window ??= globalThis;

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
let service: TestService;
let acct: TestAccount;
let d: Device;
let shell: FakeShell;
let uninstall: () => void;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
});

afterAll(async () => {
  await service?.close();
});

afterEach(async () => {
  uninstall?.();
  const id = (d.client.passwords as PasswordsSpace).currentSpaceId();
  if (id) await d.client.api.request("POST", `/v1/spaces/${id}/reset`, { body: { confirm: "RESTABLECER" } });
  d.client.dispose();
});

async function start() {
  shell = new FakeShell("main").handle("ext_unlock_keys", () => null).handle("ssh_agent_unlocked", () => null);
  uninstall = shell.install();
  d = await device(service, acct, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
  return d.client.passwords as PasswordsSpace;
}

const sent = (command: string) => shell.calls.filter((c) => c.command === command).map((c) => c.args);
const localKey = (space: PasswordsSpace) =>
  bytesToBase64(hkdf((space as unknown as { lock: SpaceLock }).lock.secrets!.root, "tavimoro/v1/space/local/desktop-ext-unlock", new Uint8Array(0), 32));

describe("the bridge's keys", () => {
  it("hold the passwords key exactly while the space is unlocked, and are sent again on a mode change", async () => {
    const space = await start();
    const stop = startExtKeySync(d.client);
    const codes = bytesToBase64(d.client.session.deriveLocalKey("desktop-ext-unlock"));
    expect(sent("ext_unlock_keys")).toEqual([{ userId: acct.userId, codes, passwords: null }]);

    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    const passwords = localKey(space);
    expect(sent("ext_unlock_keys").at(-1)).toEqual({ userId: acct.userId, codes, passwords });
    // A session update that changes none of the three sends nothing.
    d.client.session.update({ online: false });
    d.client.session.update({ online: true });
    expect(sent("ext_unlock_keys")).toHaveLength(2);

    space.lockSpace();
    expect(sent("ext_unlock_keys").at(-1)).toEqual({ userId: acct.userId, codes, passwords: null });
    await space.onModeChanged("combined", 2);
    expect(sent("ext_unlock_keys")).toHaveLength(4);
    d.client.session.lock("manual");
    expect(sent("ext_unlock_keys").at(-1)).toEqual({ userId: acct.userId, codes: null, passwords: null });
    stop();
  });
});

describe("the SSH agent", () => {
  it.each([
    [true, [false, true, false]],
    [false, [false, false, false]],
  ])("switched on here: %s; its unlocked flag follows the space: %j", async (enabled, expected) => {
    const space = await start();
    const storage = new Map<string, string>([[LOCAL_STORAGE.sshAgent, JSON.stringify({ [acct.userId]: { enabled } })]]);
    const stop = startSshAgentLockFollower(d.client, undefined, { getItem: (k) => storage.get(k) ?? null });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    space.lockSpace();
    expect(sent("ssh_agent_unlocked").map((a) => a.unlocked)).toEqual(expected);
    stop();
  });

  it("reads unreadable preferences as switched off", async () => {
    const space = await start();
    const stop = startSshAgentLockFollower(d.client, undefined, { getItem: () => "{not json" });
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    expect(sent("ssh_agent_unlocked").map((a) => a.unlocked)).toEqual([false, false]);
    stop();
  });
});
