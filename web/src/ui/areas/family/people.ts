// How the family and team pages show people, moments and a vault's key change.
import type { OrgMemberView } from "../../../sdk/orgs";

/** "ana.maria_lopez@x" → "Ana Maria Lopez"; no e-mail → "Persona sin correo". */
export function personName(email: string | null | undefined): string {
  const local = (email ?? "").split("@")[0] ?? "";
  const words = local
    .split(/[._-]+/)
    .filter((w) => w !== "")
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1));
  return email && words.length ? words.join(" ") : "Persona sin correo";
}

export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((w) => w !== "")
    .slice(0, 2)
    .map((w) => w.charAt(0).toUpperCase())
    .join("");
  return letters || "?";
}

export const firstName = (name: string) => name.split(/\s+/)[0] || name;

/** A long identifier as its first and last four characters. */
export const shortId = (id: string) => (id.length > 10 ? `${id.slice(0, 4)}…${id.slice(-4)}` : id);

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "Hace 3 h", "Ayer", "Hace 2 semanas"…; `inSentence` starts it in lower case. */
export function relativeTime(when: string | number | null | undefined, now: number = Date.now(), inSentence = false): string {
  const at = typeof when === "string" ? Date.parse(when) : when;
  if (at === null || at === undefined || !Number.isFinite(at)) return "—";
  const ago = Math.max(0, now - at);
  let text: string;
  if (ago < 2 * MINUTE) text = "Ahora";
  else if (ago < HOUR) text = `Hace ${Math.floor(ago / MINUTE)} min`;
  else if (ago < DAY) text = `Hace ${Math.floor(ago / HOUR)} h`;
  else {
    const days = Math.floor(ago / DAY);
    if (days === 1) text = "Ayer";
    else if (days < 7) text = `Hace ${days} días`;
    else if (days < 30) text = days < 14 ? "Hace 1 semana" : `Hace ${Math.floor(days / 7)} semanas`;
    else text = days < 60 ? "Hace 1 mes" : `Hace ${Math.floor(days / 30)} meses`;
  }
  return inSentence ? text.charAt(0).toLowerCase() + text.slice(1) : text;
}

export function daysUntil(when: string | number, now: number = Date.now()): number {
  const at = typeof when === "string" ? Date.parse(when) : when;
  return Math.max(0, Math.ceil((at - now) / DAY));
}

const MONTHS_SHORT = ["ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"];
const MONTHS = ["Enero", "Febrero", "Marzo", "Abril", "Mayo", "Junio", "Julio", "Agosto", "Septiembre", "Octubre", "Noviembre", "Diciembre"];
const two = (n: number) => String(n).padStart(2, "0");

export const dayMonth = (d: Date) => `${d.getDate()} ${MONTHS_SHORT[d.getMonth()]}`;
export const monthYear = (d: Date) => `${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
export const eventDate = (d: Date) => `${d.getDate()} ${MONTHS_SHORT[d.getMonth()]} ${d.getFullYear()} · ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

/** How far a vault's key change is: done of total items, and the rounded percentage. */
export function rotationProgress(total: number, pending: number): { done: number; percent: number } {
  const done = Math.min(total, Math.max(0, total - pending));
  return { done, percent: total > 0 ? Math.round((done / total) * 100) : 100 };
}

export const changedMembers = (members: readonly OrgMemberView[]) => members.filter((m) => m.status === "active" && !!m.identityChangedAt);

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
