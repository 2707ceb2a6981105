import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { formatKitCode } from "./kit";
import { buildKitPdf, pdfString, textWidth, type KitPdfInput } from "./kit_pdf";

const dir = mkdtempSync(join(tmpdir(), "kit-pdf-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** A kit code whose value is `k` times 37 plus `check`, so its check symbol is known. */
function codeWithCheck(check: number, k = 0x0123456789abcdef0123456789abcdefn): string {
  let v = (k * 37n + BigInt(check)) % (1n << 128n);
  v -= (v % 37n) - BigInt(check);
  const bytes = new Uint8Array(16);
  for (let i = 15; i >= 0; i--) {
    bytes[i] = Number(v & 255n);
    v >>= 8n;
  }
  return formatKitCode(bytes);
}

const base: Omit<KitPdfInput, "code"> = {
  email: "ana@example.com",
  createdAt: new Date("2026-03-04T05:00:00Z"),
  host: "app.morvalen.example",
};

function read(name: string, input: KitPdfInput) {
  const { bytes, fileName } = buildKitPdf(input);
  const file = join(dir, `${name}.pdf`);
  writeFileSync(file, bytes);
  const info = execFileSync("pdfinfo", [file], { encoding: "utf8" });
  const text = execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8" });
  execFileSync("pdftoppm", ["-r", "150", "-png", "-singlefile", file, join(dir, name)]);
  const qr = execFileSync("zbarimg", ["--raw", "-q", join(dir, `${name}.png`)], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  return { bytes, fileName, info, text, qr };
}

describe("kit document", () => {
  const tilde = codeWithCheck(33);
  const equals = codeWithCheck(35);
  it("the fixtures end in the check symbols that need care", () => {
    expect([tilde.slice(-1), equals.slice(-1)]).toEqual(["~", "="]);
  });

  it.each([
    ["plain", formatKitCode(Uint8Array.from({ length: 16 }, (_, i) => 255 - i * 9)), {}],
    ["tilde check", tilde, { paper: "a4" as const }],
    ["equals check", equals, { secretKey: "Q2-ABCDEF-GHJKM-NPQRS-TVWXY-Z01234", kitVersion: 3 }],
  ])("%s: one page whose text and QR code give the kit code back", (name, code, extra) => {
    const out = read(name, { ...base, code, ...extra });
    expect(out.info).toMatch(/^Pages:\s+1$/m);
    expect(out.info).toMatch(/^Title:\s+Kit de recuperación de Morvalen$/m);
    expect(out.info).toMatch(/^Producer:\s+Morvalen$/m);
    // The cells hold the groups in order; the QR code holds the code text itself.
    const groups = code.split("-");
    const cells = out.text.replace(/\s+/g, " ");
    expect(cells).toContain(groups.slice(0, 4).join(" "));
    expect(cells).toContain(groups.slice(4).join(" "));
    expect(out.qr).toBe(code);
    expect(out.fileName).toBe("Morvalen-kit-de-recuperacion.pdf");
    expect(out.text).toContain("Creado: 3 de marzo de 2026");
    expect(out.text).toContain("Cuenta: ana@example.com");
  });

  it("sizes the page and writes the footer by kit version", () => {
    const letter = read("letter", { ...base, code: tilde });
    expect(letter.info).toMatch(/^Page size:\s+612 x 792 pts/m);
    expect(letter.text.trimEnd().split("\n").pop()).toMatch(/app\.morvalen\.example\s+Invalida los kits anteriores$/);
    expect(letter.text).not.toContain("SECRET KEY");
    const a4 = read("a4", { ...base, code: tilde, paper: "a4", kitVersion: 2, secretKey: "Q2-ABCDEF-GHJKM-NPQRS-TVWXY-Z01234" });
    expect(a4.info).toMatch(/^Page size:\s+595\.5 x 842\.25 pts/m);
    expect(a4.text).toContain("Kit n.º 2 · invalida los anteriores");
    expect(a4.text).toMatch(/SECRET KEY\s+Q2-ABCDEF-GHJKM-NPQRS-TVWXY-Z01234/);
  });

  it("the passwords kit drops its prefix in the cells but keeps it in the QR code", () => {
    const code = "P-" + tilde;
    const out = read("passwords", { ...base, code, variant: "passwords" });
    expect(out.qr).toBe(code);
    expect(out.fileName).toBe("Morvalen-kit-Contrasenas.pdf");
    expect(out.text).toContain("CÓDIGO DE CONTRASEÑAS · EMPIEZA CON P-");
    expect(out.text).toContain("Solo abre tus contraseñas");
    expect(out.text).toContain("Si lo pierdes, genera uno nuevo desde Contraseñas › Ajustes.");
    expect(out.text.replace(/\s+/g, " ")).toContain(tilde.split("-").slice(0, 4).join(" "));
  });

  it("the file is a well-formed PDF: header, eight objects, exact offsets and stream length", () => {
    const { bytes } = buildKitPdf({ ...base, code: tilde });
    const text = String.fromCharCode(...bytes);
    expect(text.startsWith("%PDF-1.4\n%")).toBe(true);
    expect(text.endsWith("%%EOF\n")).toBe(true);
    const xrefAt = Number(/startxref\n(\d+)\n/.exec(text)![1]);
    expect(text.slice(xrefAt, xrefAt + 4)).toBe("xref");
    const offsets = [...text.slice(xrefAt).matchAll(/^(\d{10}) 00000 n $/gm)].map((m) => Number(m[1]));
    expect(offsets).toHaveLength(8);
    offsets.forEach((o, i) => expect(text.slice(o).startsWith(`${i + 1} 0 obj\n`)).toBe(true));
    const [, length, body] = /\/Length (\d+) >>\nstream\n([\s\S]*?)\nendstream/.exec(text)!;
    expect(body!.length).toBe(Number(length));
    expect(text).toContain("/Size 9 /Root 1 0 R /Info 8 0 R");
  });
});

describe("text for the page", () => {
  it.each([
    ["a (b) \\c", "(a \\(b\\) \\\\c)"],
    ["Contraseña", "(Contrase\\361a)"],
    ["• › … — – “ ” ‘ ’", "(\\225 \\233 \\205 \\227 \\226 \\223 \\224 \\221 \\222)"],
    ["✓ ok", "(? ok)"],
  ])("%j is written as %s", (text, pdf) => {
    expect(pdfString(text)).toBe(pdf);
  });

  it("measures Helvetica, its bold face at 1.06 and the monospace face at 0.6 em", () => {
    expect(textWidth("Hi", 10, "regular")).toBeCloseTo(((722 + 222) / 1000) * 10);
    expect(textWidth("Hi", 10, "bold")).toBeCloseTo(((722 + 222) / 1000) * 10 * 1.06);
    expect(textWidth("ñ", 10, "regular")).toBeCloseTo(5.56);
    expect(textWidth("ABCD", 22, "mono", 3)).toBeCloseTo(4 * 0.6 * 22 + 12);
  });
});
