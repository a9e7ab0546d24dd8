import { useApp } from '../app/context';
import { answered, confirmedCount, verdict } from '../logic/checklist';
import { cutWords, OUTSIDE_TOOL_PREFIX, tooltipText } from '../logic/labels';
import type { Approval } from '../transport/types';

export function ApprovalSheet() {
  const { app } = useApp();
  const approval = app.sheetApproval;
  if (!approval) return null;
  return <Sheet key={approval.request_hash} approval={approval} />;
}

/** Above a request of a session other than the one shown: where that session works. */
function OtherSession({ approval }: { approval: Approval }) {
  const { app } = useApp();
  if (approval.session_id === app.state.currentSession) return null;
  const session = app.state.sessions.find((s) => s.id === approval.session_id);
  return (
    <p class="sheet-session">
      {app.t('otherSession')} <code>{session?.workspace ?? approval.session_id}</code>
    </p>
  );
}

function Sheet({ approval }: { approval: Approval }) {
  const { app } = useApp();
  const { t } = app;
  const display = approval.display ?? {};
  const checklist = Array.isArray(display.checklist) ? display.checklist.filter((c) => c && typeof c.item === 'string') : [];
  const ticks = app.chat.state.ticks[approval.request_hash] ?? checklist.map(() => false);
  const state = checklist.length > 0 ? verdict(checklist, ticks) : 'ready';
  const approvable = checklist.length === 0 || state === 'ready';
  const summary = display.summary || approval.request?.tool || '';
  // A tool server names its tools: a name of any length is cut to fit, whole in the tooltip.
  // What the built-in tools are asked to do is shown whole.
  const outside = (approval.request?.tool ?? '').startsWith(OUTSIDE_TOOL_PREFIX);
  const preview = display.content_preview ?? display.body_preview;
  const levelName = typeof display.level === 'string' ? display.level : '';

  const tick = (i: number, on: boolean) => {
    const next = [...ticks];
    next[i] = on;
    app.chat.tick(approval.request_hash, next);
  };

  const decide = async (approve: boolean) => {
    await app.chat.decide(approval.request_hash, approve);
    app.focusNext();
  };

  const levelLabel =
    levelName === 'simulation' ? t('levelSimulation') : levelName === 'bench' ? t('levelBench') : levelName === 'field' ? t('levelField') : levelName;

  return (
    <aside class="approval-sheet" aria-labelledby="approval-heading">
      <OtherSession approval={approval} />
      <h2 id="approval-heading" class="sheet-heading" tabIndex={-1}>
        {checklist.length > 0 ? (
          <span class="sheet-count" aria-hidden="true">
            {confirmedCount(checklist, ticks)}/{checklist.length}
          </span>
        ) : null}
        {t('needsApproval')}
      </h2>
      <div class="sheet-body" role="region" tabIndex={0} aria-labelledby="approval-summary">
        <p id="approval-summary" class="sheet-summary" title={outside ? tooltipText(summary) : undefined}>
          {outside ? cutWords(summary) : summary}
        </p>
        <dl class="facts">
          <dt>{t('risk')}</dt>
          <dd>
            <code>{approval.request?.risk ?? ''}</code>
          </dd>
          <dt>{t('why')}</dt>
          <dd>{display.reason ?? ''}</dd>
          {display.sandbox ? (
            <>
              <dt>{t('sandbox')}</dt>
              <dd>{display.sandbox}</dd>
            </>
          ) : null}
        </dl>
        {checklist.length > 0 ? (
          <div class="checklist">
            <span class={`level-badge ${levelName === 'bench' ? 'bench' : 'real-flight'}`}>
              <span class="badge-mark" aria-hidden="true" />
              {levelLabel}
            </span>
            <fieldset>
              <legend>{t('checklistLegend')}</legend>
              {checklist.map((c, i) => {
                const ok = answered(c);
                const id = `check-${i}`;
                return (
                  <label key={i} for={id} class={`check-row${ticks[i] && ok ? ' ticked' : ''}`}>
                    <input
                      id={id}
                      type="checkbox"
                      disabled={!ok}
                      checked={Boolean(ticks[i]) && ok}
                      onChange={(e) => tick(i, (e.target as HTMLInputElement).checked)}
                    />
                    <span>
                      <b>{c.item}</b>
                      <br />
                      {ok ? <span>{c.answer}</span> : <span class="error-text">{t('notAnswered')}</span>}
                    </span>
                  </label>
                );
              })}
            </fieldset>
            <p class="lasts">
              {typeof display.valid_minutes === 'number' ? `${t('levelLastsFor')} ${app.fmt.minutes(display.valid_minutes)}` : t('levelLastsSession')}
            </p>
          </div>
        ) : preview != null ? (
          <>
            <p class="preview-label">{t('preview')}</p>
            <pre class="preview">{preview}</pre>
          </>
        ) : null}
        <p class="signed dim">{t('signed')}</p>
      </div>
      <div class="sheet-foot">
        {checklist.length > 0 ? (
          <p class={`verdict ${state === 'ready' ? 'ready' : 'pending'}`} role="status">
            {state === 'ready' ? t('checklistReady') : state === 'confirm' ? t('checklistConfirmEach') : t('checklistIncomplete')}
          </p>
        ) : null}
        <div class="sheet-buttons">
          <button type="button" class="allow" disabled={!approvable} onClick={() => void decide(true)}>
            {t('approve')}
          </button>
          <button type="button" class="danger" onClick={() => void decide(false)}>
            {t('refuse')}
          </button>
        </div>
      </div>
    </aside>
  );
}
