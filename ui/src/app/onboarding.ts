import { fill, type TextKey } from '../i18n/texts';
import { namedByLabel } from '../logic/settings';
import type { Transport } from '../transport/methods';
import { asList, isSession, type Session } from '../transport/types';
import type { Ask, RunForm } from './calls';
import type { FormKey } from './frame';
import { Store } from './store';

interface OnboardingFields {
  key: string;
  address: string;
  models: string[];
  model: string;
  /** The failure of the last tour start. */
  tourError: string;
}

export interface OnboardingDeps {
  ask: Ask;
  runForm: RunForm<FormKey>;
  t: (key: TextKey) => string;
  session: () => string | null;
  transport: () => Transport | null;
  /** Replaces the status; a failure clears it. Answers the error text. */
  reloadStatus: () => Promise<string>;
  setSessions: (sessions: Session[]) => void;
  setBusy: () => void;
  openSession: (id: string) => Promise<void>;
  closeNewSession: () => void;
  afterRender: (fn: () => void) => void;
  /** A model was connected here: what the look at start found no longer holds. */
  connected: () => void;
}

/** Connecting a model, the tour and new sessions. */
export class OnboardingStore extends Store<OnboardingFields> {
  constructor(private readonly deps: OnboardingDeps) {
    super({ key: '', address: 'http://127.0.0.1:11434/v1', models: [], model: '', tourError: '' });
  }

  connectKey(): Promise<void> {
    const key = this.state.key;
    return this.deps.runForm('key', async () => {
      const r = await this.deps.ask('model.connect_anthropic', { key });
      if (!r.ok) return namedByLabel(r.error, { key: 'pasteKey' }, this.deps.t);
      this.set({ key: '' });
      this.deps.connected();
      await this.deps.reloadStatus();
    });
  }

  findModels(): Promise<void> {
    const address = this.state.address;
    return this.deps.runForm('local', async () => {
      const r = await this.deps.ask('model.list_local', { base_url: address });
      const names = r.ok && Array.isArray(r.value) ? r.value.filter((x: unknown): x is string => typeof x === 'string') : [];
      if (names.length > 0) {
        this.set({ models: names, model: names[0] });
        return;
      }
      return fill(this.deps.t('nothingAnswered'), { address });
    });
  }

  connectLocal(): Promise<void> {
    const { address, model } = this.state;
    return this.deps.runForm('local', async () => {
      const r = await this.deps.ask('model.connect_local', { base_url: address, model });
      if (!r.ok) return namedByLabel(r.error, { base_url: 'address', model: 'model' }, this.deps.t);
      this.deps.connected();
      await this.deps.reloadStatus();
    });
  }

  /** Sessions after a new one: an empty list on failure. Answers the error text. */
  private async reloadSessions(): Promise<string> {
    const r = await this.deps.ask('sessions');
    this.deps.setSessions(r.ok ? asList(r.value, isSession) : []);
    return r.ok ? '' : r.error;
  }

  async startTour(): Promise<boolean> {
    this.set({ tourError: '' });
    const r = await this.deps.ask('demo.start');
    if (!r.ok) {
      this.set({ tourError: r.error });
      return false;
    }
    if (!isSession(r.value)) return false;
    this.deps.setBusy();
    await this.reloadSessions();
    await this.deps.openSession(r.value.id);
    return true;
  }

  /** Starts a session in the folder; `started` runs once the folder is accepted. */
  newSession(folder: string, started: () => void): Promise<void> {
    return this.deps.runForm('session', async () => {
      const before = this.deps.session();
      const r = await this.deps.ask('session.new', { workspace: folder });
      if (!r.ok) return r.error;
      const s = r.value;
      if (!isSession(s)) return;
      started();
      await this.reloadSessions();
      await this.deps.openSession(s.id);
      if (this.deps.session() !== before) {
        this.deps.closeNewSession();
        this.deps.afterRender(() => document.getElementById('message')?.focus());
      }
    });
  }

  pickFolder(): Promise<string | null> {
    return this.deps.transport()?.pickFolder?.() ?? Promise.resolve(null);
  }
}
