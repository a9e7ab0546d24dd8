import { useApp } from '../app/context';
import { scopeText, type GrantKind } from '../app/access';
import { cutLabel, tooltipText } from '../logic/labels';
import type { TextKey } from '../i18n/texts';
import { SubmitForm } from './FieldError';
import { ListHeading, RevokeButton, RowTable } from './ListParts';
import { ErrorLines } from './NewSession';
import { ViewHeader } from './ViewHeader';

const MODES = ['ask', 'read_only', 'autonomous'] as const;
const KINDS: GrantKind[] = ['path', 'command', 'domain'];
const RISKS: [string, TextKey][] = [
  ['exec', 'riskExec'],
  ['read', 'riskRead'],
  ['write_reversible', 'riskWrite'],
  ['network', 'riskNetwork'],
];

export function PermissionsView() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const access = app.access;
  const f = access.state;
  const busy = s.formBusy;
  const errors = s.formError;
  const onInput = (name: keyof typeof f) => (e: Event) => access.set({ [name]: (e.target as HTMLInputElement).value });

  return (
    <section class="page narrow access-page">
      <h1 class="page-title">{t('access')}</h1>
      <ViewHeader view="access" />
      {s.currentSession ? (
        <div class="card mode-card">
          <h2 class="section-title">{t('mode')}</h2>
          <div class="button-row">
            {MODES.map((m) => (
              <button
                key={m}
                type="button"
                class={app.shownMode === m ? 'primary' : ''}
                aria-pressed={app.shownMode === m ? 'true' : 'false'}
                onClick={() => void access.setMode(m)}
              >
                {t(m)}
              </button>
            ))}
          </div>
        </div>
      ) : null}

      <div class="card grants-card">
        <ListHeading list="grants">{t('grants')}</ListHeading>
        <p class="dim">{t('grantsBody')}</p>
        <SubmitForm
          busy={Boolean(busy.grant)}
          ready={f.grantValue !== ''}
          onSubmit={() => void access.addGrant()}
          label={t('addGrant')}
          errorId="grant-error"
          error={errors.grant}
        >
          <div class="field-row">
            <label for="grant-kind">{t('grantType')}</label>
            <select id="grant-kind" value={f.grantKind} onChange={(e) => access.set({ grantKind: (e.target as HTMLSelectElement).value as GrantKind })}>
              {KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(k)}
                </option>
              ))}
            </select>
          </div>
          <label for="grant-value">{`${t('addGrant')} · ${t(f.grantKind)}`}</label>
          <input
            id="grant-value"
            type="text"
            value={f.grantValue}
            autocomplete="off"
            spellcheck={false}
            aria-describedby="grant-error"
            onInput={onInput('grantValue')}
          />
          <div class="field-row">
            <label for="grant-minutes">{t('minutes')}</label>
            <input id="grant-minutes" class="short" type="number" min={1} value={f.grantMinutes} onInput={onInput('grantMinutes')} />
            {f.grantKind === 'path' ? (
              <label class="check">
                <input type="checkbox" checked={f.grantWrite} onChange={(e) => access.set({ grantWrite: (e.target as HTMLInputElement).checked })} />{' '}
                {t('write')}
              </label>
            ) : null}
          </div>
        </SubmitForm>
        {f.grants.length > 0 ? (
          <RowTable>
            {f.grants.map((g) => {
              const label = scopeText(g, t('write'));
              return (
                <tr key={g.id}>
                  <td class="mono">{label}</td>
                  <td>{g.active ? t('active') : t('inactive')}</td>
                  <td class="actions">
                    {g.active ? <RevokeButton list="grants" label={label} call={() => access.revokeGrant(g.id)} reload={access.reloadGrants} /> : null}
                  </td>
                </tr>
              );
            })}
          </RowTable>
        ) : null}
      </div>

      <div class="card servers-card">
        <ListHeading list="servers">{t('toolServers')}</ListHeading>
        <p class="dim">{t('toolServersBody')}</p>
        <SubmitForm
          busy={Boolean(busy.server)}
          ready={f.serverName !== '' && f.serverCommand !== ''}
          onSubmit={() => void access.addServer()}
          label={t('addServer')}
          errorId="server-error"
          error={errors.server}
        >
          <label for="server-name">{t('serverName')}</label>
          <input id="server-name" type="text" value={f.serverName} autocomplete="off" spellcheck={false} onInput={onInput('serverName')} />
          <label for="server-command">{t('serverCommand')}</label>
          <input
            id="server-command"
            type="text"
            value={f.serverCommand}
            autocomplete="off"
            spellcheck={false}
            aria-describedby="server-error"
            onInput={onInput('serverCommand')}
          />
        </SubmitForm>
        {f.servers.map((sv) => (
          <div key={sv.name} class="server-block">
            <div class="server-row">
              <b>{sv.name}</b>
              <code class="dim">{sv.command}</code>
              <RevokeButton list="servers" label={sv.name} call={() => access.removeServer(sv.name)} reload={access.reloadServers} />
            </div>
            <RowTable>
              {sv.tools.map((tool) => (
                <tr key={tool.tool}>
                  <td>
                    <code title={tooltipText(tool.tool)}>{cutLabel(tool.tool)}</code>
                    {tool.changed ? <span class="error-text changed"> {t('changed')}</span> : null}
                  </td>
                  <td>
                    <select
                      aria-label={`${sv.name} ${tool.tool}`}
                      value={tool.risk}
                      onChange={(e) => void access.trust(sv.name, tool.tool, (e.target as HTMLSelectElement).value)}
                    >
                      {RISKS.map(([risk, key]) => (
                        <option key={risk} value={risk}>
                          {t(key)}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              ))}
            </RowTable>
          </div>
        ))}
      </div>

      <div class="card schedules-card">
        <ListHeading list="schedules">{t('schedules')}</ListHeading>
        <p class="dim">{t('schedulesBody')}</p>
        <SubmitForm
          busy={Boolean(busy.schedule)}
          ready={f.schedPrompt !== '' && f.schedFolder !== ''}
          onSubmit={() => void access.addSchedule()}
          label={t('addSchedule')}
          errorId="schedule-error"
          error={errors.schedule}
        >
          <label for="sched-prompt">{t('schedPrompt')}</label>
          <input id="sched-prompt" type="text" value={f.schedPrompt} onInput={onInput('schedPrompt')} />
          <div class="pair-fields">
            <div>
              <label for="sched-folder">{t('schedFolder')}</label>
              <input
                id="sched-folder"
                type="text"
                value={f.schedFolder}
                autocomplete="off"
                spellcheck={false}
                aria-describedby="schedule-error"
                onInput={onInput('schedFolder')}
              />
            </div>
            <div>
              <label for="sched-every">{`${t('schedEvery')} (${t('minutes')})`}</label>
              <input id="sched-every" class="short" type="number" min={1} value={f.schedEvery} onInput={onInput('schedEvery')} />
            </div>
          </div>
        </SubmitForm>
        {f.schedules.length > 0 ? (
          <RowTable>
            {f.schedules.map((sc) => {
              // A prompt may be of any length: the row and the revoke's notice show it cut, its tooltip whole.
              const prompt = cutLabel(sc.prompt);
              return (
                <tr key={sc.id}>
                  <td title={prompt === sc.prompt ? undefined : tooltipText(sc.prompt)}>{prompt}</td>
                  <td class="mono dim">{sc.workspace}</td>
                  <td>{app.fmt.minutes(Math.round(sc.every_ms / 60_000))}</td>
                  <td class="actions">
                    <RevokeButton list="schedules" label={prompt} call={() => access.removeSchedule(sc.id)} reload={access.reloadSchedules} />
                  </td>
                </tr>
              );
            })}
          </RowTable>
        ) : null}
      </div>
      <ErrorLines texts={[f.modeError, f.trustError]} />
    </section>
  );
}
