// The review form after a scan and the form for typing a key by hand: one form, two starts.
import { useEffect, useMemo, useState, type ClipboardEvent } from "react";
import { Navigate, useNavigate } from "react-router";

import {
  decodeBase32,
  encodeBase32,
  isSameCode,
  newOtpItem,
  tryParseOtpauthUri,
  validateOtpItem,
  type OtpAlgorithm,
  type OtpItem,
  type OtpType,
} from "../../../sdk/codes";
import { memzero } from "../../../sdk/crypto";
import { Button, NoticeBox, PageHead, SegmentedControl, Select, TextField, useToast } from "../../kit";
import { urls } from "../../shell/paths";
import { useClient } from "../../shell/providers";
import { codesCache, useCodesData } from "./data";
import { clearScanned, getAddTarget, getScanned, setAddTarget } from "./handover";
import { errorCode, errorText, sortVaults, vaultLabel } from "./texts";

export const FORM_TEXTS = {
  serviceRequired: "Escribe el nombre del servicio.",
  limit: "Esta bóveda llegó al límite de códigos.",
  locked: "La sesión se bloqueó. Desbloquea e inténtalo de nuevo.",
  saveFailed: "No pudimos guardar el código. Inténtalo de nuevo.",
} as const;

/** Blanks and hyphens out, upper case, no trailing "=". */
export function normalizeSecret(text: string): string {
  return text.replace(/[\s-]+/g, "").toUpperCase().replace(/=+$/, "");
}

/** The key field's message while typing, or null when the key reads. */
export function secretProblem(text: string): string | null {
  const s = normalizeSecret(text);
  if (s === "") return null;
  if (!/^[A-Z2-7]+$/.test(s)) return errorText("INVALID_BASE32");
  if (s.length < 16) return errorText("SECRET_TOO_SHORT");
  try {
    memzero(decodeBase32(s));
  } catch {
    return errorText("INVALID_BASE32");
  }
  return null;
}

interface FormState {
  type: OtpType;
  issuer: string;
  account: string;
  secret: string;
  algorithm: OtpAlgorithm;
  digits: number;
  period: number;
  counter: string;
}

function fromItem(item: OtpItem): FormState {
  return {
    type: item.type,
    issuer: item.issuer,
    account: item.account,
    secret: encodeBase32(item.secret),
    algorithm: item.algorithm,
    digits: item.digits,
    period: item.period,
    counter: String(item.counter),
  };
}

const BLANK: FormState = { type: "totp", issuer: "", account: "", secret: "", algorithm: "SHA1", digits: 6, period: 30, counter: "0" };

type FieldErrors = Partial<Record<"issuer" | "secret" | "digits" | "period" | "counter", string>>;

/** The item the fields describe, or the errors that keep it from being built. */
function buildItem(f: FormState): { item: OtpItem | null; errors: FieldErrors } {
  const errors: FieldErrors = {};
  if (f.type !== "steam" && f.issuer.trim() === "") errors.issuer = FORM_TEXTS.serviceRequired;
  const key = normalizeSecret(f.secret);
  if (key === "") errors.secret = errorText("MISSING_SECRET");
  else {
    const p = secretProblem(key);
    if (p) errors.secret = p;
  }
  if (f.type === "hotp" && !/^\d+$/.test(f.counter)) errors.counter = errorText("MISSING_COUNTER");
  if (Object.keys(errors).length) return { item: null, errors };
  const secret = decodeBase32(key);
  try {
    const item = validateOtpItem(
      newOtpItem({
        type: f.type,
        issuer: f.issuer.trim(),
        account: f.account.trim(),
        secret,
        algorithm: f.algorithm,
        digits: f.digits,
        period: f.period,
        counter: f.type === "hotp" ? Number(f.counter) : 0,
      }),
    ).item;
    return { item, errors };
  } catch (e) {
    memzero(secret);
    const code = errorCode(e);
    const field = code === "INVALID_DIGITS" ? "digits" : code === "INVALID_PERIOD" ? "period" : code === "MISSING_COUNTER" ? "counter" : "secret";
    return { item: null, errors: { [field]: errorText(e) } };
  }
}

export function CodeForm(props: { mode: "review" | "manual" }) {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const toast = useToast();
  // Read once: leaving the form clears the hand-over, not what the form already shows.
  const [scan] = useState(() => (props.mode === "review" ? getScanned() : null));
  const [form, setForm] = useState<FormState>(() => (scan ? fromItem(scan.item) : BLANK));
  const [advanced, setAdvanced] = useState(props.mode === "review");
  const [showErrors, setShowErrors] = useState(false);
  const [keepBoth, setKeepBoth] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const target = getAddTarget();
  const writable = useMemo(() => sortVaults(data.vaults.filter((v) => v.role !== "viewer" && !v.blocked)), [data.vaults]);
  const [vaultId, setVaultId] = useState<string | null>(null);
  const chosen = vaultId ?? (target && writable.some((v) => v.vaultId === target.vaultId) ? target.vaultId : (writable[0]?.vaultId ?? null));

  // Leaving the form lets go of the scan.
  useEffect(() => () => clearScanned(), []);

  // The decoded key lives only while it is compared; saving decodes it again.
  const check = useMemo(() => {
    const r = buildItem(form);
    const duplicate = r.item ? data.entries.find((e) => isSameCode(e.item, r.item!)) : undefined;
    if (r.item) memzero(r.item.secret);
    return { valid: r.item !== null, errors: r.errors, duplicate };
  }, [form, data.entries]);
  const duplicate = check.duplicate;

  if (props.mode === "review" && !scan) return <Navigate to="/codigos/agregar" replace />;

  const set = (patch: Partial<FormState>) => {
    setSaveError(null);
    setForm((f) => {
      const next = { ...f, ...patch };
      if (patch.type === "steam" && f.issuer.trim() === "") next.issuer = "Steam";
      return next;
    });
  };
  const typingProblem = secretProblem(form.secret);
  const errors: FieldErrors = showErrors ? check.errors : { ...(typingProblem ? { secret: typingProblem } : {}) };

  const onSecretPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const text = e.clipboardData.getData("text/plain").trim();
    if (!/^otpauth:/i.test(text)) return;
    const r = tryParseOtpauthUri(text);
    if (!r.ok) return;
    e.preventDefault();
    setForm(fromItem(r.item));
    memzero(r.item.secret);
    setAdvanced(true);
  };

  const save = async () => {
    setShowErrors(true);
    if (!check.valid || !chosen || (duplicate && !keepBoth)) return;
    const item = buildItem(form).item;
    if (!item) return;
    setSaving(true);
    setSaveError(null);
    try {
      const folderId = target && target.vaultId === chosen ? target.folderId : null;
      const { schema: _schema, ...init } = item;
      const ref = await client.vaults.createItem(chosen, { ...init, ...(folderId ? { folderId } : {}) });
      clearScanned();
      setAddTarget(null);
      memzero(item.secret);
      codesCache(client).schedule();
      toast.show(`${item.issuer || "Código"} guardado`, { icon: "check" });
      navigate(urls.code(ref.vaultId, ref.itemId), { replace: true });
    } catch (e) {
      const code = errorCode(e);
      memzero(item.secret);
      setSaveError(code === "VAULT_ITEM_LIMIT" ? FORM_TEXTS.limit : code === "LOCKED" ? FORM_TEXTS.locked : FORM_TEXTS.saveFailed);
    } finally {
      setSaving(false);
    }
  };

  const canSave = check.valid && chosen !== null && (!duplicate || keepBoth) && !saving;
  const periods = [...new Set([30, 60, form.period])].sort((a, b) => a - b);
  const dupName = duplicate ? [duplicate.item.issuer, duplicate.item.account].filter((s) => s.trim() !== "").join(" · ") : "";

  return (
    <section className="cd-form" aria-labelledby="cd-form-title">
      <PageHead title={<span id="cd-form-title">{props.mode === "review" ? "Revisa el código" : "Ingresar clave"}</span>} back={{ to: "/codigos/agregar", label: "Agregar código" }} />
      {props.mode === "review" ? <NoticeBox tone="success">Leímos el QR. Revisa los datos y guarda.</NoticeBox> : null}
      <form
        className="cd-form__fields"
        noValidate
        onBlur={() => setShowErrors(true)}
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <SegmentedControl<OtpType>
          label="Tipo"
          value={form.type}
          options={[
            { value: "totp", label: "TOTP" },
            { value: "hotp", label: "HOTP" },
            { value: "steam", label: "Steam" },
          ]}
          onChange={(type) => set({ type })}
        />
        <TextField label="Servicio" value={form.issuer} onChange={(e) => set({ issuer: e.target.value })} error={errors.issuer} autoComplete="off" />
        <TextField label="Cuenta" value={form.account} onChange={(e) => set({ account: e.target.value })} autoComplete="off" />
        <TextField
          label="Clave secreta"
          mono
          value={form.secret}
          onChange={(e) => set({ secret: e.target.value })}
          onPaste={onSecretPaste}
          hint="También puedes pegar un enlace otpauth://"
          error={errors.secret}
          autoComplete="off"
          spellCheck={false}
          autoCapitalize="characters"
        />
        {form.type !== "steam" ? (
          <details className="cd-advanced" open={advanced} onToggle={(e) => setAdvanced((e.target as HTMLDetailsElement).open)}>
            <summary>Avanzado</summary>
            <p className="cd-hint">Déjalo así si el servicio no te dice otra cosa.</p>
            <SegmentedControl<OtpAlgorithm>
              label="Algoritmo"
              value={form.algorithm}
              options={[
                { value: "SHA1", label: "SHA-1" },
                { value: "SHA256", label: "SHA-256" },
                { value: "SHA512", label: "SHA-512" },
              ]}
              onChange={(algorithm) => set({ algorithm })}
            />
            <SegmentedControl<string>
              label="Dígitos"
              value={String(form.digits)}
              options={["6", "7", "8"].map((d) => ({ value: d, label: d }))}
              onChange={(d) => set({ digits: Number(d) })}
            />
            {errors.digits ? <p className="cd-error">{errors.digits}</p> : null}
            {form.type === "hotp" ? (
              <TextField label="Contador" inputMode="numeric" value={form.counter} onChange={(e) => set({ counter: e.target.value.replace(/\D+/g, "") })} error={errors.counter} />
            ) : (
              <Select<string>
                label="Periodo"
                value={String(form.period)}
                options={periods.map((p) => ({ value: String(p), label: `${p} s` }))}
                onChange={(p) => set({ period: Number(p) })}
                hint={errors.period}
              />
            )}
          </details>
        ) : null}
        {writable.length > 1 ? (
          <Select<string> label="Guardar en" value={chosen} options={writable.map((v) => ({ value: v.vaultId, label: vaultLabel(v) }))} onChange={setVaultId} />
        ) : null}
        {target?.folderName && target.vaultId === chosen ? <p className="cd-hint">Se guardará en la carpeta «{target.folderName}».</p> : null}
        {duplicate && !keepBoth ? (
          <NoticeBox
            tone="warning"
            title={`Hay otro «${dupName}» con la misma clave`}
            actions={
              <>
                <Button
                  variant="secondary"
                  onClick={() => {
                    clearScanned();
                    navigate(urls.code(duplicate.ref.vaultId, duplicate.ref.itemId));
                  }}
                >
                  Ver el existente
                </Button>
                <Button variant="ghost" onClick={() => setKeepBoth(true)}>
                  Conservar ambos
                </Button>
              </>
            }
          />
        ) : null}
        {saveError ? (
          <p className="cd-error" role="alert">
            {saveError}
          </p>
        ) : null}
        <Button type="submit" disabled={!canSave} loading={saving}>
          Guardar código
        </Button>
      </form>
    </section>
  );
}

export const ReviewPage = () => <CodeForm mode="review" />;
export const ManualPage = () => <CodeForm mode="manual" />;
