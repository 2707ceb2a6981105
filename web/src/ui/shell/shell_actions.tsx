import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import { usePasswordsView } from "./passwords_view";
import { START_PATH } from "./paths";
import { useClient, useEnvironment, useSession } from "./providers";
import { OPEN_SEARCH_EVENT, SearchPalette } from "./search_palette";
import { isApple, isLockShortcut, isSearchShortcut } from "./search_index";

export interface ShellActions {
  openSearch(query: string, options?: { fromField?: boolean }): void;
  lock(): Promise<void>;
  /** Logs out with a wipe of this device's data, then the welcome page. */
  signOut(): Promise<void>;
}

const ActionsContext = createContext<ShellActions | null>(null);

export function useShellActions(): ShellActions {
  const a = useContext(ActionsContext);
  if (!a) throw new Error("useShellActions outside the shell");
  return a;
}

interface AccountLike {
  logout?(options: { wipe?: boolean }): Promise<void>;
}

/** The palette, the global shortcuts and the lock and sign-out actions every frame part uses. */
export function ShellActionsProvider(props: { children?: ReactNode }) {
  const client = useClient();
  const env = useEnvironment();
  const session = useSession();
  const navigate = useNavigate();
  const passwords = usePasswordsView(client);
  const [palette, setPalette] = useState<{ query: string } | null>(null);
  // The field gets its focus back when the palette closes; that focus must not reopen it.
  const fieldRefocus = useRef(false);
  const returnsToField = useRef(false);
  const show = useCallback((query: string) => {
    returnsToField.current = document.activeElement?.classList.contains("mv-topsearch__input") === true;
    setPalette((p) => p ?? { query });
  }, []);
  const signedOut = session.status === "signed_out";

  const lock = useCallback(async () => {
    if (env.lock) await env.lock();
    else client.session.lock("manual");
  }, [client, env]);

  const signOut = useCallback(async () => {
    const account = client.wiring.slots.peek<AccountLike>("account");
    try {
      if (account?.logout) await account.logout({ wipe: true });
      else await client.wiring.wipeLocal("logout");
    } finally {
      navigate(START_PATH, { replace: true });
    }
  }, [client, navigate]);

  const openSearch = useCallback(
    (query: string, options: { fromField?: boolean } = {}) => {
      if (options.fromField && fieldRefocus.current) {
        fieldRefocus.current = false;
        return;
      }
      if (signedOut) return;
      show(query);
    },
    [signedOut, show],
  );

  useEffect(() => {
    if (signedOut) {
      setPalette(null);
      return undefined;
    }
    const apple = isApple();
    const onKey = (e: KeyboardEvent) => {
      if (isSearchShortcut(e, apple)) {
        e.preventDefault();
        show("");
      } else if (isLockShortcut(e, apple)) {
        e.preventDefault();
        setPalette(null);
        void lock();
      }
    };
    const onOpen = (e: Event) => {
      const detail = (e as CustomEvent<{ query?: unknown } | undefined>).detail;
      show(typeof detail?.query === "string" ? detail.query : "");
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(OPEN_SEARCH_EVENT, onOpen);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(OPEN_SEARCH_EVENT, onOpen);
    };
  }, [signedOut, lock, show]);

  const actions = useMemo<ShellActions>(() => ({ openSearch, lock, signOut }), [openSearch, lock, signOut]);
  return (
    <ActionsContext.Provider value={actions}>
      {props.children}
      <SearchPalette
        open={palette !== null}
        initialQuery={palette?.query ?? ""}
        passwords={passwords}
        onClose={() => {
          fieldRefocus.current = returnsToField.current;
          setPalette(null);
        }}
      />
    </ActionsContext.Provider>
  );
}
