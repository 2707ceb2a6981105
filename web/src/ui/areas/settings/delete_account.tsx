// Deleting the account: blocked while a family or team depends on this user as its only owner.
import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import type { Client } from "../../../sdk/client";
import { Button, Card, NoticeBox, PasswordField, Skeleton, TextField } from "../../kit";
import { useClient, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { deleteAccountFailure } from "./texts";

export interface SoleOwnership {
  orgId: string;
  kind: "family" | "team";
  name: string;
  members: number | null;
}

/** The first organisation of which this user is the only active owner while others are members. */
export async function soleOwnership(client: Client, userId: string | null): Promise<SoleOwnership | null> {
  const orgs = (await client.family.list()) as { orgId?: unknown; orgRole?: unknown; kind?: unknown }[];
  for (const o of orgs) {
    if (o.orgRole !== "owner" || typeof o.orgId !== "string") continue;
    const org = await client.family.get(o.orgId);
    const active = org.members.filter((m) => (m as { status?: unknown }).status === "active");
    const owners = active.filter((m) => (m as { orgRole?: unknown }).orgRole === "owner");
    const others = active.filter((m) => m.userId !== userId);
    if (owners.length === 1 && others.length > 0) {
      return { orgId: o.orgId, kind: org.kind === "family" ? "family" : "team", name: org.name, members: active.length };
    }
  }
  return null;
}

export function soleOwnerText(o: SoleOwnership): string {
  const whose = o.name.trim() || (o.kind === "family" ? "tu familia" : "tu organización");
  const count = o.members !== null ? ` (${o.members} miembros)` : "";
  return `Eres la única organizadora de ${whose}${count}. Si te vas, perderían acceso a la bóveda ${o.kind === "family" ? "familiar" : "compartida"}.`;
}

export function DeleteAccountPage() {
  const client = useClient();
  const session = useSession();
  const navigate = useNavigate();
  const [blocker, setBlocker] = useState<SoleOwnership | null | undefined>(undefined);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<{ password?: string; form?: string }>({});
  const [busy, setBusy] = useState(false);
  const accountEmail = session.email ?? "";
  const ready = !blocker && blocker !== undefined && accountEmail !== "" && email.trim().toLowerCase() === accountEmail.toLowerCase() && password !== "";

  useEffect(() => {
    let live = true;
    soleOwnership(client, session.userId).then(
      (b) => live && setBlocker(b),
      // Without the answer the service still refuses a deletion that would strand others.
      () => live && setBlocker(null),
    );
    return () => {
      live = false;
    };
  }, [client, session.userId]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || blocker) return;
    if (!ready) return;
    setErrors({});
    setBusy(true);
    try {
      await client.account.deleteAccount(password);
      navigate("/bienvenida", { replace: true });
    } catch (err) {
      setBusy(false);
      const text = deleteAccountFailure(err);
      setErrors(text === "La contraseña no coincide." ? { password: text } : { form: text });
    }
  };

  let body;
  if (blocker === undefined) body = <Skeleton rows={2} />;
  else if (blocker)
    body = (
      <Card title="Antes de borrar, resuelve esto">
        <p>{soleOwnerText(blocker)}</p>
        <div>
          <Link className="mv-btn mv-btn--secondary mv-btn--sm" to={blocker.kind === "family" ? "/familia/administrar" : `/console/${encodeURIComponent(blocker.orgId)}/miembros`}>
            Pasar la organización a otro miembro
          </Link>
        </div>
      </Card>
    );
  return (
    <SettingsLayout title="Eliminar cuenta">
      <div className="mv-settings__stack">
        {body}
        <Card title="¿Eliminar tu cuenta para siempre?">
          <p className="mv-muted">
            Al eliminarla borramos tu bóveda cifrada, tus dispositivos y tu kit de recuperación. No podemos deshacerlo: ni nosotros tenemos tus llaves.
          </p>
          {blocker ? <p className="mv-muted">Disponible cuando nadie dependa de ti.</p> : null}
          <form className="mv-settings__form" onSubmit={(e) => void submit(e)} noValidate>
            {errors.form ? <NoticeBox tone="danger">{errors.form}</NoticeBox> : null}
            <TextField
              label="Escribe tu correo para confirmar"
              type="email"
              autoComplete="off"
              placeholder={accountEmail}
              value={email}
              disabled={!!blocker || blocker === undefined}
              onChange={(e) => setEmail(e.target.value)}
            />
            <PasswordField
              label="Tu contraseña maestra"
              value={password}
              disabled={!!blocker || blocker === undefined}
              error={errors.password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <div>
              <Button type="submit" variant="danger" loading={busy} disabled={!ready}>
                Eliminar mi cuenta para siempre
              </Button>
            </div>
          </form>
        </Card>
      </div>
    </SettingsLayout>
  );
}
