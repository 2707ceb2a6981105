// The policy requires a trusted-types policy named "default" before anything renders. It lets
// through HTML text without markup, same-origin script URLs (code-split chunks) and this origin's
// blob: URLs, and refuses scripts built from strings, so no injected markup can run.

interface TrustedTypePolicyFactoryLike {
  createPolicy(
    name: string,
    rules: {
      createHTML?: (input: string) => string;
      createScript?: (input: string) => string;
      createScriptURL?: (input: string) => string;
    },
  ): unknown;
  getPolicyNames?(): string[];
  defaultPolicy?: unknown;
}

export function installDefaultTrustedTypesPolicy(target: typeof globalThis = globalThis): boolean {
  const factory = (target as { trustedTypes?: TrustedTypePolicyFactoryLike }).trustedTypes;
  if (!factory) return false;
  if (factory.defaultPolicy || factory.getPolicyNames?.().includes("default")) return false;
  const origin = target.location.origin;
  try {
    factory.createPolicy("default", {
      createHTML: (input) => {
        if (input.includes("<") || input.includes(">")) throw new TypeError("markup from strings is not allowed");
        return input;
      },
      createScript: () => {
        throw new TypeError("scripts from strings are not allowed");
      },
      createScriptURL: (input) => {
        if (input.startsWith(`blob:${origin}`)) return input;
        const url = new URL(input, target.location.href);
        if (url.origin !== origin) throw new TypeError("script from another origin");
        return url.href;
      },
    });
  } catch {
    return false;
  }
  return true;
}
