// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { initialSnapshot } from "../../sdk/session/snapshot";
import { browserDeviceName, countdownClock, countdownWords, elapsed, relativeDay, vaultDisplayName } from "./format";
import { syncIndicator } from "./frame";
import { formatPasswordsFilter, isPublicPath, lockedStartHash, parsePasswordsFilter, returnAfterSignIn, returnAfterUnlock, urls } from "./paths";
import { applyTheme, clipboardDelayMs, createPrefsStore, idleTimeoutMs, normalizePrefs, readPrefs } from "./prefs";
import { useClient } from "./providers";
import { MAX_SCREENS, SCREENS, isLockShortcut, isSearchShortcut, matchCodes, matchScreens, shortcutHint } from "./search_index";
import { settingsGroupOf, settingsNav } from "./settings_shell";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("return paths", () => {
  it.each([
    ["/herramientas/estado?x=1#integridad", "/herramientas/estado?x=1#integridad", "/codigos"],
    ["//x", "/codigos", "/codigos"],
    ["/desbloquear", "/codigos", "/codigos"],
    ["/desbloquear?from=1", "/codigos", "/codigos"],
    ["/bienvenida", "/codigos", "/codigos"],
    ["/", "/codigos", "/codigos"],
    ["/iniciar-sesion?x=1", "/codigos", "/codigos"],
    ["https://evil.example/", "/codigos", "/codigos"],
    ["codigos", "/codigos", "/codigos"],
    [undefined, "/codigos", "/codigos"],
    ["/invitations/abc", "/invitations/abc", "/invitations/abc"],
    ["/contacts/invitations/x", "/contacts/invitations/x", "/contacts/invitations/x"],
    ["/recuperacion/solicitudes/7", "/recuperacion/solicitudes/7", "/recuperacion/solicitudes/7"],
    ["/recovery/cancel?token=t", "/recovery/cancel?token=t", "/recovery/cancel?token=t"],
    ["/ajustes/apoyar", "/ajustes/apoyar", "/ajustes/apoyar"],
    ["/ajustes/seguridad/passkeys", "/ajustes/seguridad/passkeys", "/ajustes/seguridad/passkeys"],
    ["/ajustes/seguridad", "/ajustes/seguridad", "/codigos"],
  ])("%j: after unlock %s, after sign-in %s", (from, unlock, signIn) => {
    expect(returnAfterUnlock(from)).toBe(unlock);
    expect(returnAfterSignIn(from)).toBe(signIn);
  });

  it.each([
    ["locked", "", "#/desbloquear"],
    ["locked", "#", "#/desbloquear"],
    ["locked", "#/", "#/desbloquear"],
    // A deep link keeps its address: the lock screen remembers it to go back after the unlock.
    ["locked", "#/ajustes", null],
    ["locked", "#/contrasenas", null],
    ["signed_out", "", null],
    ["unlocked", "#/", null],
  ])("a window opened %s at %j starts at %s", (status, hash, start) => {
    expect(lockedStartHash(status, hash)).toBe(start);
  });

  it("public paths", () => {
    const yes = ["/", "/desbloquear", "/entrar", "/bienvenida", "/iniciar-sesion", "/recuperar-kit", "/aviso-de-privacidad", "/terminos", "/recuperacion/pedir-ayuda", "/recuperacion/alerta", "/crear-cuenta", "/crear-cuenta/kit"];
    const no = ["/codigos", "/crear-cuentas", "/descargas", "/recuperacion/modo", "/ajustes"];
    expect(yes.filter((p) => !isPublicPath(p))).toEqual([]);
    expect(no.filter(isPublicPath)).toEqual([]);
  });

  it("links encode their ids and the passwords filter reads back what it writes", () => {
    expect(urls.code("a/b", "c d")).toBe("/codigos/item/a%2Fb/c%20d");
    expect(urls.codeEditor("v", "i")).toBe("/codigos/item/v/i/editar");
    expect(urls.sharedPasswords("familia", "o1", "v 1")).toBe("/contrasenas/compartidas/familia/o1?boveda=v%201");
    expect(urls.sharedPasswordsVerify("equipo", "o", "u")).toBe("/contrasenas/compartidas/equipo/o/verificar/u");
    expect(urls.codesVaultSettings("v")).toBe("/ajustes/datos/codigos/v");
    for (const f of [null, "favorites", "k:login", "v:abc", "t:trabajo", "f:v1:f2"]) expect(formatPasswordsFilter(parsePasswordsFilter(f))).toBe(f);
    for (const f of ["x", "k:", "f:v1", "f::f", "zz:1", "all"]) expect(parsePasswordsFilter(f)).toEqual({ kind: "all" });
  });
});

describe("preferences", () => {
  it.each([
    [{ autoLock: "2h" }, { autoLock: "5m" }],
    [{ reauthDays: 10 }, { reauthDays: 14 }],
    [{ reauthDays: "7" }, { reauthDays: 14 }],
    [{ reauthDays: 30, autoLock: "hidden" }, { reauthDays: 30, autoLock: "hidden" }],
    [{ theme: "sepia" }, { theme: "system" }],
    [{ clipboardClear: "no" }, { clipboardClear: true }],
    [{ clipboardClear: false }, { clipboardClear: false }],
    [{ hideCodes: "true" }, { hideCodes: false }],
    [{ hideCodes: true }, { hideCodes: true }],
    [{ blurOnHide: 0 }, { blurOnHide: true }],
    [{ language: "en" }, { language: "en" }],
    [{ language: "fr" }, { language: "es-MX" }],
  ])("%j reads as %j", (stored, want) => {
    localStorage.setItem("mv.prefs", JSON.stringify(stored));
    expect(readPrefs()).toMatchObject(want);
  });

  it("unreadable or missing values give the defaults", () => {
    const defaults = normalizePrefs(undefined);
    for (const raw of ["{", "null", "[1]", "7", '"dark"']) {
      localStorage.setItem("mv.prefs", raw);
      expect(readPrefs()).toEqual(defaults);
    }
    expect(defaults).toEqual({ theme: "system", autoLock: "5m", reauthDays: 14, clipboardClear: true, hideCodes: false, blurOnHide: true, language: "es-MX" });
  });

  it.each([
    ["1m", 60_000],
    ["5m", 300_000],
    ["15m", 900_000],
    ["60m", 3_600_000],
    ["24h", 86_400_000],
    ["hidden", 300_000],
  ] as const)("auto-lock %s idles out after %i ms", (autoLock, ms) => {
    expect(idleTimeoutMs({ autoLock })).toBe(ms);
  });

  it("clipboard clearing and the theme attribute", () => {
    expect(clipboardDelayMs(normalizePrefs({}))).toBe(30_000);
    expect(clipboardDelayMs(normalizePrefs({ clipboardClear: false }))).toBe(2_147_483_647);
    const root = document.documentElement;
    applyTheme("dark", root);
    expect(root.getAttribute("data-theme")).toBe("dark");
    applyTheme("system", root);
    expect(root.hasAttribute("data-theme")).toBe(false);
  });

  it("the store writes normalised values, tells its listeners and applies the theme", () => {
    localStorage.setItem("mv.prefs", JSON.stringify({ theme: "light", autoLock: "9m" }));
    const store = createPrefsStore();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    const heard = vi.fn();
    store.subscribe(heard);
    store.set({ theme: "dark", reauthDays: 99 as never });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem("mv.prefs")!)).toEqual({ ...normalizePrefs({}), theme: "dark" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    store.set({ theme: "system" });
  });
});

describe("search", () => {
  it("at most five screens: label matches, then keyword matches, then trail matches", () => {
    expect(matchScreens("seguridad", false).map((s) => s.label)).toEqual([
      "Seguridad y recuperación",
      "Contraseña maestra",
      "Secret Key",
      "Verificación en dos pasos",
      "Passkeys",
    ]);
    expect(matchScreens("SECRET key", false)[0]!.label).toBe("Secret Key");
    expect(matchScreens("configuración", false).map((s) => s.label)).toEqual(["Ajustes"]);
    expect(matchScreens("generador", false)).toEqual([]);
    expect(matchScreens("generador", true).map((s) => s.label)).toEqual(["Generador"]);
    expect(matchScreens("", true)).toEqual([]);
    expect(matchScreens("a", true)).toHaveLength(MAX_SCREENS);
    expect(SCREENS).toHaveLength(25);
  });

  it("codes match on issuer and account, six at most", () => {
    const entries = Array.from({ length: 9 }, (_, i) => ({ ref: { vaultId: "v", itemId: `i${i}` }, item: { issuer: i % 2 ? "Banco Azteca" : "GitHub", account: `ana${i}@example.com` } }));
    expect(matchCodes(entries, "azteca")).toHaveLength(4);
    expect(matchCodes(entries, "EXAMPLE")).toHaveLength(6);
    expect(matchCodes(entries, "ana3")).toHaveLength(1);
  });

  it.each([
    [{ key: "k", ctrlKey: true }, false, true, false],
    [{ key: "K", ctrlKey: true, shiftKey: true }, false, false, false],
    [{ key: "k", ctrlKey: true, altKey: true }, false, false, false],
    [{ key: "k", metaKey: true }, false, false, false],
    [{ key: "k", metaKey: true }, true, true, false],
    [{ key: "l", ctrlKey: true }, false, false, true],
    [{ key: "l", ctrlKey: true, shiftKey: true }, false, false, false],
  ])("%j (apple %s): search %s, lock %s", (e, apple, search, lock) => {
    const ev = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...e };
    expect(isSearchShortcut(ev, apple)).toBe(search);
    expect(isLockShortcut(ev, apple)).toBe(lock);
  });

  it("shortcut hints", () => {
    expect([shortcutHint("K", false), shortcutHint("L", false), shortcutHint("K", true)]).toEqual(["Ctrl K", "Ctrl L", "⌘ K"]);
  });
});

describe("frame pieces", () => {
  const snap = (patch: { online?: boolean; pending?: number; lastError?: string | null; alerts?: number }) => {
    const s = initialSnapshot();
    return { online: patch.online ?? true, alerts: patch.alerts ?? 0, sync: { ...s.sync, pending: patch.pending ?? 0, lastError: patch.lastError ?? null } };
  };
  it.each([
    [{}, "Al día", "/herramientas/estado"],
    [{ pending: 1 }, "1 pendiente", "/herramientas/estado"],
    [{ pending: 4 }, "4 pendientes", "/herramientas/estado"],
    [{ lastError: "NETWORK" }, "Error al sincronizar", "/herramientas/estado"],
    [{ online: false }, "Sin conexión", "/herramientas/estado"],
    [{ online: false, pending: 2 }, "Sin conexión · 2 pendientes", "/herramientas/estado"],
    [{ alerts: 1 }, "1 alerta", "/herramientas/estado#integridad"],
    [{ alerts: 3, pending: 2 }, "3 alertas", "/herramientas/estado#integridad"],
    [{ alerts: 3, lastError: "X" }, "Error al sincronizar", "/herramientas/estado"],
    [{ alerts: 3, online: false }, "Sin conexión", "/herramientas/estado"],
  ])("sync %j reads %s", (patch, text, to) => {
    expect(syncIndicator(snap(patch))).toMatchObject({ text, to });
  });

  it.each([
    ["/ajustes/seguridad", "security"],
    ["/ajustes/seguridad/2fa", "security"],
    ["/ajustes/contrasena", "security"],
    ["/ajustes/kit", "security"],
    ["/contrasenas/ajustes/recuperacion/contactos", "security"],
    ["/ajustes/personas", "people"],
    ["/ajustes/datos/codigos/v", "data"],
    ["/ajustes/eliminar-cuenta", "data"],
    ["/ajustes/ssh", "devices"],
    ["/ajustes/extension", "devices"],
    ["/ajustes/apariencia", "appearance"],
    ["/ajustes", null],
    ["/ajustes/apoyar", null],
  ])("settings group of %s is %s", (path, group) => {
    expect(settingsGroupOf(path)).toBe(group);
  });

  it.each([
    ["/ajustes/dispositivos", "", ["Dispositivos"]],
    ["/ajustes/ssh", "", ["Dispositivos"]],
    ["/ajustes/extension", "", ["Dispositivos"]],
    ["/ajustes/datos/codigos/v", "", ["Datos y bóvedas"]],
    ["/ajustes/seguridad", "", ["Seguridad y recuperación"]],
    ["/ajustes/contrasena", "", ["Seguridad y recuperación"]],
    ["/ajustes/seguridad", "#bloqueo", ["Bloqueo"]],
    ["/ajustes/kit", "", ["Kit de recuperación"]],
    ["/ajustes/apoyar", "", []],
  ])("the settings navigation on %s%s marks %j", (path, hash, want) => {
    const marked = settingsNav(path, hash).flatMap((g) => [g, ...(g.children ?? [])]).filter((i) => i.current);
    expect(marked.map((i) => i.label)).toEqual(want);
  });

  it("useClient outside its provider fails plainly", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Page() {
      useClient();
      return null;
    }
    expect(() => render(<Page />)).toThrow("useClient outside ClientProvider");
    vi.restoreAllMocks();
  });
});

describe("formatting", () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const daysAgo = (n: number) => new Date(2026, 5, 15 - n, 9, 0, 0).getTime();
  it.each([
    [null, "—"],
    ["nope", "—"],
    [daysAgo(0), "Hoy"],
    [daysAgo(1), "Ayer"],
    [daysAgo(2), "Hace 2 días"],
    [daysAgo(29), "Hace 29 días"],
    [daysAgo(30), "Hace 1 mes"],
    [daysAgo(100), "Hace 3 meses"],
    [daysAgo(400), "Hace 1 año"],
    [daysAgo(800), "Hace 2 años"],
  ])("relative day of %j is %s", (when, text) => {
    expect(relativeDay(when, now)).toBe(text);
  });

  it.each([
    [59_000, "Hace un momento"],
    [60_000, "Hace 1 min"],
    [3_599_000, "Hace 59 min"],
    [7_200_000, "Hace 2 h"],
    [86_400_000, "Ayer"],
    [3 * 86_400_000, "Hace 3 días"],
  ])("elapsed %i ms reads %s", (ms, text) => {
    expect(elapsed(now - ms, now)).toBe(text);
  });

  it.each([
    [245, "4:05", "4 minutos 5 segundos restantes"],
    [60, "1:00", "1 minuto restantes"],
    [61, "1:01", "1 minuto 1 segundo restantes"],
    [30, "0:30", "30 segundos restantes"],
    [0.2, "0:01", "1 segundo restantes"],
    [-5, "0:00", "0 segundos restantes"],
  ])("countdown of %d s", (s, clock, words) => {
    expect([countdownClock(s), countdownWords(s)]).toEqual([clock, words]);
  });

  it("vault names and browser device names", () => {
    expect(vaultDisplayName({ name: "Contraseñas · Trabajo", type: "team" })).toBe("Trabajo");
    expect(vaultDisplayName({ name: "", type: "family" })).toBe("Familia");
    expect(vaultDisplayName({ name: null, type: "team" })).toBe("Equipo");
    expect(vaultDisplayName({ name: "Casa" })).toBe("Casa");
    const ua = {
      edge: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0",
      chromeAndroid: "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36",
      safariIos: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
      firefoxLinux: "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
      chromeOs: "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    };
    expect(Object.values(ua).map(browserDeviceName)).toEqual(["Edge · Windows", "Chrome · Android", "Safari · iOS", "Firefox · Linux", "Chrome · ChromeOS"]);
    expect(browserDeviceName("curl/8")).toBe("Navegador");
  });
});
