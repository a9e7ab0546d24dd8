import { useState } from 'preact/hooks';
import { useApp } from '../app/context';
import { FieldError } from './FieldError';
import { Modal } from './Modal';

export async function startTour(app: ReturnType<typeof useApp>['app']): Promise<void> {
  if (await app.onboarding.startTour()) app.focusNext();
}

/** An error line per distinct text. */
export function ErrorLines({ texts }: { texts: string[] }) {
  return (
    <>
      {[...new Set(texts.filter((e) => e !== ''))].map((e) => (
        <p key={e} class="error-line" role="alert">
          {e}
        </p>
      ))}
    </>
  );
}

/** The core's refusal of a new session while no model is connected. */
const NO_MODEL = 'connect a model first';

export function NewSessionForm() {
  const { app } = useApp();
  const { t } = app;
  const [folder, setFolder] = useState('');
  const busy = Boolean(app.state.formBusy.session);
  const error = app.state.formError.session;
  const canPick = Boolean(app.state.transport?.pickFolder);

  const submit = (e: Event) => {
    e.preventDefault();
    if (folder === '' || busy) return;
    void app.onboarding.newSession(folder, () => setFolder(''));
  };

  const browse = async () => {
    const picked = await app.onboarding.pickFolder();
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
        {canPick ? (
          <button type="button" onClick={() => void browse()}>
            {t('browse')}
          </button>
        ) : null}
        <button type="submit" class="primary" disabled={folder === '' || busy}>
          {busy ? t('savingForm') : t('start')}
        </button>
      </div>
      <FieldError id="session-error" text={error} />
      {error === NO_MODEL && !app.remote ? (
        // The refusal leads to where a model is connected.
        <button
          type="button"
          class="link"
          onClick={() => app.set({ newSessionOpen: false, welcome: true, formError: { ...app.state.formError, session: '' } })}
        >
          {t('step1')}
        </button>
      ) : null}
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
      <ErrorLines texts={[app.onboarding.state.tourError, s.loadError]} />
    </section>
  );
}
