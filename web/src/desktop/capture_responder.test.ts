// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import type { OtpItem } from "../sdk/codes";
import { addCodeFromQrText, startCaptureReadyResponder, type Notice } from "./capture_responder";
import { FakeShell } from "./fake_shell";
import { glueFixture } from "./glue_fixture";

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
});
const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(createItem: (vaultId: string, item: Omit<OtpItem, "schema">) => Promise<unknown> = async () => ({})) {
  const f = glueFixture();
  const created: { vaultId: string; item: Omit<OtpItem, "schema">; secretAtCreate: number[] }[] = [];
  f.client.wiring.slots.fill("vaults", {
    personalVaultId: () => "personal-1",
    createItem: vi.fn(async (vaultId: string, item: Omit<OtpItem, "schema">) => {
      created.push({ vaultId, item, secretAtCreate: [...item.secret] });
      return createItem(vaultId, item);
    }),
  });
  const notices: Notice[] = [];
  return { ...f, created, notices, notify: (n: Notice) => notices.push(n) };
}

const URI = "otpauth://totp/Acme:ana@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Acme";

describe("addCodeFromQrText", () => {
  it("adds an account to the personal vault without the schema field and wipes the secret after", async () => {
    const s = setup();
    expect(await addCodeFromQrText(s.client, `  ${URI}\n`, s.notify)).toBe("added");
    const [c] = s.created;
    expect(c!.vaultId).toBe("personal-1");
    expect("schema" in c!.item).toBe(false);
    expect(c!.secretAtCreate.some((b) => b !== 0)).toBe(true);
    expect(c!.item.secret.every((b) => b === 0)).toBe(true);
    expect(s.notices).toEqual([{ text: "Acme agregado y cifrado en Personal.", icon: "check" }]);
  });

  it.each([
    ["otpauth://totp/solo-cuenta?secret=JBSWY3DPEHPK3PXP", "solo-cuenta agregado y cifrado en Personal."],
    ["otpauth://totp/?secret=JBSWY3DPEHPK3PXP", "Código agregado y cifrado en Personal."],
  ])("names the code by issuer, else account, else Código: %s", async (uri, text) => {
    const s = setup();
    await addCodeFromQrText(s.client, uri, s.notify);
    expect(s.notices[0]?.text).toBe(text);
  });

  it.each([
    ["OTPAUTH-MIGRATION://offline?data=abc", "migration", "Es una exportación de Google Authenticator: impórtala desde la sección Importar.", "info"],
    ["https://example.com/", "invalid", "Ese QR no es un código de verificación.", "alert-circle"],
    ["otpauth://totp/x?secret=!!", "invalid", "Ese QR no es un código de verificación.", "alert-circle"],
  ])("%s is a %s", async (text, outcome, notice, icon) => {
    const s = setup();
    expect(await addCodeFromQrText(s.client, text, s.notify)).toBe(outcome);
    expect(s.notices).toEqual([{ text: notice, icon }]);
    expect(s.created).toEqual([]);
  });

  it("a failed save says so and still wipes the secret", async () => {
    const s = setup(async () => {
      throw new Error("offline");
    });
    expect(await addCodeFromQrText(s.client, URI, s.notify)).toBe("failed");
    expect(s.notices).toEqual([{ text: "No pudimos guardar el código. Inténtalo de nuevo.", icon: "alert-circle" }]);
    expect(s.created[0]!.item.secret.every((b) => b === 0)).toBe(true);
  });
});

describe("capture pick-up", () => {
  it("takes the capture once while a pick-up runs, and adds its text", async () => {
    const s = setup();
    let release: (v: string) => void = () => undefined;
    const shell = new FakeShell("main").handle("capture_take", () => new Promise<string>((r) => (release = r)));
    cleanups.push(shell.install());
    cleanups.push(startCaptureReadyResponder(s.client, s.notify));
    await flush();
    shell.dispatch("capture:ready");
    shell.dispatch("capture:ready");
    release(URI);
    await flush();
    expect(shell.calls.filter((c) => c.command === "capture_take")).toHaveLength(1);
    expect(s.created).toHaveLength(1);
  });

  it.each([
    ["a refused take", () => Promise.reject("failed"), [{ text: "No pudimos leer la captura.", icon: "alert-circle" }]],
    ["nothing captured", () => null, []],
  ])("%s", async (_name, take, notices) => {
    const s = setup();
    const shell = new FakeShell("main").handle("capture_take", take);
    cleanups.push(shell.install());
    cleanups.push(startCaptureReadyResponder(s.client, s.notify));
    await flush();
    shell.dispatch("capture:ready");
    await flush();
    expect(s.notices).toEqual(notices);
  });
});
