import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useLocation, useNavigate } from "react-router";

import type { CodeEntry } from "../../sdk/codes/vault_service";
import { Dialog, Icon, type IconName } from "../kit";
import { useClient, useSession } from "./providers";
import { isUnder, urls } from "./paths";
import { loginName } from "../areas/passwords/texts";
import type { PasswordsView } from "./passwords_view";
import { MAX_LOGINS, codeTitle, fold, matchCodes, matchScreens } from "./search_index";

export const SEARCH_PLACEHOLDER = "Busca elementos, pantallas y ajustes";
export const SEARCH_FOOTER = "Busca elementos, pantallas y ajustes. Escribe «secret key», «kit» o «familia» para saltar directo.";
export const OPEN_SEARCH_EVENT = "mv:open-search";

interface Result {
  key: string;
  title: string;
  detail: string | null;
  icon: IconName;
  to: string;
}

interface Group {
  label: string;
  results: Result[];
}

/** A login as the space's search gives it: the decrypted record is its `login`. */
interface LoginHit {
  vaultId: string;
  itemId: string;
  login: Record<string, unknown>;
}

interface PasswordsSearch {
  search?(query: string, options?: { limit?: number }): Promise<LoginHit[]> | LoginHit[];
}

function useSources(query: string, passwords: PasswordsView) {
  const client = useClient();
  const session = useSession();
  const unlocked = session.status === "unlocked";
  const [codes, setCodes] = useState<CodeEntry[] | null>(null);
  const [logins, setLogins] = useState<LoginHit[] | null>(null);

  useEffect(() => {
    if (!unlocked) {
      setCodes(null);
      return;
    }
    let live = true;
    const vaults = client.wiring.slots.peek<{ listItems?(): Promise<CodeEntry[]> }>("vaults");
    Promise.resolve()
      .then(() => vaults?.listItems?.() ?? null)
      .then(
        (list) => live && setCodes(list),
        () => live && setCodes(null),
      );
    return () => {
      live = false;
    };
  }, [client, unlocked]);

  useEffect(() => {
    setLogins(null);
    const q = query.trim();
    if (!passwords.enabled || !passwords.unlocked || q === "") return undefined;
    let live = true;
    const space = client.wiring.slots.peek<PasswordsSearch>("passwords");
    Promise.resolve()
      .then(() => space?.search?.(q, { limit: MAX_LOGINS }) ?? null)
      .then(
        (hits) => live && setLogins(hits ? hits.slice(0, MAX_LOGINS) : null),
        () => live && setLogins(null),
      );
    return () => {
      live = false;
    };
  }, [client, query, passwords.enabled, passwords.unlocked]);

  return { codes, logins, unlocked };
}

export function SearchPalette(props: { open: boolean; initialQuery: string; passwords: PasswordsView; onClose: () => void }) {
  return props.open ? <PaletteBody {...props} /> : null;
}

function PaletteBody(props: { open: boolean; initialQuery: string; passwords: PasswordsView; onClose: () => void }) {
  const [query, setQuery] = useState(props.initialQuery);
  const [active, setActive] = useState(0);
  const navigate = useNavigate();
  const location = useLocation();
  const { codes, logins, unlocked } = useSources(query, props.passwords);
  const inputRef = useRef<HTMLInputElement>(null);

  const groups = useMemo<Group[]>(() => {
    const q = fold(query);
    if (!q) return [];
    const codesGroup: Group | null =
      unlocked && codes
        ? {
            label: "Códigos",
            results: matchCodes(codes, query).map((e) => {
              const { title, detail } = codeTitle(e.item);
              return { key: `c:${e.ref.vaultId}:${e.ref.itemId}`, title, detail, icon: "shield" as const, to: urls.code(e.ref.vaultId, e.ref.itemId) };
            }),
          }
        : null;
    let passwordsGroup: Group | null = null;
    if (props.passwords.enabled) {
      passwordsGroup = props.passwords.unlocked
        ? {
            label: "Contraseñas",
            results: (logins ?? []).map((l) => ({
              key: `p:${l.vaultId}:${l.itemId}`,
              title: loginName(l.login),
              detail: typeof l.login.username === "string" && l.login.username !== "" ? l.login.username : null,
              icon: "key" as const,
              to: urls.login(l.vaultId, l.itemId),
            })),
          }
        : { label: "Contraseñas", results: [{ key: "p:locked", title: "Desbloquear Contraseñas para buscar ahí", detail: null, icon: "lock", to: "/contrasenas" }] };
    }
    const screens: Group = {
      label: "Ir a",
      results: matchScreens(query, props.passwords.enabled).map((s) => ({ key: `s:${s.path}`, title: s.label, detail: s.trail, icon: "arrow-right" as const, to: s.path })),
    };
    const inCodes = isUnder(location.pathname, "/codigos");
    const ordered = inCodes ? [codesGroup, passwordsGroup, screens] : [passwordsGroup, codesGroup, screens];
    return ordered.filter((g): g is Group => g !== null && g.results.length > 0);
  }, [query, codes, logins, unlocked, props.passwords, location.pathname]);

  const flat = groups.flatMap((g) => g.results);
  useEffect(() => setActive(0), [query]);

  const open = (r: Result | undefined) => {
    if (!r) return;
    props.onClose();
    navigate(r.to);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((a) => Math.min(flat.length - 1, a + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      open(flat[active] ?? flat[0]);
    }
  };

  let n = -1;
  return (
    <Dialog open={props.open} onClose={props.onClose} size="lg" className="mv-palette" title="Buscar todo">
      <div className="mv-palette__field">
        <Icon name="search" size={20} />
        <input
          ref={inputRef}
          className="mv-palette__input"
          aria-label="Buscar todo"
          placeholder={SEARCH_PLACEHOLDER}
          value={query}
          data-autofocus=""
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
      {query.trim() === "" ? (
        <p className="mv-palette__footer">{SEARCH_FOOTER}</p>
      ) : (
        <div className="mv-palette__results">
          {groups.map((g) => (
            <section key={g.label} className="mv-palette__group" aria-label={g.label}>
              <h3 className="mv-palette__label">{g.label}</h3>
              <ul>
                {g.results.map((r) => {
                  n++;
                  const i = n;
                  return (
                    <li key={r.key}>
                      <button
                        type="button"
                        className={i === active ? "mv-palette__hit mv-palette__hit--active" : "mv-palette__hit"}
                        onClick={() => open(r)}
                        onMouseEnter={() => setActive(i)}
                      >
                        <Icon name={r.icon} size={18} />
                        <span className="mv-palette__text">
                          <span className="mv-palette__title">{r.title}</span>
                          {r.detail ? <span className="mv-palette__detail">{r.detail}</span> : null}
                        </span>
                        <kbd className="mv-kbd mv-palette__enter">Enter abre</kbd>
                      </button>
                    </li>
                  );
                })}
              </ul>
            </section>
          ))}
        </div>
      )}
    </Dialog>
  );
}
