// The code actions that several pages share: copying, the next HOTP code, favourites, deleting.
import { useCallback } from "react";

import type { Client } from "../../../sdk/client";
import { isFavorite, setFavorite, type PreferencesItem } from "../../../sdk/codes";
import type { ItemRef } from "../../../sdk/codes/vault_service";
import { useToast } from "../../kit";
import { clipboardDelayMs } from "../../shell/prefs";
import { usePrefs } from "../../shell/providers";
import { codesCache } from "./data";

export const COPY_TEXTS = {
  failed: "No pudimos copiar. Mantén presionado el código para copiarlo.",
  nextFailed: "No pudimos generar el siguiente código.",
  deleteFailed: "No pudimos eliminar el código.",
} as const;

export const copiedPlain = (issuer: string) => (issuer ? `Código de ${issuer} copiado` : "Código copiado");

async function browserCopy(text: string): Promise<void> {
  const clip = globalThis.navigator?.clipboard;
  if (!clip?.writeText) throw new Error("no clipboard");
  await clip.writeText(text);
}

export function useCopyCode(client: Client, failedText: string = COPY_TEXTS.failed): (code: string, issuer: string) => Promise<boolean> {
  const toast = useToast();
  const [prefs] = usePrefs();
  return useCallback(
    async (code: string, issuer: string) => {
      const text = code.replace(/\s+/g, "");
      if (!text) return false;
      let guarded = false;
      try {
        if (client.clipboard) {
          try {
            await client.clipboard.copy(text, { clearAfterMs: clipboardDelayMs(prefs) });
            guarded = true;
          } catch {
            // No native clipboard here (a plain browser): the page's own clipboard does it.
            await browserCopy(text);
          }
        } else await browserCopy(text);
      } catch {
        toast.show(failedText, { icon: "alert-circle" });
        return false;
      }
      try {
        client.session.touch();
      } catch {
        /* a locked session has nothing to keep awake */
      }
      if (guarded && prefs.clipboardClear) toast.copied({ issuer: issuer || undefined, clearSeconds: 30 });
      else toast.show(copiedPlain(issuer), { icon: "check" });
      return true;
    },
    [client, prefs, toast, failedText],
  );
}

export function useHotpNext(client: Client, copy: (code: string, issuer: string) => Promise<boolean>) {
  const toast = useToast();
  return useCallback(
    async (ref: ItemRef, issuer: string) => {
      let code: string;
      try {
        code = await client.vaults.advanceHotp(ref);
      } catch {
        toast.show(COPY_TEXTS.nextFailed, { icon: "alert-circle" });
        return false;
      }
      void codesCache(client).reload();
      return copy(code, issuer);
    },
    [client, copy, toast],
  );
}

/** Marks or unmarks a favourite; the list shows it at once, the preferences item follows. */
export async function toggleFavorite(client: Client, prefs: PreferencesItem, ref: ItemRef): Promise<boolean> {
  const next = setFavorite(prefs, ref, !isFavorite(prefs, ref));
  const cache = codesCache(client);
  cache.setPrefs(next);
  try {
    cache.setPrefs(await client.vaults.savePreferences(next));
    return true;
  } catch {
    cache.setPrefs(prefs);
    return false;
  }
}
