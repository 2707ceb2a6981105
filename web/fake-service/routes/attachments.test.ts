import "fake-indexeddb/auto";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { registerAccount, type TestAccount } from "../../src/sdk/sync/fixture";
import { parseForm } from "../object_store";
import { startTestService, type TestService } from "../testing";
import { ATTACHMENT_QUOTA_BYTES } from "./attachments";

let svc: TestService;
let acct: TestAccount;
let vaultId: string;
const b64 = (n: number, fill = 1) => Buffer.alloc(n, fill).toString("base64url");

beforeAll(async () => {
  svc = await startTestService();
  acct = await registerAccount(svc);
  await call("GET", "/v1/vaults"); // makes the personal vault
  vaultId = [...svc.service.vaults.vaults.values()].find((v) => v.ownerId === acct.userId)!.vaultId;
  const v = svc.service.vaults.vaults.get(vaultId)!;
  for (const itemId of ["item-a", "item-b"]) v.items.set(itemId, { itemId, version: 1, seq: 1, order: 1, keyEpoch: 1, deleted: false, blob: "AA" });
}, 60_000);

afterAll(async () => {
  await svc?.close();
});

beforeEach(async () => {
  svc.service.objects.objects.clear();
  svc.service.objects.lie = null;
  await svc.setConfig({ "attachments.enabled": true });
});

async function call(method: string, path: string, body?: unknown) {
  const res = await fetch(svc.url + path, {
    method,
    headers: { authorization: `Bearer ${acct.tokens.accessToken}`, "x-device-id": "device-a", ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const parsed = text ? JSON.parse(text) : null;
  return { status: res.status, body: parsed, code: parsed?.error?.code as string | undefined };
}

const prefix = (itemId = "item-a") => `/v1/vaults/${vaultId}/items/${itemId}/attachments`;

async function put(bytes: Uint8Array<ArrayBuffer>, target: { url: string; fields: Record<string, string> }, origin?: string) {
  const form = new FormData();
  for (const [k, v] of Object.entries(target.fields)) form.append(k, v);
  form.append("file", new Blob([bytes], { type: "application/octet-stream" }));
  return fetch(target.url, { method: "POST", body: form, headers: origin ? { origin } : {} });
}

/** Grant, upload and confirm one object; gives its id. */
async function stored(bytes: Uint8Array<ArrayBuffer>, itemId = "item-a", fill = 7): Promise<string> {
  const attachmentId = b64(16, fill);
  const grant = await call("POST", prefix(itemId), { attachmentId, size: bytes.length });
  expect(grant.status).toBe(201);
  expect((await put(bytes, grant.body.upload)).status).toBe(204);
  expect((await call("POST", `${prefix(itemId)}/${attachmentId}/complete`, {})).status).toBe(204);
  return attachmentId;
}

describe("attachment routes and object store", () => {
  it("an object posted as a form on the store's own origin reads back byte for byte, with the app's CORS", async () => {
    const bytes = Uint8Array.from({ length: 70_001 }, (_, i) => (i * 13) & 255);
    const attachmentId = b64(16, 3);
    const grant = await call("POST", prefix(), { attachmentId, size: bytes.length });
    expect(new URL(grant.body.upload.url).origin).not.toBe(new URL(svc.url).origin);
    const up = await put(bytes, grant.body.upload, "morvalen://localhost");
    expect(up.status).toBe(204);
    expect(up.headers.get("access-control-allow-origin")).toBe("morvalen://localhost");
    // The token was single use.
    expect((await put(bytes, grant.body.upload)).status).toBe(403);
    expect((await call("POST", `${prefix()}/${attachmentId}/complete`, {})).status).toBe(204);
    const { body } = await call("GET", `${prefix()}/${attachmentId}`);
    const down = await fetch(body.url, { headers: { origin: "http://evil.example" } });
    expect(down.headers.get("access-control-allow-origin")).toBeNull();
    expect(Buffer.compare(Buffer.from(await down.arrayBuffer()), Buffer.from(bytes))).toBe(0);
    expect((await call("GET", "/v1/attachments/usage")).body).toEqual({ used: bytes.length, limit: ATTACHMENT_QUOTA_BYTES, perItem: 10, maxFileBytes: 26_214_400 });
    expect((await call("DELETE", `${prefix()}/${attachmentId}`)).status).toBe(204);
    expect((await call("GET", `${prefix()}/${attachmentId}`)).code).toBe("NOT_FOUND");
    expect((await call("DELETE", `${prefix()}/${attachmentId}`)).code).toBe("NOT_FOUND");
  });

  it("refuses grants by the service's rules", async () => {
    for (let i = 0; i < 10; i++) await stored(new Uint8Array(62), "item-b", 20 + i);
    const cases: Array<[string, () => Promise<unknown>, string]> = [
      ["over 25 MiB", () => call("POST", prefix(), { attachmentId: b64(16), size: 45 + 26_214_400 + 17 * 25 + 1 }), "ATTACHMENT_TOO_LARGE"],
      ["the eleventh file", () => call("POST", prefix("item-b"), { attachmentId: b64(16, 99), size: 62 }), "ATTACHMENT_LIMIT"],
      ["no such record", () => call("POST", prefix("item-zz"), { attachmentId: b64(16), size: 62 }), "ITEM_NOT_FOUND"],
      ["an id that is not 16 bytes", () => call("POST", prefix(), { attachmentId: b64(15), size: 62 }), "VALIDATION_ERROR"],
      ["complete before upload", async () => {
        await call("POST", prefix(), { attachmentId: b64(16, 5), size: 62 });
        return call("POST", `${prefix()}/${b64(16, 5)}/complete`, {});
      }, "ATTACHMENT_NOT_UPLOADED"],
    ];
    for (const [, run, code] of cases) expect(((await run()) as { code: string }).code).toBe(code);
    svc.service.objects.objects.get(`${vaultId}/item-b/${b64(16, 20)}`)!.size = ATTACHMENT_QUOTA_BYTES - 62 * 10; // nine more on item-b, one granted on item-a
    const full = await call("POST", prefix(), { attachmentId: b64(16, 77), size: 62 });
    expect(full).toMatchObject({ status: 409, code: "ATTACHMENT_QUOTA_REACHED", body: { used: ATTACHMENT_QUOTA_BYTES, limit: ATTACHMENT_QUOTA_BYTES } });
    await svc.setConfig({ "attachments.enabled": false });
    expect((await call("POST", prefix(), { attachmentId: b64(16, 78), size: 62 })).code).toBe("ATTACHMENTS_DISABLED");
  });

  it("the store refuses an upload whose length is not the granted one", async () => {
    const grant = await call("POST", prefix(), { attachmentId: b64(16, 4), size: 100 });
    expect((await put(new Uint8Array(99), grant.body.upload)).status).toBe(400);
    expect((await put(new Uint8Array(100), { ...grant.body.upload, fields: { ...grant.body.upload.fields, key: "x" } })).status).toBe(403);
    expect((await put(new Uint8Array(100), grant.body.upload)).status).toBe(204);
  });

  it.each([
    ["truncate", 99],
    ["swap", 62],
  ] as const)("a lying store (%s) serves what it should not", async (lie, length) => {
    await stored(new Uint8Array(62), "item-b", 40);
    const id = await stored(new Uint8Array(100).fill(9));
    svc.service.objects.lie = lie;
    svc.service.objects.swapTo = `${vaultId}/item-b/${b64(16, 40)}`;
    const { body } = await call("GET", `${prefix()}/${id}`);
    expect((await (await fetch(body.url)).arrayBuffer()).byteLength).toBe(length);
  });

  it("a refusing store answers 403 to the upload", async () => {
    svc.service.objects.lie = "refuse_upload";
    const grant = await call("POST", prefix(), { attachmentId: b64(16, 6), size: 62 });
    expect((await put(new Uint8Array(62), grant.body.upload)).status).toBe(403);
  });

  it("reads multipart forms with binary content that looks like a boundary", () => {
    const file = Buffer.concat([Buffer.from("\r\n--"), Buffer.from([0, 255, 13, 10])]);
    const body = Buffer.concat([
      Buffer.from('--XyZ\r\nContent-Disposition: form-data; name="key"\r\n\r\nv/i/a\r\n--XyZ\r\nContent-Disposition: form-data; name="file"; filename="blob"\r\n\r\n'),
      file,
      Buffer.from("\r\n--XyZ--\r\n"),
    ]);
    const form = parseForm("multipart/form-data; boundary=XyZ", body)!;
    expect(form.fields).toEqual({ key: "v/i/a" });
    expect(Buffer.compare(form.file!, file)).toBe(0);
    expect(parseForm("application/json", body)).toBeNull();
    expect(parseForm("multipart/form-data; boundary=XyZ", Buffer.from("--XyZ\r\nbroken"))).toBeNull();
  });
});
