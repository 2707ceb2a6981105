// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import type { TokenSet } from "../sdk/api/api_client";
import {
  BiometricUnavailableError,
  SpaceBiometricError,
  createBiometricAdapter,
  createClipboardAdapter,
  createKeychainTokenStore,
  createPresenceKeyAdapter,
  createSecretKeyStore,
  createSpaceBiometricAdapter,
  encodeTokens,
  mapSpaceBiometricError,
  packSecretKey,
  restrictedFetch,
} from "./adapters";
import { FakeShell } from "./fake_shell";
import { NativeError, base64ToBytes, bytesToBase64 } from "./native";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
});

function installShell(): FakeShell {
  const shell = new FakeShell("main");
  uninstall = shell.install();
  return shell;
}

const refuse = (text: string) => () => {
  throw text;
};

const tokens: TokenSet = { accessToken: "a", refreshToken: "r", accessExpiresAt: 1, scope: "full", userId: "u1" } as TokenSet;

function sealedItem(shell: FakeShell, available: boolean | string = true) {
  const item: { value: string | null } = { value: null };
  shell
    .handle("keychain_available", typeof available === "string" ? refuse(available) : () => available)
    .handle("keychain_get", () => item.value)
    .handle("keychain_set", (a) => {
      item.value = a.value as string;
      return null;
    })
    .handle("keychain_delete", () => {
      item.value = null;
      return null;
    });
  return item;
}

describe("keychain token store", () => {
  it("keeps the tokens in the sealed item so a new run reads them back", async () => {
    const shell = installShell();
    const item = sealedItem(shell);
    await createKeychainTokenStore().set(tokens);
    expect(JSON.parse(new TextDecoder().decode(base64ToBytes(item.value!)))).toEqual(tokens);
    expect(shell.calls.find((c) => c.command === "keychain_set")?.args.name).toBe("tokens");

    const next = createKeychainTokenStore();
    const read = await next.get();
    expect(read).toEqual(tokens);
    read!.accessToken = "changed";
    expect((await next.get())?.accessToken).toBe("a");
    await next.set(null);
    expect(item.value).toBeNull();
  });

  it("asks for availability once", async () => {
    const shell = installShell();
    sealedItem(shell);
    const store = createKeychainTokenStore();
    await Promise.all([store.set(tokens), store.set(null), store.get()]);
    expect(shell.calls.filter((c) => c.command === "keychain_available")).toHaveLength(1);
  });

  it.each([
    ["available", () => Promise.resolve(true), true],
    ["unavailable", () => Promise.resolve(false), false],
    ["refused", () => Promise.reject(new NativeError("failed")), false],
  ])("takes an availability already asked (%s) without asking again", async (_name, answer, persistent) => {
    const shell = installShell();
    sealedItem(shell);
    const store = createKeychainTokenStore(answer());
    await store.set(tokens);
    expect(await store.persistent()).toBe(persistent);
    expect(shell.calls.map((c) => c.command)).toEqual(persistent ? ["keychain_set"] : []);
  });

  it.each([
    ["no native store", false],
    ["a refused availability question", "failed"],
  ])("with %s the tokens live only in memory", async (_name, available) => {
    const shell = installShell();
    sealedItem(shell, available);
    const store = createKeychainTokenStore();
    await store.set(tokens);
    expect(await store.get()).toEqual(tokens);
    expect(await store.persistent()).toBe(false);
    expect(shell.calls.map((c) => c.command)).toEqual(["keychain_available"]);
  });

  it("abandons the sealed item for the run after keychain_unavailable", async () => {
    const shell = installShell();
    sealedItem(shell);
    shell.handle("keychain_get", refuse("keychain_unavailable"));
    const store = createKeychainTokenStore();
    expect(await store.get()).toBeNull();
    expect(await store.persistent()).toBe(false);
    await store.set(tokens);
    expect(shell.calls.some((c) => c.command === "keychain_set")).toBe(false);
  });

  it.each([
    ["an empty item", ""],
    ["an item that is not JSON", bytesToBase64(new TextEncoder().encode("{oops"))],
  ])("reads %s as no tokens", async (_name, value) => {
    const shell = installShell();
    sealedItem(shell).value = value;
    expect(await createKeychainTokenStore().get()).toBeNull();
  });

  it("swallows a failed write but keeps the tokens for this run", async () => {
    const shell = installShell();
    sealedItem(shell);
    shell.handle("keychain_set", refuse("io"));
    const store = createKeychainTokenStore();
    await expect(store.set(tokens)).resolves.toBeUndefined();
    expect(await store.get()).toEqual(tokens);
    expect(encodeTokens(tokens)).toBe(bytesToBase64(new TextEncoder().encode(JSON.stringify(tokens))));
  });
});

describe("biometric adapters", () => {
  const key = new Uint8Array([1, 2, 3, 250]);

  it("saves the wrap key in base64 and loads it back as bytes", async () => {
    const shell = installShell();
    let saved: string | null = null;
    shell.handle("biometric_save", (a) => ((saved = a.wrapKey as string), null)).handle("biometric_load", () => saved);
    const adapter = createBiometricAdapter(() => true);
    await adapter.save("u1", key);
    expect(saved).toBe(bytesToBase64(key));
    expect(await adapter.load("u1")).toEqual(key);
  });

  it.each([
    [true, true, true],
    [false, true, false],
    [true, "failed", false],
  ])("available when persistent %s and native %s: %s", async (persistent, native, expected) => {
    installShell().handle("biometric_available", typeof native === "string" ? refuse(native) : () => native);
    expect(await createBiometricAdapter(async () => persistent).isAvailable()).toBe(expected);
  });

  it.each([
    ["save", "cancelled", "BiometricUnavailableError cancelled"],
    ["save", "unsupported", "BiometricUnavailableError unsupported"],
    ["save", "io", "NativeError io"],
    ["load", "cancelled", "null"],
    ["load", "not_found", "BiometricUnavailableError not_found"],
    ["load", "permission_denied", "NativeError permission_denied"],
  ])("%s refused with %s gives %s", async (op, code, expected) => {
    installShell().handle(`biometric_${op}`, refuse(code));
    const adapter = createBiometricAdapter(() => true);
    const outcome = await (op === "save" ? adapter.save("u", key) : adapter.load("u")).then(
      (v) => String(v),
      (e: BiometricUnavailableError | NativeError) => `${e.name} ${e.code}`,
    );
    expect(outcome).toBe(expected);
  });

  it("clear ignores refusals", async () => {
    installShell().handle("biometric_clear", refuse("failed"));
    await expect(createBiometricAdapter(() => true).clear("u")).resolves.toBeUndefined();
  });

  it("space ids go over as space-<id>, and one too long is refused before the native side", async () => {
    const shell = installShell()
      .handle("biometric_load", () => null)
      .handle("biometric_clear", () => null);
    const space = createSpaceBiometricAdapter(createBiometricAdapter(() => true));
    await space.load("abc");
    expect(shell.calls[0]?.args.userId).toBe("space-abc");

    const long = "x".repeat(123);
    for (const op of [() => space.save(long, key), () => space.load(long)]) {
      const e = await op().catch((x: unknown) => x);
      expect(e).toBeInstanceOf(SpaceBiometricError);
      expect(e).toMatchObject({ code: "BIOMETRIC_FAILED", nativeCode: "invalid_space_id", message: "BIOMETRIC_FAILED (invalid_space_id)" });
    }
    await space.clear(long);
    await space.clear("bad id");
    expect(shell.calls).toHaveLength(1);
    await space.load("x".repeat(122));
    expect(shell.calls).toHaveLength(2);
  });

  it.each([
    [new NativeError("cancelled"), "BIOMETRIC_CANCELLED", undefined],
    [new BiometricUnavailableError("unsupported"), "BIOMETRIC_UNAVAILABLE", undefined],
    [new NativeError("permission_denied"), "BIOMETRIC_DEVICE_LOCKED", undefined],
    [new BiometricUnavailableError("not_found"), "BIOMETRIC_NOT_ENROLLED", undefined],
    [new NativeError("keychain_unavailable"), "BIOMETRIC_KEYCHAIN", undefined],
    [new NativeError("io"), "BIOMETRIC_FAILED", "io"],
    [new TypeError("x"), "BIOMETRIC_FAILED", "TypeError"],
    ["text", "BIOMETRIC_FAILED", "unknown"],
  ])("maps %o to %s", (error, code, nativeCode) => {
    expect(mapSpaceBiometricError(error)).toMatchObject({ code, nativeCode });
  });
});

describe("clipboard adapter", () => {
  it("reads back its own text only while the native clipboard still holds it", async () => {
    let holds = true;
    const shell = installShell()
      .handle("clipboard_copy", () => null)
      .handle("clipboard_clear", () => null)
      .handle("clipboard_holds", () => holds);
    const adapter = createClipboardAdapter();
    await adapter.writeText("123456");
    expect(await adapter.readText!()).toBe("123456");
    holds = false;
    expect(await adapter.readText!()).toBe("");
    holds = true;
    await adapter.writeText("");
    expect(await adapter.readText!()).toBe("");
    expect(shell.calls.map((c) => c.command)).toEqual(["clipboard_copy", "clipboard_holds", "clipboard_holds", "clipboard_clear"]);
  });
});

describe("Secret Key store", () => {
  const secret = new Uint8Array(26).fill(7);

  function credentialStore(shell: FakeShell) {
    const entries = new Map<string, string>();
    shell
      .handle("secret_key_get", (a) => entries.get(a.account as string) ?? null)
      .handle("secret_key_set", (a) => (entries.set(a.account as string, a.value as string), null))
      .handle("secret_key_delete", (a) => (entries.delete(a.account as string), null));
    return entries;
  }

  it("stores version and key packed in the OS store and reads them in a new run", async () => {
    const shell = installShell();
    const entries = credentialStore(shell);
    await createSecretKeyStore().set("ana@example.test", secret, 3);
    const packed = base64ToBytes(entries.get("ana@example.test")!);
    expect([...packed.subarray(0, 4)]).toEqual([0, 0, 0, 3]);
    const fresh = createSecretKeyStore();
    expect(fresh.memoryOnly).toBe(false);
    expect(await fresh.get("ana@example.test")).toEqual({ version: 3, secretKey: secret });
    await fresh.delete("ana@example.test");
    expect(entries.size).toBe(0);
  });

  it("falls back to memory for the run after keychain_unavailable, so the next start asks again", async () => {
    const shell = installShell();
    credentialStore(shell);
    shell.handle("secret_key_set", refuse("keychain_unavailable"));
    const store = createSecretKeyStore();
    await store.set("ana@example.test", secret, 1);
    expect(store.memoryOnly).toBe(true);
    expect(await store.get("ana@example.test")).toEqual({ version: 1, secretKey: secret });
    expect(await createSecretKeyStore().get("ana@example.test")).toBeNull();
  });

  it.each(["secret_key_delete", "secret_key_get", "secret_key_set"])(
    "keychain_unavailable from %s gives the OS store up for the run: nothing fails and keys live in memory",
    async (command) => {
      const shell = installShell();
      credentialStore(shell);
      shell.handle(command, refuse("keychain_unavailable"));
      const store = createSecretKeyStore();
      // The order a sign-in after registration runs them in.
      await store.delete("ana@example.test");
      expect(await store.get("ana@example.test")).toBeNull();
      await store.set("ana@example.test", secret, 1);
      expect(store.memoryOnly).toBe(true);
      expect(await store.get("ana@example.test")).toEqual({ version: 1, secretKey: secret });
      const asked = shell.calls.length;
      await store.delete("ana@example.test");
      expect([await store.get("ana@example.test"), shell.calls.length]).toEqual([null, asked]);
    },
  );

  it("treats a value of four bytes or fewer as absent", async () => {
    const shell = installShell();
    credentialStore(shell).set("a", bytesToBase64(packSecretKey(new Uint8Array(0), 1)));
    expect(await createSecretKeyStore().get("a")).toBeNull();
  });

  it("outside the desktop is memory only", async () => {
    const store = createSecretKeyStore();
    expect(store.memoryOnly).toBe(true);
    await store.set("a", secret, 2);
    expect(await store.get("a")).toEqual({ version: 2, secretKey: secret });
  });
});

describe("presence key adapter", () => {
  it("checks the shapes of the key and the signature", async () => {
    const shell = installShell()
      .handle("presence_key_available", () => true)
      .handle("presence_key_ensure", () => ({ alg: "RS256", publicKey: "abc_-9" }))
      .handle("presence_key_sign", () => "c2ln");
    const adapter = createPresenceKeyAdapter();
    expect(await adapter.isAvailable()).toBe(true);
    expect(await adapter.ensureKey()).toEqual({ alg: "RS256", publicKey: "abc_-9" });
    expect(await adapter.sign(new Uint8Array([0xfb, 0xff]), "why")).toBe("c2ln");
    expect(shell.calls.at(-1)?.args).toEqual({ messageB64url: "-_8", reason: "why" });

    shell.handle("presence_key_ensure", () => ({ alg: "ES256", publicKey: "abc" }));
    await expect(adapter.ensureKey()).rejects.toThrow("Unexpected presence key");
    shell.handle("presence_key_sign", () => "not+b64url");
    await expect(adapter.sign(new Uint8Array(1), "r")).rejects.toThrow("Unexpected signature");
    shell.handle("presence_key_sign", refuse("cancelled"));
    expect(await adapter.sign(new Uint8Array(1), "r")).toBeNull();
    shell.handle("presence_key_sign", refuse("io"));
    await expect(adapter.sign(new Uint8Array(1), "r")).rejects.toMatchObject({ code: "io" });
  });

  it.each([
    ["not_found", true],
    ["unsupported", true],
    ["failed", false],
  ])("key removal refused with %s is ignored: %s", async (code, ignored) => {
    installShell().handle("presence_key_delete", refuse(code));
    const outcome = await createPresenceKeyAdapter().deleteKey().then(
      () => true,
      () => false,
    );
    expect(outcome).toBe(ignored);
  });

  it("is not available outside the desktop or on anything but exactly true", async () => {
    expect(await createPresenceKeyAdapter().isAvailable()).toBe(false);
    installShell().handle("presence_key_available", () => "yes");
    expect(await createPresenceKeyAdapter().isAvailable()).toBe(false);
  });
});

describe("outside fetches", () => {
  it.each([
    ["https://api.pwnedpasswords.com/range/ABCDE", true],
    ["https://api.pwnedpasswords.com/range", false],
    ["https://api.pwnedpasswords.com/other/ABCDE", false],
    ["https://evil.test/range/ABCDE", false],
    // Dot segments are resolved before the check, as the fetch would resolve them.
    ["https://api.pwnedpasswords.com/range/../account/ABCDE", false],
    ["https://api.pwnedpasswords.com/range/%2e%2e/account", false],
    ["http://api.pwnedpasswords.com/range/ABCDE", false],
    ["https://user@api.pwnedpasswords.com/range/ABCDE", false],
    ["not a url", false],
  ])("the range fetch passes %s: %s", async (url, passes) => {
    const inner = vi.fn(async () => new Response("ok"));
    const f = restrictedFetch("https://api.pwnedpasswords.com/range/", inner);
    const outcome = await f(url).then(
      () => true,
      (e: Error) => (expect(e.message).toBe("host not allowed"), false),
    );
    expect(outcome).toBe(passes);
  });

  it.each([
    ["https://api.fastmail.com/jmap/session", true],
    ["https://api.fastmail.com", true],
    ["https://api.fastmail.com.evil.test/jmap/session", false],
    ["https://api.fastmail.company/x", false],
    ["https://api.fastmail.com:8443/jmap/session", false],
    ["https://api.fastmail.com@evil.test/jmap/session", false],
    ["http://api.fastmail.com/jmap/session", false],
  ])("the Fastmail fetch passes %s: %s", async (url, passes) => {
    const f = restrictedFetch("https://api.fastmail.com", async () => new Response("ok"));
    expect(await f(url).then(() => true, () => false)).toBe(passes);
  });

  it.each([
    ["http://localhost:8787/range/ABCDE", true],
    ["http://localhost:8788/range/ABCDE", false],
    ["http://127.0.0.1:8787/range/ABCDE", false],
  ])("plain http passes only to a loopback base: %s %s", async (url, passes) => {
    const f = restrictedFetch("http://localhost:8787/range/", async () => new Response("ok"));
    expect(await f(url).then(() => true, () => false)).toBe(passes);
  });
});
