// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The kit read from a photo of its QR on the kit recovery page: a kit's QR fills the field (and
// recovers the account), another QR or none says it found no kit, a file that is no picture says so.
import { IDBFactory } from "fake-indexeddb";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { PASSWORD, device, registerAccount } from "../../../sdk/sync/fixture";
import { desktopShell, desktopSuite, newDisk, press, startDesktop } from "../desktop/desktop_fixture";

// The picture's decoding is the browser's (and tested with real pictures); here it answers what the picture held.
const decoded = vi.hoisted(() => ({ next: null as string | null | Error }));
vi.mock("../codes/scan", async (original) => {
  const real = await original<typeof import("../codes/scan")>();
  return {
    ...real,
    readQrFromImage: async () => {
      if (decoded.next instanceof Error) throw decoded.next;
      return decoded.next;
    },
  };
});
const { ImageReadError } = await import("../codes/scan");

const suite = desktopSuite();
const NEW_PASSWORD = "a brand new master password";
const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const upload = async (held: string | null | Error) => {
  decoded.next = held;
  const input = document.querySelector('input[type=file][aria-label="Elegir imagen"]') as HTMLInputElement;
  await act(async () => {
    fireEvent.change(input, { target: { files: [new File([new Uint8Array([1, 2, 3])], "kit.png", { type: "image/png" })] } });
  });
};

describe("the kit's QR on the kit recovery page", () => {
  it("a photo of the kit's QR fills the kit and recovers the account; other pictures say what they held", async () => {
    const acct = await registerAccount(suite.service);
    const owner = await device(suite.service, acct);
    const kit = (await owner.client.account.regenerateRecoveryKit(PASSWORD)).recoveryKitCode;
    owner.client.dispose();

    suite.run = await startDesktop(suite.service, desktopShell(newDisk()), new IDBFactory(), "#/recuperar-kit");
    await screen.findByLabelText("Correo", { selector: "input" });
    type("Correo", acct.email);
    await press("Enviar código");
    await screen.findByLabelText("Código del correo", { selector: "input" });
    expect(screen.getByRole("button", { name: "Subir foto del QR del kit" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Escanear QR del kit" })).toBeTruthy();

    await upload(null);
    await screen.findByText("No encontramos un código de kit en esa imagen.");
    await upload("otpauth://totp/GitHub:ana?secret=JBSWY3DPEHPK3PXP");
    await screen.findByText("No encontramos un código de kit en esa imagen.");
    await upload(new ImageReadError("not a picture"));
    await screen.findByText("No pudimos leer esa imagen.");
    expect(field("Kit de recuperación").value).toBe("");

    await upload(kit.toLowerCase());
    await waitFor(() => expect(field("Kit de recuperación").value).toBe(kit));
    expect(screen.queryByText(/No encontramos|No pudimos leer/)).toBeNull();
    type("Código del correo", await suite.service.lastCode(acct.email, "recovery"));
    type("Contraseña maestra nueva", NEW_PASSWORD);
    type("Repite la contraseña", NEW_PASSWORD);
    await press("Recuperar mi cuenta");
    await screen.findByText("El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.", undefined, { timeout: 60_000 });
  }, 120_000);
});
