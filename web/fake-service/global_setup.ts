// For a test runner's global set-up: the service on the loopback name, at the port the
// "local" profile points to (or MORVALEN_SERVICE_PORT), stopped again at the end.
import { startService } from "./service";

export default async function setup(): Promise<() => Promise<void>> {
  const running = await startService({ host: "localhost", port: Number(process.env.MORVALEN_SERVICE_PORT ?? 8787) });
  process.env.MORVALEN_SERVICE_URL = `http://localhost:${running.port}`;
  return () => running.close();
}
