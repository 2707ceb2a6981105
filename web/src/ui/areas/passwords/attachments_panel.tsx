// The files of one login: each with its size or the work under way, download through a saved file,
// removal, and new files encrypted here before they leave.
import { useEffect, useRef, useState } from "react";

import { attachmentMimeFor, safeDownloadName, type AttachmentProgress } from "../../../sdk/passwords/attachment_file";
import type { AttachmentUsage } from "../../../sdk/passwords/space_attachments";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { Button, Card, ConfirmDialog, NoticeBox, useToast } from "../../kit";
import { downloadFile } from "../../shell/format";
import type { LoginView } from "./login_data";
import { ATTACHMENT_TEXTS, sizeText } from "./login_texts";
import { spaceErrorText } from "./texts";

export function progressText(p: AttachmentProgress): string {
  const verb = `${ATTACHMENT_TEXTS.phases[p.phase]}…`;
  return p.total > 1 ? `${verb} ${Math.floor((p.done / p.total) * 100)}%` : verb;
}

/** A file read from the picker, as the space takes it. */
async function fileBytes(file: File): Promise<{ name: string; mime: string; bytes: Uint8Array }> {
  return { name: file.name, mime: file.type || attachmentMimeFor(file.name), bytes: new Uint8Array(await file.arrayBuffer()) };
}

export function AttachmentsPanel(props: { view: LoginView; space: PasswordsSpace }) {
  const { entry, record: rec, writable } = props.view;
  const { space } = props;
  const toast = useToast();
  const picker = useRef<HTMLInputElement>(null);
  const [usage, setUsage] = useState<AttachmentUsage | null>(null);
  const [work, setWork] = useState<Record<string, string>>({});
  const [skipped, setSkipped] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<{ id: string; name: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const on = space.flags().attachments;
  const files = rec.attachments ?? [];
  const count = files.length;
  useEffect(() => {
    if (!on) return undefined;
    let live = true;
    void space.attachmentUsage().then(
      (u) => live && setUsage(u),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [space, on, count]);
  if (!on || (count === 0 && !writable)) return null;
  const perItem = usage?.perItem ?? 10;
  const maxFile = usage?.maxFileBytes ?? 26_214_400;
  const at = (key: string) => (p: AttachmentProgress) => setWork((w) => ({ ...w, [key]: progressText(p) }));
  const done = (key: string) =>
    setWork((w) => {
      const { [key]: _gone, ...rest } = w;
      return rest;
    });

  const add = async (list: File[]) => {
    setError(null);
    const tooBig = list.filter((f) => f.size > maxFile);
    setSkipped(tooBig.map((f) => ATTACHMENT_TEXTS.tooBig(f.name, sizeText(maxFile))));
    for (const file of list.filter((f) => f.size <= maxFile)) {
      const key = `new:${file.name}`;
      at(key)({ phase: "encrypt", done: 0, total: 1 });
      try {
        await space.addAttachment(entry.vaultId, entry.itemId, await fileBytes(file), at(key));
      } catch (e) {
        setError(spaceErrorText(e));
        done(key);
        break;
      }
      done(key);
    }
  };
  const download = async (id: string, name: string) => {
    at(id)({ phase: "download", done: 0, total: 1 });
    try {
      const file = await space.downloadAttachment(entry.vaultId, entry.itemId, id, at(id));
      downloadFile(safeDownloadName(file.name || name), new Blob([file.bytes as BlobPart], { type: "application/octet-stream" }));
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    } finally {
      done(id);
    }
  };
  const remove = async () => {
    if (!removing) return;
    setBusy(true);
    try {
      await space.removeAttachment(entry.vaultId, entry.itemId, removing.id);
      setRemoving(null);
      toast.show(ATTACHMENT_TEXTS.removed, { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    } finally {
      setBusy(false);
    }
  };
  const adding = Object.keys(work).filter((k) => k.startsWith("new:"));
  return (
    <Card title={ATTACHMENT_TEXTS.title(count)} className="pw-files">
      <ul className="pw-files__list">
        {files.map((f) => (
          <li key={f.id} className="pw-files__file">
            <span className="pw-files__name">{f.name}</span>
            <span className="pw-hint">{work[f.id] ?? sizeText(f.size)}</span>
            <Button size="sm" variant="ghost" icon="download" disabled={f.id in work} onClick={() => void download(f.id, f.name)}>
              {ATTACHMENT_TEXTS.download}
            </Button>
            {writable ? (
              <Button size="sm" variant="ghost" icon="trash" aria-label={`${ATTACHMENT_TEXTS.remove} ${f.name}`} onClick={() => setRemoving({ id: f.id, name: f.name })}>
                {ATTACHMENT_TEXTS.remove}
              </Button>
            ) : null}
          </li>
        ))}
        {adding.map((k) => (
          <li key={k} className="pw-files__file">
            <span className="pw-files__name">{k.slice(4)}</span>
            <span className="pw-hint">{work[k]}</span>
          </li>
        ))}
      </ul>
      {skipped.map((text) => (
        <NoticeBox key={text} tone="warning" icon="alert-circle">
          {text}
        </NoticeBox>
      ))}
      {error ? (
        <NoticeBox tone="danger" icon="alert-circle">
          {error}
        </NoticeBox>
      ) : null}
      {writable ? (
        <>
          <Button variant="secondary" icon="upload" disabled={count >= perItem || adding.length > 0} onClick={() => picker.current?.click()}>
            {ATTACHMENT_TEXTS.add}
          </Button>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            aria-label={ATTACHMENT_TEXTS.add}
            onChange={(e) => {
              const list = [...(e.target.files ?? [])];
              e.target.value = "";
              if (list.length) void add(list);
            }}
          />
        </>
      ) : null}
      {usage ? <p className="pw-hint">{ATTACHMENT_TEXTS.usage(sizeText(usage.used), sizeText(usage.limit))}</p> : null}
      <p className="pw-hint">{ATTACHMENT_TEXTS.rules(perItem, sizeText(maxFile))}</p>
      <ConfirmDialog
        open={removing !== null}
        title={ATTACHMENT_TEXTS.removeTitle(removing?.name ?? "")}
        description={ATTACHMENT_TEXTS.removeText}
        confirmLabel={ATTACHMENT_TEXTS.removeConfirm}
        danger
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setRemoving(null)}
      />
    </Card>
  );
}
