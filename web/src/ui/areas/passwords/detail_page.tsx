// One login, as its own page or in the pane beside the list on wide screens: its fields by kind, the
// secret behind the guard, its one-time code, its history, the breach check, its files, its share link
// and the changes a writer may make.
import { useEffect, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigate, useParams } from "react-router";

import { expiryState, expiryText, parseCardExpiry } from "../../../sdk/passwords/login_kinds";
import { shownCode, type LoginRef, type TotpState } from "../../../sdk/passwords/space_logins";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { loginName } from "../../../desktop/passwords_quick";
import {
  Avatar,
  Badge,
  Button,
  Card,
  CodeDisplay,
  ConfirmDialog,
  CountdownRing,
  EmptyState,
  IconButton,
  NoticeBox,
  PageHead,
  SecurityAlert,
  formatCode,
  useToast,
} from "../../kit";
import { placeOf, urls } from "../../shell/paths";
import { relativeDay } from "../../shell/format";
import { useClient, useSession } from "../../shell/providers";
import { AttachmentsPanel } from "./attachments_panel";
import { formatCardNumber } from "./card_number";
import { useLoginView, type LoginView } from "./login_data";
import { BREACH_TEXTS, DETAIL_TEXTS, HISTORY_TEXTS, RULE_LABELS, TOTP_TEXTS, dateText, kindOf, template } from "./login_texts";
import { useListData } from "./list_data";
import { useFolderController } from "./list_folders";
import { listReturnPath } from "./list_model";
import { ShareLinkDialog, canShareLink, loginShareSubject } from "./share_link_dialog";
import { useScreenFocus } from "./focus";
import { spaceErrorText } from "./texts";
import { BreachCheckOff, SecretField, useCopy, useReprompt } from "./widgets";

export function LoginNotFound() {
  return (
    <EmptyState
      icon="search"
      title={DETAIL_TEXTS.notFoundTitle}
      text={DETAIL_TEXTS.notFoundText}
      actions={
        <Link className="mv-btn mv-btn--primary" to={listReturnPath()}>
          {DETAIL_TEXTS.back}
        </Link>
      }
    />
  );
}

function Row(props: { label: ReactNode; children: ReactNode; actions?: ReactNode; tone?: "mono" }) {
  return (
    <div className="pw-field">
      <span className="pw-field__label">{props.label}</span>
      <span className={props.tone === "mono" ? "pw-field__value mv-mono" : "pw-field__value"}>{props.children}</span>
      {props.actions ? <span className="pw-field__actions">{props.actions}</span> : null}
    </div>
  );
}

function CopyButton(props: { text: string; label: string; guarded?: boolean; reprompt?: boolean }) {
  const copy = useCopy();
  const guard = useReprompt();
  const run = () => void copy(props.text, props.label);
  return (
    <Button size="sm" variant="ghost" icon="copy" aria-label={`${DETAIL_TEXTS.copy} ${props.label}`} onClick={() => (props.guarded ? guard.guard(props.reprompt === true, run) : run())}>
      {DETAIL_TEXTS.copy}
    </Button>
  );
}

/** The card's expiry as the hint, warning or alert its state calls for. */
function Expiry(props: { value: string }) {
  const parsed = parseCardExpiry(props.value);
  if (!parsed) return <>{props.value}</>;
  const now = Date.now();
  const state = expiryState(parsed, now);
  const text = expiryText(parsed, now);
  return (
    <>
      {props.value}
      {state === "ok" ? (
        <span className="pw-hint"> · {text}</span>
      ) : (
        <NoticeBox tone={state === "expired" ? "danger" : "warning"} icon="alert-circle">
          {text}
        </NoticeBox>
      )}
    </>
  );
}

function Fields(props: { view: LoginView }) {
  const { record: rec, entry, writable } = props.view;
  const kind = kindOf(rec);
  const t = template(kind);
  const guard = useReprompt();
  const [noteShown, setNoteShown] = useState(false);
  const invalid = entry.signature.state === "invalid";
  const labelOf = (name: string) => t.fields.find((f) => f.name === name)?.label ?? name;
  const changed = relativeDay(rec.passwordChangedAt ?? rec.createdAt);
  const rows: ReactNode[] = [];
  if (t.usernameLabel) {
    rows.push(
      <Row
        key="user"
        label={t.usernameLabel}
        tone={kind === "sshKey" ? "mono" : undefined}
        actions={rec.username ? <CopyButton text={rec.username} label={t.usernameLabel} /> : null}
      >
        {rec.username || "—"}
        {!rec.username && writable && kind === "login" ? (
          <>
            {" "}
            <Link to={urls.loginEditor(entry.vaultId, entry.itemId)}>{DETAIL_TEXTS.addUser}</Link>
          </>
        ) : null}
      </Row>,
    );
  }
  if (t.secretLabel && rec.password && !invalid) {
    rows.push(
      <SecretField
        key="secret"
        label={t.secretLabel}
        value={rec.password}
        shown={kind === "card" ? formatCardNumber(rec.password) : undefined}
        note={DETAIL_TEXTS.changed(changed)}
        reprompt={rec.reprompt}
      />,
    );
  }
  if (t.sites && rec.urls.length > 0) {
    rows.push(
      <Row key="sites" label={DETAIL_TEXTS.sites}>
        <ul className="pw-sites">
          {rec.urls.map((u, i) => (
            <li key={i}>
              <span className="mv-mono">{u.url}</span> <Badge tone="neutral">{RULE_LABELS[u.match]}</Badge>
              {kind === "login" && /^http:\/\//i.test(u.url) ? <span className="pw-hint"> {DETAIL_TEXTS.httpNoFill}</span> : null}
            </li>
          ))}
        </ul>
      </Row>,
    );
  }
  for (const [i, f] of rec.fields.entries()) {
    if (f.value === "" || (kind === "sshKey" && f.name === DETAIL_TEXTS.fingerprint)) continue;
    if (f.kind === "hidden") {
      if (!invalid) rows.push(<SecretField key={`f${i}`} label={labelOf(f.name)} value={f.value} reprompt={rec.reprompt} />);
      continue;
    }
    rows.push(
      <Row key={`f${i}`} label={labelOf(f.name)} actions={<CopyButton text={f.value} label={labelOf(f.name)} />}>
        {kind === "card" && f.name === "Vencimiento" ? <Expiry value={f.value} /> : f.value}
      </Row>,
    );
  }
  if (kind === "sshKey") {
    const print = rec.fields.find((f) => f.name === DETAIL_TEXTS.fingerprint)?.value;
    if (print) {
      rows.push(
        <Row key="print" label={DETAIL_TEXTS.fingerprint} tone="mono" actions={<CopyButton text={print} label={DETAIL_TEXTS.fingerprint} />}>
          {print}
        </Row>,
      );
    }
  }
  if (rec.notes) {
    const hideFirst = kind === "note" && rec.reprompt && !noteShown;
    rows.push(
      <Row key="notes" label={t.notesLabel}>
        {hideFirst ? (
          <Button size="sm" variant="secondary" icon="eye" onClick={() => guard.guard(true, () => setNoteShown(true))}>
            {DETAIL_TEXTS.showNote}
          </Button>
        ) : (
          <span className="pw-notes">{rec.notes}</span>
        )}
      </Row>,
    );
  }
  if (rec.tags.length > 0) {
    rows.push(
      <Row key="tags" label={DETAIL_TEXTS.tags}>
        {rec.tags.map((tag) => `#${tag}`).join("  ")}
      </Row>,
    );
  }
  return <Card className="pw-fields">{rows}</Card>;
}

const TICK_MS = 1_000;

function OneTimeCode(props: { view: LoginView; space: PasswordsSpace }) {
  const { entry, record: rec, writable } = props.view;
  const { space } = props;
  const client = useClient();
  const session = useSession();
  const copy = useCopy();
  const guard = useReprompt();
  const toast = useToast();
  const location = useLocation();
  const [state, setState] = useState<TotpState | null>(null);
  const [moving, setMoving] = useState(false);
  const totp = rec.totp;
  useEffect(() => {
    let live = true;
    const read = () =>
      void space.totpFor(entry.vaultId, entry.itemId).then(
        (s) => live && setState(s),
        () => live && setState({ status: "unavailable" }),
      );
    read();
    const timer = setInterval(read, TICK_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [space, entry.vaultId, entry.itemId, entry.version]);
  if (!totp) return null;
  const embedded = totp.mode === "embedded";
  const moveToCodes = async () => {
    setMoving(true);
    try {
      const codesVault = await client.vaults.personalVaultId();
      if (!codesVault) throw Object.assign(new Error("no codes vault"), { code: "LOCKED" });
      await space.moveTotpToCodes(entry.vaultId, entry.itemId, codesVault);
      toast.show(TOTP_TEXTS.moved, { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    } finally {
      setMoving(false);
    }
  };
  const codesLocked = session.status !== "unlocked";
  return (
    <Card title="Código de verificación" className="pw-totp">
      <Badge tone="neutral">{embedded ? TOTP_TEXTS.embedded : TOTP_TEXTS.linked}</Badge>
      {state?.status === "ok" ? (
        <div className="pw-totp__code">
          <CodeDisplay code={shownCode(state)} size="lg" />
          <CountdownRing seconds={state.remainingSeconds} period={state.period} size={32} showNumber />
          {state.next ? <span className="pw-hint mv-mono">{TOTP_TEXTS.next(formatCode(state.next))}</span> : null}
          <Button size="sm" variant="secondary" icon="copy" onClick={() => guard.guard(rec.reprompt, () => void copy(shownCode(state), TOTP_TEXTS.copied))}>
            {TOTP_TEXTS.copy}
          </Button>
        </div>
      ) : state?.status === "codes-locked" ? (
        <p className="pw-hint">
          {TOTP_TEXTS.codesLocked}{" "}
          <Link className="mv-btn mv-btn--secondary mv-btn--sm" to="/desbloquear" state={{ from: placeOf(location) }}>
            {TOTP_TEXTS.unlockCodes}
          </Link>
        </p>
      ) : state ? (
        <p className="pw-hint">{TOTP_TEXTS.unavailable}</p>
      ) : null}
      {embedded ? (
        <NoticeBox tone="warning" icon="alert-circle">
          {TOTP_TEXTS.embeddedAdvice}
          {writable ? (
            codesLocked ? (
              <span className="pw-hint"> {TOTP_TEXTS.moveLocked}</span>
            ) : (
              <>
                {" "}
                <Button size="sm" variant="secondary" loading={moving} onClick={() => void moveToCodes()}>
                  {TOTP_TEXTS.moveToCodes}
                </Button>
              </>
            )
          ) : null}
        </NoticeBox>
      ) : null}
    </Card>
  );
}

function History(props: { view: LoginView; space: PasswordsSpace }) {
  const { entry, record: rec, writable } = props.view;
  const t = template(kindOf(rec));
  const toast = useToast();
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const history = rec.passwordHistory;
  if (history.length === 0 || !t.secretLabel || entry.signature.state === "invalid") return null;
  const clear = async () => {
    setBusy(true);
    try {
      await props.space.clearHistory(entry.vaultId, entry.itemId);
      setConfirming(false);
      toast.show(HISTORY_TEXTS.cleared, { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="pw-history">
      <Button variant="ghost" icon={open ? "chevron-down" : "chevron-right"} aria-expanded={open} onClick={() => setOpen(!open)}>
        {HISTORY_TEXTS.button(history.length)}
      </Button>
      {open ? (
        <Card
          title={HISTORY_TEXTS.title}
          actions={
            writable ? (
              <Button size="sm" variant="danger-secondary" onClick={() => setConfirming(true)}>
                {HISTORY_TEXTS.clear}
              </Button>
            ) : null
          }
        >
          <p className="pw-hint">{HISTORY_TEXTS.limit(props.space.flags().historyPerItem)}</p>
          {history.map((h, i) => (
            <SecretField key={i} label={HISTORY_TEXTS.previous(t.secretLabel!)} note={dateText(h.changedAt)} value={h.password} reprompt={rec.reprompt} />
          ))}
        </Card>
      ) : null}
      <ConfirmDialog
        open={confirming}
        title={HISTORY_TEXTS.confirmTitle}
        description={kindOf(rec) === "login" ? HISTORY_TEXTS.confirmLogin : HISTORY_TEXTS.confirmOther}
        confirmLabel={HISTORY_TEXTS.clear}
        danger
        busy={busy}
        onConfirm={() => void clear()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}

export function breachText(result: { status: string; count?: number }): string {
  if (result.status === "pwned") return BREACH_TEXTS.pwned(result.count ?? 1);
  if (result.status === "clean") return BREACH_TEXTS.clean;
  if (result.status === "disabled") return BREACH_TEXTS.disabled;
  return BREACH_TEXTS.unknown;
}

function BreachCheck(props: { password: string; space: PasswordsSpace }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ status: string; count?: number } | null>(null);
  useEffect(() => setResult(null), [props.password]);
  const check = async () => {
    setBusy(true);
    try {
      setResult(await props.space.checkBreached(props.password));
    } catch {
      setResult({ status: "unknown" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="pw-breach">
      <Button variant="secondary" icon="shield" loading={busy} title={BREACH_TEXTS.service} onClick={() => void check()}>
        {BREACH_TEXTS.check}
      </Button>
      {result ? (
        <p className={result.status === "pwned" ? "pw-breach__result pw-breach__result--bad" : "pw-breach__result"} role="status">
          {result.status === "disabled" ? <BreachCheckOff /> : breachText(result)}
        </p>
      ) : null}
    </div>
  );
}

const ALL = { kind: "all" } as const;

export function LoginDetailPage() {
  const { vaultId = "", itemId = "" } = useParams();
  const { space, view } = useLoginView(vaultId, itemId);
  // The list's move dialog, with its undo.
  const folders = useFolderController({ space, data: useListData(space), filter: ALL });
  const navigate = useNavigate();
  if (!view) {
    return (
      <section className="pw-item">
        <PageHead title="Contraseña" back={{ to: listReturnPath(), label: "Contraseñas" }} />
        <LoginNotFound />
      </section>
    );
  }
  return (
    <>
      <LoginDetail space={space} view={view} openMove={folders.openMove} onRemoved={() => navigate(listReturnPath(), { replace: true })} />
      {folders.dialogs}
    </>
  );
}

/** The detail beside the list on wide screens: the list's own move dialog, and it closes when its login is deleted. */
export function LoginPane(props: { at: LoginRef; openMove: (refs: LoginRef[]) => void; onClose: () => void }) {
  const { space, view } = useLoginView(props.at.vaultId, props.at.itemId);
  const ref = useScreenFocus<HTMLElement>(`${props.at.vaultId}/${props.at.itemId}`);
  return (
    <aside className="pw-pane" ref={ref} tabIndex={-1} aria-labelledby={view ? "pw-item-title" : undefined} aria-label={view ? undefined : "Contraseña"}>
      {view ? <LoginDetail space={space} view={view} openMove={props.openMove} onRemoved={props.onClose} pane /> : <LoginNotFound />}
    </aside>
  );
}

function LoginDetail(props: { space: PasswordsSpace; view: LoginView; openMove: (refs: LoginRef[]) => void; onRemoved: () => void; pane?: boolean }) {
  const { space, view } = props;
  const toast = useToast();
  const [deleting, setDeleting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [sharing, setSharing] = useState(false);
  const { entry, record: rec, vault, writable } = view;
  const kind = kindOf(rec);
  const t = template(kind);
  const name = loginName(entry.login);
  const invalid = entry.signature.state === "invalid";
  const shareable = canShareLink(space, entry, rec);
  const toggleFavorite = async () => {
    try {
      await space.updateLogin(entry.vaultId, entry.itemId, { favorite: !rec.favorite });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await space.deleteLogin(entry.vaultId, entry.itemId);
      toast.show(DETAIL_TEXTS.removed, { icon: "check" });
      props.onRemoved();
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
      setBusy(false);
    }
  };
  const shared = vault?.type === "family" || vault?.type === "team";
  const title = (
    <span className="pw-item__title">
      <Avatar name={name} size={36} />
      <span id="pw-item-title">{name}</span>
    </span>
  );
  const subtitle = (
    <>
      {DETAIL_TEXTS.edited(dateText(rec.updatedAt))}
      {entry.pending ? ` · ${DETAIL_TEXTS.pending}` : ""}
    </>
  );
  const actions = (
    <>
      {writable ? (
        <IconButton
          icon="star"
          label={rec.favorite ? DETAIL_TEXTS.favoriteOff : DETAIL_TEXTS.favoriteOn}
          aria-pressed={rec.favorite}
          className={rec.favorite ? "pw-fav pw-fav--on" : "pw-fav"}
          onClick={() => void toggleFavorite()}
        />
      ) : null}
      {writable ? (
        <Link className="mv-btn mv-btn--secondary" to={urls.loginEditor(entry.vaultId, entry.itemId)}>
          {props.pane ? DETAIL_TEXTS.editShort : DETAIL_TEXTS.edit(t.noun)}
        </Link>
      ) : null}
    </>
  );
  return (
    <section className="pw-item" aria-labelledby="pw-item-title">
      <PageHead title={title} back={props.pane ? undefined : { to: listReturnPath(), label: "Contraseñas" }} subtitle={subtitle} actions={actions} level={props.pane ? 2 : 1} />
      {invalid ? <SecurityAlert title={DETAIL_TEXTS.invalidSignature}>{spaceErrorText({ code: "SIGNATURE_INVALID" })}</SecurityAlert> : null}
      {!writable ? <NoticeBox tone="neutral">{DETAIL_TEXTS.viewer}</NoticeBox> : null}
      {rec.reprompt || rec.mobileOnly ? (
        <p className="pw-flags">
          {rec.reprompt ? <Badge tone="neutral">{DETAIL_TEXTS.reprompt}</Badge> : null}
          {rec.mobileOnly ? <Badge tone="neutral">{DETAIL_TEXTS.mobileOnly}</Badge> : null}
        </p>
      ) : null}
      <Fields view={view} />
      {kind === "login" ? <OneTimeCode view={view} space={space} /> : null}
      <History view={view} space={space} />
      {kind === "login" && rec.password && !invalid ? <BreachCheck password={rec.password} space={space} /> : null}
      <AttachmentsPanel view={view} space={space} />
      <div className="pw-item__actions">
        {shareable ? (
          <Button variant="secondary" icon="external" title={DETAIL_TEXTS.shareHint} onClick={() => setSharing(true)}>
            {DETAIL_TEXTS.share}
          </Button>
        ) : null}
        {writable ? (
          <Button variant="secondary" icon="folder" title={DETAIL_TEXTS.moveHint} onClick={() => props.openMove([{ vaultId: entry.vaultId, itemId: entry.itemId }])}>
            {DETAIL_TEXTS.move}
          </Button>
        ) : null}
        {writable ? (
          <Button variant="danger-secondary" icon="trash" onClick={() => setDeleting(true)}>
            {DETAIL_TEXTS.remove(t.noun)}
          </Button>
        ) : null}
      </div>
      {sharing ? (
        <ShareLinkDialog
          {...loginShareSubject(space, entry, rec)}
          onClose={() => setSharing(false)}
        />
      ) : null}
      <ConfirmDialog
        open={deleting}
        title={DETAIL_TEXTS.removeTitle(name)}
        description={DETAIL_TEXTS.removeText + (shared ? DETAIL_TEXTS.removeShared : "")}
        confirmLabel={DETAIL_TEXTS.remove(t.noun)}
        danger
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(false)}
      />
    </section>
  );
}
