// The desktop window's own screens: the lock screen, the sign-in entry and its device settings.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  unlock: "Morvalen está bloqueado",
  signInEntry: "Iniciar sesión",
  extension: "Extensiones vinculadas",
  ssh: "Agente SSH",
});
