// Every reader of outside input, as a property: whatever the input, the reader gives a value or one of the
// client's own typed errors, never another exception, and a value in proportion to what it read. The test
// command runs each briefly; bench/web/fuzz_front.sh runs them for as long as it is asked to.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import fc from "fast-check";

import { ApiClient } from "../api/api_client";
import { ApiError, parseErrorResponse, SdkError } from "../api/errors";
import { CryptoError } from "../crypto/errors";
import { decodeBlobHeader } from "../crypto/blob_header";
import { parseMembershipManifest } from "../crypto/manifest";
import { parseItemSignature } from "../crypto/item_signature";
import { parseSecretKey, formatSecretKey } from "../crypto/secret_key";
import { OtpError } from "../codes/otp_error";
import { parseOtpauthUri } from "../codes/otpauth_uri";
import { decodeMigrationPayload, encodeMigrationPayload } from "../codes/migration";
import { readProtoFields } from "../codes/protobuf";
import { newOtpItem } from "../codes/otp_item";
import { decodeOtpRecord } from "../codes/otp_record";
import { FolderError, parseFolder } from "../codes/folder";
import { parsePreferences } from "../codes/preferences";
import { readNameRecord } from "../codes/vault_name";
import { importExportFile } from "../codes/export_file";
import { importAegis, import2fas, importBitwarden, importEnte, importOtpauthList, importSteamDesktop, type KdfRunner } from "../codes/importers";
import { LoginValidationError, parseLoginRecord } from "../passwords/login_record";
import { parseSpaceDescription } from "../passwords/space_meta";
import { parseRange } from "../passwords/breach";
import { parseSpaceKit } from "../passwords/space_migration";
import { formatKitCode, parseKitCode } from "../recovery/kit";
import { readCsv, writeCsv } from "../transfer/csv";
import { parseEnvFile } from "../transfer/env_file";
import { readPasswordCsv } from "../transfer/password_csv";
import { listZip, readZipEntry } from "../transfer/zip";
import { readOnePux, readOnePuxFile } from "../transfer/onepux";
import { pythonZips, sampleOnePux } from "../transfer/fixtures/onepux_archive";

/** The client's own failures; anything else escaping a reader is a finding. */
const TYPED = [OtpError, SdkError, CryptoError, ApiError, FolderError, LoginValidationError] as const;
export const isTyped = (e: unknown): boolean => TYPED.some((t) => e instanceof t);

/** What a reader gave back, counted roughly: characters, bytes, members and entries. */
export function sizeOf(value: unknown): number {
  let total = 0;
  const seen = new Set<object>();
  const stack: unknown[] = [value];
  while (stack.length > 0 && total < 1e9) {
    const v = stack.pop();
    if (typeof v === "string") total += v.length;
    else if (typeof v === "bigint") total += 8;
    else if (v instanceof Uint8Array) total += v.byteLength;
    else if (v !== null && typeof v === "object" && !seen.has(v)) {
      seen.add(v);
      if (v instanceof Map) for (const [k, x] of v) stack.push(k, x);
      else if (v instanceof Set) for (const x of v) stack.push(x);
      else
        for (const [k, x] of Object.entries(v)) {
          total += k.length + 1;
          stack.push(x);
        }
      total += 1;
    } else total += 1;
  }
  return total;
}

export interface Target<T> {
  name: string;
  input: fc.Arbitrary<T>;
  /** The input's own size, which the value is held to. */
  size: (input: T) => number;
  read: (input: T) => unknown;
  /** Further checks of a value (a thrown error is a finding). */
  check?: (input: T, value: unknown) => void;
  /** How many times the input a value may be, on top of a fixed allowance (a decompressor's reach). */
  factor?: number;
}

const target = <T>(t: Target<T>): Target<unknown> => t as Target<unknown>;
const enc = new TextEncoder();
const bytesOf = (s: string) => enc.encode(s);
const NOW = Date.UTC(2026, 11, 18);

// ---- inputs ----

/** Text drawn mostly from the characters a format's grammar turns on. */
const textOf = (chars: readonly string[], maxLength = 300) =>
  fc.oneof({ weight: 4, arbitrary: fc.string({ unit: fc.constantFrom(...chars), maxLength }) }, { weight: 1, arbitrary: fc.string({ unit: "binary", maxLength }) });

/** A valid sample changed in a few places: bytes set, removed, inserted, or the tail cut. */
function mutated(sample: Uint8Array): fc.Arbitrary<Uint8Array> {
  const edit = fc.record({ at: fc.nat(), op: fc.constantFrom("set", "del", "ins", "cut", "copy"), byte: fc.integer({ min: 0, max: 255 }), len: fc.integer({ min: 1, max: 64 }) });
  return fc.array(edit, { minLength: 1, maxLength: 6 }).map((edits) => {
    let b = Uint8Array.from(sample);
    for (const e of edits) {
      const at = b.length === 0 ? 0 : e.at % b.length;
      if (e.op === "set" && b.length > 0) b[at] = e.byte;
      else if (e.op === "del") b = Uint8Array.from([...b.subarray(0, at), ...b.subarray(at + e.len)]);
      else if (e.op === "ins") b = Uint8Array.from([...b.subarray(0, at), ...new Uint8Array(e.len).fill(e.byte), ...b.subarray(at)]);
      else if (e.op === "cut") b = b.subarray(0, at);
      else if (e.op === "copy") b = Uint8Array.from([...b, ...b.subarray(at, at + e.len * 16)]);
    }
    return b;
  });
}

/** A JSON sample with a few of its members or elements replaced by any JSON value. */
function jsonMutated(sample: unknown): fc.Arbitrary<unknown> {
  const paths: (string | number)[][] = [];
  const walk = (v: unknown, path: (string | number)[]) => {
    paths.push(path);
    if (Array.isArray(v)) v.forEach((x, i) => walk(x, [...path, i]));
    else if (v !== null && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(x, [...path, k]);
  };
  walk(sample, []);
  const odd = fc.oneof(fc.jsonValue({ maxDepth: 2 }), fc.constantFrom(-1, 0, 2 ** 31, 2 ** 53, 1e308, -0, "", "0", "AAAA", null, [], {}));
  return fc.array(fc.tuple(fc.nat(), odd), { minLength: 1, maxLength: 4 }).map((edits) => {
    const copy = JSON.parse(JSON.stringify(sample)) as unknown;
    for (const [n, drawn] of edits) {
      // A fresh copy each time: one value set twice, once inside itself, would make a cycle no file can hold.
      const value = JSON.parse(JSON.stringify(drawn) ?? "null") as unknown;
      const path = paths[n % paths.length]!;
      if (path.length === 0) return value;
      let at = copy as Record<string | number, unknown>;
      for (const k of path.slice(0, -1)) at = (at?.[k] ?? {}) as Record<string | number, unknown>;
      if (at && typeof at === "object") at[path.at(-1)!] = value;
    }
    return copy;
  });
}

/** Sample files of the other apps, written by the script from their formats. */
const SCRIPT = fileURLToPath(new URL("../codes/testdata/foreign_exports.py", import.meta.url));
const written = (request: Record<string, unknown>): unknown => JSON.parse(execFileSync("/usr/bin/python3", [SCRIPT], { input: JSON.stringify(request) }).toString());
const B32 = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
const aegisDb = {
  version: 3,
  groups: [{ uuid: "g1", name: "Trabajo" }],
  entries: [
    { type: "totp", name: "ana@x.org", issuer: "Acme", groups: ["g1"], info: { secret: B32, algo: "SHA256", digits: 8, period: 60 } },
    { type: "hotp", name: "h", issuer: "Corp", info: { secret: B32, algo: "SHA1", counter: 5 } },
    { type: "steam", name: "gamer", issuer: "Steam", info: { secret: B32 } },
  ],
};
const twofasServices = [{ name: "Acme", secret: B32, otp: { account: "ana", digits: 6, period: 30, algorithm: "SHA1", tokenType: "TOTP" }, groupId: "G" }];
const bitwardenPlain = {
  encrypted: false,
  folders: [{ id: "f1", name: "Bancos" }],
  items: [{ type: 1, name: "Acme", folderId: "f1", login: { username: "ana", totp: `otpauth://totp/Acme:ana?secret=${B32}&issuer=Acme` } }, { type: 1, name: "Bare", login: { totp: B32 } }],
};

export interface Samples {
  aegisPlain: unknown;
  aegisSealed: unknown;
  twofasPlain: unknown;
  twofasSealed: unknown;
  entePlain: string;
  enteSealed: unknown;
  bitwardenPlain: unknown;
  bitwardenSealed: unknown;
  sda: { files: Record<string, string>; manifest: unknown };
  maFile: unknown;
  ownExport: unknown;
  onePux: Uint8Array;
}

let samples: Samples | null = null;
/** Written once per run: the script takes a moment per file. */
export function loadSamples(): Samples {
  if (samples) return samples;
  const list = [`otpauth://totp/Acme:ana?secret=${B32}&issuer=Acme`, `otpauth://hotp/Corp:h?secret=${B32}&counter=3`].join("\n");
  samples = {
    aegisPlain: written({ kind: "aegis", db: aegisDb }),
    aegisSealed: written({ kind: "aegis", db: aegisDb, passwords: ["x"], n: 1024 }),
    twofasPlain: { services: twofasServices, groups: [{ id: "G", name: "Personal" }], schemaVersion: 4 },
    twofasSealed: written({ kind: "2fas", password: "x", services: twofasServices }),
    entePlain: list,
    enteSealed: written({ kind: "ente", password: "x", text: list, opsLimit: 1, memLimit: 8192 }),
    bitwardenPlain,
    bitwardenSealed: written({ kind: "bitwarden", password: "x", export: bitwardenPlain, kdfType: 0, kdfIterations: 5000 }),
    sda: written({
      kind: "sda",
      passkey: "x",
      files: { "1.maFile": { shared_secret: "AAECAwQFBgcICQoLDA0ODxAREhM=", account_name: "gamer", Session: { SteamID: 1 } } },
    }) as Samples["sda"],
    maFile: { shared_secret: "AAECAwQFBgcICQoLDA0ODxAREhM=", identity_secret: "AAEC", account_name: "gamer", Session: { SteamID: 1 } },
    ownExport: written({ kind: "tavimoro", password: "x", plain: { schema: 2, folders: [{ id: "f", name: "Bancos", parentId: null }], items: [] } }),
    onePux: pythonZips([sampleOnePux()])[0]!,
  };
  return samples;
}

/**
 * Stands in for the slow derivations: no real work, but the work a file asks for is held to what a real
 * export of its app needs many times over, so that no file can keep the page deriving for hours.
 */
export const boundedKdf: KdfRunner = {
  async scrypt(_pw, _salt, p) {
    if (128 * p.r * (p.N + p.p + 2) > p.maxmem) throw new OtpError("UNSUPPORTED_KDF", "scrypt memory over its bound");
    if (128 * p.N * p.r * p.p > 2 ** 36) throw new Error(`scrypt work N=${p.N} r=${p.r} p=${p.p} has no bound`);
    return new Uint8Array(p.dkLen);
  },
  async pbkdf2(_h, _pw, _salt, iterations, dkLen) {
    if (iterations > 10_000_000) throw new Error(`PBKDF2 of ${iterations} iterations has no bound`);
    return new Uint8Array(dkLen);
  },
  async argon2id(_pw, _salt, p) {
    if (p.memoryBytes > 2 ** 30) throw new Error(`Argon2id memory ${p.memoryBytes} has no bound`);
    if (p.iterations * p.memoryBytes > 2 ** 37) throw new Error(`Argon2id work t=${p.iterations} m=${p.memoryBytes} has no bound`);
    return new Uint8Array(p.dkLen);
  },
};

/** An import result whose errors are the typed ones: a code and a message each. */
function importResultCheck(_input: unknown, value: unknown): void {
  const r = value as { items: unknown[]; errors: { code: unknown; message: unknown }[] };
  if (!Array.isArray(r.items) || !Array.isArray(r.errors)) throw new Error("not an import result");
  for (const e of r.errors) if (typeof e.code !== "string" || typeof e.message !== "string") throw new Error(`an error without its code: ${JSON.stringify(e)}`);
}

const jsonBytes = (v: unknown) => bytesOf(typeof v === "string" ? v : JSON.stringify(v) ?? "null");
/** A file as any of: bytes, a mutated sample, or the sample's JSON with members replaced. */
const fileFrom = (sample: unknown) => fc.oneof(fc.uint8Array({ maxLength: 600 }), mutated(jsonBytes(sample)), jsonMutated(sample).map(jsonBytes));
const withPassword = (a: fc.Arbitrary<Uint8Array>) => fc.tuple(a, fc.constantFrom(undefined, "x", "otra"));

type FileIn = [Uint8Array, string | undefined];
const importTarget = (name: string, files: () => fc.Arbitrary<Uint8Array>, run: (bytes: Uint8Array, password: string | undefined) => Promise<unknown>) =>
  target<FileIn>({
    name,
    get input() {
      return withPassword(files());
    },
    size: ([b]) => b.length,
    read: ([b, password]) => run(b, password),
    check: importResultCheck,
  });

/** A fetch answering with this status, headers and body. */
function answering(status: number, headers: Record<string, string>, body: string): typeof fetch {
  return (async () => new Response(status === 204 || status === 304 ? null : body, { status, headers })) as unknown as typeof fetch;
}
const apiClient = (f: typeof fetch) =>
  new ApiClient({
    baseUrl: "https://service.invalid",
    clientKind: "desktop",
    fetch: f,
    tokenStore: { get: async () => ({ accessToken: "a", refreshToken: "r", accessExpiresAt: Date.now() + 3_600_000, scope: "full", userId: "u" }), set: async () => undefined },
  } as unknown as ConstructorParameters<typeof ApiClient>[0]);

// ---- the targets ----

const CSV_CHARS = ['"', '"', ",", ",", "\n", "\r", "a", "b", " ", "é", "\uFEFF"];
const ENV_CHARS = ["=", '"', "'", "#", "\n", "\r", "\\", " ", "A", "_", "1", "e", "x", "p", "o", "r", "t", "$", "{", "}"];
const URI_CHARS = ["otpauth://", "totp/", "hotp/", "steam/", "?", "&", "=", "%", "%2", "%C3", "secret=", B32, "issuer=", "digits=", "period=", "counter=", "algorithm=", "SHA1", "9", "0", ":", "/", "@", "+", "#"];
const KIT_CHARS = ["-", " ", "0", "1", "O", "I", "L", "Z", "A", "7", "Q", "U", "*", "~", "$", "=", "p", "P"];

export function targets(): Target<unknown>[] {
  const s = loadSamples();
  const zipRead = (bytes: Uint8Array) => {
    const entries = listZip(bytes);
    return entries.map((e) => readZipEntry(bytes, e, 1 << 20).length);
  };
  return [
    target<string>({
      name: "CSV reader",
      input: textOf(CSV_CHARS),
      size: (t) => t.length,
      read: (t) => readCsv(t),
      check: (t, v) => {
        const r = v as ReturnType<typeof readCsv>;
        const lines = [...r.records.map((x) => x.line), ...r.invalid.map((x) => x.line)];
        if (new Set(lines).size !== lines.length) throw new Error("two records start on one line");
        if (r.records.reduce((n, x) => n + x.cells.reduce((m, c) => m + c.length, 0), 0) > t.length) throw new Error("more text out than in");
        // A broken quote costs its own record, never the ones after it.
        const after = readCsv(`${t}\nzz,yy\n`).records.at(-1);
        if (JSON.stringify(after?.cells) !== '["zz","yy"]') throw new Error(`a clean last record read as ${JSON.stringify(after?.cells)}`);
      },
    }),
    target<string[][]>({
      name: "CSV written and read back",
      input: fc.array(fc.array(textOf(CSV_CHARS, 20), { minLength: 1, maxLength: 5 }), { maxLength: 6 }),
      size: (rows) => rows.flat().join("").length,
      read: (rows) => readCsv(writeCsv(rows)),
      check: (rows, v) => {
        const back = (v as ReturnType<typeof readCsv>).records.map((x) => x.cells);
        const kept = rows.filter((r) => !(r.length === 1 && r[0] === ""));
        if (JSON.stringify(back) !== JSON.stringify(kept)) throw new Error(`read back ${JSON.stringify(back)}`);
      },
    }),
    target<string>({
      name: "password CSV",
      input: fc.tuple(fc.constantFrom("name,url,username,password\n", "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n", "url,username,password,totp,extra,name,grouping,fav\n", ""), textOf(CSV_CHARS)).map(([h, t]) => h + t),
      size: (t) => t.length,
      read: (t) => readPasswordCsv(t),
    }),
    target<string>({
      name: ".env reader",
      input: textOf(ENV_CHARS),
      size: (t) => t.length,
      read: (t) => parseEnvFile(t),
      check: (t) => {
        // An unclosed quote costs its own variable, never the lines after it.
        const last = parseEnvFile(`${t}\nZZ_LAST=1\n`).entries.find((e) => e.name === "ZZ_LAST");
        if (last?.value !== "1") throw new Error(`a clean last line read as ${JSON.stringify(last)}`);
      },
    }),
    target<Uint8Array>({ name: "ZIP reader", input: fc.oneof(fc.uint8Array({ maxLength: 600 }), mutated(s.onePux)), size: (b) => b.length, read: zipRead, factor: 64 }),
    target<Uint8Array>({
      name: ".1pux reader",
      input: mutated(s.onePux),
      size: (b) => b.length,
      read: (b) => {
        const r = readOnePux(b, { attachments: true });
        const entries = listZip(b);
        for (const row of r.rows) for (const a of row.attachments ?? []) readOnePuxFile(b, entries, a.entry);
        return r;
      },
      factor: 64,
    }),
    target<string>({ name: "otpauth:// URI", input: textOf(URI_CHARS, 40), size: (t) => t.length, read: (t) => parseOtpauthUri(t, NOW) }),
    target<Uint8Array>({
      name: "migration payload",
      input: fc.oneof(fc.uint8Array({ maxLength: 300 }), mutated(migrationSample())),
      size: (b) => b.length,
      read: (b) => decodeMigrationPayload(`otpauth-migration://offline?data=${encodeURIComponent(Buffer.from(b).toString("base64"))}`, NOW),
    }),
    target<Uint8Array>({ name: "protobuf fields", input: fc.oneof(fc.uint8Array({ maxLength: 300 }), mutated(migrationSample())), size: (b) => b.length, read: (b) => readProtoFields(b) }),
    importTarget("Aegis file", () => fc.oneof(fileFrom(s.aegisPlain), fileFrom(s.aegisSealed)), (b, password) => importAegis(b, { password, kdf: boundedKdf, now: NOW })),
    importTarget("2FAS file", () => fc.oneof(fileFrom(s.twofasPlain), fileFrom(s.twofasSealed)), (b, password) => import2fas(b, { password, kdf: boundedKdf, now: NOW })),
    importTarget("Ente file", () => fc.oneof(fileFrom(s.entePlain), fileFrom(s.enteSealed)), (b, password) => importEnte(b, { password, kdf: boundedKdf, now: NOW })),
    importTarget("Bitwarden file", () => fc.oneof(fileFrom(s.bitwardenPlain), fileFrom(s.bitwardenSealed), textOf(CSV_CHARS).map((t) => bytesOf(`folder,favorite,type,name,login_totp\n${t}`))), (b, password) =>
      importBitwarden(b, { password, kdf: boundedKdf, now: NOW }),
    ),
    importTarget("otpauth list file", () => fc.oneof(fc.uint8Array({ maxLength: 400 }), textOf(URI_CHARS).map(bytesOf)), (b, password) => importOtpauthList(b, { password, now: NOW })),
    importTarget(
      "Steam Desktop Authenticator files",
      () => fc.oneof(fileFrom(s.maFile), mutated(bytesOf(s.sda.files["1.maFile"]!))),
      (b, password) => importSteamDesktop([{ fileName: "1.maFile", content: b }], { password, kdf: boundedKdf, now: NOW, manifest: jsonBytes(s.sda.manifest) }),
    ),
    importTarget(
      "Steam Desktop Authenticator manifest",
      () => fileFrom(s.sda.manifest),
      (b, password) => importSteamDesktop([{ fileName: "1.maFile", content: bytesOf(s.sda.files["1.maFile"]!) }], { password, kdf: boundedKdf, now: NOW, manifest: b }),
    ),
    importTarget("own export file", () => fileFrom(s.ownExport), (b, password) => importExportFile(b, { password, now: NOW })),
    target<string>({
      name: "kit code text",
      input: fc.oneof(textOf(KIT_CHARS, 40), fc.uint8Array({ minLength: 16, maxLength: 16 }).chain((b) => mutated(bytesOf(formatKitCode(b))).map((m) => Buffer.from(m).toString("latin1")))),
      size: (t) => t.length,
      read: (t) => [parseKitCode(t), parseSpaceKit(`P-${t}`)],
    }),
    target<string>({
      name: "Secret Key text",
      input: fc.oneof(textOf(KIT_CHARS, 40), fc.uint8Array({ minLength: 16, maxLength: 16 }).chain((b) => mutated(bytesOf(formatSecretKey(b))).map((m) => Buffer.from(m).toString("latin1")))),
      size: (t) => t.length,
      read: (t) => parseSecretKey(t),
    }),
    target<[number, Record<string, string>, string]>({
      name: "service answers",
      input: fc.tuple(
        fc.constantFrom(200, 201, 204, 400, 401, 404, 409, 429, 500, 503),
        fc.dictionary(fc.constantFrom("retry-after", "content-type", "x-audit-sign"), fc.oneof(fc.string({ maxLength: 10 }), fc.constantFrom("7", "-1", "1e400", "NaN", " ", "org-1,,org-2"))),
        fc.oneof(fc.string({ maxLength: 200 }), fc.jsonValue({ maxDepth: 3 }).map((v) => JSON.stringify(v) ?? ""), jsonMutated({ error: { code: "ROLE", message: "m" }, retryAfter: 3 }).map((v) => JSON.stringify(v) ?? "")),
      ),
      size: ([, h, b]) => b.length + JSON.stringify(h).length,
      read: async ([status, headers, body]) => {
        const out = await apiClient(answering(status, headers, body)).request("GET", "/v1/account", { auth: "none" });
        const err = await parseErrorResponse(new Response(status === 204 ? null : body, { status, headers }));
        if (typeof err.code !== "string" || typeof err.message !== "string") throw new Error("an error answer without its code");
        return out;
      },
    }),
    target<Uint8Array>({ name: "blob header", input: fc.uint8Array({ maxLength: 120 }), size: (b) => b.length, read: (b) => decodeBlobHeader(b) }),
    target<unknown>({
      name: "answers read as records",
      input: fc.oneof(
        fc.jsonValue({ maxDepth: 4 }),
        jsonMutated({ schema: 1, type: "totp", issuer: "A", account: "a", secret: B32, digits: 6, period: 30, algorithm: "SHA1", folderId: null, tags: [] }),
        jsonMutated({ schema: 1, members: [{ userId: "u", role: "owner", identityVersion: 1 }], vaultId: "v", epoch: 1 }),
        jsonMutated({ space: { spaceId: "s", userId: "u", spaceAuthPub: "AAAA", metaSig: "AAAA", pkX25519: "AAAA", pkEd25519: "AAAA", wrappedIdentity: "AAAA", personalVaultId: "p" } }),
      ),
      size: (v) => (JSON.stringify(v) ?? "").length,
      read: (v) => {
        const out: unknown[] = [];
        const each = (f: () => unknown) => {
          try {
            out.push(f());
          } catch (e) {
            if (!isTyped(e)) throw e;
          }
        };
        each(() => decodeOtpRecord(v));
        each(() => parseFolder(v));
        each(() => parsePreferences(v));
        each(() => readNameRecord(v));
        each(() => parseLoginRecord(v));
        each(() => parseItemSignature(v));
        each(() => parseSpaceDescription(v));
        each(() => parseMembershipManifest(JSON.stringify(v) ?? ""));
        each(() => parseRange(typeof v === "string" ? v : (JSON.stringify(v) ?? "")));
        return out;
      },
    }),
  ];
}

let migration: Uint8Array | null = null;
function migrationSample(): Uint8Array {
  if (migration) return migration;
  const item = newOtpItem({ issuer: "Acme", account: "ana", secret: Uint8Array.from({ length: 20 }, (_, i) => i) });
  const uri = encodeMigrationPayload([item, { ...item, account: "bea" }], { batchSize: 1, batchIndex: 0 });
  const data = decodeURIComponent(new URL(uri).searchParams.get("data") ?? "");
  migration = Uint8Array.from(Buffer.from(data, "base64"));
  return migration;
}

export interface TargetRun {
  name: string;
  runs: number;
  failed: boolean;
  message?: string;
  slowestMs: number;
}

/** Runs one target: `runs` inputs, or as many as fit in `seconds` when that is given. */
export async function runTarget(t: Target<unknown>, options: { runs: number; seconds?: number; seed?: number }): Promise<TargetRun> {
  let slowest = 0;
  const property = fc.asyncProperty(t.input, async (input) => {
    const started = performance.now();
    let value: unknown;
    try {
      value = await t.read(input);
    } catch (e) {
      if (!isTyped(e)) throw e;
      return;
    } finally {
      slowest = Math.max(slowest, performance.now() - started);
    }
    const limit = (t.factor ?? 16) * t.size(input) + (t.factor ? 2 << 20 : 4096);
    const got = sizeOf(value);
    if (got > limit) throw new Error(`a value of ${got} from an input of ${t.size(input)}`);
    t.check?.(input, value);
  });
  const details = await fc.check(property, {
    ...(options.seconds ? { numRuns: Number.MAX_SAFE_INTEGER, interruptAfterTimeLimit: options.seconds * 1000, markInterruptAsFailure: false } : { numRuns: options.runs }),
    ...(options.seed === undefined ? {} : { seed: options.seed }),
  });
  return { name: t.name, runs: details.numRuns, failed: details.failed, slowestMs: Math.round(slowest), ...(details.failed ? { message: fc.defaultReportMessage(details) ?? "failed" } : {}) };
}
