// A link for someone without an account: its limits, the optional passphrase, the link once made,
// and the item's active links with their revocation. Code links use it too, with 7 days at most.
import { useEffect, useRef, useState } from "react";

import type { LoginRecord } from "../../../sdk/passwords/login_record";
import type { ShareLinkOptions } from "../../../sdk/passwords/space_sharing";
import type { LoginEntry } from "../../../sdk/passwords/space_content";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { loginName } from "../../../desktop/passwords_quick";
import { Button, Checkbox, Dialog, NoticeBox, PasswordField, SegmentedControl, TextField, useToast } from "../../kit";
import { errorCode } from "../../errors";
import { useCopy } from "./widgets";
import { dateText, kindOf, plural, template } from "./login_texts";
import { spaceErrorText } from "./texts";

export type Expiry = NonNullable<ShareLinkOptions["expiresIn"]> | "none";

const EXPIRIES: { value: Expiry; label: string; days: number }[] = [
  { value: "1h", label: "1 hora", days: 0 },
  { value: "1d", label: "1 día", days: 1 },
  { value: "7d", label: "7 días", days: 7 },
  { value: "30d", label: "30 días", days: 30 },
  { value: "none", label: "Sin fecha", days: 30 },
];

export const SHARE_TEXTS = {
  title: "Compartir con enlace",
  subtitle: (subject: string) => `Compartir «${subject}» con un enlace`,
  lead: "Para alguien sin Morvalen. Recibe solo este elemento y el enlace se apaga solo.",
  expiry: "Se apaga después de",
  views: "Y abrirlo como máximo",
  viewsHint: (n: number) => `${plural(n, "vez", "veces")} · entre 1 y 100`,
  unlimited: "Sin límite de aperturas",
  noDate: "Por seguridad, todo enlace caduca a los 30 días.",
  noLimit: "Elige un límite de aperturas, una fecha o ambos. No hay enlaces sin límite.",
  badViews: "Escribe un número de aperturas entre 1 y 100.",
  passphrase: "Frase de acceso (opcional)",
  passphraseHint: "Se pide al abrir el enlace. Mándala por otro canal (una llamada, otro chat).",
  notes: "Incluir notas",
  notesHint: "Si no, solo va lo demás del elemento",
  sharedLogin: "Se comparte el título, usuario, contraseña y sitios tal como están ahora.",
  sharedOther: "Se comparte su contenido tal como está ahora.",
  never: " Nunca el código de verificación ni los campos extra.",
  create: "Crear enlace",
  limitRequired: "Elige un límite de aperturas, una fecha o ambos.",
  clockSkew: "Revisa la fecha y hora de este equipo.",
  ready: "Enlace listo",
  keyAfterHash: "La llave va después del #: nunca llega a nuestro servidor. Mándalo por un canal distinto al de la frase de acceso.",
  copy: "Copiar enlace",
  copied: "Enlace",
  sendPassphrase: "Envía la frase de acceso por otro canal, nunca junto con el enlace.",
  seenLogin: "Quien abra el enlace verá la contraseña y podrá copiarla. Si ya se abrió y dejas de confiar, cambia la contraseña.",
  seenOther: (noun: string) => `Quien abra el enlace verá esta ${noun} y podrá copiarla. Revocar el enlace no borra lo que ya se vio.`,
  seenCode: "Quien abra el enlace verá los códigos de este elemento y podrá copiarlos. Revocar el enlace no borra lo que ya se vio.",
  active: "Enlaces activos · puedes apagarlos cuando quieras",
  none: "No hay enlaces activos.",
  loading: "Cargando…",
  revoke: "Revocar",
  revoked: "Enlace revocado",
  close: "Cerrar",
} as const;

export interface ShareLink {
  shareId: string;
  views: number;
  maxViews: number | null;
  expiresAt: string | null;
  hasPassphrase: boolean;
}

/** One active link as the list shows it. */
export function shareLinkLine(s: ShareLink): string {
  const views = s.maxViews === null ? `${s.views} ${plural(s.views, "apertura", "aperturas")}` : `${s.views}/${s.maxViews} aperturas`;
  return views + (s.expiresAt ? ` · caduca ${dateText(s.expiresAt)}` : "") + (s.hasPassphrase ? " · con frase" : "");
}

function asLink(b: Record<string, unknown>): ShareLink | null {
  if (typeof b.shareId !== "string") return null;
  return {
    shareId: b.shareId,
    views: typeof b.views === "number" ? b.views : 0,
    maxViews: typeof b.maxViews === "number" ? b.maxViews : null,
    expiresAt: typeof b.expiresAt === "string" ? b.expiresAt : null,
    hasPassphrase: b.hasPassphrase === true,
  };
}

/** The page's own origin on a local development host; elsewhere the links use the default. */
export function linkOrigin(location: { protocol: string; hostname: string; origin: string }): string | undefined {
  const local = ["localhost", "127.0.0.1", "[::1]", "::1"].includes(location.hostname);
  return (location.protocol === "http:" || location.protocol === "https:") && local ? location.origin : undefined;
}

export interface ShareLinkSubject {
  subject: string;
  /** "contraseña" for logins; other kinds name themselves in the warnings. */
  noun: string;
  login: boolean;
  /** Notes can go along (not for secure notes, whose notes are the content). */
  notesOption: boolean;
  /** Code links last a week at most. */
  maxDays: 7 | 30;
  /** A one-time code: what it shares is the code itself, and it starts at one hour. */
  code?: boolean;
  create(options: ShareLinkOptions): Promise<{ url: string }>;
  list(): Promise<Record<string, unknown>[]>;
  revoke(shareId: string): Promise<void>;
}

/** Whether a login can be shared by link: its vault allows links, and it is not an SSH key. */
export function canShareLink(space: PasswordsSpace, entry: LoginEntry, rec: LoginRecord): boolean {
  if (kindOf(rec) === "sshKey") return false;
  try {
    return space.shareLinkAvailability(entry.vaultId) === "available";
  } catch {
    return false;
  }
}

export function loginShareSubject(space: PasswordsSpace, entry: LoginEntry, rec: LoginRecord): ShareLinkSubject {
  const kind = kindOf(rec);
  const ref = { vaultId: entry.vaultId, itemId: entry.itemId };
  return {
    subject: loginName(entry.login),
    noun: template(kind).noun,
    login: kind === "login",
    notesOption: kind !== "note",
    maxDays: 30,
    create: (options) => space.createShareLink(ref, options),
    list: () => space.listShareLinks(ref),
    revoke: (shareId) => space.revokeShareLink(entry.vaultId, shareId),
  };
}

export function ShareLinkDialog(props: ShareLinkSubject & { onClose: () => void }) {
  const copy = useCopy();
  const toast = useToast();
  const expiries = EXPIRIES.filter((e) => e.days <= props.maxDays && (props.maxDays === 30 || e.value !== "none"));
  const [expiry, setExpiry] = useState<Expiry>(props.code ? "1h" : "1d");
  const [views, setViews] = useState("1");
  const [unlimited, setUnlimited] = useState(false);
  const [passphrase, setPassphrase] = useState("");
  const [notes, setNotes] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [made, setMade] = useState<{ url: string; passphrase: boolean } | null>(null);
  const [links, setLinks] = useState<ShareLink[] | null>(null);
  const [loads, setLoads] = useState(0);
  // The subject's calls are made anew on each render of the page: the list is read on open and after changes.
  const list = useRef(props.list);
  list.current = props.list;
  useEffect(() => {
    let live = true;
    void list.current().then(
      (all) => live && setLinks(all.map(asLink).filter((l): l is ShareLink => l !== null)),
      () => live && setLinks([]),
    );
    return () => {
      live = false;
    };
  }, [loads]);

  const count = Number(views.trim());
  const badViews = !unlimited && !(Number.isInteger(count) && count >= 1 && count <= 100 && /^\d+$/.test(views.trim()));
  const noLimit = unlimited && expiry === "none";
  const submit = async () => {
    if (noLimit || badViews || busy) return;
    setBusy(true);
    setError(null);
    try {
      const options: ShareLinkOptions = {
        maxViews: unlimited ? null : count,
        expiresIn: expiry === "none" ? null : expiry,
        includeNotes: props.notesOption && notes,
        ...(passphrase !== "" ? { passphrase } : {}),
      };
      const origin = linkOrigin(window.location);
      if (origin) options.origin = origin;
      const { url } = await props.create(options);
      setMade({ url, passphrase: passphrase !== "" });
      setPassphrase("");
      setLoads((n) => n + 1);
    } catch (e) {
      const code = errorCode(e);
      setError(code === "SHARE_LIMIT_REQUIRED" ? SHARE_TEXTS.limitRequired : code === "SHARE_CLOCK_SKEW" ? SHARE_TEXTS.clockSkew : spaceErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const revoke = async (shareId: string) => {
    try {
      await props.revoke(shareId);
      toast.show(SHARE_TEXTS.revoked, { icon: "check" });
      setLoads((n) => n + 1);
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    }
  };
  const seen = props.code ? SHARE_TEXTS.seenCode : props.login ? SHARE_TEXTS.seenLogin : SHARE_TEXTS.seenOther(props.noun);
  return (
    <Dialog
      open
      size="md"
      title={SHARE_TEXTS.title}
      description={SHARE_TEXTS.subtitle(props.subject)}
      onClose={props.onClose}
      onSubmit={(e) => {
        e.preventDefault();
        if (!made) void submit();
      }}
      footer={
        made ? (
          <Button onClick={props.onClose}>{SHARE_TEXTS.close}</Button>
        ) : (
          <Button type="submit" variant="primary" loading={busy} disabled={noLimit || badViews}>
            {SHARE_TEXTS.create}
          </Button>
        )
      }
    >
      {made ? (
        <div className="pw-share__ready">
          <TextField label={<span className="pw-share__title">{SHARE_TEXTS.ready}</span>} value={made.url} readOnly mono />
          <p className="pw-hint">{SHARE_TEXTS.keyAfterHash}</p>
          <Button icon="copy" variant="secondary" onClick={() => void copy(made.url, SHARE_TEXTS.copied)}>
            {SHARE_TEXTS.copy}
          </Button>
          {made.passphrase ? <NoticeBox tone="warning">{SHARE_TEXTS.sendPassphrase}</NoticeBox> : null}
          <NoticeBox tone="neutral">{seen}</NoticeBox>
        </div>
      ) : (
        <>
          <p>{SHARE_TEXTS.lead}</p>
          <SegmentedControl label={SHARE_TEXTS.expiry} value={expiry} options={expiries.map((e) => ({ value: e.value, label: e.label }))} onChange={setExpiry} />
          {expiry === "none" ? <p className="pw-hint">{SHARE_TEXTS.noDate}</p> : null}
          <TextField
            label={SHARE_TEXTS.views}
            inputMode="numeric"
            value={views}
            disabled={unlimited}
            hint={SHARE_TEXTS.viewsHint(Number.isFinite(count) ? count : 0)}
            error={badViews ? SHARE_TEXTS.badViews : undefined}
            onChange={(e) => setViews(e.target.value)}
          />
          <Checkbox label={SHARE_TEXTS.unlimited} checked={unlimited} onChange={setUnlimited} />
          {noLimit ? (
            <NoticeBox tone="danger" icon="alert-circle">
              {SHARE_TEXTS.noLimit}
            </NoticeBox>
          ) : null}
          <PasswordField label={SHARE_TEXTS.passphrase} hint={SHARE_TEXTS.passphraseHint} autoComplete="off" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
          {props.notesOption ? <Checkbox label={SHARE_TEXTS.notes} hint={SHARE_TEXTS.notesHint} checked={notes} onChange={setNotes} /> : null}
          <p className="pw-hint">{props.login ? SHARE_TEXTS.sharedLogin + SHARE_TEXTS.never : props.code ? SHARE_TEXTS.sharedOther : SHARE_TEXTS.sharedOther + SHARE_TEXTS.never}</p>
          {error ? (
            <NoticeBox tone="danger" icon="alert-circle">
              {error}
            </NoticeBox>
          ) : null}
        </>
      )}
      <section className="pw-share__links" aria-label={SHARE_TEXTS.active}>
        <p className="pw-share__title">{SHARE_TEXTS.active}</p>
        {links === null ? (
          <p className="pw-hint">{SHARE_TEXTS.loading}</p>
        ) : links.length === 0 ? (
          <p className="pw-hint">{SHARE_TEXTS.none}</p>
        ) : (
          <ul>
            {links.map((l) => (
              <li key={l.shareId} className="pw-share__link">
                <span>{shareLinkLine(l)}</span>
                <Button size="sm" variant="ghost" onClick={() => void revoke(l.shareId)}>
                  {SHARE_TEXTS.revoke}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </Dialog>
  );
}
