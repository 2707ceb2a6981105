// A button that picks one image file.
import { useRef } from "react";

import { Button } from "../../kit";

export function ImageFileButton(props: { label: string; accept: string; reading: boolean; onFile: (file: File) => void }) {
  const file = useRef<HTMLInputElement>(null);
  return (
    <>
      <Button variant="secondary" icon="upload" loading={props.reading} loadingLabel="Leyendo la imagen…" onClick={() => file.current?.click()}>
        {props.label}
      </Button>
      <input
        ref={file}
        type="file"
        accept={props.accept}
        hidden
        aria-label="Elegir imagen"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) props.onFile(f);
        }}
      />
    </>
  );
}
