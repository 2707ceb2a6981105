// Test helper: a device whose passwords space is set up, with the two outside services pointed at
// the local service's stand-ins.
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import type { SeenRequest } from "../../../fake-service/outside_world";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { device, registerAccount, resetSpace, type Device, type DeviceOptions, type TestAccount } from "../sync/fixture";
import type { PasswordsSpace } from "./space";

export const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
export const CODES_PASSWORD = "correct horse battery staple";

export const OUTSIDE_SWITCHES = {
  "flags.passwords.enabled": true,
  "flags.passwords.breachCheck.enabled": true,
  "flags.maskedEmail.enabled": true,
};

export interface OutsideDevice {
  d: Device;
  space: PasswordsSpace;
  personal: string;
}

export interface OutsideOptions extends DeviceOptions {
  /** The adapter that reaches the outside services; null leaves it out. */
  outsideFetch?: FetchFn | null;
  setup?: boolean;
}

export async function outsideDevice(service: TestService, acct: TestAccount, options: OutsideOptions = {}): Promise<OutsideDevice> {
  const { outsideFetch, setup = true, ...rest } = options;
  const reach: FetchFn = outsideFetch ?? ((input, init) => fetch(input, init));
  const d = await device(service, acct, {
    config: OUTSIDE_SWITCHES,
    session: { idleTimeoutMs: 0 },
    services: { pwnedBase: service.url, fastmailBase: service.url },
    passwords: outsideFetch === null ? {} : { pwnedFetch: reach, fastmailFetch: reach },
    ...rest,
  });
  const space = d.client.passwords as PasswordsSpace;
  if (setup) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
  else await space.unlockWithPassword(SPACE_PASSWORD);
  await space.whenSynced();
  return { d, space, personal: space.personalVaultId() };
}

export interface OutsideSuite {
  readonly service: TestService;
  readonly acct: TestAccount;
  /** A device with its space set up; disposed, and the space reset, after the test. */
  open(options?: OutsideOptions): Promise<OutsideDevice>;
  /** A device of the account without a passwords space, disposed after the test. */
  device(options?: DeviceOptions): Promise<Device>;
  /** Tells the stand-ins how to answer (modes, breached hashes, tokens). */
  outside(body: Record<string, unknown>): Promise<void>;
  /** What the stand-ins received since the last `forget`. */
  seen(): Promise<{ rangeRequests: SeenRequest[]; fastmailRequests: SeenRequest[]; fastmailCreated: Record<string, string | null> }>;
}

/** The hooks of a test file over one local service and account; the stand-ins answer honestly before each test. */
export function outsideSuite(): OutsideSuite {
  let service: TestService;
  let acct: TestAccount;
  const devices: Device[] = [];
  beforeAll(async () => {
    service = await startTestService();
    acct = await registerAccount(service);
  }, 60_000);
  afterAll(async () => {
    await service?.close();
  });
  beforeEach(async () => {
    await service.control("POST", "/__control/outside", { rangeMode: "honest", fastmailMode: "honest", forget: true });
  });
  afterEach(async () => {
    for (const d of devices.splice(0)) d.client.dispose();
    await resetSpace(service, acct);
  });
  return {
    get service() {
      return service;
    },
    get acct() {
      return acct;
    },
    async open(options = {}) {
      const o = await outsideDevice(service, acct, options);
      devices.push(o.d);
      return o;
    },
    async device(options = {}) {
      const d = await device(service, acct, options);
      devices.push(d);
      return d;
    },
    async outside(body) {
      await service.control("POST", "/__control/outside", body);
    },
    seen: () => service.control("GET", "/__control/outside"),
  };
}
