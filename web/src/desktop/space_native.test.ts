// The bridge's space keys and the SSH agent's answers follow the passwords space,
// with the real client and space against the local service and the native side a FakeShell.
import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../fake-service/testing";
import { base64StdDecode } from "../sdk/api/random";
import { ed25519Verify, hkdf } from "../sdk/crypto";
import { generateSshKey, sshKeyLoginFields } from "../sdk/passwords/ssh_keys";
import type { PasswordsSpace } from "../sdk/passwords/space";
import type { SpaceLock } from "../sdk/passwords/space_lock";
import { LOCAL_STORAGE } from "../sdk/store/keys";
import { device, registerAccount, type Device, type TestAccount } from "../sdk/sync/fixture";
import { startExtKeySync } from "./ext_bridge";
import { FakeShell } from "./fake_shell";
import { bytesToBase64 } from "./native";
import { sshAgentResponder, SshAgentResponder, type SshAgentStatus } from "./ssh_agent";

(globalThis as { window?: unknown }).window ??= globalThis;

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
let service: TestService;
let acct: TestAccount;
let d: Device;
let shell: FakeShell;
let uninstall: () => void;
// What the native agent answers to being switched on: running, or the channel held by another agent.
let agentAnswer: (on: boolean) => SshAgentStatus;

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
  agentAnswer = (on) => ({ available: true, running: on, busy: false });
  shell = new FakeShell("main")
    .handle("ext_unlock_keys", () => null)
    .handle("ssh_agent_unlocked", () => null)
    .handle("ssh_agent_set_enabled", (a) => agentAnswer(a.enabled === true))
    .handle("ssh_agent_list_answer", () => true)
    .handle("ssh_agent_sign_answer", () => true)
    .handle("ssh_agent_answer_both", () => true);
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
  const memory = (initial: Record<string, unknown> = {}) => {
    const m = new Map<string, string>([[LOCAL_STORAGE.sshAgent, JSON.stringify(initial)]]);
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), stored: () => JSON.parse(m.get(LOCAL_STORAGE.sshAgent)!) };
  };
  const settle = () => new Promise((r) => setTimeout(r, 20));

  it.each([
    [true, [false, true, false]],
    [false, [false, false, false]],
  ])("switched on here: %s; its unlocked flag follows the space: %j", async (enabled, expected) => {
    const space = await start();
    const storage = memory({ [acct.userId]: { enabled } });
    const stop = new SshAgentResponder(d.client, { storage }).start();
    await settle();
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    space.lockSpace();
    expect(sent("ssh_agent_set_enabled").map((a) => a.enabled)).toEqual([enabled]);
    expect(sent("ssh_agent_unlocked").map((a) => a.unlocked)).toEqual(expected);
    stop();
  });

  it("reads unreadable preferences as switched off", async () => {
    const space = await start();
    const stop = new SshAgentResponder(d.client, { storage: { getItem: () => "{not json", setItem: () => undefined } }).start();
    await settle();
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    expect(sent("ssh_agent_unlocked").map((a) => a.unlocked)).toEqual([false, false]);
    stop();
  });

  it("lists the space's usable SSH keys only while unlocked, signs with the asked one and puts it first", async () => {
    const space = await start();
    const storage = memory({ [acct.userId]: { enabled: true } });
    const responder = new SshAgentResponder(d.client, { storage });
    const stop = responder.start();
    await settle();
    const listed = async (requestId: number) => {
      shell.dispatch("ssh:list-request", { requestId });
      await settle();
      return sent("ssh_agent_list_answer").find((a) => a.requestId === requestId)!.identities as { blob: string; title: string }[];
    };
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    const vault = space.personalVaultId();
    const keys = [generateSshKey("uno"), generateSshKey("dos"), generateSshKey("móvil")];
    const blobOf = (k: { publicKey: string }) => k.publicKey.split(" ")[1]!;
    await space.createLogin(vault, { kind: "sshKey", title: "Servidor A", ...sshKeyLoginFields(keys[0]!) });
    await space.createLogin(vault, { kind: "sshKey", title: "Servidor B", ...sshKeyLoginFields(keys[1]!) });
    await space.createLogin(vault, { kind: "sshKey", title: "Solo en el móvil", mobileOnly: true, ...sshKeyLoginFields(keys[2]!) });
    await space.createLogin(vault, { kind: "sshKey", title: "Rota", username: "ssh-ed25519 AAAA", password: "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----" });
    await space.createLogin(vault, { title: "Servidor C", username: "ana", password: "no es una llave" });

    expect(await listed(1)).toEqual([
      { blob: blobOf(keys[0]!), title: "Servidor A" },
      { blob: blobOf(keys[1]!), title: "Servidor B" },
    ]);

    const data = new TextEncoder().encode("session id y petición");
    shell.dispatch("ssh:sign-request", { requestId: 2, blob: blobOf(keys[1]!), data: btoa(String.fromCharCode(...data)) });
    shell.dispatch("ssh:sign-request", { requestId: 3, blob: blobOf(keys[2]!), data: "AAAA" });
    await settle();
    const signature = sent("ssh_agent_sign_answer").find((a) => a.requestId === 2)!.signature as string;
    expect(ed25519Verify(base64StdDecode(blobOf(keys[1]!)).subarray(19), data, base64StdDecode(signature))).toBe(true);
    expect(sent("ssh_agent_sign_answer").find((a) => a.requestId === 3)!.signature).toBeNull();
    expect(storage.stored()[acct.userId].recent).toEqual([keys[1]!.fingerprint]);
    expect((await listed(4)).map((k) => k.title)).toEqual(["Servidor B", "Servidor A"]);

    // A key replaced after it was listed: the list and the signatures follow the new one.
    const renewed = generateSshKey("nueva");
    const a = space.listLogins().find((e) => e.login.title === "Servidor A")!;
    await space.updateLogin(a.vaultId, a.itemId, sshKeyLoginFields(renewed));
    expect((await listed(41)).map((k) => k.blob)).toEqual([blobOf(keys[1]!), blobOf(renewed)]);
    shell.dispatch("ssh:sign-request", { requestId: 42, blob: blobOf(keys[0]!), data: "AAAA" });
    shell.dispatch("ssh:sign-request", { requestId: 43, blob: blobOf(renewed), data: "AAAA" });
    await settle();
    expect(sent("ssh_agent_sign_answer").find((a) => a.requestId === 42)!.signature).toBeNull();
    const renewedSig = sent("ssh_agent_sign_answer").find((a) => a.requestId === 43)!.signature as string;
    expect(ed25519Verify(base64StdDecode(blobOf(renewed)).subarray(19), base64StdDecode("AAAA"), base64StdDecode(renewedSig))).toBe(true);
    expect(storage.stored()[acct.userId].recent).toEqual([renewed.fingerprint, keys[1]!.fingerprint]);

    // Asked together: one answer with the list and a signature only with a key of that list.
    const both = async (listRequestId: number, requestId: number, blob: string) => {
      shell.dispatch("ssh:list-sign-request", { listRequestId, requestId, blob, data: "AAAA" });
      await settle();
      const answer = sent("ssh_agent_answer_both").find((a) => a.requestId === requestId)!;
      expect(answer.listRequestId).toBe(listRequestId);
      return { blobs: (answer.identities as { blob: string }[]).map((k) => k.blob), signature: answer.signature as string | null };
    };
    const together = await both(44, 45, blobOf(keys[1]!));
    expect(together.blobs).toEqual([blobOf(renewed), blobOf(keys[1]!)]);
    expect(ed25519Verify(base64StdDecode(blobOf(keys[1]!)).subarray(19), base64StdDecode("AAAA"), base64StdDecode(together.signature!))).toBe(true);
    expect(await both(46, 47, blobOf(keys[2]!))).toEqual({ blobs: [blobOf(keys[1]!), blobOf(renewed)], signature: null });

    space.lockSpace();
    expect(await listed(5)).toEqual([]);
    shell.dispatch("ssh:sign-request", { requestId: 6, blob: blobOf(keys[1]!), data: "AAAA" });
    await settle();
    expect(sent("ssh_agent_sign_answer").find((a) => a.requestId === 6)!.signature).toBeNull();
    expect(await both(7, 8, blobOf(keys[1]!))).toEqual({ blobs: [], signature: null });
    stop();
  });

  it.each([
    ["running", "enabled", { available: true, running: true, busy: false }, true],
    ["another agent holds the channel", "busy", { available: true, running: false, busy: true }, false],
    ["neither", "error", { available: true, running: false, busy: false }, false],
  ] as const)("switching it on when the agent answers %s gives %s", async (_what, result, answer, stored) => {
    const space = await start();
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
    const storage = memory();
    const responder = new SshAgentResponder(d.client, { storage });
    agentAnswer = (on) => (on ? answer : { available: true, running: false, busy: false });
    expect(await responder.enable()).toBe(result);
    expect(responder.getSnapshot()).toEqual({ enabled: stored, status: answer });
    expect(sent("ssh_agent_unlocked").map((a) => a.unlocked)).toEqual(stored ? [true] : []);
    await responder.disable();
    expect(storage.stored()[acct.userId].enabled).toBe(false);
    expect(sent("ssh_agent_set_enabled").at(-1)).toEqual({ enabled: false });
  });

  it("answers error when the native side fails, and is one per client", async () => {
    await start();
    shell.handle("ssh_agent_set_enabled", () => {
      throw "io";
    });
    const responder = sshAgentResponder(d.client, { storage: memory() });
    expect(sshAgentResponder(d.client)).toBe(responder);
    expect(await responder.enable()).toBe("error");
    await responder.refresh();
    expect(responder.getSnapshot()).toEqual({ enabled: false, status: { available: false, running: false, busy: false } });
  });
});
