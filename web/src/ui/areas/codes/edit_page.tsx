// Editing a code: names, tags, domains, notes, the one-way mobile-only switch, and merging a
// duplicate into it.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useLocation, useNavigate } from "react-router";

import { isSameCode, setTags, type OtpItem } from "../../../sdk/codes";
import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { Button, Chip, NoticeBox, PageHead, TextArea, TextField, Toggle, useToast } from "../../kit";
import { WIDE_MIN_PX } from "../../shell/frame";
import { urls } from "../../shell/paths";
import { useClient, useClientKind, useMinWidth } from "../../shell/providers";
import { MOBILE_ONLY_TEXTS, NotFound, useEntry, useEntryMove } from "./code_page";
import { codesCache, useCodesData } from "./data";

export const EDIT_TEXTS = {
  saved: "Cambios guardados",
  saveFailed: "No pudimos guardar los cambios. Inténtalo de nuevo.",
  merged: "Códigos fusionados",
  mergeFailed: "No pudimos fusionarlos. Inténtalo de nuevo.",
  readOnly: "Tu rol en esta bóveda es de solo lectura.",
} as const;

/** Split at blanks and commas, lower case, no empty or repeated domain. */
export function normalizeDomains(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[\s,]+/)) {
    const d = raw.trim().toLowerCase();
    if (d && !out.includes(d)) out.push(d);
  }
  return out;
}

/** What merging `other` into `self` writes into `self`: both tag lists, both notes once each, both
 * domain lists, and the larger counter. */
export function mergedPatch(self: OtpItem, other: OtpItem): Pick<OtpItem, "tags" | "notes" | "domains" | "counter"> {
  const tags = setTags(self, [...self.tags, ...other.tags]).tags;
  const notes: string[] = [];
  for (const n of [self.notes, other.notes]) if (n.trim() && !notes.includes(n.trim())) notes.push(n.trim());
  const domains = normalizeDomains([...self.domains, ...other.domains].join(","));
  return { tags, notes: notes.join("\n"), domains, counter: Math.max(self.counter, other.counter) };
}

export function EditPage() {
  const { entry, loading } = useEntry(urls.codeEditor);
  if (!entry) {
    return (
      <section className="cd-edit">
        <PageHead title="Editar" />
        {loading ? null : <NotFound />}
      </section>
    );
  }
  return <Editor key={`${entry.ref.vaultId}/${entry.ref.itemId}`} entry={entry} />;
}

function Editor(props: { entry: CodeEntry }) {
  const { entry } = props;
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const location = useLocation();
  const toast = useToast();
  const wideWindow = useMinWidth(WIDE_MIN_PX);
  const wide = wideWindow || useClientKind() === "desktop";
  const item = entry.item;
  const [issuer, setIssuer] = useState(item.issuer);
  const [account, setAccount] = useState(item.account);
  const [tags, setTagList] = useState<string[]>(item.tags);
  const [newTag, setNewTag] = useState("");
  const [domains, setDomains] = useState(item.domains.join(", "));
  const folders = useEntryMove(entry, urls.codeEditor);
  const [notes, setNotes] = useState(item.notes);
  const [mobileOnly, setMobileOnly] = useState(item.mobileOnly);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [keepBoth, setKeepBoth] = useState(false);
  const tagField = useRef<HTMLInputElement>(null);
  const vault = data.vaults.find((v) => v.vaultId === entry.ref.vaultId);
  const viewer = !vault || vault.role === "viewer" || vault.blocked;
  const back = urls.code(entry.ref.vaultId, entry.ref.itemId);

  useEffect(() => {
    if (location.hash === "#etiquetas") tagField.current?.focus();
  }, [location.hash]);

  const duplicate = useMemo(
    () => data.entries.find((e) => !(e.ref.vaultId === entry.ref.vaultId && e.ref.itemId === entry.ref.itemId) && isSameCode(e.item, item)),
    [data.entries, entry, item],
  );

  const addTag = () => {
    const t = newTag.trim();
    if (t) setTagList((list) => setTags(item, [...list, t]).tags);
    setNewTag("");
  };
  const onTagKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      addTag();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setNewTag("");
    }
  };

  const save = async () => {
    if (viewer) return;
    setSaving(true);
    setError(null);
    try {
      const patch: Partial<OtpItem> = {
        issuer: issuer.trim(),
        account: account.trim(),
        notes: notes.trim(),
        tags: setTags(item, [...tags, newTag]).tags,
        domains: normalizeDomains(domains),
      };
      if (mobileOnly && !item.mobileOnly) patch.mobileOnly = true;
      await client.vaults.updateItem(entry.ref, patch);
      codesCache(client).schedule();
      toast.show(EDIT_TEXTS.saved, { icon: "check" });
      navigate(back, { replace: true });
    } catch {
      setError(EDIT_TEXTS.saveFailed);
    } finally {
      setSaving(false);
    }
  };

  const merge = async () => {
    if (!duplicate) return;
    setSaving(true);
    try {
      await client.vaults.updateItem(entry.ref, mergedPatch(item, duplicate.item));
      await client.vaults.deleteItem(duplicate.ref);
      codesCache(client).schedule();
      toast.show(EDIT_TEXTS.merged, { icon: "check" });
      navigate(back, { replace: true });
    } catch {
      toast.show(EDIT_TEXTS.mergeFailed, { icon: "alert-circle" });
    } finally {
      setSaving(false);
    }
  };

  const title = wide && item.issuer.trim() ? `Editar ${item.issuer.trim()}` : "Editar";
  const move = viewer ? null : folders.moveEntry(entry);
  return (
    <section className="cd-edit" aria-labelledby="cd-edit-title">
      <PageHead title={<span id="cd-edit-title">{title}</span>} back={{ to: back, label: "Código" }} />
      {viewer ? <NoticeBox tone="neutral">{EDIT_TEXTS.readOnly}</NoticeBox> : null}
      {duplicate && !keepBoth && !viewer ? (
        <NoticeBox
          tone="warning"
          title={`Hay otro «${duplicate.item.issuer.trim() || duplicate.item.account.trim()}» con la misma clave`}
          actions={
            <>
              <Button variant="secondary" loading={saving} onClick={() => void merge()}>
                Fusionar
              </Button>
              <Button variant="ghost" onClick={() => setKeepBoth(true)}>
                Conservar ambos
              </Button>
            </>
          }
        />
      ) : null}
      <form
        className="cd-form__fields"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <fieldset disabled={viewer} className="cd-fieldset">
          <TextField label="Servicio" value={issuer} onChange={(e) => setIssuer(e.target.value)} autoComplete="off" />
          <TextField label="Cuenta" value={account} onChange={(e) => setAccount(e.target.value)} autoComplete="off" />
          <div className="cd-tags" id="etiquetas">
            <span className="cd-label">Etiquetas</span>
            <ul className="cd-tags__list">
              {tags.map((t) => (
                <li key={t}>
                  <Chip onRemove={() => setTagList((list) => list.filter((x) => x !== t))} removeLabel={`Quitar etiqueta ${t}`}>
                    {t}
                  </Chip>
                </li>
              ))}
            </ul>
            <div className="cd-tags__add">
              <TextField ref={tagField} label="Nueva etiqueta" value={newTag} onChange={(e) => setNewTag(e.target.value)} onKeyDown={onTagKey} autoComplete="off" />
              <Button variant="secondary" onClick={addTag}>
                + Agregar
              </Button>
            </div>
          </div>
          <TextField label="Autollenado en" hint="Dominios donde la extensión sugiere este código, separados por coma." value={domains} onChange={(e) => setDomains(e.target.value)} autoComplete="off" />
          <TextArea label="Notas" value={notes} onChange={(e) => setNotes(e.target.value)} rows={3} />
          <Toggle label={MOBILE_ONLY_TEXTS.label} description={MOBILE_ONLY_TEXTS.description} checked={mobileOnly} disabled={item.mobileOnly} onChange={(on) => setMobileOnly(on || item.mobileOnly)} />
          {item.mobileOnly ? <p className="cd-hint">{MOBILE_ONLY_TEXTS.locked}</p> : null}
        </fieldset>
        {move ? (
          <div>
            <Button variant="secondary" icon="folder" onClick={move}>
              Mover a otra bóveda
            </Button>
          </div>
        ) : null}
        {error ? (
          <p className="cd-error" role="alert">
            {error}
          </p>
        ) : null}
        <div className="cd-form__buttons">
          <Button variant="secondary" onClick={() => navigate(back)}>
            Cancelar
          </Button>
          <Button type="submit" disabled={viewer} loading={saving}>
            Guardar
          </Button>
        </div>
      </form>
      {folders.dialogs}
    </section>
  );
}
