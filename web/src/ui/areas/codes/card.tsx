// One code of the list on the kit's card, memoised per entry. The card reads the clock itself and
// re-renders only when its code or its next code changes; its ring redraws on its own each second.
import { memo } from "react";

import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { OtpCodeCard, currentSecond, useSecondKey, type OtpCardMode, type Point } from "../../kit";
import { serviceAvatar } from "../../shell/services";
import { codeState, tickKey } from "./code_state";

export interface CardView {
  entry: CodeEntry;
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
  useSecondKey((second) => tickKey(item, second));
  const state = codeState(item, currentSecond());
  const avatar = serviceAvatar(item);
  const name = item.issuer.trim() || item.account.trim() || "Sin nombre";
  return (
    <OtpCodeCard
      issuer={item.issuer.trim() || (item.account.trim() ? "" : "Sin nombre")}
      account={item.account}
      code={state.code}
      nextCode={state.next}
      kind={item.type}
      liveTimer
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
      onCopy={() => props.onCopy(entry, codeState(item, Math.floor(Date.now() / 1000)).code)}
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
    a.onMenu === b.onMenu
  );
}

export const CodeCard = memo(CodeCardView, same);
