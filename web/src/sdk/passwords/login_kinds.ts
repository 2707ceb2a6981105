import type { LoginKind } from "./login_record";

export interface TemplateField {
  name: string;
  label?: string;
  secret?: boolean;
  multiline?: boolean;
  section?: string;
}

export interface KindTemplate {
  label: string;
  plural: string;
  noun: string;
  /** The noun of the secret in sentences, when the kind has one. */
  secretNoun: string | null;
  titlePlaceholder: string;
  usernameLabel: string | null;
  usernameHint?: string;
  secretLabel: string | null;
  notesLabel: string;
  sites: boolean;
  customFields: boolean;
  fields: readonly TemplateField[];
  emptyText: string;
}

const billing = (name: string, extra: Partial<TemplateField> = {}): TemplateField => ({ name, section: "Facturación", ...extra });

export const LOGIN_TEMPLATES: Readonly<Record<"login" | LoginKind, KindTemplate>> = {
  login: {
    label: "Contraseña", plural: "Contraseñas", noun: "contraseña", secretNoun: "contraseña", titlePlaceholder: "GitHub",
    usernameLabel: "Usuario", secretLabel: "Contraseña", notesLabel: "Notas", sites: true, customFields: true, fields: [],
    emptyText: "Aún no guardas contraseñas.",
  },
  apiKey: {
    label: "API key", plural: "API keys", noun: "API key", secretNoun: "API key", titlePlaceholder: "OpenAI producción",
    usernameLabel: "Identificador", usernameHint: "Opcional: Key ID, cuenta o proyecto.", secretLabel: "API key", notesLabel: "Notas",
    sites: true, customFields: true, fields: [], emptyText: "Aún no guardas API keys.",
  },
  note: {
    label: "Nota segura", plural: "Notas seguras", noun: "nota", secretNoun: null, titlePlaceholder: "Códigos de la alarma",
    usernameLabel: null, secretLabel: null, notesLabel: "Contenido", sites: false, customFields: false, fields: [],
    emptyText: "Aún no guardas notas seguras.",
  },
  card: {
    label: "Tarjeta", plural: "Tarjetas", noun: "tarjeta", secretNoun: "número de tarjeta", titlePlaceholder: "Tarjeta de crédito",
    usernameLabel: "Titular", secretLabel: "Número de tarjeta", notesLabel: "Notas", sites: false, customFields: true,
    fields: [
      { name: "Empresa" }, { name: "Vencimiento" }, { name: "CVV", secret: true }, { name: "NIP", secret: true }, { name: "Banco" },
      { name: "Tipo" }, { name: "Red" },
      billing("Nombre de facturación"), billing("Dirección de facturación", { multiline: true }), billing("Ciudad de facturación"),
      billing("Estado de facturación"), billing("Código postal de facturación"), billing("País de facturación"),
      billing("Teléfono de facturación"), billing("Correo de facturación"), billing("RFC de facturación", { label: "RFC o ID fiscal (Tax ID)" }),
    ],
    emptyText: "Aún no guardas tarjetas.",
  },
  identity: {
    label: "Identidad", plural: "Identidades", noun: "identidad", secretNoun: null, titlePlaceholder: "Datos personales",
    usernameLabel: "Nombre completo", secretLabel: null, notesLabel: "Notas", sites: false, customFields: true,
    fields: [
      { name: "Correo" }, { name: "Teléfono" }, { name: "Calle y número" }, { name: "Colonia" }, { name: "Ciudad" }, { name: "Estado" },
      { name: "Código postal" }, { name: "País" }, { name: "RFC", secret: true }, { name: "CURP", secret: true },
      { name: "Pasaporte", secret: true }, { name: "Licencia", secret: true },
    ],
    emptyText: "Aún no guardas identidades.",
  },
  sshKey: {
    label: "Llave SSH", plural: "Llaves SSH", noun: "llave SSH", secretNoun: "llave privada", titlePlaceholder: "Laptop de trabajo",
    usernameLabel: "Llave pública", secretLabel: "Llave privada", notesLabel: "Notas", sites: false, customFields: false,
    fields: [{ name: "Huella" }], emptyText: "Aún no guardas llaves SSH.",
  },
};

export function templateFor(kind: LoginKind | undefined): KindTemplate {
  return LOGIN_TEMPLATES[kind ?? "login"];
}

/** Only plain logins are autofilled, health-checked and breach-checked. */
export const isPlainLogin = (record: { kind?: unknown }): boolean => record.kind === undefined;

/** A template's fields as a record stores them; secret ones are hidden. */
export function templateFields(kind: LoginKind | undefined): { name: string; value: string; kind: "text" | "hidden" }[] {
  return templateFor(kind).fields.map((f) => ({ name: f.name, value: "", kind: f.secret ? "hidden" : "text" }));
}

// ---- card expiry ----

export interface CardExpiry {
  month: number;
  year: number;
}

const MONTH_YEAR = /^(\d{1,2})\s*[/\-. ]\s*(\d{2}|\d{4})$/;
const YEAR_MONTH = /^(\d{4})-(\d{1,2})$/;

/** The month and year a "Vencimiento" text names, or null when it is not such a date. */
export function parseCardExpiry(text: string): CardExpiry | null {
  const t = text.trim();
  let month: number;
  let year: number;
  const a = MONTH_YEAR.exec(t);
  const b = a ? null : YEAR_MONTH.exec(t);
  if (a) {
    month = Number(a[1]);
    year = a[2]!.length === 2 ? 2000 + Number(a[2]) : Number(a[2]);
  } else if (b) {
    year = Number(b[1]);
    month = Number(b[2]);
  } else return null;
  if (month < 1 || month > 12 || year < 2000 || year > 2099) return null;
  return { month, year };
}

export type ExpiryState = "ok" | "soon" | "expired";

// Local calendar: the card's month is the holder's month.
const monthStart = (year: number, month: number): Date => new Date(year, month - 1, 1);

export function expiryState(e: CardExpiry, at: Date | number): ExpiryState {
  const t = typeof at === "number" ? at : at.getTime();
  if (t >= monthStart(e.year, e.month + 1).getTime()) return "expired";
  if (t >= monthStart(e.year, e.month - 2).getTime()) return "soon";
  return "ok";
}

const MONTHS = ["enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre", "diciembre"];

/** The expiry line a card shows at a time. */
export function expiryText(e: CardExpiry, at: Date | number): string {
  const mmYear = `${String(e.month).padStart(2, "0")}/${e.year}`;
  const state = expiryState(e, at);
  if (state === "expired") return `Vencida (${mmYear})`;
  if (state === "soon") return `Vence pronto (${mmYear})`;
  const warn = monthStart(e.year, e.month - 2);
  return `Aviso el ${warn.getDate()} de ${MONTHS[warn.getMonth()]} de ${warn.getFullYear()}`;
}
