import { useLayoutEffect, useRef } from 'preact/hooks';
import { useApp } from '../app/context';
import type { View } from '../app/controller';
import type { TextKey } from '../i18n/texts';
import { LogoMark, LoadingMark, Wordmark } from '../art/Mascot';
import { ApprovalSheet } from './ApprovalSheet';
import { ChatView } from './Chat';
import { DevicesView } from './Devices';
import { MemoryView } from './Memory';
import { NewSessionDialog } from './NewSession';
import { SettingsView } from './Settings';
import { SkillsPage } from './SkillsPage';
import { PermissionsView } from './Permissions';
import { RecordView } from './Record';
import { WelcomeScreen } from './Welcome';

export function LoadingScreen() {
  const { app } = useApp();
  const s = app.state;
  const error = s.startError || s.loadError;
  return (
    <main class="loading-screen">
      <LoadingMark />
      {error ? (
        <p class="error-line" role="alert">
          {error}
        </p>
      ) : (
        <p class="dim" role="status">
          {app.t('loadingView')}
        </p>
      )}
    </main>
  );
}

interface Destination {
  key: TextKey;
  view: View;
  current: boolean;
}

function Rail() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const remote = app.remote;
  const count = s.approvals.length;
  const dest = (key: TextKey, view: View, current = s.view === view): Destination => ({ key, view, current });
  const items: Destination[] = [
    dest('ledger', 'ledger'),
    ...(remote ? [] : [dest('access', 'access'), dest('devices', 'devices')]),
    dest('memory', remote ? 'map' : 'memory', s.view === 'memory' || s.view === 'map'),
    dest('skillsTitle', 'skills'),
    dest('settings', 'settings'),
  ];
  const newSession = Boolean(s.currentSession) && !remote && !s.welcome;
  return (
    <nav class="rail" aria-label="Harvenorquist">
      <div class="brand">
        <LogoMark />
        <Wordmark />
      </div>
      <SettingsNotice />
      <ul class="destinations">
        <li>
          <button type="button" class="dest" aria-current={s.view === 'chat' ? 'page' : undefined} onClick={() => void app.showView('chat')}>
            {t('chat')}
            {count > 0 ? <span class="badge">{app.fmt.number(count)}</span> : null}
          </button>
        </li>
        {newSession ? (
          <li>
            <button type="button" class="dest" aria-haspopup="dialog" aria-keyshortcuts="Alt+Shift+N" onClick={(e) => app.newSessionShortcut(e.currentTarget)}>
              {t('newSession')}
            </button>
          </li>
        ) : null}
        {items.map((d) => (
          <li key={d.key}>
            <button type="button" class="dest" aria-current={d.current ? 'page' : undefined} onClick={() => void app.showView(d.view)}>
              {t(d.key)}
            </button>
          </li>
        ))}
      </ul>
      <p class="mode-pill">
        <span>{t('mode')}</span> <b>{t(app.shownMode as TextKey) ?? app.shownMode}</b>
      </p>
      <DictationNotice />
    </nav>
  );
}

/** A settings file that does not read, named with the core's own words, on every screen. */
function SettingsNotice() {
  const { app } = useApp();
  const error = app.state.status?.settings_error;
  if (typeof error !== 'string' || error === '') return null;
  return (
    <div class="settings-notice" role="alert">
      <p>{app.t('settingsUnreadable')}</p>
      <p class="settings-notice-why">{error}</p>
    </div>
  );
}

function DictationNotice() {
  const { app, dictation } = useApp();
  const { t } = app;
  const s = app.state;
  let text = '';
  if (dictation.state === 'starting') text = t('dictateRequesting');
  else if (dictation.state === 'recording') text = t('dictateRecording');
  else if (dictation.state === 'transcribing') text = t('dictateWorking');
  else if (dictation.feedback && dictation.available && s.view === 'chat' && !s.welcome) text = t(dictation.feedback);
  if (!text) return null;
  const away = dictation.state === 'recording' && (s.view !== 'chat' || Boolean(s.welcome));
  const feedback = dictation.state === 'idle';
  return (
    <div class={`dictation-notice ${dictation.state}`} role="status">
      <span class="dictation-dot" aria-hidden="true" />
      <span>{text}</span>
      {away ? (
        <button type="button" onClick={() => void dictation.toggle()}>
          {t('dictateStop')}
        </button>
      ) : null}
      {feedback ? (
        <button type="button" class="dismiss" aria-label={t('close')} title={t('close')} onClick={() => dictation.dismiss()}>
          <span aria-hidden="true">×</span>
        </button>
      ) : null}
    </div>
  );
}

function MainView() {
  const { app } = useApp();
  const s = app.state;
  if (s.welcome) return <WelcomeScreen />;
  switch (s.view) {
    case 'chat':
      return <ChatView />;
    case 'ledger':
      return <RecordView />;
    case 'access':
      return <PermissionsView />;
    case 'memory':
    case 'map':
      return <MemoryView />;
    case 'devices':
      return <DevicesView />;
    case 'settings':
      return <SettingsView />;
    case 'skills':
      return null;
    default:
      return null;
  }
}

export function Shell() {
  const { app } = useApp();
  const s = app.state;
  const sheetOutside = Boolean(s.welcome) || s.view !== 'chat' || !s.currentSession;
  const sheet = app.sheetApproval !== undefined;
  const sheetShown = sheetOutside && sheet;
  const { t } = app;
  const main = useRef<HTMLElement>(null);
  // The main column is one scroller for every view: a view opens at its top. A new column is
  // there already, and setting it would lay the first screen out before it is drawn.
  const opened = useRef(false);
  useLayoutEffect(() => {
    if (opened.current && main.current) main.current.scrollTop = 0;
    opened.current = true;
  }, [s.view, s.welcome]);
  return (
    <div class={`shell${sheetShown ? ' with-sheet' : ''}${sheet ? ' has-sheet' : ''}`}>
      <a
        class="skip-link"
        href="#main-content"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById('main-content')?.focus();
        }}
      >
        {t('skipContent')}
      </a>
      <Rail />
      <main ref={main} id="main-content" class={`main view-${s.welcome ? 'welcome' : s.view}`} tabIndex={-1}>
        <MainView />
        {s.skillsMounted ? (
          <SkillsPage
            transport={s.transport}
            lang={s.language}
            t={t}
            available={Boolean(s.transport?.documentSkills)}
            visible={s.view === 'skills' && !s.welcome}
          />
        ) : null}
        {sheetShown ? <ApprovalSheet /> : null}
      </main>
      {s.currentSession && !app.remote && !s.welcome ? <NewSessionDialog /> : null}
    </div>
  );
}
