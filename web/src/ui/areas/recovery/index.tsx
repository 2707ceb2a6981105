// Trusted contacts and social recovery.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  contactVerify: "Verificar contacto",
  contactKey: "Llave del contacto",
  mode: "Modo de recuperación",
  split: "Repartir recuperación",
  requests: "Solicitudes de ayuda",
  request: "Solicitud de ayuda",
  requestWords: "Palabras de verificación",
  askForHelp: "Pedir ayuda a mis contactos",
  contactInvitation: "Invitación de contacto",
  cancel: "Cancelar recuperación",
});
