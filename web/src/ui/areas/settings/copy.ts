// Copying a secret from a settings page: through the client's clipboard guard, which empties the
// clipboard later, or the page's own clipboard where there is no guard.
import { useCallback } from "react";

import { clipboardDelayMs } from "../../shell/prefs";
import { useClient, usePrefs } from "../../shell/providers";

/** Resolves true when the text is on the clipboard. */
export function useCopy(): (text: string, clearAfterMs?: number) => Promise<boolean> {
  const client = useClient();
  const [prefs] = usePrefs();
  return useCallback(
    async (text: string, clearAfterMs?: number) => {
      try {
        if (client.clipboard) {
          await client.clipboard.copy(text, { clearAfterMs: clearAfterMs ?? clipboardDelayMs(prefs) });
          return true;
        }
      } catch {
        /* no native clipboard here: the page's own below */
      }
      try {
        const clip = globalThis.navigator?.clipboard;
        if (!clip?.writeText) return false;
        await clip.writeText(text);
        return true;
      } catch {
        return false;
      }
    },
    [client, prefs],
  );
}
