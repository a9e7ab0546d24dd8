import { useState } from 'preact/hooks';
import { useApp } from '../app/context';
import { isSession } from '../transport/types';
import { asList } from '../transport/types';
import { FieldError } from './FieldError';
import { Modal } from './Modal';

export async function startTour(app: ReturnType<typeof useApp>['app']): Promise<void> {
  const s = await app.callCore('demo.start');
  if (!isSession(s)) return;
  app.set({ busy: true });
  app.set({ sessions: asList(await app.callCore('sessions'), isSession) });
  await app.openSession(s.id);
  app.focusNext();
}

export function NewSessionForm() {
  const { app } = useApp();
  const { t } = app;
  const [folder, setFolder] = useState('');
  const busy = Boolean(app.state.formBusy.session);
  const error = app.state.formError.session;
  const transport = app.state.transport;

  const submit = (e: Event) => {
    e.preventDefault();
    if (folder === '' || busy) return;
    void app.runForm('session', async () => {
      const before = app.state.currentSession;
      const r = await app.call('session.new', { workspace: folder });
      if (!r.ok) return r.error;
      const s = r.value;
      if (!isSession(s)) return;
      setFolder('');
      const sessions = asList(await app.callCore('sessions'), isSession);
      app.set({ sessions });
      await app.openSession(s.id);
      if (app.state.currentSession !== before) {
        app.set({ newSessionOpen: false, lastError: '' });
        app.afterRender(() => document.getElementById('message')?.focus());
      }
    });
  };

  const browse = async () => {
    const picked = await transport?.pickFolder?.();
    if (picked) setFolder(picked);
  };

  return (
    <form class="new-session-form" onSubmit={submit} aria-busy={busy ? 'true' : undefined}>
      <label for="new-session-folder">{t('folder')}</label>
      <div class="field-row">
        <input
          id="new-session-folder"
          type="text"
          value={folder}
          autocomplete="off"
          spellcheck={false}
          aria-describedby="session-error"
          onInput={(e) => setFolder((e.target as HTMLInputElement).value)}
        />
        {transport?.pickFolder ? (
          <button type="button" onClick={() => void browse()}>
            {t('browse')}
          </button>
        ) : null}
        <button type="submit" class="primary" disabled={folder === '' || busy}>
          {busy ? t('savingForm') : t('start')}
        </button>
      </div>
      <FieldError id="session-error" text={error} />
    </form>
  );
}

export function NewSessionDialog() {
  const { app } = useApp();
  const { t } = app;
  const close = () => app.set({ newSessionOpen: false });
  return (
    <Modal open={app.state.newSessionOpen} onClose={close} labelledBy="new-session-title" class="new-session-dialog">
      <h2 id="new-session-title">{t('newSession')}</h2>
      <NewSessionForm />
      <div class="dialog-foot">
        <button type="button" onClick={close}>
          {t('cancel')}
        </button>
      </div>
    </Modal>
  );
}

export function NoSessionPage() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const showError = s.lastError !== '' && !s.formBusy.session && s.lastError !== s.formError.session;
  return (
    <section class="page narrow no-session">
      <h1 class="page-title">{t('noSession')}</h1>
      <p class="dim">{t('noSessionBody')}</p>
      {!app.remote ? (
        <div class="card">
          <h2 class="section-title">{t('newSession')}</h2>
          <NewSessionForm />
        </div>
      ) : null}
      {!app.remote ? (
        <button type="button" class="primary" onClick={() => void startTour(app)}>
          {t('tour')}
        </button>
      ) : null}
      {showError ? (
        <p class="error-line" role="alert">
          {s.lastError}
        </p>
      ) : null}
    </section>
  );
}
