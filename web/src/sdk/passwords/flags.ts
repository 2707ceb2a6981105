import { LIMITS, clampLimit, type ConfigValues, type LimitKey } from "../platform/platform_config";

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

export type { ConfigValues };

const limit = (values: ConfigValues, key: LimitKey): number => clampLimit(values[key], LIMITS[key]);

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

/** A value of the wrong type counts as missing. */
export function spaceFlags(values: ConfigValues | null | undefined): SpaceFlags {
  const v = values ?? {};
  const flags = {} as SpaceFlags;
  for (const [name, key, fallback] of SWITCHES) {
    const given = v[key];
    flags[name] = typeof given === "boolean" ? given : fallback;
  }
  flags.historyPerItem = Math.round(limit(v, "limits.passwordHistoryPerItem"));
  flags.autoLockMinutes = limit(v, "security.lock.passwordsAutoLockMinutesDefault");
  return flags;
}

/** Days after a password unlock during which a quick unlock is allowed. */
export function repromptDays(values: ConfigValues | null | undefined): number {
  return limit(values ?? {}, "security.lock.passwordRepromptDaysDefault");
}
