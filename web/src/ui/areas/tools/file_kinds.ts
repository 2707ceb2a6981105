// What a file dropped on the import hub holds, told by its name, and where it is taken.

export type Recognised =
  | { kind: "codes"; source: string; label: string }
  | { kind: "passwords"; label: string }
  | { kind: "env"; label: string }
  | { kind: "ambiguous"; label: string; choices: readonly FileChoice[] };

export interface FileChoice {
  label: string;
  /** A codes source, or the passwords import. */
  target: { kind: "codes"; source: string } | { kind: "passwords" };
}

const TAVIMORO: readonly FileChoice[] = [
  { label: "Son códigos", target: { kind: "codes", source: "morvalen" } },
  { label: "Son contraseñas", target: { kind: "passwords" } },
];

const JSON_SOURCES: readonly FileChoice[] = [
  { label: "Aegis", target: { kind: "codes", source: "aegis" } },
  { label: "Bitwarden (códigos)", target: { kind: "codes", source: "bitwarden" } },
  { label: "Ente Auth", target: { kind: "codes", source: "ente" } },
];

/** The kind of one file by its name (compared in lower case); null when the name says nothing we read. */
export function recogniseName(name: string): Recognised | null {
  const n = name.toLowerCase();
  const ext = (e: string) => n.endsWith(e) && n.length > e.length;
  if (n === ".env" || n.endsWith(".env") || n.startsWith(".env.")) return { kind: "env", label: "Archivo .env" };
  if (ext(".1pux")) return { kind: "passwords", label: "1Password (.1pux)" };
  if (ext(".csv")) return { kind: "passwords", label: "Archivo .csv de contraseñas" };
  if (ext(".2fas")) return { kind: "codes", source: "2fas", label: "2FAS" };
  if (ext(".mafile")) return { kind: "codes", source: "steam", label: "Steam" };
  if (ext(".txt")) return { kind: "codes", source: "morvalen", label: "Lista de códigos (.txt)" };
  if (ext(".tavimoro")) return { kind: "ambiguous", label: "Copia de Morvalen (.tavimoro)", choices: TAVIMORO };
  if (ext(".json")) return { kind: "ambiguous", label: "Archivo .json", choices: JSON_SOURCES };
  return null;
}

/** The files chosen together: Steam's .maFile files travel with their manifest.json, anything else goes by the first file. */
export function recogniseFiles(names: readonly string[]): Recognised | null {
  if (names.length === 0) return null;
  const kinds = names.map(recogniseName);
  const isSteam = (k: Recognised | null) => k?.kind === "codes" && k.source === "steam";
  const steam = kinds.find(isSteam);
  if (steam && names.every((n, i) => isSteam(kinds[i] ?? null) || n.toLowerCase() === "manifest.json")) return steam;
  return kinds[0] ?? null;
}

/** The choices offered for an ambiguous file; passwords only when the space is switched on. */
export function offeredChoices(r: Extract<Recognised, { kind: "ambiguous" }>, passwordsOn: boolean): readonly FileChoice[] {
  return r.choices.filter((c) => passwordsOn || c.target.kind !== "passwords");
}

export const IMPORT_ROUTES = {
  codes: (source: string) => `/codigos/importar/archivo/${source}`,
  passwords: "/herramientas/importar-exportar/contrasenas",
  env: "/herramientas/importar-exportar/env",
} as const;

/** The hand-over target names the receiving pages take their file by. */
export const HANDOVER_TARGETS = { passwords: "passwords", env: "env" } as const;
