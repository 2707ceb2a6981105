// The editor's form and what it saves: a new form by kind, a form from a login, and the login input
// a form stands for.
import { templateFields } from "../../../sdk/passwords/login_kinds";
import type { LoginChanges, LoginField, LoginInput, LoginRecord } from "../../../sdk/passwords/login_record";
import type { MatchRule } from "../../../sdk/passwords/login_urls";
import { storedCardNumber } from "./card_number";
import { template, type ItemKind } from "./login_texts";

export type TotpMode = "none" | "linked" | "embedded";

export interface EditorForm {
  vaultId: string;
  kind: ItemKind;
  title: string;
  username: string;
  password: string;
  urls: { url: string; match: MatchRule }[];
  notes: string;
  fields: LoginField[];
  tags: string;
  folderId: string | null;
  favorite: boolean;
  reprompt: boolean;
  mobileOnly: boolean;
  totpMode: TotpMode;
  /** The codes vault id, a slash and the item id. */
  totpLinked: string;
  totpUri: string;
}

export const emptySite = (): { url: string; match: MatchRule } => ({ url: "", match: "base-domain" });

export function newForm(kind: ItemKind, vaultId: string, folderId: string | null, password = ""): EditorForm {
  return {
    vaultId,
    kind,
    title: "",
    username: "",
    password: kind === "login" ? password : "",
    urls: [emptySite()],
    notes: "",
    fields: templateFields(kind === "login" ? undefined : kind),
    tags: "",
    folderId,
    favorite: false,
    reprompt: false,
    mobileOnly: false,
    totpMode: "none",
    totpLinked: "",
    totpUri: "",
  };
}

export function formOf(rec: LoginRecord, vaultId: string): EditorForm {
  const kind: ItemKind = rec.kind ?? "login";
  const own = new Set(rec.fields.map((f) => f.name));
  // Template fields the record lacks are offered empty, after its own.
  const missing = templateFields(rec.kind).filter((f) => !own.has(f.name));
  const totp = rec.totp;
  return {
    vaultId,
    kind,
    title: rec.title,
    username: rec.username,
    password: rec.password,
    urls: rec.urls.length > 0 ? rec.urls.map((u) => ({ url: u.url, match: u.match })) : [emptySite()],
    notes: rec.notes,
    fields: [...rec.fields, ...missing],
    tags: rec.tags.join(", "),
    folderId: rec.folderId,
    favorite: rec.favorite,
    reprompt: rec.reprompt,
    mobileOnly: rec.mobileOnly,
    totpMode: totp ? totp.mode : "none",
    totpLinked: totp?.mode === "linked" ? `${totp.vaultId}/${totp.itemId}` : "",
    totpUri: totp?.mode === "embedded" ? totp.uri : "",
  };
}

/** A switch of kind keeps what both kinds share; the SSH key's user name and secret are its key, so they go. */
export function switchKind(form: EditorForm, kind: ItemKind): EditorForm {
  const ssh = form.kind === "sshKey" || kind === "sshKey";
  return {
    ...form,
    kind,
    fields: templateFields(kind === "login" ? undefined : kind),
    ...(ssh ? { username: "", password: "" } : {}),
  };
}

export function splitTags(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[,\s]+/)) {
    const tag = raw.replace(/^#+/, "");
    if (tag !== "" && !out.includes(tag)) out.push(tag);
  }
  return out;
}

function totpOf(form: EditorForm): LoginInput["totp"] {
  if (form.totpMode === "linked") {
    const cut = form.totpLinked.indexOf("/");
    if (cut <= 0 || cut === form.totpLinked.length - 1) return null;
    return { mode: "linked", vaultId: form.totpLinked.slice(0, cut), itemId: form.totpLinked.slice(cut + 1) };
  }
  if (form.totpMode === "embedded" && form.totpUri.trim() !== "") return { mode: "embedded", uri: form.totpUri.trim() };
  return null;
}

/** The login a form stands for. */
export function formToInput(form: EditorForm): LoginInput {
  const t = template(form.kind);
  const names = new Set(t.fields.map((f) => f.name));
  const input: LoginInput = {
    title: form.title.trim(),
    notes: form.notes,
    fields: form.fields.filter((f) => f.name.trim() !== "" && !(names.has(f.name) && f.value === "")),
    tags: splitTags(form.tags),
    folderId: form.folderId ?? null,
    favorite: form.favorite,
    reprompt: form.reprompt,
    mobileOnly: form.mobileOnly,
  };
  if (t.usernameLabel) input.username = form.username;
  if (t.secretLabel) input.password = form.kind === "card" ? storedCardNumber(form.password) : form.password;
  if (t.sites) input.urls = form.urls.map((u) => ({ url: u.url.trim(), match: u.match })).filter((u) => u.url !== "");
  if (form.kind === "login") input.totp = totpOf(form);
  else input.kind = form.kind;
  return input;
}

/** An edit writes the form's input; the kind of a saved login does not change. */
export function formToChanges(form: EditorForm): LoginChanges {
  const { kind: _kind, ...rest } = formToInput(form);
  return rest;
}
