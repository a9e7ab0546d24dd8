import { batch, signal, type Signal } from '@preact/signals';

/**
 * State of one feature, one signal per field: a component re-renders only when a field
 * it read during its last render changes.
 */
export class Store<T extends object> {
  readonly state: Readonly<T>;
  private readonly cells: { [K in keyof T]: Signal<T[K]> };

  constructor(initial: T) {
    const cells = {} as { [K in keyof T]: Signal<T[K]> };
    const state = {} as T;
    for (const key of Object.keys(initial) as (keyof T)[]) {
      cells[key] = signal(initial[key]);
      Object.defineProperty(state, key, { get: () => cells[key].value, enumerable: true });
    }
    this.cells = cells;
    this.state = state;
  }

  set(patch: Partial<T>): void {
    batch(() => {
      for (const key of Object.keys(patch) as (keyof T)[]) {
        const cell = this.cells[key];
        if (cell) cell.value = patch[key] as T[keyof T];
      }
    });
  }

  /** A field's value without making the reader depend on it (for work outside rendering). */
  peek<K extends keyof T>(key: K): T[K] {
    return this.cells[key].peek();
  }
}
