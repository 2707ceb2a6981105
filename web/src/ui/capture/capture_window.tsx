// The capture window's page: drag a rectangle over the frozen screen; the native side grabs and
// reads it and keeps the text, so this page only ever sees a preview.
import "./capture.css";

import { useEffect, useRef, useState, type PointerEvent } from "react";

import { capture } from "../../desktop/commands";
import { CAPTURE_TEXTS, bigEnough, captureErrorText, capturePreviewText, normalizeRect, pillPosition, type CapturePreview, type Point, type Rect } from "./capture_texts";

type State =
  | { kind: "idle" }
  | { kind: "dragging"; start: Point; rect: Rect }
  | { kind: "reading"; rect: Rect }
  | { kind: "found"; rect: Rect; preview: CapturePreview }
  | { kind: "error"; rect: Rect; message: string };

export function CaptureWindow() {
  const [state, setState] = useState<State>({ kind: "idle" });
  const live = useRef(state);
  live.current = state;

  useEffect(() => {
    const root = document.documentElement;
    root.classList.add("dk-transparent");
    return () => root.classList.remove("dk-transparent");
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        void capture.cancel().catch(() => undefined);
      } else if (e.key === "Enter") {
        e.preventDefault();
        const s = live.current;
        if (s.kind === "found" && s.preview.kind === "otpauth") void capture.confirm().catch(() => undefined);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || live.current.kind === "reading") return;
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      /* the drag still works inside the window */
    }
    const start = { x: e.clientX, y: e.clientY };
    setState({ kind: "dragging", start, rect: { ...start, width: 0, height: 0 } });
  };

  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const s = live.current;
    if (s.kind !== "dragging") return;
    setState({ ...s, rect: normalizeRect(s.start, { x: e.clientX, y: e.clientY }) });
  };

  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    const s = live.current;
    if (s.kind !== "dragging") return;
    const rect = normalizeRect(s.start, { x: e.clientX, y: e.clientY });
    if (!bigEnough(rect)) {
      setState({ kind: "idle" });
      return;
    }
    setState({ kind: "reading", rect });
    capture.region(rect).then(
      (preview) => setState({ kind: "found", rect, preview }),
      (error) => setState({ kind: "error", rect, message: captureErrorText(error) }),
    );
  };

  const rect = state.kind === "idle" ? null : state.rect;
  const pillText =
    state.kind === "reading" ? CAPTURE_TEXTS.reading : state.kind === "found" ? capturePreviewText(state.preview) : state.kind === "error" ? state.message : null;
  const pill = rect ? pillPosition(rect) : null;

  return (
    <div
      className="mv-root dk-capture"
      role="application"
      aria-label={CAPTURE_TEXTS.name}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={() => live.current.kind === "dragging" && setState({ kind: "idle" })}
    >
      {rect ? (
        <>
          <div
            className="dk-capture__region"
            role="img"
            aria-label={CAPTURE_TEXTS.region}
            style={{ left: rect.x, top: rect.y, width: rect.width, height: rect.height }}
          />
          {pillText && pill ? (
            <div className="dk-capture__pill" role="status" style={{ left: pill.x, top: pill.y }}>
              {pillText}
            </div>
          ) : null}
        </>
      ) : (
        <div className="dk-capture__pill dk-capture__help" role="status">
          {CAPTURE_TEXTS.help}
        </div>
      )}
    </div>
  );
}
