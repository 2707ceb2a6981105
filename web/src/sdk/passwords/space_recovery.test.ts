import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { base64urlDecode, recoveryCodeWords, verifyRecoveryManifest } from "../crypto";
import { approveAfterWords, askForHelp, decline, recoveryOf, verifiedCircle } from "../recovery/contacts_fixture";
import type { Contact } from "../recovery/recovery_service";
import { device, failure, nextEvent, PASSWORD } from "../sync/fixture";
import type { PasswordsSpace, SpaceRecoveryState } from "./space";

// Each test sets up spaces and contacts between real accounts and derives space passwords more than once.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

const CONFIG = { "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true };
const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const NEW_PASSWORD = "Río-abajo 41 barcas de papel";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});

const spaceOf = (d: { client: { passwords: unknown } }) => d.client.passwords as PasswordsSpace;
const titles = (space: PasswordsSpace) => space.listLogins({ vaultId: space.personalVaultId() }).map((l) => l.login.title);
const heldRoot = (space: PasswordsSpace) => (space as unknown as { lock: { secrets: { root: Uint8Array } } }).lock.secrets.root;

describe("trusted contacts of a separated passwords space", () => {
  it("2 of 3 contacts bring it back on a new device; data of another scope, space or setup is refused before any proof", async () => {
    const { owner, contacts, ordered } = await verifiedCircle(svc, 3, { config: CONFIG });
    const space = spaceOf(owner.dev);
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    await space.createLogin(space.personalVaultId()!, { title: "Banco", password: "s3cret" });
    // The first contact also guards the codes: offered as a starting point, with the warning.
    await recoveryOf(owner.dev).configureRecovery({ mode: "emergency", k: 1, waitHours: 0, contacts: [ordered[0]!] });
    expect(await space.codesRecoveryContacts()).toMatchObject({ contacts: [{ userId: contacts[0]!.acct.userId, identityVersion: 1 }], k: 1, waitHours: 0, collusionWarning: true });

    const stranger = { ...ordered[1]!, contactId: "someone-else" } as Contact;
    expect(await failure(space.configureSpaceRecovery({ contacts: [ordered[0]!, stranger], mode: "circle", k: 2, waitHours: 24 }))).toMatchObject({ code: "CONTACT_NOT_VERIFIED" });
    const set = await space.configureSpaceRecovery({ contacts: ordered, mode: "circle", k: 2, waitHours: 24 });
    expect(set.sameContactsAsCodes).toBe(true);
    const config = (await space.spaceRecoveryConfig()) as Record<string, any>;
    expect(config).toMatchObject({ state: "active", setupId: set.setupId, spaceId: space.currentSpaceId(), mode: "circle", k: 2, n: 3, waitHours: 24, spaceKeysVersion: 1 });
    // Signed by the codes identity and bound to this space.
    const manifest = verifyRecoveryManifest(owner.acct.self.identity.ed25519PublicKey, config.manifest, base64urlDecode(config.manifestSig));
    expect(manifest).toMatchObject({ scope: "passwords", spaceId: space.currentSpaceId(), userId: owner.acct.userId, k: 2, n: 3 });

    // A new device: signed in with the codes password, the second master password forgotten.
    const listening = await device(svc, owner.acct, { realtime: true, config: CONFIG });
    listening.sync.start();
    const lost = await device(svc, owner.acct, { config: CONFIG });
    const lostSpace = spaceOf(lost);
    let state: SpaceRecoveryState;
    try {
      await vi.waitFor(() => expect(listening.sync.realtimeConnected).toBe(true));
      const heard = nextEvent<{ kind?: string; requestId?: string }>(listening.client.events, "security", (e) => e.kind === "recovery_requested");
      state = await lostSpace.startSpaceRecovery("Portátil");
      // The owner's own devices hear of it.
      expect(await heard).toMatchObject({ requestId: state.requestId });
    } finally {
      listening.sync.stop();
      listening.client.dispose();
    }
    expect(state).toMatchObject({ scope: "passwords", email: owner.acct.email, userId: owner.acct.userId, k: 2, n: 3, waitHours: 24, mode: "circle" });

    const words = recoveryCodeWords(base64urlDecode(state.requestId), base64urlDecode(state.pkEphemeral));
    for (const c of contacts.slice(0, 2)) {
      const request = await approveAfterWords(c, state, [words]);
      expect(request).toMatchObject({ scope: "passwords", spaceId: space.currentSpaceId(), index: contacts.indexOf(c) + 1 });
    }
    await decline(contacts[2]!, owner, state.requestId);
    expect(await lostSpace.spaceRecoveryProgress(state)).toMatchObject({ status: "pending", approvals: 2, declines: 1 });
    const input = { newPassword: NEW_PASSWORD, codesPassword: PASSWORD, suspectTheft: true };
    expect(await failure(lostSpace.completeSpaceRecovery(state, input))).toMatchObject({ code: "RECOVERY_WAITING" });
    await svc.advance(24 * 3_600_000);

    // A codes request of the same account: its approvals are of another scope.
    const { pending: codesRequest } = await askForHelp(svc, owner);
    const alerts: (string | undefined)[] = [];
    lostSpace.events.on<{ kind: string; detail?: string }>("integrity.alert", (a) => a.kind === "space_recovery_invalid" && alerts.push(a.detail));
    const lie = (name: string | null) => svc.control("POST", "/__control/recovery/hostile", { email: owner.acct.email, lie: name });
    const refusals: [string, () => Promise<unknown>, { code: string; message?: string }][] = [
      ["another account's request", () => lostSpace.completeSpaceRecovery({ ...state, userId: contacts[0]!.acct.userId }, input), { code: "LOCKED", message: "Sign in first" }],
      ["a codes request", () => lostSpace.completeSpaceRecovery({ ...state, ...codesRequest, scope: "passwords" }, input), { code: "INVALID_INPUT", message: "Unexpected recovery data" }],
      ["approvals for another space", () => lie("other_space").then(() => lostSpace.completeSpaceRecovery(state, input)), { code: "INVALID_INPUT", message: "Unexpected recovery data" }],
      ["a tampered manifest", () => lie("tampered_manifest").then(() => lostSpace.completeSpaceRecovery(state, input)), { code: "SIGNATURE_INVALID", message: "recovery manifest signature invalid" }],
    ];
    for (const [what, attempt, expected] of refusals) {
      expect([what, await failure(attempt())]).toMatchObject([what, expected]);
    }
    await lie(null);
    expect(alerts).toEqual(["scope", "scope", "manifest"]);
    expect(await svc.hits(`POST /v1/recovery/requests/${state.requestId}/challenge`)).toBe(0);
    expect(lostSpace.status().locked).toBe(true);

    // With theft suspected: opened from the bundle, then a new root; the contacts' setup moves to it.
    const done = await lostSpace.completeSpaceRecovery(state, input);
    expect(done.kitCode).toMatch(/^P-/);
    expect(done.rejected).toEqual([]);
    expect(lostSpace.status()).toMatchObject({ locked: false, mode: "separated", spaceKeysVersion: 2 });
    expect(titles(lostSpace)).toEqual(["Banco"]);
    expect(await lostSpace.spaceRecoveryProgress(state)).toMatchObject({ status: "completed" });
    expect(await lostSpace.spaceRecoveryConfig()).toMatchObject({ state: "active", setupId: set.setupId, spaceKeysVersion: 2, contacts: config.contacts });
    expect((await lostSpace.spaceRecoveryKeyUnder(heldRoot(lostSpace)))?.setupId).toBe(set.setupId);

    // Another device, signed in afresh, opens it with the new password only.
    const other = await device(svc, null, { config: CONFIG });
    await other.client.account.login({ email: owner.acct.email, password: PASSWORD });
    const otherSpace = spaceOf(other);
    await otherSpace.refresh();
    expect(await failure(otherSpace.unlockWithPassword(SPACE_PASSWORD))).toMatchObject({ code: "WRONG_PASSWORD" });
    await otherSpace.unlockWithPassword(NEW_PASSWORD);
    await otherSpace.syncAll();
    expect(titles(otherSpace)).toEqual(["Banco"]);
    for (const d of [owner.dev, lost, other, ...contacts.map((c) => c.dev)]) d.client.dispose();
  });

  it("is not for a combined space, which the codes contacts cover", async () => {
    const { owner, ordered } = await verifiedCircle(svc, 1, { config: CONFIG });
    const space = spaceOf(owner.dev);
    await space.setupCombined({ warningAccepted: true });
    const requests = await svc.hits("POST /v1/recovery/passwords/requests");
    expect(await failure(space.configureSpaceRecovery({ contacts: ordered, mode: "emergency", k: 1, waitHours: 0 }))).toMatchObject({
      code: "INVALID_INPUT",
      message: "En modo combinado tus contactos de Códigos cubren Contraseñas",
    });
    expect(await failure(space.startSpaceRecovery("Portátil"))).toMatchObject({ code: "INVALID_INPUT", message: "In combined mode the Códigos recovery covers Contraseñas" });
    expect(await svc.hits("POST /v1/recovery/passwords/requests")).toBe(requests);
  });
});
