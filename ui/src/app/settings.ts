import type { TextKey } from '../i18n/texts';
import { namedByLabel } from '../logic/settings';
import type { ParamsOf } from '../transport/methods';
import { isObject, type VoiceStatus } from '../transport/types';
import type { Ask } from './calls';
import { Store } from './store';

export interface SettingsDeps {
  ask: Ask;
  voice: () => VoiceStatus | null;
  setVoice: (voice: VoiceStatus) => void;
  t: (key: TextKey) => string;
}

/** The fields filled from the core's voice settings. */
interface VoiceFields {
  enabled: boolean;
  address: string;
  model: string;
  language: string;
}

interface VoiceForm extends VoiceFields {
  key: string;
  save: 'idle' | 'saving' | 'saved' | 'error';
  saveError: string;
  /** What the fields were last filled with: a field that differs from it is the user's change. */
  loaded: VoiceFields;
}

const TEXT_FIELDS = ['address', 'model', 'language'] as const;

/** The voice settings' keys as `voice.configure` takes them, and the labels the card shows for them. */
const PARAMS = { address: 'stt_base_url', model: 'stt_model', language: 'language' } as const;
const LABELS: Record<string, TextKey> = { stt_base_url: 'voiceAddress', stt_model: 'voiceModel', language: 'voiceLanguage', stt_key: 'voiceKey' };

function fieldsOf(v: VoiceStatus | null): VoiceFields {
  return { enabled: v?.enabled === true, address: v?.stt?.base_url ?? '', model: v?.stt?.model ?? '', language: v?.language ?? '' };
}

export class SettingsStore extends Store<VoiceForm> {
  /** Counts the visits, so that a late answer to an earlier one fills nothing. */
  private visit = 0;
  /** The form was left for an approval: the next visit keeps what was typed. */
  private keep = false;

  constructor(private readonly deps: SettingsDeps) {
    const empty = fieldsOf(null);
    super({ ...empty, key: '', save: 'idle', saveError: '', loaded: empty });
  }

  /** Whether the user changed the field since it was filled. */
  private changed(field: keyof VoiceFields): boolean {
    const f = this.state;
    return field === 'enabled' ? f.enabled !== f.loaded.enabled : f[field].trim() !== f.loaded[field];
  }

  /** The fields take `v`, but those that `keep` names keep what the user typed. */
  private fillFrom(v: VoiceStatus | null, keep: (field: keyof VoiceFields) => boolean): void {
    const fresh = fieldsOf(v);
    this.set({
      enabled: keep('enabled') ? this.state.enabled : fresh.enabled,
      address: keep('address') ? this.state.address : fresh.address,
      model: keep('model') ? this.state.model : fresh.model,
      language: keep('language') ? this.state.language : fresh.language,
      loaded: fresh,
    });
  }

  /**
   * Each visit starts afresh: the form shows the voice settings held, then what the core holds
   * now (another window or a hand edit may have changed them); a refusal of an earlier visit goes.
   */
  async open(): Promise<void> {
    const visit = ++this.visit;
    const keep = this.keep;
    this.keep = false;
    if (keep) this.fillFrom(this.deps.voice(), (field) => this.changed(field));
    else {
      this.fillFrom(this.deps.voice(), () => false);
      this.set({ key: '', save: 'idle', saveError: '' });
    }
    const r = await this.deps.ask('voice.status');
    if (visit !== this.visit || !r.ok || !isObject(r.value)) return;
    this.deps.setVoice(r.value as VoiceStatus);
    this.fillFrom(r.value as VoiceStatus, (field) => this.changed(field));
  }

  /** The view was taken away by an approval, not left by the user: the next visit keeps the fields. */
  keepTyped(): void {
    this.keep = true;
  }

  /**
   * The settings files read again (the held voice status read afresh): a refusal they caused is
   * over, and the fields the user has not changed show what the files hold now.
   */
  settingsMended(): void {
    if (this.state.save === 'error') this.set({ save: 'idle', saveError: '' });
    this.fillFrom(this.deps.voice(), (field) => this.changed(field));
  }

  edit(patch: Partial<Pick<VoiceForm, 'enabled' | 'address' | 'model' | 'language' | 'key'>>): void {
    this.set({ ...patch, save: 'idle', saveError: '' });
  }

  async saveVoice(): Promise<void> {
    if (this.state.save === 'saving') return;
    // The form as sent: the state itself reads through to what is typed later.
    const f = { ...this.state };
    this.set({ save: 'saving', saveError: '' });
    // Only what the user changed: the core keeps every setting not sent, so a change made
    // elsewhere since the form was filled stands.
    const params: ParamsOf<'voice.configure'> = {};
    if (this.changed('enabled')) params.enabled = f.enabled;
    for (const field of TEXT_FIELDS) if (this.changed(field)) params[PARAMS[field]] = f[field].trim();
    // An empty key field keeps the key stored earlier.
    if (f.key !== '') params.stt_key = f.key;
    const r = await this.deps.ask('voice.configure', params);
    if (r.ok && isObject(r.value)) {
      this.visit++;
      this.deps.setVoice(r.value as VoiceStatus);
      // What the user typed while the answer was out stays, to be saved next.
      const typed = (field: keyof VoiceFields | 'key') => this.state[field] !== f[field];
      const typedSince = typed('key') || typed('enabled') || TEXT_FIELDS.some(typed);
      this.fillFrom(r.value as VoiceStatus, typed);
      this.set({ key: typed('key') ? this.state.key : '', save: typedSince ? 'idle' : 'saved' });
      return;
    }
    // The text shows in the voice card only; what was typed stays, the key too, to be sent again.
    this.set({ save: 'error', saveError: r.ok ? '' : namedByLabel(r.error, LABELS, this.deps.t) });
  }
}
