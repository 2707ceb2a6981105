import "fake-indexeddb/auto";
import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { registerAccount, type TestAccount } from "../../src/sdk/sync/fixture";
import { testSpace } from "../space_testing";
import { startTestService, type TestService } from "../testing";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
}, 60_000);
afterAll(async () => {
  await svc?.close();
});

const b64 = (n: number) => randomBytes(n).toString("base64url");

interface Caller {
  acct: TestAccount;
  headers: Record<string, string>;
  spaceId?: string;
}

async function call(who: Caller, method: string, path: string, body?: unknown) {
  const res = await fetch(svc.url + path, {
    method,
    headers: { authorization: `Bearer ${who.acct.tokens.accessToken}`, ...who.headers, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const parsed = text ? JSON.parse(text) : null;
  return { status: res.status, body: parsed, code: parsed?.error?.code as string | undefined };
}

/** An account with a device id; with `space`, its passwords space and a live grant of that device. */
async function caller(space: boolean): Promise<Caller> {
  const acct = await registerAccount(svc);
  const who: Caller = { acct, headers: { "x-device-id": b64(16) } };
  if (space) await openSpace(who);
  return who;
}

async function openSpace(who: Caller): Promise<void> {
  const s = testSpace(who.acct.userId, who.acct.self.identity);
  expect((await call(who, "POST", "/v1/spaces", s.body)).status).toBe(201);
  const { nonce } = (await call(who, "POST", `/v1/spaces/${s.spaceId}/grant/challenge`, {})).body;
  const { grant } = (await call(who, "POST", `/v1/spaces/${s.spaceId}/grant`, { nonce, signature: s.grant(nonce, who.headers["x-device-id"]!) })).body;
  who.headers["x-space-grant"] = grant;
  who.spaceId = s.spaceId;
}

describe("sharing routes of passwords vaults", () => {
  it("a grant to someone without a space is refused until they have one, and members are listed by their space identities", async () => {
    const [a, b] = [await caller(true), await caller(false)];
    const vaultId = b64(16);
    expect((await call(a, "POST", "/v1/vaults", { vaultId, type: "team", vaultKind: "passwords", wrappedVaultKey: b64(80), manifest: b64(100), manifestSig: b64(64) })).status).toBe(201);
    const grant = { role: "viewer", wrappedVaultKey: b64(120), wrappedBy: a.acct.userId, manifest: b64(100), manifestSig: b64(64) };
    expect(await call(a, "PUT", `/v1/vaults/${vaultId}/members/${b.acct.userId}`, grant)).toMatchObject({ status: 409, code: "SPACE_REQUIRED" });
    expect(svc.service.vaults.vaults.get(vaultId)!.members.has(b.acct.userId)).toBe(false);
    await openSpace(b);
    expect((await call(a, "PUT", `/v1/vaults/${vaultId}/members/${b.acct.userId}`, grant)).status).toBe(200);

    const listed = async () => (await call(a, "GET", `/v1/vaults/${vaultId}/members`)).body.members as { userId: string; spaceId: string; pending: boolean; keyEpoch: number }[];
    expect((await listed()).find((m) => m.userId === b.acct.userId)).toMatchObject({ spaceId: b.spaceId, pending: false, keyEpoch: 1 });
    // The lying mode shows A's space identity in B's place.
    await svc.control("POST", "/__control/space-identity", { userId: b.acct.userId, as: a.acct.userId });
    expect((await listed()).find((m) => m.userId === b.acct.userId)!.spaceId).toBe(a.spaceId);
    await svc.control("POST", "/__control/space-identity", { userId: b.acct.userId });
    expect((await listed()).find((m) => m.userId === b.acct.userId)!.spaceId).toBe(b.spaceId);
  }, 60_000);

  it("a member's space identity is shown only inside the organisation, and only admins see or cancel waiting shares", async () => {
    const [a, b, outsider] = [await caller(true), await caller(false), await caller(false)];
    const orgId = (await call(a, "POST", "/v1/orgs", { kind: "team", name: "Equipo" })).body.orgId as string;
    const cases: Array<[string, Caller, string, number, string | undefined]> = [
      ["the owner about themself", a, a.acct.userId, 200, undefined],
      ["the owner about someone outside", a, b.acct.userId, 404, "NOT_FOUND"],
      ["someone outside", outsider, a.acct.userId, 404, "ORG_NOT_FOUND"],
    ];
    for (const [name, who, userId, status, code] of cases) {
      const res = await call(who, "GET", `/v1/orgs/${orgId}/members/${userId}/space-identity`);
      expect({ status: res.status, code: res.code }, name).toEqual({ status, code });
      if (status === 200) expect(res.body.space.spaceId).toBe(a.spaceId);
    }
    const vaultId = b64(16);
    await call(a, "POST", "/v1/vaults", { vaultId, type: "team", orgId, vaultKind: "passwords", wrappedVaultKey: b64(80), manifest: b64(100), manifestSig: b64(64) });
    expect(await call(a, "DELETE", `/v1/vaults/${vaultId}/pending-members/${b.acct.userId}`)).toMatchObject({ status: 404, code: "NOT_FOUND" });
    expect(await call(outsider, "GET", `/v1/vaults/${vaultId}/pending-members`)).toMatchObject({ status: 404 });
    expect((await call(b, "GET", "/v1/password-shares/pending")).body).toEqual({ shares: [] });
  }, 60_000);
});
