import { useMemo } from "react";
import QRCode from "qrcode";

import { cx } from "./classes";

export interface QrMatrix {
  size: number;
  /** Row-major, 1 for a dark module. */
  modules: Uint8Array;
}

/** The module matrix of a text, from the QR encoder. */
export function qrMatrix(text: string, level: "L" | "M" | "Q" | "H" = "M"): QrMatrix {
  const qr = QRCode.create(text, { errorCorrectionLevel: level });
  return { size: qr.modules.size, modules: Uint8Array.from(qr.modules.data) };
}

// One path for all dark modules: a run of dark modules in a row becomes one rectangle.
function matrixPath(m: QrMatrix, quiet: number): string {
  const parts: string[] = [];
  for (let y = 0; y < m.size; y++) {
    let x = 0;
    while (x < m.size) {
      if (!m.modules[y * m.size + x]) {
        x++;
        continue;
      }
      const start = x;
      while (x < m.size && m.modules[y * m.size + x]) x++;
      parts.push(`M${start + quiet} ${y + quiet}h${x - start}v1h${start - x}z`);
    }
  }
  return parts.join("");
}

export interface QrCodeProps {
  text: string;
  /** Read by assistive technology. */
  label: string;
  size?: number;
  framed?: boolean;
  level?: "L" | "M" | "Q" | "H";
  /** Blank modules around the code; four unless given. */
  margin?: number;
  className?: string;
}

const QUIET = 4;

export function QrCode(props: QrCodeProps) {
  const matrix = useMemo(() => qrMatrix(props.text, props.level), [props.text, props.level]);
  const quiet = props.margin ?? QUIET;
  const side = matrix.size + quiet * 2;
  const size = props.size ?? 190;
  return (
    <span className={cx("mv-qr", props.framed !== false && "mv-qr--framed", props.className)}>
      <svg
        role="img"
        aria-label={props.label}
        width={size}
        height={size}
        viewBox={`0 0 ${side} ${side}`}
        shapeRendering="crispEdges"
        focusable="false"
      >
        <rect width={side} height={side} fill="#ffffff" />
        <path d={matrixPath(matrix, quiet)} fill="#000000" />
      </svg>
    </span>
  );
}
