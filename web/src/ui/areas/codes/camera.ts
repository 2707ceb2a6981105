// The add page's camera: permission first, the rear camera, a frame every 200 ms scaled to 640 px,
// stopped while the page is hidden and restarted when it shows again.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

import { CAMERA_LIMIT, decodeScaled } from "./scan";

export type CameraState = "checking" | "prompt" | "starting" | "live" | "idle" | "denied" | "unavailable";

export const SCAN_INTERVAL_MS = 200;

export interface QrCamera {
  state: CameraState;
  start: () => Promise<void>;
  stop: () => void;
  torch: { supported: boolean; on: boolean };
  toggleTorch: () => Promise<void>;
}

type TorchCapabilities = MediaTrackCapabilities & { torch?: boolean };

export function useQrCamera(video: RefObject<HTMLVideoElement | null>, onResult: (text: string) => void, paused: boolean): QrCamera {
  const [state, setState] = useState<CameraState>("checking");
  const [torch, setTorch] = useState({ supported: false, on: false });
  const stream = useRef<MediaStream | null>(null);
  const result = useRef(onResult);
  result.current = onResult;
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const wanted = useRef(false);
  const run = useRef(0);

  const stopTracks = useCallback(() => {
    run.current++;
    for (const t of stream.current?.getTracks() ?? []) t.stop();
    stream.current = null;
    if (video.current) video.current.srcObject = null;
  }, [video]);

  const open = useCallback(async () => {
    const media = globalThis.navigator?.mediaDevices;
    if (!media?.getUserMedia) {
      setState("unavailable");
      return;
    }
    const mine = ++run.current;
    setState("starting");
    try {
      const s = await media.getUserMedia({ video: { facingMode: { ideal: "environment" } }, audio: false });
      if (mine !== run.current) {
        for (const t of s.getTracks()) t.stop();
        return;
      }
      stream.current = s;
      const track = s.getVideoTracks()[0];
      const caps = (track?.getCapabilities?.() ?? {}) as TorchCapabilities;
      setTorch({ supported: caps.torch === true, on: false });
      const v = video.current;
      if (v) {
        v.srcObject = s;
        await v.play().catch(() => undefined);
      }
      setState("live");
    } catch (e) {
      if (mine !== run.current) return;
      const name = (e as { name?: string } | null)?.name;
      setState(name === "NotAllowedError" || name === "SecurityError" ? "denied" : "unavailable");
    }
  }, [video]);

  const start = useCallback(async () => {
    wanted.current = true;
    await open();
  }, [open]);

  const stop = useCallback(() => {
    wanted.current = false;
    stopTracks();
    setState("idle");
  }, [stopTracks]);

  // Asks first whether the camera is already allowed.
  useEffect(() => {
    let live = true;
    (async () => {
      if (!globalThis.navigator?.mediaDevices?.getUserMedia) {
        setState("unavailable");
        return;
      }
      let permission: string | null = null;
      try {
        permission = (await navigator.permissions?.query({ name: "camera" as PermissionName }))?.state ?? null;
      } catch {
        permission = null;
      }
      if (!live) return;
      if (permission === "granted") await start();
      else setState(permission === "denied" ? "denied" : "prompt");
    })();
    return () => {
      live = false;
      wanted.current = false;
      stopTracks();
    };
  }, [start, stopTracks]);

  // Hidden page: no camera; shown again: the camera again.
  useEffect(() => {
    const onVisibility = () => {
      if (document.hidden) {
        if (stream.current) {
          stopTracks();
          setState("idle");
        }
      } else if (wanted.current && !stream.current) void open();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, [open, stopTracks]);

  useEffect(() => {
    if (state !== "live") return undefined;
    const canvas = document.createElement("canvas");
    const timer = setInterval(() => {
      const v = video.current;
      if (pausedRef.current || !v || v.readyState < v.HAVE_CURRENT_DATA || v.videoWidth === 0) return;
      const text = decodeScaled(v, v.videoWidth, v.videoHeight, CAMERA_LIMIT, "attemptBoth", canvas);
      if (text) result.current(text);
    }, SCAN_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      canvas.width = 0;
    };
  }, [state, video]);

  const toggleTorch = useCallback(async () => {
    const track = stream.current?.getVideoTracks()[0];
    if (!track) return;
    const on = !torch.on;
    try {
      await track.applyConstraints({ advanced: [{ torch: on } as MediaTrackConstraintSet] });
      setTorch({ supported: true, on });
    } catch {
      setTorch({ supported: false, on: false });
    }
  }, [torch.on]);

  return { state, start, stop, torch, toggleTorch };
}
