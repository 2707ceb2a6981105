import { expect } from "vitest";
import type { LostAnswer, TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { spacesOf } from "../../../fake-service/space_world";
import { base64urlDecode, base64urlEncode, openRootWrapper } from "../crypto";
import type { PasswordsSpace } from "../passwords/space";
import { disposeKitKeys, kitKeys, parseKitCode } from "../recovery/kit";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { PASSWORD, device, type Device, type TestAccount } from "../sync/fixture";

// Each state-changing call of a flow has its answer lost in turn (the service applied it, the client
// saw a network error); the user then does what they would do next, and nothing may be lost.

export const SECRET = new TextEncoder().encode("12345678901234567890");
export const SPACE_FLAGS = { "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true, "flags.secretKey.enabled": true };
export const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
/** What the user reads in both spaces of the accounts these tests make. */
export const BOTH = { codes: ["Banco"], logins: ["Correo"] };

export type SpaceMode = "combined" | "separated";

/** The OS credential store, which outlives the page. */
export function keptStore(): SecretKeyStore {
  const inner = new MemorySecretKeyStore();
  return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
}

export const spaceOf = (d: Device) => d.client.passwords as PasswordsSpace;

/**
 * A transport that sends a write again, once, when its connection closes unanswered, as browsers do on
 * a kept-alive connection: the client then meets the answer to the second send.
 */
export const resending: FetchFn = async (input, init) => {
  try {
    return await fetch(input, init);
  } catch (e) {
    if ((init?.method ?? "GET") === "GET") throw e;
    return fetch(input, init);
  }
};

/** Where the app is killed: just before the call is sent, or once the service answered it. */
export type KillAt = "before" | "after";

function samePath(pattern: string, path: string): boolean {
  const a = pattern.split("/");
  const b = path.split("/");
  return a.length === b.length && a.every((seg, i) => /^\{[a-zA-Z]+\}$/.test(seg) || seg === b[i]);
}

/**
 * A transport a test cuts as a kill of the app would: at the armed call (matched as the service's rules
 * match it) nothing more comes back, then or ever, so no code of the flow runs past that point.
 */
export class Killer {
  private rule: { c: LostAnswer; at: KillAt; seen: number } | null = null;
  private dead = false;
  private onKill: () => void = () => undefined;
  /** Settles once the armed call is reached. */
  killed: Promise<void> = Promise.resolve();

  arm(c: LostAnswer, at: KillAt): void {
    this.rule = { c, at, seen: 0 };
    this.dead = false;
    this.killed = new Promise((resolve) => (this.onKill = resolve));
  }

  /** Runs `flow` until the kill; fails when the flow ends without reaching the armed call. */
  async cut(flow: () => Promise<unknown>, label: string): Promise<void> {
    const ended = flow().then(
      () => "finished",
      (e: { code?: string }) => `failed with ${e?.code ?? String(e)}`,
    );
    expect(await Promise.race([this.killed.then(() => "killed"), ended]), label).toBe("killed");
  }

  readonly fetch: FetchFn = async (input, init) => {
    const never = new Promise<Response>(() => undefined);
    if (this.dead) return never;
    const r = this.rule;
    const method = (init?.method ?? "GET").toUpperCase();
    const hit =
      r &&
      method === r.c.method &&
      samePath(r.c.path, new URL(input).pathname) &&
      (!r.c.target || new Headers(init?.headers).get("x-amz-target")?.endsWith(r.c.target)) &&
      ++r.seen === r.c.nth;
    if (!hit) return fetch(input, init);
    if (r.at === "after") await (await fetch(input, init)).arrayBuffer();
    this.dead = true;
    this.onKill();
    return never;
  };
}

export class LostAnswers {
  constructor(private readonly svc: () => TestService) {}

  /** The writes `steps` makes, each as the rule that loses its answer alone. */
  async writesOf(steps: () => Promise<unknown>): Promise<LostAnswer[]> {
    await this.svc().forgetCalls();
    await steps();
    return this.svc().writeCalls();
  }

  /** Fails when the rule armed for a case lost no answer (or another): the case would show nothing. */
  async expectLost(c: LostAnswer): Promise<void> {
    const lost = (await this.svc().calls()).filter((x) => x.dropped).map((x) => `${x.method} ${x.route ?? x.path}`);
    expect(lost, c.label).toEqual([`${c.method} ${c.path}`]);
  }

  /** Runs every case, even after one went wrong, and gives what went wrong by case: one run shows them all. */
  async failingCases<C>(cases: readonly C[], label: (c: C) => string, run: (c: C) => Promise<void>): Promise<string[]> {
    const failed: string[] = [];
    for (const c of cases) {
      try {
        await run(c);
      } catch (e) {
        failed.push(`${label(c)}: ${String((e as Error)?.message ?? e).split("\n")[0]}`);
      }
      await this.svc().control("DELETE", "/__control/drop-answers");
    }
    return failed;
  }

  /** The kit the service holds now is the one with this code. */
  accountTakesKit(acct: { userId: string }, code: string): boolean {
    const held = this.svc().service.state.users.get(acct.userId)!.kit!;
    const keys = kitKeys(parseKitCode(code));
    try {
      return held.kitAuthPublicKey === base64urlEncode(keys.authPublicKey);
    } finally {
      disposeKitKeys(keys);
    }
  }

  /** Whether this codes kit opens the account's combined passwords space (the kit-primary wrapper of its current root). */
  kitOpensSpace(acct: { userId: string }, code: string): boolean {
    const s = spacesOf(this.svc().service).get(acct.userId)!;
    const keys = kitKeys(parseKitCode(code));
    try {
      return [...s.wrappers.values()].some((w) => {
        if (w.wrapperKind !== "kit-primary" || w.spaceKeysVersion !== s.spaceKeysVersion || !w.blob) return false;
        try {
          const ctx = { userId: acct.userId, spaceId: s.spaceId, wrapperKind: "kit-primary" as const, wrapperId: w.wrapperId, spaceKeysVersion: w.spaceKeysVersion };
          openRootWrapper(keys.kitKey, base64urlDecode(w.blob), ctx);
          return true;
        } catch {
          return false;
        }
      });
    } finally {
      disposeKitKeys(keys);
    }
  }

  /** A code, a kit whose code the test knows, and a passwords space with a login, made from an unlocked device. */
  async furnish(acct: TestAccount, d: Device, mode: SpaceMode): Promise<{ kit: string }> {
    await d.client.vaults.createItem(acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
    await d.sync.engine.flush({ force: true });
    const kit = (await d.client.account.regenerateRecoveryKit(PASSWORD)).recoveryKitCode;
    const space = spaceOf(d);
    if (mode === "combined") await space.setupCombined({ warningAccepted: true, codesKitCode: kit });
    else await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    await space.createLogin(space.personalVaultId()!, { title: "Correo", password: "s3cret" });
    await space.syncAll();
    return { kit };
  }

  /** What the user reads on a device: its codes and the logins of its passwords space, opened as its mode opens. */
  async readBoth(d: Device, mode: SpaceMode = "combined", spacePassword = SPACE_PASSWORD): Promise<{ codes: string[]; logins: string[] }> {
    await d.sync.engine.syncAll();
    const codes = (await d.client.vaults.listItems()).map((e) => e.item.issuer);
    const space = spaceOf(d);
    const opened = mode === "combined" ? await space.openFromCodes() : await space.refresh().then(() => space.unlockWithPassword(spacePassword)).then(() => true, () => false);
    if (!opened) return { codes, logins: ["(locked)"] };
    await space.syncAll();
    return { codes, logins: space.listLogins().map((l) => String(l.login.title)) };
  }

  /** A device that never saw the account signs in and reads both spaces. */
  async secondDevice(acct: { email: string }, password: string, secretKey: string | null, mode: SpaceMode = "combined", spacePassword = SPACE_PASSWORD) {
    const d = await device(this.svc(), null, { secretKeys: keptStore(), config: SPACE_FLAGS });
    try {
      const r = await d.client.account.login({ email: acct.email, password, ...(secretKey ? { secretKey } : {}) });
      expect(r.status).toBe("signed_in");
      return await this.readBoth(d, mode, spacePassword);
    } finally {
      d.client.dispose();
    }
  }
}
