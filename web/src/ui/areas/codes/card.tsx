// One code of the list on the kit's card, memoised per entry: a tick re-renders a card only when
// something it shows changed.
import { memo } from "react";

import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { OtpCodeCard, type OtpCardMode, type Point } from "../../kit";
import { serviceAvatar } from "../../shell/services";
import { codeState, tickKey } from "./code_state";

export interface CardView {
  entry: CodeEntry;
  second: number;
  mode: OtpCardMode;
  sharedBar: boolean;
  favorite: boolean;
  hidden: boolean;
  revealed: boolean;
  alert: boolean;
  vaultName: string | null;
  vaultColor: string | null;
  onCopy: (entry: CodeEntry, code: string) => Promise<boolean>;
  onNext: (entry: CodeEntry) => Promise<unknown>;
  onReveal: (entry: CodeEntry) => void;
  onOpen: (entry: CodeEntry) => void;
  onMenu: (entry: CodeEntry, at: Point) => void;
}

function CodeCardView(props: CardView) {
  const { entry } = props;
  const item = entry.item;
  const state = codeState(item, props.second);
  const avatar = serviceAvatar(item);
  const name = item.issuer.trim() || item.account.trim() || "Sin nombre";
  return (
    <OtpCodeCard
      issuer={item.issuer.trim() || (item.account.trim() ? "" : "Sin nombre")}
      account={item.account}
      code={state.code}
      nextCode={state.next}
      kind={item.type}
      secondsLeft={state.secondsLeft}
      period={state.period || undefined}
      counter={item.type === "hotp" ? item.counter : null}
      tint={avatar.tint}
      initial={avatar.initial}
      favorite={props.favorite}
      tags={props.mode === "compact" ? [] : item.tags}
      hidden={props.hidden}
      revealed={props.revealed}
      mobileOnly={item.mobileOnly}
      pending={entry.pending}
      vaultName={props.vaultName}
      vaultColor={props.vaultColor}
      integrityAlert={props.alert}
      timerStyle={props.sharedBar ? "shared" : "ring"}
      mode={props.mode}
      onCopy={() => props.onCopy(entry, state.code)}
      onNext={() => props.onNext(entry)}
      onReveal={() => props.onReveal(entry)}
      onOpen={() => props.onOpen(entry)}
      openLabel={`Abrir ${name}`}
      onMenu={(at) => props.onMenu(entry, at)}
      menuLabel={`Acciones de ${name}`}
    />
  );
}

function same(a: CardView, b: CardView): boolean {
  return (
    a.entry === b.entry &&
    a.mode === b.mode &&
    a.sharedBar === b.sharedBar &&
    a.favorite === b.favorite &&
    a.hidden === b.hidden &&
    a.revealed === b.revealed &&
    a.alert === b.alert &&
    a.vaultName === b.vaultName &&
    a.vaultColor === b.vaultColor &&
    a.onCopy === b.onCopy &&
    a.onNext === b.onNext &&
    a.onReveal === b.onReveal &&
    a.onOpen === b.onOpen &&
    a.onMenu === b.onMenu &&
    tickKey(a.entry.item, a.second, a.sharedBar) === tickKey(b.entry.item, b.second, b.sharedBar)
  );
}

export const CodeCard = memo(CodeCardView, same);
