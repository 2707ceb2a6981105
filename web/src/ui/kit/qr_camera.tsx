import type jsQRType from "jsqr";
import { useEffect, useRef, useState } from "react";

import { NoticeBox } from "./notices";

export interface QrCameraScannerProps {
  /** Called once with the first text read; mount the scanner again to read another. */
  onResult: (text: string) => void;
  label?: string;
}

/** The rear camera, read frame by frame until a QR code is found. */
export function QrCameraScanner(props: QrCameraScannerProps) {
  const video = useRef<HTMLVideoElement>(null);
  const onResult = useRef(props.onResult);
  onResult.current = props.onResult;
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let stream: MediaStream | null = null;
    let frame = 0;
    let done = false;
    // The decoder loads with the camera: it is not part of every window's first screen.
    let jsQR: typeof jsQRType | null = null;
    const canvas = document.createElement("canvas");
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const stop = () => {
      done = true;
      cancelAnimationFrame(frame);
      for (const track of stream?.getTracks() ?? []) track.stop();
      stream = null;
    };
    const scan = () => {
      if (done) return;
      const v = video.current;
      if (v && context && jsQR && v.readyState >= v.HAVE_CURRENT_DATA && v.videoWidth > 0) {
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        context.drawImage(v, 0, 0);
        const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
        const found = jsQR(pixels.data, pixels.width, pixels.height, { inversionAttempts: "dontInvert" });
        if (found) {
          stop();
          onResult.current(found.data);
          return;
        }
      }
      frame = requestAnimationFrame(scan);
    };
    (async () => {
      try {
        if (!navigator.mediaDevices?.getUserMedia) throw new Error("no camera");
        jsQR = (await import("jsqr")).default;
        if (done) return;
        stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" }, audio: false });
        if (done) {
          stop();
          return;
        }
        const v = video.current!;
        v.srcObject = stream;
        await v.play().catch(() => undefined);
        frame = requestAnimationFrame(scan);
      } catch {
        if (!done) setFailed(true);
      }
    })();
    return stop;
  }, []);

  if (failed) {
    return (
      <NoticeBox tone="warning" title="Cámara no disponible">
        No pudimos abrir la cámara. Revisa el permiso del navegador o compara el número.
      </NoticeBox>
    );
  }
  return <video ref={video} className="mv-camera" aria-label={props.label ?? "Cámara para escanear el QR"} muted playsInline />;
}
