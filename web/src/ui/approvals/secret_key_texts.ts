// What the Secret Key entry says about a Secret Key that cannot be used.
import { errorCode } from "../errors";

export const SECRET_KEY_PLACEHOLDER = "Q2-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXXX";

export const SECRET_KEY_TEXTS = {
  typo: "Esta Secret Key tiene un error de escritura. Revisa cada letra.",
  newer: "Esta Secret Key es de una versión más nueva de Morvalen. Actualiza la app.",
  format: "Eso no parece una Secret Key. Empieza con Q2-.",
  wrong: "Contraseña o Secret Key incorrecta.",
} as const;

/** The text for a Secret Key problem, or null when the failure is something else. */
export function secretKeyErrorText(e: unknown): string | null {
  switch (errorCode(e)) {
    case "SECRET_KEY_CHECKSUM":
      return SECRET_KEY_TEXTS.typo;
    case "SECRET_KEY_VERSION":
      return SECRET_KEY_TEXTS.newer;
    case "SECRET_KEY_FORMAT":
      return SECRET_KEY_TEXTS.format;
    case "INVALID_CREDENTIALS":
    case "SECRET_KEY_REQUIRED":
    case "WRONG_PASSWORD":
      return SECRET_KEY_TEXTS.wrong;
    default:
      return null;
  }
}
