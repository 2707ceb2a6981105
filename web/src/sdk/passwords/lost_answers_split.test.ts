import "fake-indexeddb/auto";
import { describe, expect, it, vi } from "vitest";
import { PASSWORD } from "../sync/fixture";
import { armed, callsOf, kitAccepted, lose, type Loss, NEW_PASSWORD, outcome, restart, secondDevice, titles, world, serviceOfFile, type LossyDevice } from "./lost_answer_fixture";
import type { PasswordsSpace } from "./space";

// Each case makes an account, sets up its space and splits it; a second device signs in after each.
vi.setConfig({ testTimeout: 600_000, hookTimeout: 60_000 });

const serviceNow = serviceOfFile();

const split = (space: PasswordsSpace) => space.split({ newPassword: NEW_PASSWORD, codesPassword: PASSWORD });

/**
 * What the pages lead the user to after a split that did not say it finished: the unlock screen of the
 * mode the space is in, a kit the gate shows, the split page's "Continuar" (asking the new password
 * again), or its form once more. The kit shown, if any.
 */
async function userGoesOn(dev: LossyDevice): Promise<string | null> {
  const { space } = dev;
  await space.whenOpenedFromCodes();
  await space.whenSynced();
  if (!space.unlocked) {
    await space.refresh();
    if (space.currentMode() === "separated") await space.unlockWithPassword(NEW_PASSWORD);
    else await space.unlockFromCodes();
  }
  const unseen = space.unseenKit();
  if (unseen) {
    await space.kitSeen();
    return unseen.kitCode;
  }
  if (space.pendingMigration()?.kind === "split") {
    const made = await space.resumeMigration({ newPassword: NEW_PASSWORD });
    return made && "kitCode" in made ? made.kitCode : null;
  }
  if (space.currentMode() === "combined") return (await split(space)).kitCode;
  return null;
}

/** The user presses "Cancelar" on the split page instead; a split the service already holds is taken up, with its kit. */
async function userCancels(dev: LossyDevice): Promise<string | null> {
  const { space } = dev;
  await space.whenOpenedFromCodes();
  await space.whenSynced();
  if (space.pendingMigration()?.kind === "split") {
    const made = await space.cancelMigration();
    if (made && "kitCode" in made) return made.kitCode;
  }
  if (!space.unlocked) {
    await space.refresh();
    if (space.currentMode() === "separated") await space.unlockWithPassword(NEW_PASSWORD);
    else await space.unlockFromCodes();
  }
  const unseen = space.unseenKit();
  if (!unseen) return null;
  await space.kitSeen();
  return unseen.kitCode;
}

describe("a split whose answers are lost one at a time", () => {
  it("cancelled after the lost answer, is undone before the commit and taken up with its kit after it", async () => {
    const service = serviceNow();
    const probe = await world(service, "combined");
    const cases = await callsOf(service, () => split(probe.space));
    probe.d.client.dispose();
    const commit = cases.findIndex((c) => c.label.endsWith("/migrations/{migrationId}/commit"));

    const rows: Record<string, unknown>[] = [];
    const expected: Record<string, unknown>[] = [];
    for (const [i, lost] of cases.entries()) {
      const w = await world(service, "combined");
      await service.dropAnswer(lost);
      const shown: string[] = [];
      await outcome(split(w.space).then((k) => shown.push(k.kitCode)));
      w.net.down = false;
      const dev = await restart(service, w);
      const then = await outcome(userCancels(dev).then((k) => k && shown.push(k)));
      const { space, d } = dev;
      space.lockSpace();
      await space.refresh();
      const mode = space.currentMode();
      const unlock = await outcome(mode === "separated" ? space.unlockWithPassword(NEW_PASSWORD) : space.unlockFromCodes());
      if (space.unlocked) await space.syncAll();
      const kit = mode === "separated" ? shown.length === 1 && (await kitAccepted(space, d, shown[0]!)) : shown.length === 0;
      const second = await secondDevice(service, w.acct, PASSWORD, NEW_PASSWORD);
      rows.push({ lost: lost.label, armed: await armed(service), then, mode, pending: space.pendingMigration(), unlock, kit, logins: titles(space), second });
      const kept = i >= commit ? "separated" : "combined";
      expected.push({ lost: lost.label, armed: 0, then: "ok", mode: kept, pending: null, unlock: "ok", kit: true, logins: ["Banco"], second: { codes: ["Correo"], logins: ["Banco"], mode: kept } });
      d.client.dispose();
    }
    expect(rows).toEqual(expected);
  });


  it.each([
    ["answer", "the same app goes on"],
    ["answer", "the app restarts"],
    ["request", "the app restarts"],
  ] as [Loss, string][])("losing each %s, ends separated with the new password, a kit the user saw, and every code and login (%s)", async (loss, next) => {
    const service = serviceNow();
    const probe = await world(service, "combined");
    const cases = await callsOf(service, () => split(probe.space));
    probe.d.client.dispose();
    expect(cases.map((c) => c.label)).toContain("POST /v1/spaces/{spaceId}/migrations/{migrationId}/commit");

    const rows: Record<string, unknown>[] = [];
    for (const lost of cases) {
      const w = await world(service, "combined");
      await lose(service, lost, loss);
      const shown: string[] = [];
      const first = await outcome(split(w.space).then((k) => shown.push(k.kitCode)));
      w.net.down = false;
      let dev: LossyDevice = w;
      if (next === "the app restarts") {
        dev = await restart(service, w);
      }
      const then = await outcome(userGoesOn(dev).then((k) => k && shown.push(k)));
      // A second pass finds nothing more to do.
      const after = await outcome(userGoesOn(dev).then((k) => k && shown.push(k)));
      const { space, d } = dev;
      space.lockSpace();
      const unlock = await outcome(space.unlockWithPassword(NEW_PASSWORD));
      if (space.unlocked) await space.syncAll();
      const kit = shown.length > 0 && (await kitAccepted(space, d, shown[shown.length - 1]!));
      const second = await secondDevice(service, w.acct, PASSWORD, NEW_PASSWORD);
      rows.push({
        lost: lost.label,
        armed: await armed(service),
        first: first === "ok" ? "ok" : "failed",
        then,
        after,
        shown: shown.length,
        mode: space.currentMode(),
        pending: space.pendingMigration(),
        unlock,
        kit,
        logins: titles(space),
        second,
      });
      d.client.dispose();
    }
    const expected = rows.map((r) => ({
      ...r,
      armed: 0,
      then: "ok",
      after: "ok",
      shown: 1,
      mode: "separated",
      pending: null,
      unlock: "ok",
      kit: true,
      logins: ["Banco"],
      second: { codes: ["Correo"], logins: ["Banco"], mode: "separated" },
    }));
    expect(rows).toEqual(expected);
  });
});
