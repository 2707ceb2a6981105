// Recovery nudges: people asking this user for help, contacts whose key changed, the user's own recovery still
// to finish, and people who chose this user as their contact; on the lists, the organisation notices too.
// Each can be put away for the rest of the tab.
import { useState } from "react";
import { Link, useLocation } from "react-router";

import type { Client } from "../../sdk/client";
import { SESSION_STORAGE } from "../../sdk/store/keys";
import { awaitsMyHelp, shortName } from "../areas/recovery/texts";
import { Banner } from "../kit";
import { useOrgNotices } from "./org_notices";
import { useUnlockedFacts, type Nudge } from "./unlocked_facts";
import { useClient } from "./providers";
import { recoveryOf, useRecoveryReload } from "./recovery_watch";

/** "lists": the codes and passwords lists; "elsewhere": any other framed page; "security": the security page's own. */
export type NudgeScope = "lists" | "elsewhere" | "security";

export interface NudgeFacts {
  help: readonly { requestId: string; userId?: string; email?: string | null; status?: unknown; myDecision?: unknown }[];
  contacts: readonly { contactId: string; email?: string | null; status: string; identityVersion?: unknown }[];
  config: { state?: unknown } | null;
  guarding: readonly { userId: string; email?: string | null; ownerTrust?: string }[];
}


const enc = encodeURIComponent;

/** The help requests show everywhere but on the security page (the frame already shows them above it). */
export function recoveryNudges(facts: NudgeFacts, scope: NudgeScope): Nudge[] {
  const out: Nudge[] = [];
  if (scope !== "security") {
    const waiting = facts.help.filter(awaitsMyHelp);
    const people = new Set(waiting.map((q) => q.userId ?? q.requestId));
    if (waiting.length) {
      out.push({
        id: `help:${waiting.map((q) => q.requestId).sort().join(",")}`,
        tone: "warning",
        icon: "users",
        title: people.size === 1 ? `${shortName(waiting[0]!.email)} te pide ayuda para recuperar su cuenta` : `${people.size} personas te piden ayuda para recuperar su cuenta`,
        text: "Llámale antes de aprobar y comparen las palabras.",
        action: { label: "Revisar", to: waiting.length === 1 ? `/recuperacion/solicitudes/${enc(waiting[0]!.requestId)}` : "/recuperacion/solicitudes" },
      });
    }
  }
  if (scope === "elsewhere") return out;

  for (const c of facts.contacts.filter((x) => x.status === "key_changed")) {
    out.push({
      id: `key:${c.contactId}:${String(c.identityVersion ?? "")}`,
      tone: "danger",
      icon: "shield-alert",
      title: `La llave de ${shortName(c.email)} cambió`,
      text: "No cuenta para tu recuperación hasta que la verifiques otra vez.",
      action: { label: "Ver qué pasó", to: `/recuperacion/contactos/${enc(c.contactId)}/llave` },
    });
  }

  const total = facts.contacts.length;
  const ready = facts.contacts.filter((c) => c.status === "verified").length;
  const state = facts.config?.state ?? "none";
  if (facts.contacts.some((c) => c.status !== "verified" && c.status !== "key_changed")) {
    out.push({
      id: `verify:${ready}/${total}`,
      tone: "info",
      icon: "shield-check",
      title: `Verifica a tus contactos de confianza: ${ready} de ${total} listos`,
      action: { label: "Verificar", to: "/ajustes/seguridad/contactos" },
    });
  } else if (ready > 0 && (state === "none" || state === "stale" || state === "degraded")) {
    out.push({
      id: `setup:${String(state)}`,
      tone: "info",
      icon: "shield-check",
      title: "Termina de configurar tu recuperación",
      action: { label: "Configurar", to: state === "none" ? "/recuperacion/modo" : "/recuperacion/repartir" },
    });
  }

  const owners = new Map<string, { email?: string | null }>();
  for (const s of facts.guarding) if (s.ownerTrust !== "verified" && !owners.has(s.userId)) owners.set(s.userId, s);
  for (const [userId, s] of owners) {
    out.push({
      id: `chose:${userId}`,
      tone: "info",
      icon: "user",
      title: `${shortName(s.email)} te eligió como contacto de confianza · Verifica su número`,
      text: "Así podrás ayudarle si pierde el acceso.",
    });
  }
  return out;
}

export function dismissedNudges(): string[] {
  try {
    const v: unknown = JSON.parse(sessionStorage.getItem(SESSION_STORAGE.recoveryNudgesDismissed) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function dismissNudge(id: string): string[] {
  const next = [...new Set([...dismissedNudges(), id])];
  try {
    sessionStorage.setItem(SESSION_STORAGE.recoveryNudgesDismissed, JSON.stringify(next));
  } catch {
    /* put away for this page only */
  }
  return next;
}

/** What the scope needs, each source on its own: one that fails shows nothing of its kind. */
async function loadFacts(client: Client, scope: NudgeScope): Promise<NudgeFacts> {
  const r = recoveryOf(client);
  const own = scope !== "elsewhere";
  const [help, listing, config, guarding] = await Promise.all([
    scope !== "security" ? r.listIncomingRequests().then((a) => a.requests ?? [], () => []) : [],
    own ? r.listContacts().then((a) => a.contacts, () => []) : [],
    own ? r.getConfig().catch(() => null) : null,
    own ? r.listGuarding().then((a) => a.shares, () => []) : [],
  ]);
  return { help, contacts: listing, config, guarding };
}

export function RecoveryNudges(props: { scope: NudgeScope }) {
  const client = useClient();
  const [dismissed, setDismissed] = useState(dismissedNudges);
  const { facts, reload } = useUnlockedFacts(() => loadFacts(client, props.scope), true, [client, props.scope]);
  useRecoveryReload(client, 60_000, reload);

  const org = useOrgNotices(props.scope === "lists");
  const shown = [...(facts ? recoveryNudges(facts, props.scope) : []), ...org].filter((n) => !dismissed.includes(n.id));
  if (!shown.length) return null;
  return (
    <>
      {shown.map((n) => (
        <Banner
          key={n.id}
          tone={n.tone}
          icon={n.icon}
          title={n.title}
          text={n.text}
          actions={
            n.action ? (
              <Link className="mv-btn mv-btn--sm mv-btn--secondary" to={n.action.to}>
                {n.action.label}
              </Link>
            ) : undefined
          }
          onDismiss={() => setDismissed(dismissNudge(n.id))}
          dismissLabel={`Descartar: ${n.title}`}
        />
      ))}
    </>
  );
}

/** The frame's nudges: the recovery ones on the lists, only the help requests elsewhere. */
export function FrameNudges() {
  const { pathname } = useLocation();
  const onList = pathname === "/codigos" || pathname === "/contrasenas";
  return <RecoveryNudges key={onList ? "lists" : "elsewhere"} scope={onList ? "lists" : "elsewhere"} />;
}
