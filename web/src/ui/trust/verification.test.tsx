// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { SdkError } from "../../sdk/api/errors";
import { initCrypto, newIdentity, type PublicIdentity } from "../../sdk/crypto";
import { safetyNumber, type FingerprintCache, type TrustStatus } from "../../sdk/trust";
import { safetyNumberLabel } from "../kit";
import { MemberVerificationDialog } from "./member_verification";
import { SafetyCheckPanel } from "./safety_check";

const memo = new Map<string, string>();
const fingerprints: FingerprintCache = { get: (k) => memo.get(k), add: (k, v) => void memo.set(k, v) };
let ana: PublicIdentity;
let bob: PublicIdentity;

const pub = (userId: string): PublicIdentity => {
  const id = newIdentity(1);
  return { userId, identityVersion: 1, x25519PublicKey: id.x25519PublicKey, ed25519PublicKey: id.ed25519PublicKey };
};

beforeAll(async () => {
  await initCrypto();
  ana = pub("u-ana");
  bob = pub("u-bob");
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const text = (t: string) => screen.getByText((_, el) => el?.textContent === t && el.children.length === 0);

describe("the safety check panel", () => {
  it("asks to unlock without the user's keys, and waits for a person without keys", () => {
    const cases: [PublicIdentity | null, PublicIdentity | null, string, string][] = [
      [null, bob, "Desbloquea Morvalen", "Necesitamos tu llave para calcular el número de seguridad."],
      [ana, null, "Bob aún no tiene llave", "Pídele que termine de crear su cuenta y vuelve a intentarlo."],
    ];
    for (const [self, identity, title, body] of cases) {
      render(<SafetyCheckPanel person="Bob" self={self} identity={identity} onConfirm={() => undefined} onMismatch={() => undefined} />);
      expect(text(title)).toBeTruthy();
      expect(text(body)).toBeTruthy();
      expect(screen.queryByRole("button")).toBeNull();
      cleanup();
    }
  });

  it("shows both options with the same 12 blocks either person computes, and reports the answer", async () => {
    const onConfirm = vi.fn();
    const onMismatch = vi.fn();
    const onLater = vi.fn();
    render(<SafetyCheckPanel person="Bob" self={ana} identity={bob} fingerprints={fingerprints} onConfirm={onConfirm} onMismatch={onMismatch} onLater={onLater} />);
    const number = safetyNumber(bob, ana, fingerprints);
    await waitFor(() => expect(screen.getByRole("img", { name: safetyNumberLabel(number) })).toBeTruthy());
    expect(document.querySelectorAll(".mv-safety__block")).toHaveLength(12);
    for (const t of [
      "Comprueba que hablas con Bob",
      "Opción A · Escanea su código",
      "O que Bob escanee este QR con su Morvalen; se verifica en ambos sentidos.",
      "Si el escaneo coincide, se marca verificada sola.",
      "Opción B · Lean los números en voz alta",
      "Bob ve exactamente los mismos 12 grupos en su pantalla.",
    ]) {
      expect(text(t), t).toBeTruthy();
    }
    expect(screen.getByRole("img", { name: "Tu código QR de verificación" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sí, son iguales" }));
    fireEvent.click(screen.getByRole("button", { name: "No coinciden" }));
    fireEvent.click(screen.getByRole("button", { name: "Verificar después" }));
    expect([onConfirm.mock.calls, onMismatch.mock.calls.length, onLater.mock.calls.length]).toEqual([[["numeric"]], 1, 1]);
  });

  it("opens the reader with its hints, and says so when there is no camera", async () => {
    render(<SafetyCheckPanel person="Bob" self={ana} identity={bob} fingerprints={fingerprints} onConfirm={() => undefined} onMismatch={() => undefined} />);
    const scan = await screen.findByRole("button", { name: "Escanear el código de Bob" });
    await waitFor(() => expect((scan as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(scan);
    expect(text("Apunta al QR que muestra el Morvalen de Bob.")).toBeTruthy();
    expect(await screen.findByText("No pudimos abrir la cámara. Revisa el permiso del navegador o compara el número.")).toBeTruthy();
    expect(text("Cámara no disponible")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Volver a mi código" }));
    expect(screen.getByRole("button", { name: "Escanear el código de Bob" })).toBeTruthy();
  });
});

describe("the member verification dialog", () => {
  function trustOf(status: TrustStatus, verify: () => Promise<unknown> = async () => ({})) {
    return { self: vi.fn(async () => ana), status: vi.fn(async () => status), verify: vi.fn(verify) } as never as Parameters<typeof MemberVerificationDialog>[0]["trust"] & {
      verify: ReturnType<typeof vi.fn>;
    };
  }

  async function open(trust: ReturnType<typeof trustOf>, onVerified?: () => unknown) {
    const onClose = vi.fn();
    render(<MemberVerificationDialog open firstName="Bob" identity={bob} trust={trust} fingerprints={fingerprints} onVerified={onVerified} onClose={onClose} />);
    const confirm = await screen.findByRole("button", { name: "Coinciden, dar acceso" });
    await waitFor(() => expect((confirm as HTMLButtonElement).disabled).toBe(false));
    return { onClose, confirm };
  }

  it("marks the member verified for the vault, runs the caller's step and closes", async () => {
    const trust = trustOf({ state: "unverified" });
    const onVerified = vi.fn();
    const { onClose, confirm } = await open(trust, onVerified);
    expect(screen.getByRole("dialog", { name: "Verificar a Bob" })).toBeTruthy();
    expect(screen.queryByText("La llave de Bob cambió")).toBeNull();
    fireEvent.click(confirm);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(trust.verify).toHaveBeenCalledWith(bob, { method: "numeric", context: "vault_member" });
    expect(onVerified).toHaveBeenCalled();
  });

  it("warns of a changed key, and of numbers that differ", async () => {
    await open(trustOf({ state: "changed", changedDetectedAt: "2026-03-01T10:00:00.000Z" }));
    expect(text("La llave de Bob cambió")).toBeTruthy();
    expect(text("Compara el número nuevo antes de darle acceso.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "No coinciden" }));
    expect(text("Los números no coinciden")).toBeTruthy();
    expect(text("No le des acceso. Alguien podría estar haciéndose pasar por Bob; confírmenlo en persona o por videollamada.")).toBeTruthy();
  });

  it("says what failed, and cannot be closed while the confirmation runs", async () => {
    const cases: [unknown, string][] = [
      [new SdkError("KEY_CHANGED", "changed"), "La llave de Bob volvió a cambiar. Cierra y compara el número otra vez."],
      [new SdkError("NETWORK", "down"), "No pudimos darle acceso a Bob. Inténtalo de nuevo."],
    ];
    for (const [error, message] of cases) {
      let fail: (e: unknown) => void = () => undefined;
      const trust = trustOf({ state: "unverified" }, () => new Promise((_, reject) => (fail = reject)));
      const { onClose, confirm } = await open(trust);
      fireEvent.click(confirm);
      await waitFor(() => expect(screen.queryByRole("button", { name: "Cerrar" })).toBeNull());
      fireEvent.keyDown(document, { key: "Escape" });
      await act(async () => fail(error));
      expect(await screen.findByText(message)).toBeTruthy();
      expect(onClose).not.toHaveBeenCalled();
      expect(screen.getByRole("button", { name: "Cerrar" })).toBeTruthy();
      cleanup();
    }
  });
});
