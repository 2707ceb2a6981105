// The SSH agent's approval dialog (over any page of the main window) and its settings page.
import { useEffect, useState, useSyncExternalStore } from "react";

import { deviceDisplayName } from "../../../desktop/client";
import { runningSystem } from "../../../desktop/commands";
import { onNativeEvent } from "../../../desktop/native";
import { sshAgentBackend, sshAgentResponder, type SshAgentBackend, type SshAgentEnableResult } from "../../../desktop/ssh_agent";
import { Button, Card, Checkbox, Dialog, NoticeBox, Toggle, useToast } from "../../kit";
import { SettingsLayout } from "../../shell/settings_shell";
import { useClient } from "../../shell/providers";

export const SSH_TEXTS = {
  approveTitle: "¿Autorizar esta firma SSH?",
  program: "Programa que pide la firma: ",
  key: "Llave: ",
  notice: "La ruta solo indica qué programa pidió la firma, no para qué la va a usar. Si no la esperabas, rechaza.",
  remember: "Recordar para este programa y esta llave hasta que se bloquee",
  reject: "Rechazar",
  approve: "Aprobar",
  pageTitle: "Agente SSH",
  unavailable: (app: string) => `Disponible en ${app}.`,
  busyTitle: "Otro agente SSH ya está usando el canal",
  busyText: "Morvalen no detiene el servicio de Windows. Para usar Morvalen, en una PowerShell de administrador ejecuta: ",
  busyStop: "Stop-Service ssh-agent",
  busyDisable: "Set-Service ssh-agent -StartupType Disabled",
  busyAfter: ". Después activa el agente aquí.",
  // Where the agent listens on a socket of its own: another program already answers there.
  busySocket: "Otro programa ya atiende en ",
  busySocketAfter: ". Ciérralo y después activa el agente aquí.",
  switchLabel: "Usar Morvalen como agente SSH",
  switchDescription: "ssh y git podrán usar tus llaves. Cada firma pide tu aprobación y las llaves privadas no salen de la app.",
  disabled: "Agente SSH desactivado",
  enabled: "Agente SSH activado",
  failed: "No pudimos activar el agente SSH.",
  howTitle: "Cómo usarlo",
  howSave: "Guarda tu llave en Contraseñas como «Llave SSH» y copia su llave pública. Si usas muchas llaves, indica cuál probar en ",
  howConfigFile: "~/.ssh/config",
  howSigning: "Para firmar tus commits con la misma llave: ",
  howLocked: "Con Contraseñas bloqueado el agente no lista ni firma.",
} as const;

// The agent's socket on this platform; ssh expands the variable itself.
export const SSH_AGENT_SOCKET = "${XDG_RUNTIME_DIR}/orvendal.morvalen.desktop.ssh-agent.sock";
const PUBLIC_KEY_FILE = "~/.ssh/codeberg_ed25519.pub";
export const SSH_CONFIG_EXAMPLE = ["Host codeberg.org", `  IdentityAgent ${SSH_AGENT_SOCKET}`, "  IdentitiesOnly yes", `  IdentityFile ${PUBLIC_KEY_FILE}`].join("\n");

export interface SshApproveRequest {
  requestId: number;
  app: string;
  fingerprint: string;
  title: string;
}

/** Shows the agent's approval requests one at a time, in the order they came. */
export function SshApprovalHost(props: { backend?: Pick<SshAgentBackend, "approveAnswer"> }) {
  const backend = props.backend ?? sshAgentBackend;
  const [queue, setQueue] = useState<SshApproveRequest[]>([]);
  useEffect(() => {
    const stops = [
      onNativeEvent<SshApproveRequest>("ssh:approve-request", (p) =>
        setQueue((q) => (q.some((r) => r.requestId === p.requestId) ? q : [...q, { requestId: p.requestId, app: String(p.app ?? ""), fingerprint: String(p.fingerprint ?? ""), title: String(p.title ?? "") }])),
      ),
      onNativeEvent<{ requestId: number }>("ssh:approve-cancel", (p) => setQueue((q) => q.filter((r) => r.requestId !== p.requestId))),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }, []);
  const shown = queue[0];
  if (!shown) return null;
  const answer = (allow: boolean, remember: boolean) => {
    setQueue((q) => q.filter((r) => r.requestId !== shown.requestId));
    void backend.approveAnswer(shown.requestId, allow, remember).catch(() => undefined);
  };
  return <SshApprovalDialog key={shown.requestId} request={shown} onAnswer={answer} />;
}

function SshApprovalDialog(props: { request: SshApproveRequest; onAnswer: (allow: boolean, remember: boolean) => void }) {
  const { request, onAnswer } = props;
  const [remember, setRemember] = useState(false);
  return (
    <Dialog
      open
      className="dk-ssh-approval"
      title={SSH_TEXTS.approveTitle}
      onClose={() => onAnswer(false, false)}
      footer={
        <>
          <Button variant="secondary" onClick={() => onAnswer(false, false)}>
            {SSH_TEXTS.reject}
          </Button>
          <Button variant="primary" onClick={() => onAnswer(true, remember)}>
            {SSH_TEXTS.approve}
          </Button>
        </>
      }
    >
      <p>
        {SSH_TEXTS.program}
        <strong className="dk-wrap-anywhere">{request.app}</strong>
      </p>
      <p>
        {SSH_TEXTS.key}
        <strong>{request.title}</strong>
        <code className="dk-ssh-approval__print">{request.fingerprint}</code>
      </p>
      <NoticeBox tone="warning">{SSH_TEXTS.notice}</NoticeBox>
      <Checkbox label={SSH_TEXTS.remember} checked={remember} onChange={setRemember} />
    </Dialog>
  );
}

export function SshAgentSettingsPage() {
  const client = useClient();
  const responder = sshAgentResponder(client);
  const toast = useToast();
  const { enabled, status } = useSyncExternalStore(responder.subscribe, responder.getSnapshot);
  const [changing, setChanging] = useState(false);
  const [lastStart, setLastStart] = useState<SshAgentEnableResult | null>(null);
  useEffect(() => {
    void responder.refresh();
  }, [responder]);

  const change = async (on: boolean) => {
    setChanging(true);
    try {
      if (!on) {
        await responder.disable();
        setLastStart(null);
        toast.show(SSH_TEXTS.disabled, { icon: "check" });
        return;
      }
      const result = await responder.enable();
      setLastStart(result);
      if (result === "enabled") toast.show(SSH_TEXTS.enabled, { icon: "check" });
      else if (result === "error") toast.show(SSH_TEXTS.failed, { icon: "alert-circle" });
    } finally {
      setChanging(false);
    }
  };

  const busy = lastStart === "busy" || (enabled && status.busy);
  return (
    <SettingsLayout title={SSH_TEXTS.pageTitle}>
      <div className="dk-settings-stack">
        {status.available ? null : <NoticeBox tone="info">{SSH_TEXTS.unavailable(deviceDisplayName("windows"))}</NoticeBox>}
        {busy ? (
          <NoticeBox tone="warning" title={SSH_TEXTS.busyTitle}>
            {runningSystem() === "Windows" ? (
              <>
                {SSH_TEXTS.busyText}
                <code>{SSH_TEXTS.busyStop}</code> <code>{SSH_TEXTS.busyDisable}</code>
                {SSH_TEXTS.busyAfter}
              </>
            ) : (
              <>
                {SSH_TEXTS.busySocket}
                <code>{SSH_AGENT_SOCKET}</code>
                {SSH_TEXTS.busySocketAfter}
              </>
            )}
          </NoticeBox>
        ) : null}
        <Card>
          <Toggle
            label={SSH_TEXTS.switchLabel}
            description={SSH_TEXTS.switchDescription}
            checked={enabled && status.running}
            disabled={changing || !status.available}
            onChange={(on) => void change(on)}
          />
        </Card>
        <Card title={SSH_TEXTS.howTitle}>
          <p>
            {SSH_TEXTS.howSave}
            <code>{SSH_TEXTS.howConfigFile}</code>:
          </p>
          <pre className="dk-code-block" tabIndex={0} aria-label={SSH_TEXTS.howConfigFile}>
            {SSH_CONFIG_EXAMPLE}
          </pre>
          <p>
            {SSH_TEXTS.howSigning}
            <code>git config gpg.format ssh</code> y <code>git config user.signingkey {PUBLIC_KEY_FILE}</code>
          </p>
          <p className="mv-muted">{SSH_TEXTS.howLocked}</p>
        </Card>
      </div>
    </SettingsLayout>
  );
}
