import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto } from "../../crypto";
import { encodeBase32 } from "../base32";
import { newOtpItem } from "../otp_item";
import { encodeUtf8 } from "../text_encodings";
import {
  import2fas,
  importAegis,
  importBitwarden,
  importEnte,
  importOtpauthList,
  importSteamDesktop,
  previewCodesImport,
  type ImportOptions,
  type ImportResult,
} from ".";

const SCRIPT = fileURLToPath(new URL("../testdata/foreign_exports.py", import.meta.url));
/** A file written by the script from the format's own description. */
const written = (request: Record<string, unknown>): Record<string, unknown> =>
  JSON.parse(execFileSync("/usr/bin/python3", [SCRIPT], { input: JSON.stringify(request) }).toString()) as Record<string, unknown>;
const bytes = (v: unknown) => encodeUtf8(typeof v === "string" ? v : JSON.stringify(v));

const SECRET = Uint8Array.from({ length: 20 }, (_, i) => i * 7 + 3);
const B32 = encodeBase32(SECRET);
const OTHER = encodeBase32(Uint8Array.from({ length: 20 }, (_, i) => 200 - i));
const NOW = Date.UTC(2026, 0, 2);
const uri = (label: string, secret = B32) => `otpauth://totp/${label}?secret=${secret}`;

const summary = (r: ImportResult) => ({
  items: r.items.map((i) => ({ type: i.type, issuer: i.issuer, account: i.account, digits: i.digits, period: i.period, algorithm: i.algorithm })),
  errors: r.errors,
});
const errorOf = (r: ImportResult) => {
  expect(r.items).toEqual([]);
  expect(r.errors).toHaveLength(1);
  return r.errors[0];
};

beforeAll(initCrypto);

describe("Aegis", () => {
  const db = {
    version: 3,
    groups: [{ uuid: "g1", name: "Trabajo" }, { uuid: "g2", name: "Bancos" }],
    entries: [
      { type: "totp", name: "ana@x.org", issuer: "Acme", note: "n", groups: ["g1", "g2"], info: { secret: B32, algo: "SHA256", digits: 8, period: 60 } },
      { type: "HOTP", name: "h", issuer: "Corp", group: "Viejo", groups: ["g1"], info: { secret: OTHER, algo: "sha-512", counter: "5" } },
      { type: "yandex", name: "y", info: { secret: B32 } },
      { type: "steam", name: "gamer", issuer: "Steam", info: { secret: OTHER, digits: 7, period: 10, algo: "SHA256" } },
      "not an entry",
    ],
  };

  it("reads entries, turns the first group into the folder and the others into tags, and keeps bad entries as indexed errors", async () => {
    const r = await importAegis(bytes(written({ kind: "aegis", db })), { now: NOW });
    expect(summary(r)).toEqual({
      items: [
        { type: "totp", issuer: "Acme", account: "ana@x.org", digits: 8, period: 60, algorithm: "SHA256" },
        { type: "hotp", issuer: "Corp", account: "h", digits: 6, period: 30, algorithm: "SHA512" },
        { type: "steam", issuer: "Steam", account: "gamer", digits: 5, period: 30, algorithm: "SHA1" },
      ],
      errors: [
        { code: "UNSUPPORTED_TYPE", message: "Aegis entry type yandex is not supported", index: 2 },
        { code: "INVALID_FORMAT", message: "Malformed entry", index: 4 },
      ],
    });
    expect(r.items[0]!.secret).toEqual(SECRET);
    expect(r.items[0]!.tags).toEqual(["Bancos"]);
    expect(r.items[1]!.tags).toEqual(["Trabajo"]);
    expect(r.items[1]!.counter).toBe(5);
    expect(r.folderPaths).toEqual([["Trabajo"], ["Viejo"], null]);
    expect(r.indexes).toEqual([0, 1, 3]);
  });

  it("opens an encrypted vault with the password of its second slot, and says what is wrong otherwise", async () => {
    const file = bytes(written({ kind: "aegis", db, passwords: ["primera clave", "segunda clave"], n: 1024 }));
    const progress: number[] = [];
    const r = await importAegis(file, { password: "segunda clave", now: NOW, onProgress: (p) => progress.push(p) });
    expect(r.items.map((i) => i.issuer)).toEqual(["Acme", "Corp", "Steam"]);
    expect(progress.at(-1)).toBe(1);
    expect(errorOf(await importAegis(file, { password: "otra" }))).toEqual({ code: "WRONG_PASSWORD", message: "Wrong password" });
    expect(errorOf(await importAegis(file))).toEqual({ code: "PASSWORD_REQUIRED", message: "This Aegis vault is encrypted; enter its password" });

    const vault = JSON.parse(new TextDecoder().decode(file)) as { header: { slots: { type: number }[]; params: { tag: string } }; db: string };
    const biometric = { ...vault, header: { ...vault.header, slots: vault.header.slots.filter((s) => s.type !== 1) } };
    expect(errorOf(await importAegis(bytes(biometric), { password: "x" }))!.code).toBe("UNSUPPORTED_KDF");
    const edited = { ...vault, header: { ...vault.header, params: { ...vault.header.params, tag: "00".repeat(16) } } };
    expect(errorOf(await importAegis(bytes(edited), { password: "primera clave" }))).toEqual({ code: "CORRUPT_PAYLOAD", message: "Aegis: vault content failed authentication" });
  });

  it.each([
    ["more than 2 GiB", { n: 2 ** 24, r: 8, p: 1 }],
    ["weeks of work within 2 GiB", { n: 2 ** 22, r: 1, p: 2 ** 22 }],
  ])("refuses scrypt parameters that would need %s instead of trying them", async (_name, params) => {
    const vault = { version: 1, header: { slots: [{ type: 1, ...params, salt: "00", key: "00", key_params: { nonce: "00", tag: "00" } }], params: {} }, db: "AA==" };
    const started = Date.now();
    expect(errorOf(await importAegis(bytes(vault), { password: "x" }))!.code).toBe("UNSUPPORTED_KDF");
    expect(Date.now() - started).toBeLessThan(5000);
  });
});

describe("2FAS", () => {
  const services = [
    { name: "Acme", secret: B32, otp: { account: "ana", digits: 6, period: 30, algorithm: "SHA1" }, groupId: "G" },
    { name: "Corp", secret: OTHER, otp: { tokenType: "HOTP", issuer: "Corp Inc", counter: 9 } },
    { name: "Raro", secret: B32, otp: { tokenType: "YAOTP" } },
  ];

  it("reads services, a service without a token type as TOTP, and its group as the folder", async () => {
    const r = await import2fas(bytes({ schemaVersion: 4, services, groups: [{ id: "G", name: "Personal" }] }), { now: NOW });
    expect(summary(r).items.map((i) => [i.type, i.issuer, i.account])).toEqual([["totp", "Acme", "ana"], ["hotp", "Corp Inc", ""]]);
    expect(r.errors).toEqual([{ code: "UNSUPPORTED_TYPE", message: "2FAS token type YAOTP is not supported", index: 2 }]);
    expect(r.folderPaths).toEqual([["Personal"], null]);
  });

  it("decrypts an encrypted backup, and a wrong password or a broken field says so", async () => {
    const file = written({ kind: "2fas", password: "dos factores", services, groups: [{ id: "G", name: "Personal" }] });
    const r = await import2fas(bytes(file), { password: "dos factores", now: NOW });
    expect(r.items.map((i) => i.issuer)).toEqual(["Acme", "Corp Inc"]);
    expect(r.folderPaths).toEqual([["Personal"], null]);
    expect(errorOf(await import2fas(bytes(file), { password: "Dos factores" }))!.code).toBe("WRONG_PASSWORD");
    expect(errorOf(await import2fas(bytes(file)))!.code).toBe("PASSWORD_REQUIRED");
    expect(errorOf(await import2fas(bytes({ ...file, servicesEncrypted: "a:b" }), { password: "x" }))!.message).toBe("2FAS: malformed servicesEncrypted");
    expect(errorOf(await import2fas(bytes({ schemaVersion: 5, services })))!.message).toBe("2FAS schema version 5 is not supported");
  });
});

describe("otpauth lists", () => {
  it("skips blank and comment lines, and names the line of every warning and error", async () => {
    const weak = encodeBase32(Uint8Array.from({ length: 10 }, (_, i) => i + 1));
    const text = `# Mis códigos\r\n\r\n${uri("Acme:ana")}\n  ${uri("Weak:w", weak)}  \nhttps://no.es\n# otro\n${uri("Corp:c")}\n`;
    const r = await importOtpauthList(text, { now: NOW });
    expect(r.items.map((i) => i.issuer)).toEqual(["Acme", "Weak", "Corp"]);
    expect(r.indexes).toEqual([2, 3, 6]);
    expect(r.warnings).toEqual([{ code: "WEAK_SECRET", message: "Secret is shorter than 128 bits", index: 3 }]);
    expect(r.errors.map((e) => e.index)).toEqual([4]);
    expect(errorOf(await importOtpauthList("# nada\n\n"))).toEqual({ code: "INVALID_FORMAT", message: "No otpauth URIs found" });
  });
});

describe("Ente Auth", () => {
  const text = `${uri("Acme:ana")}\n${uri("Corp:c", OTHER)}\n`;

  it("reads a plain list, and an encrypted export with its password", async () => {
    expect((await importEnte(`\ufeff${text}`, { now: NOW })).items).toHaveLength(2);
    const file = written({ kind: "ente", password: "contraseña ente", text });
    const r = await importEnte(bytes(file), { password: "contraseña ente", now: NOW });
    expect(r.source).toBe("ente");
    expect(r.items.map((i) => i.issuer)).toEqual(["Acme", "Corp"]);
    expect(errorOf(await importEnte(bytes(file), { password: "contrasena ente" }))!.code).toBe("WRONG_PASSWORD");
    expect(errorOf(await importEnte(bytes(file)))!.code).toBe("PASSWORD_REQUIRED");
  });

  it.each([
    ["a stream without the final tag", { final: false }, {}, "WRONG_PASSWORD"],
    ["a memory limit above 1 GiB", {}, { kdfParams: { memLimit: 2 ** 31, opsLimit: 2, salt: "AAAAAAAAAAAAAAAAAAAAAA==" } }, "UNSUPPORTED_KDF"],
    ["a short salt", {}, { kdfParams: { memLimit: 8192, opsLimit: 2, salt: "AAAA" } }, "UNSUPPORTED_KDF"],
    ["more passes than any export asks for (days of work at 8 KiB)", {}, { kdfParams: { memLimit: 8192, opsLimit: 2 ** 31, salt: "AAAAAAAAAAAAAAAAAAAAAA==" } }, "UNSUPPORTED_KDF"],
    ["a short header", {}, { encryptionNonce: "AAAA" }, "INVALID_FORMAT"],
    ["version 2", {}, { version: 2 }, "UNSUPPORTED_VERSION"],
  ])("refuses %s", async (_name, request, edit, code) => {
    const file = { ...written({ kind: "ente", password: "p", text, ...request }), ...edit };
    expect(errorOf(await importEnte(bytes(file), { password: "p" }))!.code).toBe(code);
  });
});

describe("Bitwarden", () => {
  const items = [
    { name: "Acme", notes: "n", folderId: "f1", collectionIds: ["c1"], login: { username: "ana", totp: B32, uris: [{ uri: "https://www.acme.com/login" }, { uri: "https://user@sso.acme.com:8443/x" }, { uri: "localhost" }] } },
    { name: "Corp", login: { username: "bob", totp: `otpauth://totp/?secret=${OTHER}&issuer=` } },
    { name: "Sin 2FA", login: { username: "x" } },
    { name: "Roto", login: { totp: "no es base32!" } },
  ];
  const plain = { encrypted: false, folders: [{ id: "f1", name: "Trabajo / Equipo" }], collections: [{ id: "c1", name: "Compartido" }], items };

  it("reads the logins that have a TOTP field, with folders, collections and site domains", async () => {
    const r = await importBitwarden(JSON.stringify(plain), { now: NOW });
    expect(r.items.map((i) => [i.issuer, i.account, i.tags, i.domains])).toEqual([
      ["Acme", "ana", ["Compartido"], ["acme.com", "sso.acme.com"]],
      ["Corp", "bob", [], []],
    ]);
    expect(r.folderPaths).toEqual([["Trabajo", "Equipo"], null]);
    expect(r.errors.map((e) => [e.code, e.index])).toEqual([["INVALID_BASE32", 3]]);
  });

  it("reads a CSV with a quoted note over several lines and a bare secret named after the login", async () => {
    const csv = `folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\r\n` +
      `Bancos,,login,Mi Banco,"línea 1\nlínea ""2"", con coma",,0,"https://banco.es,https://app.banco.es",ana,pw,${B32}\r\n` +
      `,,login,Sin código,,,0,,,pw,\r\n,,,,,,,,,,\r\n`;
    const r = await importBitwarden(csv, { now: NOW });
    expect(r.items).toHaveLength(1);
    expect(r.items[0]).toMatchObject({ type: "totp", issuer: "Mi Banco", account: "ana", notes: 'línea 1\nlínea "2", con coma', domains: ["banco.es", "app.banco.es"] });
    expect(r.folderPaths).toEqual([["Bancos"]]);
    expect(errorOf(await importBitwarden("name,login_uri\nx,y\n"))!.message).toBe("Bitwarden CSV without login_totp column");
    // A row whose quote never closes is its own error; the row after it is still read.
    const stray = await importBitwarden(`name,login_username,login_totp\nRoto,"ana,${B32}\nBien,bea,${B32}\n`, { now: NOW });
    expect(stray.items.map((i) => i.issuer)).toEqual(["Bien"]);
    expect(stray.errors).toEqual([{ code: "INVALID_FORMAT", message: "Malformed CSV record", index: 0 }]);
  });

  it("gives only the guide for an export tied to the Bitwarden account", async () => {
    expect(errorOf(await importBitwarden(JSON.stringify({ encrypted: true, data: "2.a|b|c", items: [] }), { password: "x" }))).toEqual({
      code: "BITWARDEN_ACCOUNT_RESTRICTED",
      message: 'This Bitwarden export is restricted to your Bitwarden account. In Bitwarden choose Tools > Export vault, format ".json (Encrypted)", export type "Password protected", set a file password, and import that file.',
    });
  });

  it.each([
    ["PBKDF2", { kdfType: 0, kdfIterations: 5000 }],
    ["Argon2id with four lanes", { kdfType: 1, kdfIterations: 2, kdfMemory: 16, kdfParallelism: 4, salt: "sal de prueba" }],
  ])("opens a password-protected export keyed by %s", async (_name, kdf) => {
    const file = written({ kind: "bitwarden", password: "clave bw", export: plain, ...kdf });
    const r = await importBitwarden(JSON.stringify(file), { password: "clave bw", now: NOW });
    expect(r.items.map((i) => i.issuer)).toEqual(["Acme", "Corp"]);
    expect(errorOf(await importBitwarden(JSON.stringify(file), { password: "clave BW" }))).toEqual({ code: "WRONG_PASSWORD", message: "Wrong password" });
  });

  it.each([
    ["an edited data MAC", { tamperData: true }, {}, "MAC_MISMATCH"],
    ["too few PBKDF2 iterations", {}, { kdfIterations: 4999 }, "UNSUPPORTED_KDF"],
    ["an unknown kdfType", {}, { kdfType: 7 }, "UNSUPPORTED_KDF"],
    ["Argon2id memory above 1 GiB", {}, { kdfType: 1, kdfIterations: 3, kdfMemory: 2048, kdfParallelism: 1 }, "UNSUPPORTED_KDF"],
    ["an EncString of another type", {}, { data: "0.abc|def" }, "UNSUPPORTED_KDF"],
    ["a missing salt", {}, { salt: 5 }, "INVALID_FORMAT"],
  ])("refuses %s", async (_name, request, edit, code) => {
    const file = { ...written({ kind: "bitwarden", password: "p", export: plain, ...request }), ...edit };
    expect(errorOf(await importBitwarden(JSON.stringify(file), { password: "p" }))!.code).toBe(code);
  });
});

describe("Steam Desktop Authenticator", () => {
  const ma = (account: string, secret: string) => ({ shared_secret: secret, account_name: account, revocation_code: "R1" });
  const s1 = Buffer.from(SECRET).toString("base64");

  it("decrypts maFiles with the passkey and the manifest, Steam parameters always", async () => {
    const w = written({ kind: "sda", passkey: "llave", files: { "1.maFile": ma("gamer", s1), "2.maFile": ma("other", "") } }) as { files: Record<string, string>; manifest: unknown };
    const files = Object.entries(w.files).map(([fileName, content]) => ({ fileName, content: bytes(content) }));
    const manifest = bytes(w.manifest);
    const r = await importSteamDesktop(files, { manifest, password: "llave", now: NOW });
    expect(summary(r)).toEqual({
      items: [{ type: "steam", issuer: "Steam", account: "gamer", digits: 5, period: 30, algorithm: "SHA1" }],
      errors: [{ code: "MISSING_SECRET", message: "maFile without shared_secret", index: 1 }],
    });
    expect(r.items[0]!.secret).toEqual(SECRET);
    expect(errorOf(await importSteamDesktop(files, { manifest, password: "otra" }))).toEqual({ code: "WRONG_PASSWORD", message: "Wrong passkey" });
    expect(errorOf(await importSteamDesktop(files, { manifest }))!.code).toBe("PASSWORD_REQUIRED");
    expect(errorOf(await importSteamDesktop(files, { password: "llave" }))).toEqual({ code: "MISSING_MANIFEST", message: "This maFile is encrypted; select it together with manifest.json" });
    const renamed = files.map((f) => ({ ...f, fileName: `x${f.fileName}` }));
    expect((await importSteamDesktop(renamed, { manifest, password: "llave" })).items).toHaveLength(1);
    expect(errorOf(await importSteamDesktop(renamed.slice(0, 1), { manifest, password: "llave" }))!.code).toBe("MISSING_MANIFEST");
  });

  it("reads plain maFiles without a manifest", async () => {
    const r = await importSteamDesktop([{ fileName: "9.maFile", content: bytes(ma("plain", s1)) }], { now: NOW });
    expect(r.items.map((i) => i.account)).toEqual(["plain"]);
  });
});

describe("bad files", () => {
  type Importer = (b: Uint8Array, o: ImportOptions) => Promise<ImportResult>;
  const importers: [string, Importer][] = [
    ["aegis", importAegis],
    ["2fas", import2fas],
    ["otpauth-list", importOtpauthList],
    ["ente", importEnte],
    ["bitwarden", importBitwarden],
    ["steam", (b, o) => importSteamDesktop([{ fileName: "a.maFile", content: b }], o)],
  ];
  const truncated = bytes(written({ kind: "2fas", password: "p", services: [] })).slice(0, 40);
  const cases: [string, Uint8Array][] = [
    ["truncated JSON", truncated],
    ["invalid UTF-8", Uint8Array.of(0x7b, 0xff, 0xfe, 0x7d)],
    ["a JSON list", bytes([1, 2])],
    ["wrong member types", bytes({ version: 1, header: { slots: "x" }, db: 5, services: {}, schemaVersion: "1", encryptedData: 1, items: 3, encrypted: "yes" })],
    ["null", bytes("null")],
  ];

  it.each(importers)("%s gives a clear error and no items for every broken file", async (_source, run) => {
    for (const [, file] of cases) {
      const r = await run(file, { password: "p" });
      expect(r.items).toEqual([]);
      expect(r.errors.length).toBeGreaterThan(0);
      expect(r.errors[0]!.message).toMatch(/\w/);
    }
  });

  // A JSON object's own `toString` member shadows the prototype's, so String() of it throws.
  it.each([
    ["2fas", import2fas, '{"services":[],"groups":[],"schemaVersion":{"toString":false},"servicesEncrypted":"mvsb:87Ln:hqoZ"}', "UNSUPPORTED_VERSION", '2FAS schema version {"toString":false} is not supported'],
    ["aegis", importAegis, '{"version":{"valueOf":1,"toString":[]},"header":{},"db":{}}', "UNSUPPORTED_VERSION", 'Aegis vault version {"valueOf":1,"toString":[]} is not supported'],
    ["aegis db", importAegis, '{"version":1,"header":{},"db":{"version":{"toString":0},"entries":[]}}', "UNSUPPORTED_VERSION", 'Aegis database version {"toString":0} is not supported'],
    ["ente", importEnte, '{"version":{"toString":null},"encryptedData":""}', "UNSUPPORTED_VERSION", 'Ente export version {"toString":null} is not supported'],
    ["bitwarden", importBitwarden, '{"encrypted":true,"passwordProtected":true,"salt":"s","kdfType":{"toString":1},"encKeyValidation_DO_NOT_EDIT":"2.AAAA|AAAA|AAAA","data":"2.AAAA|AAAA|AAAA"}', "UNSUPPORTED_KDF", 'Bitwarden: unsupported kdfType {"toString":1}'],
    ["a long version", import2fas, `{"services":[],"schemaVersion":"${"9".repeat(5000)}"}`, "UNSUPPORTED_VERSION", `2FAS schema version ${"9".repeat(40)}… is not supported`],
  ] as [string, Importer, string, string, string][])("%s: a version field of any JSON value is named in its error", async (_name, run, text, code, message) => {
    expect(errorOf(await run(bytes(text), { password: "p" }))).toEqual({ code, message });
  });

  it("reads 200 MB of garbage into an error without holding the page", async () => {
    const garbage = new Uint8Array(200 * 1024 * 1024).fill(0xa7);
    garbage[0] = 0x7b;
    for (const [, run] of importers) {
      const started = Date.now();
      const r = await run(garbage, { password: "p" });
      expect(r).toMatchObject({ items: [], errors: [{ code: "CORRUPT_PAYLOAD", message: "Invalid UTF-8" }] });
      expect(Date.now() - started).toBeLessThan(3000);
    }
  });
});

describe("previewCodesImport", () => {
  it("drops codes already present or repeated, and marks same-named different codes", async () => {
    const r = await importOtpauthList(
      [uri("Acme:ana"), uri("Acme:ana"), uri("ACME:Ana ", OTHER), uri("Corp:c", encodeBase32(Uint8Array.from({ length: 20 }, () => 5))), uri("Old:o", encodeBase32(Uint8Array.from({ length: 20 }, () => 9))), `${uri("Ocho:o")}&digits=8`].join("\n"),
      { now: NOW },
    );
    const existing = [newOtpItem({ issuer: "Old", account: "o", secret: Uint8Array.from({ length: 20 }, () => 9) }, NOW), newOtpItem({ issuer: "corp", account: "C", secret: Uint8Array.from({ length: 20 }, () => 6) }, NOW)];
    const p = previewCodesImport(r, existing, "v-personal");
    expect(p.skippedDuplicates).toBe(2);
    expect(p.targetVaultId).toBe("v-personal");
    expect(p.entries.map((e) => [e.item.issuer, e.status, e.selected, e.warnings.map((w) => [w.code, w.index])])).toEqual([
      ["Acme", "new", true, []],
      ["ACME", "possible-duplicate", true, [["POSSIBLE_DUPLICATE", 2]]],
      ["Corp", "possible-duplicate", true, [["POSSIBLE_DUPLICATE", 3]]],
      // The same secret with other digits is another code.
      ["Ocho", "new", true, []],
    ]);
  });

  it("keeps each entry's own folder path and warnings when earlier entries failed", async () => {
    const weak = encodeBase32(Uint8Array.from({ length: 10 }, (_, i) => i + 1));
    const db = { version: 3, entries: [{ type: "x", info: {} }, { type: "totp", group: "G", info: { secret: weak } }] };
    const p = previewCodesImport(await importAegis(bytes({ version: 1, header: { slots: null }, db }), { now: NOW }), [], "v");
    expect(p.entries).toHaveLength(1);
    expect(p.entries[0]!.folderPath).toEqual(["G"]);
    expect(p.entries[0]!.warnings.map((w) => [w.code, w.index])).toEqual([["WEAK_SECRET", 1]]);
    expect(p.errors.map((e) => e.index)).toEqual([0]);
  });
});
