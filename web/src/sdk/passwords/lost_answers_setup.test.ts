import "fake-indexeddb/auto";
import { describe, expect, it, vi } from "vitest";
import { PASSWORD } from "../sync/fixture";
import { armed, callsOf, kitAccepted, lose, type Loss, outcome, restart, secondDevice, SPACE_PASSWORD, titles, world, serviceOfFile, type LossyDevice } from "./lost_answer_fixture";
import type { PasswordsSpace } from "./space";

// Each case makes an account and sets up its space; a second device signs in after each.
vi.setConfig({ testTimeout: 600_000, hookTimeout: 60_000 });

const serviceNow = serviceOfFile();

type Mode = "separated" | "combined";
async function setUp(space: PasswordsSpace, mode: Mode): Promise<string | null> {
  if (mode === "separated") return (await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD })).kitCode;
  await space.setupCombined({ warningAccepted: true });
  return null;
}

/**
 * What the pages lead to: the set-up form again while no space is known to exist (its fields still
 * filled, or after a restart typed again), else the gate: the unlock of the space's mode and a kit
 * it shows. The kit shown, if any.
 */
async function userGoesOn(dev: LossyDevice, mode: Mode, retry: boolean): Promise<string | null> {
  const { space } = dev;
  await space.whenOpenedFromCodes();
  await space.refresh();
  if (retry || !space.status().configured) return setUp(space, mode);
  if (!space.unlocked) {
    if (mode === "separated") await space.unlockWithPassword(SPACE_PASSWORD);
    else await space.unlockFromCodes();
  }
  const unseen = space.unseenKit();
  if (!unseen) return null;
  await space.kitSeen();
  return unseen.kitCode;
}

describe("a set-up whose answers are lost one at a time", () => {
  const variants = (["separated", "combined"] as const).flatMap((mode) => [
    [mode, "answer", "the form is sent again"],
    [mode, "answer", "the app restarts"],
    [mode, "request", "the form is sent again"],
  ] as [Mode, Loss, string][]);
  it.each(variants)("a %s space, losing each %s, ends open, with a kit the user saw, and codes and logins on every device (%s)", async (mode, loss, next) => {
    const service = serviceNow();
    const probe = await world(service, null);
    const cases = await callsOf(service, () => setUp(probe.space, mode));
    probe.d.client.dispose();
    expect(cases.map((c) => c.label).slice(0, 3)).toEqual(["POST /v1/spaces", "POST /v1/spaces/{spaceId}/grant/challenge", "POST /v1/spaces/{spaceId}/grant"]);

    const rows: Record<string, unknown>[] = [];
    for (const lost of cases) {
      const w = await world(service, null);
      await lose(service, lost, loss);
      const shown: string[] = [];
      const first = await outcome(setUp(w.space, mode).then((k) => k && shown.push(k)));
      w.net.down = false;
      let dev: LossyDevice = w;
      if (next === "the app restarts") dev = await restart(service, w);
      // A set-up that answered goes to its kit and then to the gate; one that failed is sent again.
      const then = await outcome(userGoesOn(dev, mode, first !== "ok" && next !== "the app restarts").then((k) => k && shown.push(k)));
      const after = await outcome(userGoesOn(dev, mode, false).then((k) => k && shown.push(k)));
      const { space, d } = dev;
      const write = await outcome(space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" }).then(() => space.flushOutbox()));
      space.lockSpace();
      const unlock = await outcome(mode === "separated" ? space.unlockWithPassword(SPACE_PASSWORD) : space.unlockFromCodes());
      if (space.unlocked) await space.syncAll();
      const kit = mode === "combined" || (shown.length > 0 && (await kitAccepted(space, d, shown[shown.length - 1]!)));
      const second = await secondDevice(service, w.acct, PASSWORD, SPACE_PASSWORD);
      rows.push({ lost: lost.label, armed: await armed(service), first: first === "ok" ? "ok" : "failed", then, after, shown: shown.length, write, unlock, kit, logins: titles(space), second });
      d.client.dispose();
    }
    expect(rows).toEqual(
      rows.map((r) => ({
        ...r,
        armed: 0,
        then: "ok",
        after: "ok",
        shown: mode === "separated" ? 1 : 0,
        write: "ok",
        unlock: "ok",
        kit: true,
        logins: ["Banco"],
        second: { codes: ["Correo"], logins: ["Banco"], mode },
      })),
    );
  });
});
