import { cx } from "./classes";
import { QrCode } from "./qr";

/** The digits in blocks of five; anything that is not a digit is dropped. */
export function safetyBlocks(digits: string): string[] {
  const clean = digits.replace(/\D/g, "");
  const out: string[] = [];
  for (let i = 0; i < clean.length; i += 5) out.push(clean.slice(i, i + 5));
  return out;
}

export function safetyNumberLabel(digits: string): string {
  return `Número de seguridad: ${safetyBlocks(digits).map((b) => [...b].join(" ")).join(", ")}`;
}

export function SafetyNumber(props: { digits: string; qrText?: string | null }) {
  const blocks = safetyBlocks(props.digits);
  return (
    <div className="mv-safety">
      <div className="mv-safety__grid" role="img" aria-label={safetyNumberLabel(props.digits)}>
        {blocks.map((b, i) => (
          <span key={i} className="mv-safety__block" aria-hidden="true">
            {b}
          </span>
        ))}
      </div>
      {props.qrText ? (
        <figure className="mv-safety__qr">
          <QrCode text={props.qrText} label="Código QR del número de seguridad" size={160} />
          <figcaption>O escanéalo con su teléfono</figcaption>
        </figure>
      ) : null}
    </div>
  );
}

export function WordList(props: { words: string[]; label?: string }) {
  const label = `${props.label ?? "Código de verificación"}: ${props.words.join(", ")}`;
  return (
    <ol className="mv-words" aria-label={label}>
      {props.words.map((w, i) => (
        <li key={i} className="mv-words__item">
          <span className="mv-words__n" aria-hidden="true">
            {i + 1}
          </span>
          <span className="mv-words__w">{w}</span>
        </li>
      ))}
    </ol>
  );
}

/** Lines of three words joined by " · ". */
export function wordLines(words: readonly string[]): string[] {
  const lines: string[] = [];
  for (let i = 0; i < words.length; i += 3) lines.push(words.slice(i, i + 3).join(" · "));
  return lines;
}

/** Words to compare between two screens, in lines of three, read aloud as one list. */
export function WordLines(props: { words: readonly string[]; label?: string; className?: string }) {
  const label = `${props.label ?? "Palabras de verificación"}: ${props.words.join(", ")}`;
  return (
    <span className={cx("mv-wordlines", props.className)} role="img" aria-label={label}>
      {wordLines(props.words).map((line, i) => (
        <span key={i} className="mv-wordlines__line" aria-hidden="true">
          {line}
        </span>
      ))}
    </span>
  );
}
