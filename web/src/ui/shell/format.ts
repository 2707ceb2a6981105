// Formatting the pages share: relative days, elapsed time, countdowns, vault and device names,
// and file downloads.

const DAY_MS = 86_400_000;

function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** "Hoy", "Ayer", "Hace 3 días", "Hace 2 meses", "Hace 1 año"; "—" when unknown. */
export function relativeDay(when: string | number | Date | null | undefined, now: number = Date.now()): string {
  if (when === null || when === undefined || when === "") return "—";
  const t = new Date(when).getTime();
  if (!Number.isFinite(t)) return "—";
  const days = Math.max(0, Math.round((startOfDay(now) - startOfDay(t)) / DAY_MS));
  if (days === 0) return "Hoy";
  if (days === 1) return "Ayer";
  if (days < 30) return `Hace ${days} días`;
  const months = Math.floor(days / 30);
  if (months < 12) return months === 1 ? "Hace 1 mes" : `Hace ${months} meses`;
  const years = Math.floor(days / 365) || 1;
  return years === 1 ? "Hace 1 año" : `Hace ${years} años`;
}

/** "Hace un momento", "Hace 5 min", "Hace 3 h", "Ayer", "Hace 4 días". */
export function elapsed(when: string | number | Date, now: number = Date.now()): string {
  const t = new Date(when).getTime();
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return "Hace un momento";
  if (s < 3600) return `Hace ${Math.floor(s / 60)} min`;
  if (s < 86_400) return `Hace ${Math.floor(s / 3600)} h`;
  const days = Math.floor(s / 86_400);
  return days === 1 ? "Ayer" : `Hace ${days} días`;
}

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
}

/** "4:05" */
export function countdownClock(seconds: number): string {
  const s = wholeSeconds(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** "4 minutos 5 segundos restantes", "1 minuto restantes", "30 segundos restantes". */
export function countdownWords(seconds: number): string {
  const s = wholeSeconds(seconds);
  const m = Math.floor(s / 60);
  const r = s % 60;
  const parts: string[] = [];
  if (m > 0) parts.push(`${m} ${m === 1 ? "minuto" : "minutos"}`);
  if (r > 0 || m === 0) parts.push(`${r} ${r === 1 ? "segundo" : "segundos"}`);
  return `${parts.join(" ")} restantes`;
}

const VAULT_TYPE_NAMES: Record<string, string> = { personal: "Personal", family: "Familia", team: "Equipo" };

/** The vault's name without a leading "Contraseñas" and separator; else its type's name. */
export function vaultDisplayName(vault: { name?: string | null; type?: string | null }): string {
  const name = (vault.name ?? "").replace(/^Contraseñas\s*[·:\-—–|/]\s*/u, "").trim();
  if (name) return name;
  return VAULT_TYPE_NAMES[vault.type ?? ""] ?? "Personal";
}

const BROWSERS: [RegExp, string][] = [
  [/Edg(e|A|iOS)?\//, "Edge"],
  [/OPR\/|Opera/, "Opera"],
  [/Firefox\/|FxiOS\//, "Firefox"],
  [/Chrome\/|CriOS\//, "Chrome"],
  [/Safari\//, "Safari"],
];
const SYSTEMS: [RegExp, string][] = [
  [/iPhone|iPad|iPod/, "iOS"],
  [/Android/, "Android"],
  [/Windows/, "Windows"],
  [/Mac OS X|Macintosh/, "macOS"],
  [/CrOS/, "ChromeOS"],
  [/Linux/, "Linux"],
];

export function browserDeviceName(userAgent: string): string {
  const browser = BROWSERS.find(([re]) => re.test(userAgent))?.[1] ?? "Navegador";
  const system = SYSTEMS.find(([re]) => re.test(userAgent))?.[1];
  return system ? `${browser} · ${system}` : browser;
}

export const DOWNLOAD_URL_LIFETIME_MS = 10_000;

/** Saves bytes as a file through a temporary object URL, released after 10 s. */
export function downloadFile(name: string, data: Blob | BlobPart, type = "application/octet-stream"): void {
  const blob = data instanceof Blob ? data : new Blob([data], { type });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}
