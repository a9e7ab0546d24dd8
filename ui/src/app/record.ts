import { asUsage, asVerify, type Usage, type VerifyResult } from '../transport/types';
import type { Ask } from './calls';
import { Store } from './store';

interface RecordFields {
  verifyResult: VerifyResult | null;
  verifying: boolean;
  usage: Usage | null;
}

export interface RecordDeps {
  ask: Ask;
  session: () => string | null;
  remote: () => boolean;
  reloadBudget: () => Promise<string>;
}

/** The Record view: the verification of the whole chain and the session's use. */
export class RecordStore extends Store<RecordFields> {
  constructor(private readonly deps: RecordDeps) {
    super({ verifyResult: null, verifying: false, usage: null });
  }

  /** The visit's loads; `note` keeps the first error as the view error. */
  async load(note: (error: string) => void): Promise<void> {
    const verify = await this.deps.ask('verify');
    note(verify.ok ? '' : verify.error);
    this.set({ verifyResult: verify.ok ? asVerify(verify.value) : null });
    const session = this.deps.session();
    let usage: Usage | null = null;
    if (session && !this.deps.remote()) {
      const r = await this.deps.ask('usage', { session });
      note(r.ok ? '' : r.error);
      usage = r.ok ? asUsage(r.value) : null;
    }
    this.set({ usage });
    note(await this.deps.reloadBudget());
  }

  /** Verifies on request; a broken chain is a result, not an error. Answers the error text. */
  async verify(): Promise<string> {
    if (this.state.verifying) return '';
    this.set({ verifying: true });
    const r = await this.deps.ask('verify');
    this.set({ verifyResult: r.ok ? asVerify(r.value) : null, verifying: false });
    return r.ok ? '' : r.error;
  }
}
