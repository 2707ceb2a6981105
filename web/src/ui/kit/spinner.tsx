export function Spinner(props: { size?: number; label?: string }) {
  const size = props.size ?? 16;
  return (
    <span
      className="mv-spinner"
      style={{ width: size, height: size }}
      {...(props.label ? { role: "status", "aria-label": props.label } : { "aria-hidden": true })}
    />
  );
}
