import { cx } from "./classes";

export const AVATAR_TINTS = ["indigo", "lucero", "lavender", "red", "amber", "blue", "green", "neutral"] as const;
export type AvatarTint = (typeof AVATAR_TINTS)[number];

/** h = h × 31 + code unit, kept unsigned 32-bit; the tint is h mod 8. */
export function avatarTint(name: string): AvatarTint {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return AVATAR_TINTS[h % AVATAR_TINTS.length]!;
}

const RADII: Readonly<Record<number, number>> = { 28: 8, 32: 9, 34: 10, 36: 10, 38: 10, 40: 11, 44: 12, 56: 16 };

export function avatarRadius(size: number): number {
  return RADII[size] ?? size * 0.27;
}

export function avatarInitial(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toLocaleUpperCase("es-MX") : "?";
}

export interface AvatarProps {
  name: string;
  /** Shown instead of the initial. */
  text?: string;
  tint?: AvatarTint;
  size?: number;
  circle?: boolean;
  className?: string;
}

export function Avatar(props: AvatarProps) {
  const size = props.size ?? 40;
  const tint = props.tint ?? avatarTint(props.name);
  return (
    <span
      className={cx("mv-avatar", `mv-avatar--${tint}`, props.className)}
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        borderRadius: props.circle ? "50%" : avatarRadius(size),
        fontSize: Math.round(size * 0.42),
      }}
    >
      {props.text ?? avatarInitial(props.name)}
    </span>
  );
}
