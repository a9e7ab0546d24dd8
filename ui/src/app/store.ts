import type { AppController } from './controller';
import { asList } from '../transport/types';

/** State of one feature; a change re-renders the page through the application. */
export class Store<T extends object> {
  state: T;

  constructor(
    protected readonly app: AppController,
    initial: T,
  ) {
    this.state = initial;
  }

  set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    this.app.notify();
  }

  /** Loads a list into a field (an empty list on failure) and answers the call's error text. */
  protected async loadList<K extends keyof T>(
    field: K,
    method: 'grants' | 'mcp.list' | 'schedules' | 'memories' | 'devices',
    keep: (x: unknown) => boolean,
  ): Promise<string> {
    const r = await this.app.call(method);
    this.set({ [field]: r.ok ? asList(r.value, keep as (x: unknown) => x is unknown) : [] } as unknown as Partial<T>);
    return r.ok ? '' : r.error;
  }
}
