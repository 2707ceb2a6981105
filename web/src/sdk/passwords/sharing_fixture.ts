import type { TestService } from "../../../fake-service/testing";
import { person, type Person } from "../orgs/people_fixture";
import { PASSWORD, type DeviceOptions } from "../sync/fixture";
import type { PasswordsSpace } from "./space";

export const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
export const CONFIG = { "flags.passwords.enabled": true };

/** A person whose client has the passwords space switched on, with the integrity alerts it raises. */
export interface Member extends Person {
  space: PasswordsSpace;
  alerts: { kind: string; detail?: string }[];
}

export async function member(service: TestService, options: Pick<DeviceOptions, "fetch"> = {}): Promise<Member> {
  const p = await person(service, { config: CONFIG, session: { idleTimeoutMs: 0 }, ...options });
  const space = p.d.client.passwords as PasswordsSpace;
  const alerts: { kind: string; detail?: string }[] = [];
  space.events.on<{ kind: string; detail?: string }>("integrity.alert", (a) => alerts.push(a));
  return { ...p, space, alerts };
}

/** The member sets up a passwords space of its own (separate password) and waits for the first sync. */
export async function setUp(m: Member): Promise<void> {
  await m.space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
  await m.space.whenSynced();
}
