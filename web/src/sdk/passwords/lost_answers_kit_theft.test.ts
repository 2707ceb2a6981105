import "fake-indexeddb/auto";
import { describe, expect, it, vi } from "vitest";
import { PASSWORD } from "../sync/fixture";
import { armed, callsOf, kitAccepted, lose, type Loss, NEW_PASSWORD, outcome, SPACE_PASSWORD, restart, secondDevice, titles, world, serviceOfFile, type LossyDevice } from "./lost_answer_fixture";
import type { PasswordsSpace } from "./space";

// Each case makes an account with a separated space and recovers it with its kit onto a new root; a second device signs in after each.
vi.setConfig({ testTimeout: 600_000, hookTimeout: 60_000 });

const serviceNow = serviceOfFile();

const auth = async (space: PasswordsSpace) => {
  await space.refresh();
  return (space as unknown as { meta: { space: { spaceAuthPub: string; spaceKeysVersion: number } } }).meta.space;
};

describe("a kit recovery with theft suspected (a new root) whose answers are lost one at a time", () => {
  const recover = (space: PasswordsSpace, kitCode: string) => space.recoverWithKit({ kitCode, newPassword: NEW_PASSWORD, codesPassword: PASSWORD, suspectTheft: true });

  /** A separated space with one login, locked, and the kit its set-up showed. */
  async function lockedWithKit(service: ReturnType<typeof serviceNow>) {
    const w = await world(service, null);
    const { kitCode } = await w.space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    await w.space.createLogin(w.space.personalVaultId(), { title: "Banco", password: "s3cret" });
    await w.space.flushOutbox();
    w.space.lockSpace();
    return { ...w, kitCode };
  }

  /**
   * What the pages lead to: the unlock screen, where the new password opens a space that took the new
   * root (and the gate shows its kit), else the recovery form sent again with the last kit the user holds.
   */
  async function userGoesOn(dev: LossyDevice, kits: string[]): Promise<void> {
    const { space } = dev;
    if (!space.unlocked) await outcome(space.unlockWithPassword(NEW_PASSWORD));
    const unseen = space.unseenKit();
    if (unseen) {
      await space.kitSeen();
      kits.push(unseen.kitCode);
    } else if ((await auth(space)).spaceKeysVersion < 2 || space.pendingMigration()) {
      kits.push((await recover(space, kits.at(-1)!)).kitCode);
    }
  }

  it.each([
    ["answer", "the same app goes on"],
    ["answer", "the app restarts"],
    ["request", "the app restarts"],
  ] as [Loss, string][])("losing each %s, ends on a new root the new password and a kit the user saw open, with every login (%s)", async (loss, next) => {
    const service = serviceNow();
    const probe = await lockedWithKit(service);
    const cases = await callsOf(service, () => recover(probe.space, probe.kitCode));
    probe.d.client.dispose();
    expect(cases.map((c) => c.label)).toContain("POST /v1/spaces/{spaceId}/migrations/{migrationId}/commit");

    const rows: Record<string, unknown>[] = [];
    for (const lost of cases) {
      const w = await lockedWithKit(service);
      const before = (await auth(w.space)).spaceAuthPub;
      const kits = [w.kitCode];
      await lose(service, lost, loss);
      const first = await outcome(recover(w.space, w.kitCode).then((k) => kits.push(k.kitCode)));
      w.net.down = false;
      const dev = next === "the app restarts" ? await restart(service, w) : w;
      const then = await outcome(userGoesOn(dev, kits));
      const after = await outcome(userGoesOn(dev, kits));
      const { space, d } = dev;
      const now = await auth(space);
      space.lockSpace();
      const reopened = await outcome(space.unlockWithPassword(NEW_PASSWORD));
      if (space.unlocked) await space.syncAll();
      const kit = await kitAccepted(space, d, kits.at(-1)!);
      const second = await secondDevice(service, w.acct, PASSWORD, NEW_PASSWORD);
      rows.push({ lost: lost.label, armed: await armed(service), first: first === "ok" ? "ok" : "failed", then, after, moved: now.spaceAuthPub !== before, version: now.spaceKeysVersion, pending: space.pendingMigration(), reopened, kit, logins: titles(space), second });
      d.client.dispose();
    }
    expect(rows).toEqual(rows.map((r) => ({ ...r, armed: 0, then: "ok", after: "ok", moved: true, version: 2, pending: null, reopened: "ok", kit: true, logins: ["Banco"], second: { codes: ["Correo"], logins: ["Banco"], mode: "separated" } })));
  });
});
