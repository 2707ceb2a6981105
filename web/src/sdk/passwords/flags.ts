/** The space's switches, read from the platform configuration's flattened values on every use. */
export interface SpaceFlags {
  enabled: boolean;
  combinedMode: boolean;
  breachCheck: boolean;
  extensionFill: boolean;
  extensionCapture: boolean;
  androidAutofill: boolean;
  desktopQuickSearch: boolean;
  maskedEmail: boolean;
  attachments: boolean;
  historyPerItem: number;
  autoLockMinutes: number;
}

export type ConfigValues = Readonly<Record<string, unknown>>;

const SWITCHES: readonly [Exclude<keyof SpaceFlags, "historyPerItem" | "autoLockMinutes">, string, boolean][] = [
  ["enabled", "flags.passwords.enabled", false],
  ["combinedMode", "flags.passwords.combinedMode.enabled", true],
  ["breachCheck", "flags.passwords.breachCheck.enabled", false],
  ["extensionFill", "flags.passwords.extensionFill.enabled", false],
  ["extensionCapture", "flags.passwords.extensionCapture.enabled", false],
  ["androidAutofill", "flags.passwords.androidAutofill.enabled", false],
  ["desktopQuickSearch", "flags.passwords.desktopQuickSearch.enabled", false],
  ["maskedEmail", "flags.maskedEmail.enabled", false],
  ["attachments", "attachments.enabled", false],
];

function number(values: ConfigValues, key: string, fallback: number, min: number, max: number, round: boolean): number {
  const v = values[key];
  if (typeof v !== "number" || !Number.isFinite(v)) return fallback;
  return Math.min(max, Math.max(min, round ? Math.round(v) : v));
}

/** A value of the wrong type counts as missing. */
export function spaceFlags(values: ConfigValues | null | undefined): SpaceFlags {
  const v = values ?? {};
  const flags = {} as SpaceFlags;
  for (const [name, key, fallback] of SWITCHES) {
    const given = v[key];
    flags[name] = typeof given === "boolean" ? given : fallback;
  }
  flags.historyPerItem = number(v, "limits.passwordHistoryPerItem", 10, 1, 20, true);
  flags.autoLockMinutes = number(v, "security.lock.passwordsAutoLockMinutesDefault", 5, 1, 60, false);
  return flags;
}

/** Days after a password unlock during which a quick unlock is allowed; 0 or missing means 14. */
export function repromptDays(values: ConfigValues | null | undefined): number {
  const v = values?.["security.lock.passwordRepromptDaysDefault"];
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 14;
}
