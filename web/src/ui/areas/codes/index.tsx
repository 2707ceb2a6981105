// The codes space: list, adding, detail and editor, import and export, vaults.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  list: "Códigos",
  add: "Agregar código",
  addManual: "Agregar código a mano",
  addConfirm: "Confirmar código",
  item: "Código",
  itemEdit: "Editar código",
  importGoogle: "Importar de Google Authenticator",
  importFile: "Importar archivo",
  importReview: "Revisar importación",
  importResult: "Resultado de la importación",
  importAuthy: "Importar de Authy",
  export: "Exportar códigos",
  exportPlain: "Exportar sin cifrar",
  vaults: "Bóvedas",
});
