/** At most one run at a time; callers during a run share its result. */
export class SingleFlight<T> {
  private running: Promise<T> | null = null;

  run(task: () => Promise<T>): Promise<T> {
    if (this.running) return this.running;
    const p = (async () => {
      try {
        return await task();
      } finally {
        this.running = null;
      }
    })();
    this.running = p;
    return p;
  }

  get busy(): boolean {
    return this.running !== null;
  }
}

/**
 * A trailing flight per key: one pull per vault at a time, and a pull asked for during one (a
 * change announced while it was reading) runs once more after it.
 */
export class KeyedFlight<T> {
  private readonly flights = new Map<string, TrailingFlight<T>>();

  run(key: string, task: () => Promise<T>): Promise<T> {
    let flight = this.flights.get(key);
    if (!flight) {
      flight = new TrailingFlight<T>();
      this.flights.set(key, flight);
    }
    return flight.run(task);
  }
}

/**
 * At most one run at a time, and a call made during a run gets one more run after it, shared by
 * every such call: what changed while a run was reading is never left unseen.
 */
export class TrailingFlight<T> {
  private running: Promise<T> | null = null;
  private next: Promise<T> | null = null;

  run(task: () => Promise<T>): Promise<T> {
    if (this.next) return this.next;
    if (!this.running) return this.start(task);
    this.next = this.running.then(
      () => this.startNext(task),
      () => this.startNext(task),
    );
    return this.next;
  }

  private startNext(task: () => Promise<T>): Promise<T> {
    this.next = null;
    return this.start(task);
  }

  private start(task: () => Promise<T>): Promise<T> {
    const p: Promise<T> = task().finally(() => {
      if (this.running === p) this.running = null;
    });
    this.running = p;
    return p;
  }
}

/** Runs tasks one after another; a task's failure is its caller's and does not stop the next. */
export class AsyncLock {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const p = this.tail.then(task);
    this.tail = p.catch(() => undefined);
    return p;
  }
}
