// Scanning the QR codes of a Google Authenticator export, in any order, then the review.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import type { ImportResult } from "../../../sdk/codes";
import { Button, NoticeBox, PageHead } from "../../kit";
import { useClient } from "../../shell/providers";
import { useQrCamera } from "./camera";
import { useCodesData } from "./data";
import { addGooglePart, googleAccounts, googleBatch, googleProgress } from "./handover";
import { storePreview } from "./import_sources";
import { classifyScan, readQrFromImage } from "./scan";
import { errorText } from "./texts";

export const PAUSE_AFTER_ERROR_MS = 1500;
export const PAUSE_AFTER_PART_MS = 1200;

export const GOOGLE_TEXTS = {
  single: "Este QR es de un solo código. Para Google Authenticator usa «Transferir cuentas → Exportar».",
  notExport: "Este QR no es una exportación de Google Authenticator.",
  noQr: "No encontramos un QR en la imagen.",
  noCamera: "Sin acceso a la cámara. Usa capturas de pantalla de los QR.",
  first: "Primer QR",
  batch: (k: number, n: number) => `Lote ${k} de ${n}`,
  accounts: (n: number) => (n === 1 ? `${n} cuenta leída` : `${n} cuentas leídas`),
  showExport: "Muestra el QR de exportación",
  show: (k: number, n: number) => `Muestra el QR ${k} de ${n}`,
  slide: (k: number, n: number) => `Desliza al QR ${k} de ${n} y apunta aquí.`,
  aim: "Apunta la cámara al primer QR que te muestra.",
  done: (k: number) => `¡Lote ${k} listo! Muestra el siguiente QR`,
  missing: (missing: number[], n: number) =>
    missing.length === 1
      ? `Faltan el QR ${missing[0]} de ${n}. Muéstralos para ver la vista previa.`
      : `Faltan los QR ${missing.join(", ")} de ${n}. Muéstralos para ver la vista previa.`,
} as const;

type Flash = { kind: "error"; text: string } | { kind: "part"; index: number } | null;

export function GoogleImportPage() {
  const client = useClient();
  const data = useCodesData(client);
  const navigate = useNavigate();
  const video = useRef<HTMLVideoElement>(null);
  const [progress, setProgress] = useState(() => googleProgress());
  const [flash, setFlash] = useState<Flash>(null);
  const [paused, setPaused] = useState(false);
  const [reading, setReading] = useState(false);
  const [missing, setMissing] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const entries = useRef(data.entries);
  entries.current = data.entries;

  useEffect(() => () => clearTimeout(timer.current), []);

  const finish = useCallback(async () => {
    const p = googleProgress();
    const batch = googleBatch();
    if (!p || !batch) {
      setMissing(GOOGLE_TEXTS.aim);
      return;
    }
    const result = batch.result(p.batchId);
    if (result.errors.some((e) => e.code === "INCOMPLETE_BATCH")) {
      setMissing(GOOGLE_TEXTS.missing(p.missing.map((i) => i + 1), p.batchSize));
      return;
    }
    const personal = (await client.vaults.personalVaultId().catch(() => null)) ?? "";
    storePreview(result as ImportResult, entries.current.map((e) => e.item), personal, null);
    navigate("/codigos/importar/revisar");
  }, [client, navigate]);

  const pause = (ms: number) => {
    setPaused(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setPaused(false), ms);
  };

  const handle = useCallback(
    (text: string) => {
      const scan = classifyScan(text);
      if (scan.kind !== "migration") {
        setFlash({ kind: "error", text: scan.kind === "otpauth" ? GOOGLE_TEXTS.single : GOOGLE_TEXTS.notExport });
        if (scan.kind === "otpauth") scan.item.secret.fill(0);
        pause(PAUSE_AFTER_ERROR_MS);
        return false;
      }
      try {
        const p = addGooglePart(scan.text);
        setProgress(p);
        setMissing(null);
        setFlash({ kind: "part", index: scan.batchIndex });
        pause(PAUSE_AFTER_PART_MS);
        if (p.complete) void finish();
        return true;
      } catch (e) {
        setFlash({ kind: "error", text: errorText(e) });
        pause(PAUSE_AFTER_ERROR_MS);
        return false;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [finish],
  );

  const camera = useQrCamera(video, handle, paused || reading);
  const noCamera = camera.state === "prompt" || camera.state === "denied" || camera.state === "unavailable";

  const readImages = async (files: File[]) => {
    setReading(true);
    try {
      for (const f of files) {
        const text = await readQrFromImage(f).catch(() => null);
        if (!text) {
          setFlash({ kind: "error", text: GOOGLE_TEXTS.noQr });
          continue;
        }
        handle(text);
      }
    } finally {
      setReading(false);
    }
  };

  const n = progress?.batchSize ?? 0;
  const received = progress?.received.length ?? 0;
  const next = progress?.missing[0];
  const images = useRef<HTMLInputElement>(null);

  return (
    <section className="cd-import" aria-labelledby="cd-google-title">
      <PageHead title={<span id="cd-google-title">Google Authenticator</span>} back={{ to: "/herramientas/importar-exportar", label: "Importar y exportar" }} />
      <div className="cd-import__batch" role="status">
        <h2 className="cd-subtitle">{progress ? GOOGLE_TEXTS.batch(received, n) : GOOGLE_TEXTS.first}</h2>
        {progress ? (
          <ol className="cd-import__marks" aria-label={GOOGLE_TEXTS.batch(received, n)}>
            {Array.from({ length: n }, (_, i) => (
              <li key={i} className={progress.received.includes(i) ? "cd-import__mark cd-import__mark--on" : "cd-import__mark"} aria-label={`QR ${i + 1}${progress.received.includes(i) ? " leído" : ""}`} />
            ))}
          </ol>
        ) : null}
        <p>{GOOGLE_TEXTS.accounts(googleAccounts())}</p>
      </div>
      {noCamera ? (
        <NoticeBox tone="neutral" title={GOOGLE_TEXTS.noCamera} actions={camera.state !== "unavailable" ? <Button onClick={() => void camera.start()}>Permitir cámara</Button> : null} />
      ) : null}
      <div className="cd-camera" hidden={noCamera}>
        <video ref={video} className="mv-camera" aria-label="Cámara para escanear el QR" muted playsInline />
      </div>
      <div className="cd-import__steps">
        <h3 className="cd-subtitle">{progress && next !== undefined ? GOOGLE_TEXTS.show(next + 1, n) : GOOGLE_TEXTS.showExport}</h3>
        {progress && next !== undefined ? (
          <p>{GOOGLE_TEXTS.slide(next + 1, n)}</p>
        ) : (
          <>
            <p>
              En Google Authenticator toca <strong>Transferir cuentas → Exportar</strong>
            </p>
            <p>{GOOGLE_TEXTS.aim}</p>
          </>
        )}
      </div>
      {flash?.kind === "part" ? (
        <NoticeBox tone="success" title={GOOGLE_TEXTS.done(flash.index + 1)} />
      ) : flash?.kind === "error" ? (
        <NoticeBox tone="warning" title={flash.text} />
      ) : null}
      {missing ? <NoticeBox tone="warning" title={missing} /> : null}
      <div className="cd-add__actions">
        <Button variant="secondary" icon="upload" loading={reading} loadingLabel="Leyendo…" onClick={() => images.current?.click()}>
          Desde capturas de pantalla
        </Button>
        <input
          ref={images}
          type="file"
          accept="image/*"
          multiple
          hidden
          aria-label="Elegir capturas"
          onChange={(e) => {
            const list = [...(e.target.files ?? [])];
            e.target.value = "";
            void readImages(list);
          }}
        />
        <Button variant="primary" onClick={() => void finish()}>
          Ya no hay más, ver vista previa
        </Button>
      </div>
    </section>
  );
}
