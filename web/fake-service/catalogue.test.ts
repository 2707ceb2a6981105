import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiClient, type AuditSignRecord, type TokenSet } from "../src/sdk/api/api_client";
import { REST_CATALOGUE, type CatalogueEntry } from "../src/sdk/api/catalogue";
import { isApiError } from "../src/sdk/api/errors";
import { base64urlDecode, base64urlEncode, initCrypto, newIdentity, signSpaceMeta, type Identity } from "../src/sdk/crypto";
import { recoveryProof, signRecoveryAction } from "../src/sdk/recovery/social";
import { keyFingerprint } from "./org_world";
import { testSpace } from "./space_testing";
import { deviceLinkRedeemMessage, kitChallengeMessage, kitTravelDisableMessage, presenceMessage } from "./signatures";
import { bootstrapBody, newExtensionKey, newKitAuthKey, startTestService, totp, type TestService } from "./testing";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

const b64 = (n: number) => randomBytes(n).toString("base64url");
const key = (e: Pick<CatalogueEntry, "verb" | "path">) => `${e.verb} ${e.path}`;

// ---- what the front end calls: every ApiClient method, and every literal path given to a request ----

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !/fixture|testing/.test(name)) out.push(path);
  }
  return out;
}

function calledRoutes(): Set<string> {
  const called = new Set(REST_CATALOGUE.filter((e) => e.method).map(key));
  // The space's own calls go through `gated`, which adds its grant.
  const call = /\.(?:request|answer|none|gated)(?:<(?:[^<>()]|<[^<>()]*>)*>)?\(\s*"(GET|POST|PUT|PATCH|DELETE)",\s*(["`])(.*?)\2/gs;
  for (const file of sources(resolve(__dirname, "../src"))) {
    const text = readFileSync(file, "utf8");
    const consts = new Map([...text.matchAll(/const (\w+) = "([^"]+)";/g)].map((m) => [m[1]!, m[2]!] as const));
    for (const m of text.matchAll(call)) {
      const path = m[3]!.replace(/\$\{(\w+)\}/g, (all, name: string) => consts.get(name) ?? all).replace(/\$\{[^}]*\}/g, "{id}");
      called.add(`${m[1]} ${path}`);
    }
  }
  return called;
}

// ---- a world to call them in ----

interface Call {
  status: number;
  body: Record<string, any>;
  headers: Headers;
}

async function call(method: string, path: string, body?: unknown, bearer?: string, headers: Record<string, string> = {}): Promise<Call> {
  const h: Record<string, string> = { ...headers };
  if (body !== undefined) h["content-type"] = "application/json";
  if (bearer) h.authorization = `Bearer ${bearer}`;
  const res = await fetch(svc.url + path, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : {}, headers: res.headers };
}

let users = 0;

/** A registered account with its first keys, signed in on one device. */
async function account(options: { bootstrap?: boolean; codesKey?: string } = {}) {
  const email = `cat-${users++}@example.com`;
  const authKey = b64(32);
  const deviceId = b64(16);
  await call("POST", "/v1/auth/register", { email, authKey });
  await call("POST", "/v1/auth/verify-email", { email, code: await svc.lastCode(email) });
  const login = async (device = deviceId) => (await call("POST", "/v1/auth/login", { email, authKey, deviceId: device, clientType: "desktop" })).body;
  const tokens = await login();
  const kit = newKitAuthKey();
  const boot = { ...bootstrapBody(kit.publicKey), ...(options.codesKey ? { pkEd25519: options.codesKey } : {}) };
  if (options.bootstrap !== false) await call("POST", "/v1/account/bootstrap", boot, tokens.accessToken);
  return { email, authKey, deviceId, token: tokens.accessToken as string, refresh: tokens.refreshToken as string, userId: tokens.userId as string, vaultId: boot.personalVault.vaultId, kit, login, pkX25519: boot.pkX25519, pkEd25519: boot.pkEd25519 };
}
type Account = Awaited<ReturnType<typeof account>>;

async function teamVault(a: Account, orgId?: string): Promise<string> {
  const vaultId = b64(16);
  await call("POST", "/v1/vaults", { vaultId, type: "team", wrappedVaultKey: b64(80), manifest: b64(100), manifestSig: b64(64), ...(orgId ? { orgId } : {}) }, a.token);
  return vaultId;
}

const write = (itemId: string, baseVersion = 0, keyEpoch = 1) => ({ itemId, baseVersion, version: baseVersion + 1, keyEpoch, deleted: false, blob: b64(60) });

async function item(a: Account, vaultId: string): Promise<string> {
  const itemId = b64(16);
  await call("POST", `/v1/vaults/${vaultId}/items:batch`, { items: [write(itemId)] }, a.token);
  return itemId;
}

async function totpCode(secret: string): Promise<string> {
  await svc.advance(30_000);
  return totp(secret, (await svc.control<{ now: number }>("POST", "/__control/clock", {})).now);
}

const newKeys = (keysVersion: number, kdfVersion = 1) => ({ keysVersion, newAuthKey: b64(32), salt: b64(16), kdfVersion, wrappedVaultKey: b64(80), wrappedIdentity: b64(120) });
const kitFields = () => ({ kitAuthPublicKey: b64(32), kitWrappedVaultKey: b64(80), kitWrappedIdentity: b64(120) });

async function deviceSignin(a: Account) {
  const pollSecret = randomBytes(32);
  const requestId = b64(32);
  const started = await call("POST", "/v1/auth/device-signin", {
    email: a.email,
    requestId,
    epk: b64(32),
    pollHash: createHash("sha256").update(pollSecret).digest("base64url"),
    deviceId: b64(16),
    platform: "desktop",
    name: "Nuevo",
  });
  return { requestId, started, poll: { "x-poll-secret": pollSecret.toString("base64url") } };
}

/** The account's first device and a second one, both registered. */
async function twoDevices() {
  const a = await account();
  await call("POST", "/v1/devices", { deviceId: a.deviceId, name: "Escritorio", platform: "desktop" }, a.token);
  const otherId = b64(16);
  const other = (await a.login(otherId)).accessToken as string;
  await call("POST", "/v1/devices", { deviceId: otherId, name: "Portátil", platform: "desktop" }, other);
  return { a, otherId, other };
}

/** The second device asks to be unlocked; the first answers. */
async function unlockRequest() {
  const d = await twoDevices();
  const requestId = b64(32);
  const created = await call("POST", "/v1/devices/unlock-requests", { requestId, epk: b64(32), scope: "codes" }, d.other);
  return { ...d, requestId, created };
}

/** A device with a registered presence key (an RSA key, as Windows Hello makes). */
async function presenceDevice() {
  const d = await twoDevices();
  const pair = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const publicKey = pair.publicKey.export({ format: "der", type: "spki" }).toString("base64url");
  const put = await call("PUT", "/v1/devices/me/presence-key", { alg: "RS256", kind: "windows-hello", publicKey }, d.a.token);
  const prove = async (requestId: string, purpose = "approve-unlock") => {
    const { challenge } = (await call("POST", "/v1/passkeys/presence/options", { purpose, requestId }, d.a.token)).body;
    const message = presenceMessage({ userId: d.a.userId, deviceId: d.a.deviceId, purpose, requestId, challenge });
    const signature = sign("sha256", message, pair.privateKey).toString("base64url");
    return call("POST", "/v1/passkeys/presence/verify", { purpose, requestId, deviceSignature: { challenge, signature } }, d.a.token);
  };
  return { ...d, put, prove };
}

async function setup() {
  const started = await call("POST", "/v1/device-setup", { epk: b64(32), platform: "desktop" });
  return { id: started.body.setupId as string, poll: { pollToken: started.body.pollToken as string }, started };
}

async function kitRecovery(a: Account) {
  await call("POST", "/v1/auth/recovery/start", { email: a.email });
  const challenge = (await call("POST", "/v1/auth/recovery/verify-email", { email: a.email, code: await svc.lastCode(a.email, "recovery"), deviceId: a.deviceId })).body;
  return { challenge, signature: a.kit.sign(kitChallengeMessage(challenge.userId, challenge.nonce)) };
}

/** An account whose first keys carry an identity the test holds, and its passwords space. */
async function spaceAccount(create = true) {
  await initCrypto();
  const codes = newIdentity(1);
  const a = await account({ codesKey: base64urlEncode(codes.ed25519PublicKey) });
  const s = testSpace(a.userId, codes);
  const created = create ? await call("POST", "/v1/spaces", s.body, a.token) : null;
  const nonce = async (path: string) => (await call("POST", `/v1/spaces/${s.spaceId}${path}`, {}, a.token)).body.nonce as string;
  return { a, s, created, nonce };
}

/** A space account with a live grant of its device, and its passwords vault's first login. */
async function grantedSpace() {
  const { a, s, nonce } = await spaceAccount();
  const n = await nonce("/grant/challenge");
  const device = { "x-device-id": a.deviceId };
  const { grant } = (await call("POST", `/v1/spaces/${s.spaceId}/grant`, { nonce: n, signature: s.grant(n, a.deviceId) }, a.token, device)).body;
  const h = { ...device, "x-space-grant": grant as string };
  const vaultId = (s.body.personalVault as { vaultId: string }).vaultId;
  const itemId = b64(16);
  await call("POST", `/v1/vaults/${vaultId}/items:batch`, { items: [write(itemId)] }, a.token, h);
  return { a, s, h, vaultId, itemId, items: `/v1/vaults/${vaultId}/items/${itemId}` };
}

/** A rotation of a granted space's root, begun. */
async function migration() {
  const g = await grantedSpace();
  const started = await call("POST", `/v1/spaces/${g.s.spaceId}/migrations`, { kind: "rotate" }, g.a.token, g.h);
  return { g, started, path: `/v1/spaces/${g.s.spaceId}/migrations/${started.body.migrationId as string}` };
}

/** A team of a space account's with a passwords vault, and a confirmed member the invitation named for it. */
async function passwordsTeam() {
  const g = await grantedSpace();
  const orgId = (await call("POST", "/v1/orgs", { kind: "team", name: "Equipo" }, g.a.token)).body.orgId as string;
  const teamVaultId = b64(16);
  await call("POST", "/v1/vaults", { vaultId: teamVaultId, type: "team", orgId, vaultKind: "passwords", wrappedVaultKey: b64(80), ...signedManifest() }, g.a.token, g.h);
  const b = await account();
  const inviteId = (await call("POST", `/v1/orgs/${orgId}/invitations`, { email: b.email, orgRole: "member", vaultGrants: [{ vaultId: teamVaultId, role: "viewer" }] }, g.a.token)).body.inviteId as string;
  await call("POST", `/v1/invitations/${inviteId}/accept`, { verifiedInviterFingerprint: fingerprint(g.a) }, b.token);
  await call("POST", `/v1/orgs/${orgId}/members/${b.userId}/confirm`, { verifiedFingerprint: fingerprint(b) }, g.a.token);
  return { ...g, orgId, teamVaultId, b };
}

/** An attachment granted on a login of the space, uploaded unless told, as the store's form takes it. */
async function attachment(upload = true) {
  await svc.setConfig({ "attachments.enabled": true });
  const g = await grantedSpace();
  const attachmentId = b64(16);
  const granted = await call("POST", `${g.items}/attachments`, { attachmentId, size: 62 }, g.a.token, g.h);
  if (upload) {
    const form = new FormData();
    for (const [k, v] of Object.entries(granted.body.upload.fields as Record<string, string>)) form.append(k, v);
    form.append("file", new Blob([new Uint8Array(62)], { type: "application/octet-stream" }));
    expect((await fetch(granted.body.upload.url as string, { method: "POST", body: form })).ok).toBe(true);
  }
  return { ...g, granted, path: `${g.items}/attachments/${attachmentId}` };
}

/** The safety-number fingerprint of the account's keys, as a client that compared them sends it. */
const fingerprint = (x: Account) => keyFingerprint(x.userId, x.pkX25519, x.pkEd25519);
const signedManifest = () => ({ manifest: b64(100), manifestSig: b64(64) });

async function newTeam() {
  const a = await account();
  const orgId = (await call("POST", "/v1/orgs", { kind: "team", name: "Equipo" }, a.token)).body.orgId as string;
  return { a, orgId };
}

/** A team of A's that B was invited to, accepted after checking A's keys and, unless told, was confirmed in. */
async function teamMember(options: { accept?: boolean; confirm?: boolean } = {}) {
  const { a, orgId } = await newTeam();
  const b = await account();
  const inviteId = (await call("POST", `/v1/orgs/${orgId}/invitations`, { email: b.email, orgRole: "member" }, a.token)).body.inviteId as string;
  if (options.accept !== false) await call("POST", `/v1/invitations/${inviteId}/accept`, { verifiedInviterFingerprint: fingerprint(a) }, b.token);
  if (options.accept !== false && options.confirm !== false) await call("POST", `/v1/orgs/${orgId}/members/${b.userId}/confirm`, { verifiedFingerprint: fingerprint(b) }, a.token);
  return { a, b, orgId, inviteId };
}

/** A's family with its vault, and B confirmed in it; `transfer` asks for the organiser role to pass to B. */
async function familyWithMember(transfer = false) {
  const a = await account();
  const vaultId = b64(16);
  const orgId = (await call("POST", "/v1/orgs", { kind: "family", familyVault: { vaultId, wrappedVaultKey: b64(80), ...signedManifest() } }, a.token)).body.orgId as string;
  const b = await account();
  const inviteId = (await call("POST", `/v1/orgs/${orgId}/invitations`, { email: b.email }, a.token)).body.inviteId as string;
  await call("POST", `/v1/invitations/${inviteId}/accept`, { verifiedInviterFingerprint: fingerprint(a) }, b.token);
  await call("POST", `/v1/orgs/${orgId}/members/${b.userId}/confirm`, { vaultId, wrappedVaultKey: b64(80), wrappedBy: a.userId, ...signedManifest(), verifiedFingerprint: fingerprint(b) }, a.token);
  const asked = transfer ? await call("POST", `/v1/orgs/${orgId}/transfer`, { newOwnerUserId: b.userId, ...signedManifest() }, a.token) : null;
  return { a, b, orgId, vaultId, asked };
}

/** A team vault of A's that B holds at a role. */
async function vaultWithMember(role = "viewer") {
  const [a, b] = [await account(), await account()];
  const v = await teamVault(a);
  await call("PUT", `/v1/vaults/${v}/members/${b.userId}`, { role, wrappedVaultKey: b64(80), wrappedBy: a.userId }, a.token);
  return { a, b, v };
}

/** A and B, whose keys the test holds; B accepted A's invitation to be a trusted contact unless told. */
async function contactPair(accept = true) {
  await initCrypto();
  const [aKey, bKey] = [newIdentity(1), newIdentity(1)];
  const a = await account({ codesKey: base64urlEncode(aKey.ed25519PublicKey) });
  const b = await account({ codesKey: base64urlEncode(bKey.ed25519PublicKey) });
  const inviteId = (await call("POST", "/v1/contacts/invitations", { email: b.email }, a.token)).body.inviteId as string;
  if (accept) await call("POST", `/v1/contacts/invitations/${inviteId}/accept`, {}, b.token);
  return { a, b, aKey, bKey, inviteId };
}

/** An emergency setup with one contact guarding the share, as a client puts it (the service keeps the boxes as given). */
function emergencySetup(contactId: string) {
  const auth = newIdentity(1); // its Ed25519 pair stands in for the recovery auth pair
  const setupId = b64(16);
  const body = {
    setupId,
    mode: "emergency",
    k: 1,
    n: 1,
    waitHours: 0,
    recoveryAuthPub: base64urlEncode(auth.ed25519PublicKey),
    bundle: b64(150),
    wrappedRecoveryKey: b64(80),
    manifest: "{}",
    manifestSig: b64(64),
    shares: [{ contactId, index: 1, shareBlob: b64(300), sig: b64(64) }],
  };
  return { auth, setupId, body };
}

/** A's emergency setup with B guarding the share. */
async function guardedSetup() {
  const p = await contactPair();
  const { auth, setupId, body } = emergencySetup(p.b.userId);
  const put = await call("PUT", "/v1/recovery/config", body, p.a.token);
  return { ...p, auth, setupId, put };
}

/** A granted separated space whose own setup a contact with keys guards. */
async function guardedSpace() {
  const g = await grantedSpace();
  const b = await account({ codesKey: base64urlEncode(newIdentity(1).ed25519PublicKey) });
  const inviteId = (await call("POST", "/v1/contacts/invitations", { email: b.email }, g.a.token)).body.inviteId as string;
  await call("POST", `/v1/contacts/invitations/${inviteId}/accept`, {}, b.token);
  const { setupId, body } = emergencySetup(b.userId);
  const put = await call("PUT", "/v1/recovery/passwords/config", { ...body, scope: "passwords", spaceId: g.s.spaceId, spaceKeysVersion: 1, spaceIdentityVersion: 1 }, g.a.token, g.h);
  return { ...g, b, setupId, put };
}

/** A, without the password, opens a request from an e-mail session; with `approved`, B's approval is in. */
async function recoveryRequest(approved = false) {
  const g = await guardedSetup();
  await call("POST", "/v1/recovery/sessions", { email: g.a.email });
  const verified = await call("POST", "/v1/recovery/sessions/verify", { email: g.a.email, otp: await svc.lastCode(g.a.email, "recovery-session") });
  const requestId = b64(16);
  const created = await call("POST", "/v1/recovery/requests", { requestId, pkEphemeral: b64(32), deviceName: "Portátil" }, verified.body.token);
  if (approved) await call("POST", `/v1/recovery/requests/${requestId}/approvals`, { userId: g.a.userId, setupId: g.setupId, index: 1, approvalBlob: b64(300), sig: b64(64) }, g.b.token);
  return { ...g, verified, requestId, created, token: created.body.token as string };
}

const actionSig = (key: Identity, action: "cancel" | "decline", requestId: string) => signRecoveryAction(key, action, base64urlDecode(requestId));

/** An account with travel mode on. */
async function travelling() {
  const a = await account();
  await call("POST", "/v1/account/travel-mode/enable", { clientProtocol: 1 }, a.token);
  return a;
}

/** The request that answers each called route, in its world. */
type Scenario = () => Promise<Call>;

const SCENARIOS: Record<string, Scenario> = {
  "GET /v1/account/travel-mode": async () => call("GET", "/v1/account/travel-mode", undefined, (await travelling()).token),
  "POST /v1/account/travel-mode/enable": async () => call("POST", "/v1/account/travel-mode/enable", { clientProtocol: 1 }, (await account()).token),
  "POST /v1/account/travel-mode/ack": async () => {
    const a = await travelling();
    const { since } = (await call("GET", "/v1/account/travel-mode", undefined, a.token)).body;
    return call("POST", "/v1/account/travel-mode/ack", { since }, a.token);
  },
  "POST /v1/account/travel-mode/disable/request": async () => call("POST", "/v1/account/travel-mode/disable/request", {}, (await travelling()).token),
  "POST /v1/account/travel-mode/disable/cancel": async () => {
    const a = await travelling();
    await call("POST", "/v1/account/travel-mode/disable/request", {}, a.token);
    return call("POST", "/v1/account/travel-mode/disable/cancel", undefined, a.token);
  },
  "POST /v1/account/travel-mode/disable/kit-challenge": async () => call("POST", "/v1/account/travel-mode/disable/kit-challenge", undefined, (await travelling()).token),
  "POST /v1/account/travel-mode/disable": async () => {
    const a = await travelling();
    const { userId, nonce } = (await call("POST", "/v1/account/travel-mode/disable/kit-challenge", undefined, a.token)).body;
    return call("POST", "/v1/account/travel-mode/disable", { method: "kit", signature: a.kit.sign(kitTravelDisableMessage(userId, nonce)) }, a.token);
  },
  "PUT /v1/orgs/{id}/members/{id}/travel-officer": async () => {
    const { a, b, orgId } = await teamMember();
    return call("PUT", `/v1/orgs/${orgId}/members/${b.userId}/travel-officer`, { enabled: true }, a.token);
  },
  "POST /v1/orgs/{id}/members/{id}/travel-exit-code": async () => {
    const { a, b, orgId } = await teamMember();
    return call("POST", `/v1/orgs/${orgId}/members/${b.userId}/travel-exit-code`, {}, a.token);
  },
  "GET /v1/contacts": async () => call("GET", "/v1/contacts", undefined, (await contactPair()).a.token),
  "GET /v1/contacts/invitation-template": async () => call("GET", "/v1/contacts/invitation-template", undefined, (await account()).token),
  "POST /v1/contacts/invitations": async () => call("POST", "/v1/contacts/invitations", { email: (await account()).email, message: "¿Me ayudas?" }, (await account()).token),
  "POST /v1/contacts/invitations/link": async () => call("POST", "/v1/contacts/invitations/link", undefined, (await account()).token),
  "GET /v1/contacts/invitations/{id}": async () => {
    const p = await contactPair(false);
    return call("GET", `/v1/contacts/invitations/${p.inviteId}`, undefined, p.b.token);
  },
  "DELETE /v1/contacts/invitations/{id}": async () => {
    const p = await contactPair(false);
    return call("DELETE", `/v1/contacts/invitations/${p.inviteId}`, undefined, p.a.token);
  },
  "POST /v1/contacts/invitations/{id}/accept": async () => {
    const p = await contactPair(false);
    return call("POST", `/v1/contacts/invitations/${p.inviteId}/accept`, {}, p.b.token);
  },
  "POST /v1/contacts/invitations/{id}/decline": async () => {
    const p = await contactPair(false);
    return call("POST", `/v1/contacts/invitations/${p.inviteId}/decline`, {}, p.b.token);
  },
  "DELETE /v1/contacts/{id}": async () => {
    const p = await contactPair();
    return call("DELETE", `/v1/contacts/${p.b.userId}`, undefined, p.a.token);
  },
  "PUT /v1/contacts/{id}/verification": async () => {
    const p = await contactPair();
    return call("PUT", `/v1/contacts/${p.b.userId}/verification`, { identityVersion: 1, method: "words" }, p.a.token);
  },
  "GET /v1/recovery/config": async () => call("GET", "/v1/recovery/config", undefined, (await guardedSetup()).a.token),
  "PUT /v1/recovery/config": async () => (await guardedSetup()).put,
  "PUT /v1/recovery/config/space-bundle": async () => {
    const g = await guardedSetup();
    const s = testSpace(g.a.userId, g.aKey);
    const meta = { ...s.meta, mode: "combined" as const };
    const { spaceSalt: _salt, spaceKdfVersion: _kdf, ...separated } = s.body;
    const combined = { ...separated, mode: "combined", metaSig: base64urlEncode(signSpaceMeta(s.auth.secretKey, meta)), wrappers: [{ wrapperId: "primary", wrapperKind: "primary", spaceKeysVersion: 1, blob: b64(120) }] };
    await call("POST", "/v1/spaces", combined, g.a.token);
    return call("PUT", "/v1/recovery/config/space-bundle", { setupId: g.setupId, spaceId: s.spaceId, blob: b64(150), spaceKeysVersion: 1, spaceIdentityVersion: 1 }, g.a.token);
  },
  "PATCH /v1/recovery/config": async () => call("PATCH", "/v1/recovery/config", { waitHours: 24 }, (await guardedSetup()).a.token),
  "DELETE /v1/recovery/config": async () => call("DELETE", "/v1/recovery/config", undefined, (await guardedSetup()).a.token),
  "GET /v1/recovery/guarding": async () => call("GET", "/v1/recovery/guarding", undefined, (await guardedSetup()).b.token),
  "GET /v1/recovery/passwords/config": async () => call("GET", "/v1/recovery/passwords/config", undefined, (await account()).token),
  "PUT /v1/recovery/passwords/config": async () => (await guardedSpace()).put,
  "PATCH /v1/recovery/passwords/config": async () => {
    const g = await guardedSpace();
    return call("PATCH", "/v1/recovery/passwords/config", { setupId: g.setupId, bundle: b64(150), wrappedRecoveryKey: b64(80), spaceKeysVersion: 1, spaceIdentityVersion: 1 }, g.a.token, g.h);
  },
  "DELETE /v1/recovery/passwords/config": async () => {
    const g = await guardedSpace();
    return call("DELETE", "/v1/recovery/passwords/config", undefined, g.a.token, g.h);
  },
  "POST /v1/recovery/passwords/requests": async () => {
    const g = await guardedSpace();
    return call("POST", "/v1/recovery/passwords/requests", { requestId: b64(16), pkEphemeral: b64(32), deviceName: "Portátil" }, g.a.token);
  },
  "GET /v1/recovery/requests/incoming": async () => call("GET", "/v1/recovery/requests/incoming", undefined, (await recoveryRequest()).b.token),
  "GET /v1/recovery/requests/outgoing": async () => call("GET", "/v1/recovery/requests/outgoing", undefined, (await recoveryRequest()).a.token),
  "POST /v1/recovery/requests/{id}/approvals": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/approvals`, { userId: r.a.userId, setupId: r.setupId, index: 1, approvalBlob: b64(300), sig: b64(64) }, r.b.token);
  },
  "POST /v1/recovery/requests/{id}/code-attempts": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/code-attempts`, { userId: r.a.userId, positions: [2] }, r.b.token);
  },
  "POST /v1/recovery/requests/{id}/decline": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/decline`, { userId: r.a.userId, reason: "not_recognized", sig: actionSig(r.bKey, "decline", r.requestId) }, r.b.token);
  },
  "POST /v1/recovery/requests/{id}/report": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/report`, { userId: r.a.userId, kind: "pressure" }, r.b.token);
  },
  "POST /v1/recovery/requests/{id}/cancel": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/cancel`, { sig: actionSig(r.aKey, "cancel", r.requestId) }, r.a.token);
  },
  "POST /v1/recovery/cancel": async () => {
    const r = await recoveryRequest();
    return call("POST", "/v1/recovery/cancel", { cancelToken: await svc.lastCode(r.a.email, "recovery-cancel") });
  },
  "POST /v1/recovery/sessions": async () => call("POST", "/v1/recovery/sessions", { email: (await guardedSetup()).a.email }),
  "POST /v1/recovery/sessions/verify": async () => (await recoveryRequest()).verified,
  "POST /v1/recovery/requests": async () => (await recoveryRequest()).created,
  "GET /v1/recovery/requests/{id}": async () => {
    const r = await recoveryRequest();
    return call("GET", `/v1/recovery/requests/${r.requestId}`, undefined, r.token);
  },
  "POST /v1/recovery/requests/{id}/withdraw": async () => {
    const r = await recoveryRequest();
    return call("POST", `/v1/recovery/requests/${r.requestId}/withdraw`, undefined, r.token);
  },
  "GET /v1/recovery/requests/{id}/approvals": async () => {
    const r = await recoveryRequest(true);
    return call("GET", `/v1/recovery/requests/${r.requestId}/approvals`, undefined, r.token);
  },
  "POST /v1/recovery/requests/{id}/challenge": async () => {
    const r = await recoveryRequest(true);
    return call("POST", `/v1/recovery/requests/${r.requestId}/challenge`, undefined, r.token);
  },
  "POST /v1/recovery/requests/{id}/complete": async () => {
    const r = await recoveryRequest(true);
    const { challenge } = (await call("POST", `/v1/recovery/requests/${r.requestId}/challenge`, undefined, r.token)).body;
    const proofSig = base64urlEncode(recoveryProof(r.auth.ed25519SecretKey, base64urlDecode(r.requestId), base64urlDecode(challenge)));
    const keys = { authKey: b64(32), salt: b64(16), kdfVersion: 1, wrappedVaultKey: b64(80), wrappedIdentity: b64(120), pkX25519: b64(32), pkEd25519: b64(32), identityVersion: 2 };
    return call("POST", `/v1/recovery/requests/${r.requestId}/complete`, { ...keys, personalVault: signedManifest(), proofSig }, r.token);
  },
  "POST /v1/spaces": async () => (await spaceAccount()).created!,
  "GET /v1/spaces/me": async () => call("GET", "/v1/spaces/me", undefined, (await spaceAccount()).a.token),
  "POST /v1/spaces/{id}/grant/challenge": async () => {
    const { a, s } = await spaceAccount();
    return call("POST", `/v1/spaces/${s.spaceId}/grant/challenge`, {}, a.token);
  },
  "POST /v1/spaces/{id}/grant": async () => {
    const { a, s, nonce } = await spaceAccount();
    const n = await nonce("/grant/challenge");
    return call("POST", `/v1/spaces/${s.spaceId}/grant`, { nonce: n, signature: s.grant(n, a.deviceId) }, a.token, { "x-device-id": a.deviceId });
  },
  "POST /v1/spaces/{id}/wrappers/{id}/challenge": async () => {
    const { a, s } = await spaceAccount();
    return call("POST", `/v1/spaces/${s.spaceId}/wrappers/w_kit/challenge`, {}, a.token);
  },
  "POST /v1/spaces/{id}/wrappers/{id}/open": async () => {
    const { a, s, nonce } = await spaceAccount();
    const n = await nonce("/wrappers/w_kit/challenge");
    return call("POST", `/v1/spaces/${s.spaceId}/wrappers/w_kit/open`, { nonce: n, signature: s.proof(n, "w_kit") }, a.token);
  },
  "GET /v1/spaces/{id}/vaults": async () => {
    const { a, s, h } = await grantedSpace();
    return call("GET", `/v1/spaces/${s.spaceId}/vaults`, undefined, a.token, h);
  },
  "PUT /v1/spaces/{id}/vault-keys/{id}": async () => {
    const { a, s, h, vaultId } = await grantedSpace();
    return call("PUT", `/v1/spaces/${s.spaceId}/vault-keys/${vaultId}`, { keyEpoch: 1, blob: b64(80), spaceKeysVersion: 1 }, a.token, h);
  },
  "PUT /v1/spaces/{id}/wrappers/{id}": async () => {
    const { a, s, h } = await grantedSpace();
    const kit = (s.body.wrappers as Record<string, unknown>[]).find((w) => w.wrapperId === "w_kit")!;
    return call("PUT", `/v1/spaces/${s.spaceId}/wrappers/w_kit`, { ...kit, blob: b64(120) }, a.token, h);
  },
  "POST /v1/spaces/{id}/reset": async () => {
    const { a, s } = await spaceAccount();
    return call("POST", `/v1/spaces/${s.spaceId}/reset`, { confirm: "RESTABLECER" }, a.token);
  },
  "POST /v1/spaces/{id}/migrations": async () => (await migration()).started,
  "PUT /v1/spaces/{id}/migrations/{id}/wrappers/{id}": async () => {
    const { g, path } = await migration();
    return call("PUT", `${path}/wrappers/w_password_v2`, { wrapperKind: "password", wrapperAuthPub: b64(32), blob: b64(120) }, g.a.token, g.h);
  },
  "POST /v1/spaces/{id}/migrations/{id}/vault-keys": async () => {
    const { g, path } = await migration();
    return call("POST", `${path}/vault-keys`, { keys: [{ vaultId: g.vaultId, keyEpoch: 1, blob: b64(80) }] }, g.a.token, g.h);
  },
  "PUT /v1/spaces/{id}/migrations/{id}/identity": async () => {
    const { g, path } = await migration();
    return call("PUT", `${path}/identity`, { wrappedIdentity: b64(120), rotation: null }, g.a.token, g.h);
  },
  "POST /v1/spaces/{id}/migrations/{id}/commit": async () => {
    const { g, path } = await migration();
    await call("PUT", `${path}/wrappers/w_password_v2`, { wrapperKind: "password", wrapperAuthPub: b64(32), blob: b64(120) }, g.a.token, g.h);
    await call("PUT", `${path}/identity`, { wrappedIdentity: b64(120), rotation: null }, g.a.token, g.h);
    const meta = { ...g.s.meta, spaceKeysVersion: 2, spaceAuthPub: base64urlEncode(g.s.otherKey.publicKey) };
    const body = { spaceAuthPub: meta.spaceAuthPub, metaSig: base64urlEncode(signSpaceMeta(g.s.otherKey.secretKey, meta)), spaceSalt: b64(16), spaceKdfVersion: 1 };
    return call("POST", `${path}/commit`, body, g.a.token, g.h);
  },
  "POST /v1/spaces/{id}/migrations/{id}/cancel": async () => {
    const { g, path } = await migration();
    return call("POST", `${path}/cancel`, {}, g.a.token, g.h);
  },
  "PUT /v1/vaults/{id}/safe-for-travel": async () => {
    const { a, h, vaultId } = await grantedSpace();
    return call("PUT", `/v1/vaults/${vaultId}/safe-for-travel`, { safeForTravel: true }, a.token, h);
  },
  "POST /v1/vaults/{id}/items/{id}/attachments": async () => (await attachment(false)).granted,
  "POST /v1/vaults/{id}/items/{id}/attachments/{id}/complete": async () => {
    const { a, h, path } = await attachment();
    return call("POST", `${path}/complete`, {}, a.token, h);
  },
  "GET /v1/vaults/{id}/items/{id}/attachments/{id}": async () => {
    const { a, h, path } = await attachment();
    return call("GET", path, undefined, a.token, h);
  },
  "DELETE /v1/vaults/{id}/items/{id}/attachments/{id}": async () => {
    const { a, h, path } = await attachment();
    return call("DELETE", path, undefined, a.token, h);
  },
  "GET /v1/attachments/usage": async () => {
    const { a, h } = await attachment();
    return call("GET", "/v1/attachments/usage", undefined, a.token, h);
  },
  "GET /v1/orgs/{id}/members/{id}/space-identity": async () => {
    const t = await passwordsTeam();
    return call("GET", `/v1/orgs/${t.orgId}/members/${t.b.userId}/space-identity`, undefined, t.a.token);
  },
  "GET /v1/vaults/{id}/pending-members": async () => {
    const t = await passwordsTeam();
    return call("GET", `/v1/vaults/${t.teamVaultId}/pending-members`, undefined, t.a.token, t.h);
  },
  "DELETE /v1/vaults/{id}/pending-members/{id}": async () => {
    const t = await passwordsTeam();
    return call("DELETE", `/v1/vaults/${t.teamVaultId}/pending-members/${t.b.userId}`, undefined, t.a.token, t.h);
  },
  "GET /v1/password-shares/pending": async () => {
    const t = await passwordsTeam();
    return call("GET", "/v1/password-shares/pending", undefined, t.b.token);
  },
  "GET /v1/vaults/{id}/share-links": async () => {
    const t = await passwordsTeam();
    return call("GET", `/v1/vaults/${t.teamVaultId}/share-links`, undefined, t.a.token, t.h);
  },
  "GET /health": () => call("GET", "/health"),
  "GET /v1/config": () => call("GET", "/v1/config"),
  "POST /v1/ws-ticket": async () => call("POST", "/v1/ws-ticket", {}, (await account()).token),
  "GET /v1/auth/config": () => call("GET", "/v1/auth/config"),
  "POST /v1/auth/prelogin": () => call("POST", "/v1/auth/prelogin", { email: "nobody@example.com" }),
  "POST /v1/auth/register": () => call("POST", "/v1/auth/register", { email: `new-${b64(6)}@example.com`, authKey: b64(32) }),
  "POST /v1/auth/verify-email": async () => {
    const email = `v-${b64(6)}@example.com`;
    await call("POST", "/v1/auth/register", { email, authKey: b64(32) });
    return call("POST", "/v1/auth/verify-email", { email, code: await svc.lastCode(email) });
  },
  "POST /v1/auth/resend-code": () => call("POST", "/v1/auth/resend-code", { email: "nobody@example.com" }),
  "POST /v1/auth/login": async () => {
    const a = await account();
    return call("POST", "/v1/auth/login", { email: a.email, authKey: a.authKey, deviceId: a.deviceId, clientType: "desktop" });
  },
  "POST /v1/auth/refresh": async () => call("POST", "/v1/auth/refresh", { refreshToken: (await account()).refresh }),
  "POST /v1/auth/logout": async () => call("POST", "/v1/auth/logout", { refreshToken: (await account()).refresh }),
  "POST /v1/auth/signup-notice": () => call("POST", "/v1/auth/signup-notice", { email: "nobody@example.com" }),
  "POST /v1/auth/recovery/start": async () => call("POST", "/v1/auth/recovery/start", { email: (await account()).email }),
  "POST /v1/auth/recovery/verify-email": async () => {
    const a = await account();
    await call("POST", "/v1/auth/recovery/start", { email: a.email });
    return call("POST", "/v1/auth/recovery/verify-email", { email: a.email, code: await svc.lastCode(a.email, "recovery"), deviceId: a.deviceId });
  },
  "POST /v1/auth/recovery/respond": async () => {
    const { challenge, signature } = await kitRecovery(await account());
    return call("POST", "/v1/auth/recovery/respond", { challengeId: challenge.challengeId, signature });
  },
  "POST /v1/auth/device-link/start": async () => call("POST", "/v1/auth/device-link/start", { email: (await account()).email }),
  "POST /v1/auth/device-link/respond": async () => {
    const a = await account();
    const ext = newExtensionKey();
    const { grantId } = (await call("POST", "/v1/account/device-links", { extPub: ext.extPub }, a.token)).body;
    const { challengeId, nonce } = (await call("POST", "/v1/auth/device-link/start", { email: a.email })).body;
    const signature = ext.sign(deviceLinkRedeemMessage(a.userId, grantId, nonce));
    return call("POST", "/v1/auth/device-link/respond", { challengeId, grantId, signature, deviceId: b64(16), clientType: "desktop" });
  },
  "POST /v1/auth/device-signin": async () => (await deviceSignin(await account())).started,
  "GET /v1/auth/device-signin/{id}": async () => {
    const s = await deviceSignin(await account());
    return call("GET", `/v1/auth/device-signin/${s.requestId}`, undefined, undefined, s.poll);
  },
  "DELETE /v1/auth/device-signin/{id}": async () => {
    const s = await deviceSignin(await account());
    return call("DELETE", `/v1/auth/device-signin/${s.requestId}`, undefined, undefined, s.poll);
  },
  "POST /v1/auth/device-signin/{id}/redeem": async () => {
    const a = await account();
    const s = await deviceSignin(a);
    await call("POST", `/v1/devices/signin-requests/${s.requestId}/approve`, { box: b64(200), scope: "codes", choiceProof: b64(32) }, a.token);
    const { signinToken } = (await call("GET", `/v1/auth/device-signin/${s.requestId}`, undefined, undefined, s.poll)).body;
    return call("POST", `/v1/auth/device-signin/${s.requestId}/redeem`, { email: a.email, signinToken, clientType: "desktop" });
  },
  "GET /v1/account": async () => call("GET", "/v1/account", undefined, (await account()).token),
  "DELETE /v1/account": async () => call("DELETE", "/v1/account", { confirm: "DELETE" }, (await account()).token),
  "POST /v1/account/bootstrap": async () => {
    const a = await account({ bootstrap: false });
    return call("POST", "/v1/account/bootstrap", bootstrapBody(a.kit.publicKey), a.token);
  },
  "POST /v1/account/device-links": async () => call("POST", "/v1/account/device-links", { extPub: newExtensionKey().extPub }, (await account()).token),
  "DELETE /v1/account/device-links/{id}": async () => {
    const a = await account();
    const { grantId } = (await call("POST", "/v1/account/device-links", { extPub: newExtensionKey().extPub }, a.token)).body;
    return call("DELETE", `/v1/account/device-links/${grantId}`, undefined, a.token);
  },
  "POST /v1/account/kdf": async () => call("POST", "/v1/account/kdf", { ...newKeys(1, 2), secretKey: { version: 1 } }, (await account()).token),
  "POST /v1/account/kit/saved": async () => call("POST", "/v1/account/kit/saved", { kitVersion: 1 }, (await account()).token),
  "GET /v1/account/passkeys": async () => call("GET", "/v1/account/passkeys", undefined, (await account()).token),
  ...(() => {
    const passkey = { name: "Llave", wrappedWrapKey: b64(72), keysVersion: 1, twoFactorPublicKey: b64(32) };
    const withPasskey = async () => {
      const a = await account();
      await call("PUT", "/v1/account/passkeys/cred-1", passkey, a.token);
      return a;
    };
    return {
      "GET /v1/account/passkeys/{id}": async () => call("GET", "/v1/account/passkeys/cred-1", undefined, (await withPasskey()).token),
      "PUT /v1/account/passkeys/{id}": async () => call("PUT", "/v1/account/passkeys/cred-2", passkey, (await account()).token),
      "PATCH /v1/account/passkeys/{id}": async () => call("PATCH", "/v1/account/passkeys/cred-1", { name: "Otra" }, (await withPasskey()).token),
      "DELETE /v1/account/passkeys/{id}": async () => call("DELETE", "/v1/account/passkeys/cred-1", undefined, (await withPasskey()).token),
    };
  })(),
  "POST /v1/account/password": async () => call("POST", "/v1/account/password", newKeys(1), (await account()).token),
  "GET /v1/account/personal-data": async () => call("GET", "/v1/account/personal-data", undefined, (await account()).token),
  "PUT /v1/account/recovery-kit": async () => call("PUT", "/v1/account/recovery-kit", { kitVersion: 2, ...kitFields() }, (await account()).token),
  "DELETE /v1/account/recovery-kit": async () => call("DELETE", "/v1/account/recovery-kit", undefined, (await account()).token),
  "GET /v1/account/recovery/kit": async () => {
    const { challenge, signature } = await kitRecovery(await account());
    const recovery = (await call("POST", "/v1/auth/recovery/respond", { challengeId: challenge.challengeId, signature })).body.accessToken;
    return call("GET", "/v1/account/recovery/kit", undefined, recovery);
  },
  "POST /v1/account/recovery/kit/complete": async () => {
    const { challenge, signature } = await kitRecovery(await account());
    const recovery = (await call("POST", "/v1/auth/recovery/respond", { challengeId: challenge.challengeId, signature })).body.accessToken;
    return call("POST", "/v1/account/recovery/kit/complete", { ...newKeys(1), recoveryKit: kitFields() }, recovery);
  },
  "GET /v1/account/signin-with-device": async () => call("GET", "/v1/account/signin-with-device", undefined, (await account()).token),
  "PUT /v1/account/signin-with-device": async () => call("PUT", "/v1/account/signin-with-device", { enabled: true }, (await account()).token),
  "GET /v1/account/two-factor": async () => call("GET", "/v1/account/two-factor", undefined, (await account()).token),
  "POST /v1/account/two-factor/verify": async () => call("POST", "/v1/account/two-factor/verify", { method: "totp", code: "000000" }, (await account()).token),
  "POST /v1/account/two-factor/totp/setup": async () => call("POST", "/v1/account/two-factor/totp/setup", {}, (await account()).token),
  ...(() => {
    const enrolled = async () => {
      const a = await account();
      const { secret } = (await call("POST", "/v1/account/two-factor/totp/setup", {}, a.token)).body;
      const enabled = await call("POST", "/v1/account/two-factor/totp/enable", { code: await totpCode(secret) }, a.token);
      return { a, secret, enabled };
    };
    return {
      "POST /v1/account/two-factor/totp/enable": async () => (await enrolled()).enabled,
      "POST /v1/account/two-factor/totp/disable": async () => {
        const { a, secret } = await enrolled();
        return call("POST", "/v1/account/two-factor/totp/disable", { code: await totpCode(secret) }, a.token);
      },
      "POST /v1/account/two-factor/recovery-codes": async () => {
        const { a, secret } = await enrolled();
        return call("POST", "/v1/account/two-factor/recovery-codes", { code: await totpCode(secret) }, a.token);
      },
    };
  })(),
  "GET /v1/devices": async () => call("GET", "/v1/devices", undefined, (await account()).token),
  "POST /v1/devices": async () => {
    const a = await account();
    return call("POST", "/v1/devices", { deviceId: a.deviceId, name: "Escritorio", platform: "desktop" }, a.token);
  },
  "PATCH /v1/devices/{id}": async () => {
    const a = await account();
    await call("POST", "/v1/devices", { deviceId: a.deviceId, name: "Escritorio", platform: "desktop" }, a.token);
    return call("PATCH", `/v1/devices/${a.deviceId}`, { nickname: "Trabajo" }, a.token);
  },
  "DELETE /v1/devices/{id}": async () => {
    const a = await account();
    const other = b64(16);
    await call("POST", "/v1/devices", { deviceId: other, name: "Viejo", platform: "desktop" }, (await a.login(other)).accessToken);
    return call("DELETE", `/v1/devices/${other}`, undefined, a.token);
  },
  "GET /v1/devices/me/presence-key": async () => call("GET", "/v1/devices/me/presence-key", undefined, (await presenceDevice()).a.token),
  "PUT /v1/devices/me/presence-key": async () => (await presenceDevice()).put,
  "DELETE /v1/devices/me/presence-key": async () => call("DELETE", "/v1/devices/me/presence-key", undefined, (await presenceDevice()).a.token),
  "POST /v1/passkeys/presence/options": async () => call("POST", "/v1/passkeys/presence/options", { purpose: "approve-signin", requestId: b64(32) }, (await presenceDevice()).a.token),
  "POST /v1/passkeys/presence/verify": async () => (await presenceDevice()).prove(b64(32)),
  "POST /v1/devices/unlock-requests": async () => (await unlockRequest()).created,
  "GET /v1/devices/unlock-requests": async () => {
    const u = await unlockRequest();
    return call("GET", "/v1/devices/unlock-requests", undefined, u.a.token);
  },
  "GET /v1/devices/unlock-requests/{id}": async () => {
    const u = await unlockRequest();
    return call("GET", `/v1/devices/unlock-requests/${u.requestId}`, undefined, u.other);
  },
  "DELETE /v1/devices/unlock-requests/{id}": async () => {
    const u = await unlockRequest();
    return call("DELETE", `/v1/devices/unlock-requests/${u.requestId}`, undefined, u.other);
  },
  "POST /v1/devices/unlock-requests/{id}/approve": async () => {
    const u = await unlockRequest();
    return call("POST", `/v1/devices/unlock-requests/${u.requestId}/approve`, { sealed: b64(120) }, u.a.token);
  },
  "POST /v1/devices/unlock-requests/{id}/deny": async () => {
    const u = await unlockRequest();
    return call("POST", `/v1/devices/unlock-requests/${u.requestId}/deny`, {}, u.a.token);
  },
  "GET /v1/devices/signin-requests": async () => {
    const a = await account();
    await deviceSignin(a);
    return call("GET", "/v1/devices/signin-requests", undefined, a.token);
  },
  "POST /v1/devices/signin-requests/{id}/approve": async () => {
    const a = await account();
    const s = await deviceSignin(a);
    return call("POST", `/v1/devices/signin-requests/${s.requestId}/approve`, { box: b64(200), scope: "codes", choiceProof: b64(32) }, a.token);
  },
  "POST /v1/devices/signin-requests/{id}/deny": async () => {
    const a = await account();
    return call("POST", `/v1/devices/signin-requests/${(await deviceSignin(a)).requestId}/deny`, {}, a.token);
  },
  "POST /v1/devices/signin-requests/{id}/report": async () => {
    const a = await account();
    return call("POST", `/v1/devices/signin-requests/${(await deviceSignin(a)).requestId}/report`, {}, a.token);
  },
  "POST /v1/device-setup": async () => (await setup()).started,
  "GET /v1/device-setup/{id}": async () => call("GET", `/v1/device-setup/${(await setup()).id}`, undefined, (await account()).token),
  "PUT /v1/device-setup/{id}": async () => call("PUT", `/v1/device-setup/${(await setup()).id}`, { sealed: b64(120) }, (await account()).token),
  "DELETE /v1/device-setup/{id}": async () => {
    const s = await setup();
    return call("DELETE", `/v1/device-setup/${s.id}`, s.poll);
  },
  "POST /v1/device-setup/{id}/result": async () => {
    const s = await setup();
    return call("POST", `/v1/device-setup/${s.id}/result`, s.poll);
  },
  "GET /v1/vaults": async () => call("GET", "/v1/vaults", undefined, (await account()).token),
  "POST /v1/vaults": async () => call("POST", "/v1/vaults", { vaultId: b64(16), type: "team", wrappedVaultKey: b64(80), manifest: b64(100), manifestSig: b64(64) }, (await account()).token),
  "GET /v1/vaults/{id}": async () => {
    const a = await account();
    return call("GET", `/v1/vaults/${await teamVault(a)}`, undefined, a.token);
  },
  "PATCH /v1/vaults/{id}": async () => {
    const a = await account();
    return call("PATCH", `/v1/vaults/${await teamVault(a)}`, { nameBlob: b64(80) }, a.token);
  },
  "DELETE /v1/vaults/{id}": async () => {
    const a = await account();
    const v = await teamVault(a);
    return call("DELETE", `/v1/vaults/${v}`, { confirm: v }, a.token);
  },
  "GET /v1/vaults/{id}/members": async () => {
    const a = await account();
    return call("GET", `/v1/vaults/${a.vaultId}/members`, undefined, a.token);
  },
  "POST /v1/vaults/{id}/rotations": async () => {
    const a = await account();
    const v = await teamVault(a);
    return call("POST", `/v1/vaults/${v}/rotations`, { newKeyEpoch: 2, manifest: b64(100), manifestSig: b64(64), memberKeys: [{ userId: a.userId, wrappedVaultKey: b64(80), wrappedBy: a.userId }] }, a.token);
  },
  "PUT /v1/vaults/{id}/members/{id}": async () => {
    const [a, b] = [await account(), await account()];
    return call("PUT", `/v1/vaults/${await teamVault(a)}/members/${b.userId}`, { role: "viewer", wrappedVaultKey: b64(80), wrappedBy: a.userId }, a.token);
  },
  "DELETE /v1/vaults/{id}/members/{id}": async () => {
    const [a, b] = [await account(), await account()];
    const v = await teamVault(a);
    await call("PUT", `/v1/vaults/${v}/members/${b.userId}`, { role: "viewer", wrappedVaultKey: b64(80), wrappedBy: a.userId }, a.token);
    return call("DELETE", `/v1/vaults/${v}/members/${b.userId}`, undefined, a.token);
  },
  "PUT /v1/vaults/{id}/manifest": async () => {
    const a = await account();
    return call("PUT", `/v1/vaults/${await teamVault(a)}/manifest`, { manifest: b64(100), manifestSig: b64(64) }, a.token);
  },
  "GET /v1/vaults/{id}/rotations/current": async () => {
    const a = await account();
    const v = await teamVault(a);
    await call("POST", `/v1/vaults/${v}/rotations`, { newKeyEpoch: 2, memberKeys: [{ userId: a.userId, wrappedVaultKey: b64(80), wrappedBy: a.userId }] }, a.token);
    return call("GET", `/v1/vaults/${v}/rotations/current`, undefined, a.token);
  },
  "GET /v1/orgs": async () => call("GET", "/v1/orgs", undefined, (await newTeam()).a.token),
  "POST /v1/orgs": async () => call("POST", "/v1/orgs", { kind: "team", name: "Equipo" }, (await account()).token),
  "GET /v1/orgs/{id}": async () => {
    const { a, orgId } = await newTeam();
    return call("GET", `/v1/orgs/${orgId}`, undefined, a.token);
  },
  "PATCH /v1/orgs/{id}": async () => {
    const { a, orgId } = await newTeam();
    return call("PATCH", `/v1/orgs/${orgId}`, { name: "Otro" }, a.token);
  },
  "DELETE /v1/orgs/{id}": async () => {
    const { a, orgId } = await newTeam();
    return call("DELETE", `/v1/orgs/${orgId}`, undefined, a.token);
  },
  "POST /v1/orgs/{id}/leave": async () => {
    const { b, orgId } = await teamMember();
    return call("POST", `/v1/orgs/${orgId}/leave`, undefined, b.token);
  },
  "POST /v1/orgs/{id}/transfer": async () => (await familyWithMember(true)).asked!,
  "POST /v1/orgs/{id}/transfer/accept": async () => {
    const { b, orgId } = await familyWithMember(true);
    return call("POST", `/v1/orgs/${orgId}/transfer/accept`, undefined, b.token);
  },
  "POST /v1/orgs/{id}/invitations": async () => {
    const { a, orgId } = await newTeam();
    return call("POST", `/v1/orgs/${orgId}/invitations`, { email: `inv-${b64(6)}@example.com`, orgRole: "member", vaultGrants: [] }, a.token);
  },
  "DELETE /v1/orgs/{id}/invitations/{id}": async () => {
    const { a, orgId, inviteId } = await teamMember({ accept: false });
    return call("DELETE", `/v1/orgs/${orgId}/invitations/${inviteId}`, undefined, a.token);
  },
  "GET /v1/invitations": async () => call("GET", "/v1/invitations", undefined, (await teamMember({ accept: false })).b.token),
  "POST /v1/invitations/{id}/accept": async () => {
    const { a, b, inviteId } = await teamMember({ accept: false });
    return call("POST", `/v1/invitations/${inviteId}/accept`, { verifiedInviterFingerprint: fingerprint(a) }, b.token);
  },
  "POST /v1/invitations/{id}/decline": async () => {
    const { b, inviteId } = await teamMember({ accept: false });
    return call("POST", `/v1/invitations/${inviteId}/decline`, undefined, b.token);
  },
  "POST /v1/orgs/{id}/members/{id}/confirm": async () => {
    const { a, b, orgId } = await teamMember({ confirm: false });
    return call("POST", `/v1/orgs/${orgId}/members/${b.userId}/confirm`, { verifiedFingerprint: fingerprint(b) }, a.token);
  },
  "PATCH /v1/orgs/{id}/members/{id}": async () => {
    const { a, b, orgId } = await teamMember();
    return call("PATCH", `/v1/orgs/${orgId}/members/${b.userId}`, { orgRole: "admin" }, a.token);
  },
  "DELETE /v1/orgs/{id}/members/{id}": async () => {
    const { a, b, orgId } = await teamMember();
    return call("DELETE", `/v1/orgs/${orgId}/members/${b.userId}`, undefined, a.token);
  },
  "POST /v1/orgs/{id}/members/{id}/revoke": async () => {
    const { a, b, orgId } = await teamMember();
    return call("POST", `/v1/orgs/${orgId}/members/${b.userId}/revoke`, { reason: "Dejó el equipo" }, a.token);
  },
  "GET /v1/orgs/{id}/revocations": async () => {
    const { a, b, orgId } = await teamMember();
    await call("POST", `/v1/orgs/${orgId}/members/${b.userId}/revoke`, {}, a.token);
    return call("GET", `/v1/orgs/${orgId}/revocations`, undefined, a.token);
  },
  ...Object.fromEntries(
    ([
      ["two-factor", "requireAdminTwoFactor", false],
      ["signin-with-device", "blockSigninWithDevice", true],
    ] as const).flatMap(([path, field, value]) => [
      [`GET /v1/orgs/{id}/policy/${path}`, async () => {
        const { a, orgId } = await newTeam();
        return call("GET", `/v1/orgs/${orgId}/policy/${path}`, undefined, a.token);
      }],
      [`PUT /v1/orgs/{id}/policy/${path}`, async () => {
        const { a, orgId } = await newTeam();
        return call("PUT", `/v1/orgs/${orgId}/policy/${path}`, { [field]: value }, a.token);
      }],
    ]),
  ),
  "PATCH /v1/orgs/{id}/settings": async () => {
    const { a, orgId } = await newTeam();
    return call("PATCH", `/v1/orgs/${orgId}/settings`, { auditRetentionDays: 90 }, a.token);
  },
  "PATCH /v1/orgs/{id}/rotation-policy": async () => {
    const { a, orgId } = await newTeam();
    return call("PATCH", `/v1/orgs/${orgId}/rotation-policy`, { rotationIntervalDays: 90 }, a.token);
  },
  ...(() => {
    // A change of the team's rotation period: an event of the owner's that awaits their signature.
    const logged = async () => {
      const { a, orgId } = await newTeam();
      await call("PATCH", `/v1/orgs/${orgId}/rotation-policy`, { rotationIntervalDays: 90 }, a.token, { "x-audit-nonce": b64(16) });
      return { a, orgId };
    };
    return {
      "GET /v1/orgs/{id}/audit": async () => {
        const { a, orgId } = await logged();
        return call("GET", `/v1/orgs/${orgId}/audit?limit=10`, undefined, a.token);
      },
      "GET /v1/orgs/{id}/audit/pending": async () => {
        const { a, orgId } = await logged();
        return call("GET", `/v1/orgs/${orgId}/audit/pending`, undefined, a.token);
      },
      "POST /v1/orgs/{id}/audit/signatures": async () => {
        const { a, orgId } = await logged();
        const [event] = (await call("GET", `/v1/orgs/${orgId}/audit/pending`, undefined, a.token)).body.events;
        return call("POST", `/v1/orgs/${orgId}/audit/signatures`, { signatures: [{ eventId: event.eventId, identityVersion: 1, sig: b64(64) }] }, a.token);
      },
      "GET /v1/orgs/{id}/audit/heads": async () => {
        const { a, orgId } = await logged();
        return call("GET", `/v1/orgs/${orgId}/audit/heads`, undefined, a.token);
      },
      "GET /v1/orgs/{id}/audit/verify": async () => {
        const { a, orgId } = await logged();
        return call("GET", `/v1/orgs/${orgId}/audit/verify`, undefined, a.token);
      },
      "POST /v1/orgs/{id}/audit/export": async () => {
        const { a, orgId } = await logged();
        return call("POST", `/v1/orgs/${orgId}/audit/export`, { format: "csv", from: new Date(0).toISOString(), to: new Date().toISOString() }, a.token);
      },
      "GET /v1/orgs/{id}/audit/export/{id}": async () => {
        const { a, orgId } = await logged();
        const made = await call("POST", `/v1/orgs/${orgId}/audit/export`, { format: "json", from: new Date(0).toISOString(), to: new Date().toISOString() }, a.token);
        return call("GET", `/v1/orgs/${orgId}/audit/export/${made.body.exportId}`, undefined, a.token);
      },
      "POST /v1/orgs/{id}/audit/events": async () => {
        const a = await account();
        const orgId = (await call("POST", "/v1/orgs", { kind: "team", name: "Equipo" }, a.token)).body.orgId as string;
        const v = await teamVault(a, orgId);
        const events = [{ clientEventId: b64(16), type: "item.code_copied", vaultId: v, itemId: await item(a, v), clientTs: new Date().toISOString(), meta: {} }];
        return call("POST", `/v1/orgs/${orgId}/audit/events`, { events }, a.token);
      },
    };
  })(),
  "GET /v1/orgs/{id}/rotations/pending": async () => {
    const { a, orgId } = await newTeam();
    return call("GET", `/v1/orgs/${orgId}/rotations/pending`, undefined, a.token);
  },
  "POST /v1/orgs/{id}/vault-admins/reconcile": async () => {
    const { a, orgId } = await newTeam();
    return call("POST", `/v1/orgs/${orgId}/vault-admins/reconcile`, {}, a.token);
  },
  "PATCH /v1/vaults/{id}/members/{id}": async () => {
    const { a, b, v } = await vaultWithMember();
    return call("PATCH", `/v1/vaults/${v}/members/${b.userId}`, { role: "manager", ...signedManifest() }, a.token);
  },
  "POST /v1/vaults/{id}/owner": async () => {
    const { a, b, v } = await vaultWithMember("admin");
    return call("POST", `/v1/vaults/${v}/owner`, { userId: b.userId, ...signedManifest() }, a.token);
  },
  "POST /v1/vaults/{id}/items/{id}/service-rotated": async () => {
    const a = await account();
    const v = await teamVault(a);
    return call("POST", `/v1/vaults/${v}/items/${await item(a, v)}/service-rotated`, undefined, a.token);
  },
  "POST /v1/vaults/{id}/rotations/{id}/commit": async () => {
    const a = await account();
    const v = await teamVault(a);
    const { rotationId } = (await call("POST", `/v1/vaults/${v}/rotations`, { newKeyEpoch: 2, memberKeys: [{ userId: a.userId, wrappedVaultKey: b64(80), wrappedBy: a.userId }] }, a.token)).body;
    return call("POST", `/v1/vaults/${v}/rotations/${rotationId}/commit`, undefined, a.token);
  },
  "GET /v1/vaults/{id}/items": async () => {
    const a = await account();
    await item(a, a.vaultId);
    return call("GET", `/v1/vaults/${a.vaultId}/items?limit=10`, undefined, a.token);
  },
  "PUT /v1/vaults/{id}/items/{id}": async () => {
    const a = await account();
    const { itemId: _id, ...body } = write("x");
    return call("PUT", `/v1/vaults/${a.vaultId}/items/${b64(16)}`, body, a.token);
  },
  "POST /v1/vaults/{id}/items:batch": async () => {
    const a = await account();
    return call("POST", `/v1/vaults/${a.vaultId}/items:batch`, { items: [write(b64(16)), write(b64(16))] }, a.token);
  },
  "PUT /v1/vaults/{id}/items/{id}/signature": async () => {
    const a = await account();
    const itemId = await item(a, a.vaultId);
    return call("PUT", `/v1/vaults/${a.vaultId}/items/${itemId}/signature`, { version: 1, sig: { v: 1, sig: b64(64) } }, a.token);
  },
  ...(() => {
    const made = async () => {
      const a = await account();
      const id = (await call("POST", "/v1/masked-email/addresses", {}, a.token)).body.address.id as string;
      return { a, id };
    };
    return {
      "GET /v1/masked-email/addresses": async () => call("GET", "/v1/masked-email/addresses", undefined, (await made()).a.token),
      "POST /v1/masked-email/addresses": async () => call("POST", "/v1/masked-email/addresses", {}, (await account()).token),
      "PATCH /v1/masked-email/addresses/{id}": async () => {
        const { a, id } = await made();
        return call("PATCH", `/v1/masked-email/addresses/${id}`, { status: "paused" }, a.token);
      },
      "DELETE /v1/masked-email/addresses/{id}": async () => {
        const { a, id } = await made();
        return call("DELETE", `/v1/masked-email/addresses/${id}`, undefined, a.token);
      },
    };
  })(),
  ...(() => {
    const monthly = async () => {
      const a = await account();
      const { sessionId } = (await call("POST", "/v1/donations/checkout", { mode: "monthly", amountMinor: 10_000 }, a.token)).body;
      await call("POST", `/__control/donations/${sessionId}/paid`);
      return a;
    };
    return {
      "GET /v1/donations": async () => call("GET", "/v1/donations", undefined, (await monthly()).token),
      "POST /v1/donations/checkout": async () => call("POST", "/v1/donations/checkout", { mode: "one_time", amountMinor: 20_000 }, (await account()).token),
      "POST /v1/donations/portal": async () => call("POST", "/v1/donations/portal", {}, (await monthly()).token),
      "POST /v1/donations/monthly/cancel": async () => call("POST", "/v1/donations/monthly/cancel", {}, (await monthly()).token),
    };
  })(),
  ...(() => {
    const link = () => ({ shareId: b64(16), ciphertext: b64(120), authTokenHash: b64(32), hasPassphrase: false, maxViews: 3, expiresIn: "1d" });
    return {
      "POST /v1/vaults/{id}/items/{id}/share-links": async () => {
        const a = await account();
        const v = await teamVault(a);
        return call("POST", `/v1/vaults/${v}/items/${await item(a, v)}/share-links`, link(), a.token);
      },
      "GET /v1/vaults/{id}/items/{id}/share-links": async () => {
        const a = await account();
        const v = await teamVault(a);
        const itemId = await item(a, v);
        await call("POST", `/v1/vaults/${v}/items/${itemId}/share-links`, link(), a.token);
        return call("GET", `/v1/vaults/${v}/items/${itemId}/share-links`, undefined, a.token);
      },
      "DELETE /v1/vaults/{id}/share-links/{id}": async () => {
        const a = await account();
        const v = await teamVault(a);
        const body = link();
        await call("POST", `/v1/vaults/${v}/items/${await item(a, v)}/share-links`, body, a.token);
        return call("DELETE", `/v1/vaults/${v}/share-links/${body.shareId}`, undefined, a.token);
      },
    };
  })(),
};

describe("the local service against the catalogue", () => {
  const called = calledRoutes();
  const byKey = new Map(REST_CATALOGUE.map((e) => [key(e), e] as const));

  it("every path the front end calls is in the catalogue and has a route here", () => {
    expect([...called].filter((k) => !byKey.has(k))).toEqual([]);
    const unrouted = [...called].filter((k) => {
      const [verb, path] = k.split(" ") as [string, string];
      return !svc.service.router.find(verb, path.replace(/\{id\}/g, "x")).handler;
    });
    expect(unrouted).toEqual([]);
  });

  it.each([...called].sort().map((k) => [k, byKey.get(k)!] as const))("%s answers with the catalogue's members", async (k, entry) => {
    const scenario = SCENARIOS[k];
    expect(scenario, `no scenario for ${k}`).toBeDefined();
    const res = await scenario!();
    expect(res.status, JSON.stringify(res.body)).toBeGreaterThanOrEqual(200);
    expect(res.status, JSON.stringify(res.body)).toBeLessThan(300);
    for (const member of entry.answer ?? []) expect(res.body, `${k}: ${member}`).toHaveProperty(member);
  });

  it("a path it has no route for answers a code of its own, which no client takes for NOT_FOUND", async () => {
    const a = await account();
    const api = new ApiClient({ baseUrl: svc.url, clientKind: "desktop", tokenStore: { get: () => tokensOf(a), set: () => undefined } });
    for (const [verb, path] of [
      ["GET", `/v1/vaults/${a.vaultId}/nothing`],
      ["DELETE", "/v1/nothing/x"],
    ] as const) {
      const e = await api.request(verb, path).catch((err: unknown) => err);
      expect(isApiError(e, "NO_ROUTE")).toBe(true);
      expect(isApiError(e, "NOT_FOUND")).toBe(false);
      expect((e as { status: number }).status).not.toBe(404);
    }
  });
});

function tokensOf(a: Account): TokenSet {
  return { accessToken: a.token, refreshToken: a.refresh, accessExpiresAt: Date.now() + 600_000, scope: "full", userId: a.userId };
}

describe("the local service's devices, vaults and audit marks", () => {
  it("a revoked device's sessions answer DEVICE_REVOKED, refreshes included, and the client takes it as revoked", async () => {
    const a = await account();
    const revoked: string[] = [];
    let stored: TokenSet | null = tokensOf(a);
    const api = new ApiClient({ baseUrl: svc.url, clientKind: "desktop", tokenStore: { get: () => stored, set: (t) => void (stored = t) }, getDeviceId: () => a.deviceId });
    api.onDeviceRevoked = () => revoked.push("revoked");
    await api.registerDevice({ deviceId: a.deviceId, name: "Escritorio", platform: "desktop" });
    const other = (await a.login(b64(16))).accessToken;
    expect((await call("GET", "/v1/devices", undefined, other)).body.devices).toMatchObject([{ deviceId: a.deviceId, name: "Escritorio", current: false }]);

    expect((await call("DELETE", `/v1/devices/${a.deviceId}`, undefined, other)).status).toBe(204);
    expect((await call("POST", "/v1/auth/refresh", { refreshToken: a.refresh })).body.error.code).toBe("DEVICE_REVOKED");
    await expect(api.listVaults()).rejects.toSatisfy((e) => isApiError(e, "DEVICE_REVOKED"));
    expect(revoked).toEqual(["revoked"]);
    expect(stored).toBeNull();
    // A new sign-in from the same device id gets no further; the device is gone from the list.
    expect((await call("GET", "/v1/account", undefined, (await a.login()).accessToken)).body.error.code).toBe("DEVICE_REVOKED");
    expect((await call("GET", "/v1/devices", undefined, other)).body.devices).toEqual([]);
  });

  it("lists each vault with the reader's own role and key, its members and travel mode; roles hold", async () => {
    const owner = await account();
    const reader = await account();
    const v = await teamVault(owner);
    const grant = { role: "viewer", wrappedVaultKey: b64(80), wrappedBy: owner.userId };
    expect((await call("PUT", `/v1/vaults/${v}/members/${reader.userId}`, grant, reader.token)).status).toBe(404);
    expect((await call("PUT", `/v1/vaults/${v}/members/${reader.userId}`, grant, owner.token)).status).toBe(200);

    const list = (await call("GET", "/v1/vaults", undefined, reader.token)).body;
    expect(list.travelMode).toBe(false);
    const listed = list.vaults.find((x: { vaultId: string }) => x.vaultId === v);
    expect(listed).toMatchObject({ role: "viewer", wrappedVaultKey: grant.wrappedVaultKey, wrappedBy: owner.userId });
    expect(listed.members.map((m: { userId: string; role: string }) => [m.userId, m.role]).sort()).toEqual([[owner.userId, "owner"], [reader.userId, "viewer"]].sort());
    expect(listed.members.find((m: { userId: string }) => m.userId === owner.userId).pkEd25519).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect((await call("POST", `/v1/vaults/${v}/items:batch`, { items: [write(b64(16))] }, reader.token)).body.error.code).toBe("ROLE");
    expect((await call("GET", `/v1/vaults/${v}/items`, undefined, reader.token)).status).toBe(200);
    // Someone else's vault does not exist for an outsider.
    expect((await call("GET", `/v1/vaults/${owner.vaultId}/items`, undefined, reader.token)).body.error.code).toBe("VAULT_NOT_FOUND");
  });

  it("marks the answers of an organisation's vault for the audit signer", async () => {
    const a = await account();
    const orgVault = await teamVault(a, "org-7");
    const records: AuditSignRecord[] = [];
    const api = new ApiClient({ baseUrl: svc.url, clientKind: "desktop", tokenStore: { get: () => tokensOf(a), set: () => undefined } });
    api.onAuditSign = (r) => records.push(r);
    await api.batchItems(orgVault, { items: [write("i1")] });
    await api.batchItems(a.vaultId, { items: [write("i2")] });
    await new Promise((r) => setTimeout(r, 0));
    expect(records).toMatchObject([{ method: "POST", path: `/v1/vaults/${orgVault}/items:batch`, orgIds: ["org-7"] }]);
  });
});

describe("the local service's travel exit codes", () => {
  it("the owner or a travel officer lets another member out once; nobody lets themselves out", async () => {
    const { a, b, orgId } = await teamMember();
    const issue = (by: Account, forId: string) => call("POST", `/v1/orgs/${orgId}/members/${forId}/travel-exit-code`, {}, by.token);
    for (const [what, answer, code] of [
      ["a member who is no officer", await issue(b, a.userId), "ROLE"],
      ["the owner for themselves", await issue(a, a.userId), "TRAVEL_EXIT_SELF"],
      ["an officer named by a member", await call("PUT", `/v1/orgs/${orgId}/members/${b.userId}/travel-officer`, { enabled: true }, b.token), "ROLE"],
    ] as const) {
      expect([what, answer.body.error?.code]).toEqual([what, code]);
    }
    await call("PUT", `/v1/orgs/${orgId}/members/${b.userId}/travel-officer`, { enabled: true }, a.token);
    expect((await issue(b, b.userId)).body.error.code).toBe("TRAVEL_EXIT_SELF");
    const { code } = (await issue(b, a.userId)).body;

    await call("POST", "/v1/account/travel-mode/enable", { clientProtocol: 1 }, a.token);
    const out = (text: string, token = a.token) => call("POST", "/v1/account/travel-mode/disable", { method: "exit-code", code: text }, token);
    expect((await out("0".repeat(20))).body.error.code).toBe("TRAVEL_PROOF_INVALID");
    expect((await out(code.toLowerCase())).body).toEqual({ active: false });
    await call("POST", "/v1/account/travel-mode/enable", { clientProtocol: 1 }, a.token);
    expect((await out(code)).body.error.code).toBe("TRAVEL_PROOF_INVALID");
    // Codes run out after a day.
    const late = (await issue(b, a.userId)).body.code;
    await svc.advance(24 * 3_600_000 + 1);
    expect((await out(late, (await a.login()).accessToken)).body.error.code).toBe("TRAVEL_PROOF_INVALID");
  });
});

describe("the local service's donations", () => {
  it("checks the amount and the mode, keeps one monthly donation, and lists what was paid", async () => {
    const a = await account();
    const checkout = (body: unknown) => call("POST", "/v1/donations/checkout", body, a.token);
    for (const [body, code] of [
      [{ mode: "one_time", amountMinor: 4_900 }, "OUT_OF_RANGE"],
      [{ mode: "one_time", amountMinor: 2_000_100 }, "OUT_OF_RANGE"],
      [{ mode: "one_time", amountMinor: 15_050 }, "OUT_OF_RANGE"],
      [{ mode: "weekly", amountMinor: 10_000 }, "VALIDATION_ERROR"],
      [{ mode: "one_time", amountMinor: "100" }, "VALIDATION_ERROR"],
    ] as const) expect((await checkout(body)).body.error?.code, JSON.stringify(body)).toBe(code);
    const first = await checkout({ mode: "monthly", amountMinor: 10_000 });
    expect(first.body.checkoutUrl).toMatch(/^https:\/\//);
    await call("POST", `/__control/donations/${first.body.sessionId}/paid`);
    expect((await checkout({ mode: "monthly", amountMinor: 5_000 })).body.error?.code).toBe("ALREADY_SUBSCRIBED");
    const listed = (await call("GET", "/v1/donations", undefined, a.token)).body;
    expect(listed.monthly).toMatchObject({ amountMinor: 10_000, cancelAtPeriodEnd: false, status: "active" });
    expect(listed.donations.map((d: { mode: string; amountMinor: number }) => [d.mode, d.amountMinor])).toEqual([["monthly", 10_000]]);
    expect((await call("POST", "/v1/donations/monthly/cancel", {}, a.token)).body.monthly.cancelAtPeriodEnd).toBe(true);
  });
});

describe("the local service's account deletion", () => {
  it("refuses the only owner of a team others belong to, and deletes once the owner is alone", async () => {
    const { a, b, orgId } = await teamMember();
    const refused = await call("DELETE", "/v1/account", { confirm: "DELETE" }, a.token);
    expect([refused.status, refused.body.error?.code, refused.body.orgId]).toEqual([409, "ORG_OWNER_REQUIRED", orgId]);
    expect((await call("DELETE", "/v1/account", { confirm: "DELETE" }, b.token)).status).toBe(204);
    expect((await call("DELETE", "/v1/account", { confirm: "DELETE" }, a.token)).status).toBe(204);
  });

  it("refuses the only admin of a shared vault until another member is admin there", async () => {
    const { a, b, v } = await vaultWithMember("manager");
    // A vault nobody else holds goes with the account.
    await teamVault(a);
    const refused = await call("DELETE", "/v1/account", { confirm: "DELETE" }, a.token);
    expect([refused.status, refused.body.error?.code, refused.body.vaultIds]).toEqual([409, "LAST_VAULT_ADMIN", [v]]);
    await call("PUT", `/v1/vaults/${v}/members/${b.userId}`, { role: "admin", wrappedVaultKey: b64(80), wrappedBy: a.userId }, a.token);
    expect((await call("DELETE", "/v1/account", { confirm: "DELETE" }, a.token)).status).toBe(204);
  });
});
