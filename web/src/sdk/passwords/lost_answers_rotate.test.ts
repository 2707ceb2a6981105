import "fake-indexeddb/auto";
import { describe, expect, it, vi } from "vitest";
import { PASSWORD, failure } from "../sync/fixture";
import { armed, callsOf, keptSecretKeys, lose, type Loss, NEW_PASSWORD, outcome, restart, secondDevice, titles, world, serviceOfFile, type LossyDevice } from "./lost_answer_fixture";
import type { PasswordsSpace } from "./space";

// Each case makes an account with a combined space and changes its root; a second device signs in after each.
vi.setConfig({ testTimeout: 600_000, hookTimeout: 60_000 });

const serviceNow = serviceOfFile();

const auth = async (space: PasswordsSpace) => {
  await space.refresh();
  return (space as unknown as { meta: { space: { spaceAuthPub: string; spaceKeysVersion: number } } }).meta.space;
};

/** What the Secret Key page's "Continuar" does with the space: resume its migration, else rotate once more. */
async function goOn(dev: LossyDevice): Promise<void> {
  const { space } = dev;
  await space.whenOpenedFromCodes();
  await space.whenSynced();
  if (!space.unlocked) await space.unlockFromCodes();
  if (space.pendingMigration()) await space.resumeMigration({});
  else if ((await auth(space)).spaceKeysVersion < 2) await space.rotateCombinedRoot();
}

describe("a combined root rotation whose answers are lost one at a time", () => {
  it.each([
    ["answer", "the same app goes on"],
    ["answer", "the app restarts"],
    ["request", "the app restarts"],
  ] as [Loss, string][])("losing each %s, ends on a new root the codes unlock opens on every device, with every code and login (%s)", async (loss, next) => {
    const service = serviceNow();
    const probe = await world(service, "combined");
    const cases = await callsOf(service, () => probe.space.rotateCombinedRoot());
    probe.d.client.dispose();
    expect(cases.map((c) => c.label)).toContain("POST /v1/spaces/{spaceId}/migrations/{migrationId}/commit");

    const rows: Record<string, unknown>[] = [];
    for (const lost of cases) {
      const w = await world(service, "combined");
      const before = (await auth(w.space)).spaceAuthPub;
      await lose(service, lost, loss);
      const first = await outcome(w.space.rotateCombinedRoot());
      w.net.down = false;
      const dev = next === "the app restarts" ? await restart(service, w) : w;
      const then = await outcome(goOn(dev));
      const { space, d } = dev;
      const now = await auth(space);
      space.lockSpace();
      const reopened = await outcome(space.unlockFromCodes());
      if (space.unlocked) await space.syncAll();
      const second = await secondDevice(service, w.acct, PASSWORD, null);
      rows.push({ lost: lost.label, armed: await armed(service), first: first === "ok" ? "ok" : "failed", then, moved: now.spaceAuthPub !== before, pending: space.pendingMigration(), reopened, logins: titles(space), second });
      d.client.dispose();
    }
    expect(rows).toEqual(rows.map((r) => ({ ...r, armed: 0, then: "ok", moved: true, pending: null, reopened: "ok", logins: ["Banco"], second: { codes: ["Correo"], logins: ["Banco"], mode: "combined" } })));
  });
});

describe("turning the Secret Key on with a mode change of the space left behind", () => {
  it("a pending split leads the user to finish it first; then the activation goes on and a new device needs the key", async () => {
    const service = serviceNow();
    const keys = keptSecretKeys();
    const w = await world(service, "combined", keys);
    await service.dropAnswer({ method: "PUT", path: "/v1/spaces/{spaceId}/migrations/{migrationId}/identity" });
    expect(await failure(w.space.split({ newPassword: NEW_PASSWORD, codesPassword: PASSWORD }))).toMatchObject({ code: "NETWORK" });
    w.net.down = false;
    expect(w.space.pendingMigration()).toMatchObject({ kind: "split" });

    const secretKey = w.d.client.secretKey;
    expect(await failure(secretKey.enable(PASSWORD))).toMatchObject({ code: "MIGRATION_INCOMPLETE" });
    expect((await secretKey.status()).activation).toMatchObject({ step: "personal" });
    // Asking again without finishing the split is refused the same way, never stuck on another error.
    expect(await failure(secretKey.continueActivation())).toMatchObject({ code: "MIGRATION_INCOMPLETE" });

    const made = await w.space.resumeMigration({ newPassword: NEW_PASSWORD });
    expect(made).toMatchObject({ kitCode: expect.stringMatching(/^P-/) });
    const kit = await secretKey.continueActivation();
    expect(kit.secretKeyText).toBeTruthy();
    await secretKey.confirmKit(kit.secretKeyText!.replace(/-/g, "").slice(-4));
    expect(w.space.currentMode()).toBe("separated");

    expect(await failure(secondDevice(service, w.acct, PASSWORD, NEW_PASSWORD))).toMatchObject({ code: "SECRET_KEY_REQUIRED" });
    expect(await secondDevice(service, w.acct, PASSWORD, NEW_PASSWORD, kit.secretKeyText!)).toEqual({ codes: ["Correo"], logins: ["Banco"], mode: "separated" });
    w.d.client.dispose();
  });

  it("a combined rotation whose commit answer was lost is taken up when the activation goes on", async () => {
    const service = serviceNow();
    const keys = keptSecretKeys();
    const w = await world(service, "combined", keys);
    const before = (await auth(w.space)).spaceAuthPub;
    await service.dropAnswer({ method: "POST", path: "/v1/spaces/{spaceId}/migrations/{migrationId}/commit" });
    const secretKey = w.d.client.secretKey;
    // The network goes with the answer, so the activation stops at the space.
    expect(await failure(secretKey.enable(PASSWORD))).toMatchObject({ code: "NETWORK" });
    w.net.down = false;
    const dev = await restart(service, w, { secretKeys: keys });
    const kit = await dev.d.client.secretKey.continueActivation();
    await dev.d.client.secretKey.confirmKit(kit.secretKeyText!.replace(/-/g, "").slice(-4));
    expect(dev.space.pendingMigration()).toBeNull();
    expect((await auth(dev.space)).spaceAuthPub).not.toBe(before);
    expect(await secondDevice(service, w.acct, PASSWORD, null, kit.secretKeyText!)).toEqual({ codes: ["Correo"], logins: ["Banco"], mode: "combined" });
    dev.d.client.dispose();
  });
});
