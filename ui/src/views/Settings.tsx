import { useApp } from '../app/context';
import { cutLabel, tooltipText } from '../logic/labels';
import { LANGS, type Lang } from '../i18n/texts';

const LANG_NAMES: Record<Lang, string> = { pt: 'Português', en: 'English', es: 'Español' };
const LANG_ORDER: Lang[] = ['pt', 'en', 'es'];

export function SettingsView() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const remote = app.remote;
  const connected = Boolean(s.status?.model?.connected);
  const model = s.status?.model?.name ?? '';
  return (
    <section class="page narrow settings-page">
      <h1 class="page-title">{t('settings')}</h1>
      <div class="card facts-card">
        <dl class="setting-list">
          <div>
            <dt>{t('model')}</dt>
            <dd title={s.status?.model?.name ? tooltipText(s.status.model.name) : undefined}>{cutLabel(s.status?.model?.name || '—')}</dd>
          </div>
          <div>
            <dt>{t('deviceKey')}</dt>
            <dd class="mono">{s.status?.device_key || '—'}</dd>
          </div>
          <div>
            <dt>{t('dataFolder')}</dt>
            <dd class="mono">{s.status?.home || '—'}</dd>
          </div>
          <div>
            <dt>{t('sandbox')}</dt>
            <dd>{s.status?.sandbox === true ? t('commandsConfined') : t('commandsAsk')}</dd>
          </div>
        </dl>
        {!remote && connected ? (
          <p class="ok-line" title={tooltipText(model)}>
            <span aria-hidden="true">✓ </span>
            {t('connected')}: {cutLabel(model)}
          </p>
        ) : null}
        {!remote ? (
          <button type="button" onClick={() => app.set({ welcome: true })}>
            {connected ? t('changeModel') : t('step1')}
          </button>
        ) : null}
      </div>
      {!remote ? <VoiceCard /> : null}
      <details class="card shortcuts">
        <summary>{t('keyboardShortcuts')}</summary>
        <dl class="setting-list">
          <div>
            <dt>{t('send')}</dt>
            <dd>
              <kbd>Ctrl</kbd> / <kbd>⌘</kbd> + <kbd>Enter</kbd>
            </dd>
          </div>
          {!remote ? (
            <div>
              <dt>{t('newSession')}</dt>
              <dd>
                <kbd>Alt</kbd> + <kbd>Shift</kbd> + <kbd>N</kbd>
              </dd>
            </div>
          ) : null}
          <div>
            <dt>{t('goApproval')}</dt>
            <dd>
              <kbd>Alt</kbd> + <kbd>Shift</kbd> + <kbd>A</kbd>
            </dd>
          </div>
        </dl>
      </details>
      <div class="card" role="group" aria-labelledby="language-title">
        <h2 id="language-title" class="section-title">
          {t('language')}
        </h2>
        <div class="button-row">
          {LANG_ORDER.filter((l) => LANGS.includes(l)).map((l) => (
            <button
              key={l}
              type="button"
              lang={l}
              class={s.language === l ? 'primary' : ''}
              aria-pressed={s.language === l ? 'true' : 'false'}
              onClick={() => app.setLanguage(l)}
            >
              {LANG_NAMES[l]}
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}

function VoiceCard() {
  const { app } = useApp();
  const { t } = app;
  const held = app.state.voiceStatus;
  const store = app.settings;
  const f = store.state;
  const needsKey = held?.enabled === true && held.stt?.ready === false;
  const value = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form
      class="card stack-form voice-card"
      aria-labelledby="voice-title"
      onSubmit={(e) => {
        e.preventDefault();
        void store.saveVoice();
      }}
    >
      <h2 id="voice-title" class="section-title">
        {t('voiceTitle')}
      </h2>
      <label class="check">
        <input
          type="checkbox"
          checked={f.enabled}
          aria-describedby="voice-notes"
          onChange={(e) => store.edit({ enabled: (e.target as HTMLInputElement).checked })}
        />
        {t('voiceEnable')}
      </label>
      <label for="voice-address">{t('voiceAddress')}</label>
      <input
        id="voice-address"
        class="wide"
        type="url"
        value={f.address}
        placeholder="https://api.openai.com/v1"
        autocapitalize="off"
        spellcheck={false}
        onInput={(e) => store.edit({ address: value(e) })}
      />
      <div class="pair-fields">
        <div>
          <label for="voice-model">{t('voiceModel')}</label>
          <input id="voice-model" type="text" value={f.model} placeholder="whisper-1" onInput={(e) => store.edit({ model: value(e) })} />
        </div>
        <div>
          <label for="voice-language">{t('voiceLanguage')}</label>
          <input id="voice-language" type="text" value={f.language} placeholder="pt" maxLength={5} onInput={(e) => store.edit({ language: value(e) })} />
        </div>
      </div>
      <label for="voice-key">{t('voiceKey')}</label>
      <input
        id="voice-key"
        class="wide"
        type="password"
        value={f.key}
        autocomplete="off"
        aria-describedby={needsKey ? 'voice-needs-key' : undefined}
        onInput={(e) => store.edit({ key: value(e) })}
      />
      {needsKey ? (
        <p id="voice-needs-key" class="warn-text">
          {t('voiceNeedsKey')}
        </p>
      ) : null}
      <div id="voice-notes" class="hint">
        <p>{held?.stt?.local ? t('voiceLocalNote') : t('voiceCloudNote')}</p>
        <p>{t('voiceNeverApproves')}</p>
      </div>
      <div class="button-row">
        <button type="submit" class="primary" disabled={f.save === 'saving'}>
          {t('save')}
        </button>
        <span role="status">{f.save === 'saving' ? t('voiceSaving') : f.save === 'saved' ? t('voiceSaved') : ''}</span>
      </div>
      {f.save === 'error' && f.saveError ? (
        <p class="error-line" role="alert">
          {f.saveError}
        </p>
      ) : null}
    </form>
  );
}
