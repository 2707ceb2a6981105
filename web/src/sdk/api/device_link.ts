import { utf8Encode } from "../crypto/index";

export type DeviceLinkKind = "redeem" | "2fa";

/** "tavimoro/v1/device-link/<kind>" and the fields, one per line, as the extension signs them. */
export function deviceLinkMessage(kind: DeviceLinkKind, ...fields: string[]): Uint8Array {
  return utf8Encode([`tavimoro/v1/device-link/${kind}`, ...fields].join("\n"));
}
