// The local service's configuration signing key, public half: a test key, pinned by the "local"
// profile (config/local.cmake). Its private half, local_config_key.pem, signs for `server.ts`.
export const LOCAL_CONFIG_KEY = {
  keyId: "local-test-1",
  spkiBase64Url: "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwJX_dmbIQofKcz4xQDe5fLAENMo_IWApsi5EcFXTCboFerPtInYOVeP9bFIaXDdg2FA0CW5kwCIpfakZpYOOew",
} as const;
