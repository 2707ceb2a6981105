// The generator: a password, a phrase or a PIN drawn again on every change, its strength, copying
// (kept among this device's recent values) and handing the value to a new login.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";

import {
  crackTimeText,
  entropyLevel,
  generatePassphrase,
  generatePassword,
  generatePin,
  generatorErrorText,
  passphraseBits,
  passwordBits,
  pinBits,
  pinCombinationsText,
  type GeneratedKind,
} from "../../../sdk/passwords/generator";
import type { GeneratorRecents, RecentsList } from "../../../sdk/passwords/generator_recents";
import { Button, Card, Checkbox, EmptyState, List, ListRow, NoticeBox, PageHead, SegmentedControl, TextField, Toggle } from "../../kit";
import { useClient, useSession } from "../../shell/providers";
import { getSpacePrefs, setSpacePrefs } from "../passwords/space_prefs";
import { ColouredValue, MASK, useCopy } from "../passwords/widgets";

export const GENERATOR_TEXTS = {
  title: "Generador",
  tabs: { password: "Contraseña", passphrase: "Frase", pin: "PIN" },
  length: "Longitud",
  upper: "Mayúsculas (A–Z)",
  lower: "Minúsculas (a–z)",
  digits: "Números (0–9)",
  symbols: "Símbolos (#!%)",
  similar: "Evitar caracteres parecidos",
  words: "Número de palabras",
  separator: "Separador",
  capitalize: "Mayúscula inicial",
  capitalizeHint: "Morvalen, Maíz, Río",
  number: "Agregar número",
  numberHint: "Para sitios que lo piden",
  pinDigits: "Dígitos",
  avoid: "Evitar patrones (1234, 1111)",
  avoidHint: "Sin series, repeticiones ni fechas obvias",
  regenerate: "Regenerar",
  another: "Otra",
  result: "Resultado",
  legend: [" letras", " números", " símbolos"] as const,
  strength: "Fortaleza",
  strengthLine: (level: string, bits: number) => `${level} · ~${bits} bits`,
  moreWords: (n: number) => `Con ${n + 1} palabras, mucho más.`,
  pinNote: "Un PIN sirve donde hay pocos intentos: tarjetas, candados o el bloqueo del teléfono. Para una cuenta en línea, usa una contraseña o una frase.",
  copy: "Copiar",
  useInLogin: "Usar en un acceso nuevo ›",
  recents: "Recientes en este dispositivo",
  show: "Mostrar",
  hide: "Ocultar",
  clear: "Borrar recientes",
  recentsNote: "El historial se queda solo en este dispositivo y se borra al cerrar sesión.",
  lockedTitle: "Recientes bloqueados",
  lockedText: "Desbloquea para verlos. Mientras tanto, lo que copies no se guarda aquí.",
  emptyTitle: "Aún no hay nada aquí",
  emptyText: "Lo que generes y copies aparecerá aquí por 30 días.",
} as const;

export const SEPARATORS = [
  { value: "-", label: "Guion" },
  { value: " ", label: "Espacio" },
  { value: ".", label: "Punto" },
  { value: "", label: "Ninguno" },
] as const;

export interface GeneratorSettings {
  kind: GeneratedKind;
  length: number;
  upper: boolean;
  lower: boolean;
  digits: boolean;
  symbols: boolean;
  excludeAmbiguous: boolean;
  words: number;
  separator: string;
  capitalize: boolean;
  includeNumber: boolean;
  pinDigits: number;
  avoidPatterns: boolean;
}

export const GENERATOR_DEFAULTS: Omit<GeneratorSettings, "kind"> = {
  length: 20,
  upper: true,
  lower: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: false,
  words: 7,
  separator: "-",
  capitalize: true,
  includeNumber: true,
  pinDigits: 6,
  avoidPatterns: true,
};

export const LIMITS = { length: [8, 64], words: [3, 10], pinDigits: [4, 12] } as const;

const clamp = (n: number, [lo, hi]: readonly [number, number]) => (Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : lo);

export type Generated = { ok: true; value: string; bits: number } | { ok: false; error: string };

/** One draw for the settings; a refused combination gives its text instead of a value. */
export function generateFor(s: GeneratorSettings): Generated {
  try {
    if (s.kind === "pin") {
      const digits = clamp(s.pinDigits, LIMITS.pinDigits);
      return { ok: true, value: generatePin(digits, s.avoidPatterns), bits: pinBits(digits) };
    }
    if (s.kind === "passphrase") {
      const o = { words: clamp(s.words, LIMITS.words), separator: s.separator, capitalize: s.capitalize, includeNumber: s.includeNumber };
      return { ok: true, value: generatePassphrase(o), bits: passphraseBits(o) };
    }
    const o = { length: clamp(s.length, LIMITS.length), upper: s.upper, lower: s.lower, digits: s.digits, symbols: s.symbols, excludeAmbiguous: s.excludeAmbiguous };
    return { ok: true, value: generatePassword(o), bits: passwordBits(o) };
  } catch (e) {
    return { ok: false, error: generatorErrorText(e) };
  }
}

/** The strength lines: the level with the rounded bits, the crack time, and the phrase's or PIN's extra. */
export function strengthTexts(s: GeneratorSettings, bits: number): { line: string; crack: string; extra: string | null } {
  const rounded = Math.round(bits);
  const line = GENERATOR_TEXTS.strengthLine(entropyLevel(bits).name, rounded);
  if (s.kind === "pin") return { line: `${line} · ${pinCombinationsText(s.pinDigits)}`, crack: crackTimeText(bits, "pin"), extra: GENERATOR_TEXTS.pinNote };
  const words = clamp(s.words, LIMITS.words);
  const extra = s.kind === "passphrase" && words < LIMITS.words[1] ? GENERATOR_TEXTS.moreWords(words) : null;
  return { line, crack: crackTimeText(bits, s.kind), extra };
}

function NumberOption(props: { label: string; value: number; range: readonly [number, number]; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(props.value));
  useEffect(() => setText(String(props.value)), [props.value]);
  return (
    <TextField
      label={props.label}
      type="number"
      inputMode="numeric"
      min={props.range[0]}
      max={props.range[1]}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        const n = Number(e.target.value);
        if (e.target.value !== "" && Number.isInteger(n) && n >= props.range[0] && n <= props.range[1]) props.onChange(n);
      }}
      onBlur={() => {
        const n = clamp(Number(text), props.range);
        setText(String(n));
        props.onChange(n);
      }}
    />
  );
}

function useRecents(recents: GeneratorRecents | null) {
  const [list, setList] = useState<RecentsList | null>(null);
  // The recent values open with the codes session: read again whenever it locks or unlocks.
  const status = useSession().status;
  const reload = useCallback(() => {
    if (!recents) return;
    void recents.list().then(setList, () => setList({ locked: true, entries: [], max: 10 }));
  }, [recents]);
  useEffect(reload, [reload, status]);
  return { list, reload };
}

function RecentsCard(props: { recents: GeneratorRecents | null; list: RecentsList | null; reload: () => void }) {
  const copy = useCopy();
  const [shown, setShown] = useState<ReadonlySet<string>>(new Set());
  const T = GENERATOR_TEXTS;
  const list = props.list;
  const toggle = (id: string) =>
    setShown((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  let body;
  if (!list) body = null;
  else if (list.locked) body = <EmptyState icon="lock" title={T.lockedTitle} text={T.lockedText} />;
  else if (list.entries.length === 0) body = <EmptyState icon="clock" title={T.emptyTitle} text={T.emptyText} />;
  else
    body = (
      <List label={T.recents}>
        {list.entries.map((e) => (
          <ListRow
            key={e.id}
            title={shown.has(e.id) ? <ColouredValue value={e.value} /> : <span className="mv-mono">{MASK}</span>}
            trailing={
              <span className="tl-actions">
                <Button size="sm" variant="ghost" onClick={() => toggle(e.id)}>
                  {shown.has(e.id) ? T.hide : T.show}
                </Button>
                <Button size="sm" variant="ghost" onClick={() => void copy(e.value, T.tabs[e.kind])}>
                  {T.copy}
                </Button>
              </span>
            }
          />
        ))}
      </List>
    );
  return (
    <Card
      title={T.recents}
      actions={
        list && !list.locked && list.entries.length > 0 ? (
          <Button size="sm" variant="ghost" onClick={() => void props.recents?.clear().then(props.reload)}>
            {T.clear}
          </Button>
        ) : null
      }
    >
      {body}
      <p className="tl-note">{T.recentsNote}</p>
    </Card>
  );
}

export function GeneratorPage() {
  const client = useClient();
  const navigate = useNavigate();
  const copy = useCopy();
  const recents = client.wiring.slots.peek<GeneratorRecents>("generatorRecents") ?? null;
  const { list, reload } = useRecents(recents);
  const T = GENERATOR_TEXTS;
  const [settings, setSettings] = useState<GeneratorSettings>(() => ({ ...GENERATOR_DEFAULTS, kind: getSpacePrefs().generatorMode === "passphrase" ? "passphrase" : "password" }));
  const [draw, setDraw] = useState(0);
  // Drawn again on every change of the settings and on "Regenerar".
  const result = useMemo(() => generateFor(settings), [settings, draw]);
  const set = (patch: Partial<GeneratorSettings>) => setSettings((s) => ({ ...s, ...patch }));
  const choose = (kind: GeneratedKind) => {
    set({ kind });
    if (kind !== "pin") setSpacePrefs({ generatorMode: kind === "passphrase" ? "passphrase" : "random" });
  };
  const onCopy = async () => {
    if (!result.ok) return;
    if (await copy(result.value, T.tabs[settings.kind])) {
      await recents?.add(settings.kind, result.value);
      reload();
    }
  };
  const onUse = async () => {
    if (!result.ok) return;
    await recents?.handToNewLogin(settings.kind, result.value);
    navigate("/contrasenas/nueva");
  };
  const strength = result.ok ? strengthTexts(settings, result.bits) : null;
  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      <SegmentedControl<GeneratedKind>
        label={T.title}
        value={settings.kind}
        options={(["password", "passphrase", "pin"] as const).map((k) => ({ value: k, label: T.tabs[k] }))}
        onChange={choose}
      />
      <Card title={T.result}>
        {result.ok ? (
          <div className="tl-result">
            <ColouredValue className="tl-result__value" value={result.value} />
            {settings.kind === "password" ? (
              <p className="tl-legend" aria-hidden="true">
                <span className="pw-char--letter">●</span>
                {T.legend[0]} <span className="pw-char--digit">●</span>
                {T.legend[1]} <span className="pw-char--symbol">●</span>
                {T.legend[2]}
              </p>
            ) : null}
          </div>
        ) : (
          <NoticeBox tone="danger">{result.error}</NoticeBox>
        )}
        <div className="tl-actions">
          <Button variant="secondary" icon="refresh" onClick={() => setDraw((n) => n + 1)}>
            {settings.kind === "password" ? T.regenerate : T.another}
          </Button>
          <Button variant="primary" icon="copy" disabled={!result.ok} onClick={() => void onCopy()}>
            {T.copy}
          </Button>
          {settings.kind !== "pin" ? (
            <Button variant="ghost" disabled={!result.ok} onClick={() => void onUse()}>
              {T.useInLogin}
            </Button>
          ) : null}
        </div>
      </Card>
      {strength ? (
        <Card title={T.strength}>
          <p className="tl-strength">{strength.line}</p>
          <p className="tl-note">{strength.crack}</p>
          {strength.extra ? <p className="tl-note">{strength.extra}</p> : null}
        </Card>
      ) : null}
      <Card>
        {settings.kind === "password" ? (
          <div className="tl-options">
            <NumberOption label={T.length} value={settings.length} range={LIMITS.length} onChange={(length) => set({ length })} />
            <Checkbox label={T.upper} checked={settings.upper} onChange={(upper) => set({ upper })} />
            <Checkbox label={T.lower} checked={settings.lower} onChange={(lower) => set({ lower })} />
            <Checkbox label={T.digits} checked={settings.digits} onChange={(digits) => set({ digits })} />
            <Checkbox label={T.symbols} checked={settings.symbols} onChange={(symbols) => set({ symbols })} />
            <Checkbox label={T.similar} checked={settings.excludeAmbiguous} onChange={(excludeAmbiguous) => set({ excludeAmbiguous })} />
          </div>
        ) : settings.kind === "passphrase" ? (
          <div className="tl-options">
            <NumberOption label={T.words} value={settings.words} range={LIMITS.words} onChange={(words) => set({ words })} />
            <SegmentedControl
              label={T.separator}
              value={SEPARATORS.find((o) => o.value === settings.separator)?.label ?? "Guion"}
              options={SEPARATORS.map((o) => ({ value: o.label, label: o.label }))}
              onChange={(label) => set({ separator: SEPARATORS.find((o) => o.label === label)?.value ?? "-" })}
            />
            <Toggle label={T.capitalize} description={T.capitalizeHint} checked={settings.capitalize} onChange={(capitalize) => set({ capitalize })} />
            <Toggle label={T.number} description={T.numberHint} checked={settings.includeNumber} onChange={(includeNumber) => set({ includeNumber })} />
          </div>
        ) : (
          <div className="tl-options">
            <NumberOption label={T.pinDigits} value={settings.pinDigits} range={LIMITS.pinDigits} onChange={(pinDigits) => set({ pinDigits })} />
            <Toggle label={T.avoid} description={T.avoidHint} checked={settings.avoidPatterns} onChange={(avoidPatterns) => set({ avoidPatterns })} />
          </div>
        )}
      </Card>
      <RecentsCard recents={recents} list={list} reload={reload} />
    </section>
  );
}
