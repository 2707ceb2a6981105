// "Atajos globales": the codes and passwords shortcuts and the dialog that records a new one.
import { useCallback, useEffect, useState, type KeyboardEvent } from "react";

import {
  PASSWORDS_SHORTCUT_EVENT,
  codesShortcut,
  passwordsShortcut,
  platformInfo,
  type CodesShortcut,
  type PasswordsShortcut,
  type PlatformOs,
  type ShortcutReach,
} from "../../../desktop/commands";
import { isNativeError } from "../../../desktop/native";
import { Button, Card, Dialog, List, ListRow } from "../../kit";
import { acceleratorFromKey, acceleratorKeys, acceleratorText, sameCombination } from "./accelerators";

export type PasswordsShortcutState = "unavailable" | "off" | "active" | "conflict";

export function passwordsShortcutState(s: PasswordsShortcut): PasswordsShortcutState {
  if (!s.available) return "unavailable";
  if (!s.preferred) return "off";
  return s.accelerator ? "active" : "conflict";
}

export const SHORTCUT_TEXTS = {
  section: "Atajos globales",
  description: "Abre la búsqueda desde cualquier app",
  change: "Cambiar",
  conflict: "En conflicto: elige otro",
  none: "Sin atajo",
  capture: "Presiona la nueva combinación",
  cancel: "Cancelar",
  save: "Guardar atajo",
  remove: "Quitar atajo",
  codesDescription: "Abre la búsqueda rápida desde cualquier app. Si Morvalen está bloqueado, abre el desbloqueo.",
  passwordsDescription: "Abre la búsqueda de Contraseñas desde cualquier app. Si Contraseñas está bloqueado, abre su desbloqueo.",
  takenByPasswords: "Esa combinación ya abre Contraseñas. Elige otra.",
  takenByCodes: "Esa combinación ya abre Códigos. Elige otra.",
  conflictCodes: "Otra app ya usa esa combinación. Elige otra.",
  conflictPasswords: "Otra app (o el atajo de Códigos) ya usa esa combinación. Elige otra.",
  invalid: "Esa combinación no es válida.",
  failed: "No pudimos guardar el atajo.",
  windowOnly: "Este escritorio no ofrece atajos globales: el atajo solo funciona con Morvalen en primer plano.",
  unassigned: "Sin asignar en el escritorio",
} as const;

/** What fires a registered shortcut, where the desktop binds it: the trigger it gave (as keys when
 * it reads as an accelerator, else in the desktop's words), or none yet. */
export function desktopTrigger(s: ShortcutReach): { keys: string } | { text: string } {
  if (s.trigger) return { keys: s.trigger };
  if (s.triggerText) return { text: s.triggerText };
  return { text: SHORTCUT_TEXTS.unassigned };
}

/** The row's line under its title: a shortcut that only works inside the app says so. */
export function reachDescription(s: ShortcutReach | null): string {
  return s?.reach === "window" ? SHORTCUT_TEXTS.windowOnly : SHORTCUT_TEXTS.description;
}

export function captureHint(os: PlatformOs): string {
  return `Usa al menos una tecla modificadora (${os === "macos" ? "⌘, Option o Shift" : "Ctrl, Alt o Shift"}) más una letra, número o F1–F12.`;
}

export type ShortcutKind = "codes" | "passwords";

/** What saving gives: null when saved, else the text the dialog shows. */
export async function saveShortcut(
  kind: ShortcutKind,
  accelerator: string | null,
  other: string | null,
  os: PlatformOs,
): Promise<string | null> {
  if (accelerator !== null && sameCombination(accelerator, other, os)) {
    return kind === "codes" ? SHORTCUT_TEXTS.takenByPasswords : SHORTCUT_TEXTS.takenByCodes;
  }
  try {
    if (kind === "codes") await codesShortcut.set(accelerator ?? "");
    else await passwordsShortcut.set(accelerator);
    return null;
  } catch (e) {
    if (isNativeError(e, "conflict")) return kind === "codes" ? SHORTCUT_TEXTS.conflictCodes : SHORTCUT_TEXTS.conflictPasswords;
    if (isNativeError(e, "invalid_input")) return SHORTCUT_TEXTS.invalid;
    return SHORTCUT_TEXTS.failed;
  }
}

// The key caps are drawn for the eye; the combination is read out once, by its name.
function Keys(props: { accelerator: string; os: PlatformOs }) {
  return (
    <span className="dk-keys" role="img" aria-label={acceleratorText(props.accelerator, props.os)}>
      {acceleratorKeys(props.accelerator, props.os).map((k, i) => (
        <kbd key={i} className="mv-kbd" aria-hidden="true">
          {k}
        </kbd>
      ))}
    </span>
  );
}

let osOnce: Promise<PlatformOs> | null = null;
function currentOs(): Promise<PlatformOs> {
  osOnce ??= platformInfo().then(
    (i) => i.os,
    () => "other" as PlatformOs,
  );
  return osOnce;
}

function useOs(): PlatformOs {
  const [os, setOs] = useState<PlatformOs>("windows");
  useEffect(() => {
    let live = true;
    void currentOs().then((o) => live && setOs(o));
    return () => {
      live = false;
    };
  }, []);
  return os;
}

export function ShortcutDialog(props: {
  kind: ShortcutKind;
  title: string;
  os: PlatformOs;
  /** The other shortcut's accelerator, which this one may not take. */
  other: string | null;
  canRemove: boolean;
  onClose: () => void;
  onSaved: () => void;
}) {
  const { kind, os } = props;
  const [captured, setCaptured] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape" || e.key === "Tab") return;
    e.preventDefault();
    e.stopPropagation();
    const accel = acceleratorFromKey(e, os);
    if (accel) {
      setCaptured(accel);
      setError(null);
    }
  };

  const save = async (accelerator: string | null) => {
    setBusy(true);
    const text = await saveShortcut(kind, accelerator, props.other, os);
    setBusy(false);
    if (text) {
      setError(text);
      return;
    }
    props.onSaved();
  };

  return (
    <Dialog
      open
      title={props.title}
      description={kind === "codes" ? SHORTCUT_TEXTS.codesDescription : SHORTCUT_TEXTS.passwordsDescription}
      onClose={props.onClose}
      footer={
        <>
          {props.canRemove ? (
            <Button variant="danger-secondary" disabled={busy} onClick={() => void save(null)}>
              {SHORTCUT_TEXTS.remove}
            </Button>
          ) : null}
          <Button variant="secondary" onClick={props.onClose}>
            {SHORTCUT_TEXTS.cancel}
          </Button>
          <Button variant="primary" disabled={!captured || busy} loading={busy} onClick={() => captured && void save(captured)}>
            {SHORTCUT_TEXTS.save}
          </Button>
        </>
      }
    >
      <div className="dk-capturebox" role="textbox" tabIndex={0} aria-label={SHORTCUT_TEXTS.capture} data-autofocus onKeyDown={onKeyDown}>
        {captured ? <Keys accelerator={captured} os={os} /> : <span className="dk-capturebox__prompt">{SHORTCUT_TEXTS.capture}</span>}
      </div>
      <p className="dk-capturebox__hint">{captureHint(os)}</p>
      {error ? (
        <p className="dk-gate__error" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}

/** The section of the devices settings; it follows the native registrations. */
export function GlobalShortcutsSection() {
  const os = useOs();
  const [codes, setCodes] = useState<CodesShortcut | null>(null);
  const [passwords, setPasswords] = useState<PasswordsShortcut | null>(null);
  const [editing, setEditing] = useState<ShortcutKind | null>(null);

  const reload = useCallback(() => {
    codesShortcut.get().then(setCodes, () => setCodes({ accelerator: null, preferred: "" }));
    passwordsShortcut.get().then(setPasswords, () => setPasswords({ accelerator: null, preferred: null, available: false }));
  }, []);

  useEffect(() => {
    reload();
    window.addEventListener(PASSWORDS_SHORTCUT_EVENT, reload);
    // The desktop confirms a shortcut in a dialog of its own: coming back shows what it gave.
    window.addEventListener("focus", reload);
    return () => {
      window.removeEventListener(PASSWORDS_SHORTCUT_EVENT, reload);
      window.removeEventListener("focus", reload);
    };
  }, [reload]);

  const pwState = passwords ? passwordsShortcutState(passwords) : "unavailable";
  const pwAvailable = pwState !== "unavailable";
  const codesTitle = pwAvailable ? "Códigos" : "Atajo global";
  const codesAccel = codes?.accelerator ?? null;
  const pwAccel = passwords?.accelerator ?? passwords?.preferred ?? null;

  // A shortcut the desktop binds shows what the desktop made of it.
  const registered = (s: ShortcutReach, accelerator: string) => {
    if (s.reach !== "desktop") return <Keys accelerator={accelerator} os={os} />;
    const shown = desktopTrigger(s);
    return "keys" in shown ? <Keys accelerator={shown.keys} os={os} /> : <span className="dk-shortcuts__none">{shown.text}</span>;
  };

  const change = (kind: ShortcutKind, title: string) => (
    <Button size="sm" variant="secondary" aria-label={`Cambiar el atajo de ${title}`} onClick={() => setEditing(kind)}>
      {SHORTCUT_TEXTS.change}
    </Button>
  );

  return (
    <Card title={SHORTCUT_TEXTS.section} className="dk-shortcuts">
      <List label={SHORTCUT_TEXTS.section}>
        <ListRow
          title={codesTitle}
          subtitle={reachDescription(codes)}
          trailing={
            <span className="dk-shortcuts__value">
              {codes === null ? null : codesAccel ? registered(codes, codesAccel) : <span className="dk-shortcuts__conflict">{SHORTCUT_TEXTS.conflict}</span>}
              {change("codes", codesTitle)}
            </span>
          }
        />
        {pwAvailable ? (
          <ListRow
            title="Contraseñas"
            subtitle={reachDescription(passwords)}
            trailing={
              <span className="dk-shortcuts__value">
                {pwState === "active" && passwords?.accelerator ? (
                  registered(passwords, passwords.accelerator)
                ) : pwState === "conflict" ? (
                  <span className="dk-shortcuts__conflict">{SHORTCUT_TEXTS.conflict}</span>
                ) : (
                  <span className="dk-shortcuts__none">{SHORTCUT_TEXTS.none}</span>
                )}
                {change("passwords", "Contraseñas")}
              </span>
            }
          />
        ) : null}
      </List>
      {editing ? (
        <ShortcutDialog
          kind={editing}
          os={os}
          title={editing === "codes" ? (pwAvailable ? "Atajo de Códigos" : "Atajo global") : "Atajo de Contraseñas"}
          other={editing === "codes" ? (pwAvailable && pwState !== "off" ? pwAccel : null) : (codesAccel ?? codes?.preferred ?? null)}
          canRemove={editing === "passwords" && pwState !== "off"}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
        />
      ) : null}
    </Card>
  );
}
