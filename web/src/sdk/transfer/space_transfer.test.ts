import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { sealExportFile } from "../codes/export_file";
import { formatOtpauthUri } from "../codes/otpauth_uri";
import { device, failure, registerAccount, resetSpace, type Device, type TestAccount } from "../sync/fixture";
import type { PasswordsSpace } from "../passwords/space";
import { CONTENT_KV, type LoginEntry } from "../passwords/space_content";
import { pythonZips, sampleOnePux, withDirectoryCopies } from "./fixtures/onepux_archive";
import { envImportRows, parseEnvFile } from "./env_file";
import { readPasswordCsv } from "./password_csv";
import { writePlainCsv } from "./plain_csv";
import type { ImportRow } from "./import_row";

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const CODES_PASSWORD = "correct horse battery staple";
const SCRIPT = fileURLToPath(new URL("../codes/testdata/foreign_exports.py", import.meta.url));
const python = (request: Record<string, unknown>) => JSON.parse(execFileSync("/usr/bin/python3", [SCRIPT], { input: JSON.stringify(request) }).toString()) as Record<string, unknown>;

let service: TestService;
let acct: TestAccount;
let archives: { sample: Uint8Array; bomb: Uint8Array; escape: Uint8Array; manyNames: Uint8Array };
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  const [sample, bomb, escape, oneStream] = pythonZips([
    sampleOnePux(),
    { entries: [{ name: "export.data", zeros: 4 * 1_048_576 }], declare: { "export.data": 100 } },
    { entries: [{ name: "export.data", text: '{"accounts":[]}' }, { name: "../fuera.txt", text: "x" }] },
    { entries: [sampleOnePux().entries.find((e) => e.name === "export.data")!, { name: "files/doc1__contrato.pdf", zeros: 25 * 1_048_576 }] },
  ]);
  // Some 55 KB: 400 directory entries for one 25 MiB stream.
  const manyNames = withDirectoryCopies(oneStream!, "files/doc1__contrato.pdf", 399, (k) => `files/doc${k + 2}__contrato.pdf`);
  archives = { sample: sample!, bomb: bomb!, escape: escape!, manyNames };
}, 60_000);
afterAll(async () => {
  await service?.close();
});
afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  service.service.objects.objects.clear();
  await resetSpace(service, acct);
});

/** Sizes of the batch writes the client sent. */
async function open(options: { setup?: boolean } = {}) {
  const batches: number[] = [];
  const fetchFn: FetchFn = async (input, init) => {
    if (String(input).includes("/items:batch") && typeof init?.body === "string") batches.push((JSON.parse(init.body) as { writes: unknown[] }).writes.length);
    return fetch(input, init);
  };
  const d = await device(service, acct, { config: { "flags.passwords.enabled": true, "attachments.enabled": true }, session: { idleTimeoutMs: 0 }, fetch: fetchFn });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  if (options.setup !== false) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
  else await space.unlockWithPassword(SPACE_PASSWORD);
  await space.whenSynced();
  return { d, space, personal: space.personalVaultId(), batches };
}

const byTitle = (space: PasswordsSpace, vaultId: string) => new Map(space.listLogins({ vaultId, mobile: true }).map((e) => [String(e.login.title), e]));
const folderNames = (space: PasswordsSpace, vaultId: string) => new Map(space.listFolders(vaultId).map((f) => [f.folderId, f]));

describe("importing logins", () => {
  it("a Chromium export: preview with a duplicate, commit, and the logins as written", async () => {
    const a = await open();
    const before = await a.space.createLogin(a.personal, { title: "Banco viejo", username: "Ana@Example.com", urls: [{ url: "https://banco.example.mx/", match: "base-domain" }] });
    const csv =
      "name,url,username,password,note\r\n" +
      'Banco,https://banco.example.mx/login,ana@example.com," abre sesame","línea uno\r\nlínea dos"\r\n' +
      ",http://router.example.net/,admin,r0uter,\r\n" +
      ",http://router.example.net/x,admin,otra,\r\n";
    const preview = a.space.previewImport(csv, { vaultId: a.personal });
    expect(preview.format).toBe("chrome");
    // Rows are the lines they start on: the note of line 2 takes line 3 too.
    expect(preview.duplicates).toEqual([{ row: 2, duplicateOf: before.itemId }, { row: 5, duplicateOf: null }]);
    const seen: string[] = [];
    const r = await a.space.commitImport(preview.rows, { vaultId: a.personal, skipRows: [5], onProgress: (d, t) => seen.push(`${d}/${t}`) });
    expect(r.created).toBe(2);
    expect(r.failed).toEqual([]);
    expect(r.items.map((i) => i.row)).toEqual([2, 4]);
    expect(seen).toEqual(["0/2", "1/2", "2/2"]);
    // Another device reads what was written.
    const b = await open({ setup: false });
    const logins = byTitle(b.space, b.personal);
    expect(logins.get("Banco")!.login).toMatchObject({ password: " abre sesame", notes: "línea uno\r\nlínea dos", urls: [{ url: "https://banco.example.mx/login", match: "base-domain" }], folderId: null });
    expect(logins.get("router.example.net")!.login).toMatchObject({ username: "admin", password: "r0uter" });
  });

  it("folders per path (reused, nested), codes linked or embedded, and 75-row batches", async () => {
    const a = await open();
    const rows = readPasswordCsv(
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n" +
        Array.from({ length: 160 }, (_, i) => `${i % 2 ? "Bancos/MX" : "Bancos"},,login,Cuenta ${i},,,,https://s${i}.example,u${i},p${i},${i === 0 ? "JBSW Y3DP EHPK 3PXP" : ""}\n`).join(""),
    ).rows;
    expect(await failure(a.space.commitImport(rows, { vaultId: a.personal }))).toMatchObject({ code: "INVALID_INPUT", message: "codesVaultId required to link TOTP" });
    expect(a.batches).toEqual([]);
    const r = await a.space.commitImport(rows, { vaultId: a.personal, codesVaultId: acct.personal.vaultId });
    expect(r.created).toBe(160);
    // Three requests of 25 for each 75 waiting, then the rest.
    expect(a.batches).toEqual([25, 25, 25, 25, 25, 25, 10]);
    const folders = a.space.listFolders(a.personal);
    expect(folders.map((f) => f.name).sort()).toEqual(["Bancos", "MX"]);
    const bancos = folders.find((f) => f.name === "Bancos")!;
    expect(folders.find((f) => f.name === "MX")!.parentId).toBe(bancos.folderId);
    const logins = byTitle(a.space, a.personal);
    expect(logins.get("Cuenta 2")!.login.folderId).toBe(bancos.folderId);
    const linked = logins.get("Cuenta 0")!.login.totp as { mode: string; vaultId: string; itemId: string };
    expect(linked.mode).toBe("linked");
    const code = await a.d.client.vaults.getItem({ vaultId: linked.vaultId, itemId: linked.itemId });
    expect(formatOtpauthUri(code!.item)).toMatch(/^otpauth:\/\/totp\/Cuenta%200:u0\?secret=JBSWY3DPEHPK3PXP&issuer=Cuenta%200/);

    const embedded = await a.space.commitImport(rows.slice(0, 1), { vaultId: a.personal, totp: "embed" });
    const again = a.space.getLogin(a.personal, embedded.items[0]!.itemId)!;
    expect(again.login.totp).toEqual({ mode: "embedded", uri: "otpauth://totp/Cuenta%200:u0?secret=JBSWY3DPEHPK3PXP&issuer=Cuenta%200" });
    expect(a.space.listFolders(a.personal)).toHaveLength(2);
  });

  it("a vault that cannot be written fails every row with its code; a row that cannot be built fails alone", async () => {
    const a = await open();
    const rows = readPasswordCsv("name,url,username,password\nA,,,1\nB,,,2\n").rows;
    expect(await a.space.commitImport(rows, { vaultId: "no-such-vault" })).toEqual({ created: 0, failed: [{ row: 2, code: "VAULT_NOT_FOUND" }, { row: 3, code: "VAULT_NOT_FOUND" }], items: [] });
    const long: ImportRow = { ...rows[0]!, row: 9, username: "u".repeat(600) };
    const r = await a.space.commitImport([long, rows[1]!], { vaultId: a.personal });
    expect(r).toMatchObject({ created: 1, failed: [{ row: 9, code: "INVALID_LOGIN" }], items: [{ row: 3 }] });
  });

  it(".env entries become API-key logins under the prefix; names already there are left unselected", async () => {
    const a = await open();
    const env = parseEnvFile("OPENAI_KEY=sk-1\nSTRIPE_KEY=\"rk 2\"\n");
    const r = await a.space.commitImport(envImportRows(env.entries.slice(0, 1), { prefix: " Prod ", folderPath: ["Claves"] }), { vaultId: a.personal });
    expect(r).toMatchObject({ created: 1, failed: [], items: [{ row: 1 }] });
    const login = a.space.getLogin(a.personal, r.items[0]!.itemId)!.login;
    expect(login).toMatchObject({ kind: "apiKey", title: "Prod · OPENAI_KEY", password: "sk-1" });
    expect(a.space.listFolders(a.personal).find((f) => f.folderId === login.folderId)?.name).toBe("Claves");
    expect([...a.space.transfer.envNamesPresent(env.entries, a.personal, "Prod")]).toEqual(["OPENAI_KEY"]);
    expect([...a.space.transfer.envNamesPresent(env.entries, a.personal)]).toEqual([]);
  });

  it("a .1pux with two vaults: one folder per vault, every kind written, its files attached", async () => {
    const a = await open();
    const preview = a.space.previewImportOnePux(archives.sample, { vaultId: a.personal });
    expect(preview).toMatchObject({ format: "1pux", attachmentsToImport: 2, attachmentsSkipped: 1 });
    const r = await a.space.commitImport(preview.rows, { vaultId: a.personal, totp: "embed" });
    expect(r.failed).toEqual([]);
    expect(r.created).toBe(preview.rows.length);
    const folders = folderNames(a.space, a.personal);
    const logins = byTitle(a.space, a.personal);
    const folderOf = (title: string) => folders.get(logins.get(title)!.login.folderId as string)?.name;
    expect([folderOf("GitHub"), folderOf("Visa Oro"), folderOf("Intranet")]).toEqual(["Personal", "Personal", "Trabajo"]);
    expect(logins.get("Visa Oro")!.login).toMatchObject({ kind: "card", password: "4111111111111111" });
    expect(logins.get("GitHub")!.login.totp).toEqual({ mode: "embedded", uri: "otpauth://totp/GH?secret=JBSWY3DPEHPK3PXP" });

    const steps: string[] = [];
    const files = await a.space.importOnePuxAttachments(archives.sample, preview.rows, r.items, { vaultId: a.personal, onProgress: (d, t) => steps.push(`${d}/${t}`) });
    expect(files).toEqual({ attached: 2, failed: [] });
    expect(steps).toEqual(["0/2", "1/2", "2/2"]);
    const doc = a.space.getLogin(a.personal, logins.get("Contrato")!.itemId)!;
    const ref = (doc.login.attachments as { id: string; name: string; mime: string }[])[0]!;
    expect([ref.name, ref.mime]).toEqual(["contrato.pdf", "application/pdf"]);
    const got = await a.space.downloadAttachment(a.personal, doc.itemId, ref.id);
    expect(new TextDecoder().decode(got.bytes)).toBe("%PDF-");

    // A file the rows name but the archive lacks is listed, the rest still attach.
    const missing = preview.rows.map((row) => (row.attachments ? { ...row, attachments: [...row.attachments, { name: "perdido.txt", entry: "files/x__perdido.txt" }] } : row));
    const partial = await a.space.importOnePuxAttachments(archives.sample, missing, r.items.filter((i) => i.row === 13), { vaultId: a.personal });
    expect(partial).toEqual({ attached: 1, failed: [{ name: "perdido.txt", code: "INVALID_INPUT" }] });
  });

  it("an import stores its records once, at its end; a pull meanwhile stores them before its cursor passes them", async () => {
    const a = await open();
    const rows = readPasswordCsv("name,url,username,password\n" + Array.from({ length: 80 }, (_, i) => `L${i},,u${i},p${i}\n`).join("")).rows;
    const stored = async () => ((await a.d.store.getKv<unknown[]>(CONTENT_KV.items(a.personal))) ?? []).length;
    const before = await stored();
    // The app ends in the middle of a longer bulk write, after a pull moved the cursor past the import.
    await a.space.content.bulkWrites(async () => {
      expect((await a.space.commitImport(rows, { vaultId: a.personal })).created).toBe(80);
      expect(await stored()).toBe(before);
      await a.space.syncAll();
      expect(await stored()).toBe(before + 80);
      a.d.client.dispose();
      devices.splice(devices.indexOf(a.d), 1);
    });
    const again = await device(service, acct, { reopen: a.d, config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
    devices.push(again);
    const space = again.client.passwords as PasswordsSpace;
    await space.unlockWithPassword(SPACE_PASSWORD);
    await space.whenSynced();
    expect(space.listLogins({ vaultId: a.personal }).filter((e) => String(e.login.title).startsWith("L"))).toHaveLength(80);

    // Locked before the import ends: nothing is written back from the dropped cache, and nothing is lost.
    const more = readPasswordCsv("name,url,username,password\nM1,,u,p\nM2,,u,q\n").rows;
    const held = await stored();
    await space.content.bulkWrites(async () => {
      await space.commitImport(more, { vaultId: a.personal });
      space.lockSpace();
    });
    expect(((await again.store.getKv<unknown[]>(CONTENT_KV.items(a.personal))) ?? []).length).toBe(held);
    await space.unlockWithPassword(SPACE_PASSWORD);
    await space.whenSynced();
    expect(space.listLogins({ vaultId: a.personal }).filter((e) => String(e.login.title).startsWith("M"))).toHaveLength(2);
  });

  it("a zip bomb or a path out of the archive is refused before anything is written", async () => {
    const a = await open();
    expect(archives.manyNames.length).toBeLessThan(60_000);
    for (const bytes of [archives.bomb, archives.escape, archives.manyNames]) {
      const e = (await failure(Promise.resolve().then(() => a.space.previewImportOnePux(bytes, { vaultId: a.personal })))) as { code?: string; message?: string };
      expect(e.code).toBe("NOT_1PUX");
      expect(e.message).toMatch(/larger than it declares|Unsafe path|expands to more than/);
    }
    expect(a.space.listLogins({ mobile: true })).toEqual([]);
    expect(a.batches).toEqual([]);
  });
});

describe("exports", () => {
  async function withLogins() {
    const a = await open();
    const folderId = await a.space.createFolder(a.personal, "Trabajo", null);
    const sub = await a.space.createFolder(a.personal, "Viajes", folderId);
    const made: LoginEntry[] = [
      await a.space.createLogin(a.personal, {
        title: "Correo", username: "ana", password: ' con "comillas", y coma', notes: "dos\nlíneas", urls: [{ url: "https://mail.example.org", match: "base-domain" }, { url: "http://viejo.example.org", match: "base-domain" }],
        folderId: sub, favorite: true, reprompt: true, totp: { mode: "embedded", uri: "otpauth://totp/Correo:ana?secret=JBSWY3DPEHPK3PXP&issuer=Correo" },
        fields: [{ name: "PIN", value: "1234", kind: "hidden" }],
      }),
      await a.space.createLogin(a.personal, { title: "Raíz", password: "p" }),
    ];
    return { ...a, made, folderId, sub };
  }

  it("the encrypted export opens in the script, and re-imports as new logins at the vault root", async () => {
    const a = await withLogins();
    const file = await a.space.exportEncrypted({ password: SPACE_PASSWORD, exportPassword: "exportar con calma" });
    expect(file.fileName).toMatch(/^morvalen-contrasenas-\d{4}-\d{2}-\d{2}\.tavimoro$/);
    expect(file.mimeType).toBe("application/json");
    const outside = python({ kind: "open-tavimoro", file: new TextDecoder().decode(file.bytes), password: "exportar con calma" }) as { plain: { schema: number; logins: Record<string, unknown>[] } };
    expect(outside.plain.schema).toBe(3);
    const correo = outside.plain.logins.find((l) => l.title === "Correo")!;
    expect(correo).toMatchObject({ folderId: null, folderPath: ["Viajes"], password: ' con "comillas", y coma', favorite: true });
    expect(outside.plain.logins.find((l) => l.title === "Raíz")).toMatchObject({ folderPath: [] });

    // Back in as new logins at the root: folders are not restored.
    const r = await a.space.importEncrypted(file.bytes, "exportar con calma", a.personal);
    expect(r).toMatchObject({ created: 2, invalid: 0, failed: [] });
    expect(r.items.map((i) => i.row).sort()).toEqual([1, 2]);
    const copies = a.space.listLogins({ vaultId: a.personal }).filter((e) => !a.made.some((m) => m.itemId === e.itemId));
    expect(copies.map((e) => [e.login.title, e.login.folderId])).toEqual(expect.arrayContaining([["Correo", null], ["Raíz", null]]));
    expect(copies.find((e) => e.login.title === "Correo")!.login).toMatchObject({ notes: "dos\nlíneas", deviceId: a.space.writerDeviceId() });
  });

  it("refuses files that are not ours, other kinds of export, wrong passwords, and counts bad logins", async () => {
    const a = await open();
    const codesExport = await sealExportFile({ schema: 2, folders: [], items: [] }, "clave");
    const withBad = await sealExportFile({ schema: 3, logins: [{ title: "Bien", type: "login", schema: 1, username: "", password: "x", urls: [], notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: null, folderId: "f", tags: [], favorite: false, mobileOnly: false, reprompt: false, icon: null, androidApps: [], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", deviceId: "otro", folderPath: ["X"] }, { title: "" }, 7] }, "clave");
    const notOurs = { code: "INVALID_FORMAT", message: "Not a .tavimoro export" };
    const good = JSON.parse(new TextDecoder().decode(codesExport.bytes)) as Record<string, unknown>;
    for (const file of ["{", JSON.stringify({ ...good, format: "otro" }), JSON.stringify({ ...good, version: 2 }), JSON.stringify({ ...good, blob: 5 })]) {
      expect(await failure(a.space.importEncrypted(file, "clave", a.personal))).toMatchObject(notOurs);
    }
    expect(await failure(a.space.importEncrypted(codesExport.bytes, "clave", a.personal))).toMatchObject({ code: "INVALID_FORMAT", message: "Not a Contraseñas export" });
    expect(await failure(a.space.importEncrypted(codesExport.bytes, "otra", a.personal))).toMatchObject({ code: "TAMPERED" });
    expect(await failure(a.space.exportEncrypted({ password: SPACE_PASSWORD, exportPassword: "" }))).toMatchObject({ code: "PASSWORD_REQUIRED", message: "An export password is required" });
    expect(await a.space.importEncrypted(withBad.bytes, "clave", a.personal)).toMatchObject({
      created: 1,
      invalid: 2,
      failed: [{ row: 2, code: "INVALID" }, { row: 3, code: "INVALID" }],
      items: [{ row: 1 }],
    });
    expect(a.space.listLogins({ vaultId: a.personal }).map((e) => [e.login.title, e.login.folderId])).toEqual([["Bien", null]]);
  });

  it("an encrypted export is written in batches, and a login the service refuses partway is named with its reason while the others stay saved", async () => {
    const a = await open();
    const login = (i: number) => ({ title: `Cuenta ${i}`, type: "login", schema: 1, username: `u${i}`, password: `p${i}`, urls: [], notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: null, folderId: null, tags: [], favorite: false, mobileOnly: false, reprompt: false, icon: null, androidApps: [], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", deviceId: "otro", folderPath: [] });
    const file = await sealExportFile({ schema: 3, logins: Array.from({ length: 80 }, (_, i) => login(i + 1)) }, "clave");
    a.batches.length = 0;
    await service.control("POST", `/__control/vaults/${a.personal}/reject`, { status: "limit_reached", times: 1 });
    const r = await a.space.importEncrypted(file.bytes, "clave", a.personal);
    expect(r).toMatchObject({ created: 79, invalid: 0, failed: [{ code: "LIMIT_REACHED" }] });
    const refused = r.failed[0]!.row;
    expect(r.items.map((i) => i.row).sort((x, y) => x - y)).toEqual(Array.from({ length: 80 }, (_, i) => i + 1).filter((n) => n !== refused));
    expect(a.batches.every((n) => n > 1) && a.batches.reduce((x, y) => x + y, 0)).toBe(80);
    const titles = a.space.listLogins({ vaultId: a.personal }).map((e) => e.login.title);
    expect(titles).toHaveLength(79);
    expect(titles).not.toContain(`Cuenta ${refused}`);
  });

  it("the plain CSV needs the typed word and the password, and re-imports through the generic reader to the same logins", async () => {
    const a = await withLogins();
    expect(await failure(a.space.exportPlainCsv({ password: SPACE_PASSWORD, confirmation: "exportar" }))).toMatchObject({ code: "INVALID_INPUT", message: "Escribe EXPORTAR para confirmar" });
    expect(await failure(a.space.exportPlainCsv({ password: "otra cosa", confirmation: "EXPORTAR" }))).toMatchObject({ code: "WRONG_PASSWORD" });
    expect(() => writePlainCsv([], { confirmation: "EXPORTAR", reauthenticated: false })).toThrow("Plaintext export needs re-authentication and the typed confirmation");
    const csv = await a.space.exportPlainCsv({ password: SPACE_PASSWORD, confirmation: "EXPORTAR" });
    const lines = csv.split("\r\n");
    expect(lines[0]).toBe("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp");
    expect(csv.endsWith("\r\n")).toBe(true);
    expect(csv).toContain('Trabajo/Viajes,1,login,Correo,"dos\nlíneas",PIN: 1234,1,"https://mail.example.org\nhttp://viejo.example.org",ana," con ""comillas"", y coma",otpauth://totp/Correo:ana?secret=JBSWY3DPEHPK3PXP&issuer=Correo\r\n');
    expect(csv).toContain(",,login,Raíz,,,0,,,p,\r\n");

    const back = readPasswordCsv(csv, { format: "generic", mapping: { folder: 0, title: 3, notes: 4, url: 7, username: 8, password: 9, totp: 10 } });
    const original = new Map(a.made.map((m) => [m.login.title, m.login]));
    expect(back.rows).toHaveLength(2);
    for (const row of back.rows) {
      const o = original.get(row.title)!;
      expect([row.username, row.password, row.notes, row.urls, row.totp ?? null]).toEqual([o.username, o.password, o.notes, o.urls, (o.totp as { uri?: string } | null)?.uri ?? null]);
    }
    expect(back.rows.find((r) => r.title === "Correo")!.folderPath).toEqual(["Trabajo", "Viajes"]);
  });
});
