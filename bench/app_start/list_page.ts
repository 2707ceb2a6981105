// The codes list as the app draws it for an unlocked account (its frame, side bar, heading, controls
// and cards), in the app's own markup, for the floor to draw with the app's stylesheet.
export interface FloorCode {
  issuer: string;
  account: string;
  code: string;
}

const svg = (size: number, body: string) =>
  `<svg class="mv-icon" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" focusable="false" aria-hidden="true">${body}</svg>`;
const SHIELD = '<path d="M12 3l7 3v5.2c0 4.4-3 8.2-7 9.8-4-1.6-7-5.4-7-9.8V6l7-3z"></path>';
const KEY = '<circle cx="8" cy="15" r="4"></circle><path d="M10.9 12.1L20 3"></path><path d="M16.5 6.5l3 3"></path><path d="M14 9l2 2"></path>';
const TOOLS =
  '<path d="M4 7h9"></path><path d="M17 7h3"></path><circle cx="15" cy="7" r="2"></circle><path d="M4 17h3"></path><path d="M11 17h9"></path><circle cx="9" cy="17" r="2"></circle>';
const SEARCH = '<circle cx="11" cy="11" r="6.5"></circle><path d="M16 16l4.5 4.5"></path>';
const STAR = '<path d="M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z"></path>';
const PLUS = '<path d="M12 5v14"></path><path d="M5 12h14"></path>';
const DOWN = '<path d="M5 9l7 7 7-7"></path>';
const DOTS = [5.5, 12, 18.5].map((x) => `<circle cx="${x}" cy="12" r="1.4" fill="currentColor" stroke="none"></circle>`).join("");
const COPY = '<rect x="8" y="8" width="12" height="12" rx="2"></rect><path d="M16 8V6a2 2 0 00-2-2H6a2 2 0 00-2 2v8a2 2 0 002 2h2"></path>';
const TINTS = ["amber", "lavender", "red", "green", "neutral", "blue", "lucero", "indigo"];

function card(c: FloorCode, i: number): string {
  const chars = [...c.code].map((d) => `<span class="mv-code__char"><span>${d}</span></span>`);
  chars.splice(3, 0, '<span class="mv-code__gap"> </span>');
  return `<li class="cd-cards__item" draggable="true"><article class="mv-otp mv-otp--grid" aria-label="${c.issuer}"><div class="mv-otp__head">
<span class="mv-avatar mv-avatar--${TINTS[i % TINTS.length]}" aria-hidden="true" style="width: 36px; height: 36px; border-radius: 10px; font-size: 15px;">${c.issuer[0]}</span>
<div class="mv-otp__names"><span class="mv-otp__issuer"><button type="button" class="mv-otp__open" aria-label="Abrir ${c.issuer}">${c.issuer}</button></span><span class="mv-otp__account">${c.account}</span></div>
<div class="mv-otp__badges"></div><button type="button" class="mv-iconbtn mv-iconbtn--sm mv-otp__menu" aria-label="Acciones de ${c.issuer}" aria-haspopup="menu">${svg(16, DOTS)}</button></div>
<div class="mv-otp__body"><div class="mv-otp__codecol"><span class="mv-code mv-code--md" role="img" aria-label="${[...c.code].join(" ")}" data-code="${c.code.slice(0, 3)} ${c.code.slice(3)}">${chars.join("")}</span></div>
<span class="mv-ring" role="timer" aria-label="28 segundos restantes" style="width: 28px; height: 28px;"><svg viewBox="0 0 32 32" width="28" height="28" aria-hidden="true" focusable="false"><circle class="mv-ring__track" cx="16" cy="16" r="14"></circle><circle class="mv-ring__arc" cx="16" cy="16" r="14" stroke-dasharray="82 88" transform="rotate(-90 16 16)"></circle></svg></span></div>
<div class="mv-otp__foot"><button type="button" class="mv-btn mv-btn--sm mv-btn--soft" aria-label="Copiar código de ${c.issuer}">${svg(16, COPY)}<span>Copiar</span></button></div></article></li>`;
}

/** The page with `cards` drawn, for an account of `total` codes in one vault. */
export function listPage(cards: FloorCode[], total: number): string {
  const count = total.toLocaleString("es-MX");
  const section = (icon: string, label: string, current: boolean) =>
    `<a class="mv-section${current ? " mv-section--current active" : ""}" href="#">${svg(18, icon)}<span class="mv-nav__label">${label}</span></a>`;
  const side = (icon: string, label: string, hint: string, current: boolean) =>
    `<li><a class="mv-sidenav__item${current ? " mv-sidenav__item--current" : ""}" href="#">${svg(18, icon)}<span class="mv-sidenav__text"><span class="mv-sidenav__label">${label}</span><span class="mv-sidenav__hint">${hint}</span></span></a></li>`;
  return `<div class="mv-frame mv-frame--wide"><header class="mv-topbar"><div class="mv-topbar__inner">
<a class="mv-brand" href="#"><svg class="mv-logo" width="28" height="28" viewBox="0 0 32 32" focusable="false" aria-hidden="true"><rect width="32" height="32" rx="9" class="mv-logo__tile"></rect><path d="M9 22V11.5l7 6.5 7-6.5V22" fill="none" class="mv-logo__stroke" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"></path><circle cx="16" cy="24.2" r="1.5" class="mv-logo__dot"></circle></svg><span class="mv-brand__name">Morvalen</span></a>
<nav class="mv-sections" aria-label="Secciones">${section(SHIELD, "Códigos", true)}${section(KEY, "Contraseñas", false)}${section(TOOLS, "Herramientas", false)}</nav>
<div class="mv-topsearch">${svg(16, SEARCH)}<input class="mv-topsearch__input" aria-label="Buscar en Códigos y Contraseñas" placeholder="Buscar en Códigos y Contraseñas"><kbd class="mv-kbd">Ctrl K</kbd></div>
<a class="mv-sync mv-sync--success" href="#"><span class="mv-status-dot mv-status-dot--success" aria-hidden="true"></span><span>Al día</span></a><button type="button" class="mv-account" aria-label="Tu cuenta">F</button></div></header>
<main class="mv-content"><div class="mv-frame__banners"></div><div class="mv-page mv-page--sidebar"><aside class="mv-page__side"><div class="cd-side">
<nav class="mv-sidenav" aria-label="Filtrar códigos"><ul class="mv-sidenav__list">${side(SHIELD, "Todos", count, true)}${side(STAR, "Favoritos", "0", false)}</ul></nav>
<nav class="cd-tree" aria-label="Bóvedas y carpetas"><h2 class="cd-subtitle">Bóvedas y carpetas</h2><div class="cd-tree__vault"><div class="mv-tree" role="tree" aria-label="Personal"><div role="treeitem" aria-level="1" tabindex="0" class="mv-tree__row" style="padding-left: 8px;"><span class="mv-tree__toggle mv-tree__toggle--none"></span><span class="mv-tree__name">Personal</span><span class="mv-tree__count">${count}</span></div></div><button type="button" class="mv-btn mv-btn--ghost mv-btn--sm"><span>+ Nueva carpeta</span></button></div></nav></div></aside>
<div class="mv-page__main"><section class="cd-list"><header class="mv-pagehead"><div class="mv-pagehead__row"><div class="mv-pagehead__titles"><h1 class="mv-pagehead__title"><span>Todos</span></h1></div><div class="mv-pagehead__actions"><button type="button" class="mv-btn mv-btn--secondary">${svg(18, PLUS)}<span>Agregar código</span></button></div></div></header>
<div class="cd-controls"><div class="mv-field cd-search"><label class="mv-field__label" for="q">Buscar códigos</label><div class="mv-inputwrap mv-inputwrap--end"><input id="q" class="mv-input" placeholder="Buscar en ${count} códigos" type="search"><span class="mv-inputwrap__end"><kbd class="cd-kbd" aria-hidden="true">/</kbd></span></div></div>
<div class="cd-toolbar" role="group" aria-label="Vista y orden"><div class="mv-field mv-select"><span class="mv-field__label">Orden: A–Z</span><button type="button" class="mv-input mv-select__button"><span>Nombre (A–Z)</span>${svg(16, DOWN)}</button><p class="mv-field__hint">Tus favoritos siempre van primero.</p></div>
<div class="mv-segmented" role="radiogroup" aria-label="Vista"><button type="button" role="radio" aria-checked="true" class="mv-segmented__opt mv-segmented__opt--on">Tarjetas</button><button type="button" role="radio" aria-checked="false" class="mv-segmented__opt">Lista</button></div></div></div>
<ul class="cd-cards cd-cards--grid" aria-label="Códigos">${cards.map(card).join("")}</ul></section></div></div></main></div>`;
}
