// The codes of one shared vault on the kit's cards, with a copy that the caller may follow up.
import { useCallback } from "react";

import type { CodeEntry } from "../../../sdk/codes/vault_service";
import { EmptyState, Skeleton } from "../../kit";
import { useClient } from "../../shell/providers";
import { useCopyCode } from "../codes/actions";
import { CodeCard } from "../codes/card";
import { useCodesData } from "../codes/data";

export function VaultCodes(props: {
  vaultId: string;
  empty: string;
  failedCopyText?: string;
  hideSecret?: (entry: CodeEntry) => boolean;
  onCopied?: (entry: CodeEntry) => void;
}) {
  const client = useClient();
  const data = useCodesData(client);
  const copy = useCopyCode(client, props.failedCopyText);
  const { onCopied } = props;
  const onCopy = useCallback(
    async (entry: CodeEntry, code: string) => {
      const done = await copy(code, entry.item.issuer.trim());
      if (done) onCopied?.(entry);
      return done;
    },
    [copy, onCopied],
  );
  const nothing = useCallback(async () => undefined, []);
  const none = useCallback(() => undefined, []);
  if (data.status === "loading") return <Skeleton rows={3} />;
  const entries = data.entries.filter((e) => e.ref.vaultId === props.vaultId);
  if (!entries.length) return <EmptyState icon="key" text={props.empty} />;
  return (
    <div className="mv-stack">
      {entries.map((entry) => (
        <CodeCard
          key={entry.ref.itemId}
          entry={entry}
          mode="expanded"
          sharedBar={false}
          favorite={false}
          hidden={props.hideSecret?.(entry) ?? false}
          revealed={false}
          alert={false}
          vaultName={null}
          vaultColor={null}
          onCopy={onCopy}
          onNext={nothing}
          onReveal={none}
          onOpen={none}
          onMenu={none}
        />
      ))}
    </div>
  );
}
