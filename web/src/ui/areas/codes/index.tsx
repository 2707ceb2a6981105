// The codes space: list, adding, detail and editor, import and export, vaults.
import "./codes.css";

import { notYet } from "../../shell/not_available";
import { AddCodePage } from "./add_page";
import { CodePage } from "./code_page";
import { EditPage } from "./edit_page";
import { CodeListPage } from "./list_page";
import { ManualPage, ReviewPage } from "./review_form";
import { CodesVaultsPage } from "./vaults_page";

export const pages = {
  ...notYet({
    importGoogle: "Importar de Google Authenticator",
    importFile: "Importar archivo",
    importReview: "Revisar importación",
    importResult: "Resultado de la importación",
    importAuthy: "Importar de Authy",
    export: "Exportar códigos",
    exportPlain: "Exportar sin cifrar",
  }),
  vaults: CodesVaultsPage,
  list: CodeListPage,
  add: AddCodePage,
  addManual: ManualPage,
  addConfirm: ReviewPage,
  item: CodePage,
  itemEdit: EditPage,
};
