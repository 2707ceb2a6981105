// @vitest-environment happy-dom
// @vitest-environment-options {"url": "http://localhost:1420/"}
// The passwords recovery by trusted contacts when the service kept the new kit but its answer never
// came: the page still holds the request and finishing again opens the space with the kit shown.
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { spacesOf } from "../../../../fake-service/space_world";
import { base64urlDecode, base64urlEncode, disposeSpaceWrapper, kitWrapper } from "../../../sdk/crypto";
import { recoveryCodeWords } from "../../../sdk/crypto/device_words";
import { approveAfterWords, verifiedContacts } from "../../../sdk/recovery/contacts_fixture";
import { parseKitCode } from "../../../sdk/recovery/kit";
import type { RecoveryService } from "../../../sdk/recovery/recovery_service";
import { PASSWORD } from "../../../sdk/sync/fixture";
import { SECOND, passwordsSuite, spaceOf, startPasswordsWindow, unlockCodes } from "./passwords_fixture";

const suite = passwordsSuite();
const STORED = "tavimoro.socialRecovery.passwords";

const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const press = async (name: string) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });
};
const go = async (hash: string) => {
  await act(async () => {
    window.location.hash = hash;
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
};

describe("the passwords recovery page after a lost answer", () => {
  it("keeps the request open when the new kit's answer is lost, and finishing again opens the space with the kit shown", async () => {
    const { run: r, seeded } = await startPasswordsWindow(suite.service, "#/codigos");
    await unlockCodes(r);
    const space = spaceOf(r);
    const rec = r.client.recovery as RecoveryService;
    await act(async () => {
      await space.setupSeparated({ password: SECOND, codesPassword: PASSWORD });
    });
    suite.run = r;
    const { contacts, ordered } = await verifiedContacts(suite.service, { email: seeded.email, recovery: rec }, 1);
    await act(async () => {
      await space.configureSpaceRecovery({ contacts: ordered, mode: "emergency", k: 1, waitHours: 0 });
      space.lockSpace("manual");
    });

    await go("#/contrasenas/recuperar/contactos");
    await screen.findByRole("button", { name: "Pedir ayuda" });
    await press("Pedir ayuda");
    await screen.findByText("Llama y dicta estas 6 palabras");
    const stored = JSON.parse(localStorage.getItem(STORED)!) as { requestId: string; pkEphemeral: string };
    await approveAfterWords(contacts[0]!, stored, [recoveryCodeWords(base64urlDecode(stored.requestId), base64urlDecode(stored.pkEphemeral))]);
    contacts[0]!.dev.client.dispose();
    await act(async () => {
      r.client.events.emit("recoveryRequestsChanged", { requestId: stored.requestId, incoming: false, requests: [] });
    });
    await screen.findByRole("button", { name: "Recuperar Contraseñas" });

    const third = "una tercera clave larguísima 2027";
    const fill = () => {
      type("Nueva segunda contraseña maestra", third);
      type("Repite la contraseña", third);
      type("Contraseña maestra de Códigos", PASSWORD);
    };
    fill();
    // The second wrapper written is the kit's.
    await suite.service.dropAnswer({ method: "PUT", path: "/v1/spaces/{spaceId}/wrappers/{wrapperId}", nth: 2 });
    await press("Recuperar Contraseñas");
    await screen.findByText("Necesitas conexión para hacer esto.", undefined, { timeout: 30_000 });
    expect(screen.queryByRole("heading", { name: "Tu kit nuevo" })).toBeNull();

    // Leaving and coming back finds the request still ready: nothing closed it.
    await go("#/codigos");
    await go("#/contrasenas/recuperar/contactos");
    await screen.findByRole("button", { name: "Recuperar Contraseñas" });
    expect(screen.queryByText("Esta recuperación ya terminó")).toBeNull();
    fill();
    await press("Recuperar Contraseñas");
    await screen.findByRole("heading", { name: "Tu kit nuevo" }, { timeout: 30_000 });
    const shown = [...document.querySelectorAll(".mv-kit__group")].map((g) => g.textContent ?? "").join("-");
    const held = [...spacesOf(suite.service.service).get(seeded.userId)!.wrappers.values()].find((w) => w.wrapperKind === "kit")!;
    const keys = kitWrapper(parseKitCode(shown.replace(/^P-/, "")));
    try {
      expect(held.wrapperAuthPub).toBe(base64urlEncode(keys.auth.publicKey));
    } finally {
      disposeSpaceWrapper(keys);
    }
    await waitFor(() => expect(localStorage.getItem(STORED)).toBeNull());
    await act(async () => {
      space.lockSpace("manual");
      await space.unlockWithPassword(third);
    });
    expect(space.unlocked).toBe(true);
  }, 120_000);
});
