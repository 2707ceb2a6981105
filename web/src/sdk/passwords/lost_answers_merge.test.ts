import "fake-indexeddb/auto";
import { describe, expect, it, vi } from "vitest";
import { newKitCode } from "../recovery/kit";
import { PASSWORD, failure } from "../sync/fixture";
import { armed, callsOf, lose, restart, type Loss, outcome, secondDevice, SPACE_PASSWORD, titles, world, serviceOfFile, type LossyDevice } from "./lost_answer_fixture";
import type { PasswordsSpace } from "./space";

// Each case makes an account, sets up a separated space and merges it; a second device signs in after each.
vi.setConfig({ testTimeout: 900_000, hookTimeout: 60_000 });

const serviceNow = serviceOfFile();

type Keep = "codes" | "passwords";
const merge = (space: PasswordsSpace, keep: Keep, codesKitCode: string) => space.merge({ warningAccepted: true, codesPassword: PASSWORD, spacePassword: SPACE_PASSWORD, keep, codesKitCode });

/** The codes session opened with whichever master password this device takes now. */
async function unlockCodes(dev: LossyDevice): Promise<string> {
  for (const password of [PASSWORD, SPACE_PASSWORD]) {
    if ((await outcome(dev.d.client.session.unlockWithPassword(password))) === "ok") {
      await dev.d.client.wiring.afterUnlock();
      return password;
    }
  }
  return "neither";
}

/**
 * What the pages lead to after a merge that did not say it finished: the unlock of the mode the space
 * is in, the merge page's "Continuar" (with both passwords while the codes password change is
 * unconfirmed), or the merge form again.
 */
async function userGoesOn(dev: LossyDevice, keep: Keep, codesKitCode: string): Promise<void> {
  const { space } = dev;
  await space.whenOpenedFromCodes();
  await space.whenSynced();
  if (!space.unlocked) {
    await space.refresh();
    if (space.currentMode() === "combined") await space.unlockFromCodes();
    else await space.unlockWithPassword(SPACE_PASSWORD);
  }
  const pending = space.pendingMigration();
  if (pending?.kind === "merge") {
    const asks = pending.keep === "passwords" && pending.step === "started";
    await space.resumeMigration({ codesKitCode, ...(asks ? { codesPassword: PASSWORD, spacePassword: SPACE_PASSWORD } : {}) });
  } else if (space.currentMode() === "separated") await merge(space, keep, codesKitCode);
}

describe("a merge whose answers are lost one at a time", () => {
  it.each(["passwords", "codes"] as const)("cancelled after a restart (keeping the %s password), leaves two spaces that open, or takes up a merge the service holds", async (keep) => {
    const service = serviceNow();
    const probe = await world(service, "separated");
    const cases = await callsOf(service, () => merge(probe.space, keep, newKitCode().code));
    probe.d.client.dispose();
    const labels = cases.map((c) => c.label);
    const commit = labels.indexOf("POST /v1/spaces/{spaceId}/migrations/{migrationId}/commit");
    const changed = keep === "passwords" ? labels.indexOf("POST /v1/account/password") : Infinity;

    const rows: Record<string, unknown>[] = [];
    const expected: Record<string, unknown>[] = [];
    for (const [i, lost] of cases.entries()) {
      const w = await world(service, "separated");
      await service.dropAnswer(lost);
      await outcome(merge(w.space, keep, newKitCode().code));
      w.net.down = false;
      const dev = await restart(service, w, { unlock: false });
      await unlockCodes(dev);
      const { space, d } = dev;
      await space.whenOpenedFromCodes();
      await space.whenSynced();
      // The page asks both passwords again while the codes password change is unconfirmed.
      const then = await outcome(space.pendingMigration()?.kind === "merge" ? space.cancelMigration({ spacePassword: SPACE_PASSWORD }) : Promise.resolve());
      d.client.session.lock("manual");
      const codesPassword = await unlockCodes(dev);
      await space.refresh();
      const mode = space.currentMode();
      const reopened = await outcome(mode === "combined" ? space.unlockFromCodes() : space.unlockWithPassword(SPACE_PASSWORD));
      if (space.unlocked) await space.syncAll();
      const second = await secondDevice(service, w.acct, codesPassword, SPACE_PASSWORD);
      rows.push({ lost: lost.label, armed: await armed(service), then, codesPassword, mode, pending: space.pendingMigration(), reopened, logins: titles(space), second });
      const kept = i >= commit ? "combined" : "separated";
      const codes = i >= changed ? SPACE_PASSWORD : PASSWORD;
      expected.push({ lost: lost.label, armed: 0, then: "ok", codesPassword: codes, mode: kept, pending: null, reopened: "ok", logins: ["Banco"], second: { codes: ["Correo"], logins: ["Banco"], mode: kept } });
      d.client.dispose();
    }
    expect(rows).toEqual(expected);
  });

  const variants = (["passwords", "codes"] as const).flatMap((keep) => [
    [keep, "answer", "the same app goes on"],
    [keep, "answer", "the app restarts"],
    [keep, "request", "the same app goes on"],
  ] as [Keep, Loss, string][]);
  it.each(variants)("keeping the %s password, losing each %s, ends combined, opened by that password alone, with every code and login (%s)", async (keep, loss, next) => {
    const service = serviceNow();
    const kept = keep === "passwords" ? SPACE_PASSWORD : PASSWORD;
    const dropped = keep === "passwords" ? PASSWORD : SPACE_PASSWORD;
    const probe = await world(service, "separated");
    const cases = await callsOf(service, () => merge(probe.space, keep, newKitCode().code));
    probe.d.client.dispose();
    expect(cases.map((c) => c.label)).toContain("POST /v1/spaces/{spaceId}/migrations/{migrationId}/commit");
    if (keep === "passwords") expect(cases.map((c) => c.label)).toContain("POST /v1/account/password");

    const rows: Record<string, unknown>[] = [];
    for (const lost of cases) {
      const w = await world(service, "separated");
      const codesKit = newKitCode().code;
      await lose(service, lost, loss);
      const first = await outcome(merge(w.space, keep, codesKit));
      w.net.down = false;
      let dev: LossyDevice = w;
      let codesUnlock = "kept";
      if (next === "the app restarts") {
        dev = await restart(service, w, { unlock: false });
        codesUnlock = await unlockCodes(dev);
      }
      const then = await outcome(userGoesOn(dev, keep, codesKit));
      const after = await outcome(userGoesOn(dev, keep, codesKit));
      const { space, d } = dev;
      // This device: the codes session locks with the space and opens both with the kept password.
      d.client.session.lock("manual");
      const reopened = await outcome(d.client.session.unlockWithPassword(kept).then(() => space.unlockFromCodes()));
      if (space.unlocked) await space.syncAll();
      const logins = titles(space);
      space.lockSpace();
      const codesKitOpens = await outcome(space.unlockWithCodesKit(codesKit));
      const second = await secondDevice(service, w.acct, kept, null);
      const refused = (await failure(secondDevice(service, w.acct, dropped, null).then((r) => (r.codes[0]?.startsWith("status") ? Promise.reject({ code: r.codes[0] }) : r)))).code;
      rows.push({ lost: lost.label, armed: await armed(service), first: first === "ok" ? "ok" : "failed", then, after, mode: space.currentMode(), pending: space.pendingMigration(), reopened, logins, codesKitOpens, second, refused });
      d.client.dispose();
    }
    const expected = rows.map((r) => ({
      ...r,
      armed: 0,
      then: "ok",
      after: "ok",
      mode: "combined",
      pending: null,
      reopened: "ok",
      logins: ["Banco"],
      codesKitOpens: "ok",
      second: { codes: ["Correo"], logins: ["Banco"], mode: "combined" },
      refused: "INVALID_CREDENTIALS",
    }));
    expect(rows).toEqual(expected);
  });
});
