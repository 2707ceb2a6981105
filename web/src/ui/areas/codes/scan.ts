// What a scanned, read or pasted text is, and reading a QR code out of an image file.
import jsQR from "jsqr";

export { classifyScan, type ScanClass } from "../../../sdk/codes";
export { classifyQuickScan, type QuickScanClass } from "../../../desktop/capture_responder";

export const IMAGE_LIMITS = [1600, 800, 400] as const;
export const CAMERA_LIMIT = 640;

type Drawable = CanvasImageSource & { width: number; height: number };
type Inversion = "attemptBoth" | "dontInvert";

/** Draws the source scaled down (never up) to `limit` on its longer side and decodes it; the pixels
 * are overwritten afterwards. */
export function decodeScaled(source: Drawable, width: number, height: number, limit: number, inversion: Inversion, canvas?: HTMLCanvasElement | OffscreenCanvas): string | null {
  const scale = Math.min(1, limit / Math.max(width, height));
  const w = Math.max(1, Math.round(width * scale));
  const h = Math.max(1, Math.round(height * scale));
  const c = canvas ?? (typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(w, h) : Object.assign(document.createElement("canvas"), { width: w, height: h }));
  c.width = w;
  c.height = h;
  const ctx = c.getContext("2d", { willReadFrequently: true }) as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!ctx) return null;
  ctx.drawImage(source, 0, 0, w, h);
  const pixels = ctx.getImageData(0, 0, w, h);
  try {
    const found = jsQR(pixels.data, w, h, { inversionAttempts: inversion });
    if (!found) return null;
    // Bytes that are no text still are a QR that was read: say so rather than "no QR".
    return found.data || (found.binaryData.length ? String.fromCharCode(...found.binaryData) : null);
  } finally {
    pixels.data.fill(0);
    ctx.clearRect(0, 0, w, h);
  }
}

export class ImageReadError extends Error {
  override readonly name = "ImageReadError";
}

/** The first QR text found at 1,600, 800 or 400 pixels, or null; an unreadable file throws. */
export async function readQrFromImage(file: Blob): Promise<string | null> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new ImageReadError("not a picture");
  }
  try {
    for (const limit of IMAGE_LIMITS) {
      const text = decodeScaled(bitmap, bitmap.width, bitmap.height, limit, "attemptBoth");
      if (text) return text;
    }
    return null;
  } finally {
    bitmap.close();
  }
}
