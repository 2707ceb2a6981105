// The capture window's geometry and texts.
import { isNativeError, type NativeErrorCode } from "../../desktop/native";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export const MIN_REGION = 16;

export function normalizeRect(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function bigEnough(r: Rect): boolean {
  return r.width >= MIN_REGION && r.height >= MIN_REGION;
}

export interface CapturePreview {
  kind: string;
  issuer: string | null;
  account: string | null;
}

export const CAPTURE_TEXTS = {
  name: "Capturar QR de la pantalla",
  help: "Arrastra para seleccionar el QR · Esc para cancelar",
  region: "Región seleccionada",
  reading: "Buscando el QR…",
  migration: "Es una exportación de Google Authenticator · impórtala desde Agregar › Importar",
} as const;

export function capturePreviewText(p: CapturePreview): string {
  if (p.kind === "migration") return CAPTURE_TEXTS.migration;
  const name = [p.issuer, p.account].find((s) => typeof s === "string" && s !== "") ?? "código";
  return `QR detectado: ${name} · Enter para guardar`;
}

const ERRORS: Partial<Record<NativeErrorCode, string>> = {
  no_qr: "No encontramos un QR en la selección · vuelve a intentarlo",
  invalid_input: "Ese QR no es un código de verificación · vuelve a intentarlo",
  permission_denied: "Morvalen no tiene permiso para leer la pantalla · Esc para salir",
};

export function captureErrorText(error: unknown): string {
  return (isNativeError(error) && ERRORS[error.code]) || "No pudimos leer la pantalla · vuelve a intentarlo";
}

/** The status pill: at the region's left minus 30 (at least 8), 14 below it. */
export function pillPosition(r: Rect): Point {
  return { x: Math.max(8, r.x - 30), y: r.y + r.height + 14 };
}
