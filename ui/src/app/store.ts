import type { AppController } from './controller';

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
}
