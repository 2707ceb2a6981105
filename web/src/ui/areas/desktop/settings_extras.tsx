// What the desktop adds to the settings pages: its own group on the devices page (linked
// extensions, the SSH agent, the global shortcuts) and the Windows Hello switch of security.
import { Card, List, ListRow } from "../../kit";
import type { SettingsExtras } from "../../shell/providers";
import { WindowsHelloApprovalsSwitch } from "./presence";
import { GlobalShortcutsSection } from "./shortcuts";

export function DesktopDevicesExtras() {
  return (
    <div className="dk-settings-extra">
      <Card title="Solo en la app de escritorio">
        <List label="Solo en la app de escritorio">
          <ListRow title="Extensiones vinculadas" subtitle="Una por perfil de navegador: último uso y Desvincular" to="/ajustes/extension" chevron />
          <ListRow title="Agente SSH" subtitle="Usa tus llaves SSH con ssh y git" to="/ajustes/ssh" chevron />
        </List>
      </Card>
      <GlobalShortcutsSection />
    </div>
  );
}

export function desktopSettingsExtras(os: string): SettingsExtras {
  return {
    devices: <DesktopDevicesExtras />,
    ...(os === "windows" ? { security: <WindowsHelloApprovalsSwitch /> } : {}),
  };
}
