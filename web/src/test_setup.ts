// Waits end on the state they wait for: the default second of vi.waitFor and of the testing
// library runs out on a loaded machine before a key derivation, a real client and the local
// service have answered. A wait that is never met still fails, well within the test's time.
import { vi } from "vitest";

const WAIT_MS = 15_000;

const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === "number" ? options : { timeout: WAIT_MS, ...options })) as typeof vi.waitFor;

// Only the page tests have a document; the others need not load the library.
if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/dom");
  configure({ asyncUtilTimeout: WAIT_MS });
}
