// Adding a code from a QR text: the one routine behind a finished screen capture and
// the pages' scanned text.
import type { Client } from "../sdk/client";
import { tryParseOtpauthUri, type OtpItem } from "../sdk/codes";
import { memzero } from "../sdk/crypto";
import { capture } from "./commands";
import { onNativeEvent } from "./native";

export type NoticeIcon = "check" | "info" | "alert-circle";

export interface Notice {
  text: string;
  icon: NoticeIcon;
}

export type Notify = (notice: Notice) => void;

/** Pages show the client's "notice" events as toasts. */
export function clientNotify(client: Client): Notify {
  return (notice) => client.events.emit("notice", notice);
}

interface PersonalVaults {
  personalVaultId(): string | Promise<string>;
  createItem(vaultId: string, item: Omit<OtpItem, "schema">): Promise<unknown>;
}

export type QrOutcome = "added" | "migration" | "invalid" | "failed";

export const QR_TEXTS = {
  added: " agregado y cifrado en Personal.",
  migration: "Es una exportación de Google Authenticator: impórtala desde la sección Importar.",
  invalid: "Ese QR no es un código de verificación.",
  failed: "No pudimos guardar el código. Inténtalo de nuevo.",
  captureFailed: "No pudimos leer la captura.",
} as const;

export type QuickScanClass = { kind: "migration" } | { kind: "otpauth"; item: OtpItem } | { kind: "invalid" };

/** The quick add knows only accounts and authenticator migrations. */
export function classifyQuickScan(text: string): QuickScanClass {
  const t = text.trim();
  if (/^otpauth-migration:/i.test(t)) return { kind: "migration" };
  if (/^otpauth:/i.test(t)) {
    const r = tryParseOtpauthUri(t);
    if (r.ok) return { kind: "otpauth", item: r.item };
  }
  return { kind: "invalid" };
}

/** Stores an account link at once in the personal vault; the screen capture and the add dialog's image both end here. */
export async function addCodeFromQrText(client: Client, text: string, notify: Notify = clientNotify(client)): Promise<QrOutcome> {
  const scan = classifyQuickScan(text);
  if (scan.kind === "migration") {
    notify({ text: QR_TEXTS.migration, icon: "info" });
    return "migration";
  }
  if (scan.kind !== "otpauth") {
    notify({ text: QR_TEXTS.invalid, icon: "alert-circle" });
    return "invalid";
  }
  const parsed = scan;
  const { schema: _schema, ...item } = parsed.item;
  try {
    const vaults = client.wiring.slots.get<PersonalVaults>("vaults");
    await vaults.createItem(await vaults.personalVaultId(), item);
  } catch {
    notify({ text: QR_TEXTS.failed, icon: "alert-circle" });
    return "failed";
  } finally {
    memzero(parsed.item.secret);
  }
  const name = [item.issuer, item.account].find((s) => s.trim() !== "") ?? "Código";
  notify({ text: `${name}${QR_TEXTS.added}`, icon: "check" });
  return "added";
}

/** Picks up a finished capture; a "capture:ready" while one is being picked up is ignored. */
export function startCaptureReadyResponder(client: Client, notify: Notify = clientNotify(client)): () => void {
  let running = false;
  const pickUp = async () => {
    if (running) return;
    running = true;
    try {
      const text = await capture.take();
      if (typeof text === "string") await addCodeFromQrText(client, text, notify);
    } catch {
      notify({ text: QR_TEXTS.captureFailed, icon: "alert-circle" });
    } finally {
      running = false;
    }
  };
  return onNativeEvent("capture:ready", () => void pickUp());
}
