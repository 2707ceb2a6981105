// Test-only extension: the driver calls these from the service worker's console.
let port = null;
let seen = { replies: [], closed: null };
// Everyone waiting for the next message or the close.
let waiters = [];
const wake = () => {
  const now = waiters;
  waiters = [];
  for (const w of now) w();
};

globalThis.openHost = (host) => {
  seen = { replies: [], closed: null };
  port = chrome.runtime.connectNative(host);
  port.onMessage.addListener((reply) => {
    seen.replies.push(reply);
    wake();
  });
  port.onDisconnect.addListener(() => {
    seen.closed = chrome.runtime.lastError?.message ?? "closed";
    port = null;
    wake();
  });
};

globalThis.send = (message) => port.postMessage(message);

// Resolves once `count` replies came or the port closed, whichever is first.
globalThis.replies = (count) =>
  new Promise((resolve) => {
    const check = () => {
      if (seen.replies.length >= count || seen.closed !== null) resolve(seen);
      else waiters.push(check);
    };
    check();
  });

// Closing the port is how the browser tells the host it is done.
globalThis.hangUp = () => {
  port?.disconnect();
  port = null;
};

// ---- the extension's side of the protocol: pairing, enrolment and unlock, with WebCrypto ----
const ORIGIN = `chrome-extension://${chrome.runtime.id}/`;
const enc = new TextEncoder();
const b64url = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const unb64url = (text) => Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
const signed = (kind, ...fields) => enc.encode([`tavimoro/v1/desktop-ext/${kind}`, ...fields].join("\n"));
const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
const SHA256 = { name: "ECDSA", hash: "SHA-256" };
let nextId = 100;
let ext = null; // { keys, pub, pairingId, desktopKey }

// One request and its own reply (notices and other replies may come in between).
async function call(message) {
  const id = nextId++;
  port.postMessage({ ...message, id });
  for (;;) {
    const reply = seen.replies.find((r) => r.id === id);
    if (reply) return reply;
    if (seen.closed !== null) throw new Error(`port closed: ${seen.closed}`);
    await new Promise((r) => waiters.push(r));
  }
}
const nonce = async () => (await call({ t: "status" })).nonce;
const sign = async (bytes) => b64url(await crypto.subtle.sign(SHA256, ext.keys.privateKey, bytes));
const checkDesktop = async (sig, bytes) => {
  if (!(await crypto.subtle.verify(SHA256, ext.desktopKey, unb64url(sig), bytes))) throw new Error("the desktop's signature does not verify");
};

// The long-term key is made here; the reply must be signed by the pairing's desktop key.
globalThis.pair = async (userId) => {
  const keys = await crypto.subtle.generateKey(ECDSA, false, ["sign", "verify"]);
  const pub = b64url(await crypto.subtle.exportKey("spki", keys.publicKey));
  ext = { keys, pub };
  const n = await nonce();
  const reply = await call({ t: "pair", userId, extPub: pub, browser: "Chrome", sig: await sign(signed("pair", n, ORIGIN, userId, pub, "Chrome")) });
  if (!reply.ok) return reply;
  ext.pairingId = reply.pairingId;
  ext.desktopKey = await crypto.subtle.importKey("spki", unb64url(reply.desktopPub), ECDSA, false, ["verify"]);
  await checkDesktop(reply.sig, signed("paired", n, reply.pairingId, reply.desktopPub, pub));
  return { ok: true, pairingId: reply.pairingId };
};

// Opens a wrapped key made for the one-time key `eph` under the challenge `n`.
async function unwrap(n, eph, ephPub, key) {
  await checkDesktop(key.sig, signed("key", n, ext.pairingId, key.space, ephPub, key.dPub, key.ct));
  const dPub = await crypto.subtle.importKey("raw", unb64url(key.dPub), { name: "ECDH", namedCurve: "P-256" }, false, []);
  const z = await crypto.subtle.deriveBits({ name: "ECDH", public: dPub }, eph.privateKey, 256);
  const ikm = await crypto.subtle.importKey("raw", z, "HKDF", false, ["deriveKey"]);
  const kek = await crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: unb64url(n), info: signed("kek", ext.pairingId, key.space, ephPub, key.dPub) },
    ikm, { name: "AES-GCM", length: 256 }, false, ["decrypt"]);
  const ct = unb64url(key.ct);
  const secret = await crypto.subtle.decrypt({ name: "AES-GCM", iv: ct.slice(0, 12), additionalData: signed("key-aad", n, ext.pairingId, key.space) }, kek, ct.slice(12));
  return b64url(secret);
}
const oneTimeKey = async () => {
  const eph = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  return [eph, b64url(await crypto.subtle.exportKey("raw", eph.publicKey))];
};

// enroll: the reply's error, or the secret the desktop sealed for the space.
globalThis.enroll = async (space) => {
  const n = await nonce();
  const [eph, ephPub] = await oneTimeKey();
  const reply = await call({ t: "enroll", pairingId: ext.pairingId, space, ephPub, sig: await sign(signed("enroll", n, ext.pairingId, space, ephPub)) });
  return reply.ok ? { ok: true, secret: await unwrap(n, eph, ephPub, reply.key) } : reply;
};

// unlock: {space: secret} for the keys given, and the unavailable list as sent.
globalThis.unlock = async (spaces) => {
  const n = await nonce();
  const [eph, ephPub] = await oneTimeKey();
  const reply = await call({ t: "unlock", pairingId: ext.pairingId, spaces, ephPub, sig: await sign(signed("unlock", n, ext.pairingId, spaces.join(","), ephPub)) });
  if (!reply.ok) return reply;
  const keys = {};
  for (const key of reply.keys) keys[key.space] = await unwrap(n, eph, ephPub, key);
  return { ok: true, keys, unavailable: reply.unavailable };
};

// signin as the paired extension (no consent asked): the account the desktop signed it in to,
// with the account key opened.
globalThis.signin = async () => {
  const n = await nonce();
  const [eph, ephPub] = await oneTimeKey();
  const sig = await sign(signed("signin", n, ORIGIN, ext.pairingId, ext.pub, "Chrome", ephPub));
  const reply = await call({ t: "signin", pairingId: ext.pairingId, extPub: ext.pub, browser: "Chrome", ephPub, sig });
  if (!reply.ok) return reply;
  if (reply.pairingId !== ext.pairingId) throw new Error("signed in under another pairing");
  await checkDesktop(reply.sig, signed("signin-ok", n, reply.pairingId, reply.desktopPub, ext.pub, reply.userId, reply.email, reply.grantId));
  const { userId, email, grantId } = reply;
  return { ok: true, userId, email, grantId, accountKey: await unwrap(n, eph, ephPub, reply.key) };
};

// Any text signed with the extension's long-term key (the account service's device-link proof).
globalThis.signText = (text) => sign(enc.encode(text));

// The first notice of a kind, whenever it came.
globalThis.notice = (t) =>
  new Promise((resolve) => {
    const check = () => {
      const found = seen.replies.find((r) => r.t === t && r.id === undefined);
      if (found || seen.closed !== null) resolve(found ?? { closed: seen.closed });
      else waiters.push(check);
    };
    check();
  });

globalThis.status = () => call({ t: "status" });
