import "fake-indexeddb/auto";
import { beforeEach, describe, expect, it } from "vitest";
import { restrictedFetch } from "../../desktop/adapters";
import { failure } from "../sync/fixture";
import { FASTMAIL_TOKEN_TAG, maskedEmailErrorText } from "./masked_email";
import { OUTSIDE_SWITCHES, outsideSuite, type OutsideDevice } from "./outside_fixture";

const MASKED = "https://www.fastmail.com/dev/maskedemail";
const suite = outsideSuite();
const open = suite.open;
beforeEach(async () => {
  await suite.outside({
    fastmailTokens: [
      { token: "fmu1-bueno", access: "full" },
      { token: "fmu1-sin-permiso", access: "no-masked" },
      { token: "fmu1-vetado", access: "forbidden" },
    ],
  });
});
const fastmailSeen = async () => (await suite.seen()).fastmailRequests;
const tokenLogins = (o: OutsideDevice) => o.space.listLogins({ vaultId: o.personal }).filter((e) => (e.login.tags as string[]).includes(FASTMAIL_TOKEN_TAG));

describe("masked e-mail from the account service's relay", () => {
  it("asks for the notice first, then creates, lists, pauses and deletes addresses", async () => {
    const { space } = await open();
    const m = space.maskedEmail;
    expect(m.enabled()).toBe(true);
    expect(await failure(m.create())).toMatchObject({ code: "MASKED_EMAIL_NOTICE_REQUIRED", message: "The privacy notice must be accepted first" });
    expect(await failure(m.generate())).toMatchObject({ code: "MASKED_EMAIL_NOTICE_REQUIRED" });
    expect(await m.noticeAccepted()).toBe(false);
    await m.acceptNotice();
    expect(await m.noticeAccepted()).toBe(true);
    const a = await m.create();
    expect(a).toMatchObject({ status: "active", email: expect.stringMatching(/@/) });
    const generated = await m.generate();
    expect((await m.list()).addresses.map((x) => x.email)).toEqual([generated, a.email]);
    expect(await m.setStatus(a.id, "paused")).toMatchObject({ id: a.id, status: "paused" });
    await m.remove(a.id);
    expect((await m.list()).addresses.map((x) => x.email)).toEqual([generated]);
    expect(await m.provider()).toBe("morvalen");
  }, 60_000);

  it("every address operation needs the switch; the provider's choice does not", async () => {
    const { space, d } = await open();
    await suite.service.setConfig({ ...OUTSIDE_SWITCHES, "flags.maskedEmail.enabled": false });
    await d.client.platform.refresh();
    const m = space.maskedEmail;
    for (const p of [m.list(), m.create(), m.acceptNotice(), m.generate(), m.connectFastmail("fmu1-bueno"), m.createOnFastmail()]) {
      expect(await failure(p)).toMatchObject({ code: "MASKED_EMAIL_DISABLED", message: "Masked email is not available" });
    }
    expect(await m.fastmailAvailable()).toBe(false);
    await m.setProvider("fastmail");
    expect(await m.provider()).toBe("fastmail");
    await suite.service.setConfig(OUTSIDE_SWITCHES);
  }, 60_000);
});

describe("masked e-mail from the user's Fastmail account", () => {
  it("connects with a good token, keeps it as an API-key login and sends exactly the provider's request", async () => {
    const o = await open();
    const m = o.space.maskedEmail;
    expect(await m.fastmailAvailable()).toBe(true);
    const probe = (await fastmailSeen())[0]!;
    expect(probe.headers.authorization).toBe("Bearer reachable-sample");
    expect(m.fastmailConnected()).toBe(false);
    expect(await failure(m.createOnFastmail())).toMatchObject({ code: "FASTMAIL_NOT_CONNECTED", message: "Connect Fastmail first" });

    await m.connectFastmail("  fmu1-bueno \n");
    expect(m.fastmailConnected()).toBe(true);
    expect(await m.provider()).toBe("fastmail");
    const [login] = tokenLogins(o);
    expect(login!.login).toMatchObject({ kind: "apiKey", title: "Fastmail · correo enmascarado", password: "fmu1-bueno", notes: "Token de Fastmail para crear correos enmascarados desde este dispositivo.", tags: [FASTMAIL_TOKEN_TAG] });

    await suite.outside({ forget: true });
    const email = await m.generate({ site: "tienda.example" });
    const seen = await fastmailSeen();
    expect(seen.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /jmap/session", "POST /jmap/api/"]);
    const accountId = (seen[0] && (await (await fetch(`${suite.service.url}/jmap/session`, { headers: { authorization: "Bearer fmu1-bueno" } })).json()).primaryAccounts[MASKED]) as string;
    expect(seen[1]!.body).toBe(
      `{"using":["urn:ietf:params:jmap:core","${MASKED}"],"methodCalls":[["MaskedEmail/set",{"accountId":"${accountId}","create":{"k1":{"state":"enabled","forDomain":"tienda.example"}}},"c0"]]}`,
    );
    expect(seen[1]!.headers["content-type"]).toBe("application/json");
    expect(seen.every((r) => r.headers.authorization === "Bearer fmu1-bueno" && r.headers.cookie === undefined && r.headers.referer === undefined)).toBe(true);
    const created = (await suite.seen()).fastmailCreated;
    expect(created[email]).toBe("tienda.example");
    // Without a site, forDomain is left out.
    await suite.outside({ forget: true });
    await m.createOnFastmail();
    expect((await fastmailSeen())[1]!.body).toContain(`"create":{"k1":{"state":"enabled"}}`);

    // A new token replaces the old login; disconnecting removes it and goes back to the relay.
    await m.setProvider("fastmail");
    await m.connectFastmail("fmu1-bueno");
    expect(tokenLogins(o)).toHaveLength(1);
    await m.disconnectFastmail();
    expect(tokenLogins(o)).toHaveLength(0);
    expect(m.fastmailConnected()).toBe(false);
    expect(await m.provider()).toBe("morvalen");
  }, 60_000);

  it.each([
    ["fmu1-vetado", "FASTMAIL_TOKEN_INVALID", "Fastmail rejected the token"],
    ["fmu1-desconocido", "FASTMAIL_TOKEN_INVALID", "Fastmail rejected the token"],
    ["fmu1-sin-permiso", "FASTMAIL_ERROR", "This Fastmail token cannot create masked addresses"],
    ["   ", "INVALID_INPUT", "Empty token"],
  ])("the token %j is refused at connection with %s and nothing is stored", async (token, code, message) => {
    const o = await open();
    expect(await failure(o.space.maskedEmail.connectFastmail(token))).toMatchObject({ code, message });
    expect(tokenLogins(o)).toEqual([]);
    expect(o.space.maskedEmail.fastmailConnected()).toBe(false);
  }, 60_000);

  it.each([
    // The session names an API address elsewhere: the token must not follow it.
    ["foreign-api-url", "FASTMAIL_ERROR", "Unexpected Fastmail endpoint", 1],
    ["malformed", "FASTMAIL_ERROR", "Fastmail did not create the address", 2],
    ["error", "FASTMAIL_ERROR", "Fastmail answered 500", 1],
  ])("a provider in mode %s gives %s", async (mode, code, message, reached) => {
    const o = await open();
    await o.space.maskedEmail.connectFastmail("fmu1-bueno");
    await suite.outside({ fastmailMode: mode, forget: true });
    const e = await failure(o.space.maskedEmail.generate({ provider: "fastmail", site: "tienda.example" }));
    expect(e).toMatchObject({ code, message });
    expect(await fastmailSeen()).toHaveLength(reached);
    expect(maskedEmailErrorText(e)).toBe("Fastmail no pudo crear la dirección. Inténtalo más tarde.");
  }, 60_000);

  it("through the desktop's allow list a URL outside the provider's base is refused, and no adapter means unavailable", async () => {
    const allowed = restrictedFetch(suite.service.url, (input, init) => fetch(input, init));
    const o = await open({ outsideFetch: allowed });
    await expect(allowed(`${suite.service.url.replace("127.0.0.1", "localhost")}/jmap/session`)).rejects.toThrow("host not allowed");
    await expect(allowed("https://jmap.evil.test/api/")).rejects.toThrow("host not allowed");
    await o.space.maskedEmail.connectFastmail("fmu1-bueno");
    expect(await o.space.maskedEmail.generate({ provider: "fastmail" })).toMatch(/@fastmail\.com$/);
    o.d.client.dispose();

    const bare = await open({ outsideFetch: null, setup: false });
    const m = bare.space.maskedEmail;
    expect(await m.fastmailAvailable()).toBe(false);
    expect(await failure(m.connectFastmail("fmu1-bueno"))).toMatchObject({ code: "FASTMAIL_UNAVAILABLE", message: "Fastmail is not available on this client" });
    expect(maskedEmailErrorText({ code: "FASTMAIL_UNAVAILABLE" })).toBe("Fastmail no está disponible en este dispositivo.");
    expect(await m.provider()).toBe("morvalen");
  }, 60_000);
});
