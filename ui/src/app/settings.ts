import type { ParamsOf } from '../transport/methods';
import { isObject, type VoiceStatus } from '../transport/types';
import type { Ask } from './calls';
import { Store } from './store';

export interface SettingsDeps {
  ask: Ask;
  voice: () => VoiceStatus | null;
  setVoice: (voice: VoiceStatus) => void;
}

interface VoiceForm {
  enabled: boolean;
  address: string;
  model: string;
  language: string;
  key: string;
  save: 'idle' | 'saving' | 'saved' | 'error';
  saveError: string;
  /** Edited since the form was last filled. */
  edited: boolean;
}

export class SettingsStore extends Store<VoiceForm> {
  constructor(private readonly deps: SettingsDeps) {
    super({ enabled: false, address: '', model: '', language: '', key: '', save: 'idle', saveError: '', edited: false });
  }

  /** The form shows what the core holds each time the page is opened. */
  fill(): void {
    const v = this.deps.voice();
    this.set({
      enabled: v?.enabled === true,
      address: v?.stt?.base_url ?? '',
      model: v?.stt?.model ?? '',
      language: v?.language ?? '',
      key: '',
      edited: false,
    });
  }

  /**
   * The settings files read again: a refusal they caused is over, and a form nobody has touched
   * shows what they hold now.
   */
  settingsMended(): void {
    if (this.state.save === 'error') this.set({ save: 'idle', saveError: '' });
    if (!this.state.edited) this.fill();
  }

  edit(patch: Partial<Pick<VoiceForm, 'enabled' | 'address' | 'model' | 'language' | 'key'>>): void {
    this.set({ ...patch, save: 'idle', saveError: '', edited: true });
  }

  async saveVoice(): Promise<void> {
    if (this.state.save === 'saving') return;
    const f = this.state;
    this.set({ save: 'saving', saveError: '' });
    const params: ParamsOf<'voice.configure'> = { enabled: f.enabled, stt_base_url: f.address.trim(), stt_model: f.model.trim(), language: f.language.trim() };
    // An empty key field keeps the key stored earlier.
    if (f.key !== '') params.stt_key = f.key;
    const r = await this.deps.ask('voice.configure', params);
    if (r.ok && isObject(r.value)) {
      this.deps.setVoice(r.value as VoiceStatus);
      this.set({ key: '', save: 'saved', edited: false });
      return;
    }
    // The text shows in the voice card only; what was typed stays, the key too, to be sent again.
    this.set({ save: 'error', saveError: r.ok ? '' : r.error });
  }
}
