/** Origins of the desktop app and of the development server. */
export const APP_ORIGINS = ["morvalen://localhost", "http://localhost:1420"];

/** The fake user pool served on the same origin as the service. */
export const COGNITO = {
  region: "local-1",
  userPoolId: "local-1_Morvalen",
  clientIds: { web: "local-web-client", desktop: "local-desktop-client", recovery: "local-recovery-client" },
} as const;
