import type { ReactElement } from "react";

// Line icons on a 24-unit grid. Each shape is a path ("M…"), a circle
// ["c", cx, cy, r] (a trailing 1 fills it) or a rectangle ["r", x, y, w, h, rx].
type Shape = string | ["c", number, number, number, 1?] | ["r", number, number, number, number, number];

const SHIELD = "M12 3l7 3v5.2c0 4.4-3 8.2-7 9.8-4-1.6-7-5.4-7-9.8V6l7-3z";
const SCAN = ["M4 8V6a2 2 0 012-2h2", "M16 4h2a2 2 0 012 2v2", "M20 16v2a2 2 0 01-2 2h-2", "M8 20H6a2 2 0 01-2-2v-2"];
const CLOUD = "M7 18.5h10a4.5 4.5 0 00.6-9 6 6 0 00-11.4 1.6A3.8 3.8 0 007 18.5z";
const CIRCLE: Shape = ["c", 12, 12, 9];
const EYE = "M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z";

const SHAPES = {
  shield: [SHIELD],
  "shield-alert": [SHIELD, "M12 8v4.5", ["c", 12, 15.8, 0.6, 1]],
  "shield-check": [SHIELD, "M9 12l2.2 2.2L15.5 10"],
  key: [["c", 8, 15, 4], "M10.9 12.1L20 3", "M16.5 6.5l3 3", "M14 9l2 2"],
  user: [["c", 12, 8, 4], "M4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5"],
  users: [["c", 9, 8, 3.5], "M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6", "M15.5 4.6a3.5 3.5 0 010 6.8", "M18 14.4c2 .8 3.5 2.8 3.5 5.6"],
  settings: ["M4 7h9", "M17 7h3", ["c", 15, 7, 2], "M4 17h3", "M11 17h9", ["c", 9, 17, 2]],
  copy: [["r", 8, 8, 12, 12, 2], "M16 8V6a2 2 0 00-2-2H6a2 2 0 00-2 2v8a2 2 0 002 2h2"],
  search: [["c", 11, 11, 6.5], "M16 16l4.5 4.5"],
  plus: ["M12 5v14", "M5 12h14"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  check: ["M5 12.5l4.5 4.5L19 7.5"],
  lock: [["r", 5, 11, 14, 10, 2], "M8 11V8a4 4 0 018 0v3"],
  star: ["M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z"],
  "alert-circle": [CIRCLE, "M12 7.5v5", ["c", 12, 16, 0.6, 1]],
  "alert-triangle": ["M10.3 4.9L2.6 18a2 2 0 001.7 3h15.4a2 2 0 001.7-3L13.7 4.9a2 2 0 00-3.4 0z", "M12 9.5v4", ["c", 12, 17, 0.6, 1]],
  info: [CIRCLE, "M12 11v5.5", ["c", 12, 7.8, 0.6, 1]],
  clock: [CIRCLE, "M12 7v5l3 2"],
  "arrow-down-circle": [CIRCLE, "M12 8v8", "M8.5 12.5L12 16l3.5-3.5"],
  "wifi-off": ["M3 3l18 18", "M8.5 16.5a5 5 0 017 0", "M5 13a10 10 0 015.2-2.7", "M14 10.4a10 10 0 015 2.6", "M2 9.5a15 15 0 014.5-2.8", "M11 6a15 15 0 0111 3.5", ["c", 12, 20, 0.6, 1]],
  "wifi-off-sm": ["M5 5l14 14", "M9.2 15.8a4 4 0 015.6 0", "M7 12.8a7 7 0 013.2-1.6", "M14 11.3a7 7 0 013 1.5", ["c", 12, 18.8, 0.6, 1]],
  "cloud-check": [CLOUD, "M9.5 13.5l2 2 3.5-3.5"],
  eye: [EYE, ["c", 12, 12, 3]],
  "eye-off": [EYE, ["c", 12, 12, 3], "M4 4l16 16"],
  "chevron-left": ["M15 5l-7 7 7 7"],
  "chevron-right": ["M9 5l7 7-7 7"],
  "chevron-down": ["M5 9l7 7 7-7"],
  "arrow-right": ["M5 12h14", "M13 6l6 6-6 6"],
  external: ["M14 4h6v6", "M20 4l-9 9", "M18 14v4a2 2 0 01-2 2H6a2 2 0 01-2-2V8a2 2 0 012-2h4"],
  download: ["M12 4v11", "M7 10.5l5 5 5-5", "M4 19.5h16"],
  upload: ["M12 16V5", "M7 9.5l5-5 5 5", "M4 19.5h16"],
  refresh: ["M20 11a8 8 0 00-14.3-4.9L4 8", "M4 4v4h4", "M4 13a8 8 0 0014.3 4.9L20 16", "M20 20v-4h-4"],
  sort: ["M7 4v16", "M3.5 7.5L7 4l3.5 3.5", "M17 20V4", "M13.5 16.5L17 20l3.5-3.5"],
  trash: ["M4 7h16", "M9.5 7V4.5h5V7", "M6.5 7l1 13h9l1-13", "M10 11v5.5", "M14 11v5.5"],
  edit: ["M4 20h4L19 9l-4-4L4 16z", "M13.5 6.5l4 4"],
  scan: SCAN,
  "scan-line": [...SCAN, "M4 12h16"],
  "face-id": [...SCAN, "M9 9.5v1", "M15 9.5v1", "M12 9.5V13h-1", "M9 15.5a4 4 0 006 0"],
  camera: ["M4 8.5a2 2 0 012-2h2l1.5-2h5L16 6.5h2a2 2 0 012 2V18a2 2 0 01-2 2H6a2 2 0 01-2-2z", ["c", 12, 13, 3.5]],
  "file-lock": ["M14 3H7a2 2 0 00-2 2v14a2 2 0 002 2h10a2 2 0 002-2V8z", "M14 3v5h5", ["r", 9, 13.5, 6, 4.5, 1], "M10.5 13.5V12a1.5 1.5 0 013 0v1.5"],
  phone: ["M5 4h3.5L10 8.5 8 10a11 11 0 006 6l1.5-2 4.5 1.5V19a1.5 1.5 0 01-1.5 1.5A16.5 16.5 0 013.5 5.5 1.5 1.5 0 015 4z"],
  smartphone: [["r", 7, 3, 10, 18, 2], "M11 18h2"],
  keyboard: [["r", 3, 6, 18, 12, 2], "M7 10h1", "M11 10h2", "M16 10h1", "M8 14h8"],
  flashlight: ["M8 3h8v4l-2 3v11h-4V10L8 7z", "M12 13v2", "M8 7h8"],
  more: [["c", 5.5, 12, 1.4, 1], ["c", 12, 12, 1.4, 1], ["c", 18.5, 12, 1.4, 1]],
  "credit-card": [["r", 3, 5.5, 18, 13, 2], "M3 10h18", "M7 15h3"],
  note: ["M6 3h9l4 4v12a2 2 0 01-2 2H6a2 2 0 01-2-2V5a2 2 0 012-2z", "M8 11h8", "M8 15h6"],
  code: ["M8.5 7l-5 5 5 5", "M15.5 7l5 5-5 5", "M13.5 5l-3 14"],
  folder: ["M3 7a2 2 0 012-2h4l2 2h8a2 2 0 012 2v8a2 2 0 01-2 2H5a2 2 0 01-2-2z"],
  terminal: [["r", 3, 4.5, 18, 15, 2], "M7 9.5l3 2.5-3 2.5", "M12.5 15H17"],
  heart: ["M12 20s-7.5-4.4-7.5-10A4.3 4.3 0 0112 7.3 4.3 4.3 0 0119.5 10c0 5.6-7.5 10-7.5 10z"],
  mail: [["r", 3, 5, 18, 14, 2], "M3.5 6.5l8.5 6.5 8.5-6.5"],
  globe: [CIRCLE, "M3 12h18", "M12 3c2.4 2.6 3.6 5.6 3.6 9s-1.2 6.4-3.6 9c-2.4-2.6-3.6-5.6-3.6-9S9.6 5.6 12 3z"],
  monitor: [["r", 3, 4, 18, 12, 2], "M12 16v4", "M8 20h8"],
  puzzle: ["M4 7h4a2 2 0 014 0h4v4a2 2 0 010 4v4h-4a2 2 0 00-4 0H4v-4a2 2 0 000-4z"],
  devices: [["r", 2, 5, 13, 10, 1.5], "M5 19h7", ["r", 17, 8, 5, 11, 1.5]],
} satisfies Record<string, Shape[]>;

export type IconName = keyof typeof SHAPES;
export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

// Shapes used only by folder icons.
export const FOLDER_ONLY_SHAPES = {
  briefcase: [["r", 3, 7, 18, 13, 2], "M9 7V5a1.5 1.5 0 011.5-1.5h3A1.5 1.5 0 0115 5v2", "M3 12.5h18"],
  building: ["M5 21V4.5A1.5 1.5 0 016.5 3h8A1.5 1.5 0 0116 4.5V21", "M16 9h2.5A1.5 1.5 0 0120 10.5V21", "M3 21h18", "M8.5 7h4", "M8.5 11h4", "M8.5 15h4"],
  bank: ["M3 9.5L12 4l9 5.5z", "M5.5 10.5v7", "M10 10.5v7", "M14 10.5v7", "M18.5 10.5v7", "M3 20.5h18"],
  cart: ["M3 4h2.5l2.2 11h10.6L20.5 7H6.6", ["c", 9.5, 19.5, 1.3], ["c", 17, 19.5, 1.3]],
  cloud: [CLOUD],
  server: [["r", 4, 4, 16, 7, 2], ["r", 4, 13, 16, 7, 2], ["c", 8, 7.5, 0.9, 1], ["c", 8, 16.5, 0.9, 1]],
  home: ["M4 10.5L12 4l8 6.5V19a1.5 1.5 0 01-1.5 1.5h-4v-6h-5v6h-4A1.5 1.5 0 014 19z"],
  game: [
    "M7 8h10a4 4 0 014 4.5l-.6 3.6a2.4 2.4 0 01-4.2 1.1L14.5 15h-5l-1.7 2.2a2.4 2.4 0 01-4.2-1.1L3 12.5A4 4 0 017 8z",
    "M7.5 10.5v3.5", "M5.75 12.25h3.5", ["c", 15.5, 11.5, 0.9, 1], ["c", 17.5, 13.5, 0.9, 1],
  ],
  school: ["M2.5 9L12 4.5 21.5 9 12 13.5z", "M6.5 11v5c1.5 1.5 3.5 2.2 5.5 2.2s4-.7 5.5-2.2v-5", "M21.5 9v5"],
} satisfies Record<string, Shape[]>;

function drawShape(shape: Shape, key: number): ReactElement {
  if (typeof shape === "string") return <path key={key} d={shape} />;
  if (shape[0] === "c") {
    const [, cx, cy, r, filled] = shape;
    return <circle key={key} cx={cx} cy={cy} r={r} {...(filled ? { fill: "currentColor", stroke: "none" } : {})} />;
  }
  const [, x, y, width, height, rx] = shape;
  return <rect key={key} x={x} y={y} width={width} height={height} rx={rx} />;
}

export interface GlyphProps {
  size?: number;
  /** Announced to assistive technology; without it the icon is decoration. */
  title?: string;
  className?: string;
  color?: string;
}

export function Glyph(props: GlyphProps & { shapes: readonly Shape[] }) {
  const { size = 20, title, className, shapes, color } = props;
  return (
    <svg
      className={className ? `mv-icon ${className}` : "mv-icon"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color ?? "currentColor"}
      strokeWidth={1.75}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      {...(title ? { role: "img", "aria-label": title } : { "aria-hidden": true })}
    >
      {title ? <title>{title}</title> : null}
      {shapes.map(drawShape)}
    </svg>
  );
}

export function Icon(props: GlyphProps & { name: IconName }) {
  const { name, ...rest } = props;
  return <Glyph {...rest} shapes={SHAPES[name]} />;
}

export function iconShapes(name: string): readonly Shape[] | null {
  return (SHAPES as Record<string, Shape[]>)[name] ?? (FOLDER_ONLY_SHAPES as Record<string, Shape[]>)[name] ?? null;
}
