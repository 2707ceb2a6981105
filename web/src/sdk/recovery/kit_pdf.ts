import QRCode from "qrcode";
import { SdkError } from "../api/errors";

export type KitVariant = "codes" | "passwords";
export type KitPaper = "letter" | "a4";

export interface KitPdfInput {
  code: string;
  variant?: KitVariant;
  paper?: KitPaper;
  email: string;
  createdAt: Date;
  /** The Secret Key text, when the page should carry it. */
  secretKey?: string | null;
  kitVersion?: number | null;
  /** The web app's host name, printed in the footer. */
  host: string;
}

interface Paper {
  width: number;
  height: number;
  side: number;
  vertical: number;
  points: [number, number];
}

const PAPERS: Record<KitPaper, Paper> = {
  letter: { width: 816, height: 1056, side: 72, vertical: 64, points: [612, 792] },
  a4: { width: 794, height: 1123, side: 64, vertical: 72, points: [595.5, 842.25] },
};

interface VariantTexts {
  title: string;
  subtitle: string;
  label: string;
  steps: string[];
  hint: string;
  fileName: string;
}

export const KIT_VARIANTS: Record<KitVariant, VariantTexts> = {
  codes: {
    title: "Kit de recuperación de Morvalen",
    subtitle: "Tus códigos, siempre contigo",
    label: "CÓDIGO DE RECUPERACIÓN",
    steps: [
      "Abre Morvalen en cualquier dispositivo y elige «Usar mi kit de recuperación».",
      "Escribe tu correo, confirma el código que te enviamos y escribe o escanea este código.",
      "Crea una nueva contraseña maestra. Este kit dejará de funcionar y te daremos uno nuevo.",
    ],
    hint: "• Si lo pierdes, genera uno nuevo en Ajustes › Cuenta › Kit de recuperación.",
    fileName: "Morvalen-kit-de-recuperacion.pdf",
  },
  passwords: {
    title: "Kit de recuperación · Contraseñas",
    subtitle: "Solo abre tus contraseñas",
    label: "CÓDIGO DE CONTRASEÑAS · EMPIEZA CON P-",
    steps: [
      "Inicia sesión en Morvalen y entra a Contraseñas.",
      "Elige «¿Olvidaste la segunda contraseña maestra?» y escribe este código (empieza con P-).",
      "Crea una nueva segunda contraseña maestra. Este kit dejará de funcionar y te daremos uno nuevo.",
    ],
    hint: "• Si lo pierdes, genera uno nuevo desde Contraseñas › Ajustes.",
    fileName: "Morvalen-kit-Contrasenas.pdf",
  },
};

const WARNING =
  "Atención: si la escribes aquí, quien tenga esta hoja y acceso a tu correo tendrá todo para entrar. Hazlo solo si guardas el papel en un lugar muy seguro (caja fuerte).";
const BULLETS = ["• Imprímelo; no lo guardes como foto ni en la nube.", "• Morvalen nunca te pedirá este código por teléfono, correo ni mensaje."];

// Helvetica's widths for ASCII 32..126, in thousandths of an em.
const HELVETICA = [
  278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556, 556, 556, 556, 556, 556, 556,
  278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667,
  611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833,
  556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,
];

type Face = "regular" | "bold" | "mono";
const FONT: Record<Face, string> = { regular: "F1", bold: "F2", mono: "F3" };

/** Width in px of `text` at `size` px, with `spacing` px after each character. */
export function textWidth(text: string, size: number, face: Face, spacing = 0): number {
  const chars = [...text];
  let em = 0;
  for (const ch of chars) {
    if (face === "mono") em += 0.6;
    else {
      const c = ch.codePointAt(0)!;
      em += (c >= 32 && c <= 126 ? HELVETICA[c - 32]! : 556) / 1000;
    }
  }
  if (face === "bold") em *= 1.06;
  return em * size + spacing * chars.length;
}

const WIN_ANSI: Record<string, number> = { "•": 149, "›": 155, "…": 133, "—": 151, "–": 150, "“": 147, "”": 148, "‘": 145, "’": 146 };

/** A PDF string in WinAnsi: ASCII as it is, a few typographic marks and Latin-1 as octal escapes. */
export function pdfString(text: string): string {
  let out = "(";
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (ch === "(" || ch === ")" || ch === "\\") out += "\\" + ch;
    else if (c >= 32 && c <= 126) out += ch;
    else {
      const byte = WIN_ANSI[ch] ?? (c >= 160 && c <= 255 ? c : 63);
      out += byte === 63 ? "?" : "\\" + byte.toString(8).padStart(3, "0");
    }
  }
  return out + ")";
}

function wrapWords(text: string, size: number, face: Face, width: number): string[] {
  const lines: string[] = [];
  let line = "";
  for (const word of text.split(/\s+/).filter((w) => w !== "")) {
    const candidate = line === "" ? word : `${line} ${word}`;
    if (line !== "" && textWidth(candidate, size, face) > width) {
      lines.push(line);
      line = word;
    } else line = candidate;
  }
  if (line !== "") lines.push(line);
  return lines;
}

const num = (n: number): string => {
  const r = Math.round(n * 1000) / 1000;
  return Object.is(r, -0) ? "0" : String(r);
};

/** Drawing in CSS pixels from the top left; written in points from the bottom left. */
class Canvas {
  readonly ops: string[] = [];
  constructor(private readonly heightPx: number) {}
  private x(px: number): string {
    return num(px * 0.75);
  }
  private y(px: number): string {
    return num((this.heightPx - px) * 0.75);
  }
  private len(px: number): string {
    return num(px * 0.75);
  }
  gray(level: number): void {
    this.ops.push(`${num(level)} g ${num(level)} G`);
  }
  lineWidth(px: number): void {
    this.ops.push(`${this.len(px)} w`);
  }
  dash(on: number | null): void {
    this.ops.push(on === null ? "[] 0 d" : `[${this.len(on)} ${this.len(on)}] 0 d`);
  }
  /** `baseline` is the y of the text's baseline. */
  text(text: string, x: number, baseline: number, size: number, face: Face, spacing = 0): void {
    const tc = spacing ? `${this.len(spacing)} Tc ` : "";
    const reset = spacing ? " 0 Tc" : "";
    this.ops.push(`BT /${FONT[face]} ${this.len(size)} Tf ${tc}${this.x(x)} ${this.y(baseline)} Td ${pdfString(text)} Tj${reset} ET`);
  }
  rect(x: number, y: number, w: number, h: number, op: "f" | "S"): void {
    this.ops.push(`${this.x(x)} ${this.y(y + h)} ${this.len(w)} ${this.len(h)} re ${op}`);
  }
  line(x1: number, y1: number, x2: number, y2: number): void {
    this.ops.push(`${this.x(x1)} ${this.y(y1)} m ${this.x(x2)} ${this.y(y2)} l S`);
  }
  roundRect(x: number, y: number, w: number, h: number, r: number, op: "f" | "S"): void {
    const k = r * 0.5523;
    const p = (px: number, py: number) => `${this.x(px)} ${this.y(py)}`;
    this.ops.push(
      [
        `${p(x + r, y)} m`,
        `${p(x + w - r, y)} l`,
        `${p(x + w - r + k, y)} ${p(x + w, y + r - k)} ${p(x + w, y + r)} c`,
        `${p(x + w, y + h - r)} l`,
        `${p(x + w, y + h - r + k)} ${p(x + w - r + k, y + h)} ${p(x + w - r, y + h)} c`,
        `${p(x + r, y + h)} l`,
        `${p(x + r - k, y + h)} ${p(x, y + h - r + k)} ${p(x, y + h - r)} c`,
        `${p(x, y + r)} l`,
        `${p(x, y + r - k)} ${p(x + r - k, y)} ${p(x + r, y)} c`,
        `h ${op}`,
      ].join(" "),
    );
  }
  circle(cx: number, cy: number, r: number): void {
    this.roundRect(cx - r, cy - r, 2 * r, 2 * r, r, "f");
  }
  polygon(points: [number, number][]): void {
    const [first, ...rest] = points;
    this.ops.push(`${this.x(first![0])} ${this.y(first![1])} m ${rest.map(([px, py]) => `${this.x(px)} ${this.y(py)} l`).join(" ")} h f`);
  }
}

const INK = 0.067;

function drawLogo(c: Canvas, x: number, y: number): void {
  // A mask: a rounded outline with two eyes and a small diamond beneath.
  c.gray(INK);
  c.polygon([
    [x + 2, y + 10],
    [x + 14, y + 4],
    [x + 24, y + 8],
    [x + 34, y + 4],
    [x + 46, y + 10],
    [x + 44, y + 30],
    [x + 34, y + 42],
    [x + 24, y + 38],
    [x + 14, y + 42],
    [x + 4, y + 30],
  ]);
  c.gray(1);
  c.circle(x + 15, y + 20, 5.5);
  c.circle(x + 33, y + 20, 5.5);
  c.polygon([
    [x + 24, y + 27],
    [x + 28, y + 31],
    [x + 24, y + 35],
    [x + 20, y + 31],
  ]);
  c.gray(INK);
  c.circle(x + 15, y + 20, 2.5);
  c.circle(x + 33, y + 20, 2.5);
}

function qrModules(text: string): { size: number; dark(row: number, col: number): boolean } {
  const qr = QRCode.create(text, { errorCorrectionLevel: "M" });
  return { size: qr.modules.size, dark: (r, col) => qr.modules.get(r, col) === 1 || (qr.modules.get(r, col) as unknown) === true };
}

function spanishDate(date: Date): string {
  return new Intl.DateTimeFormat("es-MX", { dateStyle: "long", timeZone: "America/Mexico_City" }).format(date);
}

/** The content stream of the kit page. */
function drawPage(input: KitPdfInput, paper: Paper, texts: VariantTexts): string {
  const c = new Canvas(paper.height);
  const left = paper.side;
  const right = paper.width - paper.side;
  const width = right - left;
  let y = paper.vertical;
  c.gray(INK);

  // Header.
  drawLogo(c, left, y);
  c.text(texts.title, left + 62, y + 22, 22, "bold");
  c.text(texts.subtitle, left + 62, y + 42, 13, "regular");
  const created = `Creado: ${spanishDate(input.createdAt)}`;
  const account = `Cuenta: ${input.email}`;
  c.text(created, right - textWidth(created, 13, "regular"), y + 18, 13, "regular");
  c.text(account, right - textWidth(account, 13, "regular"), y + 38, 13, "regular");
  y += 64;
  c.rect(left, y, width, 2, "f");
  y += 28;

  // Code cells beside the QR code.
  const code = input.code.startsWith("P-") ? input.code.slice(2) : input.code;
  const groups = code.split("-");
  const rows: string[][] = [];
  for (let i = 0; i < groups.length; i += 4) rows.push(groups.slice(i, i + 4));
  const qrBox = 200;
  const codeWidth = width - qrBox - 24;
  const cellW = (codeWidth - 3 * 10) / 4;
  const labelHeight = 13 + 14;
  const codeHeight = labelHeight + rows.length * 51 + (rows.length - 1) * 10;
  const blockHeight = Math.max(codeHeight, qrBox);
  const codeTop = y + (blockHeight - codeHeight) / 2;
  const qrTop = y + (blockHeight - qrBox) / 2;
  c.text(texts.label, left, codeTop + 13, 13, "bold", 1.5);
  c.lineWidth(2);
  rows.forEach((row, r) => {
    const top = codeTop + labelHeight + r * 61;
    row.forEach((group, i) => {
      const x = left + i * (cellW + 10);
      c.roundRect(x + 1, top + 1, cellW - 2, 49, 8, "S");
      const w = textWidth(group, 22, "mono", 3) - 3;
      c.text(group, x + (cellW - w) / 2, top + 33, 22, "mono", 3);
    });
  });
  const qrLeft = right - qrBox;
  c.lineWidth(1);
  c.rect(qrLeft + 0.5, qrTop + 0.5, qrBox - 1, qrBox - 1, "S");
  const qr = qrModules(input.code);
  const modulePx = 180 / (qr.size + 4);
  const origin = { x: qrLeft + 10 + 2 * modulePx, y: qrTop + 10 + 2 * modulePx };
  for (let r = 0; r < qr.size; r++) {
    // Runs of dark modules as one rectangle each keep the stream small.
    let start = -1;
    for (let col = 0; col <= qr.size; col++) {
      const dark = col < qr.size && qr.dark(r, col);
      if (dark && start < 0) start = col;
      if (!dark && start >= 0) {
        c.rect(origin.x + start * modulePx, origin.y + r * modulePx, (col - start) * modulePx, modulePx, "f");
        start = -1;
      }
    }
  }
  y += blockHeight + 28;

  // Secret Key.
  if (input.secretKey) {
    c.text("SECRET KEY", left, y + 13, 13, "bold", 1.5);
    c.text(input.secretKey, left, y + 40, 20, "mono");
    y += 64;
  }

  // Steps.
  c.text("Cómo usarlo", left, y + 18, 18, "bold");
  y += 32;
  texts.steps.forEach((step, i) => {
    const prefix = `${i + 1}. `;
    const indent = textWidth(prefix, 15, "regular");
    const lines = wrapWords(step, 15, "regular", width - indent);
    c.text(prefix, left, y + 15, 15, "regular");
    for (const line of lines) {
      c.text(line, left + indent, y + 15, 15, "regular");
      y += 23.25;
    }
    y += 4;
  });
  y += 16;

  // Optional master password box.
  const warning = wrapWords(WARNING, 13, "regular", width - 32);
  const boxHeight = 16 + 16 + 34 + warning.length * 18 + 12;
  c.lineWidth(1.5);
  c.dash(4);
  c.roundRect(left, y, width, boxHeight, 8, "S");
  c.dash(null);
  c.text("Contraseña maestra (opcional)", left + 16, y + 28, 13, "bold");
  c.lineWidth(1);
  c.line(left + 16, y + 62, right - 16, y + 62);
  warning.forEach((line, i) => c.text(line, left + 16, y + 86 + i * 18, 13, "regular"));
  y += boxHeight + 24;

  // Keeping it.
  c.text("Guárdalo bien", left, y + 18, 18, "bold");
  y += 30;
  for (const bullet of [...BULLETS, texts.hint]) {
    for (const line of wrapWords(bullet, 14, "regular", width)) {
      c.text(line, left, y + 14, 14, "regular");
      y += 21;
    }
  }

  // Footer.
  const bottom = paper.height - paper.vertical;
  c.rect(left, bottom - 26, width, 1, "f");
  c.text(input.host, left, bottom - 4, 11, "regular");
  const version = input.kitVersion ? `Kit n.º ${input.kitVersion} · invalida los anteriores` : "Invalida los kits anteriores";
  c.text(version, right - textWidth(version, 11, "regular"), bottom - 4, 11, "regular");
  return c.ops.join("\n");
}

/** Every character of the file is one byte. */
function latin1(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 255;
  return out;
}

/** The one-page kit document. */
export function buildKitPdf(input: KitPdfInput): { bytes: Uint8Array; fileName: string } {
  const variant = input.variant ?? "codes";
  const paper = PAPERS[input.paper ?? "letter"];
  if (!paper || !KIT_VARIANTS[variant]) throw new SdkError("INVALID_INPUT", "Unknown kit paper or variant");
  const texts = KIT_VARIANTS[variant];
  const content = drawPage(input, paper, texts);
  const [pw, ph] = paper.points;
  const font = (name: string) => `<< /Type /Font /Subtype /Type1 /BaseFont /${name} /Encoding /WinAnsiEncoding >>`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${num(pw)} ${num(ph)}] /Resources << /Font << /F1 4 0 R /F2 5 0 R /F3 6 0 R >> >> /Contents 7 0 R >>`,
    font("Helvetica"),
    font("Helvetica-Bold"),
    font("Courier-Bold"),
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    `<< /Title ${pdfString(KIT_VARIANTS.codes.title)} /Producer (Morvalen) >>`,
  ];
  let out = "%PDF-1.4\n%\u00e2\u00e3\u00cf\u00d3\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R /Info 8 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return { bytes: latin1(out), fileName: texts.fileName };
}
