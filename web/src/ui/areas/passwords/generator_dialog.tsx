// The generator inside the editor: a random password or a passphrase with the settings last used in
// this window, a new value on every change, and its entropy.
import { useState } from "react";

import {
  PASSPHRASE_HINT,
  generatePassphrase,
  generatePassword,
  generatorBitsText,
  generatorErrorText,
  passphraseBits,
  passwordBits,
  type PassphraseOptions,
  type RandomOptions,
} from "../../../sdk/passwords/generator";
import { Button, Checkbox, Dialog, NoticeBox, SegmentedControl, Select, TextField } from "../../kit";
import { getSpacePrefs, setSpacePrefs } from "./space_prefs";

export interface GeneratorSettings {
  random: Required<Omit<RandomOptions, "minPerClass">>;
  passphrase: Required<Omit<PassphraseOptions, "wordlist">>;
}

const DEFAULTS: GeneratorSettings = {
  random: { length: 20, upper: true, lower: true, digits: true, symbols: true, excludeAmbiguous: false },
  passphrase: { words: 7, separator: "-", capitalize: true, includeNumber: true },
};

// The settings of this window's last use: Alt+G in the field generates with them.
let current: GeneratorSettings = DEFAULTS;

export function generatorSettings(): GeneratorSettings {
  return current;
}

/** A value with the current settings and the remembered mode. */
export function generateWithSettings(settings: GeneratorSettings = current): { value: string; bits: number } {
  if (getSpacePrefs().generatorMode === "passphrase") return { value: generatePassphrase(settings.passphrase), bits: Math.round(passphraseBits(settings.passphrase)) };
  return { value: generatePassword(settings.random), bits: Math.round(passwordBits(settings.random)) };
}

const SEPARATORS = [
  { value: "-", label: "Guion" },
  { value: " ", label: "Espacio" },
  { value: ".", label: "Punto" },
  { value: "", label: "Ninguno" },
];
// The select needs non-empty values.
const sepKey = (s: string) => (s === "" ? "none" : s === " " ? "space" : s);
const sepOf = (k: string) => (k === "none" ? "" : k === "space" ? " " : k);

function attempt(settings: GeneratorSettings): { value: string; bits: number } | { error: string } {
  try {
    return generateWithSettings(settings);
  } catch (e) {
    return { error: generatorErrorText(e) };
  }
}

const clampInt = (text: string, min: number, max: number, fallback: number) => {
  const n = Math.round(Number(text));
  return Number.isFinite(n) ? Math.min(max, Math.max(min, n)) : fallback;
};

export function GeneratorDialog(props: { onUse: (value: string) => void; onClose: () => void }) {
  const [settings, setSettings] = useState(current);
  const [mode, setMode] = useState(getSpacePrefs().generatorMode);
  const [result, setResult] = useState(() => attempt(current));
  const apply = (next: GeneratorSettings) => {
    setSettings(next);
    current = next;
    setResult(attempt(next));
  };
  const random = settings.random;
  const phrase = settings.passphrase;
  const setRandom = (patch: Partial<GeneratorSettings["random"]>) => apply({ ...settings, random: { ...random, ...patch } });
  const setPhrase = (patch: Partial<GeneratorSettings["passphrase"]>) => apply({ ...settings, passphrase: { ...phrase, ...patch } });
  return (
    <Dialog
      open
      size="md"
      title="Generar contraseña"
      onClose={props.onClose}
      footer={
        <>
          <Button variant="secondary" icon="refresh" onClick={() => setResult(attempt(settings))}>
            Otra
          </Button>
          <Button variant="primary" disabled={"error" in result} onClick={() => "value" in result && props.onUse(result.value)}>
            Usar
          </Button>
        </>
      }
    >
      <SegmentedControl
        label="Tipo"
        value={mode}
        options={[
          { value: "random", label: "Contraseña" },
          { value: "passphrase", label: "Frase" },
        ]}
        onChange={(m) => {
          setMode(m);
          setSpacePrefs({ generatorMode: m });
          setResult(attempt(settings));
        }}
      />
      {"error" in result ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {result.error}
        </NoticeBox>
      ) : (
        <div className="pw-gen__value">
          <output className="mv-mono" aria-label="Valor generado">
            {result.value}
          </output>
          <p className="pw-hint">{generatorBitsText(result.bits)}</p>
        </div>
      )}
      {mode === "random" ? (
        <>
          <TextField label="Longitud" type="number" min={8} max={64} value={String(random.length)} onChange={(e) => setRandom({ length: clampInt(e.target.value, 8, 64, random.length) })} />
          <Checkbox label="Mayúsculas (A–Z)" checked={random.upper} onChange={(upper) => setRandom({ upper })} />
          <Checkbox label="Minúsculas (a–z)" checked={random.lower} onChange={(lower) => setRandom({ lower })} />
          <Checkbox label="Números (0–9)" checked={random.digits} onChange={(digits) => setRandom({ digits })} />
          <Checkbox label="Símbolos (#!%)" checked={random.symbols} onChange={(symbols) => setRandom({ symbols })} />
          <Checkbox label="Evitar caracteres parecidos" checked={random.excludeAmbiguous} onChange={(excludeAmbiguous) => setRandom({ excludeAmbiguous })} />
        </>
      ) : (
        <>
          <TextField label="Número de palabras" type="number" min={3} max={10} value={String(phrase.words)} onChange={(e) => setPhrase({ words: clampInt(e.target.value, 3, 10, phrase.words) })} />
          <Select label="Separador" value={sepKey(phrase.separator)} options={SEPARATORS.map((s) => ({ value: sepKey(s.value), label: s.label }))} onChange={(k) => setPhrase({ separator: sepOf(k) })} />
          <Checkbox label="Mayúscula inicial" hint="Morvalen, Maíz, Río" checked={phrase.capitalize} onChange={(capitalize) => setPhrase({ capitalize })} />
          <Checkbox label="Agregar número" hint="Para sitios que lo piden" checked={phrase.includeNumber} onChange={(includeNumber) => setPhrase({ includeNumber })} />
          <p className="pw-hint">{PASSPHRASE_HINT}</p>
        </>
      )}
    </Dialog>
  );
}
