// Test fixture: accounts with codes and logins whose calls may lose their answers, what a user does
// next, and the checks after each case.
import { afterAll, beforeAll } from "vitest";
import { startTestService, type LostAnswer, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { base64urlDecode, base64urlEncode } from "../crypto";
import { toHex } from "../crypto/bytes";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { device, registerAccount, PASSWORD, type Device, type TestAccount } from "../sync/fixture";
import type { PasswordsSpace } from "./space";
import { parseSpaceKit } from "./space_migration";

export const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
export const NEW_PASSWORD = "Río-abajo 41 barcas de papel";
export const CONFIG = { "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true };
const CODE_SECRET = new TextEncoder().encode("12345678901234567890");

/** The local service of one test file, started before its tests and closed after them. */
export function serviceOfFile(): () => TestService {
  let service: TestService | null = null;
  beforeAll(async () => {
    service = await startTestService();
  });
  afterAll(async () => {
    await service?.close();
  });
  return () => service!;
}

/** A device whose network goes down the moment an answer is lost, and comes back when the user acts again. */
export interface LossyDevice {
  d: Device;
  space: PasswordsSpace;
  net: { down: boolean };
}

export function lossyFetch(net: { down: boolean }): FetchFn {
  return async (input, init) => {
    if (net.down) throw new TypeError("fetch failed");
    try {
      return await fetch(input, init);
    } catch (e) {
      net.down = true;
      throw e;
    }
  };
}

export async function lossyDevice(service: TestService, acct: TestAccount, options: { reopen?: Device; unlock?: boolean; secretKeys?: SecretKeyStore } = {}): Promise<LossyDevice> {
  const net = { down: false };
  const d = await device(service, acct, { config: CONFIG, session: { idleTimeoutMs: 0 }, fetch: lossyFetch(net), ...options });
  return { d, space: d.client.passwords as PasswordsSpace, net };
}

/** The OS credential store, which outlives the page (Vitest has none; the desktop build does). */
export function keptSecretKeys(): SecretKeyStore {
  const inner = new MemorySecretKeyStore();
  return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
}

/** The app closed and started again on the same data, with the session tokens it held. */
export async function restart(service: TestService, dev: { acct: TestAccount } & LossyDevice, options: { unlock?: boolean; secretKeys?: SecretKeyStore } = {}): Promise<LossyDevice> {
  const tokens = await dev.d.client.api.getTokens();
  dev.d.client.dispose();
  return lossyDevice(service, { ...dev.acct, tokens: tokens ?? dev.acct.tokens }, { reopen: dev.d, ...options });
}

/** A new account with one code, its first device, and a passwords space in that mode with one login. */
export async function world(service: TestService, mode: "separated" | "combined" | null, secretKeys?: SecretKeyStore): Promise<{ acct: TestAccount } & LossyDevice> {
  const acct = await registerAccount(service);
  const dev = await lossyDevice(service, acct, secretKeys ? { secretKeys } : {});
  await dev.d.client.vaults.createItem(acct.personal.vaultId, { issuer: "Correo", secret: CODE_SECRET });
  await dev.d.sync.flush({ force: true });
  if (mode === "separated") await dev.space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
  if (mode === "combined") await dev.space.setupCombined({ warningAccepted: true });
  if (mode) {
    await dev.space.createLogin(dev.space.personalVaultId(), { title: "Banco", password: "s3cret" });
    await dev.space.flushOutbox();
  }
  return { acct, ...dev };
}

/** What a case loses: the answer of a call the service applied, or the request itself before it arrived. */
export type Loss = "answer" | "request";

export function lose(service: TestService, call: LostAnswer, loss: Loss = "answer"): Promise<void> {
  return service.dropAnswer(loss === "request" ? { ...call, unapplied: true } : call);
}

/** Loss rules no call met yet: a case whose rule is still armed lost nothing. */
export async function armed(service: TestService): Promise<number> {
  return (await service.control<{ pending: unknown[] }>("GET", "/__control/drop-answers")).pending.length;
}

/** The state-changing calls of a flow, each as the rule that loses its answer alone. */
export async function callsOf(service: TestService, flow: () => Promise<unknown>): Promise<LostAnswer[]> {
  await service.forgetCalls();
  await flow();
  return service.writeCalls();
}

export const description = async (space: PasswordsSpace) => {
  await space.refresh();
  return (space as unknown as { meta: { space: Record<string, string | number>; wrappers: { wrapperId: string; wrapperKind: string; spaceKeysVersion: number }[]; migration: unknown } }).meta;
};

type Secret = { password: string } | { kit: string };

/**
 * Opens a wrapper of the space from a password or a kit alone, with the second client written from the wire formats:
 * the proof the service asks for, then the root the blob holds. The result is the auth key of that root, or why not.
 */
export async function independentOpen(space: PasswordsSpace, d: Device, wrapperId: string, secret: Secret): Promise<string> {
  // Loaded here: the page tests' window has no file paths to find the second client by.
  const { peer } = await import("../crypto/fixtures/peer_client");
  const me = await description(space);
  const w = me.wrappers.find((x) => x.wrapperId === wrapperId)!;
  const { spaceId, userId, spaceSalt } = me.space as Record<string, string>;
  const kind = w.wrapperKind;
  const input = "password" in secret ? { password: secret.password, salt: toHex(base64urlDecode(spaceSalt!)) } : { kit: toHex(parseSpaceKit(secret.kit)) };
  const path = `/v1/spaces/${spaceId}/wrappers/${wrapperId}`;
  const { nonce } = (await d.client.api.request<{ nonce: string }>("POST", `${path}/challenge`, { body: {} }))!;
  const [proved] = peer<{ secret: string; proof: string }>([{ op: "space_wrapper", kind, ...input, userId, spaceId, wrapperId, nonce: toHex(base64urlDecode(nonce)) }]);
  const answer = await d.client.api.request<{ blob: string }>("POST", `${path}/open`, { body: { nonce, signature: base64urlEncode(Uint8Array.from(Buffer.from(proved!.proof, "hex"))) } }).catch((e: { code?: string }) => e.code);
  if (typeof answer === "string") return answer;
  const [opened] = peer<{ spaceAuthPub: string | null }>([{ op: "space_wrapper", kind, secret: proved!.secret, userId, spaceId, wrapperId, version: w.spaceKeysVersion, blob: toHex(base64urlDecode(answer!.blob)) }]);
  return opened!.spaceAuthPub === null ? "DOES_NOT_OPEN" : base64urlEncode(Uint8Array.from(Buffer.from(opened!.spaceAuthPub, "hex")));
}

export const titles = (space: PasswordsSpace): string[] => space.listLogins({ vaultId: space.personalVaultId() }).map((l) => String(l.login.title));

/** The kit a separated space accepts now opens with `kitCode`, and nothing else was left to open it. */
export async function kitAccepted(space: PasswordsSpace, d: Device, kitCode: string): Promise<boolean> {
  const me = await description(space);
  const kit = me.wrappers.filter((w) => w.wrapperKind === "kit");
  if (kit.length !== 1) return false;
  return (await independentOpen(space, d, kit[0]!.wrapperId, { kit: kitCode })) === me.space.spaceAuthPub;
}

/** A device that never saw the account signs in, opens the passwords space and reads both spaces. */
export async function secondDevice(service: TestService, acct: TestAccount, codesPassword: string, spacePassword: string | null, secretKey?: string): Promise<{ codes: string[]; logins: string[]; mode: string | null }> {
  const d = await device(service, null, { config: CONFIG, session: { idleTimeoutMs: 0 }, secretKeys: keptSecretKeys() });
  try {
    const signed = await d.client.account.login({ email: acct.email, password: codesPassword, ...(secretKey ? { secretKey } : {}) });
    if (signed.status !== "signed_in") return { codes: [`status ${signed.status}`], logins: [], mode: null };
    await d.client.sync.engine.syncAll();
    const codes = (await d.client.vaults.listItems()).map((e) => e.item.issuer);
    const space = d.client.passwords as PasswordsSpace;
    await space.refresh();
    const opened = await outcome(space.currentMode() === "combined" ? space.unlockFromCodes() : spacePassword ? space.unlockWithPassword(spacePassword) : Promise.reject({ code: "NO_PASSWORD" }));
    if (opened !== "ok") return { codes, logins: [`unlock: ${opened}`], mode: space.currentMode() };
    await space.whenSynced();
    await space.syncAll();
    return { codes, logins: titles(space), mode: space.currentMode() };
  } finally {
    d.client.dispose();
  }
}

/** Runs a step, giving its error code (or "ok") for the case table. */
export async function outcome(step: Promise<unknown>): Promise<string> {
  try {
    await step;
    return "ok";
  } catch (e) {
    return String((e as { code?: unknown }).code ?? (e as Error).message);
  }
}
