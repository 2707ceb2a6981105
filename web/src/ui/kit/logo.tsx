/** The product's mark: a rounded tile with the vault's "M" stroke. */
export function LogoMark(props: { size?: number; title?: string }) {
  const size = props.size ?? 28;
  return (
    <svg
      className="mv-logo"
      width={size}
      height={size}
      viewBox="0 0 32 32"
      focusable="false"
      {...(props.title ? { role: "img", "aria-label": props.title } : { "aria-hidden": true })}
    >
      <rect width="32" height="32" rx="9" className="mv-logo__tile" />
      <path d="M9 22V11.5l7 6.5 7-6.5V22" fill="none" className="mv-logo__stroke" strokeWidth="2.6" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="16" cy="24.2" r="1.5" className="mv-logo__dot" />
    </svg>
  );
}

/** The application icon: the mark on a larger tile with a soft inner ring. */
export function AppIcon(props: { size?: number }) {
  const size = props.size ?? 64;
  return (
    <svg className="mv-appicon" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <rect width="64" height="64" rx="16" className="mv-logo__tile" />
      <rect x="4" y="4" width="56" height="56" rx="13" fill="none" className="mv-appicon__ring" />
      <path d="M18 44V23l14 13 14-13v21" fill="none" className="mv-logo__stroke" strokeWidth="5" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="32" cy="48.5" r="3" className="mv-logo__dot" />
    </svg>
  );
}
