import type { AppController } from './controller';
import { Store } from './store';
import { asUsage, asVerify, type Usage, type VerifyResult } from '../transport/types';

interface RecordFields {
  verifyResult: VerifyResult | null;
  verifying: boolean;
  usage: Usage | null;
}

/** The Record view: the verification of the whole chain and the session's use. */
export class RecordStore extends Store<RecordFields> {
  constructor(app: AppController) {
    super(app, { verifyResult: null, verifying: false, usage: null });
  }

  /** The visit's loads; `note` keeps the first error as the view error. */
  async load(note: (error: string) => void): Promise<void> {
    const verify = await this.app.call('verify');
    note(verify.ok ? '' : verify.error);
    this.set({ verifyResult: verify.ok ? asVerify(verify.value) : null });
    const session = this.app.state.currentSession;
    let usage: Usage | null = null;
    if (session && !this.app.remote) {
      const r = await this.app.call('usage', { session });
      note(r.ok ? '' : r.error);
      usage = r.ok ? asUsage(r.value) : null;
    }
    this.set({ usage });
    note(await this.app.reloadBudget());
  }

  /** Verifies on request; a broken chain is a result, not an error. */
  async verify(): Promise<void> {
    if (this.state.verifying) return;
    this.set({ verifying: true });
    this.app.set({ viewError: '' });
    const r = await this.app.call('verify');
    this.set({ verifyResult: r.ok ? asVerify(r.value) : null, verifying: false });
    this.app.set({ viewError: r.ok ? '' : r.error });
  }
}
