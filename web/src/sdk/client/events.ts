export type Listener<T = unknown> = (payload: T) => void;

/** The client's bus: listeners run in order of registration and their failures stay their own. */
export class EventEmitter {
  private readonly listeners = new Map<string, Listener[]>();

  on<T = unknown>(name: string, listener: Listener<T>): () => void {
    const list = this.listeners.get(name) ?? [];
    list.push(listener as Listener);
    this.listeners.set(name, list);
    return () => {
      const current = this.listeners.get(name);
      if (!current) return;
      const i = current.indexOf(listener as Listener);
      if (i >= 0) current.splice(i, 1);
    };
  }

  emit(name: string, payload?: unknown): void {
    for (const listener of [...(this.listeners.get(name) ?? [])]) {
      try {
        const r = listener(payload) as unknown;
        if (r instanceof Promise) r.catch(() => undefined);
      } catch {
        /* ignored */
      }
    }
  }
}
