// The passwords space: access, set-up, list, detail, editor, vaults and sharing.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  list: "Contraseñas",
  new: "Nuevo acceso",
  item: "Acceso",
  itemEdit: "Editar acceso",
  vaults: "Bóvedas",
  recoverySettings: "Recuperación de Contraseñas",
  recoveryContacts: "Contactos para Contraseñas",
  shared: "Contraseñas compartidas",
  sharedVerify: "Verificar miembro",
  separate: "Separar Contraseñas",
  join: "Unir Contraseñas",
  activate: "Activar Contraseñas",
  unlock: "Desbloquear Contraseñas",
  recover: "Recuperar Contraseñas",
  recoverKit: "Recuperar con el kit",
  recoverContacts: "Recuperar con tus contactos",
});
