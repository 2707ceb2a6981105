// The capture routine and the quick responder over the client's own codes vault service and sync engine.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startTestService, type TestService } from "../../fake-service/testing";
import { ClipboardGuard } from "../sdk/client";
import { generateCode } from "../sdk/codes";
import { device, registerAccount, type TestAccount } from "../sdk/sync/fixture";
import { addCodeFromQrText, type Notice } from "./capture_responder";
import { staticPrefs } from "./glue_fixture";
import { createQuickResponder } from "./quick_responder";

let service: TestService;
let acct: TestAccount;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
});
afterAll(async () => {
  await service?.close();
});

describe("codes glue over the vault service", () => {
  it("a scanned code lands in the personal vault and the quick window can find and copy it", async () => {
    const d = await device(service, acct);
    const vaults = d.client.vaults;
    const copied: string[] = [];
    (d.client as { clipboard: ClipboardGuard | null }).clipboard = new ClipboardGuard(
      { writeText: (t) => void copied.push(t) },
      { set: () => 0, clear: () => undefined },
    );
    const notices: Notice[] = [];
    const outcome = await addCodeFromQrText(
      d.client,
      "otpauth://totp/Banco%20Azul:ana@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Banco%20Azul",
      (n) => notices.push(n),
    );
    expect(outcome).toBe("added");
    expect(notices).toEqual([{ text: "Banco Azul agregado y cifrado en Personal.", icon: "check" }]);
    const [entry] = await vaults.listItems();
    expect(entry?.ref.vaultId).toBe(acct.account.personalVaultId);

    const responder = createQuickResponder(d.client, { prefs: staticPrefs() });
    try {
      const r = await responder.answerQuery({ seq: 1, query: "azul", space: "codes" });
      expect(r.items.map((i) => i.label)).toEqual(["Banco Azul · ana@example.com"]);
      const id = r.items[0]!.id;
      const at = Date.now();
      expect(await responder.answerCopy({ seq: 2, id })).toEqual({ seq: 2, ok: true });
      const expected = [generateCode(entry!.item, at).current, generateCode(entry!.item, Date.now()).current];
      expect(expected).toContain(copied.at(-1));

      // A code that reaches the vault by sync (not by this window) drops the list the searches read.
      const other = await device(service, acct);
      await other.client.vaults.createItem(acct.account.personalVaultId, { issuer: "Banco Rojo", secret: new TextEncoder().encode("12345678901234567890") });
      await other.sync.flush();
      await d.sync.pullVault(acct.account.personalVaultId);
      const again = await responder.answerQuery({ seq: 3, query: "banco", space: "codes" });
      expect(again.items.map((i) => i.label).sort()).toEqual(["Banco Azul · ana@example.com", "Banco Rojo"]);
      other.client.dispose();
    } finally {
      responder.stop();
      d.client.dispose();
    }
  });
});
