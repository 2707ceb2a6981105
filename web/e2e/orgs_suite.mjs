// Families and the team console in Chromium against the local account service, two accounts in two
// browser contexts of one browser: a family invitation accepted after comparing numbers and confirmed
// by the organiser, the member reading the family's codes and, once given, its shared logins; the team console's onboarding, a member
// verified and given the vault, a key rotation, a copied code that the audit log shows signed, the
// alert of a tampered log, the admins-only notice; each console page shot light and dark. Last, the
// member's identity changes (a recovery with trusted contacts, run by the peer helper): the family
// vault stays closed to her until the organiser compares the new number; removed from the family, the
// key of its passwords vault is changed from the shared passwords page.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { control, pageTools } from "./public_suite.mjs";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");

/** Other clients of the local service (`peer_devices.ts`): `call(op, name, args)` answers its JSON line. */
function startPeers() {
  const child = spawn(join(webDir, "node_modules/.bin/tsx"), ["e2e/peer_devices.ts"], { cwd: webDir, stdio: ["pipe", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log = (log + d).slice(-2000)));
  const answers = [];
  createInterface({ input: child.stdout }).on("line", (line) => answers.shift()?.(JSON.parse(line)));
  return {
    call: (op, name, args) =>
      new Promise((resolve, reject) => {
        answers.push((a) => (a.ok ? resolve(a) : reject(new Error(`${op}: ${a.error}${log ? ` (${log})` : ""}`))));
        child.stdin.write(`${JSON.stringify({ op, name, ...args })}\n`);
      }),
    close: () => child.stdin.end(),
  };
}

const PASSWORD = "correct horse battery staple";
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"];
const TOTP = "otpauth://totp/Banco:tesoreria?secret=JBSWY3DPEHPK3PXP&issuer=Banco";

export async function runOrgsSuite(chromium, executablePath, baseUrl, artifacts) {
  const out = [];
  const browser = await chromium.launch({ executablePath, headless: true, args: ARGS });
  try {
    const open = async (who) => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(baseUrl).origin });
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      const t = pageTools(page, artifacts, errors, `orgs-${who}`);
      await page.goto(`${baseUrl}e2e/shell.html#/`);
      await page.waitForFunction(() => window.__shell?.ready(), null, { timeout: 30_000 });
      const go = async (hash) => {
        await page.evaluate((h) => (location.hash = h), `#${hash}`);
        await t.waitHash(hash.split("?")[0]);
      };
      const button = (name) => page.getByRole("button", { name, exact: true });
      /** The 60 digits of the safety number this page shows. */
      const digits = async () => (await page.getByRole("img", { name: /^Número de seguridad: / }).first().getAttribute("aria-label")).replace(/\D/g, "");
      return { page, errors, t, go, button, digits };
    };
    const ana = await open("ana");
    const bea = await open("bea");
    const stamp = Date.now();
    const anaEmail = `ana.garcia@${stamp}.example.com`;
    const beaEmail = `bea.lopez@${stamp}.example.com`;
    let beaNumber = null;
    /** Focuses the link and follows it with Enter. */
    const enter = async (p, name) => {
      await p.page.getByRole("link", { name, exact: true }).focus();
      await p.page.keyboard.press("Enter");
    };
    const check = async (name, body) => {
      try {
        await body();
        out.push({ name, ok: true });
      } catch (e) {
        const errors = [...ana.errors, ...bea.errors];
        out.push({ name, ok: false, error: `${e instanceof Error ? e.message : String(e)}${errors.length ? ` (page: ${errors.join("; ")})` : ""}` });
      }
    };
    for (const [p, email] of [[ana, anaEmail], [bea, beaEmail]]) {
      const status = await p.page.evaluate(([e, pw]) => window.__shell.signUp(e, pw), [email, PASSWORD]);
      if (status !== "unlocked") throw new Error(`sign-up ${email}: ${status}`);
    }

    await check("a family: the member accepts only after comparing numbers, the organiser confirms, the member sees the family's codes", async () => {
      await ana.go("/familia/crear");
      await ana.page.getByLabel("Nombre de la familia", { exact: true }).fill("Los García");
      await ana.button("Crear familia").click();
      await ana.t.waitHash("/familia/miembros");
      await ana.page.getByLabel("Correo", { exact: true }).fill(beaEmail);
      await ana.button("Enviar invitación").click();
      await ana.t.text(`Invitación enviada a ${beaEmail}`);

      // The invitation shows above the member's codes and opens from there by keyboard.
      await bea.go("/codigos");
      await bea.t.text("Te invitaron a «Los García»", 30_000);
      await bea.t.axe("the codes list with an invitation");
      await bea.t.shoot("notice-invited");
      await enter(bea, "Ver invitación");
      await bea.t.text("Compartirán una bóveda para cuentas de la casa.");
      await bea.button("Verificar a Ana Garcia").click();
      const seenByBea = await bea.digits();
      beaNumber = seenByBea;
      await bea.button("Coinciden, aceptar").click();
      await bea.t.text("Aceptaste. Falta un paso");
      await bea.go("/codigos");
      await bea.t.text("Falta que te confirmen en «Los García»", 30_000);
      await enter(bea, "Mostrar mi número");
      await bea.t.text("Muéstrale este número a Ana Garcia");
      if ((await bea.digits()) !== seenByBea) throw new Error("the waiting page shows another number");
      await bea.t.axe("the member's number while waiting");
      await bea.t.shoot("notice-awaiting-number");

      await ana.go("/codigos");
      await ana.t.text("Bea espera que confirmes su acceso a «Los García»", 30_000);
      await ana.t.shoot("notice-member-waits");
      await enter(ana, "Confirmar");
      await ana.t.waitHash("/familia/administrar");
      await ana.go("/familia/miembros");
      await ana.button("Verificar a Bea Lopez para darle acceso").click();
      if ((await ana.digits()) !== seenByBea) throw new Error("the two screens show different numbers");
      await ana.button("Sí, son iguales").click();
      await ana.t.text("Bea Lopez ya tiene acceso a la bóveda familiar", 30_000);
      const family = (await ana.page.evaluate(() => window.__shell.listedVaultNames())).find((v) => v.name === "Familia");
      await ana.page.evaluate(([v, uri]) => window.__shell.addCodeTo(v, uri), [family.vaultId, TOTP]);

      await bea.go("/familia");
      await bea.button("Copiar código de Banco").waitFor({ timeout: 30_000 });
      await bea.t.text("Tu espacio Personal sigue siendo privado, ni el organizador lo ve.");
      await bea.t.shoot("family-member");
      await ana.go("/familia/administrar");
      await ana.t.text("Invitar o verificar miembros");
      await ana.t.shoot("family-manage");
    });

    await check("the family's shared logins: the organiser makes a passwords vault and gives it to the member, who reads its login", async () => {
      const family = (await ana.page.evaluate(() => window.__shell.team.orgs())).find((o) => o.kind === "family");
      for (const p of [ana, bea]) await p.page.evaluate((pw) => window.__shell.setupPasswords("Luz-de-otoño en 7 caminos", pw), PASSWORD);
      await ana.go(`/contrasenas/compartidas/familia/${family.orgId}`);
      await ana.t.text("Bóvedas de contraseñas de tu familia.");
      await ana.page.getByLabel("Nombre", { exact: true }).fill("Streaming de la casa");
      await ana.button("Crear bóveda").click();
      await ana.page.getByRole("heading", { name: "Streaming de la casa" }).waitFor({ timeout: 30_000 });
      await ana.page.evaluate((o) => window.__shell.addOrgLogin(o, "Netflix"), family.orgId);
      await ana.page.getByRole("button", { name: /^Dar acceso a/ }).click();
      await ana.page.getByRole("option", { name: /^Bea Lopez/ }).click();
      await ana.button("Dar acceso").click();
      await ana.t.text("Bea Lopez ya tiene acceso", 30_000);
      await ana.t.shoot("family-shared-passwords");
      await bea.go(`/contrasenas/compartidas/familia/${family.orgId}`);
      await bea.page.getByRole("link", { name: /Netflix/ }).waitFor({ timeout: 30_000 });
      await bea.t.shoot("family-shared-passwords-member");
    });

    let orgId = null;
    await check("the team console: onboarding, verifying a member with their vault, a key rotation", async () => {
      await ana.go("/console/crear");
      await ana.page.getByLabel("Nombre de la organización", { exact: true }).fill("Despacho García");
      await ana.t.shoot("console-create");
      await ana.button("Crear organización").click();
      await ana.page.getByLabel("Razón social del cliente", { exact: true }).fill("Panadería La Espiga");
      await ana.button("Crear bóveda").click();
      await ana.page.getByLabel("Correo", { exact: true }).fill(beaEmail);
      await ana.button("Enviar invitación").click();
      await ana.t.text(`Invitación enviada a ${beaEmail}`);
      orgId = (await ana.page.evaluate(() => window.__shell.team.orgs())).find((o) => o.kind === "team").orgId;

      const inv = (await bea.page.evaluate(() => window.__shell.team.invitations())).find((i) => i.orgId === orgId);
      await bea.go(`/invitations/${inv.inviteId}`);
      await bea.button("Verificar a Ana Garcia").click();
      await bea.button("Coinciden, aceptar").click();
      await bea.t.text("Aceptaste. Falta un paso");

      await ana.go(`/console/${orgId}/miembros`);
      await ana.button("Verificar a Bea").click();
      await ana.button("Coinciden, dar acceso").click();
      const notice = ana.page.locator(".mv-notice").filter({ hasText: /ya tiene acceso|Acceso incompleto|Pendiente|Algo salió mal|cambió|Sin conexión/ }).first();
      await notice.waitFor({ timeout: 60_000 });
      const said = await notice.textContent();
      if (!said.includes("Bea Lopez ya tiene acceso")) throw new Error(`the verification ended with «${said}»`);
      await ana.t.shoot("console-members");

      await ana.go(`/console/${orgId}/bovedas`);
      await ana.page.getByRole("button", { name: /^Panadería La Espiga/ }).click();
      await ana.t.text("Personas con acceso");
      await ana.t.shoot("console-vaults");
      await ana.button("Rotar ahora").click();
      await ana.page.getByRole("alertdialog").getByRole("button", { name: "Rotar ahora" }).click();
      await ana.t.text("Llave rotada · época 2", 60_000);

      // The team's passwords vaults: made on the shared passwords page, then listed on the console's vaults page.
      await ana.page.getByRole("link", { name: "Nueva bóveda de contraseñas" }).click();
      await ana.t.text("Bóvedas de contraseñas de tu equipo.");
      await ana.page.getByLabel("Nombre", { exact: true }).fill("Accesos del cliente");
      await ana.button("Crear bóveda").click();
      await ana.page.getByRole("heading", { name: "Accesos del cliente" }).waitFor({ timeout: 30_000 });
      await ana.page.getByRole("button", { name: /^Dar acceso a/ }).click();
      await ana.page.getByRole("option", { name: /^Bea Lopez/ }).click();
      await ana.button("Dar acceso").click();
      await ana.t.text("Bea Lopez ya tiene acceso", 30_000);
      await ana.go(`/console/${orgId}/bovedas`);
      await ana.page.getByRole("link", { name: /^Accesos del cliente/ }).waitFor({ timeout: 30_000 });
    });

    await check("a copied code shows in the audit log with a valid signature; a tampered log raises the alert; members see no admin pages", async () => {
      if (!orgId) throw new Error("no team from the case before");
      const vault = (await ana.page.evaluate(() => window.__shell.listedVaultNames())).find((v) => v.name === "Panadería La Espiga");
      await ana.page.evaluate(([v, uri]) => window.__shell.addCodeTo(v, uri), [vault.vaultId, TOTP]);
      await ana.go(`/console/${orgId}/bovedas/${vault.vaultId}/codigos`);
      await ana.button("Copiar código de Banco").click();
      await ana.t.shoot("console-codes");
      // The report is signed by this browser once the service marks it.
      await ana.page.waitForFunction((o) => window.__shell.team.copySigned(o), orgId, { timeout: 30_000, polling: 250 });
      await ana.go(`/console/${orgId}/bitacora`);
      const row = ana.page.getByRole("row").filter({ hasText: "Copió código" });
      await row.waitFor({ timeout: 30_000 });
      await row.getByText("Firmado").waitFor({ timeout: 5_000 });
      await ana.t.text("Verificada en este dispositivo");
      await ana.t.shoot("console-log");

      await ana.go(`/console/${orgId}/ajustes`);
      await ana.t.text("Exigir 2FA a owners y admins");
      await ana.t.shoot("console-settings");

      const heads = await ana.page.evaluate((o) => window.__shell.team.auditHead(o), orgId);
      await control("POST", `/__control/orgs/${orgId}/audit`, { mode: "tamper", seq: heads });
      await ana.go(`/console/${orgId}/bitacora`);
      await ana.t.text("Bitácora alterada", 30_000);
      await ana.t.shoot("console-log-tampered");

      await bea.go(`/console/${orgId}/miembros`);
      await bea.t.text("Solo para administradores");
      if (await bea.page.getByText(anaEmail).count()) throw new Error("a member sees the members' addresses");
      await bea.t.shoot("console-admins-only");
    });

    await check("revoking a member from the console: asked first, the vault's key changed on this browser, the codes to rotate at their services listed", async () => {
      if (!orgId) throw new Error("no team from the cases before");
      const { userId } = await bea.page.evaluate(() => window.__shell.me());
      await ana.go(`/console/${orgId}/miembros/${userId}/revocar`);
      const ask = ana.page.getByRole("alertdialog", { name: "¿Revocar a Bea Lopez?" });
      // The codes vault and the team's passwords vault she was given.
      await ask.getByText("Pierde el acceso de inmediato a 2 bóvedas. Después tu navegador cambiará la llave de cada bóveda.").waitFor({ timeout: 30_000 });
      await ana.t.shoot("console-revoke-ask");
      await ask.getByRole("button", { name: "Revocar acceso" }).click();
      await ana.t.text("Nueva llave para «Panadería La Espiga» · Re-cifrado", 60_000);
      await ana.t.text("Nueva llave para «Accesos del cliente» · Re-cifrado", 60_000);
      await ana.t.text("2 de 2");
      const [vault] = await ana.page.evaluate((o) => window.__shell.orgPasswordsVaults(o), orgId);
      if (vault?.keyEpoch !== 2) throw new Error(`the team's passwords vault is at epoch ${vault?.keyEpoch}`);
      if (await bea.page.evaluate((v) => window.__shell.holdsPasswordsKey(v, 2), vault.vaultId)) throw new Error("the revoked member holds the new passwords key");
      const secrets = ana.page.getByRole("list", { name: "Secretos a rotar en el servicio" });
      await secrets.getByText("Banco · tesoreria").waitFor({ timeout: 15_000 });
      await secrets.getByText("Nunca abierto por Bea Lopez").waitFor({ timeout: 5_000 });
      await ana.t.axe("the revocation page");
      await ana.t.shoot("console-revoke");
    });

    await check("a member whose identity changed: after a recovery with trusted contacts the family vault stays closed to her until the organiser compares her new number", async () => {
      if (!beaNumber) throw new Error("no family from the first case");
      const fresh = "otra frase larga para volver a entrar";
      const peers = startPeers();
      try {
        await peers.call("recoverWithContacts", "bea", { email: beaEmail, password: PASSWORD, newPassword: fresh });
      } finally {
        peers.close();
      }
      await bea.page.evaluate(() => window.__shell.signOut());
      const status = await bea.page.evaluate(([e, p]) => window.__shell.signInCode(e, p), [beaEmail, fresh]);
      if (status !== "signed_in") throw new Error(`Bea's sign-in after the recovery: ${status}`);
      // Her page says what is missing, not that the family vault is empty.
      await bea.go("/familia");
      await bea.page.getByRole("heading", { name: "Ya casi." }).waitFor({ timeout: 30_000 });
      await bea.t.text("Tu organizador debe verificarte comparando su número de seguridad contigo.");
      if ((await bea.page.evaluate(() => window.__shell.syncedIssuers())).includes("Banco")) throw new Error("the new keys open the family vault before the organiser compared them");
      await bea.t.shoot("family-member-changed");

      await ana.go("/familia/administrar");
      await ana.t.text("La llave de Bea Lopez cambió", 30_000);
      await ana.t.text("Recuperó su cuenta con sus contactos de confianza. Hasta que compares su número nuevo no podrá abrir la bóveda familiar.");
      await ana.t.axe("family manage, a changed key");
      await ana.t.shoot("family-key-changed");
      await ana.go("/familia/miembros");
      await ana.button("La llave de Bea Lopez cambió: vuelve a verificarla").click();
      await ana.page.getByRole("heading", { name: "Volver a verificar a Bea Lopez" }).waitFor({ timeout: 30_000 });
      if ((await ana.digits()) === beaNumber) throw new Error("the organiser is shown the number of Bea's old keys");
      await ana.t.axe("re-verifying a member");
      await ana.t.shoot("family-reverify");
      await ana.button("Volver a verificar a Bea Lopez").click();
      await ana.t.text("Bea Lopez ya tiene acceso a la bóveda familiar", 30_000);

      await bea.page.waitForFunction(() => window.__shell.syncedIssuers().then((i) => i.includes("Banco")), null, { timeout: 30_000, polling: 1_000 });
      await bea.go("/familia");
      await bea.button("Copiar código de Banco").waitFor({ timeout: 30_000 });
    });

    await check("a family's passwords vault left on the old key after a removal: its shared page offers the key change, which leaves the member out", async () => {
      const family = (await ana.page.evaluate(() => window.__shell.team.orgs())).find((o) => o.kind === "family");
      const { userId } = await bea.page.evaluate(() => window.__shell.me());
      // Taken out with no page to change the keys after: the service marks the vault.
      await ana.page.evaluate(([o, u]) => window.__shell.team.removeFromFamily(o, u), [family.orgId, userId]);
      await ana.go(`/contrasenas/compartidas/familia/${family.orgId}`);
      const notice = ana.page.locator(".mv-notice").filter({ hasText: "Falta cambiar la llave de esta bóveda." });
      await notice.waitFor({ timeout: 30_000 });
      const [before] = await ana.page.evaluate((o) => window.__shell.orgPasswordsVaults(o), family.orgId);
      await ana.t.axe("the shared passwords page, a key change missing");
      await ana.t.shoot("shared-passwords-change-key");
      await ana.t.press("Cambiar llave");
      await ana.t.text("Llave nueva lista", 60_000);
      await notice.waitFor({ state: "detached", timeout: 30_000 });
      const [after] = await ana.page.evaluate((o) => window.__shell.orgPasswordsVaults(o), family.orgId);
      if (after.keyEpoch !== before.keyEpoch + 1 || after.rotationRequired) throw new Error(`the vault went from epoch ${before.keyEpoch} to ${after.keyEpoch}`);
      if (await bea.page.evaluate(([v, e, p]) => window.__shell.holdsPasswordsKey(v, e, p), [after.vaultId, after.keyEpoch, "Luz-de-otoño en 7 caminos"])) {
        throw new Error("the removed member holds the new passwords key");
      }
      await ana.t.axe("the shared passwords page, the key changed");
      await ana.t.shoot("shared-passwords-key-changed");
    });
  } finally {
    await browser.close();
  }
  return out;
}
