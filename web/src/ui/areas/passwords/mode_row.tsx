// The way to the split or the merge of the passwords space, from the settings pages that speak of it.
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { List, ListRow } from "../../kit";
import type { PasswordsView } from "../../shell/passwords_view";
import { useClient } from "../../shell/providers";
import { MERGE_TEXTS, SETUP_TEXTS, SPLIT_TEXTS } from "./texts";

/** The mode change the space can make from its current mode, naming the mode it is in now; nothing
 * before the space is set up. `view` is the caller's, so the row follows the space's events. */
export function PasswordsModeList(props: { view: PasswordsView }) {
  const client = useClient();
  const mode = props.view.enabled ? (client.wiring.slots.peek<Pick<PasswordsSpace, "currentMode">>("passwords")?.currentMode() ?? null) : null;
  if (mode !== "separated" && mode !== "combined") return null;
  return (
    <List label="Modo de Contraseñas">
      {mode === "separated" ? (
        <ListRow title={MERGE_TEXTS.title} subtitle={SETUP_TEXTS.separated} to="/contrasenas/unir" />
      ) : (
        <ListRow title={SPLIT_TEXTS.title} subtitle={SETUP_TEXTS.combined} to="/contrasenas/separar" />
      )}
    </List>
  );
}
