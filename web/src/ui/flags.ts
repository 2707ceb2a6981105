// Feature switches of the platform configuration; off until a configuration switches them on.
import type { Client } from "../sdk/client";

export type FeatureFlag =
  | "flags.secretKey.enabled"
  | "flags.signinWithDevice.enabled"
  | "flags.unlockWithDevice.enabled";

export function flagOn(client: Client, name: FeatureFlag): boolean {
  return client.platform.get().values[name] === true;
}
