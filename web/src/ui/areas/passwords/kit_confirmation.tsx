// The passwords kit shown once, and the proof it was written down: its last block typed back.
import { useState, type FormEvent } from "react";

import { confirmsKit } from "../../../sdk/recovery/kit";
import { Button, TextField } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { KIT_TEXTS } from "./texts";

export function KitConfirmation(props: { code: string; email: string; onDone: () => void; title?: string }) {
  const [typed, setTyped] = useState("");
  const [wrong, setWrong] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!confirmsKit(props.code, typed)) {
      setWrong(true);
      return;
    }
    props.onDone();
  };
  return (
    <section className="pw-kit" aria-labelledby="pw-kit-title">
      <h2 id="pw-kit-title" className="pw-step__title">
        {props.title ?? KIT_TEXTS.title}
      </h2>
      <p className="pw-step__lead">{KIT_TEXTS.lead}</p>
      <KitPanel code={props.code} email={props.email} variant="passwords" />
      <form className="pw-step__form" onSubmit={submit} noValidate>
        <TextField
          label={KIT_TEXTS.confirm}
          mono
          autoComplete="off"
          spellCheck={false}
          value={typed}
          error={wrong ? KIT_TEXTS.wrong : undefined}
          onChange={(e) => {
            setTyped(e.target.value.toUpperCase());
            setWrong(false);
          }}
        />
        <Button type="submit" variant="primary" size="lg" block disabled={typed.trim() === ""}>
          {KIT_TEXTS.saved}
        </Button>
      </form>
    </section>
  );
}
