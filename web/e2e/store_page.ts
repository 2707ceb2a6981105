import { IndexedDbStore } from "../src/sdk/store/indexeddb_store";
import { STORE_CASES } from "../src/sdk/store/store_suite";

interface Outcome {
  name: string;
  ok: boolean;
  error?: string;
}

declare global {
  interface Window {
    __storeResults?: Outcome[];
  }
}

async function main(): Promise<void> {
  const results: Outcome[] = [];
  let n = 0;
  for (const c of STORE_CASES) {
    // A fresh database per case, as the Vitest run gets a fresh factory.
    const name = `store-suite-${n++}`;
    try {
      await c.run(() => IndexedDbStore.open(name));
      results.push({ name: c.name, ok: true });
    } catch (e) {
      results.push({ name: c.name, ok: false, error: e instanceof Error ? `${e.name}: ${e.message}` : String(e) });
    }
  }
  window.__storeResults = results;
}

void main();
