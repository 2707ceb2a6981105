// A device as the approvals show it: its line icon, its label and its type.
import { Icon } from "../kit";
import { deviceType } from "./approval_texts";

export function DeviceLine(props: { label: string; type: string | null | undefined; note?: string }) {
  const kind = deviceType(props.type);
  return (
    <div className="mv-approval__device">
      <span className="mv-approval__icon" aria-hidden="true">
        <Icon name={kind.icon} size={22} />
      </span>
      <span className="mv-approval__who">
        <strong>{props.label}</strong>
        <span className="mv-muted">{props.note ? `${kind.label} · ${props.note}` : kind.label}</span>
      </span>
    </div>
  );
}
