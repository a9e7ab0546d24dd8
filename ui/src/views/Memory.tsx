import { useEffect } from 'preact/hooks';
import { useApp } from '../app/context';
import { factSession, mapKind, matchingFacts, toolInstalled } from '../logic/map';
import { locale, type TextKey } from '../i18n/texts';
import type { Fact } from '../transport/types';
import { Modal } from './Modal';
import { ViewHeader } from './ViewHeader';

const PLANNED: TextKey[] = ['mapAsk', 'mapExplain', 'mapPath', 'mapImpact', 'mapHotspots', 'mapGraph'];

export function MemoryView() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const remote = app.remote;
  const view = s.view === 'map' ? 'map' : 'memory';
  // The map follows the session shown and the tool's state.
  const mapShown = !remote && toolInstalled(s.status);
  const session = s.currentSession;
  useEffect(() => app.memory.syncMap(mapShown), [mapShown, session]);
  useEffect(() => () => app.memory.leave(), []);
  return (
    <section class="page narrow memory-page">
      <h1 class="page-title">{t('memory')}</h1>
      <ViewHeader view={view} />
      <p class="dim">{t('memoryPrivacy')}</p>
      <nav class="section-links" aria-label={t('memorySections')}>
        <a href="#facts-heading">{t('facts')}</a>
        <a href="#project-map">{t('projectMap')}</a>
      </nav>
      <FactsSection />
      <ProjectMapPanel />
      {!remote ? <ForgetDialog /> : null}
    </section>
  );
}

function FactsSection() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const m = app.memory.state;
  const loading = s.viewLoading === 'memory';
  let body;
  if (app.remote) body = <p class="dim">{t('memoryRemoteUnavailable')}</p>;
  else if (m.factsError && m.facts.length === 0 && !s.viewError && !loading)
    body = (
      <p class="error-line" role="alert">
        {m.factsError}
      </p>
    );
  else if (app.memory.state.facts.length > 0) {
    const shown = matchingFacts(app.memory.state.facts, m.search, locale(s.language));
    body = (
      <>
        <label for="fact-search">{t('memorySearch')}</label>
        <input id="fact-search" type="search" class="wide" value={m.search} onInput={(e) => app.memory.set({ search: (e.target as HTMLInputElement).value })} />
        {shown.length === 0 ? (
          <p class="dim" role="status">
            {t('memoryNoMatch')}
          </p>
        ) : (
          <ul class="fact-list">
            {shown.map((f) => (
              <FactItem key={f.id} fact={f} />
            ))}
          </ul>
        )}
      </>
    );
  } else if (!loading && !s.viewError) body = <p class="dim">{t('noFacts')}</p>;
  return (
    <section class="card facts-section" aria-labelledby="facts-heading">
      <h2 id="facts-heading" class="section-title" tabIndex={-1}>
        {t('facts')}
      </h2>
      <p class="dim">{t('memoryDescription')}</p>
      {body}
    </section>
  );
}

function FactItem({ fact }: { fact: Fact }) {
  const { app } = useApp();
  const { t } = app;
  const session = factSession(fact, app.chat.state.transcript);
  const created = typeof fact.created_at === 'number' && Number.isFinite(fact.created_at) ? fact.created_at : null;
  return (
    <li class="fact">
      <p class="fact-text">{fact.text}</p>
      <dl class="facts-values">
        <div>
          <dt>{t('session')}</dt>
          <dd class={session ? 'mono' : ''}>{session ?? t('unavailable')}</dd>
        </div>
        <div>
          <dt>{t('ledger')}</dt>
          <dd class="mono">#{fact.source_seq}</dd>
        </div>
        <div>
          <dt>{t('saved')}</dt>
          <dd>{created !== null ? <time dateTime={new Date(created).toISOString()}>{app.fmt.dateTime(created)}</time> : t('unavailable')}</dd>
        </div>
      </dl>
      {!app.remote ? (
        <button
          type="button"
          class="link"
          aria-haspopup="dialog"
          onClick={(e) => {
            e.currentTarget.focus();
            app.memory.choose(fact);
          }}
        >
          {t('forget')}
        </button>
      ) : null}
    </li>
  );
}

function ForgetDialog() {
  const { app } = useApp();
  const { t } = app;
  const m = app.memory.state;
  const close = () => app.memory.set({ forgetOpen: false });
  return (
    <Modal open={m.forgetOpen} onClose={close} labelledBy="forget-title" class="forget-dialog">
      <h2 id="forget-title">{t('forgetTitle')}</h2>
      <p>{m.chosen?.text}</p>
      <p class="dim">{t('forgetNotice')}</p>
      {m.removeError ? (
        <p class="error-line" role="alert">
          {m.removeError}
        </p>
      ) : null}
      <div class="dialog-foot">
        <button type="button" disabled={m.removing} onClick={close}>
          {t('cancel')}
        </button>
        <button type="button" class="danger" disabled={m.removing} onClick={() => void app.memory.confirmRemoval()}>
          {t('confirmRemoval')}
        </button>
      </div>
    </Modal>
  );
}

export function ProjectMapPanel() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const remote = app.remote;
  const k = mapKind(remote, s.status);
  const installed = toolInstalled(s.status);
  const badge: TextKey =
    k.kind === 'missing'
      ? 'mapWaitingSetup'
      : k.kind === 'installing'
        ? 'mapPreparing'
        : k.kind === 'error'
          ? 'mapError'
          : k.installed
            ? 'installed'
            : 'dataUnavailable';
  return (
    <section
      id="project-map"
      class="card map-panel"
      aria-label={t('projectMap')}
      data-kind={k.kind}
      data-graph={s.status?.graph?.state ?? ''}
      data-readonly={remote ? 'true' : undefined}
      tabIndex={-1}
    >
      <div class="map-head">
        <h2 class="section-title">{t('projectMap')} · Graphify</h2>
        <span class="badge" role="status" aria-live={k.kind === 'error' ? 'assertive' : 'polite'}>
          {t(badge)}
        </span>
        {remote ? <span class="badge">{t('mapReadOnly')}</span> : null}
      </div>
      <p class="dim">{t('mapPrivacy')}</p>
      {k.kind === 'missing' ? <p>{`${t('mapMissingSetup')} MB.`}</p> : null}
      {k.kind === 'installing' ? (
        <>
          <label for="graph-progress">{t('progress')}</label>
          <progress id="graph-progress" />
        </>
      ) : null}
      {k.kind === 'error' ? (
        <>
          <p class="error-line" role="alert">
            {k.key ? t(k.key) : k.error || t('mapError')}
          </p>
          {!remote ? (
            <button type="button" disabled={s.status?.graph?.state !== 'failed'} onClick={() => void app.memory.ensureGraph()}>
              {t('tryAgain')}
            </button>
          ) : null}
        </>
      ) : null}
      {k.kind === 'unavailable' ? <p>{remote ? t('mapRemoteUnavailable') : t('mapLocalUnavailable')}</p> : null}
      <div class="map-tools">
        {remote ? (
          <button type="button" disabled>
            {t('mapCreate')} <span class="badge">{t('comingSoon')}</span>
          </button>
        ) : installed ? (
          <MapBuildPanel />
        ) : null}
        <div class="button-row planned">
          {PLANNED.map((key) => (
            <button key={key} type="button" disabled>
              {t(key)} <span class="badge">{t('comingSoon')}</span>
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}

function MapBuildPanel() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const m = app.memory.state;
  const map = m.mapState;
  const session = s.currentSession;
  const busy = m.mapBusy;
  const build = () => void app.memory.mapAction('graph.build');
  let body;
  if (!session)
    body = (
      <>
        <button type="button" class="primary" disabled>
          {t('mapCreate')}
        </button>
        <p class="dim">{t('mapOpenFolderFirst')}</p>
      </>
    );
  else if (!map)
    body = (
      <button type="button" class="primary" disabled>
        {t('mapCreate')}
      </button>
    );
  else if (map.state === 'building')
    body = (
      <>
        <p role="status">{t('mapBuilding')}</p>
        <button type="button" disabled={busy} onClick={() => void app.memory.mapAction('graph.cancel')}>
          {t('mapStop')}
        </button>
      </>
    );
  else if (map.state === 'ready')
    body = (
      <>
        <p role="status" class="ok-line">
          {t('mapBuilt')}
        </p>
        {map.summary ? <p>{`${t('mapFound')}: ${map.summary}`}</p> : null}
        {typeof map.built_at === 'number' ? (
          <p>
            {t('mapBuiltAt')} <time dateTime={new Date(map.built_at).toISOString()}>{app.fmt.localDateTime(map.built_at)}</time>
          </p>
        ) : null}
        <button type="button" disabled={busy} onClick={build}>
          {t('mapRebuild')}
        </button>
      </>
    );
  else if (map.state === 'failed')
    body = (
      <>
        <p class="error-line" role="alert">
          {map.error || t('mapError')}
        </p>
        {map.mapped ? <p>{t('mapEarlierInUse')}</p> : null}
        <button type="button" class="primary" disabled={busy} onClick={build}>
          {t('tryAgain')}
        </button>
      </>
    );
  else
    body = (
      <>
        <button type="button" class="primary" disabled={busy} onClick={build}>
          {t('mapCreate')}
        </button>
        <p class="dim">{t('mapBuildPrivacy')}</p>
      </>
    );
  return (
    <div class="map-build" data-state={!session ? 'nosession' : (map?.state ?? 'loading')}>
      {body}
      {m.mapError ? (
        <p class="error-line" role="alert">
          {m.mapError}
        </p>
      ) : null}
    </div>
  );
}
