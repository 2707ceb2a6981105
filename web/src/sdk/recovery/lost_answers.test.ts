import "fake-indexeddb/auto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startTestService, type LostAnswer, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { spacesOf } from "../../../fake-service/space_world";
import { BOTH, Killer, LostAnswers, SPACE_FLAGS, SPACE_PASSWORD, keptStore, resending, spaceOf, type KillAt, type SpaceMode } from "../account/lost_answers_fixture";
import { base64urlDecode, base64urlEncode, disposeSpaceWrapper, kitWrapper, recoveryCodeWords } from "../crypto";
import type { SecretKeyStore } from "../session/adapters";
import { PASSWORD, device, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import { approveAfterWords, recoveryOf, verifiedCircle, type Person } from "./contacts_fixture";
import { parseKitCode } from "./kit";
import type { PendingRecovery } from "./recovery_service";

// The three recovery completions, each call's answer lost in turn, then what the user does next.

vi.setConfig({ testTimeout: 900_000, hookTimeout: 60_000 });

const NEW_PASSWORD = "a brand new master password";
const NEW_SPACE_PASSWORD = "Río-abajo 41 barcas de papel";

let svc: TestService;
const lost = new LostAnswers(() => svc);
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});
beforeEach(async () => {
  await svc.control("DELETE", "/__control/drop-answers");
});

/** The cases of a flow: every write once, and the completion's own call once more before a restart of the app. */
function casesOf(writes: LostAnswer[], completion: string) {
  return writes.flatMap((c) => (c.label === completion ? (["retry", "restart"] as const) : (["retry"] as const)).map((next) => ({ c, next, label: `${c.label} (${next})` })));
}

/** A restart of a device's app: its stores are all that is left of the run. */
async function restart(d: Device, secretKeys: SecretKeyStore, acct: TestAccount | null = null, fetch?: FetchFn): Promise<Device> {
  const tokens = acct ? await d.client.api.getTokens() : null;
  d.client.dispose();
  return device(svc, acct && tokens ? { ...acct, tokens } : null, { reopen: d, secretKeys, config: SPACE_FLAGS, unlock: false, ...(fetch ? { fetch } : {}) });
}

/** The completion applied, its answer lost and the second send refused: the user still sees a lost answer. */
async function sentAgain(d: Device, completion: { method: string; path: string }, run: () => Promise<unknown>) {
  await svc.dropAnswer(completion);
  await svc.forgetCalls();
  await expect(run(), "the refusal of the second send").rejects.toMatchObject({ code: "NETWORK" });
  expect((await svc.calls()).filter((c) => c.method === completion.method && c.route === completion.path).map((c) => [c.status < 300, c.dropped])).toEqual([
    [true, true],
    [false, false],
  ]);
}

/** The owner's account with the Secret Key on, a code and a passwords space with a login. */
async function ownerWorld(owner: Person, mode: SpaceMode) {
  await lost.furnish(owner.acct, owner.dev, mode);
  const on = await owner.dev.client.secretKey.enable(PASSWORD);
  await owner.dev.client.secretKey.confirmKit(on.secretKeyTail!);
  return { kit: on.recoveryKitCode, secretKey: on.secretKeyText! };
}

/** After a case: the new password (and the Secret Key the user now holds) open both spaces here and on a new device. */
async function expectWhole(label: string, acct: TestAccount, d: Device, shown: { kit: string | null; secretKey: string | null }, mode: SpaceMode) {
  expect(shown.kit, label).toBeTruthy();
  expect(lost.accountTakesKit(acct, shown.kit!), label).toBe(true);
  d.client.session.lock("manual");
  await d.client.session.unlockWithPassword(NEW_PASSWORD);
  await d.client.wiring.afterUnlock();
  expect(await lost.readBoth(d, mode), label).toEqual(BOTH);
  expect(await lost.secondDevice(acct, NEW_PASSWORD, shown.secretKey, mode), label).toEqual(BOTH);
  expect(await d.client.account.pendingKeys.get(), label).toBeNull();
  expect(await d.client.account.spaceFollow.get(), label).toBeNull();
}

describe("recovery with the kit", () => {
  const recover = async (d: Device, acct: TestAccount, kit: string) => {
    await d.client.account.startKitRecovery(acct.email);
    const emailCode = await svc.lastCode(acct.email, "recovery");
    const r = await d.client.account.completeKitRecovery({ email: acct.email, emailCode, recoveryKitCode: kit, newPassword: NEW_PASSWORD });
    expect(r.status).toBe("signed_in");
    // The page shows the kit; the user confirms it (the page goes on whatever that call's answer).
    await d.client.account.markRecoveryKitSaved().catch(() => undefined);
    return { kit: r.recoveryKitCode, secretKey: r.secretKeyText };
  };
  const world = async (mode: SpaceMode = "separated", fetch?: FetchFn) => {
    const acct = await registerAccount(svc);
    const owner = { acct, dev: await device(svc, acct, { secretKeys: keptStore(), config: SPACE_FLAGS }) };
    const made = await ownerWorld(owner, mode);
    owner.dev.client.dispose();
    const secretKeys = keptStore();
    return { acct: owner.acct, kit: made.kit, secretKeys, d: await device(svc, null, { secretKeys, config: SPACE_FLAGS, ...(fetch ? { fetch } : {}) }) };
  };

  // A combined space is still sealed for the codes keys and kit from before: it follows the recovery, and
  // the old kit opens it no more.
  for (const mode of ["separated", "combined"] as const) {
    it(`${mode}: with each write's answer lost in turn, trying again (or after a restart) ends in an account the new password and the shown kit open`, async () => {
      const honest = await world(mode);
      const writes = await lost.writesOf(() => recover(honest.d, honest.acct, honest.kit));
      honest.d.client.dispose();
      expect(writes.map((c) => c.label)).toContain("POST /v1/account/recovery/kit/complete");
      if (mode === "combined") expect(writes.map((c) => c.label)).toEqual(expect.arrayContaining(["PUT /v1/spaces/{spaceId}/wrappers/{wrapperId}", "PUT /v1/spaces/{spaceId}/wrappers/{wrapperId} #2"]));
      const failed = await lost.failingCases(casesOf(writes, "POST /v1/account/recovery/kit/complete"), (x) => x.label, async ({ c, next, label }) => {
        const w = await world(mode);
        let d = w.d;
        try {
          await svc.dropAnswer(c);
          await svc.forgetCalls();
          let shown = await recover(d, w.acct, w.kit).catch((e: { code?: string }) => e.code ?? "failed");
          await lost.expectLost(c);
          if (typeof shown === "string") {
            expect(shown, label).toBe("NETWORK");
            if (next === "restart") d = await restart(d, w.secretKeys);
            // The page keeps what was typed; a used e-mail code is asked for again.
            shown = await recover(d, w.acct, w.kit);
          }
          await expectWhole(label, w.acct, d, shown, mode);
          if (mode === "combined") {
            expect(lost.kitOpensSpace(w.acct, shown.kit!), label).toBe(true);
            expect(lost.kitOpensSpace(w.acct, w.kit), label).toBe(false);
          }
        } finally {
          d.client.dispose();
        }
      });
      expect(failed).toEqual([]);
    });
  }

  it("combined: killed before or after each write, the app started again leads on to an account the new password and a kit the user saw open, the space following", async () => {
    const honest = await world("combined");
    const writes = await lost.writesOf(() => recover(honest.d, honest.acct, honest.kit));
    honest.d.client.dispose();
    const kills = writes.flatMap((c) => (["before", "after"] as KillAt[]).map((at) => ({ c, at, label: `${c.label} (killed ${at})` })));
    const failed = await lost.failingCases(kills, (x) => x.label, async ({ c, at, label }) => {
      const killer = new Killer();
      const w = await world("combined", killer.fetch);
      let d = w.d;
      try {
        killer.arm(c, at);
        await killer.cut(() => recover(d, w.acct, w.kit), label);
        d = await restart(d, w.secretKeys, w.acct);
        let shown: { kit: string | null; secretKey: string | null };
        if (d.client.session.getSnapshot().status === "locked") {
          // Signed in before the kill: the lock screen takes the new password, and a kit is made anew in the settings.
          await d.client.session.unlockWithPassword(NEW_PASSWORD);
          await d.client.wiring.afterUnlock();
          const made = await d.client.secretKey.newKit();
          await d.client.account.markRecoveryKitSaved().catch(() => undefined);
          shown = { kit: made.recoveryKitCode, secretKey: made.secretKeyText };
        } else {
          shown = await recover(d, w.acct, w.kit);
        }
        await expectWhole(label, w.acct, d, shown, "combined");
        expect(lost.kitOpensSpace(w.acct, shown.kit!), label).toBe(true);
        expect(lost.kitOpensSpace(w.acct, w.kit), label).toBe(false);
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });

  it("a completion the transport sent again, refused the second time, is still recognised on the retry", async () => {
    const w = await world();
    const d = await restart(w.d, w.secretKeys, null, resending);
    try {
      await sentAgain(d, { method: "POST", path: "/v1/account/recovery/kit/complete" }, () => recover(d, w.acct, w.kit));
      await expectWhole("sent again", w.acct, d, await recover(d, w.acct, w.kit), "separated");
    } finally {
      d.client.dispose();
    }
  });
});

describe("recovery with trusted contacts", () => {
  const world = async () => {
    const { owner, contacts, ordered } = await verifiedCircle(svc, 1, { config: SPACE_FLAGS, secretKeys: keptStore() });
    await ownerWorld(owner, "combined");
    await recoveryOf(owner.dev).configureRecovery({ mode: "emergency", k: 1, waitHours: 0, contacts: ordered });
    // The user forgot the password: a device that never saw the account asks for help with the e-mail alone.
    const secretKeys = keptStore();
    const d = await device(svc, null, { secretKeys, config: SPACE_FLAGS });
    await recoveryOf(d).startSession(owner.acct.email);
    const session = await recoveryOf(d).verifySession(owner.acct.email, await svc.lastCode(owner.acct.email, "recovery-session"));
    const pending = await recoveryOf(d).createRecoveryRequest({ ...session, email: owner.acct.email } as never, "Portátil");
    await approveAfterWords(contacts[0]!, pending, [recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral))]);
    for (const x of [owner.dev, contacts[0]!.dev]) x.client.dispose();
    return { acct: owner.acct, d, pending, secretKeys };
  };
  /** "Recuperar mi cuenta", the sign-in the page makes, and the kit confirmed. */
  const recover = async (d: Device, acct: TestAccount, pending: PendingRecovery) => {
    const r = await recoveryOf(d).completeRecovery(pending, NEW_PASSWORD);
    const signedIn = await d.client.account.login({ email: acct.email, password: NEW_PASSWORD, ...(r.secretKeyText ? { secretKey: r.secretKeyText } : {}) });
    expect(signedIn.status).toBe("signed_in");
    await d.client.account.markRecoveryKitSaved(r.kitVersion ?? undefined).catch(() => undefined);
    return { kit: r.recoveryKitCode, secretKey: r.secretKeyText };
  };

  it("with each write's answer lost in turn, trying again (or after a restart) ends in an account the new password and the shown kit open", async () => {
    const honest = await world();
    const writes = await lost.writesOf(() => recover(honest.d, honest.acct, honest.pending));
    honest.d.client.dispose();
    const completion = `POST /v1/recovery/requests/{id}/complete`;
    expect(writes.map((c) => c.label)).toContain(completion);
    const failed = await lost.failingCases(casesOf(writes, completion), (x) => x.label, async ({ c, next, label }) => {
      const w = await world();
      let d = w.d;
      try {
        await svc.dropAnswer(c);
        await svc.forgetCalls();
        let shown = await recover(d, w.acct, w.pending).catch((e: { code?: string }) => e.code ?? "failed");
        await lost.expectLost(c);
        if (typeof shown === "string") {
          expect(shown, label).toBe("NETWORK");
          if (next === "restart") {
            d = await restart(d, w.secretKeys);
            // The request reads as completed; the page finishes it because this device sent the completion.
            expect(await recoveryOf(d).completionKept(w.pending), label).toBe(true);
          }
          shown = await recover(d, w.acct, w.pending);
        }
        await expectWhole(label, w.acct, d, shown, "combined");
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });

  it("a completion the transport sent again, refused the second time, is still recognised on the retry", async () => {
    const w = await world();
    const d = await restart(w.d, w.secretKeys, null, resending);
    try {
      await sentAgain(d, { method: "POST", path: "/v1/recovery/requests/{id}/complete" }, () => recover(d, w.acct, w.pending));
      await expectWhole("sent again", w.acct, d, await recover(d, w.acct, w.pending), "combined");
    } finally {
      d.client.dispose();
    }
  });
});

describe("recovery of a separated passwords space with trusted contacts", () => {
  const world = async () => {
    const { owner, contacts, ordered } = await verifiedCircle(svc, 1, { config: SPACE_FLAGS });
    await lost.furnish(owner.acct, owner.dev, "separated");
    await spaceOf(owner.dev).configureSpaceRecovery({ contacts: ordered, mode: "emergency", k: 1, waitHours: 0 });
    // A device where the second master password is forgotten: signed in, the space locked.
    const d = await device(svc, owner.acct, { config: SPACE_FLAGS });
    const state = await spaceOf(d).startSpaceRecovery("Portátil");
    await approveAfterWords(contacts[0]!, state, [recoveryCodeWords(base64urlDecode(state.requestId), base64urlDecode(state.pkEphemeral))]);
    for (const x of [owner.dev, contacts[0]!.dev]) x.client.dispose();
    return { acct: owner.acct, d, state };
  };
  const recover = (d: Device, w: Awaited<ReturnType<typeof world>>) => spaceOf(d).completeSpaceRecovery(w.state, { newPassword: NEW_SPACE_PASSWORD, codesPassword: PASSWORD });
  /** The kit the space's kit wrapper now answers for is the one with this code. */
  const spaceTakesKit = (acct: TestAccount, code: string) => {
    const held = [...spacesOf(svc.service).get(acct.userId)!.wrappers.values()].find((x) => x.wrapperKind === "kit")!;
    const keys = kitWrapper(parseKitCode(code.replace(/^P-/, "")));
    try {
      return held.wrapperAuthPub === base64urlEncode(keys.auth.publicKey);
    } finally {
      disposeSpaceWrapper(keys);
    }
  };

  it("with each write's answer lost in turn, trying again ends in a space the new password and the shown kit open", async () => {
    const honest = await world();
    const writes = await lost.writesOf(() => recover(honest.d, honest));
    honest.d.client.dispose();
    expect(writes.map((c) => c.label)).toContain("POST /v1/recovery/requests/{id}/complete");
    const failed = await lost.failingCases(casesOf(writes, ""), (x) => x.label, async ({ c, label }) => {
      const w = await world();
      try {
        await svc.dropAnswer(c);
        await svc.forgetCalls();
        let kit = await recover(w.d, w).then((k) => k.kitCode, (e: { code?: string }) => e.code ?? "failed");
        await lost.expectLost(c);
        if (!kit.startsWith("P-")) {
          expect(kit, label).toBe("NETWORK");
          kit = (await recover(w.d, w)).kitCode;
        }
        expect(spaceTakesKit(w.acct, kit), label).toBe(true);
        spaceOf(w.d).lockSpace();
        expect(await lost.readBoth(w.d, "separated", NEW_SPACE_PASSWORD), label).toEqual(BOTH);
        expect(await lost.secondDevice(w.acct, PASSWORD, null, "separated", NEW_SPACE_PASSWORD), label).toEqual(BOTH);
        // The password it had opens it no more.
        spaceOf(w.d).lockSpace();
        expect(await lost.readBoth(w.d, "separated", SPACE_PASSWORD), label).toEqual({ codes: ["Banco"], logins: ["(locked)"] });
      } finally {
        w.d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });
});
