import { SdkError } from "../api/errors";
import type { LoginField, LoginKind } from "../passwords/login_record";
import { cut, importUrls, rowWarnings, type ImportAttachment, type ImportRow, type SkippedRow } from "./import_row";
import { listZip, readZipEntry, type ZipEntry } from "./zip";

export const ONEPUX_CAPS = { exportData: 64 * 1_048_576, file: 25 * 1_048_576 } as const;

export const CATEGORY_NAMES: Readonly<Record<string, string>> = {
  "001": "Inicio de sesión", "002": "Tarjeta", "003": "Nota segura", "004": "Identidad", "005": "Contraseña", "006": "Documento",
  "100": "Licencia de software", "101": "Cuenta bancaria", "102": "Base de datos", "103": "Licencia de conducir",
  "104": "Licencia al aire libre", "105": "Membresía", "106": "Pasaporte", "107": "Programa de recompensas",
  "108": "Número de seguro social", "109": "Router inalámbrico", "110": "Servidor", "111": "Cuenta de correo",
  "112": "Credencial de API", "113": "Expediente médico", "114": "Llave SSH", "115": "Monedero de criptomonedas",
};
/** Categories whose name is not worth a tag: they are logins or have their own kind. */
const UNTAGGED = new Set(["001", "005", "102", "109", "110", "111", "002", "003", "004", "112", "114"]);

export interface OnePuxRead {
  rows: ImportRow[];
  skipped: SkippedRow[];
  attachmentsSkipped: number;
  attachmentsToImport: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");
const notOnePux = (message: string) => new SdkError("NOT_1PUX", message);

/** The archive's entries; every path must stay inside the archive. */
export function onePuxEntries(bytes: Uint8Array): ZipEntry[] {
  try {
    return listZip(bytes);
  } catch (e) {
    throw notOnePux(e instanceof Error ? e.message : "Not a .1pux archive");
  }
}

/** An attached file's bytes, under the per-file cap. */
export function readOnePuxFile(bytes: Uint8Array, entries: readonly ZipEntry[], name: string): Uint8Array {
  const entry = entries.find((e) => e.name === name);
  if (!entry) throw new SdkError("INVALID_INPUT", "File missing from the export");
  return readZipEntry(bytes, entry, ONEPUX_CAPS.file);
}

function decodeLenient(bytes: Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("utf-8").decode(bytes);
  }
}

// ---- field texts ----

interface ItemField {
  title: string;
  id: string;
  type: string;
  text: string;
  secret: boolean;
  value: Obj;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

function addressLines(a: Obj): string {
  const middle = [str(a.city), str(a.state), str(a.zip)].filter((s) => s.trim() !== "").join(" ");
  return [str(a.street), middle, str(a.country)].filter((s) => s.trim() !== "").join("\n");
}

function fieldText(value: Obj): { type: string; text: string; secret: boolean } {
  const type = Object.keys(value)[0] ?? "";
  const v = value[type];
  switch (type) {
    case "concealed":
    case "totp":
    case "creditCardNumber":
      return { type, text: str(v), secret: true };
    case "sshKey":
      return { type, text: isObj(v) ? str(v.privateKey) : str(v), secret: true };
    case "monthYear": {
      const n = str(v);
      return { type, text: /^\d{6}$/.test(n) ? `${n.slice(4)}/${n.slice(0, 4)}` : n, secret: false };
    }
    case "date": {
      const d = typeof v === "number" && Number.isFinite(v) ? new Date(v * 1000) : null;
      return { type, text: d && !Number.isNaN(d.getTime()) ? `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}` : "", secret: false };
    }
    case "address":
      return { type, text: isObj(v) ? addressLines(v) : "", secret: false };
    case "email":
      return { type, text: isObj(v) ? str(v.email_address) : str(v), secret: false };
    case "file":
      return { type, text: "", secret: false };
    default:
      for (const k of ["string", "phone", "url", "creditCardType", "menu", "gender"]) if (k in value) return { type: k, text: str(value[k]), secret: false };
      for (const x of Object.values(value)) if (typeof x === "string") return { type, text: x, secret: false };
      return { type, text: "", secret: false };
  }
}

function sectionFields(details: Obj): ItemField[] {
  const out: ItemField[] = [];
  for (const s of list(details.sections)) {
    if (!isObj(s)) continue;
    for (const f of list(s.fields)) {
      if (!isObj(f) || !isObj(f.value)) continue;
      const t = fieldText(f.value);
      out.push({ title: str(f.title).trim(), id: str(f.id), type: t.type, text: t.text, secret: t.secret, value: f.value });
    }
  }
  return out;
}

/** Fields added to a login: names unique, values cut, empty ones left out. */
class FieldList {
  readonly fields: LoginField[] = [];
  private readonly names = new Set<string>();
  has(name: string): boolean {
    return this.names.has(name);
  }
  add(title: string, value: string, secret: boolean): void {
    if (value === "") return;
    const base = cut(title.trim() || "Campo", 100);
    let name = base;
    for (let n = 2; this.names.has(name); n++) name = `${cut(base, 96)} (${n})`;
    this.names.add(name);
    this.fields.push({ name, value: cut(value, 1024), kind: secret ? "hidden" : "text" });
  }
  /** An address value as one field per part, named street, city, state, postal code and country. */
  addAddress(value: Obj, names: readonly string[]): void {
    const a = isObj(value.address) ? value.address : {};
    ["street", "city", "state", "zip", "country"].forEach((k, i) => this.add(names[i]!, str(a[k]), false));
  }
}

const BILLING_ADDRESS = ["Dirección de facturación", "Ciudad de facturación", "Estado de facturación", "Código postal de facturación", "País de facturación"];
const HOME_ADDRESS = ["Calle y número", "Ciudad", "Estado", "Código postal", "País"];

const noteLine = (title: string, value: string) => (value.includes("\n") ? `${title}:\n${value}` : `${title}: ${value}`);

const CARD_RENAMES: [RegExp, string][] = [
  [/company|empresa|business name/, "Empresa"],
  [/\btax\b|\brfc\b|\bein\b|fiscal/, "RFC de facturación"],
  [/type|tipo|account type/, "Tipo"],
  [/bank|banco|issuer/, "Banco"],
  [/phone|\btel/, "Teléfono de facturación"],
  [/e-?mail|correo/, "Correo de facturación"],
];

interface Converted {
  kind?: LoginKind;
  title: string;
  username: string;
  password: string;
  notes: string;
  totp: string | null;
  fields: LoginField[];
  urls: boolean;
}

function convertItem(item: Obj, category: string): Converted | "too-large" | "empty" {
  const overview = isObj(item.overview) ? item.overview : {};
  const details = isObj(item.details) ? item.details : {};
  const fields = sectionFields(details);
  const used = new Set<ItemField>();
  const take = (pick: (f: ItemField) => boolean): ItemField | undefined => {
    const f = fields.find((x) => !used.has(x) && pick(x));
    if (f) used.add(f);
    return f;
  };
  const out = new FieldList();
  const noteLines: string[] = [];
  let username = "";
  let password = "";
  let totp: string | null = null;
  let kind: LoginKind | undefined;
  let urls = true;
  for (const lf of list(details.loginFields)) {
    if (!isObj(lf)) continue;
    if (lf.designation === "username" && username === "") username = str(lf.value);
    else if (lf.designation === "password" && password === "") password = str(lf.value);
  }
  const linesOf = (rest: ItemField[]) => {
    for (const f of rest) if (f.type !== "file" && f.text !== "") noteLines.push(noteLine(f.title || f.id || "Campo", f.text));
  };
  const remaining = () => fields.filter((f) => !used.has(f));

  if (category === "002") {
    kind = "card";
    urls = false;
    username = take((f) => f.id === "cardholder")?.text ?? username;
    password = take((f) => f.type === "creditCardNumber" || f.id === "ccnum")?.text ?? password;
    const named: [string, (f: ItemField) => boolean][] = [
      ["Vencimiento", (f) => f.id === "expiry" || (f.type === "monthYear" && f.id !== "validFrom")],
      ["CVV", (f) => f.id === "cvv"],
      ["NIP", (f) => f.id === "pin"],
      ["Banco", (f) => f.id === "bank"],
      ["Red", (f) => f.id === "type" || f.type === "creditCardType"],
    ];
    for (const [name, pick] of named) {
      const f = take(pick);
      if (f) out.add(name, f.text, name === "CVV" || name === "NIP" || f.secret);
    }
    for (const f of remaining()) {
      if (f.type === "file") continue;
      if (f.type === "address") {
        out.addAddress(f.value, BILLING_ADDRESS);
        continue;
      }
      const t = f.title.toLowerCase();
      let name = f.title;
      if (/address|direcci/.test(t)) name = "Dirección de facturación";
      else {
        const rule = CARD_RENAMES.find(([re]) => re.test(t));
        if (rule && !out.has(rule[1])) name = rule[1];
      }
      out.add(name, f.text, f.secret);
    }
  } else if (category === "004") {
    kind = "identity";
    urls = false;
    const parts = ["firstname", "initial", "lastname"].map((id) => take((f) => f.id === id)?.text.trim() ?? "");
    username = parts.filter((p) => p !== "").join(" ");
    let phone = false;
    for (const f of remaining()) {
      if (f.type === "file") continue;
      if (f.type === "address") out.addAddress(f.value, HOME_ADDRESS);
      else if (f.id === "email") out.add("Correo", f.text, f.secret);
      else if (f.id.includes("phone") && !phone && f.text !== "") {
        phone = true;
        out.add("Teléfono", f.text, f.secret);
      } else out.add(f.title || f.id, f.text, f.secret);
    }
  } else if (category === "003" || category === "006") {
    urls = false;
    const secret = category === "003" ? take((f) => f.secret && f.text !== "") : undefined;
    if (secret) {
      kind = "apiKey";
      urls = true;
      password = secret.text;
      username = take((f) => !f.secret && f.text !== "" && /user|name|id|cuenta|account|proyecto|project|client/i.test(`${f.title} ${f.id}`))?.text ?? "";
    } else {
      kind = "note";
      linesOf(remaining());
      fields.forEach((f) => used.add(f));
    }
  } else if (category === "112") {
    kind = "apiKey";
    if (username === "") username = take((f) => f.id === "username")?.text ?? "";
    if (password === "") password = take((f) => f.id === "credential")?.text ?? "";
  } else if (category === "114") {
    kind = "sshKey";
    urls = false;
    const key = take((f) => f.type === "sshKey");
    const meta = key && isObj(key.value.sshKey) && isObj(key.value.sshKey.metadata) ? key.value.sshKey.metadata : {};
    password = key?.text ?? "";
    username = str(meta.publicKey);
    out.add("Huella", str(meta.fingerprint), false);
    linesOf(remaining());
    fields.forEach((f) => used.add(f));
  } else {
    const named = (names: string[]) => (f: ItemField) => names.includes(f.id.toLowerCase()) || names.includes(f.title.toLowerCase());
    if (username === "") username = take(named(["username", "user", "email", "login"]))?.text ?? "";
    if (password === "") password = take(named(["password", "pass"]))?.text ?? "";
  }
  if (kind === undefined || kind === "apiKey") {
    const code = take((f) => f.type === "totp" && f.text !== "");
    if (code) totp = code.text.trim();
    for (const f of remaining()) if (f.type !== "file") out.add(f.title, f.text, f.secret);
  }
  const plainNotes = str(details.notesPlain);
  const notes = cut([plainNotes, noteLines.join("\n")].filter((s) => s !== "").join("\n\n"), 4000);
  const title = cut(str(overview.title).trim(), 200);
  if ([...username].length > 512 || [...password].length > 1024) return "too-large";
  if (category !== "006" && title === "" && username === "" && password === "" && notes === "" && out.fields.length === 0) return "empty";
  return { kind, title, username, password, notes, totp, fields: out.fields.slice(0, 30), urls };
}

function overviewUrls(overview: Obj): string[] {
  const raw = [...list(overview.urls).map((u) => (isObj(u) ? str(u.url) : "")), str(overview.url)];
  return raw.map((u) => u.trim()).filter((u) => u !== "");
}

function itemTags(overview: Obj, category: string): string[] {
  const tags = list(overview.tags).map((t) => str(t));
  if (!UNTAGGED.has(category)) tags.push(CATEGORY_NAMES[category] ?? "1Password");
  const out: string[] = [];
  for (const t of tags) {
    const v = cut(t.trim(), 50);
    if (v !== "" && !out.includes(v)) out.push(v);
    if (out.length === 50) break;
  }
  return out;
}

/** The files an item names (its document, and file fields), as archive entries. */
function itemFiles(details: Obj, names: readonly string[]): ImportAttachment[] {
  const refs: Obj[] = [];
  if (isObj(details.documentAttributes)) refs.push(details.documentAttributes);
  for (const s of list(details.sections)) {
    if (!isObj(s)) continue;
    for (const f of list(s.fields)) if (isObj(f) && isObj(f.value) && isObj(f.value.file)) refs.push(f.value.file);
  }
  const out: ImportAttachment[] = [];
  for (const r of refs) {
    const id = str(r.documentId);
    if (id === "") continue;
    const prefix = `files/${id}__`;
    const entry = names.find((n) => n.startsWith(prefix) && !n.endsWith("/"));
    if (!entry || out.some((a) => a.entry === entry)) continue;
    const own = str(r.fileName).trim();
    const a: ImportAttachment = { name: cut(own || entry.slice(prefix.length), 200), entry };
    if (typeof r.decryptedSize === "number" && Number.isFinite(r.decryptedSize)) a.size = r.decryptedSize;
    out.push(a);
    if (out.length === 10) break;
  }
  return out;
}

/** Reads a .1pux export: one row per item that has something to import. */
export function readOnePux(bytes: Uint8Array, options: { attachments?: boolean } = {}): OnePuxRead {
  const entries = onePuxEntries(bytes);
  const dataEntries = entries.filter((e) => e.name === "export.data");
  if (dataEntries.length === 0) throw notOnePux("export.data is missing");
  // Two would be read differently by different readers: which one is the export is not ours to guess.
  if (dataEntries.length > 1) throw notOnePux("The archive holds two export.data");
  const dataEntry = dataEntries[0]!;
  let data: unknown;
  try {
    data = JSON.parse(decodeLenient(readZipEntry(bytes, dataEntry, ONEPUX_CAPS.exportData)));
  } catch (e) {
    throw notOnePux(e instanceof SyntaxError ? "export.data is not JSON" : e instanceof Error ? e.message : "export.data cannot be read");
  }
  if (!isObj(data)) throw notOnePux("export.data is not an export");
  const names = entries.map((e) => e.name);
  const files = names.filter((n) => n.startsWith("files/") && !n.endsWith("/")).length;
  const wantFiles = options.attachments === true;
  const out: OnePuxRead = { rows: [], skipped: [], attachmentsSkipped: files, attachmentsToImport: 0 };
  const vaults = list(data.accounts).flatMap((a) => (isObj(a) ? list(a.vaults).filter(isObj) : []));
  const manyVaults = vaults.length > 1;
  let row = 0;
  for (const vault of vaults) {
    const attrs = isObj(vault.attrs) ? vault.attrs : {};
    const folderPath = manyVaults ? [cut(str(attrs.name).trim(), 100)].filter((n) => n !== "") : [];
    for (const item of list(vault.items)) {
      row++;
      if (!isObj(item)) {
        out.skipped.push({ row, reason: "invalid" });
        continue;
      }
      if (item.state === "archived") {
        out.skipped.push({ row, reason: "archived" });
        continue;
      }
      const category = str(item.categoryUuid) || "001";
      const details = isObj(item.details) ? item.details : {};
      const attached = wantFiles ? itemFiles(details, names) : [];
      if (category === "006") {
        const doc = isObj(details.documentAttributes) ? str(details.documentAttributes.documentId) : "";
        if (!wantFiles || doc === "" || !names.some((n) => n.startsWith(`files/${doc}__`))) {
          out.skipped.push({ row, reason: "not-login" });
          continue;
        }
      }
      const c = convertItem(item, category);
      if (c === "too-large" || c === "empty") {
        out.skipped.push({ row, reason: c === "too-large" ? "invalid" : "empty" });
        continue;
      }
      const overview = isObj(item.overview) ? item.overview : {};
      const urls = c.urls ? importUrls(overviewUrls(overview)) : [];
      const r: ImportRow = {
        row,
        title: c.title || CATEGORY_NAMES[category] || "Sin título",
        username: c.username,
        password: c.password,
        urls,
        notes: c.notes,
        totp: c.totp,
        folderPath,
        favorite: typeof item.favIndex === "number" && item.favIndex > 0,
        tags: itemTags(overview, category),
        reprompt: false,
        warnings: rowWarnings(urls, c.totp),
      };
      if (c.kind) r.kind = c.kind;
      if (c.fields.length > 0) r.fields = c.fields;
      if (attached.length > 0) {
        r.attachments = attached;
        out.attachmentsToImport += attached.length;
      }
      out.rows.push(r);
    }
  }
  out.attachmentsSkipped = Math.max(0, files - out.attachmentsToImport);
  return out;
}
