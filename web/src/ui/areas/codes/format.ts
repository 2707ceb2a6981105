// Dates of the codes area: "Hoy 14:05", "Ayer", "3 dic"; relative times; sizes.
const MONTHS = ["ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"];

const startOfDay = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

export function dayText(when: string | number | null | undefined, now: number = Date.now()): string {
  if (when === null || when === undefined) return "—";
  const t = typeof when === "number" ? when : Date.parse(when);
  if (!Number.isFinite(t)) return "—";
  const d = new Date(t);
  const today = startOfDay(now);
  if (t >= today) return `Hoy ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  if (t >= today - 86_400_000) return "Ayer";
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

export function relativeTime(when: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - when) / 1000));
  if (s < 60) return "hace unos segundos";
  if (s < 3600) return `hace ${Math.floor(s / 60)} min`;
  if (s < 86_400) return `hace ${Math.floor(s / 3600)} h`;
  return `hace ${Math.floor(s / 86_400)} d`;
}

export function sizeText(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export const lastSyncText = (at: string | null) => dayText(at);
