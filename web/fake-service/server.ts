// Local account service: `npx tsx fake-service/server.ts [--persist FILE] [--port N] [--objects-port N] [--mode local|cognito]`.
// The object store of attachments takes a free port unless given one (the desktop's local profile allows 8788).
import { localConfigKey } from "./platform_config";
import { startService } from "./service";

function arg(name: string): string | undefined {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const mode = arg("--mode") === "cognito" ? "cognito" : "local";
const port = Number(arg("--port") ?? process.env.MORVALEN_SERVICE_PORT ?? 8787);
// Signs with the committed test key that the "local" profile pins.
const objectsPort = Number(arg("--objects-port") ?? process.env.MORVALEN_OBJECTS_PORT ?? 0);
const running = await startService({ host: arg("--host") ?? "localhost", port, objectsPort, persist: arg("--persist"), mode, configKey: localConfigKey() });
console.log(`local account service (${mode}) on http://localhost:${running.port}`);

const stop = () => {
  running.close().then(() => process.exit(0), () => process.exit(1));
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
