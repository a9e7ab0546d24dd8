import { useEffect, useMemo } from 'preact/hooks';
import { DOCUMENT_ACCEPT, SkillsModel, mapError, mediumDate, money, type SkillSummary } from '../app/skills';
import { fill, type Lang, type TextKey } from '../i18n/texts';
import type { Transport } from '../transport/methods';

interface Props {
  transport: Transport | null;
  lang: Lang;
  t: (key: TextKey) => string;
  available: boolean;
  visible: boolean;
}

/** Mounted once, the first time Skills is chosen; hidden, not torn down, while other views show. */
export function SkillsPage(props: Props) {
  // The text lookup changes with the language; the model reads it through this holder.
  const holder = useMemo(() => ({ t: props.t }), []);
  holder.t = props.t;
  const model = useMemo(() => new SkillsModel(props.transport, (k) => holder.t(k)), [props.transport]);
  useEffect(() => {
    model.mount();
    return () => model.unmount();
  }, [model]);
  const { t, lang } = props;
  const s = model.state;
  const err = (text: string) => mapError(text, t);
  const alert = (text: string) =>
    text ? (
      <p class="error-line" role="alert">
        {err(text)}
      </p>
    ) : null;

  if (!props.available) {
    return (
      <section class="page narrow skills-page" hidden={!props.visible}>
        <SkillsHead t={t} />
        <div class="card">
          <p class="pre-line">{t('skillsEmptyBody')}</p>
          <button type="button" disabled>
            {t('skillsAddDocument')} <span class="badge">{t('skillsComingSoon')}</span>
          </button>
        </div>
      </section>
    );
  }

  const addEntry = s.mode === 'list' || (s.mode === 'job' && model.jobFinal);
  return (
    <section class="page narrow skills-page" hidden={!props.visible}>
      <SkillsHead t={t} />
      {addEntry ? (
        s.loaded && s.skills.length === 0 ? (
          <div class="card">
            <h2 class="section-title">{t('skillsEmptyTitle')}</h2>
            <p class="pre-line">{t('skillsEmptyBody')}</p>
            <button type="button" class="primary" onClick={() => model.openForm()}>
              {t('skillsAddDocument')}
            </button>
          </div>
        ) : (
          <p>
            <button type="button" class="primary" onClick={() => model.openForm()}>
              {t('skillsAddDocument')}
            </button>
          </p>
        )
      ) : null}
      {s.mode === 'form' ? <SkillForm model={model} t={t} transport={props.transport} /> : null}
      {s.mode === 'estimate' && s.estimate ? (
        <div class="card estimate-card">
          <h2 class="section-title">{t('skillsConfirmTitle')}</h2>
          <p>
            <b>{s.name.trim()}</b> · {s.shown} · {s.skillMode === 'study' ? t('skillsStudy') : t('skillsReference')}
          </p>
          <dl class="setting-list">
            <Value label={t('skillsEstimatedCost')} value={money(s.estimate.cost, s.estimate.currency, lang, t)} />
            <Value label={t('skillsModelCalls')} value={String(s.estimate.calls)} />
            <Value label={t('skillsChapters')} value={String(s.estimate.chapters)} />
            <Value
              label={t('skillsSpendLimit')}
              value={s.estimate.limit === null ? t('skillsUnlimited') : money(s.estimate.limit, s.estimate.currency, lang, t)}
            />
          </dl>
          <p class="hint">{t('skillsConfirmHint')}</p>
          <div class="button-row">
            <button type="button" class="primary" disabled={s.working} onClick={() => void model.start()}>
              {t('skillsConfirm')}
            </button>
            <button type="button" disabled={s.working} onClick={() => model.back()}>
              {t('skillsBack')}
            </button>
          </div>
        </div>
      ) : null}
      {s.mode === 'job' ? <JobCard model={model} t={t} lang={lang} /> : null}
      {alert(s.formError)}
      {s.loadError ? (
        <div class="button-row">
          {alert(s.loadError)}
          <button type="button" onClick={() => void model.load()}>
            {t('skillsRetry')}
          </button>
        </div>
      ) : !s.loaded ? (
        <p class="dim" role="status">
          {t('skillsLoading')}
        </p>
      ) : null}
      {s.removed ? <p role="status">{`${t('skillsRemoved')} · ${s.removed}`}</p> : null}
      {alert(s.actionError)}
      {s.skills.map((skill) => (
        <SkillCard key={skill.name} model={model} skill={skill} t={t} lang={lang} saveDialog={Boolean(props.transport?.pickSaveFile)} />
      ))}
    </section>
  );
}

function SkillsHead({ t }: { t: Props['t'] }) {
  return (
    <>
      <h1 class="page-title">{t('skillsTitle')}</h1>
      <p class="dim">{t('skillsBoundary')}</p>
    </>
  );
}

function Value({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

function SkillForm({ model, t, transport }: { model: SkillsModel; t: Props['t']; transport: Transport | null }) {
  const s = model.state;
  const value = (e: Event) => (e.target as HTMLInputElement).value;
  return (
    <form
      class="card stack-form skill-form"
      aria-labelledby="skill-form-title"
      onSubmit={(e) => {
        e.preventDefault();
        void model.estimate();
      }}
    >
      <h2 id="skill-form-title" class="section-title">
        {t('skillsAddDocument')}
      </h2>
      <fieldset class="plain" disabled={s.working}>
        {transport?.pickFile ? (
          <>
            <span class="label" id="skill-doc-label">
              {t('skillsDocumentFile')}
            </span>
            <button type="button" aria-describedby="skill-doc-label" onClick={() => void model.pickNative()}>
              {t('skillsChooseFile')}
            </button>
          </>
        ) : (
          <>
            <label for="skill-doc">{t('skillsDocumentFile')}</label>
            <input id="skill-doc" type="file" accept={DOCUMENT_ACCEPT} onChange={(e) => model.pickInPage(e.target as HTMLInputElement)} />
          </>
        )}
        <p class="hint">{`${t('skillsLocalDocuments')} ${t('skillsFileTypes')}`}</p>
        {s.shown ? <p class="chosen-file mono">{s.shown}</p> : null}
        {s.invalid ? (
          <p class="error-line" role="alert">
            {t('skillsInvalidFile')}
          </p>
        ) : null}
        <label for="skill-name">{t('skillsName')}</label>
        <input id="skill-name" type="text" required value={s.name} onInput={(e) => model.set({ name: value(e) })} />
        <div class="pair-fields">
          <div>
            <label for="skill-mode">{t('skillsMode')}</label>
            <select id="skill-mode" value={s.skillMode} onChange={(e) => model.set({ skillMode: value(e) as 'study' | 'reference' })}>
              <option value="study">{t('skillsStudy')}</option>
              <option value="reference">{t('skillsReference')}</option>
            </select>
          </div>
          <div>
            <label for="skill-kind">{t('skillsKind')}</label>
            <select
              id="skill-kind"
              value={s.kind}
              aria-describedby={s.kind === 'technical' ? 'skill-kind-hint' : undefined}
              onChange={(e) => model.set({ kind: value(e) as 'technical' | 'prose' })}
            >
              <option value="technical">{t('skillsTechnical')}</option>
              <option value="prose">{t('skillsProse')}</option>
            </select>
          </div>
        </div>
        {s.kind === 'technical' ? (
          <p id="skill-kind-hint" class="hint">
            {t('skillsTechnicalHint')}
          </p>
        ) : null}
        <label for="skill-focus">{t('skillsFocus')}</label>
        <input id="skill-focus" type="text" value={s.focus} onInput={(e) => model.set({ focus: value(e) })} />
      </fieldset>
      <div class="button-row">
        <button type="submit" class="primary" disabled={s.working || s.path === '' || s.name.trim() === ''}>
          {t('skillsEstimate')}
        </button>
        <button type="button" disabled={s.working} onClick={() => model.cancelForm()}>
          {t('skillsCancel')}
        </button>
      </div>
    </form>
  );
}

function JobCard({ model, t, lang }: { model: SkillsModel; t: Props['t']; lang: Lang }) {
  const s = model.state;
  const job = s.job;
  const state = job?.state ?? 'reading';
  const chapters = job?.chapters ?? 0;
  const phase =
    state === 'distilling'
      ? fill(t('skillsDistilling'), { chapter: job?.chapter ?? 0, chapters })
      : state === 'saving'
        ? t('skillsSaving')
        : state === 'ready'
          ? t('skillsReady')
          : state === 'failed'
            ? t('skillsFailed')
            : state === 'stopped'
              ? t('skillsStopped')
              : t('skillsReading');
  return (
    <div class="card job-card" data-state={state}>
      <h2 class="section-title">{s.name.trim()}</h2>
      <p role="status" class="job-phase">
        {phase}
      </p>
      {job ? (
        <p>
          {t('skillsCostSpent')}: {money(job.cost, s.estimate?.currency ?? '', lang, t)}
        </p>
      ) : null}
      {state === 'distilling' && chapters > 0 ? <progress aria-label={t('skillsChapters')} value={job?.chapter ?? 0} max={chapters} /> : null}
      {job?.error ? (
        <p class="error-line" role="alert">
          {mapError(job.error, t)}
        </p>
      ) : null}
      {s.jobError ? (
        <p class="error-line" role="alert">
          {mapError(s.jobError, t)}
        </p>
      ) : null}
      <div class="button-row">
        {model.jobActive ? (
          <button type="button" disabled={s.stopping} onClick={() => void model.stop()}>
            {t('skillsStop')}
          </button>
        ) : state === 'failed' || state === 'stopped' ? (
          <button type="button" class="primary" disabled={s.working} onClick={() => void model.estimate()}>
            {t('skillsRetry')}
          </button>
        ) : null}
        {model.jobFinal ? (
          <button type="button" disabled={s.working} onClick={() => model.closeJob()}>
            {t('skillsClose')}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function SkillCard({ model, skill, t, lang, saveDialog }: { model: SkillsModel; skill: SkillSummary; t: Props['t']; lang: Lang; saveDialog: boolean }) {
  const s = model.state;
  const acting = s.acting.includes(skill.name);
  const open = s.detailsName === skill.name;
  const active = skill.active === true;
  return (
    <>
      <article class="card skill-card" aria-labelledby={`skill-${skill.name}`}>
        <div class="skill-head">
          <h2 class="section-title" id={`skill-${skill.name}`}>
            {skill.name}
          </h2>
          <span class="badge">
            <span aria-hidden="true">! </span>
            {t('skillsUntrusted')}
          </span>
        </div>
        {skill.description ? <p>{skill.description}</p> : null}
        <dl class="setting-list">
          <Value label={t('skillsSource')} value={skill.source ?? ''} />
          <Value label={t('skillsCreatedAt')} value={mediumDate(skill.created_at, lang, t)} />
          <Value label={t('skillsChapters')} value={String(skill.chapters ?? '')} />
          <Value label={t('skillsMode')} value={skill.mode === 'study' ? t('skillsStudy') : t('skillsReference')} />
        </dl>
        <div class="button-row">
          <button
            type="button"
            role="switch"
            class="switch"
            aria-checked={active ? 'true' : 'false'}
            aria-label={`${t('skillsActive')} · ${skill.name}`}
            disabled={acting}
            onClick={() => void model.act(skill.name, 'switch')}
          >
            <span class="track" aria-hidden="true" />
            {active ? t('skillsActive') : t('skillsInactive')}
          </button>
          <button type="button" aria-expanded={open ? 'true' : 'false'} onClick={() => model.toggleDetails(skill.name)}>
            {t('skillsDetails')}
          </button>
          <button type="button" class="link danger-link" disabled={acting} onClick={() => void model.act(skill.name, 'remove')}>
            {t('skillsRemove')}
          </button>
        </div>
      </article>
      {open ? <SkillDetails model={model} name={skill.name} t={t} saveDialog={saveDialog} /> : null}
    </>
  );
}

function SkillDetails({ model, name, t, saveDialog }: { model: SkillsModel; name: string; t: Props['t']; saveDialog: boolean }) {
  const s = model.state;
  let body;
  if (s.detailsError)
    body = (
      <div class="button-row">
        <p class="error-line" role="alert">
          {mapError(s.detailsError, t)}
        </p>
        <button type="button" onClick={() => void model.openDetails(name)}>
          {t('skillsRetry')}
        </button>
      </div>
    );
  else if (s.details)
    body = (
      <>
        {s.details.index ? <pre>{s.details.index}</pre> : null}
        <ol class="chapter-list">
          {s.details.chapters.map((c) => (
            <li key={c.file}>
              <button type="button" class="link" aria-expanded={s.chapterFile === c.file ? 'true' : 'false'} onClick={() => void model.openChapter(c.file)}>
                {c.title}
              </button>
            </li>
          ))}
        </ol>
        {s.chapterFile ? (
          s.chapterError ? (
            <p class="error-line" role="alert">
              {mapError(s.chapterError, t)}
            </p>
          ) : s.chapterText === null ? (
            <p class="dim">{t('skillsLoadingChapter')}</p>
          ) : (
            <pre class="chapter-text">{s.chapterText}</pre>
          )
        ) : null}
        <form
          class="stack-form export-form"
          onSubmit={(e) => {
            e.preventDefault();
            void model.exportSkill();
          }}
        >
          {!saveDialog ? (
            <>
              <label for="skill-export">{t('skillsExportPath')}</label>
              <input
                id="skill-export"
                type="text"
                required
                value={s.exportName}
                onInput={(e) => model.set({ exportName: (e.target as HTMLInputElement).value })}
              />
            </>
          ) : null}
          <button type="submit" disabled={s.exporting || (!saveDialog && s.exportName.trim() === '')}>
            {t('skillsExport')}
          </button>
          {s.exportResult === 'success' ? <p role="status">{t('skillsExportDone')}</p> : null}
          {s.exportResult === 'error' ? (
            <p class="error-line" role="alert">
              {mapError(s.exportError, t)}
            </p>
          ) : null}
        </form>
      </>
    );
  else body = <p class="dim">{t('skillsLoading')}</p>;
  return (
    <section class="card skill-details" aria-labelledby="skill-index-title">
      <h3 id="skill-index-title">{t('skillsIndex')}</h3>
      {body}
    </section>
  );
}
