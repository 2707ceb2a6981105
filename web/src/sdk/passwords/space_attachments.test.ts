import "fake-indexeddb/auto";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { base64urlDecode } from "../crypto/base64url";
import { toHex } from "../crypto/bytes";
import { peer } from "../crypto/fixtures/peer_client";
import { device, registerAccount, resetSpace, type Device, type TestAccount } from "../sync/fixture";
import type { AttachmentProgress } from "./attachment_file";
import { teamVault } from "./fixtures/team_vault";
import type { PasswordsSpace } from "./space";

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const MiB = 1_048_576;

let service: TestService;
let acct: TestAccount;
let dir: string;
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  dir = mkdtempSync(join(tmpdir(), "space-attachments-"));
}, 60_000);
afterAll(async () => {
  await service?.close();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  service.service.objects.lie = null;
});
afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  service.service.objects.objects.clear();
  await resetSpace(service, acct);
});

async function open(setup = true, attachments = true, fetch?: FetchFn) {
  const d = await device(service, acct, { config: { "flags.passwords.enabled": true, "attachments.enabled": attachments }, session: { idleTimeoutMs: 0 }, fetch });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  if (setup) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: "correct horse battery staple" });
  else await space.unlockWithPassword(SPACE_PASSWORD);
  await space.whenSynced();
  return { space, personal: space.personalVaultId() };
}

function data(size: number, seed = 1): Uint8Array {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 29 + seed + (i >> 10)) & 255;
  return out;
}
const same = (a: Uint8Array, b: Uint8Array) => expect(Buffer.compare(Buffer.from(a), Buffer.from(b))).toBe(0);
const failure = async (p: Promise<unknown>) => (await p.then(() => null, (e: unknown) => e)) as { code?: string; message?: string } | null;
const storedObjects = () => [...service.service.objects.objects.values()];

describe("attachments of logins", () => {
  it("files added on one device are listed, downloaded and opened on another, and read by PyNaCl from the stored bytes", async () => {
    const a = await open();
    const login = await a.space.createLogin(a.personal, { title: "Banco", password: "uno" });
    const steps: AttachmentProgress[] = [];
    await a.space.addAttachment(a.personal, login.itemId, { name: "vacío.txt", mime: "text/plain", bytes: new Uint8Array(0) });
    const big = data(MiB + 1);
    const written = await a.space.addAttachment(a.personal, login.itemId, { name: " contrato\u0007.pdf ", mime: "application/pdf\u00e9", bytes: big }, (p) => steps.push(p));
    expect(steps.map((p) => `${p.phase} ${p.done}/${p.total}`)).toEqual(["encrypt 1/2", "encrypt 2/2", "upload 0/1", "upload 1/1"]);
    const refs = written.login.attachments as { id: string; name: string; mime: string; size: number; fileKey: string }[];
    expect(refs.map((r) => [r.name, r.mime, r.size])).toEqual([["vacío.txt", "text/plain", 0], ["contrato.pdf", "application/pdf", MiB + 1]]);
    // The service holds ciphertext of the exact container length, and no key.
    const objects = storedObjects();
    expect(objects.map((o) => o.bytes!.length).sort((x, y) => x - y)).toEqual([62, 45 + MiB + 1 + 34]);
    expect(objects.every((o) => o.complete)).toBe(true);
    expect(JSON.stringify([...service.service.vaults.vaults.values()].map((v) => [...v.items.values()]))).not.toContain(refs[1]!.fileKey);

    const b = await open(false);
    const seen = b.space.getLogin(a.personal, login.itemId)!;
    expect((seen.login.attachments as unknown[]).length).toBe(2);
    const back: AttachmentProgress[] = [];
    const file = await b.space.downloadAttachment(a.personal, login.itemId, refs[1]!.id, (p) => back.push(p));
    expect(file.name).toBe("contrato.pdf");
    same(file.bytes, big);
    expect(back.map((p) => `${p.phase} ${p.done}/${p.total}`)).toEqual(["download 0/1", "download 1/1", "decrypt 1/2", "decrypt 2/2"]);
    expect((await b.space.downloadAttachment(a.personal, login.itemId, refs[0]!.id)).bytes.length).toBe(0);

    // A second client reads the object fetched from the store with nothing but its bytes and the reference.
    const { url } = (await b.space.gated<{ url: string }>("GET", `/v1/vaults/${a.personal}/items/${login.itemId}/attachments/${refs[1]!.id}`))!;
    const path = join(dir, "fetched");
    writeFileSync(path, new Uint8Array(await (await fetch(url)).arrayBuffer()));
    const [read] = peer([{ op: "attachment_decrypt", key: toHex(base64urlDecode(refs[1]!.fileKey)), id: toHex(base64urlDecode(refs[1]!.id)), inPath: path }]);
    expect(read).toEqual({ size: MiB + 1, sha256: createHash("sha256").update(big).digest("hex") });

    expect(await b.space.attachmentUsage()).toEqual({ used: 62 + 45 + MiB + 1 + 34, limit: 1024 ** 3, perItem: 10, maxFileBytes: 26_214_400 });
    const removed = await b.space.removeAttachment(a.personal, login.itemId, refs[0]!.id);
    expect((removed.login.attachments as { id: string }[]).map((r) => r.id)).toEqual([refs[1]!.id]);
    expect(storedObjects()).toHaveLength(1);
    // A reference whose object is gone is still listed and fails at download.
    service.service.objects.objects.clear();
    expect(await failure(b.space.downloadAttachment(a.personal, login.itemId, refs[1]!.id))).toMatchObject({ code: "ATTACHMENT_UNAVAILABLE", message: "The attachment is not available" });
    expect(await failure(b.space.removeAttachment(a.personal, login.itemId, refs[1]!.id))).toBeNull();
    expect(b.space.getLogin(a.personal, login.itemId)!.login.attachments).toBeUndefined();
  }, 120_000);

  it("a lying store: a truncated object is refused before decryption, another login's object is refused", async () => {
    const a = await open();
    const one = await a.space.createLogin(a.personal, { title: "Uno" });
    const two = await a.space.createLogin(a.personal, { title: "Dos" });
    const first = (await a.space.addAttachment(a.personal, one.itemId, { name: "a.bin", mime: "", bytes: data(2 * MiB + 3) })).login.attachments as { id: string }[];
    const other = (await a.space.addAttachment(a.personal, two.itemId, { name: "b.bin", mime: "", bytes: data(2 * MiB + 3, 9) })).login.attachments as { id: string }[];
    const integrity = { code: "ATTACHMENT_INTEGRITY", message: "The file does not match what was saved" };

    service.service.objects.lie = "truncate";
    const steps: AttachmentProgress[] = [];
    expect(await failure(a.space.downloadAttachment(a.personal, one.itemId, first[0]!.id, (p) => steps.push(p)))).toMatchObject(integrity);
    expect(steps.some((p) => p.phase === "decrypt")).toBe(false);

    // Same size, so only the binding of the object to its own id and key can catch it.
    service.service.objects.lie = "swap";
    service.service.objects.swapTo = `${a.personal}/${two.itemId}/${other[0]!.id}`;
    expect(await failure(a.space.downloadAttachment(a.personal, one.itemId, first[0]!.id))).toMatchObject(integrity);
    same((await a.space.downloadAttachment(a.personal, one.itemId, first[0]!.id)).bytes, data(2 * MiB + 3));
  }, 120_000);

  it("a refused upload removes its object and leaves the login as it was; the limits are checked before any upload", async () => {
    const a = await open();
    const login = await a.space.createLogin(a.personal, { title: "Límite" });
    service.service.objects.lie = "refuse_upload";
    expect(await failure(a.space.addAttachment(a.personal, login.itemId, { name: "x", mime: "", bytes: data(10) }))).toMatchObject({ code: "ATTACHMENT_REJECTED", message: "Storage refused the file" });
    expect(storedObjects()).toEqual([]);
    expect(a.space.getLogin(a.personal, login.itemId)!.version).toBe(login.version);
    service.service.objects.lie = null;

    const cases: Array<[string, () => Promise<unknown>, string, string]> = [
      ["over 25 MiB", () => a.space.addAttachment(a.personal, login.itemId, { name: "big", mime: "", bytes: new Uint8Array(26_214_401) }), "ATTACHMENT_TOO_LARGE", "Files up to 25 MB"],
      ["no such login", () => a.space.addAttachment(a.personal, "nope", { name: "x", mime: "", bytes: data(1) }), "ITEM_NOT_FOUND", "Login not found"],
      ["no such file", () => a.space.downloadAttachment(a.personal, login.itemId, "A".repeat(22)), "ITEM_NOT_FOUND", "Attachment not found"],
    ];
    for (const [name, run, code, message] of cases) expect(await failure(run()), name).toMatchObject({ code, message });
    for (let i = 0; i < 10; i++) await a.space.addAttachment(a.personal, login.itemId, { name: `f${i}`, mime: "", bytes: data(i) });
    expect(await failure(a.space.addAttachment(a.personal, login.itemId, { name: "once", mime: "", bytes: data(1) }))).toMatchObject({ code: "ATTACHMENT_LIMIT", message: "An item holds at most 10 files" });
    expect(storedObjects()).toHaveLength(10);
  }, 120_000);

  it.each([
    ["the login write is refused", { path: "/v1/vaults/*/items/*", method: "PUT", status: 403, code: "ROLE" }, "ROLE"],
    ["the confirmation fails", { path: "/v1/vaults/*/items/*/attachments/*/complete", method: "POST", status: 500, code: "INTERNAL" }, "INTERNAL"],
  ])("when %s, the object is deleted and the login keeps no reference", async (_, fault, code) => {
    const a = await open();
    const login = await a.space.createLogin(a.personal, { title: "Rollback" });
    await service.fail({ ...fault, times: 1 });
    expect((await failure(a.space.addAttachment(a.personal, login.itemId, { name: "x.txt", mime: "", bytes: data(40) })))?.code).toBe(code);
    expect(storedObjects()).toEqual([]);
    const b = await open(false);
    expect(b.space.getLogin(a.personal, login.itemId)!.login.attachments).toBeUndefined();
  }, 120_000);

  it("a file added while another device changed the login is retried after a pull and ends in the list", async () => {
    const a = await open();
    const login = await a.space.createLogin(a.personal, { title: "Compartido", password: "uno" });
    const b = await open(false);
    await b.space.updateLogin(a.personal, login.itemId, { notes: "cambiado en B" });
    const written = await a.space.addAttachment(a.personal, login.itemId, { name: "tarde.txt", mime: "text/plain", bytes: data(5) });
    expect(written.login.notes).toBe("cambiado en B");
    expect((written.login.attachments as { name: string }[]).map((r) => r.name)).toEqual(["tarde.txt"]);
    expect(storedObjects().map((o) => o.complete)).toEqual([true]);
  }, 120_000);

  it("moving a login with files to another vault copies every file under the new login, and a failed copy leaves nothing there", async () => {
    const a = await open();
    const team = await teamVault(a.space, acct.userId);
    const login = await a.space.createLogin(a.personal, { title: "Con archivos", password: "dos" });
    await a.space.addAttachment(a.personal, login.itemId, { name: "uno.bin", mime: "", bytes: data(MiB + 7) });
    await a.space.addAttachment(a.personal, login.itemId, { name: "dos.txt", mime: "text/plain", bytes: data(3, 4) });

    // The copy's second upload is refused: the new login and its first object are removed, the source stays.
    let uploads = 0;
    const real = a.space.attachments.transport;
    a.space.attachments.transport = { download: (u) => real.download(u), upload: (t, b) => (++uploads === 2 ? Promise.reject(new Error("refused")) : real.upload(t, b)) };
    expect(await failure(a.space.moveLogin(a.personal, login.itemId, team))).toMatchObject({ message: "refused" });
    a.space.attachments.transport = real;
    expect(a.space.listLogins({ vaultId: team })).toEqual([]);
    expect(storedObjects().filter((o) => o.vaultId === team)).toEqual([]);
    expect(a.space.getLogin(a.personal, login.itemId)).not.toBeNull();

    const moved = await a.space.moveLogin(a.personal, login.itemId, team);
    expect(moved.vaultId).toBe(team);
    const refs = moved.login.attachments as { id: string; name: string }[];
    expect(refs.map((r) => r.name)).toEqual(["uno.bin", "dos.txt"]);
    expect(storedObjects().filter((o) => o.vaultId === team && o.itemId === moved.itemId).map((o) => o.complete)).toEqual([true, true]);
    same((await a.space.downloadAttachment(team, moved.itemId, refs[0]!.id)).bytes, data(MiB + 7));
    expect(a.space.getLogin(a.personal, login.itemId)).toBeNull();
  }, 120_000);

  it("object transfers go through the client's fetch: a lost connection fails the upload and removes its object, and the download finds the file unavailable", async () => {
    const seen: { url: string; credentials?: string; referrerPolicy?: string }[] = [];
    let storeDown = false;
    const a = await open(true, true, (input, init) => {
      if (!input.startsWith(service.service.objects.url)) return fetch(input, init);
      seen.push({ url: input, credentials: init?.credentials, referrerPolicy: init?.referrerPolicy });
      return storeDown ? Promise.reject(new TypeError("fetch failed")) : fetch(input, init);
    });
    const login = await a.space.createLogin(a.personal, { title: "Sin red" });
    const kept = (await a.space.addAttachment(a.personal, login.itemId, { name: "kept.txt", mime: "", bytes: data(9) })).login.attachments as { id: string }[];
    expect(seen.map((r) => [new URL(r.url).pathname, r.credentials, r.referrerPolicy])).toEqual([["/upload", "omit", "no-referrer"]]);

    storeDown = true;
    const version = a.space.getLogin(a.personal, login.itemId)!.version;
    const lost = (await failure(a.space.addAttachment(a.personal, login.itemId, { name: "lost.txt", mime: "", bytes: data(9) }))) as { code?: string; message?: string; cause?: unknown };
    expect(lost).toMatchObject({ code: "NETWORK", message: "Need a connection to transfer attachments" });
    expect(lost.cause).toBeInstanceOf(TypeError);
    expect(storedObjects()).toHaveLength(1);
    expect(a.space.getLogin(a.personal, login.itemId)!.version).toBe(version);
    expect(await failure(a.space.downloadAttachment(a.personal, login.itemId, kept[0]!.id))).toMatchObject({ code: "ATTACHMENT_UNAVAILABLE", message: "The attachment is not available" });
    expect(seen.at(-1)!.url).toMatch(/\/objects\//);

    storeDown = false;
    same((await a.space.downloadAttachment(a.personal, login.itemId, kept[0]!.id)).bytes, data(9));
  }, 120_000);

  it("deleting a login, a batch of logins or a whole vault removes their objects from the store and no other", async () => {
    const a = await open();
    const team = await teamVault(a.space, acct.userId);
    const add = async (vaultId: string, title: string) => {
      const l = await a.space.createLogin(vaultId, { title });
      await a.space.addAttachment(vaultId, l.itemId, { name: `${title}.txt`, mime: "", bytes: data(3) });
      return l.itemId;
    };
    const [one, two, three, kept] = [await add(a.personal, "uno"), await add(a.personal, "dos"), await add(a.personal, "tres"), await add(a.personal, "queda")];
    await add(team, "equipo");
    const owners = () => storedObjects().map((o) => (o.vaultId === team ? "team" : o.itemId)).sort();
    expect(owners()).toHaveLength(5);

    await a.space.deleteLogin(a.personal, one);
    expect(owners()).toEqual([two, three, kept, "team"].sort());
    expect((await a.space.deleteLogins([{ vaultId: a.personal, itemId: two }, { vaultId: a.personal, itemId: three }])).failed).toEqual([]);
    expect(owners()).toEqual([kept, "team"].sort());
    await a.space.deleteVault(team, { confirmation: "ELIMINAR" });
    expect(owners()).toEqual([kept]);
  }, 120_000);

  it("with the switch off nothing is sent", async () => {
    const a = await open(true, false);
    const login = await a.space.createLogin(a.personal, { title: "Apagado" });
    expect(await failure(a.space.addAttachment(a.personal, login.itemId, { name: "x", mime: "", bytes: data(1) }))).toMatchObject({ code: "ATTACHMENTS_DISABLED", message: "Attachments are not available" });
    expect(storedObjects()).toEqual([]);
  }, 120_000);
});
