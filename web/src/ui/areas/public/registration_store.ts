// The registration in progress, shared by the registration steps; clearing it wipes the flow's keys.
import { useSyncExternalStore } from "react";

import type { RegistrationFlow } from "../../../sdk/account/registration";

export interface RecoveryChoice {
  kit: boolean;
  contacts: boolean;
}

export interface RegistrationState {
  email: string;
  flow: RegistrationFlow | null;
  finished: boolean;
  /** The Secret Key choice of the password step; null until asked. */
  secretKey: boolean | null;
  recovery: RecoveryChoice | null;
}

const EMPTY: RegistrationState = { email: "", flow: null, finished: false, secretKey: null, recovery: null };

let state: RegistrationState = EMPTY;
const listeners = new Set<() => void>();

function publish(next: RegistrationState): void {
  state = next;
  for (const l of listeners) l();
}

export const registration = {
  get: (): RegistrationState => state,
  update(patch: Partial<RegistrationState>): void {
    if (patch.flow !== undefined && state.flow && patch.flow !== state.flow) state.flow.dispose();
    publish({ ...state, ...patch });
  },
  clear(): void {
    state.flow?.dispose();
    publish(EMPTY);
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

export function useRegistration(): RegistrationState {
  return useSyncExternalStore(registration.subscribe, registration.get);
}
