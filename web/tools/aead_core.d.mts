/** Builds the generated WebAssembly core module unless it is up to date; throws when clang is missing. */
export function ensureAeadCore(): void;
