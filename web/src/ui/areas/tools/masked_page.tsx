// Masked e-mail: the provider (the service's own relay or the user's Fastmail), connecting and
// disconnecting Fastmail, and the relay's addresses with their switch, copying and deleting.
import { useCallback, useEffect, useState, type MouseEvent } from "react";

import { maskedEmailErrorText, type MaskedAddress, type MaskedList, type MaskedProvider } from "../../../sdk/passwords/masked_email";
import { Badge, Button, Card, ConfirmDialog, EmptyState, IconButton, List, ListRow, Menu, NoticeBox, PageHead, PasswordField, SegmentedControl, Toggle, useToast, type Point } from "../../kit";
import { dayText } from "../codes/format";
import { useSpace } from "../passwords/space_hooks";
import { useCopy } from "../passwords/widgets";

export const MASKED_TEXTS = {
  title: "Correos enmascarados",
  soonTitle: "Pronto: correos enmascarados",
  soonText: "Crea un correo distinto para cada sitio sin dar tu dirección real.",
  provider: "Proveedor",
  relay: "Morvalen",
  relayText: "Te reenviamos lo que llegue sin guardarlo ni registrar asunto, contenido ni remitente.",
  fastmail: "Fastmail",
  connected: "Conectado",
  fastmailText: "El token de acceso se guarda cifrado en tu bóveda. Nuestro servidor nunca lo ve en claro.",
  createWith: "Crear direcciones con",
  token: "Token de API de Fastmail",
  tokenHint: "Se guarda cifrado en tu bóveda personal y nunca llega a los servidores de Morvalen.",
  connect: "Conectar Fastmail",
  connectedNotice: "Fastmail conectado",
  disconnect: "Desconectar Fastmail",
  disconnectedNotice: "Fastmail desconectado",
  yours: (n: number) => `Tus correos · ${n}`,
  address: "Correo",
  created: "Creado",
  receives: "Recibe correo",
  options: "Opciones",
  copy: "Copiar",
  remove: "Eliminar",
  note: (active: number, limit: number | null) =>
    `${active} de ${limit ?? "∞"} activos. Apagar un correo deja de reenviarte lo que llegue. El menú ⋯ permite copiarlo o eliminarlo.`,
  confirmTitle: "¿Eliminar este correo?",
  confirmText: (address: string) => `${address} dejará de recibir correos para siempre y no se podrá recuperar.`,
  removed: "Correo eliminado",
  empty: "Aún no tienes correos. Genera uno al guardar un acceso.",
} as const;

export function MaskedEmailPage() {
  const space = useSpace();
  const toast = useToast();
  const copy = useCopy();
  const T = MASKED_TEXTS;
  const on = space.flags().maskedEmail;
  const masked = space.maskedEmail;
  const [list, setList] = useState<MaskedList | null>(null);
  const [provider, setProvider] = useState<MaskedProvider>("morvalen");
  const [connected, setConnected] = useState(false);
  const [available, setAvailable] = useState(false);
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ at: Point; address: MaskedAddress } | null>(null);
  const [removing, setRemoving] = useState<MaskedAddress | null>(null);

  const reload = useCallback(async () => {
    setConnected(masked.fastmailConnected());
    setProvider(await masked.provider().catch(() => "morvalen" as const));
    setList(await masked.list().catch((e: unknown) => {
      setError(maskedEmailErrorText(e));
      return { addresses: [], limit: null };
    }));
  }, [masked]);
  useEffect(() => {
    if (!on) return;
    void reload();
    void masked.fastmailAvailable().then(setAvailable, () => setAvailable(false));
  }, [on, masked, reload]);

  if (!on) {
    return (
      <section className="tl-page">
        <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
        <Card>
          <EmptyState icon="mail" title={T.soonTitle} text={T.soonText} />
        </Card>
      </section>
    );
  }

  const act = async (task: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await task();
    } catch (e) {
      setError(maskedEmailErrorText(e));
    } finally {
      setBusy(false);
      await reload();
    }
  };
  const connect = () =>
    act(async () => {
      await masked.connectFastmail(token);
      setToken("");
      toast.show(T.connectedNotice, { icon: "check" });
    });
  const disconnect = () =>
    act(async () => {
      await masked.disconnectFastmail();
      toast.show(T.disconnectedNotice, { icon: "check" });
    });
  const choose = (p: MaskedProvider) => act(() => masked.setProvider(p));
  const setStatus = (a: MaskedAddress, active: boolean) => act(async () => void (await masked.setStatus(a.id, active ? "active" : "paused")));
  const remove = (a: MaskedAddress) =>
    act(async () => {
      setRemoving(null);
      await masked.remove(a.id);
      toast.show(T.removed, { icon: "check" });
    });
  const openMenu = (e: MouseEvent<HTMLButtonElement>, address: MaskedAddress) => {
    const r = e.currentTarget.getBoundingClientRect();
    setMenu({ at: { x: r.right, y: r.bottom }, address });
  };
  const addresses = list?.addresses ?? [];
  const active = addresses.filter((a) => a.status === "active").length;

  return (
    <section className="tl-page">
      <PageHead title={T.title} back={{ to: "/herramientas", label: "Herramientas" }} />
      <Card title={T.provider}>
        <List label={T.provider}>
          <ListRow title={T.relay} subtitle={T.relayText} />
          <ListRow title={T.fastmail} subtitle={T.fastmailText} trailing={connected ? <Badge tone="success">{T.connected}</Badge> : null} />
        </List>
        {connected ? (
          <div className="tl-options">
            <SegmentedControl<MaskedProvider>
              label={T.createWith}
              value={provider}
              options={[
                { value: "morvalen", label: T.relay },
                { value: "fastmail", label: T.fastmail },
              ]}
              onChange={(p) => void choose(p)}
            />
            <div className="tl-actions">
              <Button variant="danger-secondary" loading={busy} onClick={() => void disconnect()}>
                {T.disconnect}
              </Button>
            </div>
          </div>
        ) : available ? (
          <form
            className="tl-options"
            onSubmit={(e) => {
              e.preventDefault();
              if (token.trim()) void connect();
            }}
          >
            <PasswordField label={T.token} hint={T.tokenHint} value={token} autoComplete="off" onChange={(e) => setToken(e.target.value)} />
            <div className="tl-actions">
              <Button type="submit" variant="primary" loading={busy} disabled={!token.trim()}>
                {T.connect}
              </Button>
            </div>
          </form>
        ) : null}
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </Card>
      <Card title={T.yours(addresses.length)}>
        {list && addresses.length === 0 ? (
          <EmptyState icon="mail" text={T.empty} />
        ) : (
          <List label={T.yours(addresses.length)}>
            {addresses.map((a) => (
              <ListRow
                key={a.id}
                title={<span className="mv-mono">{a.email}</span>}
                subtitle={`${T.created} ${dayText(a.createdAt || null)}`}
                trailing={
                  <span className="tl-actions">
                    <Toggle label={T.receives} checked={a.status === "active"} onChange={(v) => void setStatus(a, v)} disabled={busy} />
                    <IconButton icon="more" label={T.options} onClick={(e) => openMenu(e, a)} />
                  </span>
                }
              />
            ))}
          </List>
        )}
        {list ? <p className="tl-note">{T.note(active, list.limit)}</p> : null}
      </Card>
      {menu ? (
        <Menu
          at={menu.at}
          align="end"
          label={T.options}
          onClose={() => setMenu(null)}
          items={[
            { label: T.copy, icon: "copy", onSelect: () => void copy(menu.address.email, T.address) },
            { label: T.remove, icon: "trash", danger: true, onSelect: () => setRemoving(menu.address) },
          ]}
        />
      ) : null}
      <ConfirmDialog
        open={removing !== null}
        title={T.confirmTitle}
        description={removing ? T.confirmText(removing.email) : ""}
        confirmLabel={T.remove}
        danger
        busy={busy}
        onConfirm={() => removing && void remove(removing)}
        onCancel={() => setRemoving(null)}
      />
    </section>
  );
}
