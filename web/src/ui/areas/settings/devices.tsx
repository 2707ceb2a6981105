// The account's devices: when each was last active, their names, and closing their sessions.
import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router";

import type { Device } from "../../../sdk/devices/device_service";
import { Badge, Button, Card, ConfirmDialog, Dialog, ErrorState, Icon, IconButton, List, ListRow, Menu, NoticeBox, Skeleton, TextField, type IconName, type Point } from "../../kit";
import { useClient, useSettingsExtras } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { DEVICE_NAME_LIMIT, deviceActivity } from "./texts";

const ICONS: Record<string, IconName> = { ios: "smartphone", android: "smartphone", web: "monitor", desktop: "monitor", extension: "puzzle" };

const titleOf = (d: Device) => d.nickname || d.name;
const seenAt = (d: Device) => (d.lastSeenAt ? Date.parse(d.lastSeenAt) || 0 : 0);

/** The current device first, then the most recently active. */
export function orderDevices(list: readonly Device[]): Device[] {
  return [...list].sort((a, b) => Number(b.current) - Number(a.current) || seenAt(b) - seenAt(a));
}

export function DevicesPage() {
  const client = useClient();
  const extras = useSettingsExtras();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [menu, setMenu] = useState<{ device: Device; at: Point } | null>(null);
  const [naming, setNaming] = useState<Device | null>(null);
  const [revoking, setRevoking] = useState<Device | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const now = Date.now();

  const load = useCallback(() => {
    setFailed(false);
    client.devices.list().then(setDevices, () => setFailed(true));
  }, [client]);
  useEffect(load, [load]);

  const revoke = async () => {
    if (!revoking) return;
    setBusy(true);
    try {
      await client.devices.revoke(revoking.deviceId);
      setRevoking(null);
      load();
    } catch {
      setError("No pudimos cerrar la sesión. Inténtalo de nuevo.");
      setRevoking(null);
    } finally {
      setBusy(false);
    }
  };

  const row = (d: Device) => {
    const activity = deviceActivity(d, now);
    const extension = d.platform === "extension";
    return (
      <ListRow
        key={d.deviceId}
        leading={<Icon name={ICONS[d.platform] ?? "monitor"} size={20} />}
        title={titleOf(d)}
        subtitle={
          <>
            {activity.text} {activity.inactive ? <Badge tone="neutral">Inactivo</Badge> : null}
          </>
        }
        trailing={
          <span className="mv-settings__actions">
            {d.current ? (
              <Badge tone="success">Ahora</Badge>
            ) : (
              <Button size="sm" onClick={() => setRevoking(d)}>
                {extension ? "Desvincular" : "Cerrar sesión"}
              </Button>
            )}
            <IconButton
              icon="more"
              size="sm"
              label={`Acciones de ${titleOf(d)}`}
              onClick={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                setMenu({ device: d, at: { x: r.left, y: r.bottom } });
              }}
            />
          </span>
        }
      />
    );
  };

  let body;
  if (failed) body = <ErrorState text="No pudimos cargar tus dispositivos." onRetry={load} />;
  else if (!devices) body = <Skeleton rows={3} />;
  else {
    const ordered = orderDevices(devices);
    const sessions = ordered.filter((d) => d.platform !== "extension");
    const extensions = ordered.filter((d) => d.platform === "extension");
    body = (
      <>
        <Card
          title="Con sesión abierta"
          actions={
            <Link className="mv-btn mv-btn--secondary mv-btn--sm" to="/herramientas/otro-dispositivo">
              Agregar dispositivo
            </Link>
          }
        >
          <List label="Con sesión abierta">{sessions.map(row)}</List>
        </Card>
        {extensions.length ? (
          <Card title={`Extensiones vinculadas · ${extensions.length}`}>
            <List label="Extensiones vinculadas">{extensions.map(row)}</List>
          </Card>
        ) : null}
      </>
    );
  }

  return (
    <SettingsLayout title="Dispositivos">
      <div className="mv-settings__stack">
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        {body}
        <p className="mv-muted">¿Perdiste un teléfono? Cierra su sesión: ya no podrá sincronizar. Los códigos que tenía guardados siguen cifrados con tu contraseña.</p>
        <p className="mv-muted">Una fila por perfil de navegador. Puedes renombrarlas para distinguirlas.</p>
        {extras.devices ?? null}
      </div>
      {menu ? (
        <Menu
          at={menu.at}
          label={`Acciones de ${titleOf(menu.device)}`}
          items={[{ label: menu.device.nickname ? "Cambiar nombre" : "Ponerle nombre", icon: "edit", onSelect: () => setNaming(menu.device) }]}
          onClose={() => setMenu(null)}
        />
      ) : null}
      <NameDialog
        device={naming}
        onClose={() => setNaming(null)}
        onSaved={() => {
          setNaming(null);
          load();
        }}
      />
      <ConfirmDialog
        open={revoking !== null}
        title={`¿Cerrar sesión en ${revoking ? titleOf(revoking) : ""}?`}
        description="Se cierra su sesión y borra sus datos locales la próxima vez que se conecte."
        confirmLabel={revoking?.platform === "extension" ? "Desvincular" : "Cerrar sesión"}
        danger
        busy={busy}
        onConfirm={() => void revoke()}
        onCancel={() => setRevoking(null)}
      />
    </SettingsLayout>
  );
}

function NameDialog(props: { device: Device | null; onClose: () => void; onSaved: () => void }) {
  const client = useClient();
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const device = props.device;
  useEffect(() => {
    setName(device?.nickname ?? "");
    setError(null);
  }, [device]);
  const save = async (nickname: string | null) => {
    if (!device || busy) return;
    setBusy(true);
    try {
      await client.devices.setNickname(device.deviceId, nickname);
      props.onSaved();
    } catch {
      setError("No pudimos guardar el nombre. Intenta de nuevo.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open={device !== null}
      onClose={props.onClose}
      size="sm"
      title={device?.nickname ? "Cambiar nombre" : "Ponerle nombre"}
      description={device ? `Solo tú lo ves. Ayuda a reconocer ${device.name}.` : undefined}
      onSubmit={(e) => {
        e.preventDefault();
        const trimmed = name.trim();
        void save(trimmed === "" ? null : trimmed);
      }}
      footer={
        <>
          {device?.nickname ? (
            <Button onClick={() => void save(null)} disabled={busy}>
              Quitar nombre
            </Button>
          ) : null}
          <Button type="submit" variant="primary" loading={busy}>
            Guardar
          </Button>
        </>
      }
    >
      <TextField
        label="Nombre del dispositivo"
        hint="Opcional · hasta 40 caracteres"
        autoFocus
        maxLength={DEVICE_NAME_LIMIT}
        value={name}
        error={error}
        onChange={(e) => {
          setName([...e.target.value].slice(0, DEVICE_NAME_LIMIT).join(""));
          setError(null);
        }}
      />
    </Dialog>
  );
}
