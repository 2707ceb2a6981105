// "/contrasenas/ajustes/recuperacion" and its contacts: how the space comes back without its password.
// Combined, the codes recovery covers it; separated, it has its own kit and its own contacts.
import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { Contact } from "../../../sdk/recovery/recovery_service";
import { Button, ConfirmDialog, List, ListRow, NoticeBox, Skeleton, useToast } from "../../kit";
import { useClient } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { recoveryOf } from "../recovery/contacts_page";
import { ModeForm, type SetupScope } from "../recovery/mode_page";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { RECOVERY_SETTINGS_TEXTS as T, contactsRecoveryErrorText } from "./texts";

type Json = Record<string, any>;

/** The space's own setup is stale when it seals an earlier root than the current one. */
export const setupIsStale = (config: Json | null, spaceKeysVersion: number | null) =>
  !!config && config.state !== "none" && typeof config.spaceKeysVersion === "number" && spaceKeysVersion !== null && config.spaceKeysVersion !== spaceKeysVersion;

function useLoaded<T>(load: () => Promise<T>): [T | null | undefined, () => void] {
  const [value, setValue] = useState<T | null | undefined>(undefined);
  const reload = useCallback(() => {
    load().then(setValue, () => setValue(null));
    // `load` reads what the page shows; it changes only with the space.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(reload, [reload]);
  return [value, reload];
}

export function RecoverySettingsPage() {
  const space = useSpace();
  const [status] = useSpaceStatus(space);
  return (
    <SettingsLayout title={T.title}>
      <section className="pw-page" aria-label={T.title}>
        {!status?.known ? <Skeleton rows={3} /> : status.mode === "combined" ? <Combined space={space} /> : <Separated space={space} version={status.spaceKeysVersion} kit={status.methods.kit} />}
      </section>
    </SettingsLayout>
  );
}

function Combined({ space }: { space: PasswordsSpace }) {
  const client = useClient();
  const toast = useToast();
  const [codes, reload] = useLoaded(() => recoveryOf(client).getConfig() as Promise<Json>);
  const [busy, setBusy] = useState(false);
  const configured = !!codes && codes.state !== "none";
  const covered = configured && codes.coversSpace?.spaceId === space.currentSpaceId() && codes.coversSpace?.spaceKeysVersion === space.status().spaceKeysVersion;
  const cover = async () => {
    setBusy(true);
    try {
      toast.show((await space.coverWithCodesContacts()) ? T.coveredToast : T.setUpCodesFirst, { icon: "check" });
      reload();
    } catch (e) {
      toast.show(contactsRecoveryErrorText(e), { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <NoticeBox tone="info" icon="shield" title={T.combinedTitle}>
        {T.combinedText}
      </NoticeBox>
      <List label={T.title}>
        <ListRow title={T.codesKit} subtitle={T.codesKitText} to="/ajustes/kit" chevron />
        <ListRow
          title={T.codesContacts}
          subtitle={codes === undefined ? "…" : !configured ? T.notConfigured : covered ? T.codesContactsCover : T.codesContactsNotYet}
          trailing={
            configured && !covered ? (
              <Button size="sm" variant="secondary" loading={busy} onClick={() => void cover()}>
                {T.coverAction}
              </Button>
            ) : undefined
          }
        />
      </List>
    </>
  );
}

function Separated({ space, version, kit }: { space: PasswordsSpace; version: number | null; kit: boolean }) {
  const client = useClient();
  const toast = useToast();
  const [both, reload] = useLoaded(async () => {
    const [own, codes] = await Promise.all([space.spaceRecoveryConfig() as Promise<Json>, recoveryOf(client).getConfig().catch(() => null) as Promise<Json | null>]);
    return { own, codes };
  });
  const [removing, setRemoving] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const own = both?.own ?? null;
  const configured = !!own && own.state !== "none";
  const stale = setupIsStale(own, version);
  const codesIds = new Set<string>((both?.codes?.contacts ?? []).map((c: Json) => c.contactId));
  const same = configured && Array.isArray(own.contacts) && own.contacts.some((c: Json) => codesIds.has(c.contactId));
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await space.removeSpaceRecovery();
      setRemoving(false);
      toast.show(T.removed, { icon: "check" });
      reload();
    } catch (e) {
      setError(contactsRecoveryErrorText(e));
      setRemoving(false);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <p className="pw-step__lead">{T.separatedText}</p>
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      <List label={T.title}>
        <ListRow title={kit ? T.kitOn : T.kitOff} subtitle={T.kitText} trailing={<Link to="/contrasenas/recuperar/kit">{T.newKit}</Link>} />
        <ListRow
          title={T.contacts}
          subtitle={both === undefined ? "…" : !configured ? T.notConfigured : [T.circle(own.mode, own.k, own.n), same ? T.sameAsCodes : null].filter(Boolean).join(" · ")}
          to="/contrasenas/ajustes/recuperacion/contactos"
          chevron
        />
      </List>
      {stale ? (
        <NoticeBox tone="warning" icon="alert-triangle" title={T.staleTitle} actions={<Link to="/contrasenas/ajustes/recuperacion/contactos">{T.staleAction}</Link>}>
          {T.staleText}
        </NoticeBox>
      ) : null}
      {configured ? (
        <Button variant="danger-secondary" onClick={() => setRemoving(true)}>
          {T.remove}
        </Button>
      ) : null}
      <ConfirmDialog open={removing} title={T.removeTitle} confirmLabel={T.remove} danger busy={busy} onConfirm={() => void remove()} onCancel={() => setRemoving(false)} />
    </>
  );
}

/** "/contrasenas/ajustes/recuperacion/contactos": the codes set-up's controls, for the space's own contacts. */
export function SpaceContactsSetupPage() {
  const space = useSpace();
  const [codes, setCodes] = useState<Awaited<ReturnType<PasswordsSpace["codesRecoveryContacts"]>> | null>(null);
  useEffect(() => {
    space.codesRecoveryContacts().then(setCodes, () => setCodes(null));
  }, [space]);
  const codesIds = new Set((codes?.contacts ?? []).map((c) => c.userId));
  const scope: SetupScope = {
    title: T.contactsTitle,
    back: { to: "/contrasenas/ajustes/recuperacion", label: T.title },
    config: () => space.spaceRecoveryConfig(),
    unverifiedHint: T.verifyFirst,
    contactsLink: T.toContacts,
    question: (mode, x) => (mode === "emergency" ? T.askOne(x.first) : T.askCircle(x.k, x.n)),
    save: async (input) => {
      const saved = await space.configureSpaceRecovery(input);
      return saved.sameContactsAsCodes ? T.savedSame : T.saved;
    },
    extra: (preset, chosen) => {
      const overlap = chosen.some((c: Contact) => codesIds.has(c.contactId));
      return (
        <>
          {codes && codes.contacts.length ? (
            <Button
              variant="secondary"
              onClick={() => preset({ mode: codes.contacts.length === 1 ? "emergency" : "circle", k: codes.k ?? 2, waitHours: codes.waitHours, contactIds: codes.contacts.map((c) => c.userId) })}
            >
              {T.useCodes}
            </Button>
          ) : null}
          {overlap ? (
            <NoticeBox tone="warning" icon="alert-triangle" title={T.sameWarning}>
              {codes?.k ? T.sameWarningMore(codes.k) : null}
            </NoticeBox>
          ) : null}
        </>
      );
    },
  };
  return <ModeForm scope={scope} />;
}
