// The family plan and its invitations.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  home: "Familia",
  create: "Crear familia",
  members: "Miembros",
  verify: "Verificar miembro",
  manage: "Administrar familia",
  invitation: "Invitación",
});
