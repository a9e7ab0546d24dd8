import type { AppController } from './controller';
import { Store } from './store';
import { isObject, type VoiceStatus } from '../transport/types';

interface VoiceForm {
  enabled: boolean;
  address: string;
  model: string;
  language: string;
  key: string;
  save: 'idle' | 'saving' | 'saved' | 'error';
  saveError: string;
}

export class SettingsStore extends Store<VoiceForm> {
  constructor(app: AppController) {
    super(app, { enabled: false, address: '', model: '', language: '', key: '', save: 'idle', saveError: '' });
  }

  /** The form shows what the core holds each time the page is opened. */
  fill(): void {
    const v = this.app.state.voiceStatus;
    this.set({
      enabled: v?.enabled === true,
      address: v?.stt?.base_url ?? '',
      model: v?.stt?.model ?? '',
      language: v?.language ?? '',
      key: '',
    });
  }

  edit(patch: Partial<Pick<VoiceForm, 'enabled' | 'address' | 'model' | 'language' | 'key'>>): void {
    this.set({ ...patch, save: 'idle', saveError: '' });
  }

  async saveVoice(): Promise<void> {
    if (this.state.save === 'saving') return;
    const f = this.state;
    this.set({ save: 'saving', saveError: '' });
    const params: Record<string, unknown> = { enabled: f.enabled, stt_base_url: f.address.trim(), stt_model: f.model.trim(), language: f.language.trim() };
    // An empty key field keeps the key stored earlier.
    if (f.key !== '') params.stt_key = f.key;
    const r = await this.app.call('voice.configure', params);
    if (r.ok && isObject(r.value)) {
      this.app.set({ voiceStatus: r.value as VoiceStatus });
      this.set({ key: '', save: 'saved' });
      return;
    }
    // The text shows in the voice card only.
    this.app.set({ lastError: '' });
    this.set({ key: '', save: 'error', saveError: r.ok ? '' : r.error });
  }
}
