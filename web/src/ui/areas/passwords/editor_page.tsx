// The editor of a login of any kind: new ("/contrasenas/nueva") or saved (".../editar"). The
// generator sits in the secret field (Alt+G), the breach check runs before a changed password is
// saved, and the detail page replaces the editor once saved.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";

import { isLoginKind } from "../../../sdk/passwords/login_record";
import { MATCH_RULES } from "../../../sdk/passwords/login_urls";
import { generateSshKey, importSshKey, SshKeyError, sshKeyLoginFields } from "../../../sdk/passwords/ssh_keys";
import type { GeneratorRecents } from "../../../sdk/passwords/generator_recents";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import {
  Badge,
  Button,
  Card,
  Dialog,
  IconButton,
  NoticeBox,
  PageHead,
  PasswordField,
  Select,
  TextArea,
  TextField,
  RadioCard,
  Toggle,
} from "../../kit";
import { errorCode } from "../../errors";
import { urls } from "../../shell/paths";
import { useClient, useSession } from "../../shell/providers";
import { useCodesData } from "../codes/data";
import { cardNetwork, formatCardNumber, regroupAtCaret } from "./card_number";
import { emptySite, formOf, formToChanges, formToInput, newForm, switchKind, type EditorForm, type TotpMode } from "./editor_form";
import { GeneratorDialog, generateWithSettings } from "./generator_dialog";
import { isWritable, useLoginView, writableVaults } from "./login_data";
import {
  ATTACHMENT_TEXTS,
  BREACH_TEXTS,
  EDITOR_TEXTS,
  ITEM_KINDS,
  KIND_SINGULAR,
  MASKED_FALLBACK,
  MASKED_NOTICE,
  MASKED_TEXTS,
  RULE_LABELS,
  template,
  type ItemKind,
} from "./login_texts";
import { listReturnPath } from "./list_model";
import { spaceErrorText } from "./texts";
import { LoginNotFound } from "./detail_page";
import { useSpace } from "./space_hooks";

function defaultVault(space: PasswordsSpace): string {
  const writable = writableVaults(space);
  const personal = space.personalVaultId();
  return writable.find((v) => v.vaultId === personal)?.vaultId ?? writable[0]?.vaultId ?? "";
}

/** Folder choices of a vault, each under its path. */
function folderOptions(space: PasswordsSpace, vaultId: string) {
  if (!vaultId) return [];
  const folders = space.listFolders(vaultId);
  const byId = new Map(folders.map((f) => [f.folderId, f]));
  const path = (id: string): string => {
    const names: string[] = [];
    let at = byId.get(id);
    for (let depth = 0; at && depth < 16; depth++) {
      names.unshift(at.name);
      at = at.parentId ? byId.get(at.parentId) : undefined;
    }
    return names.join(" / ");
  };
  return [{ value: "", label: EDITOR_TEXTS.noFolder }, ...folders.map((f) => ({ value: f.folderId, label: path(f.folderId) })).sort((a, b) => a.label.localeCompare(b.label, "es"))];
}

function SecretInput(props: { form: EditorForm; set: (patch: Partial<EditorForm>) => void; space: PasswordsSpace; onGenerator: () => void }) {
  const { form, set } = props;
  const t = template(form.kind);
  const caret = useRef<number | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (caret.current !== null && input.current) input.current.setSelectionRange(caret.current, caret.current);
    caret.current = null;
  });
  if (form.kind === "card") {
    const network = cardNetwork(form.password);
    return (
      <TextField
        ref={input}
        label={t.secretLabel!}
        mono
        inputMode="numeric"
        autoComplete="off"
        value={formatCardNumber(form.password)}
        end={network ? <Badge tone="neutral">{network}</Badge> : undefined}
        onChange={(e) => {
          const next = regroupAtCaret(e.target.value, e.target.selectionStart ?? e.target.value.length);
          caret.current = next.caret;
          set({ password: next.text });
        }}
      />
    );
  }
  const login = form.kind === "login";
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (!login || !e.altKey || e.key.toLowerCase() !== "g") return;
    e.preventDefault();
    try {
      set({ password: generateWithSettings().value });
    } catch {
      props.onGenerator();
    }
  };
  return (
    <>
      <PasswordField
        label={t.secretLabel!}
        autoComplete="new-password"
        value={form.password}
        strength={login && form.password ? props.space.strength(form.password).score : null}
        hint={login && form.password ? props.space.strength(form.password).label : undefined}
        onKeyDown={onKeyDown}
        onChange={(e) => set({ password: e.target.value })}
      />
      {login ? (
        <Button variant="ghost" size="sm" icon="key" aria-keyshortcuts="Alt+G" onClick={props.onGenerator}>
          {EDITOR_TEXTS.generate(EDITOR_TEXTS.shortcut)}
        </Button>
      ) : null}
    </>
  );
}

function SshKeyPanel(props: { form: EditorForm; set: (patch: Partial<EditorForm>) => void }) {
  const [text, setText] = useState("");
  const [phrase, setPhrase] = useState("");
  // Why the key could not be read, under the field it concerns.
  const [problem, setProblem] = useState<{ on: "key" | "phrase"; text: string } | null>(null);
  const { form, set } = props;
  const use = (material: ReturnType<typeof generateSshKey>) => {
    set(sshKeyLoginFields(material, form.fields));
    setText("");
    setPhrase("");
    setProblem(null);
  };
  if (form.password) {
    const print = form.fields.find((f) => f.name === EDITOR_TEXTS.sshFingerprint)?.value ?? "";
    return (
      <div className="pw-ssh">
        <TextArea label={EDITOR_TEXTS.sshPublic} mono readOnly value={form.username} rows={2} />
        <TextField label={EDITOR_TEXTS.sshFingerprint} mono readOnly value={print} />
        <Button variant="ghost" size="sm" onClick={() => set({ username: "", password: "" })}>
          {EDITOR_TEXTS.sshOther}
        </Button>
      </div>
    );
  }
  return (
    <div className="pw-ssh">
      <Button variant="secondary" icon="key" onClick={() => use(generateSshKey(form.title.trim()))}>
        {EDITOR_TEXTS.sshGenerate}
      </Button>
      <TextArea label={EDITOR_TEXTS.sshPaste} mono rows={4} value={text} onChange={(e) => setText(e.target.value)} error={problem?.on === "key" ? problem.text : undefined} />
      <PasswordField
        label={EDITOR_TEXTS.sshPassphrase}
        autoComplete="off"
        value={phrase}
        error={problem?.on === "phrase" ? problem.text : undefined}
        onChange={(e) => setPhrase(e.target.value)}
      />
      <Button
        variant="secondary"
        disabled={text.trim() === ""}
        onClick={() => {
          try {
            use(importSshKey(text, phrase === "" ? undefined : phrase));
          } catch (e) {
            if (!(e instanceof SshKeyError)) setProblem({ on: "key", text: EDITOR_TEXTS.sshBad });
            else setProblem({ on: e.code === "PASSPHRASE_REQUIRED" || e.code === "BAD_PASSPHRASE" ? "phrase" : "key", text: e.message });
          }
        }}
      >
        {EDITOR_TEXTS.sshImport}
      </Button>
    </div>
  );
}

function TotpChoice(props: { form: EditorForm; set: (patch: Partial<EditorForm>) => void }) {
  const client = useClient();
  const session = useSession();
  const codes = useCodesData(client);
  const { form, set } = props;
  const modes: { value: TotpMode; label: string }[] = [
    { value: "none", label: EDITOR_TEXTS.totpNone },
    { value: "linked", label: EDITOR_TEXTS.totpLinked },
    { value: "embedded", label: EDITOR_TEXTS.totpEmbedded },
  ];
  const options = codes.entries
    .filter((e) => e.item.type === "totp")
    .map((e) => ({ value: `${e.ref.vaultId}/${e.ref.itemId}`, label: [e.item.issuer, e.item.account].filter((s) => s.trim()).join(" · ") || "Sin nombre" }));
  return (
    <fieldset className="pw-totp-choice">
      <legend>{EDITOR_TEXTS.totp}</legend>
      {modes.map((m) => (
        <RadioCard key={m.value} name="pw-totp-mode" value={m.value} title={m.label} checked={form.totpMode === m.value} onChange={() => set({ totpMode: m.value })} />
      ))}
      {form.totpMode === "linked" ? (
        session.status !== "unlocked" ? (
          <p className="pw-hint">{EDITOR_TEXTS.totpLocked}</p>
        ) : (
          <Select label={EDITOR_TEXTS.totpCode} value={form.totpLinked || null} options={options} onChange={(v) => set({ totpLinked: v })} />
        )
      ) : null}
      {form.totpMode === "embedded" ? (
        <>
          <TextField label={EDITOR_TEXTS.totpUri} mono autoComplete="off" spellCheck={false} value={form.totpUri} onChange={(e) => set({ totpUri: e.target.value })} />
          <NoticeBox tone="warning">{EDITOR_TEXTS.totpAdvice}</NoticeBox>
        </>
      ) : null}
    </fieldset>
  );
}

function MaskedEmailButton(props: { space: PasswordsSpace; site: string; onAddress: (address: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const masked = props.space.maskedEmail;
  const generate = async () => {
    setBusy(true);
    setError(null);
    try {
      props.onAddress(await masked.generate(props.site ? { site: props.site } : {}));
    } catch (e) {
      setError(MASKED_TEXTS[errorCode(e)] ?? MASKED_FALLBACK);
    } finally {
      setBusy(false);
    }
  };
  const start = async () => {
    try {
      if ((await masked.provider()) === "morvalen" && !(await masked.noticeAccepted())) {
        setNotice(true);
        return;
      }
    } catch {
      // The generation reports the failure.
    }
    await generate();
  };
  return (
    <>
      <Button variant="ghost" size="sm" icon="mail" loading={busy} onClick={() => void start()}>
        {EDITOR_TEXTS.masked}
      </Button>
      {error ? <p className="pw-error" role="alert">{error}</p> : null}
      <Dialog
        open={notice}
        size="sm"
        title={MASKED_NOTICE.title}
        onClose={() => setNotice(false)}
        footer={
          <Button
            variant="primary"
            onClick={() => {
              setNotice(false);
              void masked.acceptNotice().then(generate, () => setError(MASKED_FALLBACK));
            }}
          >
            {MASKED_NOTICE.accept}
          </Button>
        }
      >
        <p>{MASKED_NOTICE.text}</p>
      </Dialog>
    </>
  );
}

function useInitialForm(space: PasswordsSpace, editing: boolean, params: URLSearchParams, client: ReturnType<typeof useClient>): EditorForm {
  const [form] = useState(() => {
    const tipo = params.get("tipo");
    const kind: ItemKind = tipo && (tipo === "login" || isLoginKind(tipo)) ? tipo : "login";
    const asked = params.get("vault");
    const vaultId = asked && writableVaults(space).some((v) => v.vaultId === asked) ? asked : defaultVault(space);
    const folder = params.get("folder");
    const handed = !editing && kind === "login" ? client.wiring.slots.peek<GeneratorRecents>("generatorRecents")?.takeForNewLogin() ?? "" : "";
    return newForm(kind, vaultId, folder && vaultId ? folder : null, handed);
  });
  return form;
}

export function LoginEditorPage() {
  const { vaultId = "", itemId = "" } = useParams();
  const editing = itemId !== "";
  const [params] = useSearchParams();
  const client = useClient();
  const space = useSpace();
  const { view } = useLoginView(vaultId, itemId);
  const initial = useInitialForm(space, editing, params, client);
  const [form, setForm] = useState<EditorForm>(() => (editing && view ? formOf(view.record, vaultId) : initial));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [generator, setGenerator] = useState(false);
  const [breached, setBreached] = useState<number | null>(null);
  const navigate = useNavigate();
  const titleField = useRef<HTMLInputElement>(null);
  useEffect(() => titleField.current?.focus({ preventScroll: true }), []);
  const set = (patch: Partial<EditorForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setError(null);
  };
  if (editing && !view) {
    return (
      <section className="pw-editor">
        <PageHead title={EDITOR_TEXTS.editTitle("contraseña")} back={{ to: listReturnPath(), label: "Contraseñas" }} />
        <p>{EDITOR_TEXTS.notFound}</p>
        <LoginNotFound />
      </section>
    );
  }
  const t = template(form.kind);
  const writable = writableVaults(space);
  const vault = space.listVaults().find((v) => v.vaultId === form.vaultId) ?? null;
  const names = new Set(t.fields.map((f) => f.name));
  const back = editing ? urls.login(vaultId, itemId) : listReturnPath();

  const save = async (checkBreach: boolean) => {
    if (busy) return;
    if (form.title.trim() === "") return setError(EDITOR_TEXTS.noTitle);
    if (!editing && (!form.vaultId || !isWritable(vault))) return setError(EDITOR_TEXTS.noVault);
    if (form.kind === "sshKey" && form.password === "") return setError(EDITOR_TEXTS.noKey);
    setBusy(true);
    setError(null);
    try {
      const changed = form.password !== "" && (!editing || form.password !== view?.record.password);
      if (checkBreach && form.kind === "login" && changed && (await space.breachCheckEnabled())) {
        const result = await space.checkBreached(form.password);
        if (result.status === "pwned") {
          setBreached(result.count);
          return;
        }
      }
      const entry = editing ? await space.updateLogin(vaultId, itemId, formToChanges(form)) : await space.createLogin(form.vaultId, formToInput(form));
      navigate(urls.login(entry.vaultId, entry.itemId), { replace: true });
    } catch (e) {
      setError(spaceErrorText(e, EDITOR_TEXTS.saveFailed));
    } finally {
      setBusy(false);
    }
  };
  const setField = (index: number, patch: Partial<EditorForm["fields"][number]>) => set({ fields: form.fields.map((f, i) => (i === index ? { ...f, ...patch } : f)) });
  const custom = form.fields.map((f, i) => ({ f, i })).filter(({ f }) => !names.has(f.name));
  const shared = vault && (vault.type === "family" || vault.type === "team");
  const title = editing ? EDITOR_TEXTS.editTitle(t.noun) : EDITOR_TEXTS.newTitle(t.noun);
  const firstSite = form.urls.find((u) => u.url.trim() !== "")?.url.trim() ?? "";

  return (
    <section className="pw-editor" aria-labelledby="pw-editor-title">
      <PageHead title={<span id="pw-editor-title">{title}</span>} back={{ to: back, label: editing ? t.label : "Contraseñas" }} />
      <form
        className="pw-editor__form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save(true);
        }}
      >
        <Card>
          {!editing ? (
            <Select
              label={EDITOR_TEXTS.kind}
              value={form.kind}
              options={ITEM_KINDS.map((k) => ({ value: k, label: KIND_SINGULAR[k] }))}
              onChange={(k) => setForm((f) => switchKind(f, k))}
            />
          ) : null}
          {!editing && writable.length > 1 ? (
            <Select
              label={EDITOR_TEXTS.vault}
              value={form.vaultId || null}
              options={writable.map((v) => ({ value: v.vaultId, label: v.name ?? v.vaultId }))}
              onChange={(v) => set({ vaultId: v, folderId: null })}
            />
          ) : null}
          {form.vaultId ? (
            <Select label={EDITOR_TEXTS.folder} value={form.folderId ?? ""} options={folderOptions(space, form.vaultId)} onChange={(v) => set({ folderId: v === "" ? null : v })} />
          ) : null}
          {!editing && form.kind === "apiKey" ? <Link to="/herramientas/importar-exportar/env">{EDITOR_TEXTS.envLink}</Link> : null}
        </Card>
        <Card>
          <TextField ref={titleField} label={EDITOR_TEXTS.title} placeholder={t.titlePlaceholder} value={form.title} onChange={(e) => set({ title: e.target.value })} />
          {form.kind === "sshKey" ? (
            <SshKeyPanel form={form} set={set} />
          ) : (
            <>
              {t.usernameLabel ? (
                <>
                  <TextField
                    label={form.kind === "login" ? EDITOR_TEXTS.loginUser : t.usernameLabel}
                    hint={t.usernameHint}
                    autoComplete="off"
                    value={form.username}
                    onChange={(e) => set({ username: e.target.value })}
                  />
                  {form.kind === "login" && space.flags().maskedEmail ? <MaskedEmailButton space={space} site={firstSite} onAddress={(username) => set({ username })} /> : null}
                </>
              ) : null}
              {t.secretLabel ? <SecretInput form={form} set={set} space={space} onGenerator={() => setGenerator(true)} /> : null}
            </>
          )}
          {form.fields.map((f, i) => {
            const tf = t.fields.find((x) => x.name === f.name);
            if (!tf || (form.kind === "sshKey" && f.name === EDITOR_TEXTS.sshFingerprint)) return null;
            const label = tf.label ?? tf.name;
            const hint = form.kind === "card" && f.name === "Vencimiento" ? EDITOR_TEXTS.expiryHint : undefined;
            if (tf.secret) return <PasswordField key={f.name} label={label} autoComplete="off" value={f.value} onChange={(e) => setField(i, { value: e.target.value })} />;
            if (tf.multiline) return <TextArea key={f.name} label={label} value={f.value} onChange={(e) => setField(i, { value: e.target.value })} />;
            return <TextField key={f.name} label={label} hint={hint} value={f.value} onChange={(e) => setField(i, { value: e.target.value })} />;
          })}
        </Card>
        {t.sites ? (
          <Card title={EDITOR_TEXTS.sites}>
            {form.urls.map((u, i) => (
              <div key={i} className="pw-editor__site">
                <TextField
                  label={EDITOR_TEXTS.site(i + 1)}
                  inputMode="url"
                  autoComplete="off"
                  spellCheck={false}
                  value={u.url}
                  onChange={(e) => set({ urls: form.urls.map((x, j) => (j === i ? { ...x, url: e.target.value } : x)) })}
                />
                <Select
                  label={EDITOR_TEXTS.siteRule(i + 1)}
                  value={u.match}
                  options={MATCH_RULES.map((r) => ({ value: r, label: RULE_LABELS[r] }))}
                  onChange={(match) => set({ urls: form.urls.map((x, j) => (j === i ? { ...x, match } : x)) })}
                />
                <IconButton icon="close" label={EDITOR_TEXTS.removeSite(i + 1)} onClick={() => set({ urls: form.urls.length > 1 ? form.urls.filter((_, j) => j !== i) : [emptySite()] })} />
              </div>
            ))}
            <Button variant="ghost" size="sm" onClick={() => set({ urls: [...form.urls, emptySite()] })}>
              {EDITOR_TEXTS.addSite}
            </Button>
          </Card>
        ) : null}
        {form.kind === "login" ? <TotpChoice form={form} set={set} /> : null}
        {t.customFields ? (
          <Card title={EDITOR_TEXTS.fields}>
            {custom.map(({ f, i }, n) => (
              <div key={i} className="pw-editor__field">
                <TextField label={EDITOR_TEXTS.fieldName(n + 1)} value={f.name} onChange={(e) => setField(i, { name: e.target.value })} />
                {f.kind === "hidden" ? (
                  <PasswordField label={EDITOR_TEXTS.fieldValue(n + 1)} autoComplete="off" value={f.value} onChange={(e) => setField(i, { value: e.target.value })} />
                ) : (
                  <TextField label={EDITOR_TEXTS.fieldValue(n + 1)} value={f.value} onChange={(e) => setField(i, { value: e.target.value })} />
                )}
                <IconButton icon="close" label={EDITOR_TEXTS.removeField(n + 1)} onClick={() => set({ fields: form.fields.filter((_, j) => j !== i) })} />
              </div>
            ))}
            <Button variant="ghost" size="sm" onClick={() => set({ fields: [...form.fields, { name: "", value: "", kind: "text" }] })}>
              {EDITOR_TEXTS.addField}
            </Button>
          </Card>
        ) : null}
        <Card>
          <TextArea label={t.notesLabel} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
          <TextField label={EDITOR_TEXTS.tags} hint={EDITOR_TEXTS.tagsHint} value={form.tags} onChange={(e) => set({ tags: e.target.value })} />
          <Toggle label={EDITOR_TEXTS.reprompt} checked={form.reprompt} onChange={(reprompt) => set({ reprompt })} />
          <Toggle label={EDITOR_TEXTS.mobileOnly} description={EDITOR_TEXTS.mobileOnlyHint} checked={form.mobileOnly} onChange={(mobileOnly) => set({ mobileOnly })} />
          {shared ? <NoticeBox tone="neutral">{EDITOR_TEXTS.sharedVault(vault.name ?? "")}</NoticeBox> : null}
          {!editing && space.flags().attachments ? <p className="pw-hint">{ATTACHMENT_TEXTS.later}</p> : null}
        </Card>
        {error ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {error}
          </NoticeBox>
        ) : null}
        <div className="pw-editor__actions">
          <Link className="mv-btn mv-btn--secondary" to={back}>
            {EDITOR_TEXTS.cancel}
          </Link>
          <Button type="submit" variant="primary" loading={busy}>
            {editing ? EDITOR_TEXTS.saveChanges : EDITOR_TEXTS.saveNew(t.noun)}
          </Button>
        </div>
      </form>
      {generator ? (
        <GeneratorDialog
          onClose={() => setGenerator(false)}
          onUse={(password) => {
            set({ password });
            setGenerator(false);
            setBreached(null);
          }}
        />
      ) : null}
      <Dialog
        open={breached !== null}
        size="sm"
        role="alertdialog"
        title={BREACH_TEXTS.saveTitle}
        description={BREACH_TEXTS.saveText(breached ?? 1)}
        onClose={() => setBreached(null)}
        footer={
          <>
            <Button
              variant="secondary"
              onClick={() => {
                setBreached(null);
                setGenerator(true);
              }}
            >
              {BREACH_TEXTS.generate}
            </Button>
            <Button
              variant="danger"
              onClick={() => {
                setBreached(null);
                void save(false);
              }}
            >
              {BREACH_TEXTS.saveAnyway}
            </Button>
          </>
        }
      />
    </section>
  );
}
