import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto } from "../crypto";
import { encodeBase32 } from "./base32";
import { defaultExportCipher, exportEncrypted, importExportFile, type ExportCipher, type ExportFolder } from "./export_file";
import { exportPlain, exportableVaults } from "./export_plain";
import { importOtpauthList } from "./importers";
import { newOtpItem, type OtpItem } from "./otp_item";
import { decodeBase64, encodeBase64, encodeUtf8 } from "./text_encodings";

const SCRIPT = fileURLToPath(new URL("./testdata/foreign_exports.py", import.meta.url));
const python = (request: Record<string, unknown>): Record<string, unknown> =>
  JSON.parse(execFileSync("/usr/bin/python3", [SCRIPT], { input: JSON.stringify(request) }).toString()) as Record<string, unknown>;
const text = (b: Uint8Array) => new TextDecoder().decode(b);
const NOW = Date.UTC(2026, 2, 4, 23, 59, 58, 7);
const secret = (seed: number) => Uint8Array.from({ length: 20 }, (_, i) => (i * 13 + seed) & 255);

const items: OtpItem[] = [
  newOtpItem({ issuer: "Acme", account: "ana", secret: secret(1), tags: ["t"], folderId: "f-child" }, NOW),
  newOtpItem({ issuer: "Root", account: "r", secret: secret(2), type: "hotp", counter: 4 }, NOW),
  newOtpItem({ issuer: "Gone", account: "g", secret: secret(3), folderId: "f-missing" }, NOW),
];
const folders: ExportFolder[] = [
  { folderId: "f-child", name: "Equipo", parentId: "f-top", color: "blue", icon: "briefcase", sortKey: "b" },
  { folderId: "f-top", name: "Trabajo", parentId: null, color: null, icon: null, sortKey: "a" },
  { folderId: "f-empty", name: "Vacía", parentId: null, color: "red", icon: null, sortKey: "c" },
];

/** The real sealing with a fast stand-in for Argon2id, for cases that are not about the key. */
const quick: ExportCipher = {
  ...defaultExportCipher,
  deriveKey: async (password, salt) => Uint8Array.from({ length: 32 }, (_, i) => (password.charCodeAt(i % password.length) ^ salt[i % 16]!) & 255),
};

beforeAll(initCrypto);

const summary = (list: OtpItem[]) => list.map((i) => [i.type, i.issuer, i.account, encodeBase32(i.secret), i.counter, i.tags]);

describe("the encrypted export", () => {
  it("writes a file our reader and a script written from the format both open, schema 2 with folders", async () => {
    const file = await exportEncrypted(items, "contraseña larga", { folders, now: NOW });
    expect(file.fileName).toBe("morvalen-2026-03-04.tavimoro");
    expect(file.mimeType).toBe("application/json");
    const outside = python({ kind: "open-tavimoro", file: text(file.bytes), password: "contraseña larga" }) as {
      plain: { schema: number; folders: unknown[]; items: Record<string, unknown>[] };
      saltBytes: number;
      idBytes: number;
    };
    expect([outside.saltBytes, outside.idBytes]).toEqual([16, 16]);
    expect(outside.plain.schema).toBe(2);
    expect(outside.plain.folders).toEqual(folders);
    expect(outside.plain.items.map((i) => [i.issuer, i.folderId, i.folderPath])).toEqual([
      ["Acme", "f-child", ["Trabajo", "Equipo"]],
      ["Root", null, []],
      ["Gone", null, []],
    ]);
    expect(outside.plain.items[0]!.secret).toBe(encodeBase32(secret(1)));

    const back = await importExportFile(file.bytes, { password: "contraseña larga", now: NOW });
    expect(back.source).toBe("tavimoro");
    expect(back.errors).toEqual([]);
    expect(summary(back.items)).toEqual(summary(items));
    expect(back.items.every((i) => i.folderId === undefined)).toBe(true);
    expect(back.folderPaths).toEqual([["Trabajo", "Equipo"], null, null]);
    expect(back.folderDefs).toEqual([
      { path: ["Trabajo"], color: null, icon: null },
      { path: ["Trabajo", "Equipo"], color: "blue", icon: "briefcase" },
      { path: ["Vacía"], color: "red", icon: null },
    ]);
  });

  it("writes schema 1 without folders, and reads a password typed in another Unicode form", async () => {
    const file = await exportEncrypted(items, "cafe\u0301 con leche", { now: NOW });
    const outside = python({ kind: "open-tavimoro", file: text(file.bytes), password: "café con leche" }) as { plain: { schema: number; items: Record<string, unknown>[] } };
    expect(outside.plain.schema).toBe(1);
    expect(outside.plain.items.some((i) => "folderId" in i)).toBe(false);
    const back = await importExportFile(file.bytes, { password: "café con leche" });
    expect(summary(back.items)).toEqual(summary(items));
    expect(back.folderPaths).toBeUndefined();
  });

  it("imports a file written by the script, taking a missing folder's path from the item", async () => {
    const plain = {
      schema: 2,
      folders: [{ folderId: "a", name: "Casa", parentId: null, color: 7, icon: "home", sortKey: "m" }],
      items: [
        { schema: 1, type: "totp", issuer: "X", account: "x", secret: encodeBase32(secret(4)), algorithm: "SHA1", digits: 6, period: 30, counter: 0, folderId: "a", folderPath: ["Otra"] },
        { schema: 1, type: "totp", issuer: "Y", account: "y", secret: encodeBase32(secret(5)), algorithm: "SHA1", digits: 6, period: 30, counter: 0, folderId: "zz", folderPath: ["Lejos", 3, "Cerca"] },
        { schema: 1, type: "nope", secret: encodeBase32(secret(6)) },
      ],
    };
    const file = python({ kind: "tavimoro", password: "del script 123", plain });
    const r = await importExportFile(encodeUtf8(JSON.stringify(file)), { password: "del script 123", now: NOW });
    expect(r.items.map((i) => i.issuer)).toEqual(["X", "Y"]);
    expect(r.folderPaths).toEqual([["Casa"], ["Lejos", "Cerca"]]);
    expect(r.folderDefs).toEqual([{ path: ["Casa"], color: null, icon: "home" }]);
    expect(r.errors).toEqual([{ code: "UNSUPPORTED_TYPE", message: "Unsupported OTP type", index: 2 }]);
  });

  it("fails as TAMPERED with a wrong password, an edited createdAt or exportId, or an edited blob", async () => {
    const file = JSON.parse(text((await exportEncrypted(items, "la buena clave", { now: NOW })).bytes)) as Record<string, unknown>;
    const blob = decodeBase64(file.blob as string);
    const flipped = blob.slice();
    flipped[40]! ^= 1;
    const tampered = { code: "TAMPERED", message: "Authentication failed: wrong password or modified file" };
    for (const [edit, password] of [
      [{}, "la mala clave"],
      [{ createdAt: "2026-03-05T23:59:58.007Z" }, "la buena clave"],
      [{ exportId: "AAAAAAAAAAAAAAAAAAAAAA" }, "la buena clave"],
      [{ blob: encodeBase64(flipped, true) }, "la buena clave"],
    ] as const) {
      const r = await importExportFile(encodeUtf8(JSON.stringify({ ...file, ...edit })), { password });
      expect(r).toEqual({ source: "tavimoro", items: [], warnings: [], errors: [tampered] });
    }
  });

  it.each([
    ["a wrong purpose byte", { purpose: 1 }, {}, "TAMPERED", "Blob purpose is not export"],
    ["a newer format byte", { formatByte: 2 }, {}, "UNSUPPORTED_VERSION", "Unsupported export blob version"],
    ["a password export", { plain: { schema: 3, items: [] } }, {}, "UNSUPPORTED_VERSION", "This is a Contraseñas export: import it from Contraseñas"],
    ["an unknown schema", { plain: { schema: 9, items: [] } }, {}, "INVALID_FORMAT", "Malformed .tavimoro plaintext"],
    ["items that are not a list", { plain: { schema: 1, items: {} } }, {}, "INVALID_FORMAT", "Malformed .tavimoro plaintext"],
    ["a truncated blob", {}, { blob: "AQEEAAAAAA" }, "TAMPERED", "Export blob is truncated"],
    ["an unknown kdfVersion", {}, { kdf: { kdfVersion: 2, salt: "AAAAAAAAAAAAAAAAAAAAAA" } }, "UNSUPPORTED_KDF", "Unknown export kdfVersion 2"],
    ["a short salt", {}, { kdf: { kdfVersion: 1, salt: "AAAA" } }, "INVALID_FORMAT", "Invalid export salt"],
    ["a text kdfVersion", {}, { kdf: { kdfVersion: "1" } }, "INVALID_FORMAT", "Malformed .tavimoro export"],
    ["another format", {}, { format: "aegis" }, "INVALID_FORMAT", "Not a .tavimoro export"],
    ["version 2", {}, { version: 2 }, "UNSUPPORTED_VERSION", ".tavimoro version 2 is not supported"],
    ["a version object with its own toString", {}, { version: { toString: false } }, "UNSUPPORTED_VERSION", '.tavimoro version {"toString":false} is not supported'],
  ])("refuses %s", async (_name, request, edit, code, message) => {
    const file = { ...python({ kind: "tavimoro", password: "una clave larga", plain: { schema: 1, items: [] }, ...request }), ...edit };
    const r = await importExportFile(encodeUtf8(JSON.stringify(file)), { password: "una clave larga" });
    expect(r.errors).toEqual([{ code, message }]);
    expect(r.items).toEqual([]);
  });

  it("asks for the password on both sides, and refuses an oversized context field", async () => {
    await expect(exportEncrypted(items, "")).rejects.toMatchObject({ code: "PASSWORD_REQUIRED", message: "An export password is required" });
    const file = await exportEncrypted([], "clave larga 1", { now: NOW, cipher: quick });
    expect((await importExportFile(file.bytes)).errors).toEqual([{ code: "PASSWORD_REQUIRED", message: "Enter the export password" }]);
    const long = { ...JSON.parse(text(file.bytes)), exportId: "x".repeat(70000) } as Record<string, unknown>;
    expect((await importExportFile(encodeUtf8(JSON.stringify(long)), { password: "clave larga 1", cipher: quick })).errors).toEqual([{ code: "INVALID_FORMAT", message: "AAD field too long" }]);
    expect((await importExportFile(file.bytes, { password: "clave larga 1", cipher: quick })).errors).toEqual([]);
  });
});

describe("the plain export", () => {
  const yes = { warningAccepted: true, reauthenticate: async () => true, now: NOW };

  it("writes one URI per line that the list importer reads back, and an empty file for no codes", async () => {
    const file = await exportPlain(items, yes);
    expect(file.fileName).toBe("morvalen-otpauth-2026-03-04.txt");
    expect(file.mimeType).toBe("text/plain");
    const t = text(file.bytes);
    expect(t.endsWith("\n")).toBe(true);
    expect(t.split("\n")).toHaveLength(4);
    expect(summary((await importOtpauthList(file.bytes)).items).map((s) => s.slice(0, 5))).toEqual(summary(items).map((s) => s.slice(0, 5)));
    expect((await exportPlain([], yes)).bytes).toEqual(new Uint8Array(0));
  });

  it("groups by folder: the root first, then each path with its header line, sorted", async () => {
    const paths = new Map<OtpItem, string[]>([[items[0]!, ["Trabajo", "Equi\npo"]], [items[2]!, ["Casa"]]]);
    const file = await exportPlain([...items, items[0]!], { ...yes, groupByFolder: true, folderPathOf: (i) => paths.get(i) ?? [] });
    const lines = text(file.bytes).split("\n").map((l) => (l.startsWith("otpauth") ? decodeURIComponent(l.split("?")[0]!) : l));
    expect(lines).toEqual([
      "otpauth://hotp/Root:r",
      "# Casa",
      "otpauth://totp/Gone:g",
      "# Trabajo / Equi po",
      "otpauth://totp/Acme:ana",
      "otpauth://totp/Acme:ana",
      "",
    ]);
  });

  it("needs the accepted warning and a right master password", async () => {
    await expect(exportPlain(items, { ...yes, warningAccepted: false })).rejects.toMatchObject({ code: "WARNING_NOT_ACCEPTED" });
    for (const reauthenticate of [async () => false, async () => Promise.reject(new Error("offline"))]) {
      await expect(exportPlain(items, { ...yes, reauthenticate })).rejects.toMatchObject({ code: "REAUTH_FAILED", message: "Master password is incorrect" });
    }
  });

  it("offers personal and family vaults the user may read in full, never team vaults", () => {
    const vaults = [
      { vaultId: "p", type: "personal", role: "owner", blocked: false },
      { vaultId: "f", type: "family", role: "member", blocked: false },
      { vaultId: "fv", type: "family", role: "viewer", blocked: false },
      { vaultId: "fb", type: "family", role: "owner", blocked: true },
      { vaultId: "t", type: "team", role: "owner", blocked: false },
    ];
    expect(exportableVaults(vaults).map((v) => v.vaultId)).toEqual(["p", "f"]);
  });
});
