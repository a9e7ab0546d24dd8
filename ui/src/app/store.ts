/** State of one feature: its fields, changed only through `set`. */
export class Store<T extends object> {
  private current: T;
  private readonly listeners = new Set<() => void>();

  constructor(initial: T) {
    this.current = initial;
  }

  get state(): Readonly<T> {
    return this.current;
  }

  set(patch: Partial<T>): void {
    this.current = { ...this.current, ...patch };
    for (const fn of this.listeners) fn();
  }

  /** A field's value, read outside the page's rendering. */
  peek<K extends keyof T>(key: K): T[K] {
    return this.current[key];
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }
}
