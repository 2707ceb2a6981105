// The kit in a real browser: a gallery for screenshots and a QR the runner decodes.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";

import "../src/ui/kit/kit.css";
import {
  Badge,
  Banner,
  Button,
  Card,
  Checklist,
  CodeDisplay,
  CountdownRing,
  FilterChips,
  FolderTree,
  List,
  ListRow,
  NoticeBox,
  OtpCodeCard,
  OtpInput,
  PageHead,
  PasswordField,
  ProgressBar,
  QrCode,
  SafetyNumber,
  SecurityAlert,
  SegmentedControl,
  Select,
  Stepper,
  SyncPill,
  TextField,
  Toggle,
  WordList,
} from "../src/ui/kit";
import { MemoryRouter } from "react-router";

declare global {
  interface Window {
    __kit?: { showQr(text: string): void; theme(t: "light" | "dark"): void };
    __kitReady?: boolean;
  }
}

function Gallery() {
  const [seg, setSeg] = useState<"grid" | "list">("grid");
  const [on, setOn] = useState(true);
  const [country, setCountry] = useState<string | null>("mx");
  return (
    <main style={{ padding: 24, display: "grid", gap: 24, maxWidth: 1040, margin: "0 auto" }}>
      <PageHead title="Códigos" subtitle="Tus códigos, cifrados de extremo a extremo" actions={<Button variant="primary" icon="plus">Agregar</Button>} back={{ to: "/" }} />
      <Banner tone="danger" icon="shield-alert" title="Alguien está intentando recuperar tu cuenta" text="Desde Chrome · Windows · 1 de 2 aprobaciones. Si no fuiste tú, cancélalo ahora." actions={<Button variant="danger">Revisar y cancelar</Button>} />
      <div style={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(280px, 1fr))", gap: 16 }}>
        <OtpCodeCard issuer="GitHub" account="ana@example.com" code="123456" nextCode="654321" secondsLeft={18} favorite tags={["trabajo", "dev", "2fa", "extra"]} vaultName="Personal" vaultColor="#2563eb" />
        <OtpCodeCard issuer="Banco Azteca" account="ana" code="12345678" secondsLeft={4} pending />
        <OtpCodeCard issuer="Steam" account="ana_gamer" code="7KQ2M" kind="steam" secondsLeft={22} hidden />
        <OtpCodeCard issuer="AWS" account="root" code="000111" integrityAlert />
      </div>
      <Card title="Lista" padded={false}>
        <OtpCodeCard mode="compact" issuer="Google" account="ana@gmail.com" code="246810" secondsLeft={11} />
        <OtpCodeCard mode="compact" issuer="Microsoft" account="ana@outlook.com" code="135790" kind="hotp" counter={3} />
      </Card>
      <div style={{ display: "flex", gap: 16, flexWrap: "wrap", alignItems: "center" }}>
        <Button variant="primary">Primario</Button>
        <Button>Secundario</Button>
        <Button variant="soft" icon="copy">Copiar</Button>
        <Button variant="ghost">Fantasma</Button>
        <Button variant="danger-secondary" icon="trash">Eliminar</Button>
        <Button variant="primary" loading loadingLabel="Guardando…">Guardar</Button>
        <SyncPill state="synced" />
        <SyncPill state="pending" count={2} />
        <SyncPill state="error" />
        <Badge tone="accent">Nuevo</Badge>
        <Badge tone="warning">Sin sincronizar</Badge>
        <CountdownRing seconds={12} showNumber size={36} />
        <CodeDisplay code="482913" />
      </div>
      <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 24 }}>
        <Card title="Formulario">
          <TextField label="Correo" placeholder="tu@correo.com" hint="Te enviaremos un código" />
          <TextField label="Nombre" error="Escribe un nombre" defaultValue="" />
          <PasswordField label="Contraseña maestra" strength={3} defaultValue="correcto caballo batería" />
          <Select label="País" value={country} onChange={setCountry} options={[{ value: "mx", label: "México" }, { value: "pe", label: "Perú" }]} />
          <Toggle label="Ocultar códigos" description="Muestra cada código solo al tocarlo" checked={on} onChange={setOn} />
          <SegmentedControl label="Vista" value={seg} onChange={setSeg} options={[{ value: "grid", label: "Cuadrícula" }, { value: "list", label: "Lista" }]} />
          <OtpInput />
        </Card>
        <Card title="Carpetas">
          <FolderTree
            label="Carpetas"
            root={{ label: "Todos los códigos", count: 12 }}
            selectedId="c"
            onSelect={() => undefined}
            defaultExpanded={["w"]}
            nodes={[
              { id: "w", name: "Trabajo", color: "blue", icon: "briefcase", count: 5, children: [{ id: "c", name: "Clientes", color: "teal", count: 3 }, { id: "t", name: "Equipo", icon: "users", count: 2 }] },
              { id: "h", name: "Casa", color: "amber", icon: "home", count: 4 },
              { id: "b", name: "Bancos", color: "green", icon: "bank", count: 3 },
            ]}
          />
          <FilterChips label="Filtros" options={[{ value: "fav", label: "Favoritos", count: 3 }, { value: "tot", label: "TOTP" }]} selected={["fav"]} onToggle={() => undefined} />
          <ProgressBar label="Importando" value={12} max={60} showCount />
          <Stepper steps={["Cuenta", "Contraseña", "Verificar"]} current={1} />
        </Card>
      </div>
      <NoticeBox tone="warning" title="Guarda tu kit">Sin él no podrás recuperar tu cuenta.</NoticeBox>
      <SecurityAlert title="Datos alterados">No aplicamos este cambio.</SecurityAlert>
      <Card title="Verificación">
        <SafetyNumber digits="123456789012345678901234567890123456789012345678901234567890" qrText="safety:123" />
        <WordList words={["casa", "perro", "luna", "sol", "mar", "río"]} />
      </Card>
      <Card title="Ajustes" padded={false}>
        <List>
          <ListRow title="Seguridad y recuperación" subtitle="Acceso, bloqueo, kit, contactos" to="/a" />
          <ListRow title="Dispositivos" subtitle="Sesiones, extensión, agente SSH" to="/b" />
        </List>
      </Card>
      <Checklist title="Antes de seguir" items={[{ id: "a", label: "Guarda tu kit", done: true }, { id: "b", label: "Regenera tu Secret Key", done: false, kind: "regenerated" }]} onDone={() => undefined} />
    </main>
  );
}

function App() {
  const [qr, setQr] = useState<string | null>(null);
  window.__kit = {
    showQr: (text) => flushSync(() => setQr(text)),
    theme: (t) => document.documentElement.setAttribute("data-theme", t),
  };
  if (qr !== null) {
    return (
      <div id="qr" style={{ padding: 24, display: "inline-block" }}>
        <QrCode text={qr} label="Código QR" />
      </div>
    );
  }
  return (
    <MemoryRouter>
      <Gallery />
    </MemoryRouter>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
window.__kitReady = true;
