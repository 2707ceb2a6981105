// Feature switches of the platform configuration; off while the configuration is not there.
import type { Client } from "../sdk/client";

interface ConfigReader {
  get(): { values: Record<string, unknown> } | null;
}

export type FeatureFlag =
  | "flags.secretKey.enabled"
  | "flags.signinWithDevice.enabled"
  | "flags.unlockWithDevice.enabled";

export function flagOn(client: Client, name: FeatureFlag): boolean {
  try {
    return client.wiring.slots.peek<ConfigReader>("platform")?.get()?.values[name] === true;
  } catch {
    return false;
  }
}
