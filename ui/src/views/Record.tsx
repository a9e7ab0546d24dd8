import { useApp } from '../app/context';
import { scopeKey } from '../logic/plan';
import type { Limit } from '../transport/types';
import { RowTable } from './ListParts';
import { ViewHeader } from './ViewHeader';

/** The core's name for this computer's own key among those who decided: said in the user's language. */
const THIS_DEVICE = 'this device';

export function RecordView() {
  const { app } = useApp();
  const { t } = app;
  const rec = app.record.state;
  const v = rec.verifyResult;
  const n = app.fmt.number;
  return (
    <section class="page record-page">
      <div class="page-head">
        <h1 class="page-title">{t('ledger')}</h1>
        <button type="button" class="primary" disabled={rec.verifying} onClick={() => void app.verify()}>
          {rec.verifying ? t('loadingView') : t('verify')}
        </button>
      </div>
      <ViewHeader view="ledger" />
      {v ? (
        <div class={`card verdict-card ${v.ok ? 'intact' : 'altered'}`}>
          {v.ok ? (
            <>
              <p class="verdict-line ok-line">✓ {t('verified')}</p>
              <p class="dim mono">
                {n(v.events)} {t('events')} · {v.head.slice(0, 16)}
              </p>
            </>
          ) : (
            <>
              <p class="verdict-line error-text">✗ {t('broken')}</p>
              <p class="mono">
                {t('verificationFailedAt')} {v.seq}: {v.reason}
              </p>
            </>
          )}
        </div>
      ) : null}
      {v?.ok && v.approvals.length > 0 ? (
        <div class="card decisions-card">
          <h2 class="section-title">{t('decisions')}</h2>
          <RowTable>
            {v.approvals.map((d) => (
              <tr key={d.seq}>
                <td class="mono">#{d.seq}</td>
                <td>{d.decision === 'approve' ? t('approve') : t('refuse')}</td>
                <td class="mono">{d.call_id}</td>
                <td>
                  {t('by')} {d.by === THIS_DEVICE ? t('thisDevice') : d.by}
                </td>
              </tr>
            ))}
          </RowTable>
        </div>
      ) : null}
      {rec.usage ? (
        <div class="card usage-card">
          <h2 class="section-title">{t('usage')}</h2>
          <p class="mono">
            {n(rec.usage.calls)} {t(rec.usage.calls === 1 ? 'modelCall' : 'modelCalls')} · {n(rec.usage.input_tokens)} / {n(rec.usage.output_tokens)} tokens ·{' '}
            {rec.usage.cost_micro_usd === null ? t('costUnknown') : app.fmt.usd(rec.usage.cost_micro_usd / 1_000_000)} · {app.fmt.seconds(rec.usage.ms / 1000)}
          </p>
        </div>
      ) : null}
      {(app.chat.state.budget?.limits ?? []).map((l, i) => (
        <LimitCard key={i} limit={l} currency={app.chat.state.budget?.currency ?? ''} />
      ))}
      <div class="table-wrap entries">
        <table aria-label={t('ledger')}>
          <tbody>
            {app.chat.state.transcript.map((e) => (
              <tr key={e.seq}>
                <td class="mono dim">#{e.seq}</td>
                <td class="mono">{e.kind}</td>
                <td class="mono dim">{(e.hash ?? '').slice(0, 12)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function LimitCard({ limit, currency }: { limit: Limit; currency: string }) {
  const { app } = useApp();
  const { t } = app;
  const f = app.fmt;
  const money = (m: number) => `${f.micro(m)} ${currency}`;
  const spent = limit.spent_cost ?? 0;
  const max = limit.max_cost;
  const stateKey = limit.state === 'reached' ? 'budget_reached' : limit.state === 'warning' ? 'budget_warning' : 'budget_within';
  return (
    <div class={`card limit-card ${limit.state === 'reached' ? 'error' : 'normal'}`} data-state={limit.state}>
      <h2 class="section-title">
        {t(scopeKey(limit.scope))} · {limit.action === 'stop' ? t('limitStops') : t('limitWarns')}
      </h2>
      {max != null ? (
        <>
          <p class="limit-total">
            <b>{money(spent)}</b> {t('of')} {money(max)}
          </p>
          {/* A zero-range meter draws empty, so a zero maximum is shown as a full one. */}
          <meter
            min={0}
            max={max > 0 ? max : 1}
            value={max > 0 ? Math.min(spent, max) : 1}
            aria-label={t('budgetUsed')}
            aria-valuetext={`${money(spent)} ${t('of')} ${money(max)}`}
          >
            {money(spent)} {t('of')} {money(max)}
          </meter>
          <p class="limit-share">{f.percent(max > 0 ? spent / max : 1)}</p>
        </>
      ) : null}
      {limit.max_calls != null ? (
        <p>
          {f.number(limit.spent_calls ?? 0)} {t('of')} {f.number(limit.max_calls)} {t('modelCalls')}
        </p>
      ) : null}
      {limit.max_tokens != null ? (
        <p>
          {f.number(limit.spent_tokens ?? 0)} {t('of')} {f.number(limit.max_tokens)} tokens
        </p>
      ) : null}
      <p>
        <b class="limit-state">{t(stateKey)}</b>
      </p>
      {(limit.unpriced_calls ?? 0) > 0 ? (
        <p class="dim">
          {f.number(limit.unpriced_calls ?? 0)} {t('unpricedCalls')}
        </p>
      ) : null}
    </div>
  );
}
