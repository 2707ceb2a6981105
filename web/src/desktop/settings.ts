// Build settings of the desktop client. The native build passes its deployment profile (config/) as the
// VITE_MORVALEN_* variables; the defaults are the production services.
const env: Record<string, string | undefined> = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};

function setting(name: string, fallback: string): string {
  const value = env[name];
  return typeof value === "string" && value !== "" ? value : fallback;
}

export interface DesktopSettings {
  apiOrigin: string;
  wsOrigin: string;
  /** The identity provider's origin; the connect-src of the content-security policy names the same one. */
  cognitoOrigin: string;
  pwnedBase: string;
  fastmailBase: string;
  configKeyId: string;
  configKeySpki: string;
}

export const desktopSettings: DesktopSettings = {
  apiOrigin: setting("VITE_MORVALEN_API_ORIGIN", "https://api.morvalen.app"),
  wsOrigin: setting("VITE_MORVALEN_WS_ORIGIN", "wss://realtime.morvalen.app"),
  cognitoOrigin: setting("VITE_MORVALEN_COGNITO_ORIGIN", "https://cognito-idp.us-east-1.amazonaws.com"),
  pwnedBase: setting("VITE_MORVALEN_PWNED_BASE", "https://api.pwnedpasswords.com"),
  fastmailBase: setting("VITE_MORVALEN_FASTMAIL_BASE", "https://api.fastmail.com"),
  configKeyId: setting("VITE_MORVALEN_CONFIG_KEY_ID", "desktop-2026"),
  configKeySpki: setting("VITE_MORVALEN_CONFIG_KEY_SPKI", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVoO-HgKJDyLNiMXUW2CgbvTOBgo07U4kAcvN2Ca-oEQR3kvBtkZO-l7I6eFRSC_Tbg7BcVhnQeDAR5Ji7i7TEA"),
};
