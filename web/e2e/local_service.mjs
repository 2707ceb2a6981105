// The local account service on its usual port, for the pages that talk to it.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");

export async function startLocalService(port = 8787) {
  const child = spawn(join(webDir, "node_modules/.bin/tsx"), ["fake-service/server.ts", "--host", "localhost", "--port", String(port)], {
    cwd: webDir,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const url = `http://localhost:${port}`;
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`the local service ended with ${child.exitCode}`);
    const up = await fetch(`${url}/v1/auth/config`).then(
      (r) => r.ok,
      () => false,
    );
    if (up) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      }),
  };
}
