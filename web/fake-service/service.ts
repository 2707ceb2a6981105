import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { ServiceCore, type ServiceOptions } from "./core";
import { ROUTES } from "./routes/index";
import { attachRealtime } from "./routes/realtime";

export type { ScriptedFailure, ServiceOptions } from "./core";

/** The local account service: the core with every route file registered. */
export class Service extends ServiceCore {
  constructor(options: ServiceOptions = {}) {
    super(options);
    for (const register of ROUTES) register(this);
  }
}

export interface RunningService {
  service: Service;
  server: Server;
  url: string;
  port: number;
  close(): Promise<void>;
}

export function startService(options: ServiceOptions = {}): Promise<RunningService> {
  const service = new Service(options);
  const server = createServer((req, res) => {
    service.handle(req, res).catch(() => {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });
  attachRealtime(service, server);
  service.closeIdleConnections = () => server.closeIdleConnections();
  // A test's event loop may stay busy past the default five seconds (an Argon2 run under load);
  // an idle connection closed meanwhile would meet its next request with ECONNRESET.
  server.keepAliveTimeout = 60_000;
  // Loopback only: the development policy reaches nothing else, and neither should this.
  const host = options.host ?? "127.0.0.1";
  const listening = () => new Promise<RunningService>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 8787, host, () => {
      const port = (server.address() as AddressInfo).port;
      resolve({
        service,
        server,
        port,
        url: `http://${host.includes(":") ? `[${host}]` : host}:${port}`,
        close: () =>
          Promise.all([
            service.objects.close(),
            new Promise<void>((done) => {
              server.closeAllConnections();
              server.close(() => done());
            }),
          ]).then(() => undefined),
      });
    });
  });
  // The object store first, on its own port of the same host, so upload targets name a live origin.
  return service.objects.start(host, options.objectsPort ?? 0).then(() =>
    listening().catch(async (e: unknown) => {
      await service.objects.close();
      throw e;
    }),
  );
}
