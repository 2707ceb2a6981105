import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode, certifySpaceIdentity, newIdentity, randomBytes, signSpaceMeta } from "../../src/sdk/crypto";
import { registerAccount, type TestAccount } from "../../src/sdk/sync/fixture";
import { testSpace } from "../space_testing";
import { startTestService, type TestService } from "../testing";

let svc: TestService;
let acct: TestAccount;
const DEVICE = "device-a";

// Registering derives real keys: on a busy machine that alone can take longer than the default hook time.
beforeAll(async () => {
  svc = await startTestService();
  acct = await registerAccount(svc);
}, 60_000);

afterAll(async () => {
  await svc?.close();
});

afterEach(async () => {
  const me = await call("GET", "/v1/spaces/me");
  if (me.status === 200) await call("POST", `/v1/spaces/${me.body.space.spaceId}/reset`, { confirm: "RESTABLECER" });
});

async function call(method: string, path: string, body?: unknown, headers: Record<string, string> = {}) {
  const res = await fetch(svc.url + path, {
    method,
    headers: { authorization: `Bearer ${acct.tokens.accessToken}`, "x-device-id": DEVICE, ...(body === undefined ? {} : { "content-type": "application/json" }), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, code: text ? JSON.parse(text)?.error?.code : undefined };
}

/** A space of the test account, with the calls that need its keys. */
function newSpace() {
  const s = testSpace(acct.userId, acct.self.identity);
  const proof = async (wrapperId: string, secretKey?: Uint8Array, signedFor = wrapperId) => {
    const { nonce } = (await call("POST", `/v1/spaces/${s.spaceId}/wrappers/${wrapperId}/challenge`, {})).body;
    return { nonce, signature: s.proof(nonce, signedFor, secretKey) };
  };
  const grant = async (signedDevice = DEVICE) => {
    const { nonce } = (await call("POST", `/v1/spaces/${s.spaceId}/grant/challenge`, {})).body;
    return call("POST", `/v1/spaces/${s.spaceId}/grant`, { nonce, signature: s.grant(nonce, signedDevice) });
  };
  return { ...s, proof, grant };
}

describe("creating a space", () => {
  it.each<[string, (s: ReturnType<typeof newSpace>) => void]>([
    ["a META signature by another key", (s) => (s.body.metaSig = base64urlEncode(signSpaceMeta(s.otherKey.secretKey, s.meta)))],
    ["a META signed for the other mode", (s) => (s.body.metaSig = base64urlEncode(signSpaceMeta(s.auth.secretKey, { ...s.meta, mode: "combined" })))],
    [
      "an identity the account did not certify",
      (s) => {
        const chain = s.body.identityChain as { codesSig: string }[];
        const forged = certifySpaceIdentity(newIdentity(1), newIdentity(1), acct.userId, s.spaceId);
        chain[0]!.codesSig = forged.codesSig!;
      },
    ],
    ["a personal vault manifest signed by someone else", (s) => ((s.body.personalVault as Record<string, string>).manifestSig = base64urlEncode(randomBytes(64)))],
  ])("refuses %s with SIGNATURE_INVALID", async (_name, spoil) => {
    const s = newSpace();
    spoil(s);
    expect(await call("POST", "/v1/spaces", s.body)).toMatchObject({ status: 400, code: "SIGNATURE_INVALID" });
    expect((await call("GET", "/v1/spaces/me")).code).toBe("NOT_FOUND");
  });

  it.each<[string, (b: Record<string, unknown>) => void]>([
    ["no kit wrapper", (b) => (b.wrappers = (b.wrappers as { wrapperKind: string }[]).filter((w) => w.wrapperKind !== "kit"))],
    ["a primary wrapper in a separated space", (b) => (b.wrappers as Record<string, unknown>[]).push({ wrapperId: "primary", wrapperKind: "primary", spaceKeysVersion: 1, blob: "AAAA" })],
    ["no salt", (b) => delete b.spaceSalt],
  ])("refuses %s", async (_name, spoil) => {
    const s = newSpace();
    spoil(s.body);
    expect(await call("POST", "/v1/spaces", s.body)).toMatchObject({ status: 400, code: "VALIDATION_ERROR" });
  });

  it("lists the proof wrappers without their blobs", async () => {
    const s = newSpace();
    expect((await call("POST", "/v1/spaces", s.body)).status).toBe(201);
    expect((await call("POST", "/v1/spaces", newSpace().body)).code).toBe("SPACE_EXISTS");
    const me = (await call("GET", "/v1/spaces/me")).body;
    expect(me.wrappers.map((w: Record<string, unknown>) => [w.wrapperId, "blob" in w])).toEqual([
      ["w_password", false],
      ["w_kit", false],
    ]);
  });
});

describe("proofs and grants", () => {
  it("a wrapper opens once per nonce, only for a proof of that wrapper's key, and ten bad proofs pause unlocks", async () => {
    const s = newSpace();
    await call("POST", "/v1/spaces", s.body);
    const open = (p: unknown, id = "w_kit") => call("POST", `/v1/spaces/${s.spaceId}/wrappers/${id}/open`, p);
    const good = await s.proof("w_kit");
    expect((await open(good)).body.blob).toBe((s.body.wrappers as { blob: string }[])[1]!.blob);
    expect((await open(good)).code).toBe("PROOF_REQUIRED");
    expect((await open(await s.proof("w_kit", s.otherKey.secretKey))).code).toBe("PROOF_REQUIRED");
    expect((await open(await s.proof("w_kit", undefined, "w_password"))).code).toBe("PROOF_REQUIRED");
    for (let i = 0; i < 7; i++) await open(await s.proof("w_kit", s.otherKey.secretKey));
    const paused = await open(await s.proof("w_kit"));
    expect(paused).toMatchObject({ status: 429, code: "SPACE_UNLOCK_THROTTLED" });
    expect(paused.body.retryAfter).toBe(300);
  });

  it("space calls need a live grant of the calling device", async () => {
    const s = newSpace();
    await call("POST", "/v1/spaces", s.body);
    const vaults = `/v1/spaces/${s.spaceId}/vaults`;
    expect((await call("GET", vaults)).code).toBe("SPACE_LOCKED");
    expect((await s.grant("device-b")).code).toBe("PROOF_REQUIRED");
    const { grant } = (await s.grant()).body;
    expect((await call("GET", vaults, undefined, { "x-space-grant": grant })).body.vaults).toHaveLength(1);
    expect((await call("GET", vaults, undefined, { "x-space-grant": grant, "x-device-id": "device-b" })).code).toBe("SPACE_LOCKED");
    const put = (body: Record<string, unknown>) => call("PUT", `/v1/spaces/${s.spaceId}/wrappers/primary`, body, { "x-space-grant": grant });
    expect((await put({ wrapperKind: "primary", spaceKeysVersion: 1, blob: "AAAA" })).code).toBe("VALIDATION_ERROR");
    const kit = { wrapperKind: "kit", spaceKeysVersion: 2, blob: "AAAA", wrapperAuthPub: s.meta.spaceAuthPub };
    expect((await call("PUT", `/v1/spaces/${s.spaceId}/wrappers/w_kit`, kit, { "x-space-grant": grant })).code).toBe("KEYS_VERSION_CONFLICT");
  });

  it("the space's own recovery setup changes only under a grant, for the granted space, and keeps its shares through a reseal", async () => {
    const s = newSpace();
    await call("POST", "/v1/spaces", s.body);
    const { grant } = (await s.grant()).body;
    // A trusted contact with keys to hold the share.
    const helper = await registerAccount(svc);
    const inviteId = (await call("POST", "/v1/contacts/invitations", { email: helper.email })).body.inviteId;
    await fetch(`${svc.url}/v1/contacts/invitations/${inviteId}/accept`, { method: "POST", headers: { authorization: `Bearer ${helper.tokens.accessToken}`, "content-type": "application/json" }, body: "{}" });
    const b64 = (n: number) => base64urlEncode(randomBytes(n));
    const setup = {
      setupId: b64(16),
      scope: "passwords",
      spaceId: s.spaceId,
      spaceKeysVersion: 1,
      spaceIdentityVersion: 1,
      mode: "emergency",
      k: 1,
      n: 1,
      waitHours: 72,
      recoveryAuthPub: b64(32),
      bundle: b64(150),
      wrappedRecoveryKey: b64(80),
      manifest: "{}",
      manifestSig: b64(64),
      shares: [{ contactId: helper.userId, index: 1, shareBlob: b64(300), sig: b64(64) }],
    };
    const config = "/v1/recovery/passwords/config";
    const granted = { "x-space-grant": grant };
    for (const [what, answer, code] of [
      ["no grant", await call("PUT", config, setup), "SPACE_LOCKED"],
      ["another space", await call("PUT", config, { ...setup, spaceId: "elsewhere" }, granted), "VALIDATION_ERROR"],
      ["a share to a stranger", await call("PUT", config, { ...setup, shares: [{ ...setup.shares[0], contactId: acct.userId }] }, granted), "VALIDATION_ERROR"],
    ] as const) {
      expect([what, answer.code]).toEqual([what, code]);
    }
    expect((await call("GET", config)).body).toEqual({ state: "none" });
    expect((await call("PUT", config, setup, granted)).status).toBe(200);
    const reseal = { setupId: setup.setupId, bundle: b64(150), wrappedRecoveryKey: b64(80), spaceKeysVersion: 2, spaceIdentityVersion: 1 };
    expect((await call("PATCH", config, reseal)).code).toBe("SPACE_LOCKED");
    expect((await call("PATCH", config, { ...reseal, setupId: b64(16) }, granted)).code).toBe("CONFLICT");
    expect((await call("PATCH", config, { ...reseal, shares: [] }, granted)).code).toBe("VALIDATION_ERROR");
    expect((await call("PATCH", config, reseal, granted)).status).toBe(200);
    const { shareBlob } = setup.shares[0]!;
    expect((await call("GET", config)).body).toMatchObject({ state: "active", ...reseal, waitHours: 72, contacts: [{ contactId: helper.userId, index: 1 }] });
    expect(JSON.stringify((await call("GET", config)).body)).not.toContain(shareBlob);
    // The codes setup is another one.
    expect((await call("GET", "/v1/recovery/config")).body).toEqual({ state: "none" });
    expect((await call("DELETE", config)).code).toBe("SPACE_LOCKED");
    expect((await call("DELETE", config, undefined, granted)).status).toBe(204);
    expect((await call("GET", config)).body).toEqual({ state: "none" });
  });

  it("a commit needs a META for the new version signed by the new root's key", async () => {
    const s = newSpace();
    await call("POST", "/v1/spaces", s.body);
    const { grant } = (await s.grant()).body;
    const h = { "x-space-grant": grant };
    const m = (await call("POST", `/v1/spaces/${s.spaceId}/migrations`, { kind: "merge" }, h)).body;
    expect((await call("POST", `/v1/spaces/${s.spaceId}/migrations`, { kind: "merge" }, h)).code).toBe("MIGRATION_IN_PROGRESS");
    await call("PUT", `/v1/spaces/${s.spaceId}/migrations/${m.migrationId}/wrappers/primary_v2`, { wrapperKind: "primary", blob: "AAAA" }, h);
    const commit = (metaSig: Uint8Array) => call("POST", `/v1/spaces/${s.spaceId}/migrations/${m.migrationId}/commit`, { spaceAuthPub: s.meta.spaceAuthPub, metaSig: base64urlEncode(metaSig) }, h);
    expect((await commit(signSpaceMeta(s.auth.secretKey, { ...s.meta, mode: "combined" }))).code).toBe("SIGNATURE_INVALID");
    expect((await commit(signSpaceMeta(s.auth.secretKey, { ...s.meta, mode: "combined", spaceKeysVersion: 2 }))).body).toEqual({ mode: "combined", spaceKeysVersion: 2 });
    const me = (await call("GET", "/v1/spaces/me")).body;
    expect(me).toMatchObject({ space: { mode: "combined", spaceKeysVersion: 2 }, migration: null });
    expect("spaceSalt" in me.space).toBe(false);
    expect((await call("GET", `/v1/spaces/${s.spaceId}/vaults`, undefined, h)).code).toBe("SPACE_LOCKED");
  });
});
