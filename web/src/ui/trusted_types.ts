// The policy requires a trusted-types policy named "default" before anything
// renders. It lets same-origin script URLs through (code-split chunks) and refuses
// HTML and script built from strings, so no injected markup can run.

interface TrustedTypePolicyFactoryLike {
  createPolicy(
    name: string,
    rules: {
      createHTML?: (input: string) => string;
      createScript?: (input: string) => string;
      createScriptURL?: (input: string) => string;
    },
  ): unknown;
}

export function installDefaultTrustedTypesPolicy(target: typeof globalThis = globalThis): boolean {
  const factory = (target as { trustedTypes?: TrustedTypePolicyFactoryLike }).trustedTypes;
  if (!factory) return false;
  factory.createPolicy("default", {
    createHTML: () => {
      throw new TypeError("HTML from strings is not allowed");
    },
    createScript: () => {
      throw new TypeError("scripts from strings are not allowed");
    },
    createScriptURL: (input) => {
      const url = new URL(input, target.location.href);
      if (url.origin !== target.location.origin) throw new TypeError("script from another origin");
      return url.href;
    },
  });
  return true;
}
