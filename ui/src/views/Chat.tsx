import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../app/context';
import { cutToolNames, tooltipText } from '../logic/labels';
import { deferredReason } from '../logic/notes';
import {
  EXPIRED_REFUSAL,
  hasText,
  lastRunCut,
  lineKind,
  lineText,
  runMayGoOn,
  undoneCalls,
  waitingOnModel,
  withExpiredRefusals,
  withInterruptions,
} from '../logic/transcript';
import type { AppController } from '../app/controller';
import { consumption, levelBadge, panelState, planSteps, scopeKey, shownStatus, stopLimits } from '../logic/plan';
import { fill, type TextKey } from '../i18n/texts';
import type { LevelReply, Limit, Notice } from '../transport/types';
import { ApprovalSheet } from './ApprovalSheet';
import { Modal } from './Modal';
import { NoSessionPage } from './NewSession';

function waitAfter(): number {
  const v = Number(new URLSearchParams(location.search).get('waitAfter'));
  return Number.isFinite(v) && v !== 0 ? v : 10_000;
}

function useMedia(query: string): boolean {
  const [matches, setMatches] = useState(() => matchMedia(query).matches);
  useEffect(() => {
    const m = matchMedia(query);
    const on = () => setMatches(m.matches);
    m.addEventListener('change', on);
    on();
    return () => m.removeEventListener('change', on);
  }, [query]);
  return matches;
}

/** How close to its end (in pixels) a scrolled box counts as being at its end. */
const END_SLACK = 4;

/**
 * Keeps the transcript where the reader left it when its box or its lines change size (a window
 * resized, the sheet or the context block coming and going, lines wrapping anew): at its end when
 * it was at its end, else on the line that stood at its top. A scroll to the end (on a new event,
 * or the reader's) puts it at its end; a scroll up by the reader leaves it. A scroll told with a
 * layout that changed since is the layout's doing (some engines clamp in a step between two
 * layouts and tell it only after the second), and the place is kept as it was.
 */
function useKeptScroll(box: { current: HTMLElement | null }): void {
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let atEnd = true;
    let top = el.scrollTop;
    let size = '';
    let anchor: { line: Element; offset: number } | null = null;
    const offsetOf = (line: Element) => line.getBoundingClientRect().top - el.getBoundingClientRect().top;
    // The first line whose bottom is below the box's top edge.
    const firstShown = (): Element | null => {
      const lines = el.querySelector('.lines')?.children;
      if (!lines || lines.length === 0) return null;
      const edge = el.getBoundingClientRect().top;
      let lo = 0;
      let hi = lines.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (lines[mid].getBoundingClientRect().bottom <= edge) lo = mid + 1;
        else hi = mid;
      }
      return lines[lo];
    };
    const keep = () => {
      const now = `${el.scrollHeight} ${el.clientHeight} ${el.clientWidth}`;
      const resized = now !== size;
      size = now;
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= END_SLACK) atEnd = true;
      else if (resized) {
        if (atEnd) el.scrollTop = el.scrollHeight;
        else if (anchor?.line.isConnected) el.scrollTop += offsetOf(anchor.line) - anchor.offset;
      } else if (Math.abs(el.scrollTop - top) > 1) atEnd = false;
      top = el.scrollTop;
      const line = atEnd ? null : firstShown();
      anchor = line ? { line, offset: offsetOf(line) } : null;
    };
    const observer = new ResizeObserver(keep);
    observer.observe(el);
    const lines = el.querySelector('.lines');
    if (lines) observer.observe(lines);
    el.addEventListener('scroll', keep, { passive: true });
    return () => {
      observer.disconnect();
      el.removeEventListener('scroll', keep);
    };
  }, []);
}

/** Milliseconds that the wait condition has held; 0 when it does not. */
function useWaitElapsed(holds: boolean, last: Notice | undefined, threshold: number): number {
  const [elapsed, setElapsed] = useState(0);
  const marker = `${holds}:${last?.seq}:${last?.kind}`;
  useEffect(() => {
    setElapsed(0);
    if (!holds) return;
    const began = Date.now();
    const id = setInterval(() => setElapsed(Date.now() - began), Math.min(250, threshold));
    return () => clearInterval(id);
  }, [marker]);
  return holds ? elapsed : 0;
}

export function ChatView() {
  const { app } = useApp();
  if (!app.state.currentSession) return <NoSessionPage />;
  return <SessionLayout />;
}

function SessionLayout() {
  const { app } = useApp();
  const { t } = app;
  const pending = app.sheetApproval !== undefined;

  const transcript = useRef<HTMLElement>(null);
  useKeptScroll(transcript);
  useEffect(() => app.scrollToEnd(), []);

  return (
    <div class={`session-layout${pending ? ' with-sheet' : ''}`}>
      <h1 class="visually-hidden">{t('chat')}</h1>
      <section ref={transcript} id="transcript" class="transcript" aria-label={t('chat')} tabIndex={0}>
        <Lines />
      </section>
      <SessionContext />
      {pending ? <ApprovalSheet /> : null}
      <Composer />
      <ArtifactInventory />
    </div>
  );
}

/** The plan's state, or "expired" while the run is known here to wait on a request that ran out. */
function runState(app: AppController): string | undefined {
  return app.expiredCalls.length > 0 ? 'expired' : app.chat.state.plan?.state;
}

function lastMayRun(app: AppController): boolean {
  const c = app.chat.state;
  return runMayGoOn(c.busy, c.busyKnown, app.currentApprovals.length > 0, runState(app));
}

/** The recorded lines; a streamed fragment changes only the partial line after them. */
function Lines() {
  const { app } = useApp();
  const c = app.chat.state;
  const items = withExpiredRefusals(withInterruptions(c.transcript, lastMayRun(app), c.unrecorded), app.expiredCalls);
  const undone = undoneCalls(c.transcript, c.undone);
  return (
    <ol class="lines">
      {items.map((n) =>
        'interrupted' in n ? (
          <li key={`interrupted-${n.interrupted}`} class="line tool no" data-kind="interrupted">
            <span class="line-text">{app.t('runInterrupted')}</span>
          </li>
        ) : 'expired' in n ? (
          // What the next message records for the call, shown as it will be.
          <Line
            key={`expired-${n.expired}`}
            notice={{ session: app.state.currentSession ?? '', seq: 0, kind: 'tool.denied', actor: 'system', text: EXPIRED_REFUSAL, call_id: n.expired }}
            undone={false}
          />
        ) : hasText(n) ? (
          <Line key={n.seq} notice={n} undone={n.call_id ? undone.has(n.call_id) : false} />
        ) : null,
      )}
      <PartialLine />
    </ol>
  );
}

function PartialLine() {
  const { app } = useApp();
  const partial = app.chat.state.partial;
  return partial !== '' ? (
    <li class="line agent partial" data-kind="partial">
      <span class="line-text">{partial}</span>
    </li>
  ) : null;
}

function SessionContext() {
  const { app } = useApp();
  const { t } = app;
  const c = app.chat.state;
  const transcript = c.transcript;
  const last = transcript[transcript.length - 1];
  const pending = app.currentApprovals.length > 0;
  const threshold = waitAfter();
  const working = app.chat.working;
  const holds = waitingOnModel(working, app.chat.streaming ? ' ' : '', pending, last);
  const elapsed = useWaitElapsed(holds, last, threshold);
  const waitShown = holds && elapsed >= threshold;
  const statusLine = pending ? t('waitingYou') : waitShown ? t('waitingModel') : working ? t('working') : '';
  const realFlight = c.level?.level ? levelBadge(c.level) === 'real-flight' : false;
  const errors = [...new Set([...app.chat.errorTexts(), app.state.loadError].filter((e) => e !== ''))];
  return (
    <div class={`context${realFlight ? ' real-flight' : ''}`}>
      {waitShown ? (
        <div class="status-card wait-card active" data-last-kind={last?.kind}>
          <h2 class="section-title">{t('waitingModel')}</h2>
          <p class="wait-time">
            <time dateTime={`PT${Math.floor(elapsed / 1000)}S`}>{`${app.fmt.number(Math.floor(elapsed / 1000))} s`}</time>
          </p>
          <p class="dim">{t('waitingModelBody')}</p>
        </div>
      ) : null}
      {c.level?.level ? <LevelIndicator level={c.level} /> : null}
      <PlanPanel />
      {stopLimits(c.budget?.limits).map((l, i) => (
        <StopCard key={i} limit={l} currency={c.budget?.currency ?? ''} />
      ))}
      <p class={`status-line${waitShown ? ' visually-hidden' : ''}`} role="status">
        {statusLine}
      </p>
      {c.deferred ? (
        <p class="deferred-line" role="status">
          {fill(t(c.deferred.approve ? 'approvalDeferred' : 'refusalDeferred'), { reason: deferredReason(c.deferred.reason, t) })}
        </p>
      ) : null}
      {errors.map((e) => (
        <p key={e} class="error-line" role="alert">
          {e}
        </p>
      ))}
    </div>
  );
}

function Line({ notice, undone }: { notice: Notice; undone: boolean }) {
  const { app } = useApp();
  const kind = lineKind(notice);
  const undoing = notice.call_id ? app.chat.state.undoing.includes(notice.call_id) : false;
  // A tool server names its tools as it likes: a name of any length is cut, whole in the tooltip.
  const text = lineText(notice.text ?? '');
  const shown = cutToolNames(text);
  const undo = async () => {
    if (!notice.call_id) return;
    await app.undo(notice.call_id);
    app.focusNext();
  };
  return (
    <li class={`line ${kind}`} data-kind={notice.kind}>
      <span class="line-text" title={shown !== text ? tooltipText(text) : undefined}>
        {shown}
      </span>
      {notice.undoable && notice.call_id && !undone ? (
        <button type="button" class="link undo" disabled={undoing} onClick={() => void undo()}>
          {app.t('undo')}
        </button>
      ) : null}
    </li>
  );
}

function LevelIndicator({ level }: { level: LevelReply }) {
  const { app } = useApp();
  const { t } = app;
  const name = level.level ?? '';
  const label = name === 'simulation' ? t('levelSimulation') : name === 'bench' ? t('levelBench') : name === 'field' ? t('levelField') : name;
  return (
    <p class="level-line">
      <span class={`level-badge ${levelBadge(level)}`}>
        <span class="badge-mark" aria-hidden="true" />
        {label}
      </span>
      {typeof level.until === 'number' ? ` ${t('levelUntil')} ${app.fmt.time(level.until)}` : null}
    </p>
  );
}

function PlanPanel() {
  const { app } = useApp();
  const { t } = app;
  const recorded = app.chat.state.plan;
  const steps = planSteps(recorded);
  const wide = useMedia('(min-width: 720px) and (min-height: 500px)');
  if (!recorded || steps.length === 0) return null;
  // The ledger keeps a run cut off by a closed window open; nothing runs it any more. One known
  // here to wait on a request that ran out pauses, before the core's plan says so.
  const open = recorded.state === 'running' || recorded.state === 'waiting';
  const plan = open ? { ...recorded, state: lastRunCut(app.chat.state.transcript, lastMayRun(app)) ? 'interrupted' : runState(app) } : recorded;
  const pending = app.currentApprovals.length > 0;
  const current = steps.findIndex((st) => st.status === 'in_progress');
  const n = app.fmt.number;
  const count =
    current >= 0
      ? `${t('currentStep')} ${n(current + 1)} ${t('of')} ${n(steps.length)}`
      : `${t('plan')} ${n(steps.length)} ${steps.length === 1 ? t('singularStep') : t('pluralSteps')}`;
  const state = panelState(plan, steps);
  return (
    <details class={`status-card plan-card ${state}`} open={wide}>
      <summary>
        <span class="plan-count">{count}</span>
        {current >= 0 ? <span class="plan-summary">· {steps[current].title}</span> : null}
      </summary>
      <ol class="steps">
        {steps.map((st, i) => {
          const shown = shownStatus(st, plan.state, pending);
          const currentStep = shown === 'running' || shown === 'awaiting-authorization';
          return (
            <li key={i} class={`step ${shown}${currentStep ? ' current' : ''}`} aria-current={currentStep ? 'step' : undefined}>
              <span class="step-mark" aria-hidden="true" />
              <span class="step-title">{st.title}</span>
              <span class="step-status">
                {t(`step_${shown}` as TextKey) ?? shown}
                {st.note ? ` · ${st.note}` : ''}
              </span>
            </li>
          );
        })}
      </ol>
    </details>
  );
}

function StopCard({ limit, currency }: { limit: Limit; currency: string }) {
  const { app } = useApp();
  const { t } = app;
  const c = consumption(limit);
  const f = app.fmt;
  const used =
    c.unit === 'cost'
      ? `${f.micro(c.spent)} ${t('of')} ${f.micro(c.max)} ${currency}`
      : c.unit === 'tokens'
        ? `${f.number(c.spent)} ${t('of')} ${f.number(c.max)} tokens`
        : `${f.number(c.spent)} ${t('of')} ${f.number(c.max)} ${t('modelCalls')}`;
  return (
    <div class="status-card stop-card error" role="alert">
      <h2 class="section-title">{t('limitStopped')}</h2>
      <p>
        {t(scopeKey(limit.scope))} · {used}
      </p>
      <p>
        {t('limitRaise')} <code>brenvik usage limit</code>
      </p>
    </div>
  );
}

function MicIcon({ recording }: { recording: boolean }) {
  return recording ? (
    <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">
      <rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" />
    </svg>
  ) : (
    <svg
      viewBox="0 0 24 24"
      width="20"
      height="20"
      aria-hidden="true"
      focusable="false"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
    >
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
    </svg>
  );
}

function Composer() {
  const { app, dictation } = useApp();
  const { t } = app;
  const c = app.chat.state;
  const record = app.currentRecord;
  const working = app.chat.working;
  const fieldDisabled = working || record?.provider === 'mock';
  const sendDisabled = working || c.message.trim() === '';
  const recording = dictation.state === 'recording';

  const submit = async (e: Event) => {
    e.preventDefault();
    if (sendDisabled) return;
    await app.send();
  };

  return (
    <form class={`composer${fieldDisabled ? ' field-off' : ''}`} onSubmit={(e) => void submit(e)}>
      <textarea
        id="message"
        rows={2}
        aria-label={t('message')}
        placeholder={t('message')}
        value={c.message}
        disabled={fieldDisabled}
        onInput={(e) => app.chat.set({ message: (e.target as HTMLTextAreaElement).value })}
      />
      <div class="composer-buttons">
        <button
          type="button"
          class="icon-button"
          title={t('sessionArtifacts')}
          aria-label={t('sessionArtifacts')}
          onClick={() => app.chat.set({ artifactsOpen: true })}
        >
          <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="2">
            <path d="M4 7h16v13H4zM8 7V4h8v3" />
          </svg>
          <span class="button-text">{t('artifacts')}</span>
        </button>
        {dictation.available ? (
          <button
            type="button"
            class="icon-button mic"
            aria-pressed={recording ? 'true' : 'false'}
            aria-label={recording ? t('dictateStop') : t('dictate')}
            title={recording ? t('dictateStop') : t('dictate')}
            disabled={dictation.state === 'starting' || dictation.state === 'transcribing' || (working && !recording)}
            onClick={() => void dictation.toggle()}
          >
            <MicIcon recording={recording} />
          </button>
        ) : null}
        <button type="submit" class="primary send" disabled={sendDisabled} aria-keyshortcuts="Control+Enter Meta+Enter">
          {t('send')}
        </button>
      </div>
    </form>
  );
}

function ArtifactInventory() {
  const { app } = useApp();
  const { t } = app;
  const close = () => app.chat.set({ artifactsOpen: false });
  return (
    <Modal open={app.chat.state.artifactsOpen} onClose={close} labelledBy="artifacts-title" class="artifact-dialog">
      <h2 id="artifacts-title">{t('sessionArtifacts')}</h2>
      <p>
        {t('session')} <code>{app.state.currentSession}</code>
      </p>
      <p class="dim">{t('artifactsUnavailable')}</p>
      <div class="dialog-foot">
        <button type="button" disabled>
          {t('artifactPreview')} <span class="badge">{t('comingSoon')}</span>
        </button>
        <button type="button" onClick={close}>
          {t('close')}
        </button>
      </div>
    </Modal>
  );
}
