import type { CSSProperties } from "react";

import { FOLDER_COLORS, FOLDER_ICONS, type FolderColor, type FolderIcon } from "../../sdk/codes/folder";
import { Glyph, iconShapes } from "./icons";

export const FOLDER_COLOR_VALUES: Readonly<Record<FolderColor, { hex: string; name: string }>> = {
  teal: { hex: "#0f9488", name: "Verde azulado" },
  green: { hex: "#16a34a", name: "Verde" },
  lime: { hex: "#65a30d", name: "Lima" },
  amber: { hex: "#d97706", name: "Ámbar" },
  orange: { hex: "#ea580c", name: "Naranja" },
  red: { hex: "#dc2626", name: "Rojo" },
  pink: { hex: "#db2777", name: "Rosa" },
  purple: { hex: "#9333ea", name: "Morado" },
  indigo: { hex: "#4f46e5", name: "Índigo" },
  blue: { hex: "#2563eb", name: "Azul" },
  slate: { hex: "#64748b", name: "Gris" },
  brown: { hex: "#92400e", name: "Café" },
};
export const NO_COLOR_NAME = "Sin color";

export const FOLDER_ICON_NAMES: Readonly<Record<FolderIcon, string>> = {
  folder: "Carpeta",
  briefcase: "Trabajo",
  building: "Empresa",
  bank: "Banco",
  cart: "Compras",
  code: "Código",
  cloud: "Nube",
  server: "Servidor",
  shield: "Seguridad",
  home: "Casa",
  heart: "Salud",
  star: "Estrella",
  game: "Juegos",
  school: "Escuela",
  mail: "Correo",
  users: "Personas",
};

export { FOLDER_COLORS, FOLDER_ICONS };
export type { FolderColor, FolderIcon };

export function folderColorHex(color: string | null | undefined): string | null {
  return color && color in FOLDER_COLOR_VALUES ? FOLDER_COLOR_VALUES[color as FolderColor].hex : null;
}

/** The folder's icon in its colour; an unknown or missing icon draws the plain folder. */
export function FolderGlyph(props: { icon?: string | null; color?: string | null; size?: number; title?: string }) {
  const shapes = (props.icon && iconShapes(props.icon)) || iconShapes("folder")!;
  const hex = folderColorHex(props.color);
  return (
    <span className="mv-folder-glyph" data-colored={hex ? "" : undefined} style={hex ? ({ "--mv-folder": hex } as CSSProperties) : undefined}>
      <Glyph shapes={shapes} size={props.size ?? 18} title={props.title} />
    </span>
  );
}
