// The floor's page: what any page must do to show the same first page, and no more. It has the
// app's stylesheet, as the app's page has.
//   #lock=N   a lock page; Enter derives the key as an unlock must (Argon2id, 64 MiB, 3 passes, with
//             the same WASM library as the app), then draws the app's codes list in its markup with
//             the first screen's cards, and every code as a plain row below it
//   #rows=N   N codes held in the page (issuer, account, secret) drawn at once as plain rows
import sodium from "libsodium-wrappers-sumo";

import "../../web/src/ui/app.css";
import "../../web/src/ui/areas/codes/codes.css";
import { listPage } from "./list_page";

/** As many cards as the app's list draws in its first frame at most. */
const FIRST_CARDS = 48;
// The list's faces, loaded while the page is locked, as the app's lock page loads them.
for (const face of ['400 16px "Figtree"', '500 16px "Figtree"', '600 16px "Figtree"', '500 16px "Geist Mono"']) void document.fonts.load(face);

const arg = (name: string) => Number(new URLSearchParams(location.hash.slice(1)).get(name) ?? 0);

const codeOf = (secret: Uint8Array) => String((secret[0]! << 16) | (secret[1]! << 8) | secret[2]!).padStart(6, "0").slice(-6);

function held(n: number) {
  const codes = Array.from({ length: n }, (_, i) => ({ issuer: `Servicio ${i}`, account: `persona${i}@example.com`, secret: crypto.getRandomValues(new Uint8Array(20)) }));
  (window as unknown as { codes: unknown }).codes = codes;
  return codes;
}

function rows(codes: ReturnType<typeof held>) {
  const list = document.createElement("ul");
  for (const c of codes) {
    const li = document.createElement("li");
    const code = codeOf(c.secret);
    li.innerHTML = `<b>${c.issuer}</b> <span>${c.account}</span> <code>${code.slice(0, 3)} ${code.slice(3)}</code>`;
    list.append(li);
  }
  return list;
}

function draw(n: number) {
  document.body.style.cssText = "margin:0;background:#f5f6f8;font:14px sans-serif";
  document.body.replaceChildren(rows(held(n)));
}

function drawList(n: number) {
  const codes = held(n);
  const page = document.createElement("div");
  page.id = "root";
  page.innerHTML = listPage(
    codes.slice(0, FIRST_CARDS).map((c) => ({ issuer: c.issuer, account: c.account, code: codeOf(c.secret) })),
    n,
  );
  document.body.removeAttribute("style");
  document.body.replaceChildren(page, rows(codes));
}

if (arg("rows")) {
  draw(arg("rows"));
} else {
  // Laid out as the app's lock page: a card with the mark, the account, the field and the button.
  document.body.style.cssText = "margin:0;background:#f5f6f8;font:14px sans-serif;display:grid;place-items:center;height:100vh";
  const form = document.createElement("form");
  form.style.cssText = "background:#fff;border:1px solid #dde;border-radius:12px;padding:32px;width:340px;display:grid;gap:12px;text-align:center";
  form.innerHTML = `<div style="width:44px;height:44px;border-radius:10px;background:#4338ca;margin:auto"></div>
    <h1 style="font-size:24px;margin:0">Morvalen está bloqueado</h1><p style="margin:0;color:#667">persona@example.com</p>
    <label style="text-align:left">Contraseña maestra<input type="password" style="display:block;width:100%;box-sizing:border-box;height:40px;margin-top:6px"></label>
    <button style="height:40px;border:0;border-radius:8px;background:#8b87e0;color:#fff">Desbloquear</button>
    <a href="#" style="color:#4338ca">Desbloquear con otro dispositivo</a><a href="#" style="color:#4338ca">Cerrar sesión en este equipo</a>`;
  document.body.append(form);
  form.querySelector("input")!.focus();
  form.onsubmit = async (e) => {
    e.preventDefault();
    await sodium.ready;
    const pw = form.querySelector("input")!.value;
    const key = sodium.crypto_pwhash(32, pw, new Uint8Array(16), 3, 67108864, sodium.crypto_pwhash_ALG_ARGON2ID13);
    key.fill(0);
    drawList(arg("lock"));
  };
}
