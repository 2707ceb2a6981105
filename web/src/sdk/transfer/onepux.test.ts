import { beforeAll, describe, expect, it } from "vitest";
import { pythonZips, sampleOnePux, withDirectoryCopies, type ZipSpec } from "./fixtures/onepux_archive";
import { readOnePux } from "./onepux";
import { listZip, readZipEntry } from "./zip";

const MiB = 1_048_576;
const refusal = (run: () => unknown) => {
  try {
    run();
  } catch (e) {
    return { code: (e as { code?: string }).code, message: (e as Error).message };
  }
  return null;
};

const single = { accounts: [{ vaults: [{ attrs: { name: "Único" }, items: [{ overview: { title: "A" }, details: { loginFields: [{ designation: "password", value: "p" }] } }] }] }] };
const SPECS = {
  sample: sampleOnePux(),
  single: { entries: [{ name: "export.data", text: JSON.stringify(single) }] },
  noData: { entries: [{ name: "export.attributes", text: "{}" }] },
  notJson: { entries: [{ name: "export.data", text: "{nope" }] },
  escape: { entries: [{ name: "export.data", text: "{}" }, { name: "files/../../etc/evil", text: "x" }] },
  huge: { entries: [{ name: "export.data", zeros: 64 * MiB + 1 }] },
  lying: { entries: [{ name: "export.data", zeros: 8 * MiB }], declare: { "export.data": 1000 } },
  plain: { entries: [{ name: "a.txt", text: "hola", stored: true }, { name: "b.txt", text: "mundo ".repeat(1000) }] },
  withFile: { entries: [{ name: "export.data", text: JSON.stringify(single) }, { name: "files/d__a.bin", zeros: 25 * MiB }] },
  twoData: { entries: [{ name: "export.data", text: JSON.stringify(single) }, { name: "export.data", text: "{}" }] },
  dense: { entries: [{ name: "export.data", zeros: 2 * MiB }] },
} satisfies Record<string, ZipSpec>;
let zips: Record<keyof typeof SPECS | "manyNames" | "sameStream" | "renamed", Uint8Array>;

beforeAll(() => {
  const names = Object.keys(SPECS) as (keyof typeof SPECS)[];
  const made = pythonZips(names.map((n) => SPECS[n]));
  zips = Object.fromEntries(names.map((n, i) => [n, made[i]!])) as typeof zips;
  // 400 names for one 25 MiB stream in some 55 KB: read as written, gigabytes of attachments.
  zips.manyNames = withDirectoryCopies(zips.withFile, "files/d__a.bin", 399, (k) => `files/d${k}__a.bin`);
  zips.sameStream = withDirectoryCopies(zips.plain, "a.txt", 1);
  zips.renamed = withDirectoryCopies(zips.plain, "a.txt", 1, () => "c.txt");
}, 60_000);

describe(".1pux archives", () => {
  it("converts every item kind, with one folder per vault and the documents' files", () => {
    const read = readOnePux(zips.sample, { attachments: true });
    expect(read.skipped).toEqual([
      { row: 2, reason: "archived" },
      { row: 11, reason: "empty" },
      { row: 12, reason: "invalid" },
    ]);
    const byTitle = new Map(read.rows.map((r) => [r.title, r]));
    const personal = ["Personal"];
    expect(byTitle.get("GitHub")).toEqual({
      row: 1, title: "GitHub", username: "octo", password: "pw1",
      urls: [{ url: "https://github.com/login", match: "base-domain" }, { url: "https://github.com", match: "base-domain" }],
      notes: "nota", totp: "otpauth://totp/GH?secret=JBSWY3DPEHPK3PXP", folderPath: personal, favorite: true, tags: ["dev"], reprompt: false, warnings: ["totp"],
      fields: [{ name: "Recovery", value: "rc-123", kind: "hidden" }, { name: "Recovery (2)", value: "otro", kind: "text" }],
    });
    expect(byTitle.get("Visa Oro")).toMatchObject({
      kind: "card", username: "Ana Pérez", password: "4111111111111111", urls: [], tags: [],
      fields: [
        { name: "Vencimiento", value: "12/2027", kind: "text" },
        { name: "CVV", value: "123", kind: "hidden" },
        { name: "NIP", value: "9876", kind: "hidden" },
        { name: "Banco", value: "Banco X", kind: "text" },
        { name: "Red", value: "visa", kind: "text" },
        { name: "Dirección de facturación", value: "Calle 1", kind: "text" },
        { name: "Ciudad de facturación", value: "CDMX", kind: "text" },
        { name: "Estado de facturación", value: "CDMX", kind: "text" },
        { name: "Código postal de facturación", value: "01000", kind: "text" },
        { name: "País de facturación", value: "MX", kind: "text" },
        { name: "Empresa", value: "ACME", kind: "text" },
        { name: "RFC de facturación", value: "RFC123", kind: "text" },
        { name: "Notas raras", value: "z", kind: "text" },
      ],
    });
    expect(byTitle.get("Yo")).toMatchObject({
      kind: "identity", username: "Ana M Pérez", password: "",
      fields: [
        { name: "Calle y número", value: "Av. 2" }, { name: "Ciudad", value: "Puebla" }, { name: "Estado", value: "PUE" }, { name: "Código postal", value: "72000" },
        { name: "País", value: "MX" }, { name: "Correo", value: "ana@example.com" }, { name: "Teléfono", value: "555" }, { name: "Home", value: "556" },
        { name: "Birth date", value: "2000-01-01" },
      ],
    });
    expect(byTitle.get("OpenAI")).toMatchObject({ kind: "apiKey", username: "acme-prod", password: "sk-123", urls: [{ url: "https://platform.example.com" }], fields: [{ name: "Nota", value: "uso interno", kind: "text" }] });
    expect(byTitle.get("Puerta")).toMatchObject({ kind: "note", notes: "texto\n\nPIN de la puerta: 1234\nDirecciones:\na\nb", urls: [] });
    expect(byTitle.get("Puerta")!.fields).toBeUndefined();
    expect(byTitle.get("Servicio")).toMatchObject({ kind: "apiKey", username: "svc", password: "tok", fields: [{ name: "Host", value: "api.example.com", kind: "text" }] });
    expect(byTitle.get("Laptop")).toMatchObject({
      kind: "sshKey", username: "ssh-ed25519 AAAAC3 ana@laptop", password: "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n",
      fields: [{ name: "Huella", value: "SHA256:xyz", kind: "text" }], notes: "Servidor: prod",
    });
    const gym = byTitle.get("Gimnasio")!;
    expect(gym).toMatchObject({ username: "socio7", password: "g1m", tags: ["salud", "Membresía"], fields: [{ name: "Número", value: "A-77" }] });
    expect(gym.kind).toBeUndefined();
    expect(byTitle.get("Contrato")).toMatchObject({ kind: "note", attachments: [{ name: "contrato.pdf", entry: "files/doc1__contrato.pdf", size: 5 }] });
    expect(byTitle.get("Intranet")).toMatchObject({ row: 13, folderPath: ["Trabajo"], warnings: ["http"], attachments: [{ name: "llave.txt", entry: "files/f2__llave.txt", size: 3 }] });
    expect([read.attachmentsToImport, read.attachmentsSkipped]).toEqual([2, 1]);
  });

  it("without attachments skips documents as not-login and counts every file as skipped", () => {
    const read = readOnePux(zips.sample, { attachments: false });
    expect(read.skipped).toContainEqual({ row: 10, reason: "not-login" });
    expect(read.rows.some((r) => r.attachments)).toBe(false);
    expect([read.attachmentsToImport, read.attachmentsSkipped]).toEqual([0, 3]);
  });

  it("a single vault gives no folder", () => {
    expect(readOnePux(zips.single).rows[0]).toMatchObject({ title: "A", folderPath: [] });
  });

  it.each([
    ["not a ZIP", () => new TextEncoder().encode("{}"), /Not a ZIP/],
    ["no export.data", () => zips.noData, /export\.data is missing/],
    ["export.data that is not JSON", () => zips.notJson, /not JSON/],
    ["a path out of the archive", () => zips.escape, /Unsafe path/],
    ["an export.data over 64 MiB", () => zips.huge, /larger than 67108864 bytes/],
    ["an entry that inflates past what it declares", () => zips.lying, /larger than it declares/],
    ["400 directory entries for one stream", () => zips.manyNames, /expands to more than 1073741824 bytes/],
    ["two directory entries for the same bytes", () => zips.sameStream, /overlap: a\.txt/],
    ["a directory entry whose local header names another file", () => zips.renamed, /local header of c\.txt names another file/],
    ["two export.data", () => zips.twoData, /two export\.data/],
    ["an entry that expands a hundredfold", () => zips.dense, /expands too far/],
  ])("refuses %s as NOT_1PUX", (_name, make, message) => {
    const r = refusal(() => readOnePux(make(), { attachments: true }));
    expect(r?.code).toBe("NOT_1PUX");
    expect(r?.message).toMatch(message);
  });

  it("reads stored and deflated entries and refuses damaged ones", () => {
    const zip = zips.plain;
    const entries = listZip(zip);
    expect(entries.map((e) => new TextDecoder().decode(readZipEntry(zip, e, MiB)).slice(0, 6))).toEqual(["hola", "mundo "]);
    expect(refusal(() => readZipEntry(zip, entries[1]!, 10))?.message).toMatch(/larger than 10 bytes/);
    const broken = zip.slice();
    broken[broken.indexOf(0x68)] = 0x48; // "hola" -> "Hola": the CRC no longer matches
    expect(refusal(() => readZipEntry(broken, listZip(broken)[0]!, MiB))?.message).toMatch(/damaged/);
  });
});
